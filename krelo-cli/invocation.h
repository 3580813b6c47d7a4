// Turning the parsed command line into the one control request of this run.
#pragma once

#include <filesystem>
#include <string>

#include "krelo-cli/command_tree.h"
#include "krelo-cli/output.h"
#include "krelo-cli/wire.h"

namespace krelo::cli {

struct Invocation {
    std::string socket_path;
    LocalControlRequest request;
    bool autostart_allowed = false;
    // No token could be read yet (first run): the daemon an autostart brings
    // up creates one, so it is read again before the request is repeated.
    bool reread_token_after_autostart = false;
    OutputMode output = OutputMode::Human;
};

// The control token used when no real one can be read: a build setting,
// empty unless a development build sets it.
std::string development_control_token();

// KRELO_SERVICE_CONTROL_TOKEN, else the trimmed "control-token" file of the
// support directory; nothing when neither gives a token.
std::optional<std::string> client_control_token();

// Per-user paths, read from the environment on every call.
std::filesystem::path client_support_dir();
std::string client_socket_path();
std::string process_request_id();

Invocation build_invocation(Cli cli, OutputMode mode);
LocalControlRequest request_like(const Invocation& invocation, LocalControlCommand command);

// Shortest fixed-notation text of a cost bound ("2.5", "10", "0.0000001").
std::string cost_text(double value);
AgentContextQuery context_query(const ContextArgs& a);
AgentCostsQuery costs_query(const CostsArgs& a);
AgentSessionsQuery sessions_query(const SessionsArgs& a);
AgentProviderImpactQuery provider_impact_query(const ProviderImpactArgs& a);

}  // namespace krelo::cli
