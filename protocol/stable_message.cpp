/*
 * Builds a message from a code and a text, and describes its two required keys for the codec.
 */
#include "protocol/stable_message.h"

#include "protocol/record_codec.h"

namespace krelo::protocol {

// Both strings are taken by value and moved on, so a caller passing temporaries pays for no copy.
StableMessage stable_message(std::string code, std::string text) { return {std::move(code), std::move(text)}; }

}  // namespace krelo::protocol

template <>
struct krelo::protocol::Record<krelo::protocol::StableMessage> {
    using T = krelo::protocol::StableMessage;
    static constexpr std::string_view name = "StableMessage";
    static constexpr auto fields = std::tuple{field("code", &T::code, Write::Always, Read::Required),
                                              field("text", &T::text, Write::Always, Read::Required)};
};

KRELO_RECORD_CODEC(krelo::protocol::StableMessage);
