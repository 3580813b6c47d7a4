/*
 * Finds an identifier for the machine, from the output of the I/O registry tool or from the first
 * usable candidate file. Whether the tool can be executed decides between the two, and a tool that
 * then fails does not lead back to the files. The tool's value is returned as printed, while a
 * file's text has to pass format_uuid. Nothing is cached, so each call runs the tool or reads the
 * files again.
 */
#include "krelo-core/platform/hardware_uuid.h"

#include <unistd.h>

#include <cctype>
#include <chrono>

#include "krelo-core/file_read.h"
#include "krelo-core/process_runner.h"
#include "krelo-core/tool_paths.h"
#include "protocol/text.h"

namespace krelo::platform {
namespace {

namespace text = protocol::text;

std::optional<std::string> format_uuid(const std::string& raw) {
    std::string hex;
    for (char c : raw) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        else if (c != '-' && !std::isspace(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    if (hex.size() != 32 || hex.find_first_not_of('0') == std::string::npos) return std::nullopt;
    // The cuts fall after digits 8, 12, 16 and 20: 0123456789abcdef0123456789abcdef becomes
    // 01234567-89AB-CDEF-0123-456789ABCDEF.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace

std::optional<std::string> ioplatform_uuid_from_output(std::string_view output) {
    while (!output.empty()) {
        std::size_t nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        // On a last line without a newline nl is npos, and npos + 1 would wrap to 0 and yield the
        // same line forever, so the rest is emptied explicitly.
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim(line);
        if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view value = text::trim(line.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        // A value that is empty once its quotes are gone does not end the search; a later line may
        // still answer.
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> ioreg_platform_uuid() {
    core::ProcessOptions options;
    options.stderr_mode = core::Output::Discard;
    options.timeout = core::kToolTimeout;  // a hung tool must not hold the start-up
    auto run = core::run_process({core::tool_path(core::Tool::Ioreg), "-rd1", "-c", "IOPlatformExpertDevice"}, options);
    if (!run || run->timed_out || !run->status.success() || !text::is_valid_utf8(run->stdout_bytes))
        return std::nullopt;
    return ioplatform_uuid_from_output(run->stdout_bytes);
}

std::optional<std::string> hardware_uuid_from(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& path : candidates) {
        auto data = core::read_regular_file(path, 4096);
        if (!data) continue;
        // A file that can be read but holds no usable UUID is passed over like an unreadable one.
        if (auto uuid = format_uuid(*data)) return uuid;
    }
    return std::nullopt;
}

std::optional<std::string> hardware_uuid() {
    if (::access(core::tool_path(core::Tool::Ioreg).c_str(), X_OK) == 0) return ioreg_platform_uuid();
    return hardware_uuid_from({"/sys/class/dmi/id/product_uuid", "/etc/machine-id"});
}

}  // namespace krelo::platform
