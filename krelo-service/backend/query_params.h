// Query strings of the backend's read requests (the agent read queries and
// the verification poll): an ordered list of pairs, every key and value
// encoded byte by byte, joined by "=" and "&".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krelo::service {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// ASCII letters, digits and "-", ".", "_", "~" kept, a space as "+", every
// other byte (each byte of a multi-byte character too) as "%XX" in upper case.
std::string encode_query_value(std::string_view text);

// Appends (key, the trimmed value) when the value is present and not blank.
void push_non_empty_query(QueryParams& params, std::string_view key, const std::optional<std::string>& value);

// The URL unchanged for an empty list (no "?"), else URL "?" k=v&k=v.
std::string url_with_query_params(std::string url, const QueryParams& params);

}  // namespace krelo::service
