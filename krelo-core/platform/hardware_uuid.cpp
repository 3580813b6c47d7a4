#include "krelo-core/platform/hardware_uuid.h"

#include <cctype>
#include <fstream>
#include <iterator>

namespace krelo::platform {
namespace {

std::optional<std::string> format_uuid(const std::string& raw) {
    std::string hex;
    for (char c : raw) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        else if (c != '-' && !std::isspace(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    if (hex.size() != 32 || hex.find_first_not_of('0') == std::string::npos) return std::nullopt;
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace

std::optional<std::string> hardware_uuid_from(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& path : candidates) {
        std::ifstream in(path);
        if (!in) continue;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (auto uuid = format_uuid(text)) return uuid;
    }
    return std::nullopt;
}

std::optional<std::string> hardware_uuid() {
    return hardware_uuid_from({"/sys/class/dmi/id/product_uuid", "/etc/machine-id"});
}

}  // namespace krelo::platform
