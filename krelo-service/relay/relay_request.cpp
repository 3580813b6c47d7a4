#include "krelo-service/relay/relay_request.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "protocol/text.h"

namespace krelo::service {
namespace {

namespace text = protocol::text;
using Failure = std::unexpected<RequestReadFailure>;
using LineEnd = RelayConnection::LineEnd;

Failure failed(std::string_view message) { return Failure(RequestReadFailure{message}); }

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

bool hex_value(char c, unsigned& out) {
    if (c >= '0' && c <= '9') out = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') out = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') out = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    return true;
}

enum class ChunkSize { Ok, Malformed, TooLarge };

// "1*HEXDIG [BWS ";" extensions]"; a size past `room` is too large, however
// many digits it has.
ChunkSize parse_chunk_size(std::string_view line, std::uint64_t room, std::uint64_t& size) {
    size = 0;
    std::size_t i = 0;
    bool too_large = false;
    for (unsigned digit = 0; i < line.size() && hex_value(line[i], digit); ++i) {
        if (too_large) continue;
        if (size > room / 16 || digit > room - size * 16) too_large = true;
        else size = size * 16 + digit;
    }
    if (i == 0) return ChunkSize::Malformed;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] != ';') return ChunkSize::Malformed;
    return too_large ? ChunkSize::TooLarge : ChunkSize::Ok;
}

// A chunked body's length is known only at its end. Doubled as it grows, a
// body just past a power of two would hold twice its bytes, and each step
// would copy it into fresh pages while the last is still held. So it doubles
// up to 2 MiB only, below the allocator's mapping threshold (4 MiB: the
// arenas serve such blocks and reuse warm pages); past that it takes room for
// the whole cap at once, mapped on its own: address space only, whose pages
// cost what the body fills, as for a body of known length.
constexpr std::size_t kChunkedBodyDoublesUpTo = 2 * 1024 * 1024;

void make_room(std::string& body, std::uint64_t chunk, std::uint64_t cap) {
    const std::size_t needed = body.size() + static_cast<std::size_t>(chunk);
    if (needed <= body.capacity()) return;
    const std::size_t doubles_up_to = std::min(kChunkedBodyDoublesUpTo, static_cast<std::size_t>(cap));
    if (needed <= doubles_up_to) {
        body.reserve(std::min(std::max(needed, 2 * body.capacity()), doubles_up_to));
        return;
    }
    body.reserve(static_cast<std::size_t>(cap));
}

std::expected<void, RequestReadFailure> read_chunked_body(RelayConnection& connection, std::string& body,
                                                          std::uint64_t cap) {
    std::string line;
    for (;;) {
        if (connection.read_line(line, kMaxHeaderLineBytes) != LineEnd::Complete) return failed("read body");
        std::uint64_t size = 0;
        switch (parse_chunk_size(without_line_end(line), cap - body.size(), size)) {
        case ChunkSize::Malformed: return failed("read body");
        case ChunkSize::TooLarge: return failed("request body too large");
        case ChunkSize::Ok: break;
        }
        if (size == 0) break;
        connection.allow_body_bytes(size);
        make_room(body, size, cap);
        if (!connection.read_exact_into(body, static_cast<std::size_t>(size))) return failed("read body");
        if (connection.read_line(line, 2) != LineEnd::Complete || without_line_end(line).size() != 0)
            return failed("read body");
    }
    // Trailer fields are read within the header limits and dropped.
    std::size_t lines = 0, bytes = 0;
    for (;;) {
        if (connection.read_line(line, kMaxHeaderLineBytes) != LineEnd::Complete) return failed("read body");
        if (without_line_end(line).empty()) return {};
        bytes += line.size();
        if (++lines > kMaxHeaderLines || bytes > kMaxHeaderBytes) return failed("read body");
    }
}

