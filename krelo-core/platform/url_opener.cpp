/*
 * Runs the opener on a URL and judges how the run ended. The wait comes from one process-wide
 * atomic, read afresh at each run, so a scoped override reaches every thread's later runs.
 */
#include "krelo-core/platform/url_opener.h"

#include <atomic>

#include "krelo-core/tool_paths.h"

namespace krelo::platform {

namespace {

std::atomic<long long> g_timeout_ms{kUrlOpenerTimeout.count()};

}  // namespace

std::chrono::milliseconds url_opener_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }

// The old wait is saved before the new one is stored, so nested scopes must end in reverse order:
// 10000, then 50, then 10000 again.
ScopedUrlOpenerTimeout::ScopedUrlOpenerTimeout(std::chrono::milliseconds timeout) : previous_(url_opener_timeout()) {
    g_timeout_ms.store(timeout.count());
}

ScopedUrlOpenerTimeout::~ScopedUrlOpenerTimeout() { g_timeout_ms.store(previous_.count()); }

protocol::Result<core::ProcessOutput> run_url_opener(const std::string& url, core::ProcessOptions options) {
    options.timeout = url_opener_timeout();
    options.detach_at_timeout = true;
    return core::run_process({core::tool_path(core::Tool::Open), url}, options);
}

bool url_opener_opened(const core::ProcessOutput& run) {
    return run.detached || (!run.timed_out && run.status.success());
}

std::string url_opener_failure(const core::ProcessOutput& run) {
    if (run.timed_out) return core::timed_out_text("open", run.timeout);
    return "open exited with status " + run.status.describe();
}

UrlOpened open_url(const std::string& url, std::FILE* print_to) {
    core::ProcessOptions options;
    options.stdout_mode = core::Output::Discard;
    options.stderr_mode = core::Output::Discard;
    auto run = run_url_opener(url, options);
    if (run && url_opener_opened(*run)) return UrlOpened::Opened;
    std::fprintf(print_to, "Open this URL in your browser: %s\n", url.c_str());
    // Flushed at once, so that the URL does not sit in a buffer while the caller goes on.
    std::fflush(print_to);
    return UrlOpened::Printed;
}

}  // namespace krelo::platform
