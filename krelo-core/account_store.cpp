#include "krelo-core/account_store.h"

#include "krelo-core/support_paths.h"
#include "protocol/text.h"

#ifndef KRELO_API_HOST_BASE_URL
#define KRELO_API_HOST_BASE_URL "https://api.krelo.dev"
#endif

namespace krelo::core {

std::filesystem::path default_support_dir() {
    if (auto dir = utf8_env("KRELO_LOCAL_PLATFORM_SUPPORT_DIR")) return *dir;
    if (auto home = utf8_env("HOME")) return std::filesystem::path(*home) / "Library" / "Application Support" / "Krelo";
    return per_user_temp_dir() / "Krelo";
}

std::filesystem::path default_sources_dir() { return default_support_dir() / "sources"; }

std::string source_state_file_name(std::string_view source_wire_name) {
    return std::string(source_wire_name) + "-state.json";
}

std::string builtin_api_host_base_url() { return KRELO_API_HOST_BASE_URL; }

std::string default_connection_api_base_url() {
    if (auto value = utf8_env("KRELO_API_BASE_URL")) {
        std::string_view v = protocol::text::trim(*value);
        while (!v.empty() && v.back() == '/') v.remove_suffix(1);
        if (!v.empty()) return std::string(v);
    }
    return builtin_api_host_base_url();
}

}  // namespace krelo::core
