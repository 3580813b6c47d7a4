// Where the agents' tools are trusted, and the PATH their runs are handed: a
// search folder that only the user, root or an administrator can change is
// the user's own, whatever its group, and every child the daemon starts
// gets only such folders, each once, so that a `node` planted ahead of the
// user's own is never the one a tool runs.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "krelo-service/collect/agent_command.h"
#include "krelo-service/collect/command_env.h"
#include "krelo-service/sources/detection.h"
#include "krelo-service/sources/smoke_prompt.h"
#include "protocol/json/reader.h"
#include "support/daemon_process.h"
#include "support/group_records.h"
#include "support/scoped_env.h"

namespace krelo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using krelo::testing::DaemonProcess;
using krelo::testing::ScopedEnv;

void write_file(const fs::path& p, const std::string& text, mode_t mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// "/a/b/" and "/a/b" name one folder, as the search path compares them.
std::string folder_text(std::string text) {
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
}

std::vector<std::string> path_entries(const std::string& value) {
    std::vector<std::string> out;
    std::stringstream split(value);
    for (std::string entry; std::getline(split, entry, ':');) out.push_back(entry);
    return out;
}

class TempRoot {
public:
    TempRoot() {
        char pattern[] = "/tmp/krelo-tool-trust-XXXXXX";
        root_ = ::mkdtemp(pattern);
    }
    ~TempRoot() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& path() const { return root_; }

private:
    fs::path root_;
};

// A folder writable by its group is the user's own when that group is the
// administrators' or has no member but the user: Homebrew's folders are
// `admin`'s, and Debian gives each user a group of its own. A group that
// another account is in could put its own program there.
TEST(ToolTrust, AFolderItsGroupCanWriteIsTrustedForTheRightGroups) {
    const auto shared = krelo::testing::group_with_another_member();
    const auto private_group = krelo::testing::group_with_no_member_but_us();
    if (::geteuid() != 0 || !shared || !private_group) GTEST_SKIP() << "needs root and both kinds of group";
    struct Row {
        const char* name;
        gid_t group;
        bool trusted;
    };
    const Row rows[] = {
        {"the administrators' group", 0, true},
        {"a group with no member but the user", *private_group, true},
        {"a group another account is in", *shared, false},
    };
    ScopedEnv env;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempRoot root;
        // A Homebrew-like prefix: ug=rwx folders of the group, the tool the user's.
        const fs::path prefix = root.path() / "prefix", bin = prefix / "bin";
        const fs::path ran = root.path() / "ran";
        write_file(bin / "codex", "#!/bin/sh\nprintf '%s' \"$PATH\" > '" + ran.string() + "'\necho codex-cli 1.0.0\n", 0755);
        for (const fs::path& folder : {prefix, bin}) {
            ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), row.group), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
        }
        env.set("KRELO_COMMAND_SEARCH_PATH", bin.string());

        const auto found = executable_path("codex");
        const CommandOutput run = run_command_capture("codex", {"--version"});
        if (row.trusted) {
            EXPECT_EQ(found, bin / "codex");
            EXPECT_TRUE(run.usable());
            EXPECT_EQ(run.stdout_text, "codex-cli 1.0.0\n");
            EXPECT_EQ(read_file(ran), bin.string()) << "the child's PATH";
        } else {
            EXPECT_EQ(found, std::nullopt);
            EXPECT_FALSE(run.ran);
            EXPECT_FALSE(fs::exists(ran));
            EXPECT_EQ(path_env(), std::optional<std::string>(""));
        }
    }
}

// When the search directories cannot be joined into one PATH, a child gets
// none rather than the daemon's own.
TEST(ToolTrust, AnUnjoinableSearchPathHandsAChildNoPathAtAll) {
    TempRoot root;
    const fs::path home = root.path() / "a:b";
    const fs::path shown = root.path() / "path-shown";
    write_file(home / ".local" / "bin" / "codex",
               "#!/bin/sh\n/usr/bin/env > '" + shown.string() + "'\n", 0755);
    ScopedEnv env;
    env.set("KRELO_COMMAND_SEARCH_PATH", std::nullopt);
    env.set("HOME", home.string());
    env.set("PATH", "/usr/bin:/bin");
    ASSERT_EQ(path_env(), std::nullopt);
    ASSERT_EQ(executable_path("codex"), home / ".local" / "bin" / "codex");
    const CommandOutput run = run_command_capture("codex", {"--version"});
    EXPECT_TRUE(run.usable());
    // The shell would make up a PATH of its own: env shows what it was given.
    EXPECT_THAT("\n" + read_file(shown), Not(HasSubstr("\nPATH=")));
    EXPECT_THAT(read_file(shown), HasSubstr("HOME=" + home.string()));
}

