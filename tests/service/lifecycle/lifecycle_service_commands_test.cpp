/*
 * Runs the service subcommands against a temporary home and a scripted launchctl, then compares
 * exit status, output text, written plist and logged launchctl calls. The fixture builds the
 * directory tree, and its run helper resets the output streams before handing the command to
 * run_service_command. The call log and the loaded marker stay on disk between runs within a test,
 * so the order of runs matters: an earlier one can leave an agent that a later one meets. The
 * cases cover the load sequence, owner conflicts, error layout, planning without side effects, and
 * programs that another account could replace.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "krelo-core/tool_paths.h"
#include "krelo-service/lifecycle/service_commands.h"
#include "service/lifecycle/install_owner_by_path.h"
#include "support/scoped_env.h"

using ::testing::HasSubstr;
using ::testing::Not;

using namespace krelo::service;
namespace fs = std::filesystem;

namespace {

using krelo::service::testing::classify_by_path;

// A file that cannot be opened reads as an empty string instead of failing, so a content check on
// it fails by mismatch.
std::string whole_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A temporary HOME and a launchctl stand-in first on PATH that logs its
// arguments; "print" succeeds only once the stand-in has been bootstrapped.
// The tool table's absolute launchctl points nowhere: these commands run
// "launchctl" by name.
class ServiceCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "krelo-svc-XXXXXX").string();
        root = ::mkdtemp(t.data());
        fs::create_directories(root / "bin");
        fs::create_directories(root / "home");
        auto script = root / "bin" / "launchctl";
        std::ofstream(script) << "#!/bin/sh\n"
                               "echo \"$*\" >> \"" << (root / "calls").string() << "\"\n"
                               "state=\"" << (root / "loaded").string() << "\"\n"
                               "case \"$1\" in\n"
                               "  print) [ -f \"$state\" ] || exit 113; echo \"program = $(cat \"$state\")\";;\n"
                               "  bootstrap) sed -n 's:.*<string>\\(.*krelo-service\\)</string>.*:\\1:p' \"$3\" | head -1 > \"$state\";;\n"
                               "  kickstart) [ -f \"" << (root / "fail-kickstart").string() << "\" ] && exit 5;;\n"
                               "esac\n"
                               "exit 0\n";
        ::chmod(script.c_str(), 0755);
        tool.emplace(krelo::core::Tool::Launchctl, (root / "no-such-launchctl").string());
        path.prepend_path((root / "bin").string());
        env.home = (root / "home").string();
        // Ownership comes from the same path classifier as in the launch agent tests, so the
        // Homebrew and app-bundle programs named below need not exist on the machine.
        env.owner_for_path = classify_by_path;
    }
    void TearDown() override {
        tool.reset();
        fs::remove_all(root);
    }
    // Clearing both streams first makes out and err describe the latest command alone. The call
    // log is not cleared; a test that wants only the later calls removes that file itself.
    int run(ServiceSubcommand sub, std::string exe, bool migrate = false, bool json = false) {
        out.str("");
        err.str("");
        return run_service_command({sub, exe, migrate, json}, env, out, err);
    }
    std::string calls() { return fs::exists(root / "calls") ? whole_file(root / "calls") : ""; }

    fs::path root;
    // Optional because its value lies under root, which is not known until SetUp has made the
    // directory; TearDown drops it before removing the tree.
    std::optional<krelo::core::ScopedToolPath> tool;
    krelo::testing::ScopedEnv path;
    ServiceEnvironment env;
    std::ostringstream out, err;
};

}  // namespace

TEST_F(ServiceCommandTest, BootstrapRunsTheLoadSequence) {
    std::string d = user_launchctl_domain();
    std::string target = d + "/local.krelo.service";
    auto plist = (root / "home/Library/LaunchAgents/local.krelo.service.plist").string();
    std::string exe = "/opt/homebrew/bin/krelo-service";

    ASSERT_EQ(run(ServiceSubcommand::Bootstrap, exe), 0) << err.str();
    // Nothing is loaded yet, so both prints fail and no bootout follows. enable has to come before
    // bootstrap, since launchd will not load a disabled job.
    EXPECT_EQ(calls(), "print " + target + "\nprint " + target + "\nenable " + target + "\nbootstrap " + d + " " +
                           plist + "\nkickstart -k " + target + "\n");
    // The printed lines describe the plan and put Bootstrap ahead of Enable; they are not a record
    // of the order in which the commands ran, which the log above checks.
    EXPECT_EQ(out.str(), "LaunchAgent plist: " + plist + "\nBootstrap: launchctl bootstrap " + d + " " + plist +
                             "\nEnable: launchctl enable " + target + "\nKickstart: launchctl kickstart -k " + target +
                             "\n");

    // Loaded now: bootout comes first.
    fs::remove(root / "calls");
    // The first run left the loaded file behind, so print now succeeds and names the same program.
    // The owner therefore matches, the write is allowed, and the old job is unloaded before the
    // new one is loaded.
    ASSERT_EQ(run(ServiceSubcommand::Bootstrap, exe), 0) << err.str();
    EXPECT_EQ(calls(), "print " + target + "\nprint " + target + "\nbootout " + target + "\nenable " + target +
                           "\nbootstrap " + d + " " + plist + "\nkickstart -k " + target + "\n");

    // A failing step stops the sequence with its status and words.
    std::ofstream(root / "fail-kickstart") << "";
    // launchctl's own status, 5, appears in the message only; the command itself returns 1.
    EXPECT_EQ(run(ServiceSubcommand::Bootstrap, exe), 1);
    EXPECT_EQ(err.str(), "Error: command failed with status exit status: 5: launchctl kickstart -k " + target + "\n");
}

TEST_F(ServiceCommandTest, OwnerConflictAndMissingHomeInBothForms) {
    // Leaves a Homebrew plist in place, which is the existing owner that the app-bundle requests
    // below run into.
    ASSERT_EQ(run(ServiceSubcommand::WriteLaunchAgent, "/opt/homebrew/bin/krelo-service"), 0);
    EXPECT_THAT(calls(), Not(HasSubstr("bootstrap")));

    struct Case { ServiceSubcommand sub; bool json; bool migrate; int status; std::string want_out, want_err; };
    std::string refusal =
        "refusing to replace local.krelo.service: existing owner is Homebrew, requested owner is app-bundle. Use "
        "brew services restart krelo, or stop Homebrew and pass --migrate-owner for an intentional owner switch.";
    // The same conflict gives status 1 with text on stderr in the plain form, and status 2 with an
    // object on stdout and nothing on stderr in the JSON form. InstallPlan succeeds despite the
    // conflict, because planning replaces nothing.
    std::vector<Case> cases{
        {ServiceSubcommand::WriteLaunchAgent, false, false, 1, "", "Error: " + refusal + "\n"},
        {ServiceSubcommand::WriteLaunchAgent, true, false, 2,
         "{\n  \"error\": {\n    \"code\": \"launch_agent_owner_conflict\",\n    \"message\": \"" + refusal +
             "\",\n    \"retryable\": false\n  },\n  \"ok\": false\n}\n",
         ""},
        {ServiceSubcommand::InstallPlan, false, false, 0, "", ""},
    };
    for (const auto& c : cases) {
        int status = run(c.sub, "/Applications/Krelo.app/Contents/MacOS/krelo-service", c.migrate, c.json);
        EXPECT_EQ(status, c.status);
        // A successful plan does print to stdout, and the empty want_out of that row is not meant
        // to match it.
        if (c.status != 0) {
            EXPECT_EQ(out.str(), c.want_out);
        }
        EXPECT_EQ(err.str(), c.want_err);
    }
    // With migrate set, the request refused above goes through and the plist now names the app's
    // program.
    EXPECT_EQ(run(ServiceSubcommand::WriteLaunchAgent, "/Applications/Krelo.app/Contents/MacOS/krelo-service", true),
              0);
    EXPECT_THAT(whole_file(root / "home/Library/LaunchAgents/local.krelo.service.plist"), HasSubstr("Krelo.app"));

    env.home.reset();
    // A missing HOME is reported under the same JSON code as an owner conflict, so a caller can
    // tell the two apart by the message alone.
    EXPECT_EQ(run(ServiceSubcommand::InstallPlan, "/x", false, true), 2);
    EXPECT_EQ(out.str(),
              "{\n  \"error\": {\n    \"code\": \"launch_agent_owner_conflict\",\n    \"message\": \"HOME is not "
              "set\",\n    \"retryable\": false\n  },\n  \"ok\": false\n}\n");
    EXPECT_EQ(run(ServiceSubcommand::InstallPlan, "/x"), 1);
    EXPECT_EQ(err.str(), "Error: HOME is not set\n");
}

TEST_F(ServiceCommandTest, FailureCausesFollowTheMessageOnTheirOwnLines) {
    // A regular file in the way stops directory creation even when the test runs as root, which a
    // permission bit would not do.
    std::ofstream(root / "home" / "Library") << "a file where a directory belongs";
    EXPECT_EQ(run(ServiceSubcommand::WriteLaunchAgent, "/opt/homebrew/bin/krelo-service"), 1);
    EXPECT_EQ(err.str(), "Error: create launch agent dir " + (root / "home/Library/LaunchAgents").string() +
                             "\n\nCaused by:\n    Not a directory (os error 20)\n");
    // The JSON form keeps the outermost message only.
    EXPECT_EQ(run(ServiceSubcommand::WriteLaunchAgent, "/opt/homebrew/bin/krelo-service", false, true), 2);
    // The path still appears in the JSON message, but the closing quote right after it shows that
    // the operating system's reason was left out.
    EXPECT_THAT(out.str(), HasSubstr("\"message\": \"create launch agent dir " + (root / "home/Library/LaunchAgents").string() +
                             "\""))
        << out.str();
}

TEST_F(ServiceCommandTest, InstallPlanJsonWritesNothing) {
    // The program does not exist, and planning does not require it to.
    ASSERT_EQ(run(ServiceSubcommand::InstallPlan, "/x/krelo-service", false, true), 0);
    EXPECT_TRUE(out.str().starts_with("{\n  \"plist_path\": \""));
    EXPECT_TRUE(out.str().ends_with("]\n}\n"));
    // Neither the plist directory nor the log and socket directories may appear, as they would all
    // lie under Library.
    EXPECT_FALSE(fs::exists(root / "home/Library"));
    EXPECT_EQ(calls(), "");
}

// launchd starts the LaunchAgent's program at every login: one that another
// account could change or replace, or put in place later, is refused with a
// message naming it, and no plist is written for it.
TEST_F(ServiceCommandTest, AProgramAnotherAccountCouldReplaceIsRefused) {
    // chown to another uid needs root, so under an ordinary account the test is skipped, not
    // failed.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    const fs::path own = root / "own", open = root / "open", theirs = root / "theirs";
    for (const fs::path& dir : {own, open, theirs}) fs::create_directories(dir);
    for (const fs::path& program : {own / "krelo-service", open / "krelo-service-theirs", open / "krelo-service-mine",
                                    theirs / "krelo-service"}) {
        std::ofstream(program) << "#!/bin/sh\n";
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    }
    // Only the program files change hands. The theirs directory still belongs to the user running
    // the test, so what gets refused there is the file's owner, not its folder.
    ASSERT_EQ(::chown((open / "krelo-service-theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((theirs / "krelo-service").c_str(), 65534, 65534), 0);
    fs::create_symlink(theirs / "krelo-service", own / "krelo-service-link");
    // Set by chmod because the mode of a newly created directory is cut down by the umask.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    // Shared by the rows under open: the folder is what gets named, even where the program in it
    // also belongs to someone else.
    const std::string open_to_all = open.string() + ": writable by other users";
    struct Row {
        const char* name;
        fs::path executable;
        std::optional<std::string> refusal;  // none: written
    };
    // Refused rows have to stay ahead of the written ones, because the call log is never cleared
    // here and the refused rows expect it to be empty. The link row must name the link's target,
    // which shows that links are followed. For a program that does not exist yet, the folders that
    // do exist are judged instead: open/later/krelo-service is refused because of open.
    const Row rows[] = {
        {"another user's program in a folder open to all", open / "krelo-service-theirs", open_to_all},
        {"the user's own program in a folder open to all", open / "krelo-service-mine", open_to_all},
        {"the user's link to another user's program", own / "krelo-service-link",
         (theirs / "krelo-service").string() + ": owned by another user (uid 65534)"},
        {"a program not there yet below a folder open to all", open / "later" / "krelo-service", open_to_all},
        {"a program not there yet, named directly in a folder open to all", open / "krelo-service", open_to_all},
        // The kernel cannot resolve a '..' after a name that is not there,
        // so neither is the path taken as leading anywhere.
        {"a '..' after a missing name, leading lexically into a folder open to all",
         own / "missing" / ".." / ".." / "open" / "krelo-service",
         (own / "missing").string() + ": No such file or directory (os error 2), and a '..' after it cannot be resolved"},
        {"a '..' after a missing name, leading lexically back into the user's folder",
         own / "missing" / ".." / "later" / "krelo-service",
         (own / "missing").string() + ": No such file or directory (os error 2), and a '..' after it cannot be resolved"},
        // Written (launchctl is asked about the loaded agent from here on).
        {"the user's own program", own / "krelo-service", std::nullopt},
        {"a program not there yet in the user's folder", own / "later" / "krelo-service", std::nullopt},
        {"a '..' before the missing name", own / ".." / "own" / "later" / "krelo-service", std::nullopt},
    };
    const fs::path plist = root / "home/Library/LaunchAgents/local.krelo.service.plist";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Otherwise the plist of an earlier written row would be an existing owner with a
        // different program, and this row would fail for that reason.
        fs::remove(plist);
        if (!row.refusal) {
            ASSERT_EQ(run(ServiceSubcommand::WriteLaunchAgent, row.executable.string()), 0) << err.str();
            // The path goes into the plist as given: own/../own/later/krelo-service is not
            // shortened.
            EXPECT_THAT(whole_file(plist), HasSubstr("<string>" + row.executable.string() + "</string>"));
            continue;
        }
        const std::string message = "refusing to write a LaunchAgent for " + row.executable.string() + ": " + *row.refusal;
        // Both subcommands that write a plist must refuse in the same words, in plain and in JSON
        // form.
        for (auto sub : {ServiceSubcommand::WriteLaunchAgent, ServiceSubcommand::Bootstrap}) {
            EXPECT_EQ(run(sub, row.executable.string()), 1);
            EXPECT_EQ(err.str(), "Error: " + message + "\n");
            EXPECT_EQ(run(sub, row.executable.string(), false, true), 2);
            EXPECT_THAT(out.str(), HasSubstr("\"message\": \"" + message + "\"")) << out.str();
        }
        EXPECT_FALSE(fs::exists(plist));
        // An empty log shows that the program is checked before launchctl is asked about a loaded
        // agent, and that Bootstrap stops before its load steps.
        EXPECT_EQ(calls(), "") << "launchctl ran";
    }
}
