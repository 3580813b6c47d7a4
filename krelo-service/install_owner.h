// Which installation method owns a daemon executable. The protocol records
// carry the same values; this is the lifecycle code's view of them.
#pragma once

#include <array>
#include <string_view>

#include "protocol/codec.h"

namespace krelo::service {

enum class InstallOwner { Homebrew, HostedInstaller, AppBundle, Dev, Unknown };

}  // namespace krelo::service

template <>
struct krelo::protocol::Enum<krelo::service::InstallOwner> {
    static constexpr std::array<std::string_view, 5> wire{"homebrew", "hosted_installer", "app_bundle", "dev",
                                                          "unknown"};
};
