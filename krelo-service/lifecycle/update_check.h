// The "update_check" command: fetch the channel's release manifest, validate
// it and compare it with this build. Nothing is stored; every problem with
// the manifest becomes an answer whose `reason` says what went wrong.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "krelo-service/lifecycle/install_owner.h"
#include "protocol/codec.h"
#include "protocol/daemon_status.h"

namespace krelo::service {

// The answer is the daemon status's own update record.
using protocol::ReleaseChannel;
using protocol::UpdateGate;
using protocol::UpdateState;
using protocol::UpdateStatus;

struct ReleaseRollback {
    std::string strategy;
    std::string immutable_prefix;
    std::string latest_manifest_url;
    bool preserve_failed_version = false;
    friend bool operator==(const ReleaseRollback&, const ReleaseRollback&) = default;
};

struct ReleaseArtifact {
    std::string kind;
    std::string platform;
    std::string arch;
    std::string url;
    friend bool operator==(const ReleaseArtifact&, const ReleaseArtifact&) = default;
};

struct ReleaseManifest {
    std::uint16_t schema_version = 0;
    std::string product;
    std::string version;
    ReleaseChannel channel = ReleaseChannel::Dev;
    std::string commit;
    std::string min_supported_version;
    std::uint16_t min_protocol_version = 0;
    std::vector<InstallOwner> supported_install_owners;
    ReleaseRollback rollback;
    std::vector<ReleaseArtifact> artifacts;
    friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
};

// What the check needs from the build and the environment; the daemon fills
// it from its build constants, the test from its fixture.
struct UpdateCheckInputs {
    std::string current_version;
    ReleaseChannel build_channel = ReleaseChannel::Dev;
    std::string build_id;
    InstallOwner install_owner = InstallOwner::Unknown;
    std::string checked_at;
    std::optional<std::string> channel_env;       // KRELO_RELEASE_CHANNEL
    std::optional<std::string> manifest_url_env;  // KRELO_RELEASE_MANIFEST_URL
    std::string release_host = "https://releases.krelo.dev";
    std::string hosted_installer_script_url = "https://releases.krelo.dev/install.sh";
};

using Version = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
Version version_tuple(std::string_view text);
std::optional<std::string> app_download_url(const std::vector<ReleaseArtifact>& artifacts);
bool valid_update_manifest_url(std::string_view url);

ReleaseChannel resolve_release_channel(const std::optional<std::string>& env, ReleaseChannel build_channel);
std::string default_release_manifest_url(std::string_view release_host, ReleaseChannel channel);

// The first failing validation's message, or none when the manifest passes.
std::optional<std::string> release_manifest_problem(const ReleaseManifest& manifest);

// The decision over a fetched body (absent when the request failed).
UpdateState evaluate_update(const UpdateCheckInputs& inputs, const std::optional<std::string>& body);

// One GET with "Accept: application/json", 5 s in all, TLS verified and no
// redirects followed; absent on any failure or error status.
std::optional<std::string> fetch_release_manifest(const std::string& url);

// The whole check: channel, URL, fetch, decision.
UpdateState run_update_check(const UpdateCheckInputs& inputs);

}  // namespace krelo::service

KRELO_RECORD(krelo::service::ReleaseRollback);
KRELO_RECORD(krelo::service::ReleaseArtifact);
KRELO_RECORD(krelo::service::ReleaseManifest);
