// Opens a URL in the user's browser: the opener of the tool table
// (xdg-open here), run through the core runner within its bound.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "krelo-core/process_runner.h"
#include "protocol/result.h"

namespace krelo::platform {

// How long the caller waits for the opener. An opener may run the browser it
// started in the foreground (xdg-open with no browser running does), so one
// still running then is left running, with its process group, and counts as
// having opened the URL: the caller goes on and the child is reaped whenever
// it ends.
inline constexpr std::chrono::milliseconds kUrlOpenerTimeout{10'000};

// The wait in force: kUrlOpenerTimeout unless a test shortened it.
std::chrono::milliseconds url_opener_timeout();
class ScopedUrlOpenerTimeout {
public:
    explicit ScopedUrlOpenerTimeout(std::chrono::milliseconds timeout);
    ~ScopedUrlOpenerTimeout();
    ScopedUrlOpenerTimeout(const ScopedUrlOpenerTimeout&) = delete;
    ScopedUrlOpenerTimeout& operator=(const ScopedUrlOpenerTimeout&) = delete;

private:
    std::chrono::milliseconds previous_;
};

// Runs the opener with the URL as its one argument, never through a shell,
// with the streams of `options` and the wait above (its timeout and detach
// settings are replaced). Fails only when the opener cannot be started.
protocol::Result<core::ProcessOutput> run_url_opener(const std::string& url, core::ProcessOptions options = {});

// True when the run counts as having opened the URL: the opener succeeded,
// or was still running when the caller stopped waiting.
bool url_opener_opened(const core::ProcessOutput& run);

// How a run of the opener that did not open the URL ended, in the runner's
// words: "open exited with status exit status: N" and the like.
std::string url_opener_failure(const core::ProcessOutput& run);

enum class UrlOpened { Opened, Printed };

// Opens the URL with its output discarded; when the opener cannot be
// started or does not succeed, the URL is printed for the user instead.
UrlOpened open_url(const std::string& url, std::FILE* print_to = stdout);

}  // namespace krelo::platform
