// The generated status-line wrapper run by real shells: it hands the input to
// the client's status-line command and then runs the user's previous command,
// however that command is quoted.
#include <gmock/gmock.h>
#include <sys/wait.h>

#include "krelo-service/sources/claude_settings.h"
#include "protocol/json/writer.h"
#include "service/sources/sources_fixture.h"

using ::testing::HasSubstr;

namespace krelo::service::testing {
namespace {

struct ShellRun {
    int status = -1;
    std::string out;
};

// Runs `shell script` with stdin from `input` and the given PATH.
ShellRun run_shell(const fs::path& shell, const fs::path& script, const std::string& input, const fs::path& dir,
                   const std::string& path_env) {
    write_bytes(dir / "stdin", input);
    const fs::path out = dir / "stdout";
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen((dir / "stdin").c_str(), "r", stdin) || !std::freopen(out.c_str(), "w", stdout)) ::_exit(126);
        std::string path = "PATH=" + path_env, home = "HOME=" + dir.string();
        char* envp[] = {path.data(), home.data(), nullptr};
        ::execle(shell.c_str(), shell.c_str(), script.c_str(), static_cast<char*>(nullptr), envp);
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return {-1, read_bytes(out)};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_bytes(out)};
}

// The system shell and dash by name (on Debian the first is the second).
std::vector<fs::path> shells() {
    std::vector<fs::path> found{"/bin/sh"};
    for (const char* dash : {"/usr/bin/dash", "/bin/dash"})
        if (fs::exists(dash)) {
            found.push_back(dash);
            break;
        }
    return found;
}

class StatuslineWrapper : public SourcesHome {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists("/bin/sh"));
        ASSERT_TRUE(fs::exists("/usr/bin/dash") || fs::exists("/bin/dash")) << "dash is installed by scripts/install-deps";
        tools = root() / "odd dir 'with' $quotes `and` ticks";
        fs::create_directories(tools);
        // The client stand-in records its arguments and its input.
        write_bytes(home() / ".krelo/bin/krelo",
                    "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"$HOME/krelo.args\"\ncat > \"$HOME/krelo.stdin\"\necho noise\n",
                    0755);
    }
    // Patches settings whose statusLine command is `previous` and returns the wrapper.
    fs::path patched_with(const std::string& previous) {
        protocol::json::Value settings = protocol::json::Value::object();
        protocol::json::Value line = protocol::json::Value::object();
        line.set("type", "command");
        line.set("command", previous);
        settings.set("statusLine", std::move(line));
        write_bytes(claude_settings(), protocol::json::to_pretty(settings));
        auto outcome = patch_claude_code_settings_with_relay_base("krm_x", "http://127.0.0.1:43119");
        EXPECT_TRUE(outcome) << outcome.error().debug();
        return wrapper();
    }

    fs::path tools;
};

TEST_F(StatuslineWrapper, FeedsTheClientAndChainsTheQuotedPreviousCommand) {
    // The previous status line is a script whose path needs every kind of
    // quoting; it prints its arguments and its input.
    const fs::path prev = tools / "it's prev.sh";
    write_bytes(prev, "#!/bin/sh\nprintf 'args:[%s][%s]\\n' \"$1\" \"$2\"\nprintf 'in:'; cat\n", 0755);
    const std::string quoted_path = shell_single_quote(prev.string());
    const std::string previous = quoted_path + " 'two words' \"\\$HOME \\`x\\`\"\n" +
                                 "echo second line";  // a line end inside the command
    const fs::path script = patched_with(previous);
    const std::string input = R"({"model":{"id":"opus"},"text":"it's $HOME `x` "q"
line2"})";
    for (const auto& shell : shells()) {
        SCOPED_TRACE(shell.string());
        fs::remove(home() / "krelo.stdin");
        auto run = run_shell(shell, script, input, home(), "/usr/bin:/bin");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "args:[two words][$HOME `x`]\nin:" + input + "second line\n");
        EXPECT_EQ(read_bytes(home() / "krelo.args"), "claude-code-statusline\n");
        EXPECT_EQ(read_bytes(home() / "krelo.stdin"), input);
    }
    // A second patch reads the multi-line command back whole: same script.
    const std::string before = read_bytes(script);
    EXPECT_EQ(*patch_claude_code_settings_with_relay_base("krm_x", "http://127.0.0.1:43119"), ConfigPatchOutcome{});
    EXPECT_EQ(read_bytes(script), before);
    EXPECT_EQ(previous_statusline_from_script(before), previous);
}

TEST_F(StatuslineWrapper, WithoutAClientPathTheSearchPathIsUsedAndWithoutAPreviousCommandNothingIsPrinted) {
    fs::remove(home() / ".krelo/bin/krelo");
    write_bytes(tools / "krelo", "#!/bin/sh\ncat > \"$HOME/krelo.stdin\"\nexit 3\n", 0755);
    const fs::path script = patched_with("");
    EXPECT_THAT(read_bytes(script), HasSubstr("\nKRELO_CLI=''\n"));
    for (const auto& shell : shells()) {
        SCOPED_TRACE(shell.string());
        auto run = run_shell(shell, script, "{\"a\":1}", home(), tools.string() + ":/usr/bin:/bin");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(read_bytes(home() / "krelo.stdin"), "{\"a\":1}");
    }
}

}  // namespace
}  // namespace krelo::service::testing
