// The local diagnostics bundle, built on a daemon handle against a temporary
// HOME, a file-backed keychain and a recording launchctl stand-in; and the
// "diagnostics_collect" answer of a running daemon.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "krelo-core/clock.h"
#include "krelo-core/lifecycle.h"
#include "krelo-core/local_service.h"
#include "krelo-core/platform/keychain.h"
#include "krelo-core/status.h"
#include "krelo-core/token_store.h"
#include "krelo-core/tool_paths.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/lifecycle/macos_service.h"
#include "protocol/account_records.h"
#include "protocol/codec.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "support/daemon_process.h"
#include "support/fake_backend.h"
#include "support/json_checks.h"
#include "support/scoped_env.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;
namespace p = krelo::protocol;
namespace core = krelo::core;
using krelo::service::LocalApiErrorKind;
using krelo::service::LocalDaemon;
using p::RedactedValue;

// The refusal test makes its wrong tokens from this one, for example by turning the last "f" into
// "F".
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kTarget = "gui/501/local.krelo.service";
// The LL suffix keeps the multiplication in 64 bits; the product is about 1.7e18 and fits below
// the limit of about 9.2e18.
constexpr std::int64_t kGeneratedAtNanos = 1735787045LL * 1'000'000'000;  // 2025-01-02T03:04:05Z

// A file that does not exist gives an empty string and no error. launchctl_calls relies on this:
// no log file reads as no calls.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, so the file is closed before its mode changes and before anyone runs
// it. The default mode makes scripts executable; secrets and state files pass a narrower one.
void write_with_mode(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0755)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

using krelo::testing::ScopedEnv;

class DiagnosticsBundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string and
        // cannot be given a literal.
        std::string pattern = (fs::temp_directory_path() / "krelo-diag-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(home());
        env_.set("HOME", home().string());
        // Fixes the launchd target to "gui/501/..." whoever runs the test, in line with kTarget
        // and the marker file name.
        env_.set("UID", "501");
        env_.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (root_ / "support").string());
        env_.set("KRELO_SERVICE_SECRET_FALLBACK_DIR", (root_ / "secrets").string());
        env_.set("KRELO_FAKE_LAUNCHCTL_LOG", log_path().string());
        env_.set("KRELO_FAKE_LAUNCHCTL_STATE", (root_ / "launchctl-state").string());
        // No value removes the variable, so a setting from the surrounding environment cannot
        // reach the test.
        env_.set("KRELO_FAKE_LAUNCHCTL_EXIT", std::nullopt);
        env_.set("KRELO_FAKE_LAUNCHCTL_STDERR", std::nullopt);
        // The owner inspection runs "launchctl" by name, the loaded probe the
        // tool table's: both find the same stand-in.
        env_.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
        use_standin_launchctl();
        // Secrets go to files under the temporary root, which keeps the keychain of the machine
        // running the test out of it and lets a test wipe them by deleting a directory.
        keychain_ = std::make_unique<krelo::platform::ScopedKeychain>(
            std::make_shared<krelo::platform::FileKeychain>(root_ / "keychain"));
        // With the time fixed, the bundle id and creation time are constants, and two bundles
        // built one after the other can be compared as equal.
        clock_ = std::make_unique<core::ScopedClock>([] { return kGeneratedAtNanos; });
    }
    // The replacements end in the reverse order of SetUp and before the directory goes, because
    // the keychain and the tool path point into it. The error code keeps a failed removal from
    // throwing out of the teardown.
    void TearDown() override {
        clock_.reset();
        keychain_.reset();
        launchctl_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path home() const { return root_ / "home"; }
    fs::path log_path() const { return root_ / "launchctl.log"; }
    fs::path plist_path() const { return core::launch_agent_path(home()); }

    // The old override ends before the new one starts, so no more than one is in force at a time.
    void use_launchctl(const std::string& path) {
        launchctl_.reset();
        launchctl_.emplace(core::Tool::Launchctl, path);
    }
    // A stand-in on PATH and in the tool table; it logs the arguments joined
    // by tabs, as the shared one does.
    void use_launchctl_script(const std::string& body) {
        fs::path script = root_ / "bin" / "launchctl";
        // "$*" joins the arguments with the first character of IFS, which is why IFS is set to a
        // tab first. The line is logged before the body runs, so even a script that kills itself
        // leaves its call in the log.
        write_with_mode(script, "#!/bin/sh\nIFS=\"$(printf '\\t')\"\necho \"$*\" >> \"$KRELO_FAKE_LAUNCHCTL_LOG\"\n" + body);
        use_launchctl(script.string());
    }
    // Answers `print` with 0 for a target marked loaded, like the shared
    // stand-in, without its interpreter's start-up time.
    void use_standin_launchctl() {
        // Commands other than `print` succeed at once. For `print`, "gui/501/local.krelo.service"
        // is turned into "gui_501_local.krelo.service" and looked up as a file: found gives 0,
        // otherwise 113. Nothing is printed either way, so no owner can be read from the answer.
        use_launchctl_script("[ \"$1\" = print ] || exit 0\n"
                             "[ -f \"$KRELO_FAKE_LAUNCHCTL_STATE/$(echo \"$2\" | tr / _)\" ] && exit 0\nexit 113\n");
    }
    // Both ways of finding the tool have to be closed: the script in the PATH directory is removed
    // and the tool table points at a file that does not exist.
    void no_launchctl() {
        fs::remove(root_ / "bin" / "launchctl");
        use_launchctl((root_ / "bin" / "no-such-launchctl").string());
    }
    void mark_loaded() { write_with_mode(root_ / "launchctl-state" / "gui_501_local.krelo.service", "", fs::perms(0644)); }
    // The agent file is written by the service's own writer, so the bundle reads the format used
    // in production. A failed assertion leaves this helper but not the test that called it.
    void write_plist(const std::string& program) {
        auto config = krelo::service::LaunchAgentConfig::local_user_default(home(), program);
        ASSERT_TRUE(krelo::service::write_launch_agent(config, plist_path()).has_value());
    }
    std::vector<std::string> launchctl_calls() const {
        std::vector<std::string> lines;
        std::istringstream in(slurp(log_path()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Each call gives a new daemon with an untouched state. A test that needs a changed state must
    // keep its own handle instead of calling bundle().
    LocalDaemon daemon() const {
        p::MachineIdentity machine;
        machine.machine_id = "krm_test";
        return LocalDaemon(machine, kToken, "2025-01-01T00:00:00Z");
    }
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
    // empty bundle comes back. The item lookups that follow then fail by name instead of reading
    // an absent result.
    p::DiagnosticsBundle bundle() const {
        auto b = daemon().diagnostics_stub_authorized();
        EXPECT_TRUE(b.has_value());
        return b ? *b : p::DiagnosticsBundle{};
    }

    fs::path root_;
    ScopedEnv env_;
    std::optional<core::ScopedToolPath> launchctl_;
    std::unique_ptr<krelo::platform::ScopedKeychain> keychain_;
    std::unique_ptr<core::ScopedClock> clock_;
};

// An absent item is recorded as a failure and gives a default value, so the caller carries on and
// its other comparisons are still reported.
RedactedValue item(const p::DiagnosticsBundle& b, std::string_view section, const std::string& key) {
    for (const auto& s : b.sections)
        if (s.name == section) {
            auto it = s.items.find(key);
            if (it != s.items.end()) return it->second;
        }
    ADD_FAILURE() << "no item " << section << "." << key;
    return {};
}

// The daemon runs inside the test binary here, so daemon_owner depends on where that binary was
// built. The expected label is worked out from the same path instead of being a fixed text; an
// unreadable link counts as Unknown.
std::string own_owner_label() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return std::string(krelo::service::owner_label(ec ? p::InstallOwner::Unknown : core::install_owner_for_path(exe)));
}

// Compares the JSON byte for byte, so a renamed key, a changed order or a new item shows up here.
// It describes the fixture's starting point: nothing loaded, no agent file, no secrets and no
// sources.
TEST_F(DiagnosticsBundleTest, WritesTheWholeBundleInItsFixedForm) {
    // The build id changes from build to build, so it is put into the expected text, as is the
    // owner label.
    const std::string build_id = core::compiled_build_id();
    const std::string expected =
        R"({"bundle_id":"diag_20250102T030405Z","machine_id":"krm_test","created_at":"2025-01-02T03:04:05Z",)"
        R"("upload":{"requested":false,"status":"local_only","approval_required":true,"approved":false,)"
        R"("retention":{"accepted":false,"text":"Uploaded diagnostics are retained by Krelo support for 30 days and )"
        R"(may be attached to the support request."},"authorization":"not_requested","support_claim_provided":false},)"
        R"("redaction":{"policy_version":1,"covered_surfaces":["diagnostics","support_output","agent_output",)"
        R"("setup_error","command_output"],"redacted_categories":["local_path","secret_token","account_identifier",)"
        R"("machine_identifier","raw_prompt","command_output"],)"
        R"("redacted_fields":["installation.launch_agent_path","security.auth_header"],)"
        R"("preserved_fields":["bundle_id","machine_id","created_at","runtime.daemon_state","runtime.daemon_running",)"
        R"("runtime.socket_reachable","runtime.xpc_reachable","runtime.source_count","versions.cli_version",)"
        R"("versions.daemon_version","versions.protocol_version","installation.launch_agent_loaded",)"
        R"("installation.launch_agent_path_drift","installation.stale_registrations","repair.safe_repair_actions",)"
        R"("repair.repair_backup_metadata","security.keychain_item_count"]},)"
        R"("sections":[)"
        R"({"name":"runtime","status":"succeeded","items":{"daemon_running":true,"daemon_state":"Running",)"
        R"("socket_reachable":true,"source_count":0,"xpc_reachable":false}},)"
        R"({"name":"versions","status":"succeeded","items":{"app_version":"unknown","build_id":")" +
        build_id +
        R"(","cli_version":"0.1.0","daemon_version":"0.1.0","protocol_version":15,"version_mismatch":false}},)"
        R"({"name":"installation","status":"succeeded","items":{"daemon_owner":")" +
        own_owner_label() +
        R"(","launch_agent_loaded":false,"launch_agent_path":"[path]","launch_agent_path_drift":false,)"
        R"("loaded_owner":"unknown-owner","manifest_hash_mismatch":false,"manifest_hash_status":"unknown",)"
        R"("owner_drift":false,"plist_owner":"unknown-owner","repair_command":"inspect LaunchAgent owner",)"
        R"("stale_registrations":[]}},)"
        R"({"name":"repair","status":"succeeded","items":{"repair_backup_metadata":{"cloud_credentials_untouched":true,)"
        R"("required":true,"restore_available":false,"restore_operation":"uninstall_restore"},)"
        R"("safe_repair_actions":["repair_source_config","collect_diagnostics","uninstall_plan",)"
        R"("uninstall_execute_confirmed"]}},)"
        R"({"name":"security","status":"succeeded","items":{"auth_header":"[REDACTED]","keychain_item_count":0}}]})";
    auto b = bundle();
    EXPECT_EQ(p::to_compact_json(b), expected);
    // The sum is 5 runtime, 6 versions, 11 installation, 2 repair and 2 security items, which
    // makes 26.
    std::size_t items = 0;
    for (const auto& s : b.sections) items += s.items.size();
    EXPECT_EQ(items, 26u);
    // The path itself never appears, only its placeholder.
    EXPECT_THAT(p::to_compact_json(b), Not(HasSubstr(home().string())));
}

