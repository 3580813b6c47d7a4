// A code for programs and a sentence for people, saying the same thing.
#pragma once

#include <string>

#include "protocol/codec.h"

namespace krelo::protocol {

struct StableMessage {
    std::string code;  // lower snake case; free text, not a problem code
    std::string text;
    friend bool operator==(const StableMessage&, const StableMessage&) = default;
};

StableMessage stable_message(std::string code, std::string text);

}  // namespace krelo::protocol

template <>
struct krelo::protocol::Record<krelo::protocol::StableMessage> {
    using T = krelo::protocol::StableMessage;
    static constexpr std::string_view name = "StableMessage";
    static constexpr auto fields = std::tuple{field("code", &T::code, Write::Always, Read::Required),
                                              field("text", &T::text, Write::Always, Read::Required)};
};
