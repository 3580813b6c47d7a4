// What a transport learned about the process at the other end of a request.
#pragma once

#include <cstdint>
#include <optional>

namespace krelo::service {

struct PeerCredentials {
    std::optional<std::int32_t> pid;
    std::optional<std::uint32_t> uid;
    friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

}  // namespace krelo::service