// ---- the PATH of every run of a tool ----

// What the stand-ins run: log the call with the PATH given, then answer.
// Shell builtins only, as the PATH may hold no system folder.
constexpr const char* kToolBody = R"(name=${FAKE_AGENT_NAME:-${0##*/}}
printf '%s %s PATH=%s\n' "$name" "$*" "${PATH-(none)}" >> "$FAKE_AGENT_DIR/calls"
case "$1" in
  --version) echo "$name-cli 1.0.0" ;;
  login) echo "Logged in using ChatGPT" ;;
  exec) echo '{"type":"item.completed","item":{"type":"agent_message","text":"krelo smoke test"}}' ;;
esac
exit 0
)";

enum class ToolKind { Binary, NodeScript };

// A search path whose first folder is open to all, maybe with a planted
// `node` in it, then the user's bin twice over (written two ways), where
// codex is the tool of the row and `node` the user's own.
struct ToolLayout {
    fs::path root, open, bin, answers, body, planted_ran;

    ToolLayout(const fs::path& at, ToolKind kind, bool planted) : root(at) {
        open = root / "open";
        bin = root / "bin";
        answers = root / "answers";
        body = root / "agent-body.sh";
        planted_ran = root / "planted-node-ran";
        fs::create_directories(answers);
        fs::create_directories(open);
        write_file(bin / "node", "#!/bin/sh\nexec /bin/sh \"$@\"\n", 0755);
        if (planted) write_file(open / "node", "#!/bin/sh\n: > '" + planted_ran.string() + "'\nexec /bin/sh \"$@\"\n", 0755);
        EXPECT_EQ(::chmod(open.c_str(), 0777), 0);
        if (kind == ToolKind::NodeScript) {
            write_file(bin / "codex", std::string("#!/usr/bin/env node\n") + kToolBody, 0755);
        } else {
            write_file(body, kToolBody, 0644);
            fs::copy_file(fs::path(KRELO_BINARY_DIR) / "tests" / "tools" / "fake_agent_binary", bin / "codex");
            EXPECT_EQ(::chmod((bin / "codex").c_str(), 0755), 0);
        }
    }
    std::string search_path() const { return open.string() + ":" + bin.string() + "/:" + bin.string() + ":/usr/bin:/bin"; }
    std::map<std::string, std::string> variables() const {
        return {{"PATH", search_path()}, {"FAKE_AGENT_DIR", answers.string()}, {"FAKE_AGENT_BINARY_BODY", body.string()}};
    }
    std::string calls() const { return read_file(answers / "calls"); }
};

// Every logged run: its PATH holds no folder the search refused, no folder
// twice, and the user's bin first.
void expect_every_path_trusted(const ToolLayout& layout) {
    std::istringstream lines(layout.calls());
    int runs = 0;
    for (std::string line; std::getline(lines, line); ++runs) {
        SCOPED_TRACE(line);
        const auto at = line.find(" PATH=");
        ASSERT_NE(at, std::string::npos);
        const auto entries = path_entries(line.substr(at + 6));
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(folder_text(entries.front()), layout.bin.string());
        std::set<std::string> seen;
        for (const auto& entry : entries) {
            EXPECT_NE(folder_text(entry), layout.open.string()) << "a refused folder";
            EXPECT_TRUE(seen.insert(folder_text(entry)).second) << "twice: " << entry;
        }
    }
    EXPECT_GT(runs, 0);
}

std::string request(const DaemonProcess& daemon, const std::string& command, const std::string& fields = "") {
    return daemon.request(R"({"request_id":"r1","protocol_version":15,"token":")" + daemon.control_token() +
                          R"(","client_kind":"cli","command":")" + command + "\"" + fields + "}");
}

