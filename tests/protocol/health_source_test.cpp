/*
 * Pins the JSON form of the source health and repair records: which keys are written and in what
 * order, what may be missing when a record is read back, and the message a bad record gives. The
 * health tests build on one smallest record, which is written as text and, for the read rules,
 * altered one member at a time before it is parsed again. Another test checks the table that turns
 * an agent's status into a state, grade and problem. The repair tests look at unset members, which
 * some records leave out and others write as null.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <limits>
#include <string>
#include <vector>

#include "protocol/repair.h"
#include "protocol/source_health.h"
#include "support/json_checks.h"

using ::testing::HasSubstr;
using ::testing::Not;

using namespace krelo::protocol;

namespace {

using krelo::testing::keys_of;

// Sets just the three members below and leaves the rest at their defaults. MinimalKeysAndRoundTrip
// relies on this: optional members such as `collector` and `telemetry_configured` are unset here,
// so their keys are absent from its key list.
SourceHealth minimal() {
    SourceHealth h;
    h.source = SourceKind::Codex;
    h.state = SourceState::Healthy;
    h.grade = HealthGrade::Ok;
    return h;
}

// A stored record with one member replaced by `member` (a "key":value text).
std::string stored_with(const std::string& replace_key, const std::string& member) {
    // Goes through the generic tree rather than the record type, so the result can hold members
    // and values that SourceHealth itself could not express.
    auto v = json::parse(to_pretty_json(minimal())).value();
    // An Object is filled as a list of pairs, so the kept members stay in their written order. A
    // `replace_key` that the record does not write, such as `detected_uses`, removes nothing, and
    // the call then only adds.
    json::Object out;
    for (auto& [k, e] : v.as_object())
        if (k != replace_key) out.emplace_back(k, e);
    std::string text = json::to_compact(json::Value(std::move(out)));
    // Compact text begins with `{` at index 0, so index 1 puts the new text ahead of the first
    // kept member. The added comma needs a member after it, which holds because at most one of the
    // eleven keys was dropped. `member` may carry several pairs, as in
    // `"grade":"ok","collector":{...}`, and an empty one makes the call a plain removal.
    if (!member.empty()) text.insert(1, member + ",");
    return text;
}

// The same record is checked twice, first with its optional members unset and then with them
// filled, so that both forms must survive writing and reading.
TEST(SourceHealthRecord, MinimalKeysAndRoundTrip) {
    SourceHealth h = minimal();
    const std::string pretty = to_pretty_json(h);
    EXPECT_EQ(keys_of(pretty),
              (std::vector<std::string>{"source", "descriptor", "state", "grade", "account_binding", "config",
                                        "plan_observations", "last_seen_at", "last_verified_at", "problems",
                                        "recommended_actions"}));
    // The sorted form orders keys by name, while the pretty form above keeps the record's own
    // order, with `source` first.
    EXPECT_EQ(keys_of(json::to_sorted(to_value(h))),
              (std::vector<std::string>{"account_binding", "config", "descriptor", "grade", "last_seen_at",
                                        "last_verified_at", "plan_observations", "problems", "recommended_actions",
                                        "source", "state"}));
    auto back = from_json<SourceHealth>(pretty);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, h);

    // An explicit false has to be written out, because a missing key stands for an unset member
    // and would not read back as equal.
    h.telemetry_configured = false;
    h.collector = LocalCollectorHealth{};
    // The largest u64 would lose its last digits if the count passed through a double, and would
    // not fit a signed integer. The equality check at the end would show either.
    h.collector->last_uploaded_count = std::numeric_limits<std::uint64_t>::max();
    h.config.drift = {ConfigDrift{"codex.config_file", "readable", "unreadable"}};
    h.problems = {HealthProblem{StableProblemCode::Unknown, "Codex failed", "It failed.", true}};
    h.recommended_actions = {RepairAction{RepairActionKind::ReauthProvider, "t", "d", true, false,
                                          RepairActionApproval{RepairApprovalSurface::Browser, false, false, "r"},
                                          RepairBackupMetadata{}}};
    const std::string full = to_pretty_json(h);
    EXPECT_THAT(full, HasSubstr("\"telemetry_configured\": false"));
    auto full_back = from_json<SourceHealth>(full);
    ASSERT_TRUE(full_back.has_value()) << full_back.error().message();
    EXPECT_EQ(*full_back, h);
}

// Each case changes one part of a good record and reads it, so a failure points at the rule for
// that part.
TEST(SourceHealthRecord, StateFileReadRules) {
    struct Case {
        const char* name;
        std::string text;
        std::string error_part;  // empty: reads
    };
    // The message lists the accepted names in a fixed order and the check is a substring match on
    // the whole list, so a new, renamed or moved problem code needs the same change here.
    const std::string problem_codes =
        "expected one of `config_missing`, `config_drift`, `secret_missing`, `secret_expired`, `relay_unavailable`, "
        "`telemetry_not_verified`, `source_not_installed`, `unsupported_platform`, `unknown`";
    // Missing, null and unknown are separate matters. `plan_observations` may be missing but
    // `problems` may not; a null list is refused; an unknown key is skipped along with its nested
    // value. Names match by case, so `Healthy` fails where `healthy` would read. In a drift entry
    // `expected` may be null, yet `observed` has to be present. A bad value is reported before
    // missing neighbours: the collector with count -1 also lacks other fields, but the message is
    // about the -1. A backup reads without `backup_id`, although the writer emits that key as
    // null.
    const Case cases[] = {
        {"no_lists", stored_with("plan_observations", ""), ""},
        {"null_uses", stored_with("detected_uses", R"("detected_uses":null)"),
         "invalid type: null, expected a sequence"},
        {"no_problems", stored_with("problems", ""), "missing field `problems`"},
        {"extra_key", stored_with("grade", R"("grade":"ok","newer":{"x":[1]})"), ""},
        {"state_caps", stored_with("state", R"("state":"Healthy")"), "unknown variant `Healthy`"},
        {"grade_error", stored_with("grade", R"("grade":"error")"),
         "unknown variant `error`, expected one of `ok`, `warning`, `critical`, `unknown`"},
        {"problem_code", stored_with("problems", R"("problems":[{"code":"nope","title":"t","detail":"d","retryable":true}])"),
         "unknown variant `nope`, " + problem_codes},
        {"problem_retry_string",
         stored_with("problems", R"("problems":[{"code":"unknown","title":"t","detail":"d","retryable":"true"}])"),
         "invalid type: string \"true\", expected a boolean"},
        {"drift_no_observed",
         stored_with("config", R"("config":{"discovered":true,"drift":[{"key":"k","expected":null}]})"),
         "missing field `observed`"},
        {"drift_null_expected",
         stored_with("config", R"("config":{"discovered":true,"drift":[{"key":"k","expected":null,"observed":1}]})"), ""},
        {"collector_negative",
         stored_with("grade", R"("grade":"ok","collector":{"state":"hot","last_uploaded_count":-1})"),
         "invalid value: integer `-1`, expected u64"},
        {"collector_missing_cap",
         stored_with("grade",
                     R"("grade":"ok","collector":{"state":"disabled","last_uploaded_count":0,"last_scanned_session_count":0,)"
                     R"("last_scanned_file_count":0,"last_backfill_window_days":0,"last_backfill_file_limit":0,)"
                     R"("last_discovered_file_count":0,"last_skipped_file_count_due_to_limit":0})"),
         "missing field `last_scan_cap_hit`"},
        {"collector_state", stored_with("grade", R"("grade":"ok","collector":{"state":"Hot"})"),
         "unknown variant `Hot`, expected one of `hot`, `warm`, `idle`, `cold`, `failing`, `disabled`"},
        {"action_kind",
         stored_with("recommended_actions", R"("recommended_actions":[{"action":"WriteConfig"}])"),
         "unknown variant `WriteConfig`"},
        {"action_no_title",
         stored_with("recommended_actions", R"("recommended_actions":[{"action":"write_config","detail":"d"}])"),
         "missing field `title`"},
        {"approval_no_reason",
         stored_with("recommended_actions",
                     R"("recommended_actions":[{"action":"write_config","title":"t","detail":"d","requires_approval":true,)"
                     R"("destructive":false,"approval":{"surface":"terminal","setup_safe":true,"server_backed":false}}])"),
         "missing field `reason`"},
        {"surface_caps",
         stored_with("recommended_actions",
                     R"("recommended_actions":[{"action":"write_config","title":"t","detail":"d","requires_approval":true,)"
                     R"("destructive":false,"approval":{"surface":"Terminal"}}])"),
         "unknown variant `Terminal`, expected one of `none`, `terminal`, `browser`"},
        {"backup_without_id",
         stored_with("recommended_actions",
                     R"("recommended_actions":[{"action":"write_config","title":"t","detail":"d","requires_approval":true,)"
                     R"("destructive":false,"approval":{"surface":"none","setup_safe":true,"server_backed":false,"reason":"r"},)"
                     R"("backup":{"scope":"source_config","required":true,"restore_available":false,"restore_operation":"uninstall_restore"}}])"),
         ""},
    };
    // The message after `<<` is evaluated only when a check fails, which is why r.error() can
    // stand behind the check for success.
    for (const auto& c : cases) {
        auto r = from_json<SourceHealth>(c.text);
        if (c.error_part.empty()) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
        } else {
            // This has to be ASSERT, since the next line reads the error and a record that was
            // accepted has none. A failure here ends the test, so the later cases do not run.
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_THAT(r.error().message(), HasSubstr(c.error_part)) << c.name << ": " << r.error().message();
        }
    }
    // More than one required member is missing here, `problems` among them, and the message names
    // `source`, the first key in the record's order.
    auto both = from_json<SourceHealth>(R"({"grade":"ok"})");
    ASSERT_FALSE(both.has_value());
    EXPECT_THAT(both.error().message(), HasSubstr("missing field `source`"));
}

// Checks map_agent_status for each status in the table, comparing all four parts of its result.
TEST(SourceHealthRecord, FreshRecordMapping) {
    struct Case {
        AgentStatusState status;
        SourceState state;
        HealthGrade grade;
        // Empty when the status is no problem at all, which differs from the problem code
        // `Unknown`.
        std::optional<StableProblemCode> problem;
        bool retryable;
    };
    // The word Unknown appears in three roles that must not be mixed up. The status Unknown is
    // treated just like AuthRequired: a warning with SecretMissing. The grade Unknown belongs to
    // agents that are not installed or not supported. The problem code Unknown goes with the
    // status Error, whose grade is Critical. Retrying is offered for AuthRequired, Unknown and
    // Error, but not where the agent is absent or unsupported.
    const Case cases[] = {
        {AgentStatusState::Available, SourceState::Healthy, HealthGrade::Ok, std::nullopt, false},
        {AgentStatusState::AuthRequired, SourceState::NeedsConfirmation, HealthGrade::Warning,
         StableProblemCode::SecretMissing, true},
        {AgentStatusState::Unknown, SourceState::NeedsConfirmation, HealthGrade::Warning,
         StableProblemCode::SecretMissing, true},
        {AgentStatusState::NotInstalled, SourceState::NotFound, HealthGrade::Unknown,
         StableProblemCode::SourceNotInstalled, false},
        {AgentStatusState::Unsupported, SourceState::Unsupported, HealthGrade::Unknown,
         StableProblemCode::UnsupportedPlatform, false},
        {AgentStatusState::Error, SourceState::Failed, HealthGrade::Critical, StableProblemCode::Unknown, true},
    };
    for (const auto& c : cases) {
        auto m = map_agent_status(c.status);
        EXPECT_EQ(m.state, c.state) << wire_name(c.status);
        EXPECT_EQ(m.grade, c.grade) << wire_name(c.status);
        EXPECT_EQ(m.problem, c.problem) << wire_name(c.status);
        EXPECT_EQ(m.retryable, c.retryable) << wire_name(c.status);
    }
}

// Shows the two ways an unset member is written: an action leaves out the whole `backup` key,
// while a backup record keeps its keys and gives them null.
TEST(RepairRecords, ActionFormsAndTextNames) {
    RepairAction a{RepairActionKind::WriteConfig, "Write config", "Writes it.", true, false,
                   RepairActionApproval{RepairApprovalSurface::Terminal, true, false, "setup-safe"}, std::nullopt};
    EXPECT_EQ(keys_of(to_pretty_json(a)), (std::vector<std::string>{"action", "title", "detail", "requires_approval",
                                                                    "destructive", "approval"}));
    // Even a backup with nothing but default values makes the key appear, because being set is
    // what counts, not the content.
    a.backup = RepairBackupMetadata{};
    EXPECT_EQ(keys_of(json::to_sorted(to_value(a))),
              (std::vector<std::string>{"action", "approval", "backup", "destructive", "detail", "requires_approval",
                                        "title"}));
    EXPECT_EQ(to_compact_json(*a.backup),
              R"({"scope":"source_config","required":false,"restore_available":false,"backup_id":null,)"
              R"("target_fingerprint":null,"restore_operation":null,"detail":null})");
    // The nulls written for `backup_id` and its neighbours must read back as unset members, or the
    // records would differ.
    EXPECT_EQ(from_json<RepairBackupMetadata>(to_compact_json(*a.backup)).value(), *a.backup);
    // This is a second set of names, apart from the JSON ones: the same kind is `write_config` in
    // a record, and the reader refuses `WriteConfig` there.
    EXPECT_EQ(text_form(RepairActionKind::WriteConfig), "WriteConfig");
    EXPECT_EQ(text_form(RepairActionKind::ReauthProvider), "ReauthProvider");
}

// Starts from default records and sets one member at a time, so the text before and after shows
// what makes a key appear.
TEST(RepairRecords, PlanAndVerificationValueForms) {
    RepairPlan plan;
    plan.plan_id = repair_plan_id(SourceKind::ClaudeCode);
    // The id is the prefix `repair_` followed by the source's name in lower case with underscores,
    // so the same source gives the same id.
    EXPECT_EQ(plan.plan_id, "repair_claude_code");
    // An empty action list is still written as `[]`, unlike `route_results` further down, which is
    // left out of a fresh result.
    EXPECT_THAT(json::to_sorted(to_value(plan)), HasSubstr(R"("actions":[])"));
    EXPECT_THAT(json::to_sorted(to_value(plan.authority)), Not(HasSubstr("setup_run_id")));
    plan.authority.setup_run_id = "sr_1";
    EXPECT_THAT(json::to_sorted(to_value(plan.authority)), HasSubstr(R"("setup_run_id":"sr_1")"));

    SourceVerificationResult v;
    EXPECT_THAT(json::to_sorted(to_value(v)), Not(HasSubstr("route_results")));
    SourceRouteVerificationResult route;
    // A negative value shows that the exit status is kept as a signed number.
    route.exit_status = -9;
    v.route_results = {route, route};
    auto tree = to_value(v);
    // Stops the test if the key is absent, because the next line follows the pointer that find
    // returns.
    ASSERT_NE(tree.find("route_results"), nullptr);
    EXPECT_EQ(tree.find("route_results")->as_array().size(), 2u);
    const std::string r = json::to_sorted(to_value(route));
    EXPECT_THAT(r, HasSubstr(R"("exit_status":-9)"));
    EXPECT_THAT(r, HasSubstr(R"("provider":null)"));
    EXPECT_THAT(r, HasSubstr(R"("records_seen":0)"));
    // These members are left out when unset, whereas `provider` in the same record is written as
    // null.
    for (const char* absent : {"account_identifier_hash", "organization_identifier_hash",
                               "credential_fingerprint_hash", "billing_identity_evidence"})
        EXPECT_THAT(r, Not(HasSubstr(absent))) << absent;
    // The count guards the keys not named above: adding a key to the default form, or dropping
    // one, changes the 24 and fails here.
    EXPECT_EQ(keys_of(to_compact_json(route)).size(), 24u);
}

}  // namespace
