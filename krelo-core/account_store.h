// The support directory and the binding files kept in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace krelo::core {

// KRELO_LOCAL_PLATFORM_SUPPORT_DIR exactly as given; else
// HOME/Library/Application Support/Krelo; else per_user_temp_dir()/Krelo.
std::filesystem::path default_support_dir();
// default_support_dir()/sources
std::filesystem::path default_sources_dir();
// "<wire name>-state.json"
std::string source_state_file_name(std::string_view source_wire_name);
// KRELO_API_BASE_URL trimmed and without trailing "/", else the built-in
// API host base URL.
std::string default_connection_api_base_url();
// The built-in API host base URL (scheme and host only), a build setting.
std::string builtin_api_host_base_url();

}  // namespace krelo::core
