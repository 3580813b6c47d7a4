/*
 * Runs the client in-process on tables of argument lists and compares exit status, standard output
 * and standard error with literal text. Refused command lines must give status 2 on standard error
 * and leave launchctl uncalled; help must give status 0 on standard output. Some command lines
 * stand in more than one table, so a changed message or option may need several rows changed.
 * CliHarness swaps process-wide state (environment, hooks) in its constructor and puts it back in
 * its destructor, so one harness has to be gone before the next is made, which the loops get by
 * declaring it inside their body.
 */
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli_harness.h"
#include "support/memory_bound.h"
#include "support/sanitizers.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::cli::testing {
namespace {

// A command line as a trace names it.
std::string words_of(const std::vector<std::string>& args) {
    std::string joined;
    // Each word is followed by a space, the last one too, so {"help", "status"} gives "help status
    // " and no arguments give an empty trace.
    for (const auto& a : args) joined += a + " ";
    return joined;
}

// One command line and what it must print. The program name is left out of `args` because
// CliHarness::run puts "krelo" in front. The stream that `on_stdout` does not pick has to stay
// empty.
struct ExitCase {
    std::vector<std::string> args;
    int status;
    bool on_stdout;  // else on stderr
    std::string contains;
};

// Commands refused or answered before any request: none of them may reach a daemon.
TEST(CommandLine, ExitStatusesAndStreams) {
    // The large numbers are each one past the greatest accepted value: 65536 for a limit of 65535,
    // 4294967296 for 4294967295, and 18446744073709551616 for 18446744073709551615. Rows such as
    // "+5", "0x10", " 5" and "5 " hold the number syntax strict: no plus sign, base prefix or
    // surrounding space is let through.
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
        // A new harness for each row, because the launchctl script appends to its log and run()
        // reads the whole log back: on a shared harness, a call made by one row would show up
        // again in the rows after it.
        CliHarness h;
        auto r = h.run(c.args);
        SCOPED_TRACE(words_of(c.args));
        EXPECT_EQ(r.status, c.status);
        // Both names refer to strings inside `r`, so `r` has to outlive them. Swapping the two by
        // `on_stdout` lets one set of checks serve help and refusals alike.
        const std::string& shown = c.on_stdout ? r.out : r.err;
        const std::string& silent = c.on_stdout ? r.err : r.out;
        EXPECT_FALSE(shown.empty());
        EXPECT_TRUE(silent.empty()) << silent;
        EXPECT_THAT(shown, HasSubstr(c.contains)) << shown;
        // The client's autostart finds the recording script first on PATH, so an empty list shows
        // that the command line was answered before autostart tried to start anything.
        EXPECT_TRUE(h.launchctl_calls.empty());
    }
}

