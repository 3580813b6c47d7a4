/*
 * Exercises a launchd agent plist from rendering to replacement. The tests build the XML from a
 * config, write it under a throwaway home, read the program path back, pull a program path out of
 * launchctl print text, and decide whether a new program may take over an existing agent. The
 * owner checks see two sources, the plist on disk and the loaded job, and the latter is canned
 * text handed in through a callback. Files live in a temporary directory that goes away when the
 * test's local variable does.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "krelo-service/lifecycle/macos_service.h"
#include "service/lifecycle/install_owner_by_path.h"

using ::testing::HasSubstr;

using namespace krelo::service;
namespace fs = std::filesystem;

namespace {

using krelo::service::testing::classify_by_path;

// Owns a fresh directory from construction to the end of scope. mkdtemp replaces the X characters
// in the buffer it is given, hence the mutable string and data(). Keep it as a single local: a
// copy would remove the same directory when it dies.
struct TempHome {
    fs::path dir;
    TempHome() {
        std::string t = (fs::temp_directory_path() / "krelo-agent-XXXXXX").string();
        dir = ::mkdtemp(t.data());
    }
    ~TempHome() { fs::remove_all(dir); }
};

// Builds a print callback that ignores the target it is asked about. The output is captured by
// value, so the callback may outlive the argument; nullopt plays the part of a job that is not
// loaded.
LaunchctlPrint printing(std::optional<std::string> output) {
    return [output](const std::string&) { return output; };
}

}  // namespace

TEST(LaunchAgentPlist, KeysInOrderAndProgramWithBlankKept) {
    auto c = LaunchAgentConfig::local_user_default("/Users/a b", "/Applications/Krelo.app/Contents/k s");
    auto xml = render_launch_agent_plist(c);
    ASSERT_TRUE(xml);
    // Searching on from the previous match makes the loop check order as well as presence: a key
    // that appears only before its predecessor gives npos.
    std::size_t at = 0;
    for (std::string key : {"Label", "ProgramArguments", "MachServices", "RunAtLoad", "KeepAlive", "StandardOutPath",
                            "StandardErrorPath", "EnvironmentVariables"}) {
        auto next = xml->find("<key>" + key + "</key>", at);
        ASSERT_NE(next, std::string::npos) << key;
        at = next;
    }
    EXPECT_THAT(*xml, HasSubstr("\n\t<key>Label</key>\n\t<string>local.krelo.service</string>"));
    // The blank in the program path stays as it is, with no quotes or escapes, because launchd
    // takes one array string as one argument. The two tabs show that the string sits one level
    // deeper than the Label entry above.
    EXPECT_THAT(*xml, HasSubstr("\t\t<string>/Applications/Krelo.app/Contents/k s</string>"));
    EXPECT_THAT(*xml, HasSubstr("<key>local.krelo.service.xpc</key>\n\t\t<true/>"));
    // The socket path is built from the home given to local_user_default, so the blank in
    // "/Users/a b" has to survive here too.
    EXPECT_THAT(*xml, HasSubstr("<string>/Users/a b/Library/Application Support/Krelo/krelo-service.sock</string>"));
    EXPECT_THAT(*xml, HasSubstr("<key>KRELO_SERVICE_SOCKET</key>"));
}

TEST(LaunchAgentWrite, AtomicReplaceWith0644AndPlanReadsBack) {
    TempHome home;
    auto c = LaunchAgentConfig::local_user_default(home.dir, "/opt/homebrew/bin/krelo-service");
    auto path = launch_agent_path(home.dir);
    // The write starts from an existing file with other content and mode 0600, so the 0644 found
    // later cannot come from a plist created fresh, and the old mode must not carry over. The
    // parent has to exist first, as ofstream does not create directories.
    fs::create_directories(path.parent_path());
    { std::ofstream(path) << "old"; }
    ::chmod(path.c_str(), 0600);
    auto plan = write_launch_agent(c, path);
    ASSERT_TRUE(plan) << plan.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits along with the permissions, so a stray
    // special bit fails the check as well.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The plist must be the sole entry in its directory; a leftover temporary sibling would show
    // up here under another path.
    for (auto& e : fs::directory_iterator(path.parent_path())) EXPECT_EQ(e.path(), path) << "temp file left";
    // Only the LaunchAgents directory was made by the test, so these two come from the write
    // itself.
    EXPECT_TRUE(fs::is_directory(home.dir / "Library/Logs/Krelo"));
    EXPECT_TRUE(fs::is_directory(home.dir / "Library/Application Support/Krelo"));
    auto found = read_launch_agent_program_path(path);
    EXPECT_TRUE(found.exists);
    EXPECT_EQ(found.program, fs::path("/opt/homebrew/bin/krelo-service"));
    std::string d = user_launchctl_domain();
    // bootstrap takes the domain and the plist path as separate arguments, while enable and
    // kickstart take one target, the domain joined to the label by a slash.
    EXPECT_EQ(plan->bootstrap_command, (std::vector<std::string>{"launchctl", "bootstrap", d, path.string()}));
    EXPECT_EQ(plan->enable_command, (std::vector<std::string>{"launchctl", "enable", d + "/local.krelo.service"}));
    EXPECT_EQ(plan->kickstart_command,
              (std::vector<std::string>{"launchctl", "kickstart", "-k", d + "/local.krelo.service"}));
    // The 16 characters are the brace, the newline, two blanks and the quoted 12-character key,
    // which pins plist_path as the first member.
    EXPECT_EQ(krelo::protocol::to_pretty_json(*plan).substr(0, 16), "{\n  \"plist_path\"");

    // A directory that cannot be made names what was being created.
    { std::ofstream(home.dir / "blocker") << "x"; }
    // The parent of a.plist is a regular file here, so the directory step fails before any plist
    // can be written.
    auto bad = write_launch_agent(c, home.dir / "blocker" / "a.plist");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("create launch agent dir " + (home.dir / "blocker").string()));
}

TEST(LaunchAgentRead, ErrorTexts) {
    TempHome home;
    struct Case { std::string content; std::string error_prefix; };
    std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    // A readable file without a usable program still counts as existing, with the reason in error.
    // The last row shows that a first argument of the wrong type is reported just like a missing
    // one. Matching by prefix leaves room for the parser's own detail after "malformed plist: ".
    std::vector<Case> cases{
        {"not a plist at all", "malformed plist: "},
        {head + "<array/></plist>", "plist root is not a dictionary"},
        {head + "<dict><key>Label</key><string>x</string></dict></plist>", "plist is missing ProgramArguments[0]"},
        {head + "<dict><key>ProgramArguments</key><array/></dict></plist>", "plist is missing ProgramArguments[0]"},
        {head + "<dict><key>ProgramArguments</key><array><true/></array></dict></plist>",
         "plist is missing ProgramArguments[0]"},
    };
    auto p = home.dir / "a.plist";
    for (const auto& c : cases) {
        { std::ofstream(p) << c.content; }
        auto f = read_launch_agent_program_path(p);
        EXPECT_TRUE(f.exists);
        EXPECT_FALSE(f.program);
        ASSERT_TRUE(f.error) << c.content;
        EXPECT_TRUE(f.error->starts_with(c.error_prefix)) << *f.error;
    }
    // A missing file is not an error: exists is false and error stays empty, which keeps "no agent
    // yet" apart from "agent that cannot be read".
    auto absent = read_launch_agent_program_path(home.dir / "none.plist");
    EXPECT_FALSE(absent.exists);
    EXPECT_FALSE(absent.error);
}

TEST(LaunchctlPrint, PrefixedPathParsing) {
    struct Case { std::string output; std::optional<fs::path> want; };
    // Row one passes over the "(null)" program, falls back to path and drops the carriage return.
    // Row two prefers program to path, strips the quotes and outer blanks, and keeps the inner
    // blank. An empty value, text with neither key, and a value holding the byte 0xff, which is
    // never valid UTF-8, yield nothing.
    std::vector<Case> cases{
        {"gui/1/local.krelo.service = {\r\n\tprogram = \"(null)\"\r\n\tpath = /opt/homebrew/bin/k\r\n}",
         fs::path("/opt/homebrew/bin/k")},
        {"\tprogram =  \"/a/b c\"  \n\tpath = /x", fs::path("/a/b c")},
        {"program = \n", std::nullopt},
        {"nothing here", std::nullopt},
        {std::string("program = /a/\xff"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(loaded_program_from_launchctl_output(c.output), c.want) << c.output;
}

TEST(LaunchAgentOwner, DriftDecisionsAndRefusal) {
    TempHome home;
    auto path = launch_agent_path(home.dir);
    // ASSERT_TRUE needs a function returning void, which this lambda is; on failure it leaves the
    // lambda, not the test.
    auto write_for = [&](const std::string& program) {
        auto c = LaunchAgentConfig::local_user_default(home.dir, program);
        ASSERT_TRUE(write_launch_agent(c, path));
    };
    struct Case {
        std::string what;
        std::optional<std::string> plist_program;  // absent: no file; "" : garbage file
        std::optional<std::string> loaded;
        std::string requested;
        bool drift;
        std::string refusal;  // empty when allowed
    };
    // Two unknown owners do not count as the same one: "/x/one" against "/x/two" is drift, while
    // "/x/one" against "/x/one/" is the same program and passes. An unreadable plist is drift too,
    // since its owner cannot be told. The last row has no plist at all, so the loaded job alone is
    // enough to refuse.
    std::vector<Case> cases{
        {"nothing", std::nullopt, std::nullopt, "/x/krelo-service", false, ""},
        {"garbage file", "", std::nullopt, "/x/krelo-service", true,
         "refusing to replace local.krelo.service: existing owner is unknown-owner, requested owner is unknown-owner. "
         "Inspect the existing LaunchAgent, then pass --migrate-owner only if replacing it is intentional."},
        {"homebrew to app", "/opt/homebrew/bin/krelo-service", std::nullopt, "/A/Krelo.app/Contents/k", true,
         "refusing to replace local.krelo.service: existing owner is Homebrew, requested owner is app-bundle. Use brew "
         "services restart krelo, or stop Homebrew and pass --migrate-owner for an intentional owner switch."},
        {"unknown paths differ", "/x/one", std::nullopt, "/x/two", true, "existing owner is unknown-owner"},
        {"same path with slash", "/x/one", std::nullopt, "/x/one/", false, ""},
        {"loaded other owner", std::nullopt, "/A/Krelo.app/Contents/k", "/opt/homebrew/bin/k", true,
         "refusing to replace local.krelo.service: existing owner is app-bundle, requested owner is Homebrew. Relaunch"},
    };
    for (const auto& c : cases) {
        // Rows share one path, so the previous row's plist must go first; removing a file that is
        // not there is no error.
        fs::remove(path);
        if (c.plist_program && c.plist_program->empty()) {
            fs::create_directories(path.parent_path());
            std::ofstream(path) << "garbage";
        } else if (c.plist_program) {
            write_for(*c.plist_program);
        }
        // The loaded program is wrapped in the line format that the launchctl parser expects, so
        // this path goes through real parsing.
        auto print = printing(c.loaded ? std::optional<std::string>("\tprogram = " + *c.loaded + "\n") : std::nullopt);
        auto state = inspect_launch_agent_owner(path, fs::path(c.requested), print, classify_by_path);
        EXPECT_EQ(state.owner_drift, c.drift) << c.what;
        EXPECT_EQ(state.launchd_loaded, c.loaded.has_value()) << c.what;
        auto config = LaunchAgentConfig::local_user_default(home.dir, c.requested);
        // The false is the migrate flag. The guard has to agree with the drift found above: rows
        // without drift pass, rows with drift fail with the expected text.
        auto guard = ensure_launch_agent_write_allowed(config, path, false, print, classify_by_path);
        if (c.refusal.empty()) {
            EXPECT_TRUE(guard) << c.what;
        } else {
            ASSERT_FALSE(guard) << c.what;
            EXPECT_THAT(guard.error().message(), HasSubstr(c.refusal)) << guard.error().message();
        }
        // With migration requested the same rows pass, including those just refused, so the flag
        // overrides both plist and loaded-job conflicts.
        EXPECT_TRUE(ensure_launch_agent_write_allowed(config, path, true, print, classify_by_path)) << c.what;
    }
}
