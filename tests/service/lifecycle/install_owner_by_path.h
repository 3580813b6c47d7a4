// The install owner the lifecycle tests classify paths with: Homebrew's
// prefix and app bundles, everything else unknown.
#pragma once

#include <filesystem>
#include <string>

#include "krelo-service/lifecycle/install_owner.h"

namespace krelo::service::testing {

inline protocol::InstallOwner classify_by_path(const std::filesystem::path& p) {
    const std::string s = p.string();
    if (s.starts_with("/opt/homebrew/")) return protocol::InstallOwner::Homebrew;
    if (s.find(".app/") != std::string::npos) return protocol::InstallOwner::AppBundle;
    return protocol::InstallOwner::Unknown;
}

}  // namespace krelo::service::testing
