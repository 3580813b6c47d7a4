// The XPC stand-in reads a message's "request" string member by member;
// whatever the bytes, it must find what a whole value tree of the message
// would give: the last "request" member when the message is one JSON object
// and that member is a string without a NUL byte, else nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "krelo-service/server/xpc_mach.h"
#include "protocol/json/reader.h"

namespace {

std::optional<std::string> through_a_tree(std::string_view message) {
    auto parsed = krelo::protocol::json::parse(message);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto* request = parsed->find("request");
    if (request == nullptr || !request->is_string() || request->as_string().find('\0') != std::string::npos)
        return std::nullopt;
    return request->as_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    if (krelo::service::xpc_message_request(message) != through_a_tree(message)) std::abort();
    return 0;
}
