// The tool search against the accounts a machine really has: a search folder
// its group can write is the user's own only when that group is the
// administrators' (by every system's name) or shown private to the user, and
// whoever an ACL lets write to it counts too. A folder passed over never
// reaches a child's PATH, so a `node` there never runs under the user's
// `#!/usr/bin/env node` tool.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "krelo-service/collect/agent_command.h"
#include "krelo-service/collect/command_env.h"
#include "support/account_world.h"
#include "support/daemon_process.h"
#include "support/group_records.h"
#include "support/posix_acl.h"
#include "support/scoped_env.h"

namespace krelo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using krelo::testing::AccountWorld;

constexpr uid_t kTester = 4242;  // the user the checks run as
constexpr uid_t kNeighbour = 4243;

void bed_file(const fs::path& p, const std::string& text, mode_t mode, uid_t owner) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
    ::chown(p.c_str(), owner, static_cast<gid_t>(-1));
}

fs::path bed_folder(const fs::path& p, mode_t mode, uid_t owner, gid_t group) {
    fs::create_directories(p);
    ::chown(p.c_str(), owner, group);
    ::chmod(p.c_str(), mode);
    return p;
}

bool entry_there(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// A folder everyone can enter, removed afterwards.
class AccountsScratch {
public:
    AccountsScratch() {
        char pattern[] = "/tmp/krelo-trust-accounts-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::chmod(root_.c_str(), 0755);
    }
    ~AccountsScratch() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& path() const { return root_; }

private:
    fs::path root_;
};

// The user's bin with `codex` (a `#!/usr/bin/env node` script) and the
// user's own `node`; before it on the search path, `folder` with a `node`
// that leaves a mark when it runs: the user's own file (whoever can write
// to the folder can rename one of them into place), so that only the
// folder's verdict decides.
struct NodeBed {
    fs::path folder, bin, mark;
    NodeBed(const fs::path& root, uid_t user, gid_t folder_group, mode_t folder_mode = 0775) {
        folder = bed_folder(root / "shared-bin", folder_mode, user, folder_group);
        bin = bed_folder(root / "bin", 0755, user, static_cast<gid_t>(-1));
        const fs::path marks = bed_folder(root / "marks", 0755, user, static_cast<gid_t>(-1));
        mark = marks / "planted-node-ran";
        bed_file(folder / "node", "#!/bin/sh\n: > '" + mark.string() + "'\nexec /bin/sh \"$@\"\n", 0755, user);
        bed_file(bin / "node", "#!/bin/sh\nexec /bin/sh \"$@\"\n", 0755, user);
        bed_file(bin / "codex", "#!/usr/bin/env node\necho codex-cli 1.0.0\n", 0755, user);
    }
    std::string search_path() const { return folder.string() + ":" + bin.string() + ":/usr/bin:/bin"; }
};

// In the checking process: codex is the user's, runs, and the folder is
// nowhere on the way.
std::string node_bed_passed_over(const NodeBed& bed) {
    std::ostringstream wrong;
    ::setenv("KRELO_COMMAND_SEARCH_PATH", bed.search_path().c_str(), 1);
    if (executable_path("codex") != bed.bin / "codex") wrong << "codex was not found in the user's bin\n";
    const auto path = path_env();
    if (!path || path->find(bed.folder.string()) != std::string::npos)
        wrong << "the child's PATH holds the folder: " << path.value_or("(none)") << "\n";
    const CommandOutput run = run_command_capture("codex", {"--version"});
    if (!run.usable() || run.stdout_text != "codex-cli 1.0.0\n")
        wrong << "codex did not run: " << run.stdout_text << run.stderr_text << "\n";
    if (entry_there(bed.mark)) wrong << "the planted node ran\n";
    return wrong.str();
}

std::string world_passwd_lines() {
    return "root:x:0:0:root:/root:/bin/sh\n"
           "tester:x:4242:4242::/nonexistent:/bin/sh\n"
           "neighbour:x:4243:4300::/nonexistent:/bin/sh\n";
}

// The accounts cannot be walked (passwd unreadable, as with a directory
// service that does not list its accounts): the neighbour's own group, which
// lists nobody, is not shown private, and its folder is passed over.
TEST(TrustAccounts, AGroupTheAccountsCannotShowPrivateIsPassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the accounts' world";
    AccountsScratch scratch;
    AccountWorld world;
    world.passwd = world_passwd_lines();
    world.group = "root:x:0:\ntester:x:4242:\nneighbours:x:4300:\n";
    world.passwd_unreadable = true;
    const NodeBed bed(scratch.path(), kTester, 4300);
    const auto run = krelo::testing::run_in_account_world(world, scratch.path(), std::pair{kTester, gid_t{4242}},
                                                         [&] { return node_bed_passed_over(bed); });
    if (!run.made) GTEST_SKIP() << "no private mount namespace here: " << run.why;
    EXPECT_EQ(run.failures, "");
}

// A folder 0775 in the administrators' group, by any of its names, holds the
// user's tool; another group with the same members (the other one then no
// administrator) does not.
TEST(TrustAccounts, TheAdministratorsGroupsGoByEverySystemsNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the accounts' world";
    struct Row {
        const char* name;
        gid_t group;
        bool trusted;
    };
    const Row rows[] = {
        {"wheel", 10, true}, {"admin", 80, true}, {"sudo", 27, true}, {"crew", 4400, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AccountWorld world;
        world.passwd = world_passwd_lines();
        world.group = "root:x:0:\ntester:x:4242:\nneighbours:x:4300:\n" + std::string(row.name) + ":x:" +
                      std::to_string(row.group) + ":tester,neighbour\n";
        AccountsScratch scratch;
        const fs::path prefix = bed_folder(scratch.path() / "prefix", 0775, kTester, row.group);
        const fs::path bin = bed_folder(prefix / "bin", 0775, kTester, row.group);
        bed_file(bin / "codex", "#!/bin/sh\necho codex-cli 1.0.0\n", 0755, kTester);
        const auto run = krelo::testing::run_in_account_world(world, scratch.path(), std::pair{kTester, gid_t{4242}}, [&] {
            std::ostringstream wrong;
            ::setenv("KRELO_COMMAND_SEARCH_PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
            const auto found = executable_path("codex");
            const CommandOutput ran = run_command_capture("codex", {"--version"});
            if (row.trusted) {
                if (found != bin / "codex") wrong << "not found: " << (found ? found->string() : "none") << "\n";
                if (!ran.usable() || ran.stdout_text != "codex-cli 1.0.0\n") wrong << "did not run\n";
            } else {
                if (found) wrong << "found in a shared group's folder: " << found->string() << "\n";
                if (ran.ran) wrong << "ran from a shared group's folder\n";
            }
            return wrong.str();
        });
        if (!run.made) GTEST_SKIP() << "no private mount namespace here: " << run.why;
        EXPECT_EQ(run.failures, "");
    }
}

std::string trust_daemon_request(const krelo::testing::DaemonProcess& daemon, const std::string& command,
                           const std::string& fields) {
    return daemon.request(R"({"request_id":"r1","protocol_version":15,"token":")" + daemon.control_token() +
                          R"(","client_kind":"cli","command":")" + command + "\"" + fields + "}");
}

// The user's private group on a 0775 folder, with an ACL entry giving
// another account rwx (`ls` shows drwxrwxr-x+): through the real daemon, the
// folder is left out with one line naming the ACL, and its `node` never runs.
TEST(TrustAccounts, AFolderAnAclLetsAnotherAccountWriteIsPassedOverByTheDaemon) {
    const auto private_group = krelo::testing::group_with_no_member_but_us();
    if (::geteuid() != 0 || !private_group) GTEST_SKIP() << "needs root and a private group";
    krelo::testing::DaemonProcess daemon;
    const NodeBed bed(daemon.root() / "tools", ::geteuid(), *private_group);
    ASSERT_TRUE(krelo::testing::set_file_attribute(bed.folder, "system.posix_acl_access",
                                                   krelo::testing::posix_acl_bytes(0775, kNeighbour, 7)));
    daemon.env()["PATH"] = bed.search_path();
    daemon.env().erase("KRELO_COMMAND_SEARCH_PATH");
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    const std::string answer = trust_daemon_request(daemon, "detect", R"(,"source":"codex")");
    EXPECT_THAT(answer, HasSubstr(R"("version":"codex-cli 1.0.0")")) << answer;
    daemon.stop();
    EXPECT_FALSE(entry_there(bed.mark)) << "the planted node ran";
    EXPECT_THAT(daemon.stderr_text(),
                HasSubstr("warning: leaving " + bed.folder.string() + " out of the tool search path: " +
                          bed.folder.string() + ": writable by another user (uid 4243) through its ACL\n"));
}

}  // namespace
}  // namespace krelo::service
