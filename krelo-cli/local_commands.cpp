// The two commands that run without the daemon.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>

#include "krelo-cli/app.h"
#include "krelo-cli/local_commands.h"
#include "krelo-cli/output.h"
#include "krelo-core/lifecycle.h"
#include "krelo-core/uninstall.h"
#include "protocol/codec.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "protocol/text.h"

namespace krelo::cli {

namespace {

std::optional<ClaudeStatusLineRateLimitWindow> window_from(const json::Value& v, std::string name) {
    if (!v.is_object()) return std::nullopt;
    const json::Value* used = v.find("used_percentage");
    if (used == nullptr || !used->is_number()) return std::nullopt;
    double pct = used->is_u64() ? static_cast<double>(used->as_u64())
               : used->is_i64() ? static_cast<double>(used->as_i64())
                                : used->as_f64();
    if (!std::isfinite(pct)) return std::nullopt;
    pct = std::clamp(pct, 0.0, 100.0);
    const json::Value* resets = v.find("resets_at");
    if (resets == nullptr || !resets->is_u64()) return std::nullopt;
    return ClaudeStatusLineRateLimitWindow{std::move(name), static_cast<std::uint8_t>(std::lround(pct)),
                                           resets->as_u64()};
}

protocol::Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return protocol::fail(std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

protocol::Result<std::optional<ClaudeStatusLineRateLimitCache>> parse_claude_statusline_payload(
    std::string_view input, std::uint64_t observed_at) {
    auto value = json::parse(input);
    if (!value) return std::unexpected(std::move(value.error()).context("parse Claude Code statusLine JSON"));
    const json::Value* limits = value->is_object() ? value->find("rate_limits") : nullptr;
    if (limits == nullptr || !limits->is_object()) return std::optional<ClaudeStatusLineRateLimitCache>{};
    ClaudeStatusLineRateLimitCache cache{.schema_version = 1, .observed_at_epoch_seconds = observed_at, .windows = {}};
    for (const char* name : {"five_hour", "seven_day"})
        if (const json::Value* w = limits->find(name))
            if (auto window = window_from(*w, name)) cache.windows.push_back(std::move(*window));
    if (cache.windows.empty()) return std::optional<ClaudeStatusLineRateLimitCache>{};
    return std::optional{std::move(cache)};
}

protocol::Status write_claude_statusline_cache(const std::filesystem::path& dir,
                                               const ClaudeStatusLineRateLimitCache& cache) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(protocol::Error(ec.message()).context("create Krelo support directory"));
    const auto target = dir / "claude-code-rate-limits.json";
    const auto temp = dir / ("claude-code-rate-limits.json.tmp." + std::to_string(::getpid()));
    const std::string text = protocol::to_pretty_json(cache);
    auto temp_failure = [](std::string why) {
        return std::unexpected(protocol::Error(std::move(why)).context("write Claude Code statusLine cache temp file"));
    };
    // Never write through a planted link: open without following it, and
    // replace anything that is not a plain file with a fresh one.
    // Truncate only after the check, so a planted hard link is never emptied.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ::ftruncate(fd, 0) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return temp_failure(std::strerror(errno));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return temp_failure(std::strerror(errno));
    }
    auto written = write_all(fd, text);
    ::close(fd);
    if (!written) return temp_failure(written.error().message());
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return std::unexpected(protocol::Error(std::strerror(errno)).context("replace Claude Code statusLine cache"));
    return {};
}

protocol::Result<ClaudeStatusLineIngestOutcome> ingest_claude_statusline_payload(const std::filesystem::path& dir,
                                                                                 std::string_view input,
                                                                                 std::uint64_t observed_at) {
    KRELO_TRY(auto cache, parse_claude_statusline_payload(input, observed_at));
    if (!cache) return ClaudeStatusLineIngestOutcome{false, 0, std::string("rate_limits_missing")};
    KRELO_TRY_VOID(write_claude_statusline_cache(dir, *cache));
    return ClaudeStatusLineIngestOutcome{true, cache->windows.size(), std::nullopt};
}

std::uint32_t print_statusline_error(bool json_flag, const std::string& message) {
    if (!json_flag) return 0;
    json::Value o = json::Value::object();
    o.push("error", json::Value(message));
    o.push("stored", json::Value(false));
    o.push("window_count", json::Value(0));
    *streams().out << compact_json(o) << '\n' << std::flush;
    return 70;
}

std::uint32_t run_claude_code_statusline(bool json_flag) {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return print_statusline_error(json_flag, "failed to read stdin: read error");
    if (!protocol::text::is_valid_utf8(input))
        return print_statusline_error(json_flag, "failed to read stdin: stream did not contain valid UTF-8");
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
    auto outcome = ingest_claude_statusline_payload(client_support_dir(), input,
                                                    secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
    if (!outcome) return print_statusline_error(json_flag, outcome.error().chain().front());
    if (json_flag) {
        json::Value o = json::Value::object();
        o.push("reason", outcome->reason ? json::Value(*outcome->reason) : json::Value());
        o.push("stored", json::Value(outcome->stored));
        o.push("window_count", json::Value(std::uint64_t{outcome->window_count}));
        *streams().out << compact_json(o) << '\n' << std::flush;
    }
    return 0;
}

UninstallHooks& uninstall_hooks() {
    static UninstallHooks hooks{[](const std::filesystem::path& home) {
                                    return protocol::to_value(
                                        core::execute_local_uninstall(home, true, true, uninstall_hooks().root));
                                },
                                {}};
    return hooks;
}

std::uint32_t run_uninstall(OutputMode mode) {
    const std::string request_id = process_request_id();
    auto& out = *streams().out;
    if (mode == OutputMode::Watch) out << compact_json(progress_event(request_id, "uninstall")) << '\n';
    // An empty or relative HOME would aim the removals at the working directory.
    auto home = core::local_lifecycle_home_dir();
    if (!home)
        return print_error(CliError{.code = CliErrorCode::Internal, .message = home.error().message(),
                                    .retryable = true, .details = {}},
                           mode, request_id);
    json::Value payload = uninstall_hooks().execute(*home);
    const json::Value* failed = payload.find("failed_operations");
    const bool complete = failed == nullptr || !failed->is_array() || failed->as_array().empty();
    const std::uint32_t status = complete ? 0 : 70;
    switch (mode) {
        case OutputMode::Human:
            if (complete) out << "Krelo local platform uninstalled\n";
            else *streams().err << "Krelo local platform uninstall incomplete\n";
            break;
        case OutputMode::Json: out << pretty_json(payload) << '\n'; break;
        case OutputMode::Watch:
            if (complete) {
                out << compact_json(final_payload_event(request_id, 0, payload)) << '\n';
            } else {
                CliError e{.code = CliErrorCode::Internal, .message = "Krelo local platform uninstall incomplete",
                           .retryable = true, .details = {}};
                // The result holds texts and lists of texts only, so every one fits a detail value.
                e.details.emplace("failed_operations", protocol::redacted_from_value(*failed).value_or(RedactedValue()));
                const json::Value* s = payload.find("status");
                e.details.emplace("status", s ? protocol::redacted_from_value(*s).value_or(RedactedValue())
                                              : RedactedValue("uninstall_incomplete"));
                out << compact_json(final_error_event(request_id, 70, e)) << '\n';
            }
            break;
    }
    out.flush();
    streams().err->flush();
    return status;
}

}  // namespace krelo::cli
