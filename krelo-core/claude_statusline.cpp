/*
 * Turns status JSON into a small cache file and reads that file back. Data enters through the
 * ingest call, which parses the payload, stops without writing when no window is usable, and
 * otherwise hands the result to the writer. The reader is a separate path that meets the writer
 * only at the file on disk. The record tables at the end fix the JSON keys for both directions, so
 * changing a key also affects files already written. An empty optional means there is nothing to
 * use, while an error names the step that failed.
 */
#include "krelo-core/claude_statusline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "krelo-core/atomic_file.h"
#include "krelo-core/file_read.h"
#include "krelo-core/support_paths.h"
#include "protocol/json/reader.h"
#include "protocol/text.h"
#include "protocol/record_codec.h"

namespace krelo::core {

// A missing file and a schema version other than 1 give an empty optional; a failed read, bad
// UTF-8 or JSON that does not fit the record gives an error, so callers can tell "no data" from
// "broken data".
protocol::Result<std::optional<ClaudeStatusLineRateLimitCache>> read_claude_statusline_cache(
    const std::filesystem::path& dir) {
    auto read = read_regular_file(dir / "claude-code-rate-limits.json", kMaxClaudeStatusLineCacheBytes);
    if (!read) {
        // The reader's own refusals, such as a file over the cap, carry os_error 0 and so go on to
        // the error below.
        if (read.error().os_error == ENOENT) return std::optional<ClaudeStatusLineRateLimitCache>();
        return std::unexpected(protocol::Error(read.error().message).context("read Claude Code statusLine cache"));
    }
    const std::string& text = *read;
    if (!protocol::text::is_valid_utf8(text))
        return std::unexpected(protocol::Error("stream did not contain valid UTF-8").context("read Claude Code statusLine cache"));
    auto cache = protocol::from_json<ClaudeStatusLineRateLimitCache>(text);
    if (!cache) return std::unexpected(std::move(cache.error()).context("parse Claude Code statusLine cache"));
    if (cache->schema_version != 1) return std::optional<ClaudeStatusLineRateLimitCache>();
    return std::optional<ClaudeStatusLineRateLimitCache>(std::move(*cache));
}

namespace {

namespace json = protocol::json;

// Gives none when a field is missing or of the wrong type, so a bad window costs only itself. A
// used_percentage of 41.5 is stored as 42, because lround rounds halves away from zero.
std::optional<ClaudeStatusLineRateLimitWindow> window_from(const json::Value& v, std::string name) {
    if (!v.is_object()) return std::nullopt;
    const json::Value* used = v.find("used_percentage");
    if (used == nullptr || !used->is_number()) return std::nullopt;
    double pct = used->is_u64() ? static_cast<double>(used->as_u64())
               : used->is_i64() ? static_cast<double>(used->as_i64())
                                : used->as_f64();
    // This has to come before the clamp, which lets NaN through; rounding NaN gives no defined
    // number.
    if (!std::isfinite(pct)) return std::nullopt;
    // 130 becomes 100 and -3 becomes 0, so the rounded value fits the eight-bit field.
    pct = std::clamp(pct, 0.0, 100.0);
    const json::Value* resets = v.find("resets_at");
    if (resets == nullptr || !resets->is_u64()) return std::nullopt;
    return ClaudeStatusLineRateLimitWindow{std::move(name), static_cast<std::uint8_t>(std::lround(pct)),
                                           resets->as_u64()};
}

// A plain file of our own at `path`, emptied. Opening never blocks (a FIFO
// without a reader fails at once, one with a reader is refused below) and
// never follows a link; anything else in the way is unlinked and replaced.
// The truncation comes after the check, so a planted hard link is never
// emptied.
protocol::Result<int> open_temp_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd >= 0) {
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ::ftruncate(fd, 0) != 0) {
            ::close(fd);
            // From here a refused file is treated like a failed open and goes on to the unlink.
            fd = -1;
        }
    }
    if (fd >= 0) return fd;
    // ENOENT is fine, since the first open may have failed with nothing at the name. A directory
    // there makes unlink fail, and the write ends with that error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return protocol::fail(os_error_text(errno));
    // O_EXCL makes the open fail if something appears at the name after the unlink, so the new
    // file needs no second check.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return protocol::fail(os_error_text(errno));
    return fd;
}

}  // namespace

