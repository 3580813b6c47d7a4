// The "status" answer and `krelo-service status`, driven through the real
// program in a temporary support directory.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "krelo-core/account_store.h"
#include "krelo-core/lifecycle.h"
#include "krelo-service/lifecycle/macos_service.h"
#include "protocol/account_records.h"
#include "protocol/codec.h"
#include "protocol/json/reader.h"
#include "protocol/source_health.h"
#include "support/daemon_process.h"
#include "support/json_checks.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;
namespace p = krelo::protocol;
using p::json::Value;
using krelo::testing::DaemonProcess;

// Creates the parent directories first, since an ofstream does not. The stream is a temporary, so
// the text is flushed and the file closed before the function returns, and a daemon started
// afterwards reads it whole.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A connected account and a stored codex record that the daemon reloads.
void store_connected_account_and_codex(const DaemonProcess& daemon) {
    // The ids set here come back in several places of the status: usr_1 as the projection's
    // user_id, the heartbeat's account_id and the source's expected_account_id, org_1 as org_id.
    p::LocalAccountBinding account;
    account.state = p::LocalAccountState::Connected;
    account.user = p::LocalAccountUser{"usr_1", "a@example.test", std::nullopt};
    account.organization = p::LocalAccountOrganization{"org_1", "Org"};
    write_file(daemon.support_dir() / "account.json", p::to_pretty_json(account));

    krelo::core::LocalSourceState state;
    // Comes back as the source's connected_at. It differs from last_seen_at below, so a mix-up of
    // the two would show.
    state.first_seen_at = "2026-01-02T03:04:05Z";
    p::SourceHealth codex;
    codex.source = p::SourceKind::Codex;
    codex.state = p::SourceState::Healthy;
    codex.grade = p::HealthGrade::Ok;
    codex.last_seen_at = "2026-01-03T00:00:00Z";
    state.last_health = codex;
    write_file(daemon.support_dir() / "sources" / "codex-state.json", p::to_pretty_json(state));
    // A record filed under another source's name is not that source's health.
    krelo::core::LocalSourceState stray;
    // Copies the healthy codex record and changes just the source, so the mismatch with the file
    // name pi-state.json is the one reason to drop it.
    p::SourceHealth claude = codex;
    claude.source = p::SourceKind::ClaudeCode;
    stray.last_health = claude;
    write_file(daemon.support_dir() / "sources" / "pi-state.json", p::to_pretty_json(stray));
}

// Follows object keys downward and returns a reference into the given tree, so the tree must
// outlive the result. A missing key records a failure without ending the test; the caller then
// goes on with a null value.
const Value& at(const Value& v, std::initializer_list<const char*> path) {
    const Value* cur = &v;
    for (const char* key : path) {
        cur = cur->find(key);
        if (cur == nullptr) {
            ADD_FAILURE() << "missing " << key;
            // Static because a reference to it is returned and must stay valid after the call.
            static const Value none;
            return none;
        }
    }
    return *cur;
}

using krelo::testing::keys_sorted;

