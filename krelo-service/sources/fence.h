// The managed block of lines between "# krelo:start" and "# krelo:end" that
// the daemon owns inside a file that otherwise belongs to the user or an
// agent. Every change replaces the whole file by one rename after the whole
// proposed text passed the caller's validator; nothing outside the block is
// ever edited, and a file whose markers are unpaired or out of order is
// refused, never guessed at.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <expected>
#include <vector>

#include "krelo-service/state/local_api_error.h"

namespace krelo::service {

inline constexpr std::string_view kFenceStart = "# krelo:start";
inline constexpr std::string_view kFenceEnd = "# krelo:end";

struct AgentConfigError {
    // ChangedWhileEditing: the file kept changing between the read an edit
    // was planned from and the swap; nothing was written. SaveTakenOut: a
    // save the swap took out could not go back and is kept aside; `detail`
    // says where (write_config_file).
    enum class Kind { Io, AmbiguousFence, InvalidBody, InvalidProposedConfig, ChangedWhileEditing, SaveTakenOut };
    Kind kind = Kind::Io;
    std::filesystem::path path;  // Io: the path the failing step touched; otherwise the target
    std::string detail;          // the system error, the fixed reason, or the validator's message

    // "failed to update {path}: {error}" and the like.
    std::string display() const;
};

inline constexpr std::string_view kReasonEndBeforeStart = "end marker appears before start marker";
inline constexpr std::string_view kReasonNotOneFence = "expected exactly one complete Krelo fence or no fence";
inline constexpr std::string_view kReasonMarkerInBody = "body must not contain Krelo fence marker lines";

template <class T>
using FenceResult = std::expected<T, AgentConfigError>;

// One line of a text: its content (without "\n" and one "\r" before it, or
// before the end of a last unterminated line) and its byte range.
struct LineRange {
    std::string_view content;
    std::size_t start = 0;
    std::size_t end = 0;  // after the "\n", or the end of the text
};
// An empty text is one empty line; a final "\n" adds no empty line after it;
// a leading byte-order mark belongs to no line.
std::vector<LineRange> line_ranges(std::string_view text);

// "\r\n" when the first "\n" follows "\r", else "\n".
std::string_view detect_newline(std::string_view text);

struct FenceRange {
    std::size_t start = 0;  // start of the start-marker line
    std::size_t end = 0;    // end of the end-marker line, its line end included
};
// Where a marker line is text rather than a marker: byte ranges of a text
// (for TOML, the insides of its multi-line strings) in which no line that
// starts there counts as a marker. Unset: every line counts.
using MarkerExclusions = std::function<std::vector<FenceRange>(std::string_view text)>;

// No fence, one fence, or AmbiguousFence naming `path`.
FenceResult<std::optional<FenceRange>> find_fence(std::string_view text, const std::filesystem::path& path,
                                                  const MarkerExclusions& excluded = {});

// The marker lines around the body, in the file's newline.
std::string render_managed_block(std::string_view body, std::string_view newline);

// Success, or the reason the proposed text must not be written.
using ConfigValidator = std::function<std::optional<std::string>(std::string_view text)>;

// The text with the block for `body` in place: the fence replaced, or the
// block put in front (after a byte-order mark). `path` names the file in errors.
FenceResult<std::string> plan_upsert_text(std::string_view current, std::string_view body,
                                          const std::filesystem::path& path, const MarkerExclusions& excluded = {});
// The text with its fence cut out; the text unchanged when it has none.
FenceResult<std::string> plan_removal_text(std::string_view current, const std::filesystem::path& path,
                                           const MarkerExclusions& excluded = {});

struct PlannedUpsert {
    std::string current;   // empty for a missing file
    std::string proposed;
    bool existed = false;
};
// A plan that changes the file is refused (Io) when a new file may not
// stand in for it (core::users_file_rewritable), before anything is written.
FenceResult<PlannedUpsert> planned_upsert(const std::filesystem::path& target, std::string_view body,
                                          const MarkerExclusions& excluded = {});

FenceResult<bool> upsert_would_change(const std::filesystem::path& target, std::string_view body);
FenceResult<bool> upsert_would_change_with_validator(const std::filesystem::path& target, std::string_view body,
                                                     const ConfigValidator& validator,
                                                     const MarkerExclusions& excluded = {});

struct UpsertOutcome {
    bool changed = false;
    bool created = false;
    friend bool operator==(const UpsertOutcome&, const UpsertOutcome&) = default;
};
// `mode`, when given, is the mode of the written file; otherwise an existing
// file keeps its mode and a new one gets 0644 less the umask. A file saved by someone else while the edit was planned
// is read again and the edit planned anew (ChangedWhileEditing when it keeps
// changing).
FenceResult<UpsertOutcome> upsert_fence(const std::filesystem::path& target, std::string_view body,
                                        std::optional<mode_t> mode = std::nullopt);
FenceResult<UpsertOutcome> upsert_fence_with_validator(const std::filesystem::path& target, std::string_view body,
                                                       const ConfigValidator& validator,
                                                       const MarkerExclusions& excluded = {},
                                                       std::optional<mode_t> mode = std::nullopt);

// True when a block was cut out; false for a missing file or one without a fence.
FenceResult<bool> remove_fence(const std::filesystem::path& target);
FenceResult<bool> remove_fence_with_validator(const std::filesystem::path& target, const ConfigValidator& validator,
                                              const MarkerExclusions& excluded = {});

// Validates the whole content, creates missing parent directories, and
// replaces the target through a uniquely named temporary file beside it (a
// final symbolic link is followed: the file it names is replaced, the link
// stays), only over `planned_from` (none: still missing): ChangedWhileEditing
// when the file no longer holds it, SaveTakenOut when a save the swap took
// out had to be kept aside (write_config_file).
FenceResult<void> write_atomic_validated(const std::filesystem::path& target, std::string_view content,
                                         const ConfigValidator& validator,
                                         const std::optional<std::string>& planned_from,
                                         std::optional<mode_t> mode = std::nullopt);

// An ambiguous fence needs the user; everything else failed locally.
LocalApiError agent_config_error(const AgentConfigError& error);

}  // namespace krelo::service
