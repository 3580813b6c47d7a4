// "diagnostics_collect" with an upload: the approval checks, the support
// claim's rules, the two authorisations with their endpoints, headers and
// body, and the report put into the answered bundle.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "krelo-service/setup/diagnostics_upload.h"
#include "service/setup/setup_fixture.h"

using ::testing::HasSubstr;

namespace krelo::service::testing {
namespace {

namespace cmd = protocol::command;
using protocol::DiagnosticsUploadApproval;

// Both approval flags are set, so a test varies only the claim and the base address. A claim of
// nullopt selects the signed-in way of uploading.
cmd::DiagnosticsCollect upload(std::optional<std::string> claim, std::optional<std::string> base = std::nullopt) {
    return {true, DiagnosticsUploadApproval{true, true, std::move(claim)}, std::move(base)};
}

class Diagnostics : public SetupFixture {
protected:
    // An upload with a claim goes to the first path, one without a claim to the second, which
    // contains the run id and so must agree with the fixture's connection().
    const std::string support_bundles = "/api/v1/diagnostics/support-bundles";
    const std::string run_upload = "/api/v1/setup-runs/run_1/local-client/diagnostics";
};

TEST_F(Diagnostics, ApprovalAndClaimRules) {
    struct Case {
        const char* name;
        cmd::DiagnosticsCollect command;
        std::string message;
    };
    // Approval is checked before disclosure, so with neither flag only --approve-upload is named.
    // The claim travels as a header value, which is why control characters are refused: a line
    // break could begin another header. The bytes C2 85 are U+0085 in UTF-8, and that literal is
    // split because the hex escape would otherwise take in the "b".
    const std::vector<Case> cases{
        {"no approval", {true, std::nullopt, std::nullopt},
         "diagnostics upload requires --approve-upload and --accept-retention-disclosure"},
        {"neither flag", {true, DiagnosticsUploadApproval{false, false, std::nullopt}, std::nullopt},
         "diagnostics upload requires --approve-upload"},
        {"no disclosure", {true, DiagnosticsUploadApproval{true, false, std::nullopt}, std::nullopt},
         "diagnostics upload requires --accept-retention-disclosure"},
        {"a blank claim", upload("   "), "diagnostics support claim cannot be empty"},
        {"129 bytes", upload(std::string(129, 'c')), "diagnostics support claim is invalid"},
        {"a tab inside", upload("ab\tcd"), "diagnostics support claim is invalid"},
        {"a C1 control", upload("a\xC2\x85" "b"), "diagnostics support claim is invalid"},
        {"a line break", upload("ab\r\nX-Other: 1"), "diagnostics support claim is invalid"},
        {"no claim and not signed in", upload(std::nullopt),
         "diagnostics upload requires an Krelo login or --support-claim"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = ask(c.command);
        EXPECT_EQ(code_of(a), "invalid_request");
        EXPECT_EQ(message_of(a), "invalid local control request: " + c.message);
    }
    // Without `upload` nothing is checked or sent.
    auto local = ask(cmd::DiagnosticsCollect{false, DiagnosticsUploadApproval{false, false, "  "}, std::nullopt});
    // The same flags and blank claim would be refused if an upload were asked for.
    ASSERT_TRUE(local.ok);
    EXPECT_EQ(local.payload.find("upload")->find("status")->as_string(), "local_only");
    // This also covers the refused cases above, as no request has been cleared.
    EXPECT_TRUE(backend.requests().empty());
    // 128 bytes, with a trailing tab trimmed away, pass.
    auto claim = normalize_support_claim(std::string(128, 'c') + "\t");
    // The input is 129 bytes long, the length refused above, so it passes only because trimming
    // comes before the length check.
    ASSERT_TRUE(claim);
    // The outer dereference opens the result, the inner one the optional claim inside it.
    EXPECT_EQ(**claim, std::string(128, 'c'));
}

TEST_F(Diagnostics, ASupportClaimUploadsWithoutASignIn) {
    // The id and time given here must reappear unchanged in the report.
    backend.route("POST", support_bundles, FakeReply::json(R"({"upload_id":"up_1","uploaded_at":"2026-01-09T00:00:00Z"})"));
    auto a = ask(upload(" claim-77 "));
    ASSERT_TRUE(a.ok) << protocol::json::to_compact(a.error);
    // Sorting the members makes this comparison independent of their order. The report says that a
    // claim was provided but does not repeat its text.
    EXPECT_EQ(protocol::json::to_sorted(*a.payload.find("upload")),
              R"({"approval_required":true,"approved":true,"authorization":"support_claim","requested":true,)"
              R"("retention":{"accepted":true,"text":"Uploaded diagnostics are retained by Krelo support for 30 days and )"
              R"(may be attached to the support request."},"status":"uploaded","support_claim_provided":true,)"
              R"("upload_id":"up_1","uploaded_at":"2026-01-09T00:00:00Z"})");
    auto seen = backend.requests("POST", support_bundles);
    ASSERT_EQ(seen.size(), 1u);
    // The claim was given as " claim-77 "; the header carries it trimmed.
    EXPECT_EQ(*seen[0].header("X-Krelo-Support-Claim"), "claim-77");
    auto body = protocol::json::parse(seen[0].body);
    ASSERT_TRUE(body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body->as_object()) keys.push_back(k);
    // Unlike the report above, the body is checked in the order in which it is written.
    EXPECT_EQ(keys, (std::vector<std::string>{"bundle", "approval", "client"}));
    EXPECT_EQ(protocol::json::to_compact(*body->find("approval")),
              R"({"approved":true,"retention_disclosure_accepted":true,"retention_disclosure":"Uploaded diagnostics are )"
              R"(retained by Krelo support for 30 days and may be attached to the support request.",)"
              R"("authorization":"support_claim","support_claim_provided":true})");
    // The bundle that is sent still says local_only, since the outcome of the upload is not known
    // until the backend has answered; only the bundle returned to the caller says uploaded.
    EXPECT_EQ(body->find("bundle")->find("upload")->find("status")->as_string(), "local_only");
    const Value* client = body->find("client");
    EXPECT_EQ(client->find("protocol_version")->as_u64(), 15u);
    EXPECT_EQ(client->find("machine_id")->as_string(), a.payload.find("machine_id")->as_string());
    EXPECT_FALSE(client->find("local_platform_version")->as_string().empty());

    // A rejection of the support endpoint gets the diagnostics wording.
    backend.route("POST", support_bundles, FakeReply::json(R"({"error":"bad claim"})", 401));
    auto refused = ask(upload("claim-77"));
    EXPECT_EQ(code_of(refused), "backend_rejected");
    // The backend's own text, "bad claim", does not reach the caller.
    EXPECT_EQ(message_of(refused), "Krelo rejected the diagnostics upload. Sign in again or use a fresh support claim.");
}

