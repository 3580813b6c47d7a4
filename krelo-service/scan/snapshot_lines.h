// The three agents' line parsers. Each takes one JSON value of a session log
// line and fills the file's accumulator; none fails. Each reads a strict
// value tree or a line reader's kept value alike, and names in its schema
// every member it reads, so that the line reader keeps them; arrays, which
// the line reader keeps whole, it walks as text (LineText).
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
void push_unique_artifact(std::vector<SessionArtifact>& list, SessionArtifact artifact);
std::vector<SessionArtifact> find_artifacts(std::string_view text);

// What find_artifacts gives for texts joined by newlines, found text by
// text without joining them: a newline parts words and lines alike, so no
// link or commit spans two texts, and find_artifacts takes every link before
// any commit.
class ArtifactFinder {
public:
    void add(std::string_view text);
    // Adds what `later` found in the texts that follow these.
    void append(ArtifactFinder&& later);
    std::vector<SessionArtifact> found() &&;

private:
    std::vector<SessionArtifact> links_, commits_;
};

// The tool output texts of a value, in order, to `found`: a string, the
// texts of an array's elements, an object's "stdout", "stderr", "text",
// "content" and "output".
void collect_tool_text(const JsonValue& value, ArtifactFinder& found);
// The line reader keeps tool output whole: its text is walked.
void collect_tool_text(const LineNode& value, ArtifactFinder& found);

// Pi helpers, also used by the Codex parser.
template <class Node>
std::optional<std::string> pi_message_text(const Node& line);
template <class Node>
std::optional<std::string> pi_ms_timestamp(const Node* value);
// normalize_title of an array's texts joined by newlines: its strings, and
// of its objects the "text" or else the "input_text" string.
std::optional<std::string> text_from_array(const JsonValue* value);
std::optional<std::string> text_from_array(const LineNode* value);

#define KRELO_SCAN_LINE_HELPERS(Node)                                                                        \
    extern template std::optional<std::string> first_string<Node>(const Node&, std::initializer_list<JsonPath>); \
    extern template std::uint64_t first_u64<Node>(const Node*, std::initializer_list<std::string_view>);    \
    extern template std::optional<std::string> pi_message_text<Node>(const Node&);                           \
    extern template std::optional<std::string> pi_ms_timestamp<Node>(const Node*);
KRELO_SCAN_LINE_HELPERS(JsonValue)
KRELO_SCAN_LINE_HELPERS(LineNode)
#undef KRELO_SCAN_LINE_HELPERS

}  // namespace krelo::service