// A mistyped command line is refused as before (status 2, standard error,
// no daemon reached), and the message says what would be accepted.
TEST(CommandLine, MistypedCommandLinesSayWhatIsAccepted) {
    // No status or stream is kept here, since the loop expects status 2 and an empty standard
    // output of every row.
    struct Case {
        std::vector<std::string> args;
        // Matched as a substring, with line ends included where the row gives them: "was not
        // expected: x\n" fails if anything follows the x on its line, such as a second word.
        std::string says;
        std::string never = {};  // what must not be said, when given
    };
    // Being a prefix is not enough for a suggestion: "cla" is offered 'claude_code', but "p" is
    // offered nothing although 'pi' starts with it. The spelling follows the one typed:
    // "claud_code" leads to 'claude_code' and "claud-code" to 'claude-code'. Where a hidden name
    // is the near one, `never` holds that name, as with "--api-base". In the token row, `never` is
    // the start that both values share, so one check catches an echo of either.
    const std::vector<Case> cases = {
        // The nearest known name, when one is close.
        {{"stat"}, "was not expected: stat\ndid you mean 'status'?\n"},
        {{"stauts", "--json"}, "were not expected: stauts --json\ndid you mean 'status'?\n"},
        {{"sesions", "--json"}, "did you mean 'sessions'?"},
        {{"diagnostics", "colect"}, "did you mean 'collect'?"},
        {{"update", "chek", "--json"}, "did you mean 'check'?"},
        {{"status", "--jsn"}, "did you mean '--json'?"},
        {{"status", "--refresh"}, "did you mean '--refresh-agent-status'?"},
        {{"context", "--json", "--day", "3"}, "were not expected: --day 3\ndid you mean '--days'?"},
        {{"--no-autostar", "status"}, "did you mean '--no-autostart'?"},
        {{"verify", "--source", "pi", "--repiar"}, "did you mean '--repair'?"},
        // A source value, where the value is a source.
        {{"fix", "--app", "claude"},
         "--app: invalid value 'claude' [possible values: codex, claude_code, pi]\ndid you mean 'claude_code'?\n\n"},
        {{"agent-status", "--source", "Codex"}, "invalid value 'Codex' [possible values: codex, claude_code, pi]\n"
                                                "did you mean 'codex'?\n"},
        {{"verify", "--source=claud_code"}, "did you mean 'claude_code'?"},
        {{"verify", "--app", "claud-code", "--repair"}, "did you mean 'claude-code'?"},
        {{"apps", "status", "--app", "cla"}, "did you mean 'claude_code'?"},
        {{"fix", "--app", "bogus"}, "invalid value 'bogus' [possible values: codex, claude_code, pi]\n\nFor more",
         "did you mean"},
        {{"fix", "--app", "p"}, "invalid value 'p'", "did you mean"},
        // A command named to `help`, at any level.
        {{"help", "stauts"}, "were not expected: help stauts\ndid you mean 'status'?\n"},
        {{"help", "diagnostics", "colect"}, "did you mean 'collect'?"},
        {{"apps", "help", "detcet"}, "did you mean 'detect'?"},
        {{"help", "nosuch"}, "were not expected: help nosuch\n\nFor more information", "did you mean"},
        // Nothing is offered when nothing is close, nor a hidden name.
        {{"bogus"}, "was not expected: bogus\n\nFor more information", "did you mean"},
        {{"x"}, "was not expected: x\n", "did you mean"},
        {{"--version"}, "was not expected: --version\n", "did you mean"},
        {{"claude-statusline"}, "was not expected: claude-statusline", "claude-code-statusline"},
        {{"diagnostics", "collect", "--upload", "--api-base"}, "was not expected: --api-base", "--api-base-url"},
        // An option of a command given before the command's name.
        {{"--json", "status"}, "`--json` follows the command: krelo status --json\n"},
        {{"--json", "apps", "status", "--app", "pi"}, "`--json` follows the command: krelo apps status --json\n"},
        {{"--json", "diagnostics", "collect"}, "`--json` follows the command: krelo diagnostics collect --json\n"},
        {{"--refresh-agent-status", "status"},
         "`--refresh-agent-status` follows the command: krelo status --refresh-agent-status\n"},
        {{"--json"}, "`--json` follows the command, as in: krelo status --json\n"},
        // A value out of range or of the wrong kind names what is accepted.
        {{"sessions", "--json", "--limit", "70000"},
         "--limit: number too large to fit in target type; expected LIMIT, a whole number from 0 to 65535\n"},
        {{"provider-impact", "--json", "--limit", "-1"},
         "--limit: invalid digit found in string; expected LIMIT, a whole number from 0 to 65535\n"},
        {{"context", "--json", "--days", ""},
         "--days: cannot parse integer from empty string; expected DAYS, a whole number from 0 to 65535\n"},
        {{"context", "--json", "--max-tokens", "4294967296"}, "expected TOKENS, a whole number from 0 to 4294967295\n"},
        {{"setup", "--timeout", "ten"}, "expected SECONDS, a whole number from 0 to 18446744073709551615\n"},
        {{"sessions", "--json", "--min-cost", "abc"},
         "--min-cost: invalid float literal; expected USD, a decimal number such as 2.5\n"},
        // A value left out: the value's name and what it may be.
        {{"fix", "--app"}, "--app needs a value: APP [possible values: codex, claude_code, pi]\n"},
        {{"apps", "status", "--app"}, "--app needs a value: APP [possible values: codex, claude_code, pi]\n"},
        {{"sessions", "--json", "--limit"}, "--limit needs a value: LIMIT, a whole number from 0 to 65535\n"},
        {{"sessions", "--json", "--max-cost"}, "--max-cost needs a value: USD, a decimal number such as 2.5\n"},
        {{"sessions", "--json", "--cursor"}, "--cursor needs a value: CURSOR\n"},
        {{"status", "--socket"}, "--socket needs a value: SOCKET\n"},
        {{"--token"}, "--token needs a value: TOKEN\n"},
        // A value option given twice: which value was meant is not guessed.
        {{"verify", "--app", "codex", "--app", "pi"},
         "--app was given more than once; it takes one value: APP [possible values: codex, claude_code, pi]\n",
         "needs a value"},
        {{"fix", "--source", "pi", "--source", "pi"},
         "--source was given more than once; it takes one value: SOURCE [possible values: codex, claude_code, pi]\n",
         "needs a value"},
        {{"apps", "status", "--app", "pi", "--app=codex"},
         "--app was given more than once; it takes one value: APP [possible values: codex, claude_code, pi]\n",
         "needs a value"},
        {{"login", "--timeout", "5", "--timeout", "6"},
         "--timeout was given more than once; it takes one value: SECONDS, a whole number from 0 to "
         "18446744073709551615\n",
         "needs a value"},
        {{"sessions", "--json", "--limit", "1", "--cursor", "c", "--limit", "2"},
         "--limit was given more than once; it takes one value: LIMIT, a whole number from 0 to 65535\n",
         "needs a value"},
        {{"sessions", "--json", "--min-cost", "1", "--min-cost", "2"},
         "--min-cost was given more than once; it takes one value: USD, a decimal number such as 2.5\n",
         "needs a value"},
        {{"costs", "--json", "--timezone", "UTC", "--timezone", "UTC"},
         "--timezone was given more than once; it takes one value: TZ\n", "needs a value"},
        {{"--socket", "/a.sock", "status", "--socket", "/b.sock"},
         "--socket was given more than once; it takes one value: SOCKET\n", "needs a value"},
        // Neither value is echoed: a token is a secret.
        {{"status", "--token", "tok-one", "--token", "tok-two"},
         "--token was given more than once; it takes one value: TOKEN\n", "tok-"},
        // A hidden option, which the parser does not name, is named all the same.
        {{"setup", "--setup-run-id", "a", "--setup-run-id", "b"}, "--setup-run-id was given more than once\n",
         "At Most"},
        {{"diagnostics", "collect", "--upload", "--api-base-url", "a", "--api-base-url", "b"},
         "--api-base-url was given more than once\n", "At Most"},
        // The second one still without its value is a value left out.
        {{"login", "--timeout", "5", "--timeout"},
         "--timeout needs a value: SECONDS, a whole number from 0 to 18446744073709551615\n", "more than once"},
    };
    for (const auto& c : cases) {
        // Set before the run and alive to the end of the loop body, so a failure in any check
        // below names the command line it belongs to.
        SCOPED_TRACE(words_of(c.args));
        CliHarness h;
        auto r = h.run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr(c.says));
        // Every string contains the empty string, so without this test the negated match would
        // fail for each row that leaves `never` out.
        if (!c.never.empty()) {
            EXPECT_THAT(r.err, Not(HasSubstr(c.never)));
        }
        // Holds for all rows: a message names a value by the option's own word, such as LIMIT, USD
        // or SOCKET, and a general "TEXT" must not show through for an option that lacks one.
        EXPECT_THAT(r.err, Not(HasSubstr("TEXT")));
        // A near name is offered and not run: "stat" must not go on as `status` and reach
        // autostart.
        EXPECT_TRUE(h.launchctl_calls.empty());
    }
}