// The id is the creation time without its "-", ":" and "." characters. A quarter of a second
// later, "03:04:05.25" becomes "03040525", so the id grows with the fraction; a whole second has
// none.
TEST_F(DiagnosticsBundleTest, IdAndCreationTimeComeFromTheStatusTime) {
    struct Case {
        std::int64_t nanos;
        const char* created_at;
        const char* id;
    };
    const Case cases[] = {
        {kGeneratedAtNanos, "2025-01-02T03:04:05Z", "diag_20250102T030405Z"},
        {0, "1970-01-01T00:00:00Z", "diag_19700101T000000Z"},
        {kGeneratedAtNanos + 250'000'000, "2025-01-02T03:04:05.25Z", "diag_20250102T03040525Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.created_at);
        // This clock covers the fixture's one for a single row and ends with it. It reads the row
        // by reference, which is fine because the row outlives it.
        core::ScopedClock clock([&] { return c.nanos; });
        auto b = bundle();
        EXPECT_EQ(b.created_at, c.created_at);
        EXPECT_EQ(b.bundle_id, c.id);
        EXPECT_EQ(b.machine_id, "krm_test");
    }
}

// Being stopped outweighs a repair: the third row has both and reports "Unavailable".
TEST_F(DiagnosticsBundleTest, RuntimeItemsFollowTheDaemonState) {
    struct Case {
        const char* name;
        bool running;
        bool repair;
        std::size_t sources;
        const char* state;
    };
    const Case cases[] = {
        {"running", true, false, 0, "Running"},
        {"a repair holds the lock", true, true, 2, "RepairLocked"},
        {"stopped while repairing", false, true, 1, "Unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalDaemon d = daemon();
        {
            // The guard has its own block, so the state is released before the bundle is built
            // from it. The sources are default values, since the bundle's runtime section is
            // checked for their number alone.
            auto guard = d.state().lock();
            ASSERT_TRUE(guard);
            (*guard)->running = c.running;
            (*guard)->repair_in_progress = c.repair;
            (*guard)->sources.resize(c.sources);
        }
        auto b = d.diagnostics_stub_authorized();
        ASSERT_TRUE(b);
        EXPECT_EQ(item(*b, "runtime", "daemon_state"), RedactedValue(c.state));
        // daemon_running follows the reported state and not the raw flag. In the second row the
        // flag is true, but the state is "RepairLocked" and the item is false.
        EXPECT_EQ(item(*b, "runtime", "daemon_running"), RedactedValue(std::string(c.state) == "Running"));
        EXPECT_EQ(item(*b, "runtime", "source_count"), RedactedValue(static_cast<std::int64_t>(c.sources)));
        // A section's status tells whether collecting it worked, not whether the daemon is well,
        // so it succeeds even for a stopped daemon.
        for (const auto& s : b->sections) EXPECT_EQ(s.status, p::EventStatus::Succeeded) << s.name;
    }
}

// Two separate queries feed these items. The loaded probe decides loaded and drift; the owner
// inspection reads the owners and needs an absolute HOME. The rows break one or the other to show
// which items depend on which.
TEST_F(DiagnosticsBundleTest, InstallationItemsFollowLaunchdAndTheAgentFile) {
    enum class Home { Set, Unset, Relative };
    // Missing means the tool is found neither by name nor by the table, while AbsoluteOnly leaves
    // the table's path working. Killed starts and then dies from a signal, which counts as not
    // loaded.
    enum class Launchctl { NotLoaded, Loaded, LoadedByApp, Missing, Killed, AbsoluteOnly };
    struct Case {
        const char* name;
        Home home;
        Launchctl launchctl;
        const char* plist_program;  // nullptr: no agent file
        bool loaded;
        // Drift means that launchd has the service loaded while no agent file is found for it. A
        // file without a loaded service is not drift, as the first row shows.
        bool drift;
        const char* path;
        const char* plist_owner;
        const char* loaded_owner;
        // In these rows it is true as soon as one of the two owners is known, even when the other
        // is "unknown-owner"; two unknown owners do not count as a difference.
        bool owner_drift;
        // The loaded owner has priority. With a Homebrew file and a service loaded by the app, the
        // advice is to relaunch the app; with no loaded owner, the file's owner decides, as with
        // "brew services restart krelo".
        const char* repair;
        // Two calls are the probe plus the inspection. One call means that the inspection was
        // skipped for want of HOME or did not find the tool by name; zero means that neither could
        // start it.
        std::size_t calls;
    };
    const char* brew = "/opt/homebrew/bin/krelo-service";
    const char* unknown = "unknown-owner";
    const char* inspect = "inspect LaunchAgent owner";
    const Case cases[] = {
        {"not loaded, agent file of Homebrew", Home::Set, Launchctl::NotLoaded, brew, false, false, "[path]",
         "Homebrew", unknown, true, "brew services restart krelo", 2},
        {"not loaded, no agent file", Home::Set, Launchctl::NotLoaded, nullptr, false, false, "[path]", unknown,
         unknown, false, inspect, 2},
        {"launchctl cannot start", Home::Set, Launchctl::Missing, nullptr, false, false, "[path]", unknown, unknown,
         false, inspect, 0},
        {"launchctl killed by a signal", Home::Set, Launchctl::Killed, nullptr, false, false, "[path]", unknown,
         unknown, false, inspect, 2},
        {"loaded, agent file missing", Home::Set, Launchctl::Loaded, nullptr, true, true, "[path]", unknown, unknown,
         false, inspect, 2},
        {"loaded, agent file of the hosted installer", Home::Set, Launchctl::Loaded, "/Users/u/.krelo/bin/krelo-service",
         true, false, "[path]", "hosted-installer", unknown, true, "rerun the Krelo installer", 2},
        {"loaded by the app over a Homebrew file", Home::Set, Launchctl::LoadedByApp, brew, true, false, "[path]",
         "Homebrew", "app-bundle", true, "quit and relaunch the Krelo app", 2},
        {"launchctl only at the tool table's path: the inspection finds none by name", Home::Set,
         Launchctl::AbsoluteOnly, nullptr, true, true, "[path]", unknown, unknown, false, inspect, 1},
        {"HOME unset, loaded", Home::Unset, Launchctl::Loaded, nullptr, true, true, "unknown", unknown, unknown, false,
         inspect, 1},
        {"HOME unset, no owner inspection", Home::Unset, Launchctl::LoadedByApp, nullptr, true, true, "unknown",
         unknown, unknown, false, inspect, 1},
        {"HOME unset, not loaded", Home::Unset, Launchctl::NotLoaded, nullptr, false, false, "unknown", unknown,
         unknown, false, inspect, 1},
        {"relative HOME counts as unset", Home::Relative, Launchctl::Loaded, nullptr, true, true, "unknown", unknown,
         unknown, false, inspect, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The agent file, the loaded marker and the call log of the previous row have to go, or
        // they would change this row's owners and its call count.
        fs::remove_all(home() / "Library");
        fs::remove_all(root_ / "launchctl-state");
        fs::remove(log_path());
        // A relative HOME is handed over as it is, to show that the service treats it like an
        // unset one. The agent file path comes from the fixture's own directory, so it does not
        // depend on this value.
        env_.set("HOME", c.home == Home::Set        ? std::optional(home().string())
                         : c.home == Home::Relative ? std::optional<std::string>("relative/home")
                                                    : std::nullopt);
        if (c.plist_program) write_plist(c.plist_program);
        switch (c.launchctl) {
        case Launchctl::NotLoaded: use_standin_launchctl(); break;
        case Launchctl::Loaded:
            use_standin_launchctl();
            mark_loaded();
            break;
        case Launchctl::LoadedByApp:
            // The script succeeds for any command and prints a program line. The probe needs the
            // exit code alone; the inspection takes the "app-bundle" owner from the path.
            use_launchctl_script("echo 'program = /Applications/Krelo.app/Contents/MacOS/krelo-service'\n");
            break;
        case Launchctl::Missing: no_launchctl(); break;
        case Launchctl::Killed: use_launchctl_script("kill -9 $$\n"); break;
        case Launchctl::AbsoluteOnly:
            use_launchctl_script("echo 'program = /Applications/Krelo.app/Contents/MacOS/krelo-service'\n");
            fs::create_directories(root_ / "abs");
            // Moving the script out of the PATH directory is what separates the two lookups. The
            // probe still runs it through the table, and the inspection by name finds nothing, so
            // the printed owner stays unknown.
            fs::rename(root_ / "bin" / "launchctl", root_ / "abs" / "launchctl");
            use_launchctl((root_ / "abs" / "launchctl").string());
            break;
        }

        auto b = bundle();
        EXPECT_EQ(item(b, "installation", "launch_agent_loaded"), RedactedValue(c.loaded));
        // This runtime item reports the same fact as launch_agent_loaded, so the two must agree in
        // each row.
        EXPECT_EQ(item(b, "runtime", "xpc_reachable"), RedactedValue(c.loaded));
        EXPECT_EQ(item(b, "installation", "launch_agent_path_drift"), RedactedValue(c.drift));
        // The list names the launchd target exactly when there is drift, and is an empty list
        // otherwise, not an absent item.
        EXPECT_EQ(item(b, "installation", "stale_registrations"),
                  c.drift ? RedactedValue(RedactedValue::List{kTarget}) : RedactedValue(RedactedValue::List{}));
        EXPECT_EQ(item(b, "installation", "launch_agent_path"), RedactedValue(c.path));
        EXPECT_EQ(item(b, "installation", "plist_owner"), RedactedValue(c.plist_owner));
        EXPECT_EQ(item(b, "installation", "loaded_owner"), RedactedValue(c.loaded_owner));
        EXPECT_EQ(item(b, "installation", "owner_drift"), RedactedValue(c.owner_drift));
        EXPECT_EQ(item(b, "installation", "repair_command"), RedactedValue(c.repair));
        EXPECT_EQ(item(b, "installation", "daemon_owner"), RedactedValue(own_owner_label()));
        // The loaded probe, then the owner inspection's own query when HOME is known.
        EXPECT_EQ(launchctl_calls(), std::vector<std::string>(c.calls, std::string("print\t") + kTarget));
    }
}

// The count covers these three accounts by name, so a stored "claim-token" adds nothing. Each
// secret has a text of its own, which lets the test search the finished bundle for it.
TEST_F(DiagnosticsBundleTest, CountsStoredSecretsWithoutKeepingThem) {
    const std::vector<std::pair<std::string, std::string>> secrets{{"control-token", "ctl-secret-71f3"},
                                                                   {"setup-run-token", "run-secret-9a2c"},
                                                                   {"relay-device-secret", "dev-secret-4b8e"}};
    // Saving fills two places, the keychain and a file mirror. The later rows remove or spoil the
    // mirror of one account while its keychain item stays.
    auto save_all = [&] {
        for (const auto& [account, secret] : secrets)
            ASSERT_TRUE(core::KeychainSecretStore(account).save(secret).has_value()) << account;
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::int64_t count;
    };
    const Case cases[] = {
        {"nothing stored", [] {}, 0},
        {"all three stored", save_all, 3},
        {"a keychain item without its file mirror still counts",
         [&] {
             save_all();
             fs::remove(core::file_secret_path("relay-device-secret"));
         },
         3},
        {"a mirror the store refuses counts as absent",
         [&] {
             save_all();
             // Mode 0666 lets everyone read and write the mirror, and the store then refuses it.
             // The intact keychain item does not make up for that: the count drops from 3 to 2,
             // whereas a mirror that is simply gone leaves it at 3.
             fs::permissions(core::file_secret_path("setup-run-token"), fs::perms(0666));
         },
         2},
        {"other accounts are not counted",
         [] { ASSERT_TRUE(core::KeychainSecretStore("claim-token").save("other-secret-55d1").has_value()); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both places have to be emptied, because either one left over could still be counted in
        // the next row.
        fs::remove_all(root_ / "keychain");
        fs::remove_all(root_ / "secrets");
        c.prepare();
        auto b = bundle();
        EXPECT_EQ(item(b, "security", "keychain_item_count"), RedactedValue(c.count));
        EXPECT_EQ(item(b, "security", "auth_header"), RedactedValue("[REDACTED]"));
        const std::string text = p::to_compact_json(b);
        // Searches for all three secrets in each row, including rows that did not store them.
        for (const auto& [account, secret] : secrets) EXPECT_THAT(text, Not(HasSubstr(secret))) << account;
    }
}

// Counts lookups, so a test can tell whether the secret store was asked at all.
class CountingKeychain final : public krelo::platform::Keychain {
public:
    explicit CountingKeychain(fs::path dir) : inner_(std::move(dir)) {}
    krelo::platform::KeychainFind find_generic_password(const std::string& service,
                                                        const std::string& account) override {
        // Lookups are the calls counted; adding, updating and deleting are just passed on. The
        // counter is atomic, so a lookup from another thread would be counted correctly too.
        ++finds;
        return inner_.find_generic_password(service, account);
    }
    int add_generic_password(const std::string& s, const std::string& a, const std::string& d) override {
        return inner_.add_generic_password(s, a, d);
    }
    int update_generic_password(const std::string& s, const std::string& a, const std::string& d) override {
        return inner_.update_generic_password(s, a, d);
    }
    int delete_generic_password(const std::string& s, const std::string& a) override {
        return inner_.delete_generic_password(s, a);
    }
    int delete_any_generic_password(const std::string& s) override { return inner_.delete_any_generic_password(s); }
    std::atomic<int> finds{0};

private:
    krelo::platform::FileKeychain inner_;
};

// The order of checks is token, then state, then collecting. A caller stopped at either of the
// first two must cause no process start and no keychain lookup.
TEST_F(DiagnosticsBundleTest, RefusedCallersCollectNothing) {
    auto counting = std::make_shared<CountingKeychain>(root_ / "keychain");
    // Covers the fixture's keychain until the end of this test and uses the same directory, so the
    // stored data is the same and the lookups are counted.
    krelo::platform::ScopedKeychain scoped(counting);
    std::string one_byte_changed = kToken;
    one_byte_changed.back() = 'F';
    mark_loaded();

    struct Case {
        const char* name;
        std::string token;
        bool poison;
        std::optional<LocalApiErrorKind> error;
    };
    const Case cases[] = {
        {"longer token", std::string(kToken) + "0", false, LocalApiErrorKind::Unauthorized},
        {"shorter token", std::string(kToken).substr(1), false, LocalApiErrorKind::Unauthorized},
        {"one byte changed", one_byte_changed, false, LocalApiErrorKind::Unauthorized},
        {"empty token", "", false, LocalApiErrorKind::Unauthorized},
        {"wrong token on a poisoned state: the status is not even built", "nope", true,
         LocalApiErrorKind::Unauthorized},
        {"right token on a poisoned state", kToken, true, LocalApiErrorKind::StatePoisoned},
        {"right token", kToken, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log_path());
        // The counter and the log are cleared for each row, because the last row leaves entries in
        // both.
        counting->finds = 0;
        LocalDaemon d = daemon();
        // Poisons the state directly through a temporary guard. With a wrong token the answer must
        // still be Unauthorized, so such a caller learns nothing about the state.
        if (c.poison) d.state().lock()->poison();
        auto b = d.diagnostics_stub(c.token);
        if (c.error) {
            ASSERT_FALSE(b.has_value());
            EXPECT_EQ(b.error().kind(), *c.error);
            EXPECT_FALSE(fs::exists(log_path())) << "launchctl was started";
            EXPECT_EQ(counting->finds, 0) << "the secret store was asked";
            continue;
        }
        ASSERT_TRUE(b.has_value());
        // One lookup for each counted secret. Both counts are checked before the comparison below,
        // which builds a second bundle and adds lookups and starts of its own.
        EXPECT_EQ(counting->finds, 3);
        EXPECT_EQ(launchctl_calls().size(), 2u);
        EXPECT_EQ(*b, daemon().diagnostics_stub_authorized().value());
    }
    // The entry point without a token skips the first check, so the state check alone has to stop
    // the collecting.
    LocalDaemon poisoned = daemon();
    poisoned.state().lock()->poison();
    fs::remove(log_path());
    counting->finds = 0;
    EXPECT_EQ(poisoned.diagnostics_stub_authorized().error().kind(), LocalApiErrorKind::StatePoisoned);
    EXPECT_FALSE(fs::exists(log_path()));
    EXPECT_EQ(counting->finds, 0);
}

// ---- "diagnostics_collect" over the socket of a running daemon ----

p::json::Value ask_diagnostics(const krelo::testing::DaemonProcess& daemon, const std::string& fields, bool with_token = true) {
    // Without a token the field is left out altogether instead of being sent empty. The extra
    // fields are put just before the closing brace, so they have to start with a comma.
    std::string token = with_token ? R"("token":")" + daemon.control_token() + R"(",)" : "";
    auto v = p::json::parse(daemon.request(R"({"request_id":"r","protocol_version":15,)" + token +
                                           R"("command":"diagnostics_collect")" + fields + "}"));
    EXPECT_TRUE(v.has_value());
    return v ? *v : p::json::Value();
}

using krelo::testing::keys_sorted;

// Starts with a comma because ask_diagnostics appends it to the fields before it. Without a claim
// the key is absent, which the daemon answers differently from a blank claim.
std::string approval(bool approved, bool accepted, const std::optional<std::string>& claim = std::nullopt) {
    std::string out = R"(,"upload_approval":{"approved":)" + std::string(approved ? "true" : "false") +
                      R"(,"retention_disclosure_accepted":)" + (accepted ? "true" : "false");
    // The JSON writer adds the quotes and escapes a tab inside the claim, so the request stays
    // valid JSON and the claim reaches the daemon's own check.
    if (claim) out += R"(,"support_claim":)" + p::to_compact_json(*claim);
    return out + "}";
}

TEST(DiagnosticsCollectCommand, AnswersTheBundleOrRefusesTheUpload) {
    krelo::testing::FakeBackend backend;
    // The backend refuses what it receives, so "backend_rejected" shows that a request passed the
    // local checks and was really sent.
    backend.route("POST", "/api/v1/diagnostics/support-bundles",
                  krelo::testing::FakeReply::json(R"({"error":"unknown claim"})", 403));
    krelo::testing::DaemonProcess daemon;
    // Has to be set before the start, since the process takes its environment when it is launched.
    daemon.env()["KRELO_API_BASE_URL"] = backend.base_url();
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();

    struct Bundle {
        const char* name;
        std::string fields;
    };
    const Bundle bundles[] = {
        {"no upload", ""},
        {"upload false: approval and claim are not even looked at", approval(false, false, "   ")},
    };
    for (const auto& c : bundles) {
        SCOPED_TRACE(c.name);
        auto answer = ask_diagnostics(daemon, c.fields);
        ASSERT_TRUE(answer.find("ok")->as_bool()) << p::json::to_compact(answer);
        const auto& bundle = *answer.find("payload");
        EXPECT_TRUE(keys_sorted(bundle));
        EXPECT_EQ(bundle.find("bundle_id")->as_string().rfind("diag_", 0), 0u);
        EXPECT_EQ(bundle.find("machine_id")->as_string().rfind("krm_", 0), 0u);
        // The keys arrive sorted over the socket, so "approval_required" comes first here, whereas
        // the bundle written directly starts this object with "requested".
        EXPECT_EQ(p::json::to_compact(*bundle.find("upload")),
                  R"({"approval_required":true,"approved":false,"authorization":"not_requested","requested":false,)"
                  R"("retention":{"accepted":false,"text":"Uploaded diagnostics are retained by Krelo support for )"
                  R"(30 days and may be attached to the support request."},"status":"local_only",)"
                  R"("support_claim_provided":false})");
        std::vector<std::string> names;
        for (const auto& s : bundle.find("sections")->as_array()) names.push_back(s.find("name")->as_string());
        EXPECT_EQ(names, (std::vector<std::string>{"runtime", "versions", "installation", "repair", "security"}));
        // Index 2 depends on the order of the sections that was just compared.
        const auto& installation = *bundle.find("sections")->as_array()[2].find("items");
        EXPECT_EQ(installation.find("launch_agent_path")->as_string(), "[path]");
        EXPECT_THAT(p::json::to_compact(answer), Not(HasSubstr(daemon.control_token())));
    }

    // 128 bytes is the longest claim that is accepted. The same text with one more "c" is refused,
    // and with a tab at its end it passes because the tab is trimmed before the length is checked.
    const std::string claim_128(128, 'c');
    struct Refusal {
        const char* name;
        std::string fields;
        bool token;
        const char* code;
        const char* message;
    };
    // The rows follow the order of the checks: approval, disclosure, then claim or sign-in. An
    // absent approval object names both flags, while one with both set to false names the approval
    // alone. In the C1 row the literal is split after the escape so that "cd" is not read as more
    // hexadecimal digits.
    const Refusal refusals[] = {
        {"no approval", R"(,"upload":true)", true, "invalid_request",
         "invalid local control request: diagnostics upload requires --approve-upload and "
         "--accept-retention-disclosure"},
        {"neither flag: the approval is named alone", R"(,"upload":true)" + approval(false, false), true,
         "invalid_request", "invalid local control request: diagnostics upload requires --approve-upload"},
        {"approved, disclosure not accepted", R"(,"upload":true)" + approval(true, false), true, "invalid_request",
         "invalid local control request: diagnostics upload requires --accept-retention-disclosure"},
        {"no claim and not signed in", R"(,"upload":true)" + approval(true, true), true, "invalid_request",
         "invalid local control request: diagnostics upload requires an Krelo login or --support-claim"},
        {"blank claim", R"(,"upload":true)" + approval(true, true, " \t "), true, "invalid_request",
         "invalid local control request: diagnostics support claim cannot be empty"},
        {"claim of 129 bytes", R"(,"upload":true)" + approval(true, true, claim_128 + "c"), true, "invalid_request",
         "invalid local control request: diagnostics support claim is invalid"},
        {"claim with a tab inside", R"(,"upload":true)" + approval(true, true, "abc\tdef"), true, "invalid_request",
         "invalid local control request: diagnostics support claim is invalid"},
        {"claim with a C1 control", R"(,"upload":true)" + approval(true, true, "ab\xc2\x90" "cd"), true,
         "invalid_request", "invalid local control request: diagnostics support claim is invalid"},
        // 128 bytes once the tab at its end is trimmed: sent, and refused by the backend.
        {"valid claim", R"(,"upload":true)" + approval(true, true, claim_128 + "\t"), true, "backend_rejected",
         "Krelo rejected the diagnostics upload. Sign in again or use a fresh support claim."},
        {"untrusted caller", "", false, "local_client_not_trusted", "local client is not trusted"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        auto answer = ask_diagnostics(daemon, r.fields, r.token);
        ASSERT_FALSE(answer.find("ok")->as_bool()) << p::json::to_compact(answer);
        EXPECT_EQ(answer.find("error")->find("code")->as_string(), r.code);
        EXPECT_EQ(answer.find("error")->find("message")->as_string(), r.message);
    }
    EXPECT_THAT(daemon.stderr_text(), Not(HasSubstr(daemon.control_token())));
    auto sent = backend.requests();
    // Of all the bundles and refusals above, a single request may have reached the backend, the
    // one with the valid claim. Its header carries the trimmed 128 bytes.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*sent[0].header("X-Krelo-Support-Claim"), claim_128);
}

// Without a support claim a signed-in machine needs its setup-run connection
// and secret before the upload is tried; then the run's endpoint takes it.
TEST(DiagnosticsCollectCommand, SignedInMachineWithoutClaimNeedsItsConnectionAndSecret) {
    // How a missing setup-run connection is answered to clients.
    static constexpr const char* kBrowserApproval =
        "Setup needs browser approval. Open the Krelo app from Krelo, or run setup with a fresh claim code.";
    struct Case {
        const char* name;
        bool connection;
        bool secret;
        // No code means that the upload is expected to succeed.
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"no connection", false, false, "needs_user_action", kBrowserApproval},
        {"connection without its secret", true, false, "needs_user_action", kBrowserApproval},
        {"connection and secret", true, true, nullptr, nullptr},
    };
    krelo::testing::FakeBackend backend;
    backend.route("POST", "/api/v1/setup-runs/run_1/local-client/diagnostics",
                  krelo::testing::FakeReply::json(R"({"upload_id":"up_2"})"));
    // The rows share one backend but have a daemon each. The support files are read by the daemon,
    // so they are written before it starts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krelo::testing::DaemonProcess daemon;
        daemon.env()["KRELO_API_BASE_URL"] = backend.base_url();
        const fs::path support = daemon.support_dir();
        p::LocalAccountBinding account;
        // The stored account is what makes the machine signed in. Without it, the same request is
        // refused as "invalid_request" with a hint to log in or pass a support claim.
        account.state = p::LocalAccountState::Connected;
        account.user = p::LocalAccountUser{"usr_1", "a@example.test", std::nullopt};
        write_with_mode(support / "account.json", p::to_pretty_json(account), fs::perms(0600));
        if (c.connection) {
            krelo::core::LocalConnectionBinding binding;
            binding.setup_run_id = "run_1";
            binding.setup_run_token_expires_at = "2026-04-01T00:00:00Z";
            // The upload goes to the address in the stored connection, and the run id "run_1" has
            // to match the route set up on the backend.
            binding.api_base_url = backend.base_url();
            write_with_mode(support / "connection.json", p::to_pretty_json(binding), fs::perms(0600));
        }
        if (c.secret) {
            fs::create_directories(support / "secrets");
            // The directory is limited to its owner and the secret file to mode 0600; a file with
            // wider permissions would be refused by the secret store, as the secrets count shows.
            fs::permissions(support / "secrets", fs::perms::owner_all);
            write_with_mode(support / "secrets" / "setup-run-token", "stored-secret", fs::perms(0600));
        }
        ASSERT_TRUE(daemon.start()) << daemon.stderr_text();

        auto answer = ask_diagnostics(daemon, R"(,"upload":true)" + approval(true, true));
        if (c.code == nullptr) {
            ASSERT_TRUE(answer.find("ok")->as_bool()) << p::json::to_compact(answer);
            const auto& report = *answer.find("payload")->find("upload");
            EXPECT_EQ(report.find("upload_id")->as_string(), "up_2");
            // The report names the means by which the upload was authorized: here the connected
            // account, since no claim was sent.
            EXPECT_EQ(report.find("authorization")->as_string(), "connected_account");
            // The stored secret travels in this header of the last request, and the check below
            // makes sure it is not written to the daemon's stderr as well.
            EXPECT_EQ(*backend.requests().back().header("X-Krelo-Setup-Run-Token"), "stored-secret");
            EXPECT_THAT(daemon.stderr_text(), Not(HasSubstr("stored-secret")));
            continue;
        }
        ASSERT_FALSE(answer.find("ok")->as_bool());
        // A machine without a connection and one whose connection has lost its secret get the same
        // answer, because the user has to do the same thing in both cases.
        EXPECT_EQ(answer.find("error")->find("code")->as_string(), c.code);
        EXPECT_EQ(answer.find("error")->find("message")->as_string(), c.message);
        EXPECT_THAT(daemon.stderr_text(), Not(HasSubstr("stored-secret")));
    }
}

}  // namespace
