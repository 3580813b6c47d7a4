// A temporary folder of the scan tests' own, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace krelo::service::scan_testing {

struct TempDir {
    std::filesystem::path dir;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "krelo-scan-XXXXXX").string();
        // mkdtemp replaces the six X's in the buffer itself and returns that buffer, so it needs a
        // writable string; dir copies the name before tmpl is gone.
        dir = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // A copy would remove the folder on its own destruction, while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        std::filesystem::path p = dir / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

}  // namespace krelo::service::scan_testing
