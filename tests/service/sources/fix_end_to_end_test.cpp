// `krelo fix` through the real client and the real daemon, on a private home.
#include <chrono>
#include <map>
#include <thread>

#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "protocol/json/reader.h"
#include "service/sources/sources_fixture.h"
#include "support/daemon_process.h"
#include "support/fake_backend.h"

namespace krelo::service::testing {
namespace {

namespace json = protocol::json;
using krelo::testing::DaemonProcess;

using ClientRun = krelo::testing::ProgramRun;
using krelo::testing::StartedProgram;

// Starts the client and returns while it still runs, so a test can watch the daemon meanwhile;
// finish_client then collects its status and output. Clients that run at once in the same
// directory get different tags.
StartedProgram spawn_client(const fs::path& dir, const std::string& tag, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env) {
    return krelo::testing::start_program(krelo::testing::krelo_client_program(), args, env, dir, tag);
}

ClientRun finish_client(const StartedProgram& started) { return krelo::testing::finish_program(started); }

// Text that does not parse becomes a default value, which is no object; error_code and
// daemon_state test for that before they look up a key.
json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    return v ? *v : json::Value();
}

// A reply without an error object gives a text that equals no error code and shows the output. So
// the result may also be compared for a run that succeeded, as the locking test does.
std::string error_code(const ClientRun& r) {
    json::Value v = parsed(r.out);
    const json::Value* error = v.is_object() ? v.find("error") : nullptr;
    return error && error->is_object() ? error->find("code")->as_string() : "<no error: " + r.out + r.err + ">";
}

class FixEndToEnd : public ::testing::Test {
protected:
    // A process gets its environment when it starts, so the port must be set before.
    void SetUp() override {
        // The relay on a port of the test's own, which the repairs then name.
        daemon.env()["KRELO_RELAY_PORTS"] = std::to_string(relay_port);
        ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    }
    const std::uint16_t relay_port = static_cast<std::uint16_t>(krelo::testing::closed_loopback_port());
    std::string relay_base() const { return "http://127.0.0.1:" + std::to_string(relay_port); }

    fs::path home() const { return daemon.root() / "home"; }
    fs::path codex_config() const { return home() / ".codex" / "config.toml"; }
    fs::path backups() const { return daemon.support_dir() / "config-backups"; }

    // Home, support directory and socket are the daemon's own, so client and daemon see the same
    // files and neither works on the real home.
    std::map<std::string, std::string> client_env() const {
        return {{"HOME", home().string()},
                {"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", daemon.support_dir().string()},
                {"KRELO_SERVICE_SOCKET", daemon.socket_path().string()},
                {"PATH", "/usr/bin:/bin"}};
    }
    ClientRun krelo(const std::vector<std::string>& args, const std::string& tag = "krelo") const {
        return finish_client(spawn_client(daemon.root(), tag, args, client_env()));
    }
    // Asks over the socket without starting a client, which suits polling. An answer without a
    // payload gives an empty string, which counts as not locked.
    std::string daemon_state() const {
        std::string request = R"({"request_id":"s","protocol_version":15,"token":")" + daemon.control_token() +
                              R"(","command":"status"})";
        json::Value v = parsed(daemon.request(request));
        const json::Value* payload = v.is_object() ? v.find("payload") : nullptr;
        return payload && payload->is_object() ? payload->find("daemon")->as_string() : "";
    }

    DaemonProcess daemon;
};

