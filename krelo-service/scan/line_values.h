// The JSON value of one session log line as the line parsers see it.
//
// Two readers give the same outcome for every line: the strict reader builds
// the whole value tree; the fast reader validates the line with simdjson and
// builds only the members the source's parser can read, falling back to the
// strict reader whenever simdjson refuses a line or the line holds a "-0"
// (which the two read differently), so every line the strict reader refuses
// is refused, and every one it accepts yields the same parse. Lines longer
// than kSmallLineBytes are read one at a time (jsonl_lines.h).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "krelo-service/scan/snapshot_accumulator.h"
#include "krelo-service/scan/snapshot_records.h"

namespace krelo::service {

// The whole value without a final "\r", or none when the line is skipped:
// empty, blank, not valid UTF-8 or not one JSON value.
std::optional<JsonValue> read_line_value_strict(std::string_view line);

class LineValueReader {
public:
    LineValueReader(SnapshotSource source, bool collect_artifacts);
    ~LineValueReader();
    LineValueReader(const LineValueReader&) = delete;
    LineValueReader& operator=(const LineValueReader&) = delete;

    // The value the source's parser needs, or none when the line is skipped.
    // `padded`: kLinePadding bytes after the line are readable (as after
    // every line a LineCutter delivers), so it is parsed where it lies.
    std::optional<JsonValue> read(std::string_view line, bool padded = false);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace krelo::service
