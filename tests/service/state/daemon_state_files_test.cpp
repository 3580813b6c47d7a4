// Every state file the daemon reads, replaced by something that is not a
// readable file of its kind: each read ends in its own error (or its
// documented fallback), never in an abort or a hang. Each read runs in a
// child process, so a hang is caught by an alarm and a crash by its signal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "krelo-core/account_store.h"
#include "krelo-core/platform/keychain.h"
#include "krelo-core/token_store.h"
#include "krelo-service/control/status_command.h"
#include "krelo-service/health/source_health.h"
#include "krelo-service/lifecycle/macos_service.h"
#include "krelo-service/scan/scan_index.h"
#include "protocol/json/reader.h"
#include "support/daemon_process.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
namespace core = krelo::core;
namespace service = krelo::service;

// Two of these test for hangs as well as errors: a plain open of a FIFO for reading blocks until a
// writer appears, and /dev/zero never reaches end of file. A new kind needs a branch in name_of
// and plant, a field in Expect, and a place in the loop of the first test.
enum class Planted { Directory, Fifo, Unreadable, Empty, TruncatedJson, LinkToDevZero };

const char* name_of(Planted p) {
    switch (p) {
    case Planted::Directory: return "a directory";
    case Planted::Fifo: return "a FIFO";
    case Planted::Unreadable: return "unreadable";
    case Planted::Empty: return "empty";
    case Planted::TruncatedJson: return "truncated JSON";
    case Planted::LinkToDevZero: return "a link to /dev/zero";
    }
    // Reached only by a value outside the enumerators. With no default label in the switch,
    // compilers can warn when a new enumerator is left out.
    return "";
}

// Creates missing parent directories, but expects nothing at the path itself: mkfifo and
// create_symlink fail if something is already there. The ASSERT_EQ returns from this function
// only, so the caller carries on after a failed mkfifo.
void plant(const fs::path& path, Planted what) {
    fs::create_directories(path.parent_path());
    switch (what) {
    case Planted::Directory: fs::create_directories(path / "inside"); break;
    case Planted::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Planted::Unreadable:
        std::ofstream(path) << "{}";
        // Mode 000 stops the owner too, but not root, which is why the reading child may have to
        // change user.
        fs::permissions(path, fs::perms::none);
        break;
    case Planted::Empty: std::ofstream(path) << ""; break;
    case Planted::TruncatedJson: std::ofstream(path) << R"({"device_id":"dev_1","sour)"; break;
    // The chmod below must leave this case out, since fs::permissions follows symlinks and would
    // act on /dev/zero itself.
    case Planted::LinkToDevZero: fs::create_symlink("/dev/zero", path); break;
    }
    // Secret files must be owner-only to be read at all.
    if (what == Planted::Empty || what == Planted::TruncatedJson) fs::permissions(path, fs::perms(0600));
}

// On success the text is what the reader returned; otherwise it says how the child ended, so a
// failed expectation shows the cause.
struct Outcome {
    bool finished = false;  // neither hung nor crashed
    std::string text;
};

// Runs `read` in a child (as another user for the unreadable case when this
// is root, since root reads any file) and brings back its text.
Outcome in_child(const std::function<std::string()>& read, bool drop_root) {
    int out[2];
    if (::pipe(out) != 0) return {};
    // The child inherits the fixture's environment variables and the closure's captured paths
    // through fork, so nothing has to be passed to it. Only the text comes back, over the pipe.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::alarm(5);
        // The group has to go first, because after setuid the process no longer has the right to
        // change it. A failed drop exits with 3, so the case cannot pass while still running as
        // root.
        if (drop_root && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        std::string text = read();
        // The child leaves through _exit so that it neither runs the test program's exit handlers
        // nor flushes stdio buffers copied from the parent.
        if (::write(out[1], text.data(), text.size()) < 0) ::_exit(4);
        ::_exit(0);
    }
    ::close(out[1]);
    Outcome o;
    char buf[4096];
    // Reads to end of file before waiting: a child whose text overfills the pipe would otherwise
    // block in write while the parent blocks in waitpid. The loop ends once the child's write end
    // closes, which also happens when a signal kills it. That needs the parent's own copy of the
    // write end closed first.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) o.text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    const bool waited = ::waitpid(pid, &status, 0) == pid;
    // Only a normal exit with status 0 counts. A read that hangs is killed by the alarm after 5
    // seconds and reports "ended by signal 14"; an abort reports signal 6.
    o.finished = waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!waited)
        o.text = "not waited for";
    else if (!o.finished)
        o.text = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                     : "exit " + std::to_string(WEXITSTATUS(status));
    return o;
}

