// The Claude Code settings patch, the wrapper script it keeps, and the
// read-back of the relay port.
#include <gmock/gmock.h>
#include "krelo-service/sources/claude_settings.h"

#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "service/sources/sources_fixture.h"

using ::testing::HasSubstr;

namespace krelo::service::testing {
namespace {

namespace json = protocol::json;

// Builds a settings text around the given entries. Keys and values pass through the JSON writer,
// so quotes in them are escaped. `extra` lands after the `env` object and must bring its own
// leading comma: `,"x":2` gives `{"env":{...},"x":2}`.
std::string settings_with_env(const EnvEntries& entries, const std::string& extra = "") {
    std::string out = "{\"env\":{";
    for (std::size_t i = 0; i < entries.size(); ++i)
        out += (i ? "," : "") + json::to_compact(json::Value(entries[i].first)) + ":" +
               json::to_compact(json::Value(entries[i].second));
    return out + "}" + extra + "}";
}

TEST(ClaudeRelayEnv, TwelveEntriesInOrder) {
    // The base ends in two slashes and both must go, or the endpoints below would read
    // `9//v1/metrics`.
    auto env = claude_code_relay_env_with_base("krm_1", "http://127.0.0.1:9//");
    ASSERT_EQ(env.size(), 12u);
    // The order matters beyond this test: the port read-back test below changes entries by their
    // index.
    EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"CLAUDE_CODE_ENABLE_TELEMETRY", "1"}));
    EXPECT_EQ(env[7].second, "http://127.0.0.1:9/v1/metrics");
    EXPECT_EQ(env[8].second, "http://127.0.0.1:9/v1/logs");
    EXPECT_EQ(env[9].second, "http://127.0.0.1:9/v1/traces");
    EXPECT_EQ(env[10].second, "X-Krelo-Local-Relay=claude_code");
    EXPECT_EQ(env[11].second, "service.name=claude-code,krelo.source=claude_code,krelo.machine_id=krm_1");
}

TEST(ShellQuote, QuotesAndReadsBack) {
    EXPECT_EQ(shell_single_quote(""), "''");
    // Without the C++ escapes the result is `'it'"'"'s'`: the quoting closes, a double-quoted
    // apostrophe follows, and the quoting opens again. A single-quoted shell string cannot hold an
    // apostrophe itself.
    EXPECT_EQ(shell_single_quote("it's"), "'it'\"'\"'s'");
    for (std::string s : {"", "plain", "it's", "''", "a\nb", "$HOME `id` \"q\""})
        EXPECT_EQ(shell_single_unquote(shell_single_quote(s)), s);
    // Reading back is strict: a quote left open, or text after the closing quote, gives no value
    // instead of a partial one.
    EXPECT_FALSE(shell_single_unquote("'open"));
    EXPECT_FALSE(shell_single_unquote("'a' b"));
}

