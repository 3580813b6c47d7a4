/*
 * Checks how a release manifest and the facts of the local install become an update verdict:
 * status, gate, reason, download URL and update route. Most tests hand manifest text straight to
 * evaluate_update; the last one goes through run_update_check, which fetches the text from a local
 * fake backend first. The default manifest and the default inputs describe the same version,
 * channel and build, so together they mean "current", and a test changes just the part it is
 * about. Small tables cover the helpers for versions, manifest URLs and channels.
 */
#include "krelo-service/lifecycle/update_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fake_backend.h"

using namespace krelo::service;

namespace {

// Serves both as the local build id and as the manifest's commit, so the defaults count as the
// same build. Its first seven characters, abcdef1, matter to the short commit case of
// ComparesVersionsBuildsAndGates.
const std::string kBuild = "abcdef1234567890abcdef1234567890abcdef12";

// Arguments are pasted in without escaping, so they must already be valid inside JSON. The extra
// text goes just before the closing brace and has to start with a comma. An empty artifacts
// argument drops the key altogether, which is not the same as passing "[]".
std::string manifest_json(const std::string& overrides_version = "0.1.42", const std::string& extra = "",
                          const std::string& artifacts =
                              R"([{"kind":"macos_app","platform":"macos","arch":"universal","url":"https://r.example/v/0.1.42/Krelo.zip"}])",
                          const std::string& channel = "stable", const std::string& commit = kBuild,
                          const std::string& prefix = "https://r.example/v/", int min_protocol = 1) {
    // ManifestValidation finds parts of this text by exact match, so a change of spacing or key
    // spelling here must be repeated in its table.
    std::string j = R"({"schema_version":1,"product":"krelo-local-platform","version":")" + overrides_version +
                    R"(","channel":")" + channel + R"(","commit":")" + commit +
                    R"(","min_supported_version":"0.1.0","min_protocol_version":)" + std::to_string(min_protocol) +
                    R"(,"supported_install_owners":["homebrew","hosted_installer"],"rollback":{"strategy":"channel_latest_pointer","immutable_prefix":")" +
                    prefix +
                    R"(","latest_manifest_url":"https://r.example/stable/latest/release-manifest.json","preserve_failed_version":true})";
    if (!artifacts.empty()) j += R"(,"artifacts":)" + artifacts;
    return j + extra + "}";
}

// The check time is a fixed string, so no result depends on the clock. The version and build id
// equal the manifest defaults; a test that wants an update changes one side.
UpdateCheckInputs inputs(InstallOwner owner = InstallOwner::Homebrew) {
    UpdateCheckInputs in;
    in.current_version = "0.1.42";
    in.build_channel = ReleaseChannel::Stable;
    in.build_id = kBuild;
    in.install_owner = owner;
    in.checked_at = "2026-01-01T00:00:00Z";
    in.hosted_installer_script_url = "https://get.example/install.sh";
    return in;
}

// A release host on 127.0.0.1 that serves one manifest body (or an error status).
struct ManifestServer {
    krelo::testing::FakeBackend backend;
    // The redirect leads to the path that serve fills, so a client that followed it would find a
    // good manifest there.
    ManifestServer() { backend.route("GET", "/moved", krelo::testing::FakeReply::redirect("/m/release-manifest.json")); }
    std::string url(const std::string& path = "/m/release-manifest.json") const { return backend.url(path); }
    // Tests call this several times on one server and count on the newest body and status being
    // the ones served.
    void serve(std::string body, int status = 200) {
        backend.route("GET", "/m/release-manifest.json", krelo::testing::FakeReply::json(std::move(body), status));
    }
    // Gives the Accept header of the latest manifest request. No request at all and a request
    // without the header both come back as an empty string.
    std::string accept() const {
        auto seen = backend.requests("GET", "/m/release-manifest.json");
        return seen.empty() || !seen.back().header("Accept") ? "" : *seen.back().header("Accept");
    }
};

}  // namespace

TEST(VersionTuple, ReadsNumericPiecesOnly) {
    struct Case { std::string text; Version want; };
    for (const auto& c : std::vector<Case>{{"0.1.42", {0, 1, 42}},
                                           {"1.2.3-beta.4", {1, 2, 3}},
                                           {"v1.2.3", {2, 3, 0}},
                                           {"1..2", {1, 2, 0}},
                                           {"", {0, 0, 0}},
                                           {"+4.5.6.7", {4, 5, 6}},
                                           {"18446744073709551616.1", {1, 0, 0}}})
        EXPECT_EQ(version_tuple(c.text), c.want) << c.text;
}