// Sends three requests to one running daemon. Besides the fields, it checks how the stored files,
// the environment and the request each show up in the answer, and that a caller without a token
// gets an error in place of a status.
TEST(DaemonStatus, StatusOverTheSocketAnswersTheTreeWithItsProjection) {
    DaemonProcess daemon;
    // Becomes the machine's display name. It is set before start, since a process receives its
    // environment when it is launched.
    daemon.env()["HOSTNAME"] = "test-host";
    store_connected_account_and_codex(daemon);
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();

    struct Case {
        const char* name;
        const char* command;
        bool with_token;
        bool ok;
        const char* code;
        bool adjusted;  // "status" completes the state's status once more; "auth_status" does not
    };
    const Case cases[] = {
        {"status with the token", "status", true, true, "", true},
        {"auth_status with the token", "auth_status", true, true, "", false},
        {"status without a token or trusted peer", "status", false, false, "local_client_not_trusted", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Carries its own trailing comma, so leaving the token out still gives well-formed JSON.
        std::string token = c.with_token ? R"("token":")" + daemon.control_token() + R"(",)" : "";
        // Names "dev" as the client's install owner, which the client_owner check below looks for.
        auto answer = p::json::parse(daemon.request(R"({"request_id":"r1","protocol_version":15,)" + token +
                                                    R"("client_install_owner":"dev","command":")" + c.command + R"("})"));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(at(*answer, {"ok"}).as_bool(), c.ok);
        // A refusal carries no status to look at, so the rest of the loop body is skipped and the
        // row's adjusted value goes unused.
        if (!c.ok) {
            EXPECT_EQ(at(*answer, {"error", "code"}).as_string(), c.code);
            continue;
        }
        const Value& s = at(*answer, {"payload"});
        EXPECT_TRUE(keys_sorted(s));
        EXPECT_EQ(at(s, {"protocol_version"}).as_u64(), 15u);
        // rfind with position 0 can match at the start alone, so this is a prefix test; the rest
        // of the id is left open.
        EXPECT_EQ(at(s, {"machine", "machine_id"}).as_string().rfind("krm_", 0), 0u);
        EXPECT_EQ(at(s, {"machine", "display_name"}).as_string(), "test-host");
        EXPECT_EQ(at(s, {"account", "state"}).as_string(), "connected");
        EXPECT_EQ(at(s, {"daemon"}).as_string(), "running");
        // Only the extra completion done for "status" takes over the owner named in the request.
        // "auth_status" receives the same field but still answers "unknown".
        EXPECT_EQ(at(s, {"service_owner", "client_owner"}).as_string(), c.adjusted ? "dev" : "unknown");

        const auto& sources = at(s, {"sources"}).as_array();
        // Fatal, because the checks below index the first source. A second entry would mean that
        // the claude record stored in pi-state.json had been accepted.
        ASSERT_EQ(sources.size(), 1u) << "only the codex file holds its own source";
        EXPECT_EQ(at(sources[0], {"source"}).as_string(), "codex");
        EXPECT_EQ(at(sources[0], {"descriptor", "display_name"}).as_string(), "Codex");
        EXPECT_EQ(at(sources[0], {"descriptor", "operations"}).as_array().size(), 8u);
        EXPECT_EQ(at(sources[0], {"account_binding", "expected_account_id"}).as_string(), "usr_1");
        EXPECT_EQ(at(sources[0], {"connected_at"}).as_string(), "2026-01-02T03:04:05Z");

        const Value& h = at(s, {"canonical_health"});
        EXPECT_EQ(at(h, {"overall", "state"}).as_string(), "healthy");
        EXPECT_EQ(at(h, {"user_id"}).as_string(), "usr_1");
        EXPECT_EQ(at(h, {"org_id"}).as_string(), "org_1");
        EXPECT_EQ(at(h, {"account", "state"}).as_string(), "connected");
        EXPECT_EQ(at(h, {"account", "device_state"}).as_string(), "active");
        EXPECT_EQ(at(h, {"sources"}).as_array().size(), 1u);
        // The projection names sources by a derived id: "src_" followed by the wire name.
        EXPECT_EQ(at(at(h, {"sources"}).as_array()[0], {"source_id"}).as_string(), "src_codex");
        EXPECT_TRUE(at(h, {"blockers"}).as_array().empty());
        // Built by the state, and for "status" completed once more: one runtime event each time.
        const std::uint64_t runs = c.adjusted ? 2 : 1;
        const auto& events = at(s, {"local_health_events"}).as_array();
        ASSERT_EQ(events.size(), runs);
        // The number in the event id matches the revision: after two completions the last event is
        // evt_runtime_observed_2 and the revision is 2.
        EXPECT_EQ(at(events.back(), {"event_id"}).as_string(), "evt_runtime_observed_" + std::to_string(runs));
        EXPECT_EQ(at(h, {"revision"}).as_u64(), runs);
        EXPECT_EQ(at(s, {"runtime_heartbeat", "schema_version"}).as_string(), "machine_runtime_heartbeat.v1");
        EXPECT_EQ(at(s, {"runtime_heartbeat", "account_id"}).as_string(), "usr_1");
        // The projection has to carry the time of the status around it, even after the second
        // completion.
        EXPECT_EQ(at(h, {"computed_at"}).as_string(), at(s, {"generated_at"}).as_string());
    }
}

// Runs the program to its end with no daemon started, so the state is built from the stored files
// within that one process.
TEST(DaemonStatus, StatusCommandPrintsTheStateWithoutADaemon) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool json;
    };
    // Calling the program without a subcommand gives the same JSON as "status --json"; plain
    // "status" gives one line for people.
    const Case cases[] = {
        {"status --json", {"status", "--json"}, true},
        {"no subcommand", {}, true},
        {"status", {"status"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new process and support directory for each row, so files made by one run can't satisfy
        // the next.
        DaemonProcess daemon;
        daemon.env()["HOSTNAME"] = "test-host";
        store_connected_account_and_codex(daemon);
        ASSERT_EQ(daemon.run(c.args), 0) << daemon.stderr_text();
        std::string out = daemon.stdout_text();
        // A one-shot status also leaves a machine record and a control token behind; the setup
        // above writes neither of them.
        EXPECT_TRUE(fs::exists(daemon.support_dir() / "machine.json"));
        EXPECT_TRUE(fs::exists(daemon.support_dir() / "control-token"));
        if (!c.json) {
            EXPECT_EQ(out, "krelo-service running for test-host\n");
            continue;
        }
        // The printed form is indented and starts with protocol_version, so its members are not
        // sorted, unlike the payload sent over the socket.
        EXPECT_EQ(out.rfind("{\n  \"protocol_version\": 15,\n", 0), 0u) << out.substr(0, 80);
        EXPECT_EQ(out.back(), '\n');
        auto tree = p::json::parse(out);
        ASSERT_TRUE(tree.has_value());
        EXPECT_EQ(at(*tree, {"account", "state"}).as_string(), "connected");
        EXPECT_EQ(at(*tree, {"canonical_health", "overall", "state"}).as_string(), "healthy");
        EXPECT_EQ(at(*tree, {"sources"}).as_array().size(), 1u);
        // The output may be pasted elsewhere, so the control token must not appear anywhere in it.
        EXPECT_THAT(out, Not(HasSubstr(daemon.control_token())));
    }
}

// Tells apart the files the program can't run without from those it can: an unreadable account or
// connection binding ends it with status 1, while an unreadable device binding leaves a warning
// and a successful exit.
TEST(DaemonStatus, StoredFilesDecideStartUp) {
    struct Case {
        const char* name;
        const char* file;
        const char* text;
        int exit_status;
        const char* stderr_has;
    };
    // "[]" is well-formed JSON of the wrong shape, so the connection row fails on the content and
    // not on the syntax.
    const Case cases[] = {
        {"corrupt account binding", "account.json", "{", 1, "Error: parse account binding"},
        {"corrupt connection binding", "connection.json", "[]", 1, "Error: parse connection binding"},
        {"corrupt device binding only warns", "device.json", "{", 0,
         "warning: failed to load relay device source cache: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonProcess daemon;
        write_file(daemon.support_dir() / c.file, c.text);
        EXPECT_EQ(daemon.run({"status", "--json"}), c.exit_status);
        EXPECT_THAT(daemon.stderr_text(), HasSubstr(c.stderr_has)) << daemon.stderr_text();
        // Expected in the failing rows too, so the machine record has to be written before a bad
        // binding ends the run.
        EXPECT_TRUE(fs::exists(daemon.support_dir() / "machine.json"));
    }
}

// Combines stored health records with the sources listed in device.json. A listed source without a
// usable record still appears, as "verifying".
TEST(DaemonStatus, RegisteredDeviceSourcesAppearForAConnectedAccount) {
    DaemonProcess daemon;
    store_connected_account_and_codex(daemon);
    // Four names are listed but three sources come out: codex merges with its stored record
    // instead of appearing twice, and cursor yields no entry.
    write_file(daemon.support_dir() / "device.json",
               R"({"device_id":"dev_1","sources":["codex","claude-code","cursor","pi"]})");
    ASSERT_EQ(daemon.run({"status", "--json"}), 0) << daemon.stderr_text();
    auto tree = p::json::parse(daemon.stdout_text());
    ASSERT_TRUE(tree.has_value());
    const auto& sources = at(*tree, {"sources"}).as_array();
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(at(sources[0], {"state"}).as_string(), "healthy");  // the stored codex record stays first
    // Listed, but without the device secret the credentials do not load.
    EXPECT_FALSE(at(sources[0], {"telemetry_configured"}).as_bool());
    EXPECT_EQ(at(sources[1], {"source"}).as_string(), "claude_code");
    // No accepted health record exists for it, because the claude record stored by the setup sits
    // in pi's file.
    EXPECT_EQ(at(sources[1], {"state"}).as_string(), "verifying");
    EXPECT_EQ(at(sources[1], {"config", "path_hint"}).as_string(), "~/.claude/settings.json");
    // The device list says "claude-code"; telemetry counts only the exact wire name.
    EXPECT_FALSE(at(sources[1], {"telemetry_configured"}).as_bool());
    EXPECT_EQ(at(sources[2], {"source"}).as_string(), "pi");
    // For pi the key is absent, which is different from the false reported for the two sources
    // before it.
    EXPECT_EQ(sources[2].find("telemetry_configured"), nullptr);
    // With codex alone the overall state is "healthy" in the tests above; the sources still
    // verifying are what lowers it here.
    EXPECT_EQ(at(*tree, {"canonical_health", "overall", "state"}).as_string(), "degraded");
    EXPECT_EQ(at(*tree, {"canonical_health", "overall", "next_action"}).as_string(), "finish_source_setup");
}

// Builds an agent from a property list on disk, a fake launchctl, both or neither, and checks that
// the inspection reaches the answer's owner fields and its blockers. The request names no client
// owner, so drift has to come from the agent itself.
TEST(DaemonStatus, StatusInspectsTheInstalledLaunchAgent) {
    struct Case {
        const char* name;
        const char* plist_program;    // nullptr: no property list under HOME
        const char* loaded_program;   // nullptr: no launchctl on PATH
        bool plist_exists;
        bool loaded;
        const char* plist_owner;
        const char* loaded_owner;
        bool drift;
        const char* repair;           // nullptr: none
    };
    // With both present, the loaded program decides the repair: a Homebrew file with the app's
    // program loaded asks to relaunch the app, not to restart the brew service.
    const Case cases[] = {
        {"Homebrew agent on disk, nothing loaded", "/opt/homebrew/bin/krelo-service", nullptr, true, false,
         "homebrew", "unknown", true, "brew services restart krelo"},
        {"agent loaded by the app, no file", nullptr, "/Applications/Krelo.app/Contents/MacOS/krelo-service", false,
         true, "unknown", "app_bundle", true, "quit and relaunch the Krelo app"},
        {"loaded program wins the repair over the file", "/opt/homebrew/bin/krelo-service",
         "/Applications/Krelo.app/Contents/MacOS/krelo-service", true, true, "homebrew", "app_bundle", true,
         "quit and relaunch the Krelo app"},
        {"nothing installed", nullptr, nullptr, false, false, "unknown", "unknown", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonProcess daemon;
        const fs::path home = daemon.root() / "home";
        if (c.plist_program) {
            // Uses the service's own writer and path function, so the file has the format and
            // place that the inspection looks for.
            auto config = krelo::service::LaunchAgentConfig::local_user_default(home, c.plist_program);
            ASSERT_TRUE(krelo::service::write_launch_agent(config, krelo::core::launch_agent_path(home)));
        }
        if (c.loaded_program) {
            // The fake answers "print" with a single program line. For other subcommands the test
            // in brackets fails and the script exits non-zero.
            write_file(daemon.root() / "bin" / "launchctl",
                       std::string("#!/bin/sh\n[ \"$1\" = print ] && echo 'program = ") + c.loaded_program + "'\n");
            // The file must be executable, or it can't be run as a command from PATH.
            fs::permissions(daemon.root() / "bin" / "launchctl", fs::perms(0755));
        }
        // The temporary directory comes first, so a fake launchctl is found before one in the
        // system directories.
        daemon.env()["PATH"] = (daemon.root() / "bin").string() + ":/usr/bin:/bin";
        ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
        auto answer = p::json::parse(daemon.request(R"({"request_id":"r1","protocol_version":15,"token":")" +
                                                    daemon.control_token() + R"(","command":"status"})"));
        ASSERT_TRUE(answer.has_value());
        const Value& owner = at(*answer, {"payload", "service_owner"});
        EXPECT_EQ(at(owner, {"plist_exists"}).as_bool(), c.plist_exists);
        EXPECT_EQ(at(owner, {"launchd_loaded"}).as_bool(), c.loaded);
        EXPECT_EQ(at(owner, {"plist_owner"}).as_string(), c.plist_owner);
        EXPECT_EQ(at(owner, {"loaded_owner"}).as_string(), c.loaded_owner);
        EXPECT_EQ(at(owner, {"owner_drift"}).as_bool(), c.drift);
        // Without a repair the key is left out, so the check is for its absence and not for null
        // or an empty string.
        if (c.repair)
            EXPECT_EQ(at(owner, {"repair_command"}).as_string(), c.repair);
        else
            EXPECT_EQ(owner.find("repair_command"), nullptr);
        // Drift is a blocker of the projection the answer carries.
        const auto& blockers = at(*answer, {"payload", "canonical_health", "blockers"}).as_array();
        // The emptiness check must come first, since the row without drift may have no blockers to
        // index. A conflict is expected at the head of the list.
        const bool conflict = !blockers.empty() && at(blockers[0], {"code"}).as_string() == "owner_conflict";
        EXPECT_EQ(conflict, c.drift);
    }
}

// Leaves out client_install_owner, so the answers don't depend on a client's claim. The daemon
// must already have its control token when this is called.
std::string status_request(const DaemonProcess& daemon, const char* command = "status") {
    return R"({"request_id":"r1","protocol_version":15,"token":")" + daemon.control_token() + R"(","command":")" +
           command + R"("})";
}