TEST(ToolTrust, NoRunOfAToolIsHandedAFolderTheSearchRefused) {
    struct Kind {
        const char* name;
        ToolKind kind;
    };
    const Kind kinds[] = {{"a binary", ToolKind::Binary}, {"a #!/usr/bin/env node script", ToolKind::NodeScript}};
    for (const auto& kind : kinds)
        for (bool planted : {true, false}) {
            SCOPED_TRACE(std::string(kind.name) + (planted ? ", a planted node ahead" : ", nothing planted"));
            DaemonProcess daemon;
            const ToolLayout layout(daemon.root() / "tools", kind.kind, planted);
            for (const auto& [name, value] : layout.variables()) daemon.env()[name] = value;
            daemon.env().erase("KRELO_COMMAND_SEARCH_PATH");
            ASSERT_TRUE(daemon.start()) << daemon.stderr_text();

            {
                SCOPED_TRACE("detect");
                const std::string answer = request(daemon, "detect", R"(,"source":"codex")");
                EXPECT_THAT(answer, HasSubstr(R"("version":"codex-cli 1.0.0")")) << answer;
                EXPECT_THAT(layout.calls(), HasSubstr("codex --version PATH="));
            }
            {
                SCOPED_TRACE("agent status");
                const std::string answer = request(daemon, "agent_status_refresh");
                EXPECT_THAT(answer, HasSubstr(R"("ok":true)")) << answer;
                EXPECT_THAT(layout.calls(), HasSubstr("codex login status PATH="));
            }
            expect_every_path_trusted(layout);
            fs::remove(layout.answers / "calls");

            // The same in a process that hands its children no search path
            // of its own: each run asks for it.
            ScopedEnv env;
            for (const auto& [name, value] : layout.variables()) env.set(name, value);
            env.set("KRELO_COMMAND_SEARCH_PATH", std::nullopt);
            env.set("HOME", (daemon.root() / "home").string());
            {
                SCOPED_TRACE("detect, in the caller");
                const auto detected = detect_agent_installation(protocol::SourceKind::Codex, {});
                ASSERT_TRUE(detected);
                EXPECT_EQ(detected->version, "codex-cli 1.0.0");
            }
            {
                SCOPED_TRACE("a smoke run");
                const auto smoke = run_smoke_prompt(protocol::SourceKind::Codex, {});
                ASSERT_TRUE(smoke);
                EXPECT_TRUE(smoke->command_found);
                EXPECT_THAT(layout.calls(), HasSubstr("codex exec --json"));
            }
            expect_every_path_trusted(layout);
            EXPECT_FALSE(fs::exists(layout.planted_ran)) << "the planted node ran";
            // Named in the daemon's log, once however many tools ran.
            const std::string log = daemon.stderr_text();
            const std::string named = "warning: leaving " + layout.open.string() + " out of the tool search path: " +
                                      layout.open.string() + ": writable by other users\n";
            const auto first = log.find(named);
            EXPECT_NE(first, std::string::npos) << log;
            EXPECT_EQ(log.find(named, first + 1), std::string::npos) << log;
            daemon.stop();
        }
}

// ---- a script's interpreter is part of the tool ----

// Where a row puts the tool, the search folder holding it, and another
// account's `node` (a folder open to all), which leaves a mark if it runs.
struct InterpreterLayout {
    fs::path root, bin, open, answers, planted_ran;

    explicit InterpreterLayout(const fs::path& at)
        : root(at), bin(at / "bin"), open(at / "open"), answers(at / "answers"), planted_ran(at / "planted-ran") {
        fs::create_directories(answers);
        write_file(open / "node", "#!/bin/sh\n: > '" + planted_ran.string() + "'\nexec /bin/sh \"$@\"\n", 0755);
        EXPECT_EQ(::chmod(open.c_str(), 0777), 0);
    }
    // The user's own `node`: runs the script it is given with the shell.
    static void own_node(const fs::path& at) { write_file(at, "#!/bin/sh\nexec /bin/sh \"$@\"\n", 0755); }
    static void tool(const fs::path& at, const std::string& first_line) { write_file(at, first_line + "\n" + kToolBody, 0755); }
    std::map<std::string, std::string> variables() const {
        return {{"KRELO_COMMAND_SEARCH_PATH", bin.string()}, {"FAKE_AGENT_DIR", answers.string()}};
    }
    std::string calls() const { return read_file(answers / "calls"); }
};

