// The query string of the setup run's GET requests: keys and values encoded
// byte by byte (letters, digits and "-._~" kept, a space as "+", every other
// byte as "%XX"), pairs joined with "&". Setup's agent read queries build
// theirs the same way.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krelo::service {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

std::string encode_query_value(std::string_view text);

// The address unchanged for no pairs, else address "?" k=v&k=v.
std::string url_with_query_params(std::string address, const QueryPairs& pairs);

}  // namespace krelo::service