TEST(WrapperScript, PreviousCommandIsReadFromTheFirstOriginalLine) {
    struct Case {
        std::string script;
        std::optional<std::string> previous;
    };
    // The rendered rows show that the command is trimmed, that an empty one counts as none, and
    // that a quoted line break does not end it. In the handwritten rows the first
    // ORIGINAL_STATUSLINE line decides: when it is unquoted the answer is none, even though a
    // later line would parse.
    const std::vector<Case> cases = {
        {render_statusline_wrapper("''", shell_single_quote("  my-status --x 'y'  ")), "my-status --x 'y'"},
        {render_statusline_wrapper("''", "''"), std::nullopt},
        {render_statusline_wrapper("''", shell_single_quote("printf 'a\nb'")), "printf 'a\nb'"},
        {"ORIGINAL_STATUSLINE=  'hand written'  \r\nORIGINAL_STATUSLINE='later'\n", "hand written"},
        {"ORIGINAL_STATUSLINE=unquoted\nORIGINAL_STATUSLINE='later'\n", std::nullopt},
        {"#!/bin/sh\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(previous_statusline_from_script(c.script), c.previous) << c.script;
}

TEST(ClaudeRelayPort, ReadBackAcceptsOnlyTheRelayEntries) {
    auto env = claude_code_relay_env_with_base(kMachine, kBase);
    // Works on a copy of the good entries, so each check below differs from them in exactly one
    // value.
    auto changed = [&](std::size_t i, std::string value) {
        auto e = env;
        e[i].second = std::move(value);
        return settings_with_env(e);
    };
    EXPECT_EQ(claude_code_settings_relay_port(settings_with_env(env)), 43119);
    // This entry need not match what the patch writes: 30000 still yields the port, while 5000 in
    // the next check does not.
    EXPECT_EQ(claude_code_settings_relay_port(changed(2, "30000")), 43119);
    EXPECT_EQ(claude_code_settings_relay_port(changed(2, "5000")), std::nullopt);
    EXPECT_EQ(claude_code_settings_relay_port(changed(8, "http://127.0.0.1:43119/v1/logs/")), std::nullopt);
    // The other endpoints still say 43119, so there is no single port to answer.
    EXPECT_EQ(claude_code_settings_relay_port(changed(9, "http://127.0.0.1:43120/v1/traces")), std::nullopt);
    EXPECT_EQ(claude_code_settings_relay_port(changed(11, "service.name=claude-code")), std::nullopt);
    auto numeric = settings_with_env(env);
    // Turns the first quoted "1", the telemetry entry's value, into a bare number. The read-back
    // wants strings, so the same value as a number does not count.
    numeric.replace(numeric.find("\"1\""), 3, "1");
    EXPECT_EQ(claude_code_settings_relay_port(numeric), std::nullopt);
    EXPECT_EQ(claude_code_settings_relay_port("{\"env\":{}}"), std::nullopt);
    EXPECT_EQ(claude_code_settings_relay_port("not json"), std::nullopt);
}

class ClaudePatch : public SourcesHome {
protected:
    // Reads and parses the file again on each call and returns a new value. A pointer that `find`
    // gives into it dies with the full expression unless the value is first kept in a variable.
    json::Value settings() const { return json::parse(read_bytes(claude_settings())).value(); }
};

TEST_F(ClaudePatch, MissingFileGetsEnvAndStatusLineOnly) {
    auto outcome = patch_claude_code_settings_with_relay_base(kMachine, kBase);
    ASSERT_TRUE(outcome) << outcome.error().debug();
    // In these tests the flags say, in order, that something changed, that the settings file was
    // new, and that a backup was taken. A new file has no original to back up, which the last line
    // of this test confirms.
    EXPECT_EQ(*outcome, (ConfigPatchOutcome{true, true, false}));
    const std::string text = read_bytes(claude_settings());
    EXPECT_TRUE(text.starts_with("{\n  \"env\": {\n    \"CLAUDE_CODE_ENABLE_TELEMETRY\": \"1\",\n"));
    // Keys come out sorted, `command` before `type`, and the file ends at the closing brace with
    // no line end.
    EXPECT_TRUE(text.ends_with("  \"statusLine\": {\n    \"command\": " +
                               json::to_compact(json::Value(shell_single_quote(wrapper().string()))) +
                               ",\n    \"type\": \"command\"\n  }\n}"));
    EXPECT_EQ(settings().as_object().size(), 2u);
    EXPECT_THAT(read_bytes(wrapper()), HasSubstr("\nORIGINAL_STATUSLINE=''\n"));
    EXPECT_THAT(read_bytes(wrapper()), HasSubstr("\nKRELO_CLI=''\n"));
    EXPECT_EQ(mode_of(wrapper()), 0700u);
    EXPECT_FALSE(fs::exists(support() / "config-backups"));
}

TEST_F(ClaudePatch, PreviousCommandIsTrimmedQuotedAndChained) {
    write_bytes(claude_settings(), R"({"statusLine":{"type":"command","command":"  /opt/my status.sh  ","padding":2}})");
    ASSERT_TRUE(patch_claude_code_settings_with_relay_base(kMachine, kBase));
    EXPECT_THAT(read_bytes(wrapper()), HasSubstr("\nORIGINAL_STATUSLINE='/opt/my status.sh'\n"));
    // `padding` is a setting of the user's own, so the patch must edit the status line object and
    // not replace it whole.
    EXPECT_EQ(settings().find("statusLine")->find("padding")->as_u64(), 2u);
    // Again: the previous command now comes from the script.
    EXPECT_EQ(*patch_claude_code_settings_with_relay_base(kMachine, kBase), ConfigPatchOutcome{});
    // By now the settings name the wrapper itself as the command. Taking the previous command from
    // there would make the script chain to itself and lose the user's.
    EXPECT_THAT(read_bytes(wrapper()), HasSubstr("\nORIGINAL_STATUSLINE='/opt/my status.sh'\n"));
}

TEST_F(ClaudePatch, StaticStatusLineIsNotAPreviousCommand) {
    write_bytes(claude_settings(), R"({"statusLine":{"type":"static","command":"echo hi"}})");
    ASSERT_TRUE(patch_claude_code_settings_with_relay_base(kMachine, kBase));
    // The command is present but the type is not `command`, so it must not be chained.
    EXPECT_THAT(read_bytes(wrapper()), HasSubstr("\nORIGINAL_STATUSLINE=''\n"));
    EXPECT_EQ(settings().find("statusLine")->find("type")->as_string(), "command");
}

TEST_F(ClaudePatch, NonObjectSettingsAreReplacedAfterABackup) {
    write_bytes(claude_settings(), "[1, 2]");
    EXPECT_EQ(*patch_claude_code_settings_with_relay_base(kMachine, kBase), (ConfigPatchOutcome{true, false, true}));
    EXPECT_EQ(settings().as_object().size(), 2u);
    EXPECT_EQ(read_bytes(backups("claude_code") / *names_in(backups("claude_code")).begin()), "[1, 2]");
}

TEST_F(ClaudePatch, NotJsonIsRefusedAndNothingIsWritten) {
    // An empty file, a truncated object and a complete object with text after it.
    for (std::string text : {"", "{\"env\": ", "{} trailing"}) {
        write_bytes(claude_settings(), text);
        auto refused = patch_claude_code_settings_with_relay_base(kMachine, kBase);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), LocalApiErrorKind::StatePoisoned);
        EXPECT_EQ(read_bytes(claude_settings()), text);
        // The wrapper script must also be missing, so the settings have to parse before the script
        // is written.
        EXPECT_FALSE(fs::exists(wrapper()));
        EXPECT_FALSE(fs::exists(support() / "config-backups"));
    }
}