// The tool is found and run only where its interpreter passes the rule as
// the tool does; a refused one makes it not found, named in the daemon's
// log once, and another account's `node` never runs, whether env would
// have followed the user's link to it or the #! line names it.
TEST(ToolTrust, AScriptsInterpreterIsJudgedAsTheToolIs) {
    struct Row {
        const char* name;
        std::function<void(InterpreterLayout&)> build;
        // What the log line gives after "warning: not running BIN/codex: ";
        // none: the tool runs.
        std::function<std::optional<std::string>(const InterpreterLayout&)> refusal;
        bool needs_root;  // to give folders to the administrators' group
    };
    const auto runs = [](const InterpreterLayout&) { return std::optional<std::string>(); };
    const Row rows[] = {
        {"env node, node in a trusted folder",
         [](InterpreterLayout& l) {
             InterpreterLayout::own_node(l.bin / "node");
             InterpreterLayout::tool(l.bin / "codex", "#!/usr/bin/env node");
         },
         runs, false},
        {"env node, the user's link to node in a folder open to all",
         [](InterpreterLayout& l) {
             fs::create_directories(l.bin);
             fs::create_symlink(l.open / "node", l.bin / "node");
             InterpreterLayout::tool(l.bin / "codex", "#!/usr/bin/env node");
         },
         [](const InterpreterLayout& l) {
             return std::optional("its interpreter node: " + (l.bin / "node").string() + ": " + l.open.string() +
                                  ": writable by other users");
         },
         false},
        {"a #! line naming a node in a folder open to all",
         [](InterpreterLayout& l) { InterpreterLayout::tool(l.bin / "codex", "#!" + (l.open / "node").string()); },
         [](const InterpreterLayout& l) {
             return std::optional("its interpreter " + (l.open / "node").string() + ": " + l.open.string() +
                                  ": writable by other users");
         },
         false},
        // Installed but refused: the reason is the log's.
        {"the tool itself a link into a folder open to all",
         [](InterpreterLayout& l) {
             write_file(l.open / "codex", "#!/bin/sh\n: > '" + l.planted_ran.string() + "'\n", 0755);
             fs::create_directories(l.bin);
             fs::create_symlink(l.open / "codex", l.bin / "codex");
         },
         [](const InterpreterLayout& l) { return std::optional(l.open.string() + ": writable by other users"); },
         false},
        // npm -g (and nvm): bin/codex is a link to the package's script,
        // node beside it.
        {"npm's layout",
         [](InterpreterLayout& l) {
             const fs::path script = l.root / "lib/node_modules/@openai/codex/bin/codex.js";
             InterpreterLayout::tool(script, "#!/usr/bin/env node");
             InterpreterLayout::own_node(l.bin / "node");
             fs::create_symlink("../lib/node_modules/@openai/codex/bin/codex.js", l.bin / "codex");
         },
         runs, false},
        // A Homebrew-like prefix: ug=rwx folders of the administrators'
        // group, node a link into its Cellar.
        {"Homebrew's layout",
         [](InterpreterLayout& l) {
             const fs::path script = l.root / "lib/node_modules/@openai/codex/bin/codex.js";
             InterpreterLayout::tool(script, "#!/usr/bin/env node");
             InterpreterLayout::own_node(l.root / "Cellar/node/23.1.0/bin/node");
             fs::create_directories(l.bin);
             fs::create_symlink("../lib/node_modules/@openai/codex/bin/codex.js", l.bin / "codex");
             fs::create_symlink("../Cellar/node/23.1.0/bin/node", l.bin / "node");
             for (const auto& entry : fs::recursive_directory_iterator(l.root)) {
                 if (!entry.is_directory() || entry.is_symlink() || entry.path() == l.open) continue;
                 EXPECT_EQ(::chown(entry.path().c_str(), static_cast<uid_t>(-1), 0), 0);
                 EXPECT_EQ(::chmod(entry.path().c_str(), 0775), 0);
             }
         },
         runs, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_root && ::geteuid() != 0) continue;
        DaemonProcess daemon;
        InterpreterLayout layout(daemon.root() / "tools");
        row.build(layout);
        const std::optional<std::string> refusal = row.refusal(layout);
        for (const auto& [name, value] : layout.variables()) daemon.env()[name] = value;
        ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
        {
            SCOPED_TRACE("detect");
            const std::string answer = request(daemon, "detect", R"(,"source":"codex")");
            if (!refusal) EXPECT_THAT(answer, HasSubstr(R"("version":"codex-cli 1.0.0")")) << answer;
            else EXPECT_THAT(answer, HasSubstr(R"("installed":false)")) << answer;
        }
        {
            SCOPED_TRACE("agent status");
            const std::string answer = request(daemon, "agent_status_refresh");
            EXPECT_THAT(answer, HasSubstr(R"("ok":true)")) << answer;
            if (!refusal) EXPECT_THAT(layout.calls(), HasSubstr("codex login status PATH="));
            else EXPECT_THAT(answer, HasSubstr("codex was not found on PATH or in known local metadata.")) << answer;
        }
        {
            SCOPED_TRACE("detect and a smoke run, in the caller");
            ScopedEnv env;
            for (const auto& [name, value] : layout.variables()) env.set(name, value);
            env.set("HOME", (daemon.root() / "home").string());
            const auto detected = detect_agent_installation(protocol::SourceKind::Codex, {});
            ASSERT_TRUE(detected);
            EXPECT_EQ(detected->installed, !refusal);
            EXPECT_EQ(detected->version, refusal ? std::nullopt : std::optional<std::string>("codex-cli 1.0.0"));
            const auto smoke = run_smoke_prompt(protocol::SourceKind::Codex, {});
            ASSERT_TRUE(smoke);
            EXPECT_EQ(smoke->command_found, !refusal);
            if (!refusal) EXPECT_THAT(layout.calls(), HasSubstr("codex exec --json"));
            else EXPECT_EQ(smoke->error_code, "command_not_found");
        }
        EXPECT_FALSE(fs::exists(layout.planted_ran)) << "another account's program ran";
        const std::string log = daemon.stderr_text();
        if (refusal) {
            const std::string named = "warning: not running " + (layout.bin / "codex").string() + ": " + *refusal + "\n";
            const auto first = log.find(named);
            EXPECT_NE(first, std::string::npos) << log;
            EXPECT_EQ(log.find(named, first + 1), std::string::npos) << "named twice: " << log;
        } else {
            EXPECT_THAT(log, Not(HasSubstr("warning: not running"))) << log;
        }
        daemon.stop();
    }
}

