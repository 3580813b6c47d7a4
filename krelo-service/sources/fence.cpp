/*
 * Plans edits of the managed block on whole texts in memory, then swaps the result in as one
 * write. The fence search gives a byte range, the planners build the full proposed text around it,
 * and the writer validates that text before it touches the disk. The writer is also handed the
 * text the plan came from; if the file no longer matches, the attempt is dropped and the next one
 * starts from a fresh read. The dry-run check shares the planning step with the real upsert, so
 * both judge "no change" the same way. Failures travel as AgentConfigError and become an API error
 * at the very end.
 */
#include "krelo-service/sources/fence.h"

#include <system_error>

#include "krelo-core/atomic_file.h"
#include "krelo-core/support_paths.h"
#include "krelo-service/sources/config_edit.h"
#include "krelo-service/sources/config_files.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

AgentConfigError io_error(const std::filesystem::path& path, std::string text) {
    return {AgentConfigError::Kind::Io, path, std::move(text)};
}

AgentConfigError ambiguous(const std::filesystem::path& path, std::string_view reason) {
    return {AgentConfigError::Kind::AmbiguousFence, path, std::string(reason)};
}

// The match is exact: a marker that is indented or has a trailing space is ordinary content and
// opens or closes nothing.
bool is_marker(std::string_view content) { return content == kFenceStart || content == kFenceEnd; }

// The target as UTF-8 text; none for a missing file.
FenceResult<std::optional<std::string>> read_target(const std::filesystem::path& target) {
    auto bytes = read_config_file(target);
    if (!bytes) {
        // A missing file is a normal answer here, not an error, so an upsert can start from
        // nothing and a removal can stop quietly.
        if (bytes.error().missing) return std::optional<std::string>();
        return std::unexpected(io_error(target, bytes.error().text));
    }
    if (!protocol::text::is_valid_utf8(*bytes)) return std::unexpected(io_error(target, std::string(kInvalidUtf8Text)));
    return std::optional<std::string>(std::move(*bytes));
}

// One planned write of the fence writer: done, or none when the file changed
// under it and the edit is to be planned again.
template <class T>
using FenceAttempt = std::optional<FenceResult<T>>;

// Builds the fallback handed to replan_while_changed beside the attempt. It holds `target` by
// reference, so it must not outlive the call that made it.
template <class T>
auto kept_changing(const std::filesystem::path& target) {
    return [&target]() -> FenceResult<T> {
        return std::unexpected(AgentConfigError{AgentConfigError::Kind::ChangedWhileEditing, target, {}});
    };
}

std::string normalise_body(std::string_view body, std::string_view newline) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '\r') {
            // Skips the "\n" of a "\r\n" pair so that the pair gives one line end, not two. With
            // "\n" as the newline, "a\r\nb\rc" becomes "a\nb\nc".
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
            out += newline;
        } else if (c == '\n') {
            out += newline;
        } else {
            out += c;
        }
    }
    return out;
}

bool body_has_marker_line(std::string_view body) {
    if (body.empty()) return false;
    for (const auto& line : line_ranges(body))
        if (is_marker(line.content)) return true;
    return false;
}

// For a validator no value means accepted; a string would be the reason for refusal.
std::optional<std::string> accept_all(std::string_view) { return std::nullopt; }

}  // namespace

std::string AgentConfigError::display() const {
    switch (kind) {
    case Kind::Io: return "failed to update " + path.string() + ": " + detail;
    case Kind::AmbiguousFence: return "ambiguous Krelo fence in " + path.string() + ": " + detail;
    // No path is named, because the fault lies in the body the caller passed and not in the file.
    case Kind::InvalidBody: return "invalid Krelo fence body: " + detail;
    case Kind::InvalidProposedConfig: return "proposed config for " + path.string() + " is invalid: " + detail;
    case Kind::ChangedWhileEditing: return changed_while_editing_text(path);
    case Kind::SaveTakenOut: return "failed to update " + path.string() + ": " + detail;
    }
    return detail;
}

