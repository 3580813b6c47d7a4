// The uplink's shared pieces: base URL and machine id choice, the time text
// from the date tool, the machine icon file, the collector status body and
// the fixed phrases of the log lines.
#include "krelo-service/uplink/sync_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "krelo-core/clock.h"
#include "krelo-core/process_runner.h"
#include "krelo-core/tool_paths.h"
#include "krelo-service/backend/backend_http.h"
#include "service/uplink/uplink_fixture.h"

namespace krelo::service::uplink_test {
namespace {

using SyncSupport = UplinkTest;

// The order under test is connection.json, then KRELO_API_BASE_URL, then the built-in URL. Once
// connection.json parses, the variable is out of play, even when the stored URL is empty; a file
// that does not parse is treated as if it were absent.
TEST_F(SyncSupport, BaseUrlPrefersTheStoredConnection) {
    struct Case {
        const char* name;
        // None leaves connection.json absent for that case, which is a different input from a file
        // holding an empty URL or broken JSON.
        std::optional<std::string> connection;  // connection.json's text
        std::optional<std::string> env;
        std::string want;
    };
    const std::string builtin = builtin_backend_base_url();
    // The URL is spliced into the JSON text without escaping, so a case must pass text that is
    // already valid inside a JSON string. The first case uses this: its backslash and t reach the
    // parser as the JSON escape for a tab, so the decoded URL starts with a space and a tab that
    // have to be trimmed.
    auto connection = [](const std::string& url) {
        return R"({"setup_run_id":"run_1","setup_run_token_expires_at":"x","api_base_url":")" + url + "\"}";
    };
    // Trimming comes before the emptiness check: a variable of three blanks, or of a single slash,
    // has nothing left afterwards and gives the built-in URL instead of an empty one.
    const std::vector<Case> cases{
        {"connection trimmed and its slashes removed", connection(" \\thttp://127.0.0.1:9/api// "), "http://env.test",
         "http://127.0.0.1:9/api"},
        {"no connection: the variable without its slash", std::nullopt, "http://127.0.0.1:8/", "http://127.0.0.1:8"},
        {"no connection, blank variable", std::nullopt, "   ", builtin},
        {"no connection, variable only a slash", std::nullopt, "/", builtin},
        {"no connection, no variable", std::nullopt, std::nullopt, builtin},
        {"empty stored URL beats the variable", connection(""), "http://127.0.0.1:8", builtin},
        {"unparsable connection counts as none", std::string("{"), "http://127.0.0.1:7", "http://127.0.0.1:7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one support directory, so the previous case's file has to go first, or a
        // case without a connection would read the old one.
        fs::remove(support() / "connection.json");
        if (c.connection) write_file(support() / "connection.json", *c.connection);
        // The fixture has already set this variable to the fake backend's URL. Each case
        // overwrites it, and none has to clear it, or the last built-in case would see the fake
        // backend instead.
        env_.set("KRELO_API_BASE_URL", c.env);
        EXPECT_EQ(snapshot_api_base_url(), c.want);
    }
}

// A non-empty bound id wins and is passed on byte for byte, blanks included. An empty or absent
// one falls back to machine.json, where a missing file or an empty id means "no id", while a file
// that does not parse is an error.
TEST_F(SyncSupport, MachineIdFromTheBindingElseMachineJson) {
    struct Case {
        const char* name;
        std::optional<std::string> bound;
        std::optional<std::string> machine_json;
        // Three results share this field: an id, none for a successful call that found no id, and
        // the word "error" as a marker that the call itself must fail.
        std::optional<std::string> want;  // none: no id; "error" for an error
    };
    const std::string machine = R"({"machine_id":"krm_from_file_000000000000","installation_id":"kri_x"})";
    // The first case pairs a bound id with a machine.json that cannot be parsed. Reading the file
    // would end in an error, so getting the id back shows that the file was left alone.
    const std::vector<Case> cases{
        {"bound id unchanged, file not read", " krm_bound ", std::string("{"), " krm_bound "},
        {"empty bound id reads the file", "", machine, "krm_from_file_000000000000"},
        {"absent bound id reads the file", std::nullopt, machine, "krm_from_file_000000000000"},
        {"no file: no id", std::nullopt, std::nullopt, std::nullopt},
        {"empty id in the file: no id", std::nullopt, R"({"machine_id":"","installation_id":"kri_x"})", std::nullopt},
        {"unreadable file: its error", std::nullopt, std::string("["), "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(support() / "machine.json");
        if (c.machine_json) write_file(support() / "machine.json", *c.machine_json);
        RelayDeviceCredentials credentials;
        credentials.binding.device_id = "dev_1";
        credentials.binding.machine_id = c.bound;
        auto id = snapshot_machine_id(credentials);
        if (c.want == "error") {
            ASSERT_FALSE(id);
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix check; whatever follows the prefix in the message is left open.
            EXPECT_EQ(id.error().chain().front().rfind("parse machine binding ", 0), 0u) << id.error().message();
            // The parse message fits none of the fixed phrases, so the text meant for the log is
            // the general one and carries no detail of the file.
            EXPECT_EQ(safe_error(id.error()), "sync failed");
            continue;
        }
        ASSERT_TRUE(id) << id.error().message();
        // The result holds an optional id, so this line also covers the cases that want none: the
        // call succeeds and both sides are empty.
        EXPECT_EQ(*id, c.want);
    }
}

// The tool's output counts only if something readable is left after trimming; otherwise the text
// is the epoch, 1970-01-01T00:00:00Z. Callers thus get a well-formed time even when the tool is
// missing or prints nothing.
TEST_F(SyncSupport, TimeTextFromTheDateTool) {
    struct Case {
        const char* name;
        std::optional<std::string> script;  // none: a tool that does not exist
        std::string want;
    };
    // The first script prints only when called with -u and exactly this format. Any other
    // arguments would leave the output empty and the case would end at the epoch, so it checks the
    // command line as well as the trimming.
    const std::vector<Case> cases{
        {"a time and a newline", "#!/bin/sh\n[ \"$1\" = -u ] && [ \"$2\" = '+%Y-%m-%dT%H:%M:%SZ' ] && "
                                 "echo ' 2026-02-03T04:05:06Z'\n",
         "2026-02-03T04:05:06Z"},
        {"nothing, exit 0", "#!/bin/sh\nexit 0\n", "1970-01-01T00:00:00Z"},
        {"only blanks, exit 1", "#!/bin/sh\necho '   '\nexit 1\n", "1970-01-01T00:00:00Z"},
        {"not UTF-8", "#!/bin/sh\nprintf '\\377\\376'\n", "1970-01-01T00:00:00Z"},
        {"missing tool", std::nullopt, "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path tool = root_ / "date-tool";
        fs::remove(tool);
        if (c.script) {
            write_file(tool, *c.script);
            // A file written through a stream is not executable, so without this step the scripts
            // could not be run and the first case would fail.
            fs::permissions(tool, fs::perms::owner_all);
        }
        // The override lasts for one turn of the loop, so the check after the loop reaches the
        // real tool again. In the last case the path points to a file that was just removed.
        core::ScopedToolPath date(core::Tool::Date, tool.string());
        EXPECT_EQ(current_rfc3339(), c.want);
    }
    // The real tool gives today's time.
    EXPECT_EQ(current_rfc3339().size(), std::string("2026-01-01T00:00:00Z").size());
    // Refused because the daemon is ending: the time is taken in process.
    core::ScopedClock clock([] { return std::int64_t{1'767'225'600} * 1'000'000'000; });
    // The faked clock counts nanoseconds: 1,767,225,600 seconds times 1,000,000,000 is midnight
    // UTC on 2026-01-01 and still fits in 64 signed bits. Getting that fixed date back shows that
    // the time came from this clock and not from the tool.
    core::ScopedTerminationBegunForTesting ending;
    EXPECT_EQ(current_rfc3339(), "2026-01-01T00:00:00Z");
}

// The file's members are in alphabetical order without spaces, absent values are written as null
// rather than left out, and quotes inside an id are escaped. The expected strings compare whole
// files, so a change in any of this shows up.
TEST_F(SyncSupport, MachineIconFileIsCompactAndSorted) {
    AgentStatusSnapshotUploadResponse answer;
    answer.machine_id = "krm_\"x\"";
    answer.machine_icon_version = 7;
    persist_machine_icon(answer);
    EXPECT_EQ(read_file(support() / "machine_icon.json"), R"({"icon_url":null,"icon_version":7,"machine_id":"krm_\"x\""})");
    answer.machine_icon_url = "https://icons.test/a.png";
    // The second write replaces the file as a whole: the version turns to null and the 7 from the
    // first write is not kept.
    answer.machine_icon_version.reset();
    persist_machine_icon(answer);
    EXPECT_EQ(read_file(support() / "machine_icon.json"),
              R"({"icon_url":"https://icons.test/a.png","icon_version":null,"machine_id":"krm_\"x\""})");

    // A missing support directory is not created and nothing fails.
    env_.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (root_ / "gone").string());
    persist_machine_icon(answer);
    EXPECT_FALSE(fs::exists(root_ / "gone"));
}

// One report is reused and only its outcome changes, so differences between the three requests
// come from the outcome alone. The failure count is 1 for a failed outcome and 0 for the other
// two.
TEST(SnapshotStatusFromReport, EachOutcomeFillsItsFields) {
    CollectorStatusReport report;
    report.source = protocol::SourceKind::ClaudeCode;
    report.machine_id = "m";
    report.started_at = "2026-01-01T00:00:00Z";
    report.backfill_window_days = 30;
    report.backfill_file_limit = 10000;
    report.uploaded_count = 4;

    // A disabled collector is not a failing one: the reason is filled, but there is neither a
    // success time nor a counted failure.
    report.outcome = CollectorStatusOutcome::disabled("disabled_by_admin");
    auto disabled = snapshot_status_request(report, "2026-01-01T00:01:00Z");
    EXPECT_FALSE(disabled.enabled);
    EXPECT_EQ(disabled.disabled_reason, "disabled_by_admin");
    EXPECT_FALSE(disabled.last_success_at);
    EXPECT_EQ(disabled.consecutive_failures, 0u);

    report.outcome = CollectorStatusOutcome::failed("scan_error", "local snapshot scan failed");
    auto failed = snapshot_status_request(report, "2026-01-01T00:01:00Z");
    EXPECT_TRUE(failed.enabled);
    EXPECT_FALSE(failed.disabled_reason);
    EXPECT_FALSE(failed.last_success_at);
    EXPECT_EQ(failed.last_error_code, "scan_error");
    EXPECT_EQ(failed.last_error_message, "local snapshot scan failed");
    EXPECT_EQ(failed.consecutive_failures, 1u);

    // The time passed as second argument appears twice, as the end of the scan and as the last
    // success. Counts that the report never set are sent as 0, and the members keep a fixed order
    // that is not alphabetical.
    report.outcome = CollectorStatusOutcome::success();
    auto success = snapshot_status_request(report, "2026-01-01T00:01:00Z");
    EXPECT_EQ(protocol::to_compact_json(success),
              R"({"schema_version":5,"source":"claude_code","machine_id":"m","enabled":true,"disabled_reason":null,)"
              R"("last_scan_started_at":"2026-01-01T00:00:00Z","last_scan_finished_at":"2026-01-01T00:01:00Z",)"
              R"("last_success_at":"2026-01-01T00:01:00Z","last_error_code":null,"last_error_message":null,)"
              R"("last_uploaded_count":4,"last_scanned_session_count":0,"last_scanned_file_count":0,)"
              R"("last_backfill_window_days":30,"last_backfill_file_limit":10000,"last_discovered_file_count":0,)"
              R"("last_skipped_file_count_due_to_limit":0,"last_scan_cap_hit":false,"consecutive_failures":0,)"
              R"("next_retry_at":null,"collector_version":"0.1.0","parser_version":"claude_code_jsonl:v8"})");
}

TEST(SafeError, FirstMatchingPatternOfTheOutermostMessage) {
    struct Case {
        protocol::Error error;
        std::string_view phrase;
    };
    // The second argument becomes the outermost message, the one that picks the phrase; the first
    // stays beneath it as the cause.
    auto wrapped = [](std::string inner, std::string outer) { return protocol::Error(std::move(inner)).context(std::move(outer)); };
    // Matching is case-sensitive and looks at the outermost message only. "scan local snapshots"
    // gives its own phrase when outermost, but beneath "local snapshot sync failed for 3
    // source(s)" it yields the general "sync failed". Details such as paths, host names and HTTP
    // codes do not get into the phrase.
    const std::vector<Case> cases{
        {protocol::Error("relay device binding is missing"), "relay device credentials are unavailable"},
        {protocol::Error("relay device secret is missing: control token is missing"),
         "relay device credentials are unavailable"},
        {protocol::Error("machine identity is missing"), "machine identity is unavailable"},
        {protocol::Error("local health machine identity does not match registered device"),
         "machine identity is unavailable"},
        {wrapped("http://h: refused", "issue relay token failed"), "relay token request failed"},
        {protocol::Error("backend rejected local health projection: HTTP 422"), "local health projection rejected"},
        {protocol::Error("backend rejected local health authorization: HTTP 401"),
         "local health authorization rejected"},
        {wrapped("x", "get activity hint failed"), "activity hint request failed"},
        {wrapped("x", "upload agent status failed"), "agent status upload failed"},
        {protocol::Error("agent status upload failed for 2 source(s)"), "agent status upload failed"},
        {wrapped("no such file", "scan local snapshots"), "local snapshot scan failed"},
        {wrapped("x", "upload local snapshots"), "local snapshot upload failed"},
        {wrapped("x", "upload snapshot batch failed"), "local snapshot upload failed"},
        {wrapped("x", "report snapshot status failed"), "local collector status upload failed"},
        {wrapped("scan local snapshots", "local snapshot sync failed for 3 source(s)"), "sync failed"},
        {protocol::Error("Relay Device binding is missing"), "sync failed"},
        {wrapped("x", "parse relay token response failed"), "sync failed"},
        {wrapped("backend rejected snapshot batch authorization: HTTP 401",
                 "backend rejected snapshot batch authorization"),
         "sync failed"},
        {protocol::Error("create backfill temp /x"), "sync failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_error(c.error), c.phrase) << c.error.message();
}

TEST(RegisteredSources, InTheFixedOrderByExactName) {
    core::LocalDeviceBinding b;
    // Only "pi" and "codex" are exact names here. A capital letter, a hyphen or a leading blank
    // makes an entry unknown, and unknown entries are skipped without an error. The result lists
    // Codex before Pi although the binding has them the other way round.
    b.sources = {"pi", "Codex", "claude-code", "codex", " pi", "cursor"};
    EXPECT_EQ(registered_sources(b), (std::vector{protocol::SourceKind::Codex, protocol::SourceKind::Pi}));
    b.sources = {};
    EXPECT_TRUE(registered_sources(b).empty());
}

}  // namespace
}  // namespace krelo::service::uplink_test
