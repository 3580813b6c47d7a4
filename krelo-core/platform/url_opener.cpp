#include "krelo-core/platform/url_opener.h"

#include "krelo-core/process_runner.h"
#include "krelo-core/tool_paths.h"

namespace krelo::platform {

UrlOpened open_url(const std::string& url, std::FILE* print_to) {
    core::ProcessOptions options;
    options.stdout_mode = core::Output::Discard;
    options.stderr_mode = core::Output::Discard;
    options.timeout = std::chrono::seconds(10);
    auto run = core::run_process({core::tool_path(core::Tool::Open), url}, options);
    if (run && run->status.success()) return UrlOpened::Opened;
    std::fprintf(print_to, "Open this URL in your browser: %s\n", url.c_str());
    std::fflush(print_to);
    return UrlOpened::Printed;
}

}  // namespace krelo::platform
