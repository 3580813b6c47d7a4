// The three agents' line parsers. Each takes one JSON value of a session log
// line and fills the file's accumulator; none fails. Each reads a strict
// value tree or a line reader's kept value alike, and names in its schema
// every member it reads, so that the line reader keeps them.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-service/scan/snapshot_accumulator.h"

namespace krelo::service {

class LineSchema;
using JsonPath = std::initializer_list<std::string_view>;

// The first path that yields a trimmed, non-blank string.
template <class Node>
std::optional<std::string> first_string(const Node& root, std::initializer_list<JsonPath> paths);
// The first member of `object` holding an unsigned integer, else 0.
template <class Node>
std::uint64_t first_u64(const Node* object, std::initializer_list<std::string_view> names);

void apply_codex_line(const JsonValue& line, SnapshotAccumulator& acc);
void apply_codex_line(const LineNode& line, SnapshotAccumulator& acc);
void apply_claude_code_line(const JsonValue& line, SnapshotAccumulator& acc);
void apply_claude_code_line(const LineNode& line, SnapshotAccumulator& acc);
void apply_pi_line(const JsonValue& line, SnapshotAccumulator& acc);
void apply_pi_line(const LineNode& line, SnapshotAccumulator& acc);

// What each parser reads of a line.
const LineSchema& codex_line_schema();
const LineSchema& claude_code_line_schema(bool collect_artifacts);
const LineSchema& pi_line_schema();
const LineSchema& line_schema_for(SnapshotSource source, bool collect_artifacts);

// Claude Code tool output and artifacts.
template <class Node>
void collect_tool_text(const Node& value, std::vector<std::string>& texts);
void push_unique_artifact(std::vector<SessionArtifact>& list, SessionArtifact artifact);
std::vector<SessionArtifact> find_artifacts(std::string_view text);

// Pi helpers, also used by the Codex parser.
template <class Node>
std::optional<std::string> pi_message_text(const Node& line);
template <class Node>
std::optional<std::string> pi_ms_timestamp(const Node* value);
template <class Node>
std::optional<std::string> text_from_array(const Node* value);

#define KRELO_SCAN_LINE_HELPERS(Node)                                                                        \
    extern template std::optional<std::string> first_string<Node>(const Node&, std::initializer_list<JsonPath>); \
    extern template std::uint64_t first_u64<Node>(const Node*, std::initializer_list<std::string_view>);    \
    extern template void collect_tool_text<Node>(const Node&, std::vector<std::string>&);                   \
    extern template std::optional<std::string> pi_message_text<Node>(const Node&);                           \
    extern template std::optional<std::string> pi_ms_timestamp<Node>(const Node*);                           \
    extern template std::optional<std::string> text_from_array<Node>(const Node*);
KRELO_SCAN_LINE_HELPERS(JsonValue)
KRELO_SCAN_LINE_HELPERS(LineNode)
#undef KRELO_SCAN_LINE_HELPERS

}  // namespace krelo::service
