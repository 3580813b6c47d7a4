// Owner facts of the status and the diagnostics bundle helpers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "krelo-service/lifecycle/service_owner.h"
#include "krelo-service/health/diagnostics_report.h"

namespace {

namespace p = krelo::protocol;
using krelo::service::LaunchAgentFacts;
using O = p::InstallOwner;

// Drift can come from three places: a known client owner that differs from the daemon's, the flag
// in the inspected facts, or plist and loaded owners that disagree. The rows separate these
// sources.
TEST(ServiceOwnerState, DriftRepairCommandAndDetail) {
    struct Case {
        const char* name;
        O daemon, client;
        // The third member is the inspection's own drift flag and the last is the owner of the
        // loaded agent; {} means nothing was found.
        LaunchAgentFacts facts;
        bool drift;
        std::optional<std::string> repair;
        std::string detail;
    };
    // The loaded owner, when known, picks the repair: Dev on both sides with an AppBundle agent
    // loaded gives the app's relaunch text. Otherwise the daemon's owner does, and an unknown one
    // gives no command.
    const Case cases[] = {
        {"unknown client: only the inspection's flag", O::Homebrew, O::Unknown, {false, false, true, O::Unknown, O::Unknown},
         true, "brew services restart krelo", "LaunchAgent owner drift detected between unknown-owner client and Homebrew daemon."},
        {"homebrew on both sides", O::Homebrew, O::Homebrew, {}, false, "brew services restart krelo",
         "LaunchAgent owner is Homebrew."},
        {"app client, hosted daemon", O::HostedInstaller, O::AppBundle, {}, true, "rerun the Krelo installer",
         "LaunchAgent owner drift detected between app-bundled client and hosted-installer daemon."},
        {"loaded owner decides the repair", O::Dev, O::Dev, {true, true, false, O::Homebrew, O::AppBundle}, true,
         "quit and relaunch the Krelo app", "LaunchAgent owner drift detected between dev client and dev daemon."},
        {"nothing known", O::Unknown, O::Unknown, {}, false, std::nullopt, "LaunchAgent owner is unknown-owner."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The daemon's owner comes before the client's; both have the same type, so a swap would
        // still compile.
        auto s = krelo::service::service_owner_state_from(c.daemon, c.client, c.facts);
        EXPECT_EQ(s.owner_drift, c.drift);
        EXPECT_EQ(s.repair_command, c.repair);
        EXPECT_EQ(s.detail, c.detail);
        EXPECT_EQ(s.client_owner, c.client);
    }
}

// The id keeps the ASCII letters and digits of the timestamp, so "15.123+00:00" contributes
// "151230000".
TEST(DiagnosticsBundle, IdFromTheGenerationTime) {
    struct Case {
        const char* generated_at;
        const char* id;
    };
    // The last row has punctuation and two non-ASCII letters; nothing survives, so it falls back
    // to diag_local like the empty string.
    const Case cases[] = {
        {"2026-12-14T03:56:15Z", "diag_20261214T035615Z"},
        {"2026-12-14T03:56:15.123+00:00", "diag_20261214T0356151230000"},
        {"", "diag_local"},
        {"-:. \xc3\xa9\xc3\xa0", "diag_local"},
    };
    for (const auto& c : cases) EXPECT_EQ(krelo::service::diagnostics_bundle_id(c.generated_at), c.id) << c.generated_at;

    // The local-only report says that approval would be needed while nothing was requested,
    // approved or uploaded.
    auto report = krelo::service::diagnostics_local_only_upload_report();
    EXPECT_FALSE(report.requested);
    EXPECT_TRUE(report.approval_required);
    EXPECT_FALSE(report.approved);
    EXPECT_EQ(report.status, p::DiagnosticsUploadStatus::LocalOnly);
    EXPECT_EQ(report.retention.text,
              "Uploaded diagnostics are retained by Krelo support for 30 days and may be attached to the support "
              "request.");
    EXPECT_FALSE(report.upload_id.has_value());
}

}  // namespace
