/*
 * Pins the JSON form of the diagnostics bundle and of the uninstall result. Each test fills a
 * record by hand, leaves some members at their defaults, and compares the complete text, so the
 * defaults themselves are part of what is checked. The bundle is written in record order and parts
 * of it in value form; the uninstall result is checked with sorted keys.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>

#include "protocol/diagnostics.h"

using ::testing::HasSubstr;
using ::testing::Not;

using namespace krelo::protocol;

namespace {

TEST(Diagnostics, LocalOnlyBundleInBothForms) {
    DiagnosticsBundle b;
    b.bundle_id = "diag_1";
    b.machine_id = "krm_1";
    b.created_at = "t";
    // The upload part is left untouched on purpose of the comparison below: its defaults must read
    // as local only, approval required and not yet approved. The surfaces are written in the order
    // given here, not sorted.
    b.redaction.covered_surfaces = {RedactionSurface::SupportOutput, RedactionSurface::Diagnostics};
    DiagnosticsSection empty{"daemon", EventStatus::Skipped, {}};
    // The items are given as source_count, app_version, daemon_state but come out in alphabetical
    // order, even in the compact form that otherwise keeps record order. Values may be numbers or
    // text, and an empty item list is written as an empty object.
    DiagnosticsSection facts{"sources", EventStatus::Succeeded,
                             {{"source_count", 3}, {"app_version", "1.0"}, {"daemon_state", "Running"}}};
    b.sections = {empty, facts};
    EXPECT_EQ(to_compact_json(b),
              R"({"bundle_id":"diag_1","machine_id":"krm_1","created_at":"t","upload":{"requested":false,)"
              R"("status":"local_only","approval_required":true,"approved":false,"retention":{"accepted":false,)"
              R"("text":"Uploaded diagnostics are retained by Krelo support for 30 days and may be attached to the support request."},)"
              R"("authorization":"not_requested","support_claim_provided":false},"redaction":{"policy_version":1,)"
              R"("covered_surfaces":["support_output","diagnostics"],"redacted_categories":[],"redacted_fields":[],"preserved_fields":[]},)"
              R"("sections":[{"name":"daemon","status":"skipped","items":{}},{"name":"sources","status":"succeeded",)"
              R"("items":{"app_version":"1.0","daemon_state":"Running","source_count":3}}]})");
    // An upload that never took place has neither of these keys, rather than having them as null.
    const std::string sorted = json::to_sorted(to_value(b.upload));
    EXPECT_THAT(sorted, Not(HasSubstr("upload_id")));
    EXPECT_THAT(sorted, Not(HasSubstr("uploaded_at")));
    b.upload.upload_id = "up_1";
    b.upload.uploaded_at = "t2";
    b.upload.status = DiagnosticsUploadStatus::Uploaded;
    EXPECT_THAT(to_compact_json(b.upload), HasSubstr(R"("status":"uploaded")"));
    // Once set, both keys appear at the very end of the upload object, which the closing brace in
    // the expected text checks.
    EXPECT_THAT(to_compact_json(b.upload), HasSubstr(R"("upload_id":"up_1","uploaded_at":"t2"})"));
    EXPECT_EQ(to_compact_json(DiagnosticsBundle{}.sections), "[]");
}

TEST(Uninstall, ResultEmbedsThePlan) {
    // The plan's confirmation flag and its statement on cloud credentials are not set here, so the
    // true values expected below come from the defaults.
    UninstallPlan plan;
    plan.plan_id = "local_uninstall_macos_user_v1";
    plan.service_label = "local.krelo.service";
    plan.launchd_target = "gui/501/local.krelo.service";
    plan.actions = {{"stop_process", "krelo-service", "process", false, false},
                    {"unload_launch_agent", "local.krelo.service", "launch_agent", true, true}};
    UninstallExecutionResult r;
    r.status = "uninstalled";
    r.plan = plan;
    r.credential_status = "removed_or_absent";
    r.removed_paths = {"/tmp/x"};
    // The plan is embedded whole under its own key. The statement on cloud credentials therefore
    // appears twice, once for the result and once for the plan, and the lists that stayed empty
    // are written as empty arrays.
    EXPECT_EQ(json::to_sorted(to_value(r)),
              R"({"cloud_credentials_untouched":true,"credential_status":"removed_or_absent","failed_operations":[],)"
              R"("missing_paths":[],"plan":{"actions":[{"action":"stop_process","destructive":false,"kind":"process",)"
              R"("requires_confirmation":false,"target":"krelo-service"},{"action":"unload_launch_agent","destructive":true,)"
              R"("kind":"launch_agent","requires_confirmation":true,"target":"local.krelo.service"}],)"
              R"("cloud_credentials_untouched":true,"launchd_target":"gui/501/local.krelo.service",)"
              R"("plan_id":"local_uninstall_macos_user_v1","requires_confirmation":true,"service_label":"local.krelo.service",)"
              R"("warnings":[]},"removed_paths":["/tmp/x"],"status":"uninstalled","warnings":[]})");
}

}  // namespace
