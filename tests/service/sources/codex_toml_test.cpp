// The Codex relay block, its patch (fence way and in place), the read-back
// of the relay port, and the TOML check.
#include <gmock/gmock.h>
#include "krelo-service/sources/codex_toml.h"

#include "krelo-service/sources/toml_span.h"
#include "service/sources/sources_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service::testing {
namespace {

// The rendered block has no final line end, so callers that put text after it add one themselves.
std::string block(std::string_view base) { return render_codex_relay_toml_block_for_base(base); }

// The exact bytes the fence way writes, final line end included. Tests put it directly in front of
// the user's text, and one cuts it off again by its length.
std::string fenced(std::string_view base) { return "# krelo:start\n" + block(base) + "\n# krelo:end\n"; }

TEST(CodexRelayBlock, FiveLinesWithTheTrimmedBase) {
    // Each line spells its key in full from `otel` on and opens no table. The block can therefore
    // stand in front of a user's root keys without drawing them into a table, as an `[otel]`
    // header would.
    EXPECT_EQ(block("http://127.0.0.1:43119///"),
              "otel.environment = \"prod\"\n"
              "otel.log_user_prompt = false\n"
              "otel.exporter.\"otlp-http\" = { endpoint = \"http://127.0.0.1:43119/v1/logs\", protocol = \"binary\", "
              "headers = { \"X-Krelo-Local-Relay\" = \"codex\" } }\n"
              "otel.trace_exporter.\"otlp-http\" = { endpoint = \"http://127.0.0.1:43119/v1/traces\", protocol = "
              "\"binary\", headers = { \"X-Krelo-Local-Relay\" = \"codex\" } }\n"
              "otel.metrics_exporter.\"otlp-http\" = { endpoint = \"http://127.0.0.1:43119/v1/metrics\", protocol = "
              "\"binary\", headers = { \"X-Krelo-Local-Relay\" = \"codex\" } }");
    // `validate_toml` answers with the parser's complaint, so an empty result means that the text
    // is valid.
    EXPECT_FALSE(validate_toml(block("http://127.0.0.1:1")));
    EXPECT_TRUE(validate_toml("a = "));
}

TEST(CodexRelayPort, ReadBackAcceptsOnlyTheRelayShape) {
    // Changes the first occurrence of `from` in a good block. `from` has to occur there, because
    // replacing at the not-found position throws.
    auto with = [](const std::string& from, const std::string& to) {
        std::string text = block("http://127.0.0.1:43119");
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::uint16_t> port;
    };
    // The section row gives the same values as the block but spells the headers as an inline
    // table, a dotted key and a sub-table, so the read-back must go by parsed values and not by
    // text. The rows that expect no port mostly break one value each: with metrics on 43120 and
    // the others on 43119, for example, no single port can be answered.
    const std::vector<Case> cases = {
        {"the block", block("http://127.0.0.1:43119"), 43119},
        {"localhost names the same relay", block("http://localhost:5000"), 5000},
        {"as a section", "[otel]\nlog_user_prompt = false\n[otel.exporter.otlp-http]\nendpoint = \"http://127.0.0.1:7/v1/logs\"\n"
                         "protocol = \"binary\"\nheaders = { X-Krelo-Local-Relay = \"codex\" }\n"
                         "[otel.trace_exporter.otlp-http]\nendpoint = \"http://127.0.0.1:7/v1/traces\"\nprotocol = \"binary\"\n"
                         "headers.X-Krelo-Local-Relay = \"codex\"\n[otel.metrics_exporter.otlp-http]\n"
                         "endpoint = \"http://127.0.0.1:7/v1/metrics\"\nprotocol = \"binary\"\n"
                         "[otel.metrics_exporter.otlp-http.headers]\nX-Krelo-Local-Relay = \"codex\"\n", 7},
        {"two ports", with("43119/v1/metrics", "43120/v1/metrics"), std::nullopt},
        {"prompt logging missing", with("otel.log_user_prompt = false\n", ""), std::nullopt},
        {"prompt logging on", with("log_user_prompt = false", "log_user_prompt = true"), std::nullopt},
        {"another protocol", with("binary\", headers = { \"X-Krelo-Local-Relay\" = \"codex\" } }\notel.trace",
                                  "json\", headers = { \"X-Krelo-Local-Relay\" = \"codex\" } }\notel.trace"), std::nullopt},
        {"capitalised header value", with("\"codex\" } }\notel.trace", "\"Codex\" } }\notel.trace"), std::nullopt},
        {"one more slash", with("/v1/logs", "/v1/logs/"), std::nullopt},
        {"https", with("http://127.0.0.1:43119/v1/logs", "https://127.0.0.1:43119/v1/logs"), std::nullopt},
        {"inline otel table", "otel = { log_user_prompt = false }\n", std::nullopt},
        {"not TOML", "otel = [", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(codex_config_relay_port(c.text), c.port) << c.name;
}

class CodexPatch : public SourcesHome {};

TEST_F(CodexPatch, MissingFileAndDirectoryGetExactlyTheFencedBlock) {
    auto outcome = patch_codex_config_with_relay_base("http://127.0.0.1:43119/");
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(*outcome, (ConfigPatchOutcome{true, true, false}));
    // Neither the file nor its folder existed, so the patch had to make both. The base was given
    // with a final slash, which must not reach the endpoints.
    EXPECT_EQ(read_bytes(codex_config()), fenced("http://127.0.0.1:43119"));
    EXPECT_FALSE(fs::exists(support() / "config-backups"));
    // The same base without its slash counts as the same relay, so nothing is written.
    EXPECT_EQ(*patch_codex_config_with_relay_base("http://127.0.0.1:43119"), ConfigPatchOutcome{});
}

TEST_F(CodexPatch, FileWithoutOtelGetsTheBlockInFrontAndABackup) {
    write_bytes(codex_config(), "model = \"o3\"\n");
    EXPECT_EQ(*patch_codex_config_with_relay_base("http://127.0.0.1:43119"), (ConfigPatchOutcome{true, false, true}));
    // The block goes in front of the user's text. Dotted keys placed after a table header would
    // belong to that table and no longer to the root.
    EXPECT_EQ(read_bytes(codex_config()), fenced("http://127.0.0.1:43119") + "model = \"o3\"\n");
    auto copies = names_in(backups("codex"));
    // Asserted, not expected, because the next lines dereference the first name.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies.begin()->starts_with("codex_config_"));
    EXPECT_TRUE(copies.begin()->ends_with(".toml"));
}

TEST_F(CodexPatch, OtelItemIsReplacedWholeAndTheRestKeepsItsText) {
    const std::string rest_before = "# my settings\nmodel = \"o3\"  # pinned\n";
    const std::string rest_after = "[mcp_servers.x]\ncommand = \"x\" # kept\n";
    // The `otel` item spans two tables here, `[otel]` and `[otel.exporter.otlp-grpc]`, and both
    // must go. Comments stand on either side to show that the user's text is kept and not written
    // anew from parsed values.
    write_bytes(codex_config(),
                rest_before + "[otel]\nlog_user_prompt = true\nenvironment = \"dev\"\n[otel.exporter.otlp-grpc]\n"
                              "endpoint = \"https://collector:4317\"\n\n" + rest_after, 0600);
    auto outcome = patch_codex_config_with_relay_base("http://127.0.0.1:43119");
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(*outcome, (ConfigPatchOutcome{true, false, true}));
    // The block takes the place of the tables, after the root keys and before the next header,
    // where its dotted keys still belong to the root. The first line end closes the block; the
    // second is the blank line that stood before `[mcp_servers.x]`.
    EXPECT_EQ(read_bytes(codex_config()), rest_before + block("http://127.0.0.1:43119") + "\n\n" + rest_after);
    // The owner-only mode must survive the rewrite, as the file may hold secrets of the user's.
    EXPECT_EQ(mode_of(codex_config()), 0600u);
    EXPECT_EQ(names_in(codex_config().parent_path()), std::set<std::string>{"config.toml"});
}

TEST_F(CodexPatch, AnotherPortOrLocalhostIsReplacedInPlaceNotAddedTwice) {
    ASSERT_TRUE(patch_codex_config_with_relay_base("http://127.0.0.1:43119"));
    // Only the port differs, so the old fenced block must be replaced. A second block beside it
    // would set the same keys twice, which is not valid TOML.
    auto moved = patch_codex_config_with_relay_base("http://127.0.0.1:50000");
    EXPECT_EQ(*moved, (ConfigPatchOutcome{true, false, true}));
    EXPECT_EQ(read_bytes(codex_config()), fenced("http://127.0.0.1:50000"));
    EXPECT_EQ(codex_config_relay_port(read_bytes(codex_config())), 50000);
    // localhost never takes the early no-op, and is written once.
    EXPECT_TRUE(patch_codex_config_with_relay_base("http://localhost:50000")->changed);
    EXPECT_EQ(read_bytes(codex_config()), fenced("http://localhost:50000"));
    EXPECT_EQ(*patch_codex_config_with_relay_base("http://localhost:50000"), ConfigPatchOutcome{});
}

TEST_F(CodexPatch, InvalidTomlIsRefusedBeforeAnyBackupOrWrite) {
    struct Case {
        std::string text;
        LocalApiErrorKind kind;
    };
    // The last row is valid TOML, since its markers are only comments. Its refusal comes from the
    // markers alone: a second start appears before the first is closed, so the extent of the block
    // is unclear.
    const std::vector<Case> cases = {
        {"model = \n", LocalApiErrorKind::LocalOperationFailed},
        {"a = 1\nb = [\n", LocalApiErrorKind::LocalOperationFailed},
        // Two managed blocks holding the same keys: not TOML, and no way to
        // tell which block is ours.
        {fenced("http://127.0.0.1:1") + fenced("http://127.0.0.1:2"), LocalApiErrorKind::ManualFenceReviewRequired},
        {"# krelo:start\n# krelo:start\n# krelo:end\nmodel = \"o3\"\n", LocalApiErrorKind::ManualFenceReviewRequired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_bytes(codex_config(), c.text);
        auto refused = patch_codex_config_with_relay_base("http://127.0.0.1:43119");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), c.kind);
        // Only the parser failures have a message to compare. `validate_toml` is dereferenced
        // below, which needs a text that does not parse.
        if (c.kind == LocalApiErrorKind::LocalOperationFailed) {
            // The parser's account of the user's own file: its line and
            // column there, not in the text with the block put in front.
            EXPECT_EQ(refused.error().text(),
                      "proposed config for " + codex_config().string() + " is invalid: " + *validate_toml(c.text));
        }
        EXPECT_EQ(read_bytes(codex_config()), c.text);
        // The backup folder is never cleared inside the loop, so this also covers the rows before.
        EXPECT_FALSE(fs::exists(support() / "config-backups"));
        EXPECT_EQ(count_in(codex_config().parent_path()), 1u);
    }
}

TEST_F(CodexPatch, ARelaySpellingOnlyTheReadBackAcceptsIsRewrittenSoNoDriftRemains) {
    const std::string base = "http://127.0.0.1:43119";
    const std::string good = fenced(base);
    // Changes every occurrence, not just the first. The search resumes after the inserted text
    // because a replacement may contain what it replaces: `/v1/logs` becomes `/otlp/v1/logs`, and
    // a search from the same place would find it again without end. Moving on by the 13 bytes
    // inserted steps past it.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        bool rewritten;
    };
    // The first three spellings lead the read-back to port 43119 but differ from what the patch
    // writes, so they must be rewritten. The environment is not compared, and so the last row
    // stays byte for byte as it was.
    for (const auto& c : std::vector<Case>{{"localhost", with("127.0.0.1", "localhost"), true},
                                           {"a signed port", with(":43119/", ":+43119/"), true},
                                           {"a path before /v1/", with("/v1/logs", "/otlp/v1/logs"), true},
                                           {"another environment, which is not compared", with("prod", "dev"), false}}) {
        SCOPED_TRACE(c.name);
        write_bytes(codex_config(), c.text);
        // The premise of each row: a text the read-back does not accept would be rewritten for
        // another reason and prove nothing here.
        ASSERT_EQ(codex_config_relay_port(c.text), 43119) << "the read-back takes it for the relay";
        auto outcome = patch_codex_config_with_relay_base(base);
        ASSERT_TRUE(outcome) << outcome.error().debug();
        EXPECT_EQ(outcome->changed, c.rewritten);
        EXPECT_EQ(read_bytes(codex_config()), c.rewritten ? good : c.text);
        // This holds for the row left alone too, so the drift check and the patch must agree on
        // which differences count.
        EXPECT_TRUE(codex_config_text_drift(read_bytes(codex_config()), base).empty());
        // A spelling that the patch kept rewriting would report a change on each run; one pass has
        // to settle it.
        EXPECT_EQ(*patch_codex_config_with_relay_base(base), ConfigPatchOutcome{});
    }
}

TEST_F(CodexPatch, MarkerLinesInsideStringsAreTextNotAFence) {
    const std::string base = "http://127.0.0.1:43119";
    // Complete marker lines inside a multi-line string. A search by lines alone would take `mine`
    // for the managed block and overwrite the user's note.
    const std::string both = "notes = \"\"\"\n# krelo:start\nmine\n# krelo:end\n\"\"\"\nmodel = \"o3\"\n";
    // An end marker with no start. Counted as a real marker, it would make the fence look damaged
    // and the patch would be refused.
    const std::string one = "notes = '''\n# krelo:end\n'''\n";
    // A real fence followed by the look-alike: the first must be replaced and the second left as
    // text.
    const std::string real = "# krelo:start\n# left from before\n# krelo:end\n" + both;
    struct Case {
        const char* name;
        std::string text;
        std::string patched;
    };
    for (const auto& c : std::vector<Case>{{"both markers in a string", both, fenced(base) + both},
                                           {"one marker in a literal string", one, fenced(base) + one},
                                           {"a real fence beside them", real, fenced(base) + both}}) {
        SCOPED_TRACE(c.name);
        write_bytes(codex_config(), c.text);
        auto outcome = patch_codex_config_with_relay_base(base);
        ASSERT_TRUE(outcome) << outcome.error().debug();
        EXPECT_TRUE(outcome->changed);
        EXPECT_EQ(read_bytes(codex_config()), c.patched);
        // The second run has to find the real block again with the look-alike markers still in the
        // file.
        EXPECT_EQ(*patch_codex_config_with_relay_base(base), ConfigPatchOutcome{});
        // Removal takes the real block only.
        EXPECT_EQ(remove_codex_relay_config(), true);
        // The block stands at the front in all rows, so cutting its length leaves the user's text.
        // In the last row that is `both` and not the original file, since the old fence was
        // replaced by the block that is now removed.
        EXPECT_EQ(read_bytes(codex_config()), c.patched.substr(fenced(base).size()));
    }
}

TEST_F(CodexPatch, RemovalTakesAnInPlaceItemTheWayItWasWritten) {
    // What must remain once `otel` is gone: the root key and the other table, with no gap where
    // the item stood.
    const std::string rest = "model = \"o3\"\n[profiles.x]\nmodel = \"gpt\"\n";
    write_bytes(codex_config(), "model = \"o3\"\n[otel]\nenvironment = \"dev\"\n[profiles.x]\nmodel = \"gpt\"\n");
    ASSERT_TRUE(patch_codex_config_with_relay_base("http://127.0.0.1:43119"));
    // Without markers, the removal has to recognise the relay by the content of the `otel` item.
    // Were the block fenced, the rest of this test would exercise another way.
    ASSERT_THAT(read_bytes(codex_config()), Not(HasSubstr("# krelo:start"))) << "written in place";
    EXPECT_EQ(remove_codex_relay_config(), true);
    EXPECT_EQ(read_bytes(codex_config()), rest);
    // Nothing is left to remove, which is answered as false and not as an error.
    EXPECT_EQ(remove_codex_relay_config(), false);
    // An `otel` item of the user's own, sending elsewhere, is not ours to remove.
    const std::string theirs = "model = \"o3\"\n[otel.exporter.otlp-http]\nendpoint = \"https://collector.example/v1/logs\"\n";
    write_bytes(codex_config(), theirs);
    EXPECT_EQ(remove_codex_relay_config(), false);
    EXPECT_EQ(read_bytes(codex_config()), theirs);
}

TEST_F(CodexPatch, RemovalTakesATunedRelayItemAndRefusesOneMixedWithTheUsersSettings) {
    const std::string rest = "model = \"o3\"\n[profiles.x]\nmodel = \"gpt\"\n";
    // The in-place patch puts the block's lines where `otel` stood.
    const std::string written = "model = \"o3\"\n" + block("http://127.0.0.1:43119") + "\n[profiles.x]\nmodel = \"gpt\"\n";
    // Changes the first occurrence in the good text, which must contain `from`. Each row thus
    // starts from the same file and differs by one edit.
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = written;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Removed answers true and leaves `rest`. Refused is an error, and NotOurs is a plain false;
    // both leave the file as it was.
    enum class Expect { Removed, Refused, NotOurs };
    struct Case {
        const char* name;
        std::string text;
        Expect expect;
        std::string refusal = "";  // the keys the error names
    };
    // Runs from the logs exporter to the end of the block, so it holds all three exporter lines.
    // The row that drops one exporter cuts it at the first line end.
    const std::string logs_line = block("http://127.0.0.1:43119").substr(block("http://127.0.0.1:43119").find("otel.exporter"));
    // The block with one exporter's line replaced by `key = "value"`.
    auto switched_off = [&](const std::string& key, const std::string& value = "none") {
        // The final dot ends the key name, and the whole line is replaced because TOML does not
        // let one key be both a table and a string. For `exporter`, the line starting
        // `otel.exporter."otlp-http"` becomes `otel.exporter = "none"`.
        const std::size_t at = written.find("otel." + key + ".");
        return edited(written.substr(at, written.find('\n', at) - at), "otel." + key + " = \"" + value + "\"");
    };
    // Edits to values that the block itself writes still allow removal, even when the read-back
    // would give no port, as with two different ports. A key the block does not write, or an
    // exporter sent to another host, causes a refusal as long as the relay is still named
    // elsewhere in the item. The last row never names the relay in a header, so it is simply not
    // ours, although it sends to this machine.
    const std::vector<Case> cases = {
        {"as written", written, Expect::Removed},
        {"one exporter's port changed", edited("43119/v1/traces", "43120/v1/traces"), Expect::Removed},
        {"prompt logging turned on", edited("log_user_prompt = false", "log_user_prompt = true"), Expect::Removed},
        {"environment edited", edited("\"prod\"", "\"dev\""), Expect::Removed},
        {"localhost and another protocol", edited("127.0.0.1:43119/v1/logs\", protocol = \"binary",
                                                  "localhost:43119/v1/logs\", protocol = \"json"), Expect::Removed},
        {"one exporter dropped", edited(logs_line.substr(0, logs_line.find('\n') + 1), ""), Expect::Removed},
        // "none" exports nothing, as a missing exporter does.
        {"the logs exporter switched off", switched_off("exporter"), Expect::Removed},
        {"the trace exporter switched off", switched_off("trace_exporter"), Expect::Removed},
        {"the metrics exporter switched off", switched_off("metrics_exporter"), Expect::Removed},
        {"an exporter given another word", switched_off("metrics_exporter", "off"), Expect::Refused,
         "otel.metrics_exporter"},
        {"one exporter sent elsewhere", edited("http://127.0.0.1:43119/v1/logs", "https://collector.example/v1/logs"),
         Expect::Refused, "otel.exporter"},
        {"a setting of the user's own beside them",
         edited("otel.log_user_prompt = false\n", "otel.log_user_prompt = false\notel.resource = { team = \"a\" }\n"),
         Expect::Refused, "otel.resource"},
        {"another exporter kind beside the relay's",
         edited("\n[profiles.x]", "\notel.metrics_exporter.otlp-grpc = { endpoint = \"http://127.0.0.1:4317\" }\n[profiles.x]"),
         Expect::Refused, "otel.metrics_exporter"},
        // An entry holding more than the relay block writes is the user's:
        // removing the item would take a header (perhaps a secret for a
        // collector the user also sends to), a time-out or TLS settings.
        {"a header of the user's own beside the relay's",
         edited("/v1/logs\", protocol = \"binary\", headers = { \"X-Krelo-Local-Relay\" = \"codex\" }",
                "/v1/logs\", protocol = \"binary\", headers = { \"X-Krelo-Local-Relay\" = \"codex\", \"X-My-Team\" = \"team-42\" }"),
         Expect::Refused, "otel.exporter"},
        {"a key of the user's own in the entry",
         edited("/v1/logs\", protocol = \"binary\",", "/v1/logs\", protocol = \"binary\", timeout_ms = 9000,"),
         Expect::Refused, "otel.exporter"},
        {"a tls table in the entry",
         edited("/v1/logs\", protocol = \"binary\", headers = { \"X-Krelo-Local-Relay\" = \"codex\" } }",
                "/v1/logs\", protocol = \"binary\", headers = { \"X-Krelo-Local-Relay\" = \"codex\" }, tls = { ca-certificate = \"ca.pem\" } }"),
         Expect::Refused, "otel.exporter"},
        {"a loopback collector of the user's own",
         "model = \"o3\"\n[otel.exporter.otlp-http]\nendpoint = \"http://localhost:4318/v1/logs\"\nprotocol = \"binary\"\n",
         Expect::NotOurs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the table honest: an edit that broke the TOML could be refused for its syntax, and
        // a Refused row would then test the wrong thing.
        ASSERT_FALSE(validate_toml(c.text)) << c.text;
        write_bytes(codex_config(), c.text);
        auto removed = remove_codex_relay_config();
        switch (c.expect) {
        case Expect::Removed:
            ASSERT_TRUE(removed) << removed.error().debug();
            EXPECT_TRUE(*removed);
            // One expected text serves all these rows, because their edits stay within the `otel`
            // lines.
            EXPECT_EQ(read_bytes(codex_config()), rest);
            break;
        case Expect::NotOurs:
            ASSERT_TRUE(removed) << removed.error().debug();
            EXPECT_FALSE(*removed);
            EXPECT_EQ(read_bytes(codex_config()), c.text);
            break;
        case Expect::Refused: {
            ASSERT_FALSE(removed);
            const protocol::CliError answered = map_local_api_error(removed.error());
            EXPECT_EQ(answered.code, protocol::CliErrorCode::Internal);
            EXPECT_FALSE(answered.retryable);
            // The message is compared whole, so the keys in brackets must be exactly those that
            // hold the user's settings. They are named by exporter, such as `otel.exporter`, and
            // not by the inner key that caused the refusal.
            EXPECT_EQ(answered.message, "local operation failed: the Codex relay settings in " + codex_config().string() +
                                            " were not removed: otel also holds settings Krelo did not write (" +
                                            c.refusal + "); remove the exporters that name the relay by hand");
            // A refusal must come before any edit: removing just the relay's part would leave the
            // file half changed.
            EXPECT_EQ(read_bytes(codex_config()), c.text);
            break;
        }
        }
    }

    // The item last in a file with no final line end: every byte before it
    // stays, the line end of the line before it included.
    for (const std::string& before : {std::string("model = \"gpt-5\"\n"), std::string("model = \"gpt-5\"\r\n"),
                                      std::string("# mine\n\nmodel = \"gpt-5\"\n\n")}) {
        SCOPED_TRACE(before);
        // The block has no final line end, so its last line is also the end of the file. With
        // nothing after the item, the removal must not take the line end in front of it instead,
        // be it `\n`, `\r\n` or a blank line.
        write_bytes(codex_config(), before + block("http://127.0.0.1:43119"));
        auto removed = remove_codex_relay_config();
        ASSERT_TRUE(removed) << removed.error().debug();
        EXPECT_TRUE(*removed);
        EXPECT_EQ(read_bytes(codex_config()), before);
    }
}

TEST(TomlSpan, LocatesEveryPieceOfTheRootItem) {
    // `otel` occurs as a dotted root key and as the table `[otel.y]`, with other items between
    // them. The `[otel]` inside the multi-line string is a trap: it looks like a header but is
    // part of the value of `b`.
    const std::string text = "a = 1\notel.x = 2\nb = \"\"\"\n[otel]\n\"\"\"\n[t]\nk = 1\n[otel.y]\nz = 3\n# next\n\n[u]\n";
    auto item = locate_toml_root_item(text, "otel");
    ASSERT_TRUE(item) << item.error();
    // The string's `[otel]` would make a third piece if it were taken for a header.
    ASSERT_EQ(item->pieces.size(), 2u);
    // Tells that the first piece stands before any table header, where dotted root keys may be
    // written in its place.
    EXPECT_TRUE(item->first_piece_in_root);
    EXPECT_EQ(text.substr(item->pieces[0].begin, item->pieces[0].end - item->pieces[0].begin), "otel.x = 2\n");
    // The piece ends after `z = 3`, before the comment and the blank line, so a remark that
    // introduces the next table is not removed with this one.
    EXPECT_EQ(text.substr(item->pieces[1].begin, item->pieces[1].end - item->pieces[1].begin), "[otel.y]\nz = 3\n");
    // The new line goes where the first piece stood and the second piece is just cut out.
    // Everything between them, the string included, comes through unchanged.
    EXPECT_EQ(replace_toml_root_item(text, *item, {"N"}, "\n"),
              "a = 1\nN\nb = \"\"\"\n[otel]\n\"\"\"\n[t]\nk = 1\n# next\n\n[u]\n");
    // Quoted and escaped spellings of the name are the same key.
    auto quoted = locate_toml_root_item("\"\\u006ftel\".a = 1\n['otel']\nb = 2\n", "otel");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->pieces.size(), 2u);
    // A shape the scanner does not know is refused, never guessed at.
    EXPECT_FALSE(locate_toml_root_item("otel = ", "otel"));
    // An unclosed header gives an error and not an empty list, so a caller can tell a text it must
    // not edit from one without the item.
    EXPECT_FALSE(locate_toml_root_item("[otel\n", "otel"));
}

TEST(TomlSpan, MultilineStringsAreFoundWhereverTheyStand) {
    // Puts multi-line strings at the root, in an array and in an inline table. `"z"` is an
    // ordinary string and gives no span, and the three quotes in the comment open nothing.
    const std::string text = "a = \"\"\"x\n\"\"\"\nb = ['''y''', \"z\"]\nc = { d = \"\"\"\"q\"\"\"\" }\n# \"\"\"no\n";
    auto spans = toml_multiline_string_spans(text);
    ASSERT_TRUE(spans) << spans.error();
    std::vector<std::string> insides;
    // A span covers the content without its delimiters, with `end` one past the last byte. In
    // `""""q""""` three quotes open and the last three close, which leaves `"q"` with its own
    // quotes.
    for (const auto& s : *spans) insides.push_back(text.substr(s.begin, s.end - s.begin));
    // Quotes next to the closing delimiter belong to the string.
    EXPECT_EQ(insides, (std::vector<std::string>{"x\n", "y", "\"q\""}));
    // A string that never closes is an error; a span up to the end of the text would hide whatever
    // follows it.
    EXPECT_FALSE(toml_multiline_string_spans("a = \"\"\"open\n"));
}

}  // namespace
}  // namespace krelo::service::testing
