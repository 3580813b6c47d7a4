// Opens a URL in the user's browser: the opener of the tool table
// (xdg-open here) when it can be started, else the URL is printed for the
// user to open.
#pragma once

#include <cstdio>
#include <string>

namespace krelo::platform {

enum class UrlOpened { Opened, Printed };

// The URL is passed as one argument, never through a shell.
UrlOpened open_url(const std::string& url, std::FILE* print_to = stdout);

}  // namespace krelo::platform