// Looking for a near name costs nothing like the size of a huge word.
TEST(CommandLine, AHugeUnknownWordCostsAboutItsOwnBytes) {
    // AddressSanitizer holds freed blocks back from reuse, so memory that is given up early would
    // still count towards the bound below.
    if (krelo::testing::kAddressSanitizer) GTEST_SKIP() << "freed blocks stay mapped under AddressSanitizer";
    // One MiB of the letter s. The parentheses matter: braces would be read as a list of
    // characters and not as a count and a fill character.
    const std::string word(1u << 20, 's');
    // The bound is 32 times the word. A full edit-distance table against "status" would go past
    // it: 2^20 rows of 7 cells at 8 bytes each are about 56 MiB. Comparing names has to work in
    // far less, or give up on length first.
    EXPECT_TRUE(krelo::testing::runs_within_memory(32u << 20, [&] {
        CliHarness h;
        const auto r = h.run({word});
        // Several commands start with s, among them `status`, `setup` and `sessions`, but a word
        // this long is close to none of them, so no suggestion may appear.
        return r.status == 2 && r.err.find("did you mean") == std::string::npos;
    }));
}

// Help and the usage shown with an error name the whole command.
TEST(CommandLine, UsageLinesNameTheWholeCommand) {
    struct Case {
        std::vector<std::string> args;
        // Also picks the stream to search: 0 is help that was asked for, on standard output, and 2
        // is a refusal, on standard error.
        int status;
        std::string usage;
    };
    // The word `help` drops out of the usage line: `apps help status` must read "krelo apps
    // status", just as `apps status --help` does. Brackets around SUBCOMMAND mark it as optional,
    // as for `apps`; `diagnostics` shows it bare and is refused with status 2 when it is left out.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Usage: krelo [OPTIONS] SUBCOMMAND\n"},
        {{"status", "--help"}, 0, "Usage: krelo status [OPTIONS]\n"},
        {{"help", "status"}, 0, "Usage: krelo status [OPTIONS]\n"},
        {{"apps", "--help"}, 0, "Usage: krelo apps [OPTIONS] [SUBCOMMAND]\n"},
        {{"apps", "status", "--help"}, 0, "Usage: krelo apps status [OPTIONS]\n"},
        {{"apps", "help", "status"}, 0, "Usage: krelo apps status [OPTIONS]\n"},
        {{"help", "diagnostics", "collect"}, 0, "Usage: krelo diagnostics collect [OPTIONS]\n"},
        {{"update", "check", "-h"}, 0, "Usage: krelo update check [OPTIONS]\n"},
        {{"diagnostics"}, 2, "Usage: krelo diagnostics [OPTIONS] SUBCOMMAND\n"},
        {{"apps", "status"}, 2, "Usage: krelo apps status [OPTIONS]\n"},
        {{"fix"}, 2, "Usage: krelo fix [OPTIONS]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(words_of(c.args));
        CliHarness h;
        auto r = h.run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_THAT(c.status == 0 ? r.out : r.err, HasSubstr(c.usage));
    }
}