// Keeps three results apart: an error, a clean read that found nothing, and a loaded value. The
// binding stores expect an error for each planted thing, so "none" or "loaded" there is a failure.
template <class Store>
std::string load_text(const Store& store) {
    auto loaded = store.load();
    if (!loaded) return loaded.error().message();
    return *loaded ? "loaded" : "none";
}

// The "value " prefix keeps a secret that was read from being mistaken for an error's text.
std::string secret_text(const core::TokenResult<std::string>& r) { return r ? "value " + *r : r.error().display(); }

class StateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/krelo-state-files-XXXXXX";
        root_ = ::mkdtemp(pattern);
        // Reachable by the unprivileged reader of the unreadable case.
        fs::permissions(root_, fs::perms(0755));
        // Set before any reader runs, so that code which works out its own location from the
        // environment looks inside the temporary tree and not in the user's real home.
        env_.set("HOME", (root_ / "home").string());
        env_.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", support().string());
        env_.set("KRELO_SERVICE_SECRET_FALLBACK_DIR", (support() / "secrets").string());
    }
    void TearDown() override {
        // The error_code overload keeps a failed clean-up from throwing. A mode 000 file is no
        // obstacle, since removing it needs write permission on its directory, not on the file.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path support() const { return root_ / "support"; }
    // Gives each case empty trees. Without it, a directory planted in one case would make mkfifo
    // fail at the same path in the next.
    void fresh() {
        std::error_code ec;
        fs::remove_all(support(), ec);
        fs::remove_all(root_ / "home", ec);
        for (const fs::path& d : {support(), support() / "secrets", root_ / "home"}) {
            fs::create_directories(d);
            // Set outright because the mode from create_directories depends on the umask.
            fs::permissions(d, fs::perms(0755));
        }
    }

    fs::path root_;
    krelo::testing::ScopedEnv env_;
};

// What one reader answers for each planted thing.
struct Expect {
    // Filled by position, so this order must match every braced list in the table below:
    // directory, FIFO, unreadable, empty, truncated, /dev/zero. All are strings, so a swap would
    // still compile.
    std::string directory, fifo, unreadable, empty, truncated, dev_zero;
    const std::string& for_(Planted p) const {
        switch (p) {
        case Planted::Directory: return directory;
        case Planted::Fifo: return fifo;
        case Planted::Unreadable: return unreadable;
        case Planted::Empty: return empty;
        case Planted::TruncatedJson: return truncated;
        case Planted::LinkToDevZero: return dev_zero;
        }
        return directory;
    }
};

// Compared as whole strings, so wording and error number both matter. The "not a regular file"
// text carries no system error number.
constexpr const char* kIsDir = "Is a directory (os error 21)";
constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kDenied = "Permission denied (os error 13)";

// A binding store: read errors with "read {what} {path}: ", parse errors with "parse {what} {path}: ".
Expect store_expect(const std::string& what, const fs::path& path, const std::string& empty_error,
                    const std::string& truncated_error) {
    // The path is part of the message, so it must be the same one the store was given. A FIFO and
    // a link to /dev/zero share one answer.
    const std::string p = path.string();
    return {"read " + what + " " + p + ": " + kIsDir,
            "read " + what + " " + p + ": " + kNotRegular,
            "read " + what + " " + p + ": " + kDenied,
            "parse " + what + " " + p + ": " + empty_error,
            "parse " + what + " " + p + ": " + truncated_error,
            "read " + what + " " + p + ": " + kNotRegular};
}

