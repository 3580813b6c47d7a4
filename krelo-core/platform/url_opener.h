// Opens a URL in the user's browser: the opener of the tool table
// (xdg-open here), run through the core runner within its bound.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "krelo-core/process_runner.h"
#include "protocol/result.h"

namespace krelo::platform {

// A desktop opener that hangs (no display, a handler waiting on a dialog)
// must not hold its caller: it is killed, with its process group, after this.
inline constexpr std::chrono::milliseconds kUrlOpenerTimeout{10'000};

// Runs the opener with the URL as its one argument, never through a shell,
// with the streams of `options` and the bound above (its timeout is
// replaced). Fails only when the opener cannot be started.
protocol::Result<core::ProcessOutput> run_url_opener(const std::string& url, core::ProcessOptions options = {});

// How a run of the opener that ended without success ended, in the
// runner's words: "exited with status exit status: N" and the like, or
// "timed out after 10 seconds", after the tool's name ("open").
std::string url_opener_failure(const core::ProcessOutput& run);

enum class UrlOpened { Opened, Printed };

// Opens the URL with its output discarded; when the opener cannot be
// started or does not succeed, the URL is printed for the user instead.
UrlOpened open_url(const std::string& url, std::FILE* print_to = stdout);

}  // namespace krelo::platform