// Every option that needs --upload is marked so in help, flag or not.
TEST(CommandLine, HelpMarksEveryOptionThatNeedsUpload) {
    CliHarness h;
    const auto help = h.run({"diagnostics", "collect", "--help"}).out;
    // Two flags and one option with a value, because the value's name stands between the option
    // and the mark. `--api-base-url` needs --upload as well, but it is hidden and has no line in
    // help to check.
    for (const char* option : {"--approve-upload", "--accept-retention-disclosure", "--support-claim SUPPORT_CLAIM"}) {
        SCOPED_TRACE(option);
        // The leading spaces and the line end are part of the match, so the option must be set off
        // by its indent and the mark must close the line.
        EXPECT_THAT(help, HasSubstr(std::string("  ") + option + " Needs: --upload\n"));
    }
    // --upload itself must carry no mark. The marks looked for above cannot trip this check, since
    // in them "--upload" is followed by a line end and not by " Needs".
    EXPECT_THAT(help, Not(HasSubstr("--upload Needs")));
}

// Every option that takes a source lists its values in help.
TEST(CommandLine, HelpListsTheSourceValues) {
    const std::string values = "[possible values: codex, claude_code, pi]";
    // `args` is a copy of each row because "--help" is added to it in the body.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"agent-status"}, {"fix"}, {"verify"}, {"apps", "status"}, {"context"}, {"costs"}, {"sessions"}}) {
        SCOPED_TRACE(args.front());
        args.push_back("--help");
        CliHarness h;
        auto help = h.run(args).out;
        // Option, value name and list are searched as one run of text, so the list must follow its
        // own option directly; a list elsewhere in the help does not count.
        const auto app = help.find("--app APP " + values);
        EXPECT_NE(app, std::string::npos) << help;
        // These three commands act on one source, which --source or --app may name, so both
        // options must show the list. `apps status` takes --app alone.
        if (args.front() == "agent-status" || args.front() == "fix" || args.front() == "verify") {
            EXPECT_THAT(help, HasSubstr("--source SOURCE " + values)) << help;
        }
    }
    // The free-text --app of provider-impact has no value list.
    CliHarness h;
    // The whole help text is searched, so no other option of this command may show the list
    // either.
    EXPECT_THAT(h.run({"provider-impact", "--help"}).out, Not(HasSubstr(values)));
}