TEST_F(FixEndToEnd, CodexOnAnEmptyHomeGetsTheBlockThenNothingChanges) {
    ClientRun first = krelo({"fix", "--app", "codex", "--json"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    json::Value plan = parsed(first.out);
    ASSERT_TRUE(plan.is_object()) << first.out;
    EXPECT_EQ(plan.find("status")->as_string(), "succeeded");
    EXPECT_EQ(plan.find("actions")->as_array().front().find("detail")->as_string(),
              "Codex telemetry config was repaired through krelo-service.");
    EXPECT_EQ(read_bytes(codex_config()), "# krelo:start\n" +
                                              render_codex_relay_toml_block_for_base(relay_base()) +
                                              "\n# krelo:end\n");
    EXPECT_FALSE(fs::exists(backups()));

    age(codex_config());
    ClientRun again = krelo({"fix", "--app", "codex", "--json"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(parsed(again.out).find("actions")->as_array().front().find("detail")->as_string(),
              "Codex telemetry config already matched the active local relay.");
    EXPECT_TRUE(same_time(mtime_of(codex_config()), timespec{1000000000, 0}));
    // The first run had no former file to back up, and the second writes nothing, so the directory
    // never appears.
    EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(FixEndToEnd, HandEditedFenceNeedsReviewAndTheNextRepairIsNotLocked) {
    // Two start markers and one end marker: the fence is ambiguous, so the repair must leave the
    // text as it is.
    const std::string text = "# krelo:start\nmodel = \"o3\"\n# krelo:start\n# krelo:end\n";
    write_bytes(codex_config(), text);
    // The second round must be refused for the same reason. If the first refusal kept the repair
    // lock, it would answer repair_locked instead.
    for (int i = 0; i < 2; ++i) {
        ClientRun refused = krelo({"fix", "--app", "codex", "--json"});
        EXPECT_NE(refused.status, 0);
        EXPECT_EQ(error_code(refused), "manual_fence_review_required");
        EXPECT_EQ(read_bytes(codex_config()), text);
        EXPECT_EQ(count_in(codex_config().parent_path()), 1u);
    }
    ClientRun claude = krelo({"fix", "--app", "claude-code", "--json"});
    EXPECT_EQ(claude.status, 0) << claude.out << claude.err;
}

TEST_F(FixEndToEnd, ClaudeCodeGetsTheSettingsAndAnOwnerOnlyWrapper) {
    ClientRun r = krelo({"fix", "--app", "claude-code"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path wrapper = daemon.support_dir() / "claude-code-statusline.sh";
    EXPECT_EQ(mode_of(wrapper), 0700u);
    const std::string settings = read_bytes(home() / ".claude" / "settings.json");
    EXPECT_EQ(claude_code_settings_relay_port(settings), relay_port);
    json::Value value = parsed(settings);
    // The setting is a shell command, so the path is quoted; a blank in it would otherwise split
    // it into two words.
    EXPECT_EQ(value.find("statusLine")->find("command")->as_string(), shell_single_quote(wrapper.string()));
}

TEST_F(FixEndToEnd, TwoRepairsAtOnceGiveOneRepairLocked) {
    // A configuration large enough that the write holds the lock for a while.
    std::string big = "model = \"o3\"\n[otel]\nenvironment = \"dev\"\n";
    // The loop stops once the text reaches 6 * 1048576 = 6291456 bytes; the first table adds 82.
    // The index makes each table name unique, since TOML refuses a table defined twice.
    for (int i = 0; big.size() < (6u << 20); ++i)
        big += "[mcp_servers.s" + std::to_string(i) + "]\ncommand = \"npx\"\nargs = [\"-y\", \"server-" +
               std::to_string(i) + "\"]\nenv = { TOKEN = \"t" + std::to_string(i) + "\" }\n";
    write_bytes(codex_config(), big);

    StartedProgram first = spawn_client(daemon.root(), "a", {"fix", "--app", "codex", "--json"}, client_env());
    bool seen = false;
    // Polls until the daemon reports the lock, with up to 30000 pauses of one millisecond, so at
    // least 30 seconds before it gives up.
    for (int i = 0; i < 30000 && !seen; ++i) {
        seen = daemon_state() == "repair_locked";
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ClientRun second = seen ? krelo({"fix", "--app", "codex", "--json"}, "b") : ClientRun{};
    // The first client is waited for even when the lock was never seen, so that no process is left
    // running when the assertion ends the test.
    ClientRun done = finish_client(first);
    ASSERT_TRUE(seen) << "the first repair never held the lock";
    // A repair takes the lock for its proposal and again for its write, so
    // the second may come between the two and hold it through its own write:
    // then the first is the one refused. Either way one repairs, one is refused.
    const bool first_refused = error_code(done) == "repair_locked";
    const ClientRun& repaired = first_refused ? second : done;
    const ClientRun& refused = first_refused ? done : second;
    EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
    EXPECT_EQ(error_code(refused), "repair_locked");
    // Whichever repair won, the file names the relay's port and the lock is free again.
    EXPECT_EQ(codex_config_relay_port(read_bytes(codex_config())), relay_port);
    EXPECT_EQ(daemon_state(), "running");
}

}  // namespace
}  // namespace krelo::service::testing