TEST(ValidUpdateManifestUrl, LoopbackHostMustEndWhereTheHostEnds) {
    struct Case { std::string url; bool want; };
    for (const auto& c : std::vector<Case>{{"https://x", true},
                                           {"http://localhost", true},
                                           {"http://localhost:8080/a", true},
                                           {"http://localhost/a", true},
                                           {"http://localhost?x", true},
                                           {"http://localhost#x", true},
                                           {"http://127.0.0.1:9/", true},
                                           {"http://[::1]:9/", true},
                                           {"http://localhost.example.net/release-manifest.json", false},
                                           {"http://127.0.0.1.evil.example/", false},
                                           {"http://[::1]x/", false},
                                           {"http://example.com", false},
                                           {"HTTPS://x", false}})
        EXPECT_EQ(valid_update_manifest_url(c.url), c.want) << c.url;
}

// Three values give the fallback passed as second argument, here Preview: unset, empty, and the
// byte 0xff, which cannot occur in UTF-8. Other text that is not an exact channel name gives Dev
// instead, so "Stable" and " stable" do not select the stable channel.
TEST(ReleaseChannel, EnvironmentIsTakenExactly) {
    struct Case { std::optional<std::string> env; ReleaseChannel want; };
    for (const auto& c : std::vector<Case>{{std::nullopt, ReleaseChannel::Preview},
                                           {"", ReleaseChannel::Preview},
                                           {"stable", ReleaseChannel::Stable},
                                           {"Stable", ReleaseChannel::Dev},
                                           {" stable", ReleaseChannel::Dev},
                                           {"stable-candidate", ReleaseChannel::StableCandidate},
                                           {"preview", ReleaseChannel::Preview},
                                           {"dev", ReleaseChannel::Dev},
                                           {std::string("\xff"), ReleaseChannel::Preview}})
        EXPECT_EQ(resolve_release_channel(c.env, ReleaseChannel::Preview), c.want);
    // The channel forms one segment of the path, between "releases" and "latest".
    EXPECT_EQ(default_release_manifest_url("https://h", ReleaseChannel::Dev),
              "https://h/krelo-local-platform/releases/dev/latest/release-manifest.json");
}

// Each case breaks one part of a good manifest by replacing text, so the reason reported can only
// come from that part.
TEST(ManifestValidation, FirstFailingTestNamesTheProblem) {
    struct Case { std::string from, to, reason; };
    auto base = manifest_json();
    // A blank min_supported_version counts as missing. The latest_manifest_url is refused in two
    // ways: the first replacement does not end in release-manifest.json, the second does but is
    // plain http to a host that is not loopback.
    std::vector<Case> cases{
        {R"("schema_version":1)", R"("schema_version":2)", "unsupported release manifest schema_version 2"},
        {R"("product":"krelo-local-platform")", R"("product":"other")", "unexpected release manifest product other"},
        {R"("min_supported_version":"0.1.0")", R"("min_supported_version":" ")",
         "release manifest is missing min_supported_version"},
        {R"("min_protocol_version":1)", R"("min_protocol_version":0)",
         "release manifest has invalid min_protocol_version"},
        {R"(["homebrew","hosted_installer"])", "[]", "release manifest must list supported install owners"},
        {"channel_latest_pointer", "other", "release manifest is missing channel_latest_pointer rollback metadata"},
        {R"("immutable_prefix":"https://r.example/v/")", R"("immutable_prefix":"http://localhost.example.net/v/")",
         "release manifest has invalid rollback immutable_prefix"},
        {"https://r.example/stable/latest/release-manifest.json", "https://r.example/latest.json",
         "release manifest has invalid rollback latest_manifest_url"},
        {"https://r.example/stable/latest/release-manifest.json", "http://example.com/release-manifest.json",
         "release manifest has invalid rollback latest_manifest_url"},
        {R"("preserve_failed_version":true)", R"("preserve_failed_version":false)",
         "release manifest rollback must preserve failed versioned artifacts"},
        {"https://r.example/v/0.1.42/Krelo.zip", "https://other.example/Krelo.zip",
         "release manifest artifact URL is outside rollback immutable_prefix"},
    };
    for (const auto& c : cases) {
        auto text = base;
        auto at = text.find(c.from);
        // Stops when the table no longer matches the fixture; replace would throw
        // std::out_of_range if it were given npos.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        auto state = evaluate_update(inputs(), text);
        EXPECT_EQ(state.reason, c.reason);
        EXPECT_EQ(state.status, UpdateStatus::Unknown);
        EXPECT_EQ(state.gate, UpdateGate::Unknown);
        // A rejected manifest still reports the version it names, unlike one that could not be
        // fetched.
        EXPECT_EQ(state.latest_version, "0.1.42");
        EXPECT_FALSE(state.update_command);
    }
    auto none = evaluate_update(inputs(), manifest_json("0.1.42", "", ""));
    EXPECT_EQ(none.reason, "release manifest has no artifacts");
}