std::vector<LineRange> line_ranges(std::string_view text) {
    std::vector<LineRange> lines;
    if (text.empty()) {
        lines.push_back({text, 0, 0});
        return lines;
    }
    // A byte-order mark is no part of the first line.
    std::size_t start = text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
    // A text that is only a byte-order mark would never enter the loop, so its one empty line,
    // with range 3 to 3, is added here.
    if (start == text.size()) lines.push_back({text.substr(start), start, start});
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        std::size_t content_end = nl == std::string_view::npos ? text.size() : nl;
        // The guard keeps the look back inside this line; on an empty first line, index
        // content_end - 1 would fall before the text. For "a\r\nb" the lines are "a" with range 0
        // to 3 and "b" with range 3 to 4.
        if (content_end > start && text[content_end - 1] == '\r') --content_end;
        lines.push_back({text.substr(start, content_end - start), start, end});
        start = end;
    }
    return lines;
}

// The first line end alone decides, so a file with mixed line ends gets its block in the style of
// its first line. A text without any line end gets "\n".
std::string_view detect_newline(std::string_view text) {
    std::size_t nl = text.find('\n');
    return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

FenceResult<std::optional<FenceRange>> find_fence(std::string_view text, const std::filesystem::path& path,
                                                  const MarkerExclusions& excluded) {
    // The ranges are byte offsets into this same text. They have to come sorted and without
    // overlap, because the walk below only moves forward.
    std::vector<FenceRange> skip;
    if (excluded) skip = excluded(text);
    std::size_t next_skip = 0;
    // Whether a line starting at `pos` lies inside an excluded range; lines
    // are visited in order, so the ranges are walked once.
    auto excluded_at = [&](std::size_t pos) {
        while (next_skip < skip.size() && skip[next_skip].end <= pos) ++next_skip;
        // The end is exclusive: with a range of 10 to 40, a marker line starting at 10 is skipped
        // as text, while one starting at 40 counts.
        return next_skip < skip.size() && skip[next_skip].start <= pos;
    };
    std::size_t starts = 0, ends = 0;
    std::size_t first_start = 0, first_end_start = 0, first_end_end = 0;
    // Walks the lines without building a table: the file may be large. A
    // byte-order mark is no part of the first line.
    std::size_t pos = text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
    // The body runs at least once, so an empty text is handled as one empty line and ends up as
    // "no fence".
    do {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        std::size_t content_end = nl == std::string_view::npos ? text.size() : nl;
        if (content_end > pos && text[content_end - 1] == '\r') --content_end;
        std::string_view content = text.substr(pos, content_end - pos);
        if (!is_marker(content) || excluded_at(pos)) {
            // Ordinary content.
        } else if (content == kFenceStart) {
            // Only the first position is kept while the count goes on; a second start marker makes
            // the text ambiguous, so its place is never needed.
            if (starts++ == 0) first_start = pos;
        } else if (content == kFenceEnd) {
            if (ends++ == 0) {
                first_end_start = pos;
                first_end_end = end;
            }
        }
        pos = end;
    } while (pos < text.size());
    if (starts == 0 && ends == 0) return std::optional<FenceRange>();
    // One start without an end, one end without a start, and two complete pairs are all refused.
    // Past this line there is exactly one of each, so the first positions are the only ones.
    if (starts != ends || starts > 1) return std::unexpected(ambiguous(path, kReasonNotOneFence));
    if (first_start >= first_end_start) return std::unexpected(ambiguous(path, kReasonEndBeforeStart));
    return std::optional<FenceRange>(FenceRange{first_start, first_end_end});
}

std::string render_managed_block(std::string_view body, std::string_view newline) {
    std::string block(kFenceStart);
    block += newline;
    block += body;
    // Expects a body already in `newline` style, otherwise this test would miss its last line end.
    // With "\n", the bodies "x" and "x\n" give the same block, and an empty body gives the two
    // marker lines directly after each other.
    if (!body.empty() && !body.ends_with(newline)) block += newline;
    block += kFenceEnd;
    block += newline;
    return block;
}

FenceResult<std::string> plan_upsert_text(std::string_view text, std::string_view body,
                                          const std::filesystem::path& path, const MarkerExclusions& excluded) {
    if (body_has_marker_line(body))
        return std::unexpected(AgentConfigError{AgentConfigError::Kind::InvalidBody, path, std::string(kReasonMarkerInBody)});
    // Taken from the file and not from the body, so the block matches the lines around it. A body
    // that differs only in its line ends then plans the same text and counts as no change.
    std::string_view newline = detect_newline(text);
    std::string normalised = normalise_body(body, newline);
    // A lone carriage return becomes a line end, so a marker can appear
    // only now; writing it would leave a file whose fences are ambiguous.
    if (body_has_marker_line(normalised))
        return std::unexpected(AgentConfigError{AgentConfigError::Kind::InvalidBody, path, std::string(kReasonMarkerInBody)});
    std::string block = render_managed_block(normalised, newline);
    auto fence = find_fence(text, path, excluded);
    if (!fence) return std::unexpected(std::move(fence).error());
    // Without a fence the block goes in front; a byte-order mark stays first.
    std::size_t start = text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0, end = start;
    if (*fence) {
        start = (*fence)->start;
        end = (*fence)->end;
    }
    std::string proposed;
    proposed.reserve(text.size() + block.size());
    proposed.append(text.substr(0, start));
    proposed += block;
    // The old range took in the end marker's line end and the block brings its own, so the rest
    // follows without a gap. If the end marker was the unterminated last line, the file gains a
    // final line end.
    proposed.append(text.substr(end));
    return proposed;
}

FenceResult<std::string> plan_removal_text(std::string_view text, const std::filesystem::path& path,
                                           const MarkerExclusions& excluded) {
    auto fence = find_fence(text, path, excluded);
    if (!fence) return std::unexpected(std::move(fence).error());
    // The unchanged copy has the same size as the input, which is how remove_fence_with_validator
    // notices that there was nothing to cut.
    if (!*fence) return std::string(text);
    // Both marker lines go with their line ends: "a\n# krelo:start\nx\n# krelo:end\nb\n" becomes
    // "a\nb\n".
    return std::string(text.substr(0, (*fence)->start)).append(text.substr((*fence)->end));
}

FenceResult<PlannedUpsert> planned_upsert(const std::filesystem::path& target, std::string_view body,
                                          const MarkerExclusions& excluded) {
    // plan_upsert_text checks this too, but here a bad body is refused before the file is read, so
    // it is reported even when the file is unreadable.
    if (body_has_marker_line(body))
        return std::unexpected(AgentConfigError{AgentConfigError::Kind::InvalidBody, target, std::string(kReasonMarkerInBody)});
    auto current = read_target(target);
    if (!current) return std::unexpected(std::move(current).error());
    const bool existed = current->has_value();
    std::string text = existed ? std::move(**current) : std::string();
    auto proposed = plan_upsert_text(text, body, target, excluded);
    if (!proposed) return std::unexpected(std::move(proposed).error());
    // Asked only when the text would change: a file that already holds the right block succeeds
    // even if it could not be replaced.
    if (*proposed != text)
        if (auto rewritable = core::users_file_rewritable(target); !rewritable)
            return std::unexpected(io_error(target, rewritable.error().message()));
    return PlannedUpsert{std::move(text), std::move(*proposed), existed};
}

FenceResult<bool> upsert_would_change(const std::filesystem::path& target, std::string_view body) {
    return upsert_would_change_with_validator(target, body, accept_all);
}

FenceResult<bool> upsert_would_change_with_validator(const std::filesystem::path& target, std::string_view body,
                                                     const ConfigValidator& validator,
                                                     const MarkerExclusions& excluded) {
    auto plan = planned_upsert(target, body, excluded);
    if (!plan) return std::unexpected(std::move(plan).error());
    // The validator is not consulted for an unchanged text, so a file it would refuse still
    // answers false when its block is up to date.
    if (plan->proposed == plan->current) return false;
    if (auto refusal = validator(plan->proposed))
        return std::unexpected(AgentConfigError{AgentConfigError::Kind::InvalidProposedConfig, target, *refusal});
    return true;
}

FenceResult<UpsertOutcome> upsert_fence(const std::filesystem::path& target, std::string_view body,
                                        std::optional<mode_t> mode) {
    return upsert_fence_with_validator(target, body, accept_all, {}, mode);
}

FenceResult<UpsertOutcome> upsert_fence_with_validator(const std::filesystem::path& target, std::string_view body,
                                                       const ConfigValidator& validator,
                                                       const MarkerExclusions& excluded, std::optional<mode_t> mode) {
    return replan_while_changed(
        [&]() -> FenceAttempt<UpsertOutcome> {
            // Looked up before the write, since afterwards the target exists either way, and
            // inside the attempt, so each new plan looks again.
            bool created = !config_path_exists(target);
            auto plan = planned_upsert(target, body, excluded);
            if (!plan) return std::unexpected(std::move(plan).error());
            // Nothing is written here, so a given `mode` is not applied to a file whose block is
            // already up to date.
            if (plan->proposed == plan->current) return UpsertOutcome{};
            // Keeps a missing file apart from an existing empty one. Both have an empty `current`,
            // but the writer must find the target still missing in the first case and still empty
            // in the second.
            const std::optional<std::string> planned_from =
                plan->existed ? std::optional<std::string>(std::move(plan->current)) : std::nullopt;
            auto written = write_atomic_validated(target, plan->proposed, validator, planned_from, mode);
            // An empty attempt asks for a new plan; every other error is returned as it stands and
            // ends the edit.
            if (!written && written.error().kind == AgentConfigError::Kind::ChangedWhileEditing) return std::nullopt;
            if (!written) return std::unexpected(std::move(written).error());
            return UpsertOutcome{true, created};
        },
        kept_changing<UpsertOutcome>(target));
}

FenceResult<bool> remove_fence(const std::filesystem::path& target) {
    return remove_fence_with_validator(target, accept_all);
}

FenceResult<bool> remove_fence_with_validator(const std::filesystem::path& target, const ConfigValidator& validator,
                                              const MarkerExclusions& excluded) {
    return replan_while_changed(
        [&]() -> FenceAttempt<bool> {
            if (!config_path_exists(target)) return false;
            auto text = read_target(target);
            if (!text) return std::unexpected(std::move(text).error());
            if (!*text) return false;  // gone since the look
            auto rest = plan_removal_text(**text, target, excluded);
            if (!rest) return std::unexpected(std::move(rest).error());
            // Comparing sizes is enough, because removal only cuts and a fence holds at least its
            // two marker lines.
            if (rest->size() == (*text)->size()) return false;
            auto written = write_atomic_validated(target, *rest, validator, *text);
            if (!written && written.error().kind == AgentConfigError::Kind::ChangedWhileEditing) return std::nullopt;
            if (!written) return std::unexpected(std::move(written).error());
            return true;
        },
        kept_changing<bool>(target));
}

FenceResult<void> write_atomic_validated(const std::filesystem::path& target, std::string_view content,
                                         const ConfigValidator& validator,
                                         const std::optional<std::string>& planned_from, std::optional<mode_t> mode) {
    // Validated before any file is made, so a refusal leaves nothing behind.
    if (auto refusal = validator(content))
        return std::unexpected(AgentConfigError{AgentConfigError::Kind::InvalidProposedConfig, target, *refusal});
    std::filesystem::path parent = target.parent_path();
    // A bare file name has an empty parent, and there is no directory to create for it.
    if (!parent.empty()) {
        if (const int err = core::make_directories(parent); err != 0)
            return std::unexpected(io_error(parent, core::os_error_text(err)));
    }
    if (auto written = write_config_file(target, content, planned_from, mode); !written) {
        // This kind has to stay distinct from Io, because the upsert and the removal recognise it
        // to plan again. A save that was taken out is not replanned but goes straight to the
        // caller.
        if (changed_while_editing(written.error()))
            return std::unexpected(AgentConfigError{AgentConfigError::Kind::ChangedWhileEditing, target, {}});
        if (took_out_a_save(written.error()))
            return std::unexpected(AgentConfigError{AgentConfigError::Kind::SaveTakenOut, target, written.error().root()});
        return std::unexpected(io_error(target, written.error().message()));
    }
    return {};
}

LocalApiError agent_config_error(const AgentConfigError& error) {
    // Only the kind is passed on here; the path and the reason in the error are dropped.
    if (error.kind == AgentConfigError::Kind::AmbiguousFence)
        return LocalApiError(LocalApiErrorKind::ManualFenceReviewRequired);
    // The user is editing the file: once they are done a retry succeeds.
    if (error.kind == AgentConfigError::Kind::ChangedWhileEditing || error.kind == AgentConfigError::Kind::SaveTakenOut)
        return LocalApiError::local_operation_failed(error.display());
    // A file that cannot be read, written or validated fails the same way
    // on a retry: the user has to act first.
    return LocalApiError::local_operation_failed(error.display()).without_retry();
}

}  // namespace krelo::service
