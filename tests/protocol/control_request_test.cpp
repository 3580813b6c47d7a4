/*
 * Exercises the reading and writing of local control requests, holding parsed values, error texts
 * and written JSON to exact expectations. Tables of cases feed three parameterised tests: one for
 * commands inside a valid envelope, one for faults in the envelope itself, and one for written
 * requests that must also read back equal. Most reads go through `read_both`, which runs three
 * readers over the same text, demands that they agree, and hands back one result for the test to
 * examine. Standalone tests then cover all command alternatives, secrets in printed output and
 * errors, memory use on large unknown members, and nesting depth. The tests share only constant
 * tables and strings, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sstream>
#include <string>
#include <vector>

#include "protocol/control_request.h"
#include "protocol/json/reader.h"
#include "support/memory_bound.h"

using ::testing::HasSubstr;
using ::testing::Not;

using namespace krelo::protocol;
namespace cmd = krelo::protocol::command;

namespace {

// A request with a valid envelope; `rest` is the rest of the object's members.
std::string env(const std::string& rest) { return R"({"request_id":"r1","protocol_version":15,)" + rest + "}"; }

// Where command errors are reported: just past the request's closing brace.
std::string at_end(const std::string& text) { return " at line 1 column " + std::to_string(text.size()); }

// Compared as part of a whole message, so spelling, order and separators all count; renaming or
// reordering a command breaks the `tag_*` rows that append this list. It must stay above
// `kCommandCases`, because namespace-scope objects in one source file are initialised in the order
// they are defined and the table copies this string.
const std::string kAllCommands =
    "`status`, `auth_status`, `agent_status_refresh`, `personal_meter_local_snapshot`, `agent_context`, "
    "`agent_costs`, `agent_sessions`, `agent_recommendations`, `agent_provider_impact`, `auth_start`, "
    "`auth_complete`, `auth_complete_pending`, `auth_reset`, `account`, `detect`, `setup`, `setup_answer`, "
    "`setup_action`, `telemetry_control`, `repair`, `verify`, `relay_start`, `relay_stop`, "
    "`diagnostics_collect`, `update_check`, `uninstall_plan`, `uninstall_execute`, `uninstall`";
// The rejected value `Codex` is part of the string, so it fits only rows whose input holds exactly
// that capitalised name. Like the list above, it has to be defined before the table that copies
// it.
const std::string kSources = "unknown variant `Codex`, expected one of `codex`, `claude_code`, `pi`";

// Every reader: the text, the bytes, and in place, whose request id (left in
// the text) must stand for the same id.
Result<LocalControlRequest> read_both(const std::string& text) {
    // This result is the reference: the other two readers are compared with it, and it is what the
    // caller gets.
    auto from_text = read_local_control_request(std::string_view(text));
    // The copy turns each `char` into an unsigned byte without changing its bits, so a byte such
    // as 0xff in the invalid UTF-8 case reaches the byte reader intact.
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto from_bytes = read_local_control_request(std::span<const std::uint8_t>(bytes));
    // Only EXPECT macros can be used here, since a fatal ASSERT does a plain `return` and this
    // function returns a value. The test therefore goes on after a mismatch, and the branches
    // below must check both results before they touch a value or an error.
    EXPECT_EQ(from_text.has_value(), from_bytes.has_value());
    if (from_text && from_bytes) {
        EXPECT_EQ(*from_text, *from_bytes);
    } else if (!from_text && !from_bytes) {
        EXPECT_EQ(from_text.error().message(), from_bytes.error().message());
    }
    // The result refers back to `text` for its id token, so `text` has to stay alive and unchanged
    // until the token is decoded below.
    auto in_place = read_local_control_request_in_place(text);
    EXPECT_EQ(in_place.has_value(), from_text.has_value());
    if (in_place && from_text) {
        // The in-place reader leaves the id out of the request, so it must be empty before this
        // function fills it in.
        EXPECT_TRUE(in_place->request.request_id.empty());
        in_place->request.request_id = json::decode_string_token(in_place->request_id_token);
        EXPECT_EQ(in_place->request, *from_text);
    } else if (!in_place && !from_text) {
        EXPECT_EQ(in_place.error().message(), from_text.error().message());
    }
    // The caller checks values or messages on this one result, and the comparisons above extend
    // those checks to the other two readers.
    return from_text;
}

// One row of the command table. An empty `error` means the read must succeed and give `expected`;
// otherwise the read must fail, and `expected` is left as `{}` because it is not looked at.
struct CommandCase {
    // Becomes the last part of the test's name, so it must be unique within the table and use only
    // letters, digits and underscores, or googletest refuses to register the case.
    const char* name;
    std::string members;         // after the envelope keys
    LocalControlCommand expected;  // when error is empty
    // The position is left out because it follows from the length of the finished text; the test
    // adds it with `at_end`.
    std::string error;           // without the position
    // googletest finds this by argument-dependent lookup and prints just the row's name, instead
    // of dumping the object's bytes.
    friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }
};

class CommandRead : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandRead, ReadsOrFailsWithTheExactMessage) {
    const auto& c = GetParam();
    const std::string text = env(c.members);
    auto r = read_both(text);
    if (c.error.empty()) {
        // Has to be fatal, because the next line dereferences `r`. The streamed operands are
        // evaluated only when the assertion fails, so `error()` is not called on a successful
        // result.
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->command, c.expected) << command_name(r->command);
    } else {
        // The reverse of the case above: `r->command` is evaluated only if the read wrongly
        // succeeded, when there is a command to name.
        ASSERT_FALSE(r.has_value()) << command_name(r->command);
        EXPECT_EQ(r.error().message(), c.error + at_end(text));
    }
}

// An omitted `claim` stays unset, while `""` gives a claim code that is present but empty. The
// `setup_repeats` row depends on that difference, and also on repeated sources being kept, not
// merged.
cmd::Setup setup_with(std::vector<SourceKind> sources, std::optional<std::string> claim = std::nullopt) {
    cmd::Setup s;
    s.sources = std::move(sources);
    s.claim_code = std::move(claim);
    return s;
}

// Takes the 16-bit type of the wire field, whose upper edge the table tests: 65535 is accepted and
// 65536 is refused as not a u16.
cmd::AgentCosts costs_days(std::uint16_t days) {
    cmd::AgentCosts c;
    c.query.days = days;
    return c;
}

// Members the command does not use may hold nonsense: `relay_stop` accepts `"source":"nope"`. For
// members it does use, a bad value or a duplicate is reported before a missing field, so `repair`
// with `"dry_run":1` complains of the integer, not of the absent `source`. Of several missing
// fields, one fixed choice is named: `source` before `dry_run`, `claim_code` before `nonce`. Null
// is judged field by field: `days` and the `source` of `agent_status_refresh` take it as unset,
// while `all_machines`, `query` and the `source` of `detect` refuse it.
const CommandCase kCommandCases[] = {
    {"status_default", R"("command":"status")", cmd::Status{false}, ""},
    {"status_refresh", R"("command":"status","refresh_agent_status":true)", cmd::Status{true}, ""},
    {"status_string_bool", R"("command":"status","refresh_agent_status":"true")", {},
     "invalid type: string \"true\", expected a boolean"},
    {"status_dup", R"("command":"status","refresh_agent_status":true,"refresh_agent_status":true)", {},
     "duplicate field `refresh_agent_status`"},
    {"command_first", R"("command":"auth_reset")", cmd::AuthReset{false}, ""},
    {"account_ignores_extras", R"("command":"account","source":"codex","confirm":true)", cmd::Account{}, ""},
    {"fieldless_ignores_bad_values", R"("source":"nope","command":"relay_stop","x":{"a":[1,2]})", cmd::RelayStop{}, ""},
    {"detect", R"("command":"detect","source":"pi")", cmd::Detect{SourceKind::Pi}, ""},
    {"detect_missing", R"("command":"detect")", {}, "missing field `source`"},
    {"detect_null", R"("command":"detect","source":null)", {}, "invalid type: null, expected string or map"},
    {"detect_case", R"("command":"detect","source":"Codex")", {}, kSources},
    {"refresh_absent", R"("command":"agent_status_refresh")", cmd::AgentStatusRefresh{}, ""},
    {"refresh_null", R"("command":"agent_status_refresh","source":null)", cmd::AgentStatusRefresh{}, ""},
    {"refresh_claude", R"("command":"agent_status_refresh","source":"claude_code")",
     cmd::AgentStatusRefresh{SourceKind::ClaudeCode}, ""},
    {"auth_complete", R"("nonce":"n","command":"auth_complete","claim_code":"c")", cmd::AuthComplete{"c", "n"}, ""},
    {"auth_complete_no_claim", R"("command":"auth_complete","nonce":"n")", {}, "missing field `claim_code`"},
    {"auth_complete_no_nonce", R"("command":"auth_complete","claim_code":"c")", {}, "missing field `nonce`"},
    {"auth_complete_neither", R"("command":"auth_complete")", {}, "missing field `claim_code`"},
    {"uninstall_false", R"("command":"uninstall_execute","confirm":false)", cmd::UninstallExecute{false}, ""},
    {"uninstall_missing", R"("command":"uninstall_execute")", {}, "missing field `confirm`"},
    {"tag_case", R"("command":"Status")", {}, "unknown variant `Status`, expected one of " + kAllCommands},
    {"tag_space", R"("command":"status ")", {}, "unknown variant `status `, expected one of " + kAllCommands},
    {"tag_null", R"("command":null)", {}, "invalid type: null, expected variant identifier"},
    {"tag_object", R"("command":{"status":{}})", {}, "invalid type: map, expected variant identifier"},
    {"tag_missing", R"("source":"codex")", {}, "missing field `command`"},
    {"tag_twice", R"("command":"status","command":"status")", {}, "duplicate field `command`"},
    {"tag_bad_before_dup", R"("command":"nope","command":"status")", {},
     "unknown variant `nope`, expected one of " + kAllCommands},
    // setup, telemetry, repair, verify, diagnostics
    {"repair_no_dry_run", R"("command":"repair","source":"codex")", {}, "missing field `dry_run`"},
    {"repair_nothing", R"("command":"repair")", {}, "missing field `source`"},
    {"verify_default", R"("command":"verify","source":"pi","dry_run":"x")", cmd::Verify{SourceKind::Pi, false}, ""},
    {"verify_null", R"("command":"verify","source":"pi","repair":null)", {},
     "invalid type: null, expected a boolean"},
    {"verify_dup_source", R"("command":"verify","source":"pi","source":"pi")", {}, "duplicate field `source`"},
    {"setup_empty", R"("command":"setup","sources":[])", setup_with({}), ""},
    {"setup_repeats", R"("command":"setup","sources":["pi","pi"],"claim_code":"")",
     setup_with({SourceKind::Pi, SourceKind::Pi}, ""), ""},
    {"setup_string", R"("command":"setup","sources":"codex")", {},
     "invalid type: string \"codex\", expected a sequence"},
    {"setup_bad_element", R"("command":"setup","sources":["codex","Codex"])", {}, kSources},
    {"setup_missing", R"("command":"setup","claim_code":null)", {}, "missing field `sources`"},
    {"setup_answer_empty", R"("command":"setup_answer","source":"codex","answer_type":"")",
     cmd::SetupAnswer{SourceKind::Codex, "", std::nullopt}, ""},
    {"setup_action_missing", R"("command":"setup_action","source":"codex")", {}, "missing field `action_type`"},
    {"telemetry_nothing", R"("command":"telemetry_control")", {}, "missing field `action`"},
    {"telemetry_action_only", R"("command":"telemetry_control","action":"status")", {}, "missing field `source`"},
    {"telemetry_no_token", R"("command":"telemetry_control","action":"status","source":"pi")", {},
     "missing field `control_token`"},
    {"telemetry_bad_action", R"("command":"telemetry_control","action":"enable")", {},
     "unknown variant `enable`, expected one of `enable_telemetry`, `disable_telemetry`, `status`"},
    {"telemetry_bad_source", R"("command":"telemetry_control","source":"Codex","action":"status")", {}, kSources},
    {"value_error_before_missing", R"("command":"repair","dry_run":1)", {},
     "invalid type: integer `1`, expected a boolean"},
    {"diagnostics_default", R"("command":"diagnostics_collect")", cmd::DiagnosticsCollect{}, ""},
    {"diagnostics_null_approval", R"("command":"diagnostics_collect","upload":true,"upload_approval":null)",
     cmd::DiagnosticsCollect{true, std::nullopt, std::nullopt}, ""},
    {"approval_empty", R"("command":"diagnostics_collect","upload_approval":{})", {}, "missing field `approved`"},
    {"approval_half", R"("command":"diagnostics_collect","upload_approval":{"approved":true})", {},
     "missing field `retention_disclosure_accepted`"},
    {"approval_null_claim",
     R"("command":"diagnostics_collect","upload_approval":{"approved":true,"retention_disclosure_accepted":true,"support_claim":null})",
     cmd::DiagnosticsCollect{false, DiagnosticsUploadApproval{true, true, std::nullopt}, std::nullopt}, ""},
    {"approval_wrong_type", R"("command":"diagnostics_collect","upload_approval":[])", {},
     "invalid type: sequence, expected struct DiagnosticsUploadApproval"},
    // read queries
    {"costs_no_query", R"("command":"agent_costs","source":"codex")", cmd::AgentCosts{}, ""},
    {"costs_empty_query", R"("command":"agent_costs","query":{})", cmd::AgentCosts{}, ""},
    {"costs_null_query", R"("command":"agent_costs","query":null)", {},
     "invalid type: null, expected struct AgentCostsQuery"},
    {"recommendations_null_query", R"("command":"agent_recommendations","query":null)", {},
     "invalid type: null, expected struct AgentRecommendationsQuery"},
    {"recommendations_any_object", R"("command":"agent_recommendations","query":{"anything":1})",
     cmd::AgentRecommendations{}, ""},
    {"query_twice", R"("command":"agent_costs","query":{},"query":{})", {}, "duplicate field `query`"},
    {"days_null", R"("command":"agent_costs","query":{"days":null})", cmd::AgentCosts{}, ""},
    {"days_max", R"("command":"agent_costs","query":{"days":65535})", costs_days(65535), ""},
    {"days_over", R"("command":"agent_costs","query":{"days":65536})", {},
     "invalid value: integer `65536`, expected u16"},
    {"days_negative", R"("command":"agent_costs","query":{"days":-1})", {},
     "invalid value: integer `-1`, expected u16"},
    {"days_fraction", R"("command":"agent_costs","query":{"days":7.0})", {},
     "invalid type: floating point `7.0`, expected u16"},
    {"days_string", R"("command":"agent_costs","query":{"days":"7"})", {},
     "invalid type: string \"7\", expected u16"},
    {"days_twice", R"("command":"agent_costs","query":{"days":1,"days":1})", {}, "duplicate field `days`"},
    {"all_machines_null", R"("command":"agent_sessions","query":{"all_machines":null})", {},
     "invalid type: null, expected a boolean"},
    {"max_tokens_over", R"("command":"agent_context","query":{"max_tokens":4294967296})", {},
     "invalid value: integer `4294967296`, expected u32"},
    // Members no command reads are validated and dropped, wherever they stand.
    {"unknown_between_duplicates",
     R"("command":"verify","source":"pi","x":{"source":[1,{"y":null}]},"source":"codex")", {},
     "duplicate field `source`"},
    {"another_commands_key_ignored", R"("dry_run":{"deep":[[]]},"command":"verify","source":"pi")",
     cmd::Verify{SourceKind::Pi, false}, ""},
    {"escaped_key_is_the_key", R"("command":"detect","sourc\u0065":"codex")", cmd::Detect{SourceKind::Codex}, ""},
    {"escaped_tag", R"("command":"st\u0061tus","refresh_agent_status":true)", cmd::Status{true}, ""},
    {"spellings_skipped",
     R"("command":"agent_costs","query":{"startDate":"a","Start_Date":"b","start-date":"c","x":[{}]})",
     cmd::AgentCosts{}, ""},
};

// The lambda replaces googletest's numeric suffix with the row's name, giving for example
// `Commands/CommandRead.ReadsOrFailsWithTheExactMessage/detect_null`, so a single row can be
// picked with a filter and keeps its name when rows are added.
INSTANTIATE_TEST_SUITE_P(Commands, CommandRead, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One text that must be refused. Unlike a command row it carries the entire input and the full
// position, because envelope faults are reported where they occur and not at one common place.
struct EnvelopeCase {
    const char* name;
    std::string text;
    std::string error;  // full message, position included
    friend void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }
};

class EnvelopeRead : public ::testing::TestWithParam<EnvelopeCase> {};

// The text goes to the readers as it stands, without `env`, since here the envelope is the thing
// at fault. There is no success branch, so a row with valid input would fail.
TEST_P(EnvelopeRead, FailsWithTheExactMessage) {
    const auto& c = GetParam();
    auto r = read_both(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
}

// The version is judged as soon as its number has been read, so whichever fault comes first in the
// text wins. In `version_14` the digits end at column 40, and that is the reported position even
// when the command is unknown or, as in `version_wins_over_broken_tail`, the JSON stops short. In
// `earlier_type_first` the bad id at column 15 is met before the version and is reported instead.
// A missing envelope field is known only at the closing brace: column 20 for
// `{"command":"status"}`, where `request_id` is named ahead of `protocol_version`.
const EnvelopeCase kEnvelopeCases[] = {
    {"version_14", R"({"request_id":"r1","protocol_version":14,"command":"status"})",
     "unsupported local control protocol_version 14; expected 15 at line 1 column 40"},
    {"version_wins_over_unknown_command", R"({"request_id":"r1","protocol_version":14,"command":"nope"})",
     "unsupported local control protocol_version 14; expected 15 at line 1 column 40"},
    {"version_wins_over_missing_id", R"({"protocol_version":14})",
     "unsupported local control protocol_version 14; expected 15 at line 1 column 22"},
    {"version_wins_over_later_type", R"({"protocol_version":14,"request_id":5})",
     "unsupported local control protocol_version 14; expected 15 at line 1 column 22"},
    {"version_wins_over_broken_tail", R"({"protocol_version":0,"request_id":)",
     "unsupported local control protocol_version 0; expected 15 at line 1 column 21"},
    {"earlier_type_first", R"({"request_id":5,"protocol_version":14})",
     "invalid type: integer `5`, expected a string at line 1 column 15"},
    {"version_too_big", R"({"request_id":"r1","protocol_version":65536,"command":"status"})",
     "invalid value: integer `65536`, expected u16 at line 1 column 43"},
    {"version_negative", R"({"request_id":"r1","protocol_version":-1,"command":"status"})",
     "invalid value: integer `-1`, expected u16 at line 1 column 40"},
    {"version_fraction", R"({"request_id":"r1","protocol_version":15.0,"command":"status"})",
     "invalid type: floating point `15.0`, expected u16 at line 1 column 42"},
    {"version_string", R"({"request_id":"r1","protocol_version":"15","command":"status"})",
     "invalid type: string \"15\", expected u16 at line 1 column 42"},
    {"missing_both", R"({"command":"status"})", "missing field `request_id` at line 1 column 20"},
    {"missing_version", R"({"request_id":"r1","command":"status"})",
     "missing field `protocol_version` at line 1 column 38"},
    {"id_twice", R"({"request_id":"r1","request_id":"r1","protocol_version":15,"command":"status"})",
     "duplicate field `request_id` at line 1 column 31"},
    {"kind_case", R"({"request_id":"r1","protocol_version":15,"client_kind":"CLI","command":"status"})",
     "unknown variant `CLI`, expected one of `cli`, `companion_app`, `web_ui` at line 1 column 60"},
    {"owner_bad", R"({"request_id":"r1","protocol_version":15,"client_install_owner":"brew","command":"status"})",
     "unknown variant `brew`, expected one of `homebrew`, `hosted_installer`, `app_bundle`, `dev`, `unknown` at line 1 column 70"},
    {"top_level_array", R"([1])", "invalid type: sequence, expected struct LocalControlRequest at line 1 column 0"},
    {"second_value", R"({"request_id":"r1","protocol_version":15,"command":"status"} {})",
     "trailing characters at line 1 column 62"},
    // A member nobody reads is still checked whole.
    {"unknown_member_broken", R"({"request_id":"r1","protocol_version":15,"command":"status","x":[1,]})",
     "trailing comma at line 1 column 68"},
    {"unknown_member_bad_utf8", "{\"request_id\":\"r1\",\"protocol_version\":15,\"x\":\"\xff\",\"command\":\"status\"}",
     "invalid unicode code point at line 1 column 47"},
};

INSTANTIATE_TEST_SUITE_P(Envelope, EnvelopeRead, ::testing::ValuesIn(kEnvelopeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Members come in an unusual order, with the version last, an unknown member in between and
// whitespace around the object, to show that a valid request does not depend on layout.
TEST(ControlRequest, EnvelopeValuesAndWhitespace) {
    auto r = read_both(
        " \n{\"command\":\"status\",\"token\":\"\",\"request_id\":\"r1\",\"client_install_owner\":\"unknown\","
        "\"trace\":{\"a\":[1,2]},\"client_kind\":null,\"protocol_version\":15}\n  ");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->request_id, "r1");
    // An empty token is still a token and must not collapse into "absent"; the last check of this
    // test shows that null is what gives an unset one.
    EXPECT_EQ(r->token, std::optional<std::string>(""));
    EXPECT_EQ(r->client_kind, std::nullopt);
    // `unknown` is an accepted wire value with its own enumerator, unlike the null `client_kind`,
    // which leaves that field unset.
    EXPECT_EQ(r->client_install_owner, InstallOwner::Unknown);
    EXPECT_EQ(r->command, LocalControlCommand(cmd::Status{}));

    // An id with escapes is the text they stand for, in place as well.
    auto escaped = read_both(R"({"request_id":"r\u0031\/\n\ud83d\ude00","protocol_version":15,"command":"status"})");
    ASSERT_TRUE(escaped.has_value()) << escaped.error().message();
    EXPECT_EQ(escaped->request_id, "r1/\n\xF0\x9F\x98\x80");

    auto no_token = read_both(env(R"("token":null,"command":"status")"));
    ASSERT_TRUE(no_token.has_value());
    EXPECT_EQ(no_token->token, std::nullopt);
}

TEST(ControlRequest, CommandErrorsComeFromPastTheClosingBraceOnLaterLines) {
    const std::string text = "{\"request_id\":\"r1\",\n\"protocol_version\":15,\n\"command\":\"detect\"\n}";
    auto r = read_both(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "missing field `source` at line 4 column 1");
}

// `text` serves two purposes: it is the exact output expected from the writer and the input that
// must read back as `request`.
struct WriteCase {
    const char* name;
    LocalControlRequest request;
    std::string text;
    friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

// Sets the client kind and leaves the token and install owner unset. No version is set either, yet
// the expected texts hold `"protocol_version":15`.
LocalControlRequest cli(std::string id, LocalControlCommand command) {
    LocalControlRequest r;
    r.request_id = std::move(id);
    r.client_kind = LocalClientKind::Cli;
    r.command = std::move(command);
    return r;
}

// `support_claim` is left unset, and the expected text has no such key inside `upload_approval`;
// an unset option is dropped there, not written as null.
LocalControlRequest diagnostics_upload() {
    cmd::DiagnosticsCollect d;
    d.upload = true;
    d.upload_approval = DiagnosticsUploadApproval{true, true, std::nullopt};
    return cli("r9", d);
}

// Leaves every optional envelope field unset. The rows built on it show that such fields are
// omitted from the text: the `meter` row has only the id, the version and the command.
LocalControlRequest bare(LocalControlCommand command) {
    LocalControlRequest r;
    r.request_id = "r";
    r.command = std::move(command);
    return r;
}

// Sets all the optional envelope fields at once, which fixes their written order: token, client
// kind and install owner come after the version and before the command.
LocalControlRequest full_envelope() {
    LocalControlRequest r = bare(cmd::AuthComplete{"c", "n"});
    r.token = "t";
    r.client_kind = LocalClientKind::CompanionApp;
    r.client_install_owner = InstallOwner::Homebrew;
    return r;
}

// Sets only the required fields, so that the row shows the unset ones, from `key_id` to
// `ingest_key`, written out as explicit nulls.
LocalControlRequest telemetry() {
    cmd::TelemetryControl t;
    t.action = TelemetryControlAction::EnableTelemetry;
    t.source = SourceKind::ClaudeCode;
    t.control_token = "ct";
    return bare(t);
}

// With just the limit set, the row shows that other unset query options are left out, while
// `all_machines` is written even when false.
LocalControlRequest sessions_limit() {
    cmd::AgentSessions s;
    s.query.limit = 50;
    return bare(s);
}

LocalControlRequest costs_day() {
    cmd::AgentCosts c;
    c.query.days = 30;
    c.query.bucket = "day";
    return bare(c);
}

// Unset options are not written alike everywhere, and the rows record which way each command goes.
// `setup`, `telemetry_control` and `agent_status_refresh` write null, whereas query members, the
// upload approval and the envelope leave the key out. Since the comparison is byte for byte,
// changing a key's order or swapping an omission for a null fails the row, even where the reader
// would accept both forms.
const WriteCase kWriteCases[] = {
    {"status", cli("r1", cmd::Status{}),
     R"({"request_id":"r1","protocol_version":15,"client_kind":"cli","command":"status","refresh_agent_status":false})"},
    {"verify", cli("r7", cmd::Verify{SourceKind::Codex, false}),
     R"({"request_id":"r7","protocol_version":15,"client_kind":"cli","command":"verify","source":"codex","repair":false})"},
    {"setup", cli("r8", cmd::Setup{}),
     R"({"request_id":"r8","protocol_version":15,"client_kind":"cli","command":"setup","sources":[],"claim_code":null,"setup_run_id":null,"api_base_url":null})"},
    {"diagnostics", diagnostics_upload(),
     R"({"request_id":"r9","protocol_version":15,"client_kind":"cli","command":"diagnostics_collect","upload":true,"upload_approval":{"approved":true,"retention_disclosure_accepted":true}})"},
    {"meter", bare(cmd::PersonalMeterLocalSnapshot{}),
     R"({"request_id":"r","protocol_version":15,"command":"personal_meter_local_snapshot"})"},
    {"refresh", bare(cmd::AgentStatusRefresh{}),
     R"({"request_id":"r","protocol_version":15,"command":"agent_status_refresh","source":null})"},
    {"envelope", full_envelope(),
     R"({"request_id":"r","protocol_version":15,"token":"t","client_kind":"companion_app","client_install_owner":"homebrew","command":"auth_complete","claim_code":"c","nonce":"n"})"},
    {"telemetry", telemetry(),
     R"({"request_id":"r","protocol_version":15,"command":"telemetry_control","action":"enable_telemetry","source":"claude_code","control_token":"ct","key_id":null,"organization_id":null,"otlp_endpoint":null,"ingest_key":null})"},
    {"costs", costs_day(),
     R"({"request_id":"r","protocol_version":15,"command":"agent_costs","query":{"days":30,"bucket":"day","all_machines":false}})"},
    {"sessions", sessions_limit(),
     R"({"request_id":"r","protocol_version":15,"command":"agent_sessions","query":{"limit":50,"all_machines":false}})"},
    {"impact", bare(cmd::AgentProviderImpact{}),
     R"({"request_id":"r","protocol_version":15,"command":"agent_provider_impact","query":{}})"},
    {"uninstall", bare(cmd::Uninstall{}), R"({"request_id":"r","protocol_version":15,"command":"uninstall"})"},
};

class RequestWrite : public ::testing::TestWithParam<WriteCase> {};

// The expected text, not the writer's output, is what gets read back. Each direction is therefore
// checked against the same fixed bytes, and a matching mistake in writer and reader cannot cancel
// out.
TEST_P(RequestWrite, WritesExactBytesAndReadsBackEqual) {
    const auto& c = GetParam();
    EXPECT_EQ(write_local_control_request(c.request), c.text);
    auto back = read_both(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.request);
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestWrite, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every alternative survives the writer and the reader, with its wire name.
template <std::size_t... I>
void round_trip_all(std::index_sequence<I...>) {
    (
        [] {
            // Builds alternative `I` with default field values, so each command type has to be
            // default-constructible. The body sits in a lambda because a failed ASSERT returns
            // from the enclosing function; here it leaves only the current command, and the fold
            // goes on to the next one.
            LocalControlRequest r = bare(LocalControlCommand(std::in_place_index<I>));
            const std::string text = write_local_control_request(r);
            // `kCommandNames` is indexed by position in the variant, so the two must keep the same
            // order. Swapping two entries in just one of them shows up here.
            EXPECT_THAT(text, HasSubstr("\"command\":\"" + std::string(kCommandNames[I]) + "\"")) << text;
            auto back = read_local_control_request(text);
            ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
            // Only the kind of command is compared, not its fields; the rows of `kWriteCases`
            // check field values.
            EXPECT_EQ(back->command.index(), I) << text;
        }(),
        ...);
}

TEST(ControlRequest, EveryCommandRoundTrips) {
    // The index range comes from the variant's size, so a newly added alternative is covered
    // without touching this test.
    round_trip_all(std::make_index_sequence<std::variant_size_v<LocalControlCommand>>{});
}

// The secrets share the word SECRET and differ in their number, so one search covers them all and
// a failure's output shows which one got through. The first half checks printed requests and
// commands, the second half the reader's error messages.
TEST(ControlRequest, PrinterAndReaderErrorsNeverShowSecrets) {
    cmd::TelemetryControl t;
    t.control_token = "ctl-SECRET-1";
    t.ingest_key = "ingest-SECRET-2";
    LocalControlRequest r = bare(t);
    r.token = "tok-SECRET-3";
    std::ostringstream os;
    os << r << ' ' << bare(cmd::AuthComplete{"claim-SECRET-4", "nonce-SECRET-5"});
    cmd::Setup setup;
    setup.claim_code = "setup-SECRET-6";
    // Commands are also printed on their own through googletest, since that is the route a failed
    // comparison of two commands takes to the test log.
    os << ' ' << ::testing::PrintToString(LocalControlCommand(t)) << ' '
       << ::testing::PrintToString(LocalControlCommand(cmd::AuthComplete{"claim-SECRET-7", "nonce-SECRET-8"})) << ' '
       << ::testing::PrintToString(LocalControlCommand(setup));
    EXPECT_THAT(os.str(), Not(HasSubstr("SECRET"))) << "printer leaked";
    // Keeps the check above from passing for the wrong reason: empty output or a plain dump of
    // bytes would not contain the word either.
    EXPECT_THAT(os.str(), HasSubstr("auth_complete{<redacted>}")) << "printer not used";

    // A fault after the secrets: the message names the fault only.
    const std::string texts[] = {
        env(R"("token":"tok-SECRET","command":"auth_complete","claim_code":"claim-SECRET","nonce":"nonce-SECRET","claim_code":"x")"),
        env(R"("command":"telemetry_control","control_token":"ctl-SECRET","ingest_key":"ingest-SECRET","action":"on")"),
        env(R"("token":"tok-SECRET","command":"status","refresh_agent_status":null)"),
        // A secret given with the wrong type is named by its kind only.
        env(R"("command":"telemetry_control","control_token":98765432109,"action":"status","source":"pi")"),
        env(R"("command":"auth_complete","claim_code":["SECRET"],"nonce":"n")"),
        env(R"("command":"telemetry_control","ingest_key":true,"action":"status","source":"pi","control_token":"c")"),
        R"({"request_id":"r","protocol_version":15,"token":12345678901,"command":"status"})",
    };
    // Each text must fail to read, since only an error has a message to search. The values
    // searched for below stand in for mistyped secrets, which are numbers or a boolean and so
    // cannot carry the marker word.
    for (const auto& text : texts) {
        auto back = read_local_control_request(text);
        ASSERT_FALSE(back.has_value());
        const std::string message = back.error().message();
        EXPECT_THAT(message, Not(HasSubstr("SECRET"))) << "reader error leaked";
        for (const char* value : {"98765432109", "12345678901", "true"})
            EXPECT_THAT(message, Not(HasSubstr(value))) << "reader error leaked";
    }
}

// The token and the claim code hold secrets, so a wrong type is described as "number" without the
// digits, where an ordinary field gives "integer `7`". The position is still the one used for
// command errors.
TEST(ControlRequest, MistypedSecretIsNamedByItsKind) {
    const std::string text = env(R"("command":"auth_complete","claim_code":7,"nonce":"n")");
    auto r = read_both(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid type: number, expected a string" + at_end(text));
    // Fields that hold no secret keep the reader's full message.
    auto other = read_both(env(R"("command":"setup_answer","source":"pi","answer_type":7)"));
    ASSERT_FALSE(other.has_value());
    EXPECT_THAT(other.error().message(), HasSubstr("invalid type: integer `7`, expected a string"));
}

// An unknown member is validated where it stands and never kept: 32 MiB of
// numbers (16 million values, gigabytes as a value tree) read within a small
// fraction of their own size in extra memory.
TEST(ControlRequest, UnknownMembersCostNoMoreThanTheirOwnBytes) {
    // Each value takes two bytes, `[0` first and then `,0`, so 33554432 bytes hold 16777216 zeros
    // before the closing bracket is added.
    std::string numbers = "[0";
    numbers.reserve(32u << 20);
    while (numbers.size() < (32u << 20)) numbers += ",0";
    numbers += "]";
    // The array appears twice, as a direct member and one level down inside `y`. `command` follows
    // the first copy and `source` the second, so the reader has to get past both before it can
    // give the right answer.
    const std::string text = env(R"("x":)" + numbers + R"(,"command":"detect","y":{"z":)" + numbers + R"(},"source":"pi")");
    // The text is built outside the lambda, leaving only the read inside it. The limit of 8388608
    // is about an eighth of the text, which is over 67108864 bytes long, so even one copy of
    // either array would not fit. The lambda also checks the parsed command, so a reader that gave
    // up early would not count as a success.
    EXPECT_TRUE(krelo::testing::runs_within_memory(8u << 20, [&] {
        auto r = read_local_control_request(text);
        return r && r->command == LocalControlCommand(cmd::Detect{SourceKind::Pi});
    }));
}

TEST(ControlRequest, DeepNestingIsRefusedWithoutCrashing) {
    // The brackets balance, so the JSON is well formed and depth is the only reason to refuse it.
    // They sit in a member that `status` does not use, which shows that the limit holds for
    // skipped values too.
    std::string deep = env("\"command\":\"status\",\"x\":" + std::string(5000, '[') + std::string(5000, ']'));
    auto r = read_local_control_request(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("recursion limit exceeded")) << r.error().message();
}

}  // namespace
