#include <sstream>

#include <gtest/gtest.h>

#include "cli/cli_harness.h"

namespace krelo::cli::testing {
namespace {

struct ExitCase {
    std::vector<std::string> args;
    int status;
    bool on_stdout;  // else on stderr
    std::string contains;
};

// Commands refused or answered before any request: none of them may reach a daemon.
TEST(CommandLine, ExitStatusesAndStreams) {
    const std::vector<ExitCase> cases = {
        {{}, 2, false, "Usage"},
        {{"--help"}, 0, true, "Krelo local platform CLI for developers, support, CI, and AI agents"},
        {{"help"}, 0, true, "Subcommands"},
        {{"status", "--help"}, 0, true, "Refresh Codex, Claude Code, and Pi status before returning"},
        // `help` followed by a command shows that command's help, at any level.
        {{"help", "status"}, 0, true, "Refresh Codex, Claude Code, and Pi status before returning"},
        {{"apps", "help", "status"}, 0, true, "App to refresh"},
        {{"help", "diagnostics", "collect"}, 0, true, "Request backend diagnostics upload after collection"},
        {{"help", "nosuch"}, 2, false, "nosuch"},
        // A flag takes no value, not even one that says what it is.
        {{"--no-autostart=false", "status"}, 2, false, "unexpected value 'false' for '--no-autostart'"},
        {{"status", "--no-autostart=true"}, 2, false, "unexpected value 'true' for '--no-autostart'"},
        {{"status", "--json=false"}, 2, false, "unexpected value 'false' for '--json'"},
        {{"apps", "status", "--app", "pi", "--json=1"}, 2, false, "unexpected value '1' for '--json'"},
        {{"--version"}, 2, false, "was not expected: --version"},
        {{"bogus"}, 2, false, "was not expected: bogus"},
        {{"stat"}, 2, false, "was not expected: stat"},
        {{"diagnostics", "bogus"}, 2, false, "was not expected: bogus"},
        {{"diagnostics", "collect", "--api-base-url", "x"}, 2, false, "--api-base-url requires --upload"},
        {{"diagnostics", "collect", "--support-claim", "x"}, 2, false, "--support-claim requires --upload"},
        {{"--json", "status"}, 2, false, ""},
        {{"--no-autostart"}, 2, false, ""},
        {{"costs"}, 2, false, "krelo costs is agent JSON only; pass --json\n"},
        {{"--watch", "context"}, 2, false, "krelo context is agent JSON only; pass --json\n"},
        {{"status", "--watch"}, 2, false, "--watch requires --json\n"},
        {{"uninstall", "--watch"}, 2, false, "--watch requires --json\n"},
        {{"fix", "--source", "Codex"}, 2, false, "codex, claude_code, pi"},
        // --source and --app: exactly one where they pick the source to act on,
        // at most one where they filter a query.
        {{"fix"}, 2, false, "Exactly 1 option from [--source,--app] is required\n"},
        {{"fix", "--source", "codex", "--app", "pi"}, 2, false,
         "Exactly 1 option from [--source,--app] is required and 2 were given\n"},
        {{"agent-status", "--json"}, 2, false, "Exactly 1 option from [--source,--app] is required\n"},
        {{"verify", "--app", "pi", "--repair", "--source", "pi"}, 2, false,
         "Exactly 1 option from [--source,--app] is required and 2 were given\n"},
        {{"context", "--json", "--app", "pi", "--source", "codex"}, 2, false,
         "Requires at most 1 options be given from [--source,--app]\n"},
        {{"costs", "--json", "--source", "codex", "--app", "pi"}, 2, false,
         "Requires at most 1 options be given from [--source,--app]\n"},
        {{"apps", "status"}, 2, false, "the following required arguments were not provided:\n  --app <APP>\n"},
        {{"diagnostics"}, 2, false, "collect"},
        {{"diagnostics", "collect", "--approve-upload"}, 2, false, "--upload"},
        {{"context", "--json", "--days", "65536"}, 2, false, ""},
        {{"context", "--json", "--max-tokens", "4294967296"}, 2, false, ""},
        {{"sessions", "--json", "--min-cost", "abc"}, 2, false, ""},
        {{"sessions", "--json", "--source", "codex", "--app", "pi"}, 2, false,
         "Requires at most 1 options be given from [--source,--app]\n"},
        {{"sessions", "--json", "--app", "Codex"}, 2, false, ""},
        {{"setup", "--timeout", "-1"}, 2, false, "--timeout"},
        {{"setup", "--timeout", "ten"}, 2, false, "--timeout"},
        {{"setup", "--timeout", "18446744073709551616"}, 2, false, "--timeout: number too large"},
        {{"login", "--timeout", "+5"}, 2, false, "--timeout"},
        {{"login", "--timeout", "0x10"}, 2, false, "--timeout"},
        {{"sessions", "--json", "--min-cost", "0x10"}, 2, false, "--min-cost"},
        {{"sessions", "--json", "--max-cost", " 5"}, 2, false, "--max-cost"},
        {{"sessions", "--json", "--max-cost", "5 "}, 2, false, "--max-cost"},
        {{"sessions", "--json", "--max-cost", "inf"}, 2, false, "--max-cost"},
        {{"sessions", "--json", "--max-cost", "1e"}, 2, false, "--max-cost"},
        {{"sessions", "--json", "--max-cost", "."}, 2, false, "--max-cost"},
        {{"sessions", "--json", "--limit", "65536"}, 2, false, "--limit"},
        {{"provider-impact", "--json", "--limit", "-1"}, 2, false, "--limit"},
        {{"login", "--bogus"}, 2, false, ""},
    };
    for (const auto& c : cases) {
        CliHarness h;
        auto r = h.run(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(r.status, c.status);
        const std::string& shown = c.on_stdout ? r.out : r.err;
        const std::string& silent = c.on_stdout ? r.err : r.out;
        EXPECT_FALSE(shown.empty());
        EXPECT_TRUE(silent.empty()) << silent;
        EXPECT_NE(shown.find(c.contains), std::string::npos) << shown;
        EXPECT_TRUE(h.launchctl_calls.empty());
    }
}

// Every option that takes a source lists its values in help.
TEST(CommandLine, HelpListsTheSourceValues) {
    const std::string values = "[possible values: codex, claude_code, pi]";
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"agent-status"}, {"fix"}, {"verify"}, {"apps", "status"}, {"context"}, {"costs"}, {"sessions"}}) {
        SCOPED_TRACE(args.front());
        args.push_back("--help");
        CliHarness h;
        auto help = h.run(args).out;
        const auto app = help.find("--app APP " + values);
        EXPECT_NE(app, std::string::npos) << help;
        if (args.front() == "agent-status" || args.front() == "fix" || args.front() == "verify") {
            EXPECT_NE(help.find("--source SOURCE " + values), std::string::npos) << help;
        }
    }
    // The free-text --app of provider-impact has no value list.
    CliHarness h;
    EXPECT_EQ(h.run({"provider-impact", "--help"}).out.find(values), std::string::npos);
}