// The daemon's own tools run by name (`launchctl` for a status) are
// looked up in, and handed, the same trusted search path, never the PATH the
// daemon was started with.
TEST(ToolTrust, TheDaemonsOwnToolsGetTheTrustedSearchPathToo) {
    DaemonProcess daemon;
    const fs::path open = daemon.root() / "open", bin = daemon.root() / "bin", log = daemon.root() / "tools.log";
    const fs::path planted_ran = daemon.root() / "planted-ran";
    write_file(bin / "launchctl", "#!/bin/sh\nprintf 'launchctl PATH=%s\\n' \"$PATH\" >> '" + log.string() + "'\nexit 113\n",
               0755);
    write_file(open / "launchctl", "#!/bin/sh\n: > '" + planted_ran.string() + "'\n", 0755);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    daemon.env()["PATH"] = open.string() + ":" + bin.string() + ":/usr/bin:/bin";
    daemon.env().erase("KRELO_COMMAND_SEARCH_PATH");
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    const std::string answer = request(daemon, "status");
    EXPECT_THAT(answer, HasSubstr(R"("ok":true)")) << answer;
    const std::string ran = read_file(log);
    EXPECT_THAT(ran, HasSubstr("launchctl PATH=" + bin.string() + ":"));
    EXPECT_THAT(ran, Not(HasSubstr(open.string()))) << ran;
    EXPECT_FALSE(fs::exists(planted_ran));
}

}  // namespace
}  // namespace krelo::service