TEST_F(StateFiles, EveryFileTheDaemonReadsFailsInItsOwnWords) {
    const std::string eof = "EOF while parsing a value at line 1 column 0";
    // The column is the length of the planted text: {"device_id":"dev_1","sour has 26 characters
    // and stops inside a string. Changing that text in plant means changing this number and the
    // copies of the text in the table.
    const std::string truncated = "EOF while parsing a string at line 1 column 26";
    const std::string secret_failed = "control token store failed: ";
    struct File {
        const char* name;
        fs::path path;
        // The closures capture the local paths by reference, which holds because they run inside
        // this test while those locals are alive.
        std::function<std::string()> read;
        Expect expect;
    };
    const fs::path machine = support() / "machine.json", account = support() / "account.json",
                   connection = support() / "connection.json", device = support() / "device.json",
                   source = support() / "sources" / "codex-state.json", mirror = support() / "secrets" / "setup-run-token",
                   token = support() / "control-token", index = support() / "snapshots" / "codex-index.json",
                   icon = support() / "machine_icon.json", uses = support() / "detected_uses" / "codex.json",
                   plist = root_ / "home" / "Library" / "LaunchAgents" / "local.krelo.service.plist";
    // The file name is two hex strings joined by a dot, service then account, and must name the
    // same pair the keychain row looks up; otherwise the planted file would not be the one read.
    const fs::path keychain_item =
        core::default_support_dir() / "keychain" /
        (std::string("6c6f63616c2e6b72656c6f2e73657276696365") + "." + "636c61696d");  // local.krelo.service / claim
    const std::vector<File> files = {
        {"machine binding", machine, [&] { return load_text(core::FileMachineStore(machine)); },
         store_expect("machine binding", machine, eof, truncated)},
        {"account binding", account, [&] { return load_text(core::FileAccountStore(account)); },
         store_expect("account binding", account, eof, truncated)},
        {"connection binding", connection, [&] { return load_text(core::FileConnectionStore(connection)); },
         store_expect("connection binding", connection, eof, truncated)},
        {"device binding", device, [&] { return load_text(core::FileDeviceStore(device)); },
         store_expect("device binding", device, eof, truncated)},
        {"source state", source, [&] { return load_text(core::FileSourceStateStore(source)); },
         store_expect("source state", source, eof, truncated)},
        // A secret file's text is the secret, whatever it looks like; blank is none.
        {"secret mirror", mirror, [] { return secret_text(core::load_file_secret("setup-run-token")); },
         {secret_failed + kIsDir, secret_failed + kNotRegular, secret_failed + kDenied, "control token is missing",
          R"(value {"device_id":"dev_1","sour)", secret_failed + kNotRegular}},
        {"control token", token, [&] { return secret_text(core::FileControlTokenStore(token).load()); },
         {secret_failed + kIsDir, secret_failed + kNotRegular, secret_failed + kDenied, "control token is missing",
          R"(value {"device_id":"dev_1","sour)", secret_failed + kNotRegular}},
        // The Keychain stand-in's item: an unreadable item is an I/O error, not a wait.
        {"keychain item", keychain_item,
         [] {
             // An empty item still counts as found, so its expected text is "data " with nothing
             // after it, not a status.
             auto found = krelo::platform::keychain()->find_generic_password("local.krelo.service", "claim");
             return found.status == krelo::platform::kKeychainOk ? "data " + found.data
                                                                 : "status " + std::to_string(found.status);
         },
         {"status -36", "status -36", "status -36", "data ", R"(data {"device_id":"dev_1","sour)", "status -36"}},
        {"scan index", index,
         [&] {
             // The expected parse error for truncated text comes from running the strict reader on
             // the same string. This row therefore checks the prefix and that the cause is passed
             // on, not the parser's wording.
             auto loaded = service::ScanIndex::load(index.string());
             return loaded ? std::string("loaded") : loaded.error().message();
         },
         {"open scan index " + index.string() + ": " + kIsDir, "open scan index " + index.string() + ": " + kNotRegular,
          "open scan index " + index.string() + ": " + kDenied, "parse scan index " + index.string() + ": " + eof,
          "parse scan index " + index.string() + ": " +
              krelo::service::read_scan_index_strictly(R"({"device_id":"dev_1","sour)").error().message(),
          "open scan index " + index.string() + ": " + kNotRegular}},
        // Files whose trouble only means "nothing there".
        {"machine icon", icon,
         [&] {
             // Starts with a machine object that has no icon_url, so "unchanged" means that no
             // icon was added to it.
             auto answer = krelo::protocol::json::parse(R"({"machine":{"machine_id":"krm_1"}})").value();
             service::inject_machine_icon(answer, support());
             return answer.find("machine")->find("icon_url") == nullptr ? "unchanged" : "changed";
         },
         {"unchanged", "unchanged", "unchanged", "unchanged", "unchanged", "unchanged"}},
        {"detected uses cache", uses,
         [] { return std::to_string(service::read_detected_uses_for_health(krelo::protocol::SourceKind::Codex).size()); },
         {"0", "0", "0", "0", "0", "0"}},
        {"LaunchAgent property list", plist,
         [&] { return service::read_launch_agent_program_path(plist).error.value_or("no error"); },
         {std::string("malformed plist: ") + kIsDir, std::string("malformed plist: ") + kNotRegular,
          std::string("malformed plist: ") + kDenied, "malformed plist: the file is not a property list",
          "malformed plist: the file is not a property list", std::string("malformed plist: ") + kNotRegular}},
    };
    for (const auto& f : files) {
        for (Planted p : {Planted::Directory, Planted::Fifo, Planted::Unreadable, Planted::Empty,
                          Planted::TruncatedJson, Planted::LinkToDevZero}) {
            SCOPED_TRACE(std::string(f.name) + " as " + name_of(p));
            fresh();
            plant(f.path, p);
            // Directories made by plant get their mode from the umask. Opening them up lets the
            // unprivileged child reach the file, so that the refusal comes from the file and not
            // from a directory above it. The has_relative_path test ends the climb at "/", which
            // is its own parent.
            for (fs::path d = f.path.parent_path(); d != root_ && d.has_relative_path(); d = d.parent_path())
                fs::permissions(d, fs::perms(0755));
            // Only the unreadable case changes user. The empty and truncated files are mode 0600,
            // so under root another user would get "Permission denied" instead of the expected
            // answer.
            Outcome o = in_child(f.read, p == Planted::Unreadable);
            EXPECT_TRUE(o.finished) << o.text;
            EXPECT_EQ(o.text, f.expect.for_(p));
        }
    }
}

// Runs the daemon's status command on a planted file to see which troubles are fatal: account
// binding, connection binding and control token end with exit 1, while device binding, machine
// binding and source state still give exit 0.
TEST_F(StateFiles, StartUpEndsWithTheStoresErrorAndItsCause) {
    struct Case {
        const char* name;
        const char* file;
        Planted planted;
        int exit_status;
        // Holds "{}" where the planted file's path belongs, as that path is known only once the
        // daemon's own support directory exists.
        std::string stderr_text;
    };
    const Case cases[] = {
        {"account binding a directory", "account.json", Planted::Directory, 1,
         "Error: read account binding {}\n\nCaused by:\n    Is a directory (os error 21)\n"},
        {"connection binding a FIFO", "connection.json", Planted::Fifo, 1,
         "Error: read connection binding {}\n\nCaused by:\n    not a regular file\n"},
        {"control token a link to /dev/zero", "control-token", Planted::LinkToDevZero, 1,
         "Error: control token store failed: not a regular file\n"},
        {"device binding a directory only warns", "device.json", Planted::Directory, 0,
         "warning: failed to load relay device source cache: read device binding {}: Is a directory (os error 21)\n"},
        {"machine binding a FIFO falls back silently", "machine.json", Planted::Fifo, 0, ""},
        {"source state a directory is skipped", "sources/codex-state.json", Planted::Directory, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new process object for each case, with the file planted in its support directory
        // before the run.
        krelo::testing::DaemonProcess daemon;
        const fs::path path = daemon.support_dir() / c.file;
        plant(path, c.planted);
        EXPECT_EQ(daemon.run({"status", "--json"}), c.exit_status);
        std::string expected = c.stderr_text;
        // Replaces the first "{}" only; texts without one, such as the control token error, are
        // compared as written.
        if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path.string());
        // The whole of stderr is compared, so an empty expected text asserts that the fallback
        // prints nothing.
        EXPECT_EQ(daemon.stderr_text(), expected);
    }
}

}  // namespace