// Help lists each level's options in the order they are declared (the
// parser's own -h,--help first), whatever rule ties some of them together.
TEST(CommandLine, HelpListsOptionsInDeclarationOrder) {
    using Words = std::vector<std::string>;
    const std::vector<std::pair<Words, Words>> cases = {
        {{}, {"--socket", "--token", "--no-autostart", "--watch"}},
        {{"status"}, {"--json", "--refresh-agent-status"}},
        {{"apps", "status"}, {"--app", "--json"}},
        {{"agent-status"}, {"--source", "--app", "--json"}},
        {{"context"},
         {"--json", "--days", "--range", "--start-date", "--end-date", "--timezone", "--source", "--app",
          "--machine-id", "--source-plan-profile-id", "--max-tokens", "--all-machines"}},
        {{"costs"},
         {"--json", "--days", "--range", "--start-date", "--end-date", "--timezone", "--source", "--app",
          "--machine-id", "--source-plan-profile-id", "--bucket", "--mode", "--all-machines"}},
        {{"sessions"},
         {"--json", "--limit", "--cursor", "--range", "--start-date", "--end-date", "--timezone", "--source", "--app",
          "--model", "--billing-provider", "--billing-channel", "--machine-id", "--source-plan-profile-id",
          "--min-cost", "--max-cost", "--sort-by", "--sort-dir", "--search", "--all-machines"}},
        {{"provider-impact"},
         {"--json", "--date-from", "--date-to", "--provider", "--app", "--kind", "--confidence", "--impact-priority",
          "--status", "--q", "--limit"}},
        {{"setup"}, {"--claim-code", "--no-browser", "--no-wait", "--timeout", "--json"}},
        {{"logout"}, {"--json", "--local-only"}},
        {{"fix"}, {"--source", "--app", "--json"}},
        {{"verify"}, {"--source", "--app", "--repair", "--json"}},
        {{"diagnostics", "collect"},
         {"--json", "--upload", "--approve-upload", "--accept-retention-disclosure", "--support-claim"}},
    };
    for (auto [args, expected] : cases) {
        args.push_back("--help");
        CliHarness h;
        const auto r = h.run(args);
        SCOPED_TRACE(args.front());
        ASSERT_EQ(r.status, 0);
        // The first word of each line that starts, after its indent, with a long option.
        Words listed;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const auto start = line.find_first_not_of(' ');
            if (start == std::string::npos || line.compare(start, 2, "--") != 0) continue;
            listed.push_back(line.substr(start, line.find(' ', start) - start));
        }
        EXPECT_EQ(listed, expected) << r.out;
    }
}

TEST(CommandLine, HiddenEntriesStayOutOfHelp) {
    CliHarness h;
    EXPECT_EQ(h.run({"--help"}).out.find("claude-code-statusline"), std::string::npos);
    auto collect = h.run({"diagnostics", "collect", "--help"}).out;
    EXPECT_NE(collect.find("--support-claim"), std::string::npos);
    EXPECT_EQ(collect.find("--api-base-url"), std::string::npos);
    auto setup = h.run({"setup", "--help"}).out;
    EXPECT_NE(setup.find("Seconds to wait for browser approval and setup progress"), std::string::npos);
    EXPECT_EQ(setup.find("--setup-run-id"), std::string::npos);
}

}  // namespace
}  // namespace krelo::cli::testing