TEST_F(Diagnostics, ASignedInMachineUploadsWithItsSetupRun) {
    connect_account();
    store_connection(connection());
    store_device();
    // A device secret is no substitute for the missing setup-run token.
    EXPECT_EQ(code_of(ask(upload(std::nullopt))), "needs_user_action");
    // This token is all that was missing: the same command, refused a moment ago, now goes
    // through.
    store_token("run-token-3");
    // The empty object gives neither an id nor a time, which the report must cope with.
    backend.route("POST", run_upload, FakeReply::json("{}"));
    auto a = ask(upload(std::nullopt));
    ASSERT_TRUE(a.ok) << protocol::json::to_compact(a.error);
    const Value* report = a.payload.find("upload");
    EXPECT_EQ(report->find("authorization")->as_string(), "connected_account");
    EXPECT_FALSE(report->find("support_claim_provided")->as_bool());
    // An id the backend did not give is left out, not reported as null or empty.
    EXPECT_EQ(report->find("upload_id"), nullptr);
    // The time is filled in locally when the answer has none; 20 characters is the length of a
    // form such as 2026-01-01T00:00:00Z.
    EXPECT_EQ(report->find("uploaded_at")->as_string().size(), 20u);
    auto seen = backend.requests("POST", run_upload);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen[0].header("X-Krelo-Setup-Run-Token"), "run-token-3");
    // The two authorisations are not mixed: a setup-run upload carries no claim header.
    EXPECT_EQ(seen[0].header("X-Krelo-Support-Claim"), nullptr);

    // A bundle without a versions section names its version "unknown".
    protocol::DiagnosticsBundle bare;
    bare.machine_id = "krm_x";
    // The upload function is called directly here, because a bundle collected through the handler
    // has a version to report. The route set for run_1 above still answers.
    ASSERT_TRUE(upload_diagnostics_bundle(backend.base_url(), bare, SetupRunUploadAuth{"run_1", "t"}));
    EXPECT_THAT(backend.requests().back().body, HasSubstr(R"("client":{"protocol_version":15,"local_platform_version":"unknown","machine_id":"krm_x"})"));
    // An untrusted base given with the command is refused before sending.
    backend.clear_requests();
    // The account, connection and token are those of the upload that succeeded, so the base
    // address is the only cause of the refusal.
    EXPECT_EQ(code_of(ask(upload(std::nullopt, std::string("https://evil.example")))), "network_unavailable");
    EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace krelo::service::testing
