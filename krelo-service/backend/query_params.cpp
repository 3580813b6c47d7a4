#include "krelo-service/backend/query_params.h"

#include "krelo-core/http_client.h"
#include "protocol/text.h"

namespace krelo::service {

std::string encode_query_value(std::string_view text) {
    // The path-segment encoder keeps the same bytes, except that it also
    // encodes a value made only of dots and writes a space as "%20".
    if (text == "." || text == "..") return std::string(text);
    std::string segment = core::encode_path_segment(text);
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // "%20" only ever stands for a space: every "%" starts an escape.
        if (segment.compare(i, 3, "%20") == 0) {
            out.push_back('+');
            i += 2;
        } else {
            out.push_back(segment[i]);
        }
    }
    return out;
}

void push_non_empty_query(QueryParams& params, std::string_view key, const std::optional<std::string>& value) {
    if (!value || protocol::text::is_blank(*value)) return;
    params.emplace_back(std::string(key), std::string(protocol::text::trim(*value)));
}

std::string url_with_query_params(std::string url, const QueryParams& params) {
    if (params.empty()) return url;
    url.push_back('?');
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) url.push_back('&');
        url += encode_query_value(params[i].first);
        url.push_back('=');
        url += encode_query_value(params[i].second);
    }
    return url;
}

}  // namespace krelo::service