// Help lists each level's options in the order they are declared (the
// parser's own -h,--help first), whatever rule ties some of them together;
// below a command's own, the program's options, which it accepts too.
TEST(CommandLine, HelpListsOptionsInDeclarationOrder) {
    using Words = std::vector<std::string>;
    // Each row is a command and its own visible options in order. The first row, with no command,
    // is the program itself, and its list is used again below as the options that end every
    // command's help, so it has to stay first.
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
    const Words globals = cases.front().second;
    // Both halves are copied out of the row, since the body changes them and `cases` is const.
    for (auto [args, expected] : cases) {
        // Has to run before "--help" is added, because an empty `args` is what marks the program's
        // own row, whose list is complete already. For `status` the list becomes --json,
        // --refresh-agent-status, --socket, --token, --no-autostart, --watch.
        if (!args.empty()) expected.insert(expected.end(), globals.begin(), globals.end());
        args.push_back("--help");
        CliHarness h;
        const auto r = h.run(args);
        // "--help" has been added by now, so the first element exists even for the program's own
        // row, where it is "--help" itself.
        SCOPED_TRACE(args.front());
        // Ends the whole test on failure, later rows included, as there would be no help text to
        // take options from.
        ASSERT_EQ(r.status, 0);
        // The first word of each line that starts, after its indent, with a long option.
        Words listed;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const auto start = line.find_first_not_of(' ');
            // The blank-line test comes first because compare throws when its start is past the
            // end of the line. The parser's own help entry starts with "-h" and is skipped here,
            // which is why no row expects it.
            if (start == std::string::npos || line.compare(start, 2, "--") != 0) continue;
            // For "  --app APP" the start is 2 and the next space is at 7, which gives the five
            // characters "--app". If no space follows, the count is huge and substr stops at the
            // end of the line.
            listed.push_back(line.substr(start, line.find(' ', start) - start));
        }
        // Compares whole lists, so a missing, extra, repeated or moved option fails. A new visible
        // option needs its place in the row, and a hidden one that leaks into help is caught here
        // too.
        EXPECT_EQ(listed, expected) << r.out;
    }
}

// Hidden options are still parsed, as the repeated `--setup-run-id` rows above show; they must
// only be absent from help. One harness serves all three runs because each run captures its output
// in new streams.
TEST(CommandLine, HiddenEntriesStayOutOfHelp) {
    CliHarness h;
    EXPECT_THAT(h.run({"--help"}).out, Not(HasSubstr("claude-code-statusline")));
    auto collect = h.run({"diagnostics", "collect", "--help"}).out;
    // A visible option of the same command is checked first, so that empty or wrong help text
    // cannot satisfy the negative check after it.
    EXPECT_THAT(collect, HasSubstr("--support-claim"));
    EXPECT_THAT(collect, Not(HasSubstr("--api-base-url")));
    auto setup = h.run({"setup", "--help"}).out;
    // Plays the same part for `setup`: this description proves that the right help was printed
    // before the hidden option is found absent.
    EXPECT_THAT(setup, HasSubstr("Seconds to wait for browser approval and setup progress"));
    EXPECT_THAT(setup, Not(HasSubstr("--setup-run-id")));
}

}  // namespace
}  // namespace krelo::cli::testing
