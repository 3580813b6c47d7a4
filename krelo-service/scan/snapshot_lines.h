// The three agents' line parsers. Each takes one JSON value of a session log
// line and fills the file's accumulator; none fails.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-service/scan/snapshot_accumulator.h"

namespace krelo::service {

using JsonPath = std::initializer_list<std::string_view>;

// The first path that yields a trimmed, non-blank string.
std::optional<std::string> first_string(const JsonValue& root, std::initializer_list<JsonPath> paths);
// The first member of `object` holding an unsigned integer, else 0.
std::uint64_t first_u64(const JsonValue* object, std::initializer_list<std::string_view> names);

void apply_codex_line(const JsonValue& line, SnapshotAccumulator& acc);
void apply_claude_code_line(const JsonValue& line, SnapshotAccumulator& acc);
void apply_pi_line(const JsonValue& line, SnapshotAccumulator& acc);

// Claude Code tool output and artifacts.
void collect_tool_text(const JsonValue& value, std::vector<std::string>& texts);
void push_unique_artifact(std::vector<SessionArtifact>& list, SessionArtifact artifact);
std::vector<SessionArtifact> find_artifacts(std::string_view text);

// Pi helpers, also used by the Codex parser.
std::optional<std::string> pi_message_text(const JsonValue& line);
std::optional<std::string> pi_ms_timestamp(const JsonValue* value);
std::optional<std::string> text_from_array(const JsonValue* value);

}  // namespace krelo::service
