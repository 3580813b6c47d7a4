#include "protocol/stable_message.h"

namespace krelo::protocol {

StableMessage stable_message(std::string code, std::string text) { return {std::move(code), std::move(text)}; }

}  // namespace krelo::protocol