// The two halves use the same kind, platform and arch. The second one does get a download URL, so
// its absence in the first comes from the rejected address and not from an artifact that does not
// suit.
TEST(ManifestValidation, RejectedArtifactIsNotOfferedForDownload) {
    auto outside = manifest_json(
        "0.1.42", "",
        R"([{"kind":"macos_app","platform":"macos","arch":"aarch64","url":"https://evil.example/Krelo.zip"}])");
    auto state = evaluate_update(inputs(), outside);
    EXPECT_EQ(state.reason, "release manifest artifact URL is outside rollback immutable_prefix");
    EXPECT_FALSE(state.download_url);

    // Three trailing slashes still give a prefix of exactly one.
    auto slashes = manifest_json("0.1.42", "",
                                 R"([{"kind":"macos_app","platform":"macos","arch":"aarch64","url":"https://r.example/v/K.zip"}])",
                                 "stable", kBuild, "https://r.example/v///");
    auto ok = evaluate_update(inputs(), slashes);
    EXPECT_EQ(ok.reason, "You are running the latest available version.");
    EXPECT_EQ(ok.download_url, "https://r.example/v/K.zip");
}

TEST(UpdateDecision, ComparesVersionsBuildsAndGates) {
    struct Case {
        std::string version, commit;
        int min_protocol;
        UpdateStatus status;
        UpdateGate gate;
        std::string reason;
    };
    // Equals the first seven characters of kBuild when case is ignored, so a short commit in
    // capitals still means the same build.
    std::string upper7 = "ABCDEF1";
    // In the second case the versions are equal and the commit alone makes it an update. In the
    // last one the manifest's version, 0.1.0, is older than the local 0.1.42, yet the result is a
    // hard block, because the required protocol 16 is above the supported 15 and that outweighs
    // the version.
    std::vector<Case> cases{
        {"0.1.42", upper7, 1, UpdateStatus::Current, UpdateGate::Current,
         "You are running the latest available version."},
        {"0.1.42", "1234567", 1, UpdateStatus::UpdateAvailable, UpdateGate::SoftWarn,
         "A newer Krelo app build is available (1234567)"},
        {"0.2.0", kBuild, 1, UpdateStatus::UpdateAvailable, UpdateGate::SoftWarn, "A newer Krelo app is available."},
        {"0.1.0", "abc", 16, UpdateStatus::UpdateAvailable, UpdateGate::HardBlock,
         "release requires local protocol v16; this build supports v15"},
    };
    for (const auto& c : cases) {
        auto state = evaluate_update(inputs(), manifest_json(c.version, "", R"([{"kind":"macos_app","platform":"macos","arch":"universal","url":"https://r.example/v/a"}])",
                                                             "stable", c.commit, "https://r.example/v/", c.min_protocol));
        EXPECT_EQ(state.status, c.status) << c.version << " " << c.commit;
        EXPECT_EQ(state.gate, c.gate) << c.version;
        EXPECT_EQ(state.reason, c.reason);
        EXPECT_EQ(state.min_protocol_version, c.min_protocol);
        EXPECT_EQ(state.download_url, "https://r.example/v/a");
    }
    // 0.0.9 lies below the manifest's minimum of 0.1.0, so the gate is a hard block where a newer
    // version alone would give a soft warning.
    auto below = inputs();
    below.current_version = "0.0.9";
    auto state = evaluate_update(below, manifest_json());
    EXPECT_EQ(state.gate, UpdateGate::HardBlock);
    EXPECT_EQ(state.reason, "current version is below the minimum supported version 0.1.0");
}

TEST(UpdateDecision, UpdateRouteByInstallOwner) {
    struct Case { InstallOwner owner; std::optional<std::string> command; std::string instructions; };
    // The manifest lists homebrew and hosted_installer as supported owners, so an app bundle is
    // told that no route is advertised, while an unknown owner gets just the general advice. The
    // curl command is built from the script URL in the inputs.
    std::vector<Case> cases{
        {InstallOwner::Homebrew, "brew update && brew upgrade krelo", "Update this Homebrew-managed install with brew."},
        {InstallOwner::HostedInstaller, "curl -fsSL https://get.example/install.sh | bash",
         "Update this hosted-installer install by rerunning the Krelo installer."},
        {InstallOwner::AppBundle, std::nullopt,
         "This release manifest does not advertise an update route for app-bundled installs. Install the latest "
         "Krelo local platform from the Apps page."},
        {InstallOwner::Unknown, std::nullopt, "Install the latest Krelo local platform from the Apps page."},
    };
    for (const auto& c : cases) {
        // Version 9.0.0 is far above the local one, so an update is due and a route has to be
        // given.
        auto state = evaluate_update(inputs(c.owner), manifest_json("9.0.0"));
        EXPECT_EQ(state.update_command, c.command);
        EXPECT_EQ(state.update_instructions, c.instructions);
    }
    // With nothing to update, even an owner that has a route gets neither command nor
    // instructions.
    auto current = evaluate_update(inputs(), manifest_json());
    EXPECT_FALSE(current.update_command);
    EXPECT_FALSE(current.update_instructions);
}

TEST(UpdateCheck, AnswersEachFormFromALoopbackBackend) {
    ManifestServer backend;
    auto in = inputs();
    in.manifest_url_env = backend.url();

    backend.serve(manifest_json("0.1.42", "", "", "stable"));
    auto rejected = run_update_check(in);
    EXPECT_EQ(backend.accept(), "application/json");
    EXPECT_EQ(rejected.reason, "release manifest has no artifacts");

    // The unknown "extra" object must not upset the parser. The channel mismatch stops the
    // comparison, so the status is unknown, but the version and download URL are still passed on.
    backend.serve(manifest_json("0.2.0", R"(,"extra":{"ignored":true})", R"([{"kind":"macos_app","platform":"macos","arch":"universal","url":"https://r.example/v/a"}])", "preview"));
    auto other = run_update_check(in);
    EXPECT_EQ(other.reason, "local Stable build cannot be compared to Preview release metadata");
    EXPECT_EQ(other.status, UpdateStatus::Unknown);
    EXPECT_EQ(other.latest_version, "0.2.0");
    EXPECT_EQ(other.download_url, "https://r.example/v/a");

    backend.serve(manifest_json("0.2.0"));
    EXPECT_EQ(run_update_check(in).gate, UpdateGate::SoftWarn);
    // Protocol 99 blocks the build. The artifact's URL lies inside the prefix, so the manifest is
    // valid, but its kind, platform and arch do not suit, and no download is offered.
    backend.serve(manifest_json("0.1.0", "", R"([{"kind":"x","platform":"y","arch":"z","url":"https://r.example/v/a"}])",
                                "stable", kBuild, "https://r.example/v/", 99));
    auto blocked = run_update_check(in);
    EXPECT_EQ(blocked.gate, UpdateGate::HardBlock);
    EXPECT_FALSE(blocked.download_url);

    struct Unavailable { std::string what; std::function<void()> setup; };
    // The setups change the server and inputs by reference. A manifest with nothing but
    // schema_version counts as unavailable, not as rejected with a reason. The redirect case puts
    // a good manifest at the target, so being unavailable shows that the redirect was not
    // followed.
    std::vector<Unavailable> unavailable{
        {"error status", [&] { backend.serve(manifest_json(), 500); }},
        {"not a manifest", [&] { backend.serve(R"({"schema_version":1})"); }},
        {"empty URL", [&] { in.manifest_url_env = ""; }},
        {"redirect not followed", [&] { backend.serve(manifest_json()); in.manifest_url_env = backend.url("/moved"); }},
        {"nothing listening", [&] { in.manifest_url_env = "http://127.0.0.1:1/release-manifest.json"; }},
    };
    for (const auto& u : unavailable) {
        // Set anew each time, so that a case which changes only the served body does not inherit a
        // URL from the case before.
        in.manifest_url_env = backend.url();
        u.setup();
        auto state = run_update_check(in);
        EXPECT_EQ(state.reason, "release manifest was unavailable") << u.what;
        EXPECT_EQ(state.status, UpdateStatus::Unknown);
        // Nothing can be reported from a manifest that was not obtained; the build id is still
        // there because it comes from the inputs.
        EXPECT_FALSE(state.latest_version);
        EXPECT_FALSE(state.min_supported_version);
        EXPECT_EQ(state.build_id, kBuild);
    }
}
