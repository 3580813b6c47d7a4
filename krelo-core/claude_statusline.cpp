#include "krelo-core/claude_statusline.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "krelo-core/atomic_file.h"
#include "protocol/text.h"
#include "protocol/record_codec.h"

namespace krelo::core {

protocol::Result<std::optional<ClaudeStatusLineRateLimitCache>> read_claude_statusline_cache(
    const std::filesystem::path& dir) {
    auto path = dir / "claude-code-rate-limits.json";
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::optional<ClaudeStatusLineRateLimitCache>();
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(protocol::Error(os_error_text(errno)).context("read Claude Code statusLine cache"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !protocol::text::is_valid_utf8(text))
        return std::unexpected(protocol::Error("stream did not contain valid UTF-8").context("read Claude Code statusLine cache"));
    auto cache = protocol::from_json<ClaudeStatusLineRateLimitCache>(text);
    if (!cache) return std::unexpected(std::move(cache.error()).context("parse Claude Code statusLine cache"));
    if (cache->schema_version != 1) return std::optional<ClaudeStatusLineRateLimitCache>();
    return std::optional<ClaudeStatusLineRateLimitCache>(std::move(*cache));
}

}  // namespace krelo::core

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