// Adds the shell line and the execute permission, so callers pass just the body. The file has to
// exist before its permissions can be set.
void write_script(const fs::path& path, const std::string& text) {
    write_file(path, "#!/bin/sh\n" + text);
    fs::permissions(path, fs::perms(0755));
}

// "status" spawns launchctl alone: the owner's uid is known in process, and
// the target it asks for is the one `id -u` would have given.
TEST(DaemonStatus, StatusAsksLaunchctlForTheOwnersTargetWithoutRunningId) {
    DaemonProcess daemon;
    const fs::path bin = daemon.root() / "bin";
    // Logs its use and answers 4242, a value chosen to stand out: if it were used, it would also
    // show up in the launchctl target.
    write_script(bin / "id", "echo \"$@\" >> '" + (daemon.root() / "id.log").string() + "'\necho 4242\n");
    // Logs the arguments and exits non-zero without output, as for an agent that isn't loaded. The
    // status must still succeed.
    write_script(bin / "launchctl", "echo \"$@\" >> '" + (daemon.root() / "launchctl.log").string() + "'\nexit 113\n");
    daemon.env()["PATH"] = bin.string() + ":/usr/bin:/bin";
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    // The requests run one after another, so none can share a print that is under way, and three
    // log lines are expected.
    for (int i = 0; i < 3; ++i) {
        auto answer = p::json::parse(daemon.request(status_request(daemon)));
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(at(*answer, {"ok"}).as_bool());
    }
    // The fake id creates this file on its first run, so its absence shows that the command was
    // not started.
    EXPECT_FALSE(fs::exists(daemon.root() / "id.log")) << krelo::testing::read_text(daemon.root() / "id.log");
    // The daemon is a child of the test and runs as the same user, so the test's own effective uid
    // gives the expected target.
    const std::string target = "print gui/" + std::to_string(::geteuid()) + "/local.krelo.service\n";
    // Compares the complete log, so an extra launchctl call, for instance at start-up, would fail
    // as well.
    EXPECT_EQ(krelo::testing::read_text(daemon.root() / "launchctl.log"), target + target + target);
}