// Whether an Expect value holds the expectation "100-continue" (a list
// member, compared without regard to case, RFC 9110 section 10.1.1).
bool names_100_continue(std::string_view value) {
    for (;;) {
        auto comma = value.find(',');
        if (text::ascii_iequals(text::trim(value.substr(0, comma)), "100-continue")) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

const std::string* RelayHttpRequest::header(std::string_view lower_name) const {
    auto it = headers.find(std::string(lower_name));
    return it == headers.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> parse_content_length(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::uint64_t relay_body_cap(std::string_view path) {
    return path == "/control" ? kMaxControlBodyBytes : kMaxRequestBodyBytes;
}

bool RelayHttpRequest::body_pending() const {
    if (body_read) return false;
    switch (framing) {
    case Framing::None: return false;
    case Framing::Length: return content_length > 0;
    case Framing::Chunked: return true;
    }
    return false;
}

std::expected<RelayHttpRequest, RequestReadFailure> read_relay_request_head(RelayConnection& connection) {
    RelayHttpRequest request;
    std::string line;
    switch (connection.read_line(line, kMaxRequestLineBytes)) {
    case LineEnd::Closed: return failed("empty request");
    case LineEnd::Cut:
    case LineEnd::Failed: return failed("read request line");
    case LineEnd::Complete: break;
    }
    if (!text::is_valid_utf8(line)) return failed("read request line");
    std::vector<std::string_view> tokens = text::split_white_space(line);
    if (tokens.empty()) return failed("missing method");
    if (tokens.size() < 2) return failed("missing path");
    if (!tokens[1].starts_with('/')) return failed("invalid path");
    request.method = text::ascii_upper(tokens[0]);
    request.path = std::string(tokens[1]);
    request.body_cap = relay_body_cap(request.path);
    const bool http_1_1 = tokens.size() > 2 && tokens[2] == "HTTP/1.1";

    std::size_t header_lines = 0, header_bytes = 0;
    for (;;) {
        LineEnd end = connection.read_line(line, kMaxHeaderLineBytes);
        if (end == LineEnd::Closed) break;  // the peer stopped at a line boundary
        if (end != LineEnd::Complete || !text::is_valid_utf8(line)) return failed("read header");
        std::string_view content = without_line_end(line);
        if (content.empty()) break;
        if (header_lines == kMaxHeaderLines) return failed("too many request headers");
        ++header_lines;
        header_bytes += line.size();
        if (header_bytes > kMaxHeaderBytes) return failed("request headers too large");
        auto colon = content.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = text::ascii_lower(text::trim(content.substr(0, colon)));
        request.headers.insert_or_assign(std::move(name), std::string(text::trim(content.substr(colon + 1))));
    }
    if (const std::string* expect = request.header("expect"))
        request.expects_continue = http_1_1 && names_100_continue(*expect);
    if (const std::string* coding = request.header("transfer-encoding")) {
        // Transfer-Encoding wins over Content-Length; the connection is closed
        // after the reply, so nothing can be smuggled behind the body.
        if (text::ascii_lower(*coding) != "chunked") return failed("unsupported transfer-encoding");
        request.framing = RelayHttpRequest::Framing::Chunked;
        return request;
    }
    const std::string* length_text = request.header("content-length");
    if (length_text == nullptr) return request;
    auto length = parse_content_length(*length_text);
    if (!length) return failed("parse content-length");
    if (*length > request.body_cap) return failed("request body too large");
    request.framing = RelayHttpRequest::Framing::Length;
    request.content_length = *length;
    // The request's deadline grows by the body's share, whether or not the
    // body is read.
    connection.allow_body_bytes(*length);
    return request;
}

std::expected<void, RequestReadFailure> read_relay_request_body(RelayConnection& connection,
                                                                RelayHttpRequest& request) {
    if (request.body_read) return {};
    request.body_read = true;
    switch (request.framing) {
    case RelayHttpRequest::Framing::None: return {};
    case RelayHttpRequest::Framing::Chunked: return read_chunked_body(connection, request.body, request.body_cap);
    case RelayHttpRequest::Framing::Length: break;
    }
    request.body.reserve(static_cast<std::size_t>(request.content_length));
    if (!connection.read_exact_into(request.body, static_cast<std::size_t>(request.content_length)))
        return failed("read body");
    return {};
}

std::expected<RelayHttpRequest, RequestReadFailure> read_relay_request(RelayConnection& connection) {
    auto request = read_relay_request_head(connection);
    if (!request) return request;
    KRELO_TRY_VOID(read_relay_request_body(connection, *request));
    return request;
}

}  // namespace krelo::service
