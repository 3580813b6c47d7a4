/*
 * Builds query strings in the form style, where a space becomes a plus, so a literal plus has to
 * be escaped as %2B. Encoding goes by bytes, not characters: a UTF-8 é becomes %C3%A9.
 */
#include "krelo-service/sources/query_encoding.h"

namespace krelo::service {

std::string encode_query_value(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, because a negative char would give c >> 4 a negative index into kHex.
    for (unsigned char c : text) {
        bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (kept) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string url_with_query_params(std::string address, const QueryPairs& pairs) {
    // The address must not carry a query yet, as the first pair is joined with a question mark.
    if (pairs.empty()) return address;
    char separator = '?';
    for (const auto& [key, value] : pairs) {
        address.push_back(separator);
        address += encode_query_value(key);
        address.push_back('=');
        address += encode_query_value(value);
        separator = '&';
    }
    return address;
}

}  // namespace krelo::service