// A launchctl that hangs holds its own "status" up to the tool bound, and
// nothing else: the state is not locked meanwhile.
TEST(DaemonStatus, AHungLaunchctlStallsOnlyItsOwnStatus) {
    DaemonProcess daemon;
    store_connected_account_and_codex(daemon);
    // The script creates this marker before it sleeps, which tells the test that the hang has
    // really begun.
    const fs::path started = daemon.root() / "launchctl.started";
    // exec replaces the shell with sleep, so ending the launched process ends the sleep too and
    // leaves no child behind.
    write_script(daemon.root() / "bin" / "launchctl", "touch '" + started.string() + "'\nexec sleep 120\n");
    daemon.env()["PATH"] = (daemon.root() / "bin").string() + ":/usr/bin:/bin";
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    const auto begun = std::chrono::steady_clock::now();
    // Sent from another thread because the call blocks until the answer arrives; the test thread
    // stays free to send the other commands.
    auto status = std::async(std::launch::async, [&] { return daemon.request(status_request(daemon)); });
    const auto give_up = begun + std::chrono::seconds(30);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(started)) << daemon.stderr_text();

    // Each of these would block here too if the state stayed locked while launchctl runs.
    for (const char* command : {"auth_status", "account", "relay_start"}) {
        auto answer = p::json::parse(daemon.request(status_request(daemon, command)));
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(at(*answer, {"ok"}).as_bool()) << command;
    }
    // A zero wait just polls. Done after the loop, it shows that the three answers arrived while
    // the status was still pending.
    EXPECT_EQ(status.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "answered while launchctl still hung";

    // The status itself ends at the 10-second tool bound, the agent unknown.
    ASSERT_EQ(status.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    // Set slightly under the bound of 10 seconds to allow for timing differences; a much earlier
    // answer would mean that launchctl was not waited for.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(9));
    auto answer = p::json::parse(status.get());
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(at(*answer, {"ok"}).as_bool());
    EXPECT_FALSE(at(*answer, {"payload", "service_owner", "launchd_loaded"}).as_bool());
}

// Statuses at once share launchctl prints, but none takes its answer from a
// print begun before it arrived: here the agent is loaded after the first
// print began, and the statuses sent then see it loaded.
TEST(DaemonStatus, NoStatusTakesAPrintBegunBeforeIt) {
    DaemonProcess daemon;
    const fs::path root = daemon.root();
    const std::string q = "'";
    // The order in the script matters. It first looks for the "loaded" file and keeps the answer
    // in out, then logs the print, then waits for "release". Once a print is in the log its answer
    // is therefore fixed, whatever the test writes later. An empty answer ends in exit 113.
    write_script(root / "bin" / "launchctl",
                 "[ \"$1\" = print ] || exit 1\n"
                 "out=\n"
                 "[ -e " + q + (root / "loaded").string() + q +
                     " ] && out='program = /Applications/Krelo.app/Contents/MacOS/krelo-service'\n"
                     "echo print >> " + q + (root / "prints.log").string() + q + "\n"
                     "while [ ! -e " + q + (root / "release").string() + q + " ]; do sleep 0.02; done\n"
                     "[ -n \"$out\" ] || exit 113\n"
                     "echo \"$out\"\n");
    daemon.env()["PATH"] = (root / "bin").string() + ":/usr/bin:/bin";
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    // Each started print appends one line, so the line count is the number of prints begun,
    // finished or not.
    auto prints = [&] {
        std::ifstream in(root / "prints.log");
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    auto wait_for_prints = [&](int n) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (prints() < n && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Counts once more after the loop, so a print that begins right at the deadline still
        // passes.
        return prints() >= n;
    };
    // get() empties the future, so this may be called once for each status.
    auto loaded = [&](std::future<std::string>& status) {
        auto answer = p::json::parse(status.get());
        EXPECT_TRUE(answer.has_value());
        return answer && at(*answer, {"payload", "service_owner", "launchd_loaded"}).as_bool();
    };
    auto ask = [&] { return std::async(std::launch::async, [&] { return daemon.request(status_request(daemon)); }); };

    auto first = ask();
    // Without this wait the "loaded" file could appear before the first print has looked for it,
    // and the first status would see the agent too.
    ASSERT_TRUE(wait_for_prints(1)) << daemon.stderr_text();
    write_file(root / "loaded", "");
    auto second = ask();
    auto third = ask();
    // The first print is held; the later statuses wait for it, then begin one of their own.
    ASSERT_TRUE(wait_for_prints(2)) << daemon.stderr_text();
    // Written after the second print was logged, so that print began without the first having been
    // released by the test.
    write_file(root / "release", "");
    EXPECT_FALSE(loaded(first));
    EXPECT_TRUE(loaded(second));
    EXPECT_TRUE(loaded(third));
    // Three is allowed besides two: if the third status arrives after the second print has begun,
    // it may not use that print and needs its own.
    EXPECT_LE(prints(), 3);
}

}  // namespace

namespace {

// "relay_start" and "relay_stop" only record the asked-for state, which the
// next status shows; a refused caller changes nothing. "account" answers the
// stored binding alone.
TEST(DaemonStatus, RelayRequestsAndTheAccountBinding) {
    DaemonProcess daemon;
    store_connected_account_and_codex(daemon);
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    // Takes the token as an argument, unlike status_request, so the steps can also send a wrong
    // one. An unparsable answer becomes a null value, and the checks on it then report missing
    // keys.
    auto ask = [&](const std::string& command, const std::string& token) {
        auto answer = p::json::parse(daemon.request(R"({"request_id":"r1","protocol_version":15,"token":")" + token +
                                                    R"(","command":")" + command + R"("})"));
        EXPECT_TRUE(answer.has_value());
        return answer ? *answer : Value();
    };
    const std::string good = daemon.control_token();
    struct Step {
        const char* command;
        bool right_token;
        const char* relay_after;  // what "status" shows next
        const char* error_code;   // empty: answered
    };
    // The steps build on each other and can't be reordered: the refused relay_stop expects the
    // "starting" left by the step before it, and the next one, with the right token, moves it to
    // "stopping".
    const Step steps[] = {
        {"relay_start", true, "starting", ""},
        {"relay_stop", false, "starting", "local_auth_failed"},
        {"relay_stop", true, "stopping", ""},
        {"relay_start", true, "starting", ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.command) + (step.right_token ? "" : " with a wrong token"));
        // The wrong token has the length of the right one, so the refusal has to come from its
        // content.
        Value answer = ask(step.command, step.right_token ? good : std::string(good.size(), 'x'));
        if (*step.error_code != '\0') {
            EXPECT_EQ(at(answer, {"error", "code"}).as_string(), step.error_code);
        } else {
            EXPECT_EQ(at(answer, {"payload", "state"}).as_string(), step.relay_after);
            for (const char* key : {"endpoint", "last_connected_at", "last_error"})
                EXPECT_TRUE(at(answer, {"payload", key}).is_null()) << key << ": nothing is made up";
        }
        // Asked after refused steps as well, which is how the test shows that a refusal left the
        // recorded state alone.
        EXPECT_EQ(at(ask("status", good), {"payload", "relay", "state"}).as_string(), step.relay_after);
    }

    Value account = ask("account", good);
    EXPECT_EQ(at(account, {"payload", "state"}).as_string(), "connected");
    EXPECT_EQ(at(account, {"payload", "user", "id"}).as_string(), "usr_1");
    EXPECT_EQ(at(account, {"payload", "organization", "id"}).as_string(), "org_1");
    EXPECT_EQ(at(account, {"payload"}).find("machine"), nullptr) << "the binding, not the status";
    // Sends the right token with one character added, so matching the beginning is not enough.
    EXPECT_EQ(at(ask("account", good + "x"), {"error", "code"}).as_string(), "local_auth_failed");
}

}  // namespace
