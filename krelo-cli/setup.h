// The setup conversation of `setup` and `login`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "krelo-cli/command_tree.h"
#include "krelo-cli/invocation.h"

namespace krelo::cli {

struct BrowserClaimState {
    std::string claim_code, claim_url, nonce;
    std::optional<std::string> expires_at, browser_open_error;
    bool browser_opened = false;
};

// Clock, pause and browser opener, replaced in tests.
struct SetupHooks {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Shows the URL (one argv entry, never a shell): nothing on success, else
    // the text of the failure. In the JSON modes the opener's own output goes
    // to standard error, so that standard output stays one document or one
    // NDJSON stream.
    std::function<std::optional<std::string>(const std::string& url, OutputMode mode)> open_url;
};
SetupHooks& setup_hooks();

CliError missing_daemon_error();
bool claim_url_allowed(std::string_view url);
bool pending_browser_claim_error(const CliError& error);
std::uint32_t setup_payload_exit_code(const json::Value& payload);
json::Value setup_waiting_for_browser_payload(const BrowserClaimState& claim, bool wait, std::uint64_t timeout);
std::uint32_t print_setup_payload(std::string request_id, json::Value payload, OutputMode mode);
std::uint32_t run_setup(Invocation invocation, SetupArgs args);

}  // namespace krelo::cli