TEST_F(ClaudePatch, SameValuesInAnotherOrderAreLeftAloneAndOverwrittenEntriesAreRestored) {
    ASSERT_TRUE(patch_claude_code_settings_with_relay_base(kMachine, kBase));
    // The same object with its keys reversed: equal as JSON, no write.
    auto value = settings();
    // Reverses the top-level keys only; this works because an object keeps its entries in sequence
    // and is written in that order.
    std::reverse(value.as_object().begin(), value.as_object().end());
    const std::string reordered = json::to_pretty(value);
    write_bytes(claude_settings(), reordered);
    EXPECT_EQ(*patch_claude_code_settings_with_relay_base(kMachine, kBase), ConfigPatchOutcome{});
    EXPECT_EQ(read_bytes(claude_settings()), reordered);
    // A changed entry is put back, and the file comes out sorted.
    value.find("env")->set("CLAUDE_CODE_OTEL_SHUTDOWN_TIMEOUT_MS", "30000");
    write_bytes(claude_settings(), json::to_pretty(value));
    EXPECT_EQ(*patch_claude_code_settings_with_relay_base(kMachine, kBase), (ConfigPatchOutcome{true, false, true}));
    EXPECT_EQ(settings().find("env")->find("CLAUDE_CODE_OTEL_SHUTDOWN_TIMEOUT_MS")->as_string(), "10000");
    // The whole file must equal the sorted form of its own content, so the reversed keys written
    // above are gone.
    EXPECT_EQ(read_bytes(claude_settings()), json::to_sorted_pretty(settings()));
}

TEST_F(ClaudePatch, ClientBesideTheHomeIsRecordedAndAMovedClientRewritesOnlyTheScript) {
    ASSERT_TRUE(patch_claude_code_settings_with_relay_base(kMachine, kBase));
    write_bytes(home() / ".krelo/bin/krelo", "#!/bin/sh\n", 0755);
    auto outcome = patch_claude_code_settings_with_relay_base(kMachine, kBase);
    // The settings already point at the wrapper, so they stay as they are and need no backup; the
    // first flag is set for the script alone.
    EXPECT_EQ(*outcome, (ConfigPatchOutcome{true, false, false}));
    EXPECT_THAT(read_bytes(wrapper()), HasSubstr("\nKRELO_CLI=" + shell_single_quote((home() / ".krelo/bin/krelo").string()) + "\n"));
}

}  // namespace
}  // namespace krelo::service::testing
