#include "krelo-core/platform/url_opener.h"

#include "krelo-core/tool_paths.h"

namespace krelo::platform {

protocol::Result<core::ProcessOutput> run_url_opener(const std::string& url, core::ProcessOptions options) {
    options.timeout = kUrlOpenerTimeout;
    return core::run_process({core::tool_path(core::Tool::Open), url}, options);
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
    if (run && !run->timed_out && run->status.success()) return UrlOpened::Opened;
    std::fprintf(print_to, "Open this URL in your browser: %s\n", url.c_str());
    std::fflush(print_to);
    return UrlOpened::Printed;
}

}  // namespace krelo::platform
