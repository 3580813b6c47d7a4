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

KRELO_RECORD(krelo::protocol::StableMessage);