// Only malformed JSON is an error. Valid JSON that is not an object, or has no rate_limits object,
// gives none.
protocol::Result<std::optional<ClaudeStatusLineRateLimitCache>> parse_claude_statusline_payload(
    std::string_view input, std::uint64_t observed_at) {
    auto value = json::parse(input);
    if (!value) return std::unexpected(std::move(value.error()).context("parse Claude Code statusLine JSON"));
    const json::Value* limits = value->is_object() ? value->find("rate_limits") : nullptr;
    if (limits == nullptr || !limits->is_object()) return std::optional<ClaudeStatusLineRateLimitCache>{};
    ClaudeStatusLineRateLimitCache cache{.schema_version = 1, .observed_at_epoch_seconds = observed_at, .windows = {}};
    // The windows are stored in this order whatever their order in the input, and one that is
    // absent or unusable is skipped.
    for (const char* name : {"five_hour", "seven_day"})
        if (const json::Value* w = limits->find(name))
            if (auto window = window_from(*w, name)) cache.windows.push_back(std::move(*window));
    if (cache.windows.empty()) return std::optional<ClaudeStatusLineRateLimitCache>{};
    return std::optional{std::move(cache)};
}

protocol::Status write_claude_statusline_cache(const std::filesystem::path& dir,
                                               const ClaudeStatusLineRateLimitCache& cache) {
    // The status line may be the first of our programs to run: the support
    // folder it creates is as private as the daemon's.
    if (auto ready = ensure_private_directory(dir); !ready)
        return std::unexpected(std::move(ready.error()).context("create Krelo support directory"));
    const auto target = dir / "claude-code-rate-limits.json";
    // The process id keeps two processes writing at once from sharing a temporary file.
    const auto temp = dir / ("claude-code-rate-limits.json.tmp." + std::to_string(::getpid()));
    const std::string text = protocol::to_pretty_json(cache);
    auto fd = open_temp_file(temp);
    if (!fd) return std::unexpected(std::move(fd.error()).context("write Claude Code statusLine cache temp file"));
    const bool written = write_all(*fd, text);
    // Saved at once, because close may overwrite errno.
    const int err = errno;
    ::close(*fd);
    if (!written)
        return std::unexpected(protocol::Error(os_error_text(err)).context("write Claude Code statusLine cache temp file"));
    // Both names lie in one directory, so the rename swaps the file in a single step and a reader
    // finds either the old cache or the new one.
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return std::unexpected(protocol::Error(os_error_text(errno)).context("replace Claude Code statusLine cache"));
    return {};
}

protocol::Result<ClaudeStatusLineIngestOutcome> ingest_claude_statusline_payload(const std::filesystem::path& dir,
                                                                                 std::string_view input,
                                                                                 std::uint64_t observed_at) {
    KRELO_TRY(auto cache, parse_claude_statusline_payload(input, observed_at));
    // Returns before the write, so an earlier cache file stays as it was.
    if (!cache) return ClaudeStatusLineIngestOutcome{false, 0, std::string("rate_limits_missing")};
    KRELO_TRY_VOID(write_claude_statusline_cache(dir, *cache));
    return ClaudeStatusLineIngestOutcome{true, cache->windows.size(), std::nullopt};
}

}  // namespace krelo::core

// Each key is required on reading, so a window lacking one fails the parse of the whole cache.
template <>
struct krelo::protocol::Record<krelo::core::ClaudeStatusLineRateLimitWindow> {
    using T = krelo::core::ClaudeStatusLineRateLimitWindow;
    static constexpr std::string_view name = "ClaudeStatusLineRateLimitWindow";
    static constexpr auto fields =
        std::tuple{field("name", &T::name, Write::Always, Read::Required),
                   field("used_percent", &T::used_percent, Write::Always, Read::Required),
                   field("resets_at_epoch_seconds", &T::resets_at_epoch_seconds, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::core::ClaudeStatusLineRateLimitCache> {
    using T = krelo::core::ClaudeStatusLineRateLimitCache;
    static constexpr std::string_view name = "ClaudeStatusLineRateLimitCache";
    static constexpr auto fields =
        std::tuple{field("schema_version", &T::schema_version, Write::Always, Read::Required),
                   field("observed_at_epoch_seconds", &T::observed_at_epoch_seconds, Write::Always, Read::Required),
                   field("windows", &T::windows, Write::Always, Read::Required)};
};

KRELO_RECORD_CODEC(krelo::core::ClaudeStatusLineRateLimitWindow);
KRELO_RECORD_CODEC(krelo::core::ClaudeStatusLineRateLimitCache);
