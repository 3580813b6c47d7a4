// What the client prints: the three output modes, the one-line summary, the
// error printer and the NDJSON events of watch mode.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "krelo-cli/wire.h"

namespace krelo::cli {

enum class OutputMode { Human, Json, Watch };

// Where the printers write; tests swap in string streams.
struct Streams {
    std::ostream* out;
    std::ostream* err;
};
Streams& streams();

// Pretty and compact text with every object's keys in byte order.
std::string pretty_json(const json::Value& value);
std::string compact_json(const json::Value& value);

// Drops C0 and C1 controls and DEL, keeping tab and line feed.
std::string printable_text(std::string_view text);
std::string human_summary(const json::Value& payload);

json::Value progress_event(std::string_view request_id, std::string_view command);
json::Value final_payload_event(std::string_view request_id, std::uint32_t exit_code, json::Value payload);
json::Value final_error_event(std::string_view request_id, std::uint32_t exit_code, const CliError& error);

void print_progress(const LocalControlRequest& request, OutputMode mode);
std::uint32_t print_error(CliError error, OutputMode mode, std::optional<std::string_view> request_id);

}  // namespace krelo::cli
