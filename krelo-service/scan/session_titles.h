// Title clean-up and the filter that keeps tool names, identifiers, shell
// commands, injected instructions and placeholders out of session names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace krelo::service {

std::optional<std::string> normalize_title(std::string_view text);
std::optional<std::string> normalize_display_title(std::string_view text, std::string_view source);
bool contains_blocked_prompt_fragment(std::string_view text);

}  // namespace krelo::service
