/*
 * Checks the records that `parse_command_line` builds from accepted command lines. Each test hands
 * its words to `parse`, which returns a `Cli`, then reads the global fields straight from it or
 * takes the expected command out of `cli.command` with `std::get`. The tests share no state and
 * run no command, so a failure here points at parsing alone. Together they fix where options may
 * stand, which `--json` counts, how repeated flags behave and how numbers are read.
 */
#include <limits>

#include <gtest/gtest.h>

#include "cli/cli_harness.h"
#include "krelo-cli/command_tree.h"

namespace krelo::cli::testing {
namespace {

Cli parse(std::vector<std::string> args) {
    // The program's name goes first, as in `argv`, so the tests list only the words after it.
    // `args` is a copy, so the caller's list keeps its length.
    args.insert(args.begin(), "krelo");
    auto r = parse_command_line(args);
    EXPECT_TRUE(r.cli.has_value());
    return r.cli ? std::move(*r.cli) : Cli{.socket = {}, .token = {}, .no_autostart = false, .watch = false, .command = command::Status{}};
}

TEST(ParsedRecord, GlobalOptionsAtEveryLevel) {
    for (auto args : std::vector<std::vector<std::string>>{{"status", "--socket", "/s"},
                                                           {"--socket", "/s", "status"},
                                                           {"apps", "--socket", "/s", "detect"},
                                                           {"apps", "detect", "--socket", "/s"}}) {
        EXPECT_EQ(parse(args).socket, std::optional<std::string>("/s"));
    }
    auto cli = parse({"update", "check", "--watch", "--json", "--no-autostart", "--token", " t "});
    EXPECT_TRUE(cli.watch);
    EXPECT_TRUE(cli.no_autostart);
    EXPECT_EQ(cli.token, std::optional<std::string>(" t "));
    EXPECT_TRUE(command_json(cli.command));
}

TEST(ParsedRecord, WhichJsonCounts) {
    // `--json` counts only when it follows the last command word. In `apps --json` the command is
    // `apps` itself, so it counts; in `apps --json detect` the line still parses, but `detect` was
    // not given the flag.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"apps", "--json", "detect"}, false},
        {{"apps", "--json", "status", "--app", "pi"}, false},
        {{"apps", "status", "--app", "codex", "--json"}, true},
        {{"apps", "--json"}, true},
        {{"update", "--json"}, true},
        {{"update", "--json", "check"}, false},
        {{"diagnostics", "collect", "--json"}, true},
        {{"claude-code-statusline", "--json"}, true},
    };
    for (const auto& [args, json] : cases) EXPECT_EQ(command_json(parse(args).command), json) << args[0] << args[1];
}

TEST(ParsedRecord, SourceValuesAndFlags) {
    auto fix = std::get<command::Fix>(parse({"fix", "--app", "claude-code"}).command);
    EXPECT_EQ(fix.args.app, SourceKind::ClaudeCode);
    // `--app` and `--source` fill separate fields: giving one leaves the other empty.
    EXPECT_FALSE(fix.args.source);
    auto verify = std::get<command::Verify>(parse({"verify", "--source", "pi", "--repair"}).command);
    EXPECT_EQ(verify.args.source, SourceKind::Pi);
    EXPECT_TRUE(verify.args.repair);
    EXPECT_FALSE(verify.args.json);
    auto logout = std::get<command::Logout>(parse({"logout", "--local-only"}).command);
    EXPECT_TRUE(logout.args.local_only);
    auto setup = std::get<command::Login>(parse({"login", "--setup-run-id", "sr", "--timeout", "0"}).command);
    // An explicit zero is kept as 0. The 300 checked below is what `setup` holds when the option
    // is absent.
    EXPECT_EQ(setup.args.timeout, 0u);
    EXPECT_EQ(setup.args.setup_run_id, std::optional<std::string>("sr"));
    EXPECT_EQ(std::get<command::Setup>(parse({"setup"}).command).args.timeout, 300u);
}

// A flag given twice is the flag given once; only a value option given twice
// is refused.
TEST(ParsedRecord, AFlagGivenTwiceIsOn) {
    struct Case {
        std::vector<std::string> args;
        // Lambdas without captures convert to this plain function pointer, which lets each case
        // look up its own flag in its own command type.
        bool (*on)(const Cli&);
    };
    const std::vector<Case> cases = {
        {{"status", "--json", "--json"}, [](const Cli& c) { return command_json(c.command); }},
        {{"verify", "--app", "pi", "--repair", "--repair"},
         [](const Cli& c) { return std::get<command::Verify>(c.command).args.repair; }},
        {{"logout", "--local-only", "--local-only"},
         [](const Cli& c) { return std::get<command::Logout>(c.command).args.local_only; }},
        {{"--no-autostart", "status", "--no-autostart"}, [](const Cli& c) { return c.no_autostart; }},
        {{"--watch", "status", "--json", "--watch"}, [](const Cli& c) { return c.watch; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_TRUE(c.on(parse(c.args)));
    }
}

// Numbers are read as decimal text exactly (never octal or hexadecimal),
// each within the range of its field.
TEST(ParsedRecord, NumericValues) {
    EXPECT_EQ(std::get<command::Setup>(parse({"setup", "--timeout", "18446744073709551615"}).command).args.timeout,
              18446744073709551615u);
    // Read as octal, `010` would be 8. This case also covers the `--name=value` spelling.
    EXPECT_EQ(std::get<command::Login>(parse({"login", "--timeout=010"}).command).args.timeout, 10u);
    auto context = std::get<command::Context>(parse({"context", "--json", "--days", "010", "--max-tokens", "4294967295"}).command);
    EXPECT_EQ(context.args.days, std::optional<std::uint16_t>(10));
    // 4294967295 is 2^32 - 1, the largest value this 32-bit field can hold.
    EXPECT_EQ(context.args.max_tokens, std::optional<std::uint32_t>(4294967295u));
    auto sessions = std::get<command::Sessions>(
        parse({"sessions", "--json", "--min-cost", "2.", "--max-cost", "-.5e-1", "--limit", "0"}).command);
    EXPECT_EQ(sessions.args.min_cost, std::optional<double>(2.0));
    // `-.5e-1` is -0.5 times 0.1, so -0.05. Its leading hyphen must not make it look like another
    // option.
    EXPECT_EQ(sessions.args.max_cost, std::optional<double>(-0.05));
    EXPECT_EQ(sessions.args.limit, std::optional<std::uint16_t>(0));
    auto huge = std::get<command::Sessions>(parse({"sessions", "--json", "--max-cost", "1e999"}).command);
    // 1e999 is beyond the largest double, about 1.8e308, and is taken as infinity instead of being
    // refused.
    EXPECT_EQ(huge.args.max_cost, std::optional<double>(std::numeric_limits<double>::infinity()));
}

}  // namespace
}  // namespace krelo::cli::testing
