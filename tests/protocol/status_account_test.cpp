/*
 * Pins the JSON contract of the account binding and of the sign-in and control replies. Bindings
 * are read from text, compared as records and written again; replies are only written and are
 * checked in their sorted value form. A recurring concern is how an unset optional appears,
 * because some members are written as null while others lose their key altogether.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>

#include "protocol/account_records.h"
#include "protocol/control_replies.h"

using ::testing::HasSubstr;

using namespace krelo::protocol;

namespace {

TEST(AccountBinding, ReadRules) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Reading stops at the first fault, and the column shows where. A missing field is reported at
    // the closing brace of the object that lacks it, so the absent email is at column 38, the
    // inner brace. A duplicate key is reported at the end of the second key, column 28, before its
    // value is read. An unknown state or a wrong type is reported at the end of the value.
    const Case refused[] = {
        {R"({})", "missing field `state` at line 1 column 2"},
        {R"({"state":"CONNECTED"})",
         "unknown variant `CONNECTED`, expected one of `not_connected`, `claim_pending`, `connected`, "
         "`reset_required`, `error` at line 1 column 20"},
        {R"({"state":"connected","user":{"id":"u"}})", "missing field `email` at line 1 column 38"},
        {R"({"organization":{"name":"n"},"state":"connected"})", "missing field `id` at line 1 column 28"},
        {R"({"state":"connected","state":"connected"})", "duplicate field `state` at line 1 column 28"},
        {R"({"state":"connected","user":"u"})",
         "invalid type: string \"u\", expected struct LocalAccountUser at line 1 column 31"},
        {R"({"state":"connected","message":{"code":"x"}})", "missing field `text` at line 1 column 43"},
    };
    for (const auto& c : refused) {
        auto r = from_json<LocalAccountBinding>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST(AccountBinding, StateOnlyFileRoundTripsWithNulls) {
    // The state is the one required field. The unknown key "extra" is skipped, and the missing
    // members read as unset, so the record equals one with only its state filled.
    auto r = from_json<LocalAccountBinding>(R"({"state":"connected","extra":{"a":1}})");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    LocalAccountBinding expected;
    expected.state = LocalAccountState::Connected;
    EXPECT_EQ(*r, expected);
    // Unset members are written as null, so the output is longer than the text that was read; it
    // is the record that survives the trip, not the bytes. The keys follow the record's own order,
    // with state first.
    EXPECT_EQ(to_pretty_json(*r),
              "{\n  \"state\": \"connected\",\n  \"user\": null,\n  \"organization\": null,\n"
              "  \"connected_at\": null,\n  \"last_refreshed_at\": null,\n  \"message\": null\n}");
}

TEST(AccountBinding, FullBindingRoundTripsAndSortsInValueForm) {
    LocalAccountBinding b;
    b.state = LocalAccountState::ResetRequired;
    // The display name, like last_refreshed_at, stays unset so that the trip covers set and unset
    // optionals side by side.
    b.user = LocalAccountUser{"usr_1", "a@example.test", std::nullopt};
    b.organization = LocalAccountOrganization{"org_1", "Org"};
    b.connected_at = "2026-01-02T03:04:05Z";
    b.message = stable_message("reset_required", "Reset first.");
    auto back = from_json<LocalAccountBinding>(to_pretty_json(b));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, b);
    // Sorting applies at every level, including the nested user and organization, and the value
    // form keeps the nulls too.
    EXPECT_EQ(json::to_sorted(to_value(b)),
              R"({"connected_at":"2026-01-02T03:04:05Z","last_refreshed_at":null,)"
              R"("message":{"code":"reset_required","text":"Reset first."},"organization":{"id":"org_1","name":"Org"},)"
              R"("state":"reset_required","user":{"display_name":null,"email":"a@example.test","id":"usr_1"}})");
    // Unknown keys are skipped inside nested records as well, and a display name that was never
    // given comes back as null.
    auto user_extra = from_json<LocalAccountBinding>(R"({"state":"error","user":{"id":"u","email":"e","x":[]}})");
    ASSERT_TRUE(user_extra.has_value());
    EXPECT_EQ(to_compact_json(*user_extra->user), R"({"id":"u","email":"e","display_name":null})");
}

TEST(AccountBinding, SmallStates) {
    // Unlike the account binding, this record has no required field, so an empty object is a valid
    // input.
    auto empty = from_json<AccountBindingState>("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(to_compact_json(*empty), R"({"expected_account_id":null,"observed_account_id":null,"matched":null})");
    // The matched member has three states: null when nothing has been compared and false for a
    // mismatch, so the writer must not merge the two.
    AccountBindingState unmatched;
    unmatched.matched = false;
    EXPECT_EQ(to_compact_json(unmatched), R"({"expected_account_id":null,"observed_account_id":null,"matched":false})");
    EXPECT_EQ(to_compact_json(OrgTelemetryControlState{}),
              R"({"read_only":false,"can_mutate_sources":false,"can_enable_telemetry":false,"can_disable_telemetry":false})");
    EXPECT_EQ(to_compact_json(LocalSetupTokenState::RefreshRequired), "\"refresh_required\"");
    EXPECT_EQ(to_compact_json(LocalDeviceState::CollisionSuspected), "\"collision_suspected\"");
}

TEST(SignInReplies, ValueFormKeys) {
    AuthResetResponse reset;
    reset.local_only = true;
    reset.message = stable_message("disconnected", "This Mac is disconnected from Krelo.");
    // This is a default LocalAccountBinding in value form, shared by the expected replies below.
    const std::string empty_account =
        R"({"connected_at":null,"last_refreshed_at":null,"message":null,"organization":null,"state":"not_connected","user":null})";
    // The setup run id and the disconnect time are unset and have no key here, whereas
    // removed_account is unset and still appears as null. Readers can tell these two kinds of
    // optional apart only by this rule.
    EXPECT_EQ(json::to_sorted(to_value(reset)),
              R"({"account":)" + empty_account +
                  R"(,"cloud_disconnected":false,"local_only":true,"message":{"code":"disconnected","text":"This Mac is disconnected from Krelo."},"removed_account":null})");
    reset.setup_run_id = "sr_1";
    reset.disconnected_at = "t";
    // Even a default binding counts as set, so the value changes from null to an object.
    reset.removed_account = LocalAccountBinding{};
    auto v = to_value(reset);
    EXPECT_NE(v.find("setup_run_id"), nullptr);
    EXPECT_NE(v.find("disconnected_at"), nullptr);
    EXPECT_TRUE(v.find("removed_account")->is_object());

    AuthCompleteResponse complete{LocalAccountBinding{}, "sr_1", "2026-01-01T00:00:00Z", std::nullopt};
    auto cv = to_value(complete);
    // The key must exist before its value is looked at; without this assertion an omitted key
    // would make the next line dereference a null pointer.
    ASSERT_NE(cv.find("machine_id"), nullptr);
    EXPECT_TRUE(cv.find("machine_id")->is_null());

    // The members are filled by position and the last four are all text, so a changed order in the
    // struct would still compile; the named keys below catch it.
    AuthStartResponse start{LocalAccountBinding{}, "CODE", "https://example.test/claim", "NONCE", "later"};
    EXPECT_EQ(json::to_sorted(to_value(start)),
              R"({"account":)" + empty_account +
                  R"(,"claim_code":"CODE","claim_url":"https://example.test/claim","expires_at":"later","nonce":"NONCE"})");
}

}  // namespace

namespace {

TEST(SignInReplies, ControlResultKeys) {
    ControlResult r;
    r.action = TelemetryControlAction::EnableTelemetry;
    r.source = SourceKind::ClaudeCode;
    r.status = ControlResultStatus::Accepted;
    r.requires_restart = true;
    r.message = stable_message("telemetry_enabled", "Telemetry is on.");
    // The key id is written as null when unset, but the config preview and the installation are
    // left out until they have a value, as the second half of the test shows.
    EXPECT_EQ(json::to_sorted(to_value(r)),
              R"({"action":"enable_telemetry","key_id":null,"message":{"code":"telemetry_enabled","text":"Telemetry is on."},)"
              R"("requires_restart":true,"source":"claude_code","status":"accepted"})");
    r.config_preview = "[otel]";
    r.installation = AgentInstallationDetection{};
    r.installation->source = SourceKind::ClaudeCode;
    const std::string sorted = json::to_sorted(to_value(r));
    // Only the start of the text is compared, so the fields of the installation record can change
    // without breaking this test.
    EXPECT_THAT(sorted, HasSubstr(R"({"action":"enable_telemetry","config_preview":"[otel]","installation":{)"))
        << sorted;
}

}  // namespace
