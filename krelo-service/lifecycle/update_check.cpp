/*
 * Decides whether a newer release exists for this install and how its user should get it.
 * run_update_check picks the manifest URL and fetches it, then evaluate_update parses the body,
 * validates it, compares channel, versions, build and protocol, and fills in one UpdateState. A
 * failed fetch is passed on as an empty optional, so failures end as a reason in the state.
 * Everything except the fetch works on its arguments alone. The record tables at the end define
 * which JSON fields a manifest must carry.
 */
#include "krelo-service/lifecycle/update_check.h"

#include <algorithm>
#include <charconv>

#include "krelo-core/http_client.h"
#include "protocol/text.h"
#include "protocol/record_codec.h"

namespace krelo::service {
namespace {

constexpr std::string_view kProduct = "krelo-local-platform";
// 4 MiB, 4,194,304 bytes: the limit handed to the HTTP client for the manifest body.
constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;

// Reads a whole piece as a decimal number or not at all. One leading '+' is dropped first because
// std::from_chars does not accept it. Empty text, a sign alone, any other character and a value
// beyond 64 bits, such as 18446744073709551616, all answer nullopt.
std::optional<std::uint64_t> read_u64(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

bool blank(std::string_view text) { return protocol::text::trim(text).empty(); }

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Lets a short commit id match a long one: the shared length is compared without regard to ASCII
// case, up to 40 characters. "abc1234" and "ABC1234f00" agree on their first 7 and count as the
// same build. Unless the two are identical, both need at least 7 characters, so that a very short
// id does not match by chance.
bool same_build(std::string_view build_id, std::string_view commit) {
    if (build_id == commit) return true;
    if (build_id.size() < 7 || commit.size() < 7) return false;
    std::size_t n = std::min<std::size_t>({build_id.size(), commit.size(), 40});
    for (std::size_t i = 0; i < n; ++i)
        if (ascii_lower_char(build_id[i]) != ascii_lower_char(commit[i])) return false;
    return true;
}

std::string artifact_prefix(std::string_view immutable_prefix) {
    return std::string(protocol::text::trim_trailing_slashes(immutable_prefix)) + "/";
}

std::string_view owner_route_label(InstallOwner owner) {
    switch (owner) {
        case InstallOwner::Homebrew: return "Homebrew";
        case InstallOwner::HostedInstaller: return "hosted-installer";
        case InstallOwner::AppBundle: return "app-bundled";
        case InstallOwner::Dev: return "dev";
        case InstallOwner::Unknown: break;
    }
    return "unknown";
}

constexpr std::string_view kAppsPage = "Install the latest Krelo local platform from the Apps page.";

// Fills the instructions, and a command only for Homebrew and the hosted installer. An unknown
// owner, or one the manifest does not list, is sent to the Apps page without a command.
// evaluate_update calls this only after the manifest has passed its checks.
void fill_update_route(UpdateState& state, const ReleaseManifest& manifest, const UpdateCheckInputs& inputs) {
    InstallOwner owner = state.install_owner;
    if (owner == InstallOwner::Unknown) {
        state.update_instructions = std::string(kAppsPage);
        return;
    }
    const auto& listed = manifest.supported_install_owners;
    if (std::find(listed.begin(), listed.end(), owner) == listed.end()) {
        state.update_instructions = "This release manifest does not advertise an update route for " +
                                    std::string(owner_route_label(owner)) + " installs. " + std::string(kAppsPage);
        return;
    }
    switch (owner) {
        case InstallOwner::Homebrew:
            state.update_command = "brew update && brew upgrade krelo";
            state.update_instructions = "Update this Homebrew-managed install with brew.";
            break;
        case InstallOwner::HostedInstaller:
            // Shown to the user to copy; the daemon never runs it.
            state.update_command = "curl -fsSL " + inputs.hosted_installer_script_url + " | bash";
            state.update_instructions = "Update this hosted-installer install by rerunning the Krelo installer.";
            break;
        case InstallOwner::AppBundle:
            state.update_instructions = "Update this app-bundled install by installing the latest Krelo.app release.";
            break;
        case InstallOwner::Dev:
            state.update_instructions = "Dev-owned installs must be updated with an explicit developer command.";
            break;
        case InstallOwner::Unknown: break;
    }
}

// A download link is offered only when it lies under a valid immutable
// prefix: a manifest rejected for its artifacts must not still point the
// user at one of them.
std::optional<std::string> checked_download_url(const ReleaseManifest& manifest) {
    auto url = app_download_url(manifest.artifacts);
    if (!url) return std::nullopt;
    const auto& prefix = manifest.rollback.immutable_prefix;
    // Checked here as well because evaluate_update asks for the link before it validates the
    // manifest.
    if (blank(prefix) || !valid_update_manifest_url(prefix)) return std::nullopt;
    if (!url->starts_with(artifact_prefix(prefix))) return std::nullopt;
    return url;
}

}  // namespace

// Turns version text into three numbers that compare by value, so 1.10.0 is above 1.9.0.
// Everything from the first '-' is cut, which makes "1.4.0-beta" equal to "1.4.0". Missing numbers
// stay zero: "2.10" gives 2, 10, 0.
Version version_tuple(std::string_view text) {
    text = text.substr(0, text.find('-'));
    std::array<std::uint64_t, 3> parts{0, 0, 0};
    std::size_t kept = 0;
    std::size_t start = 0;
    while (kept < 3) {
        std::size_t dot = text.find('.', start);
        auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Only a piece that reads as a number takes a slot; the next number moves up, so "1.x.3"
        // gives 1, 3, 0. Pieces after the third number are ignored.
        if (auto n = read_u64(piece)) parts[kept++] = *n;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return {parts[0], parts[1], parts[2]};
}

// The first match in manifest order wins, so the order of the artifacts decides between a
// universal and an aarch64 build.
std::optional<std::string> app_download_url(const std::vector<ReleaseArtifact>& artifacts) {
    for (const auto& a : artifacts)
        if (a.kind == "macos_app" && a.platform == "macos" && (a.arch == "universal" || a.arch == "aarch64"))
            return a.url;
    return std::nullopt;
}

// Accepts https for any host and plain http for loopback only. The scheme and host are matched in
// lower case, as written here.
bool valid_update_manifest_url(std::string_view url) {
    if (url.starts_with("https://")) return true;
    // A loopback host must end where the host ends: "http://localhost.example.net"
    // is somebody else's machine.
    for (std::string_view host : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
        if (!url.starts_with(host)) continue;
        auto rest = url.substr(host.size());
        if (rest.empty() || std::string_view(":/?#").find(rest.front()) != std::string_view::npos) return true;
    }
    return false;
}

// Unset, empty or non-UTF-8 text falls back to the build's own channel. Text that is readable but
// not one of the three names, including "Stable" with a capital, means Dev instead of the build
// channel.
ReleaseChannel resolve_release_channel(const std::optional<std::string>& env, ReleaseChannel build_channel) {
    if (!env || env->empty() || protocol::text::lossy_utf8(*env) != *env) return build_channel;
    if (*env == "stable-candidate") return ReleaseChannel::StableCandidate;
    if (*env == "preview") return ReleaseChannel::Preview;
    if (*env == "stable") return ReleaseChannel::Stable;
    return ReleaseChannel::Dev;
}

std::string default_release_manifest_url(std::string_view release_host, ReleaseChannel channel) {
    // The host is joined as given, so it should come without a trailing slash.
    return std::string(release_host) + "/krelo-local-platform/releases/" + std::string(protocol::wire_name(channel)) +
           "/latest/release-manifest.json";
}

// Answers the first problem found, in the order of the checks, or nullopt when the manifest may be
// used. The text becomes the reason shown in the update state, so the order decides which of
// several problems is reported.
std::optional<std::string> release_manifest_problem(const ReleaseManifest& m) {
    if (m.schema_version != 1)
        return "unsupported release manifest schema_version " + std::to_string(m.schema_version);
    if (m.product != kProduct) return "unexpected release manifest product " + m.product;
    if (blank(m.min_supported_version)) return "release manifest is missing min_supported_version";
    if (m.min_protocol_version == 0) return "release manifest has invalid min_protocol_version";
    if (m.supported_install_owners.empty()) return "release manifest must list supported install owners";
    const auto& r = m.rollback;
    if (r.strategy != "channel_latest_pointer")
        return "release manifest is missing channel_latest_pointer rollback metadata";
    if (blank(r.immutable_prefix) || !valid_update_manifest_url(r.immutable_prefix))
        return "release manifest has invalid rollback immutable_prefix";
    if (blank(r.latest_manifest_url) || !valid_update_manifest_url(r.latest_manifest_url) ||
        r.latest_manifest_url.size() <= 21 || !r.latest_manifest_url.ends_with("/release-manifest.json"))
        return "release manifest has invalid rollback latest_manifest_url";
    if (!r.preserve_failed_version) return "release manifest rollback must preserve failed versioned artifacts";
    // The artifact list may be absent from the JSON and then parses as empty, so this is where a
    // manifest without one is turned down.
    if (m.artifacts.empty()) return "release manifest has no artifacts";
    auto prefix = artifact_prefix(r.immutable_prefix);
    for (const auto& a : m.artifacts)
        if (!a.url.starts_with(prefix)) return "release manifest artifact URL is outside rollback immutable_prefix";
    return std::nullopt;
}

// Each early return leaves a reason, with status and gate as UpdateState starts them. The local
// facts are filled in first, so they are reported even when there is no manifest.
UpdateState evaluate_update(const UpdateCheckInputs& inputs, const std::optional<std::string>& body) {
    UpdateState state;
    state.current_version = inputs.current_version;
    state.channel = resolve_release_channel(inputs.channel_env, inputs.build_channel);
    state.install_owner = inputs.install_owner;
    state.checked_at = inputs.checked_at;
    state.build_id = inputs.build_id;

    std::optional<ReleaseManifest> manifest;
    if (body) {
        // A body that does not parse is treated like one that never arrived; the parse error
        // itself is not reported.
        if (auto parsed = protocol::from_json<ReleaseManifest>(*body)) manifest = std::move(*parsed);
    }
    if (!manifest) {
        state.reason = "release manifest was unavailable";
        return state;
    }
    const ReleaseManifest& m = *manifest;
    // Set before validation, so a rejected manifest still shows the version it announced beside
    // the reason for its rejection.
    state.latest_version = m.version;
    state.min_supported_version = m.min_supported_version;
    state.min_protocol_version = m.min_protocol_version;
    state.download_url = checked_download_url(m);

    if (auto problem = release_manifest_problem(m)) {
        state.reason = std::move(*problem);
        return state;
    }
    // Versions are compared only within one channel. The local side is the resolved channel, so an
    // environment override changes which manifests are accepted.
    if (m.channel != state.channel) {
        state.reason = "local " + std::string(protocol::text_form(state.channel)) + " build cannot be compared to " +
                       std::string(protocol::text_form(m.channel)) + " release metadata";
        return state;
    }

    Version latest = version_tuple(m.version);
    Version current = version_tuple(inputs.current_version);
    Version minimum = version_tuple(m.min_supported_version);
    bool builds_differ = !same_build(inputs.build_id, m.commit);
    // With equal versions a different commit still counts as an update. A local version above the
    // release does not, whatever its commit: 1.5.0 against 1.4.0 is current.
    bool update = latest > current || (latest == current && builds_differ);
    bool protocol_too_new = m.min_protocol_version > protocol::LOCAL_CONTROL_PROTOCOL_VERSION;
    bool below_minimum = current < minimum;
    // Blocking does not depend on a newer version being on offer: a local 1.2.0 with a minimum of
    // 1.3.0 is blocked even if the release is also 1.2.0.
    bool blocked = protocol_too_new || below_minimum;

    // A block outranks a plain update, and both report UpdateAvailable, so a caller must read the
    // gate to tell them apart.
    state.gate = blocked ? UpdateGate::HardBlock : update ? UpdateGate::SoftWarn : UpdateGate::Current;
    state.status = (blocked || update) ? UpdateStatus::UpdateAvailable : UpdateStatus::Current;
    // Tested in the gate's order, blocking causes first, so the reason explains the gate. The last
    // branch is reached only when the versions are equal and the builds differ.
    if (protocol_too_new)
        state.reason = "release requires local protocol v" + std::to_string(m.min_protocol_version) +
                       "; this build supports v" + std::to_string(protocol::LOCAL_CONTROL_PROTOCOL_VERSION);
    else if (below_minimum)
        state.reason = "current version is below the minimum supported version " + m.min_supported_version;
    else if (!update)
        state.reason = "You are running the latest available version.";
    else if (latest > current)
        state.reason = "A newer Krelo app is available.";
    else
        state.reason = "A newer Krelo app build is available (" + m.commit + ")";

    if (state.status == UpdateStatus::UpdateAvailable) fill_update_route(state, m, inputs);
    return state;
}

// Answers the body only for a 2xx status with no body error, so a partly received manifest is not
// handed to the parser. The whole request has 5 seconds.
std::optional<std::string> fetch_release_manifest(const std::string& url) {
    core::HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.timeouts.total = std::chrono::seconds(5);
    request.max_body_bytes = kMaxManifestBytes;
    auto response = core::http_send(request);
    if (!response || response->body_error || response->status < 200 || response->status >= 300) return std::nullopt;
    return std::move(response->body);
}

UpdateState run_update_check(const UpdateCheckInputs& inputs) {
    ReleaseChannel channel = resolve_release_channel(inputs.channel_env, inputs.build_channel);
    // A URL from the environment replaces the default whole. It changes where the manifest comes
    // from, not the channel that evaluate_update compares it with.
    std::string url = inputs.manifest_url_env ? *inputs.manifest_url_env
                                              : default_release_manifest_url(inputs.release_host, channel);
    return evaluate_update(inputs, fetch_release_manifest(url));
}

}  // namespace krelo::service

template <>
struct krelo::protocol::Record<krelo::service::ReleaseRollback> {
    using R = krelo::service::ReleaseRollback;
    static constexpr std::string_view name = "ReleaseRollback";
    static constexpr auto fields = std::tuple{
        field("strategy", &R::strategy, Write::Always, Read::Required),
        field("immutable_prefix", &R::immutable_prefix, Write::Always, Read::Required),
        field("latest_manifest_url", &R::latest_manifest_url, Write::Always, Read::Required),
        field("preserve_failed_version", &R::preserve_failed_version, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::service::ReleaseArtifact> {
    using R = krelo::service::ReleaseArtifact;
    static constexpr std::string_view name = "ReleaseArtifact";
    static constexpr auto fields = std::tuple{field("kind", &R::kind, Write::Always, Read::Required),
                                              field("platform", &R::platform, Write::Always, Read::Required),
                                              field("arch", &R::arch, Write::Always, Read::Required),
                                              field("url", &R::url, Write::Always, Read::Required)};
};
// A required field that is missing fails the whole parse, and the check then reports the manifest
// as unavailable. Only artifacts may be left out; release_manifest_problem deals with the empty
// list.
template <>
struct krelo::protocol::Record<krelo::service::ReleaseManifest> {
    using R = krelo::service::ReleaseManifest;
    static constexpr std::string_view name = "ReleaseManifest";
    static constexpr auto fields = std::tuple{
        field("schema_version", &R::schema_version, Write::Always, Read::Required),
        field("product", &R::product, Write::Always, Read::Required),
        field("version", &R::version, Write::Always, Read::Required),
        field("channel", &R::channel, Write::Always, Read::Required),
        field("commit", &R::commit, Write::Always, Read::Required),
        field("min_supported_version", &R::min_supported_version, Write::Always, Read::Required),
        field("min_protocol_version", &R::min_protocol_version, Write::Always, Read::Required),
        field("supported_install_owners", &R::supported_install_owners, Write::Always, Read::Required),
        field("rollback", &R::rollback, Write::Always, Read::Required),
        field("artifacts", &R::artifacts, Write::Always, Read::Defaulted)};
};

KRELO_RECORD_CODEC(krelo::service::ReleaseRollback);
KRELO_RECORD_CODEC(krelo::service::ReleaseArtifact);
KRELO_RECORD_CODEC(krelo::service::ReleaseManifest);
