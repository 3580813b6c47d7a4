// The Codex relay block, its patch (fence way and in place), the read-back
// of the relay port, and the TOML check.
#include "krelo-service/sources/codex_toml.h"

#include "krelo-service/sources/toml_span.h"
#include "service/sources/sources_fixture.h"

namespace krelo::service::testing {
namespace {

std::string block(std::string_view base) { return render_codex_relay_toml_block_for_base(base); }

std::string fenced(std::string_view base) { return "# krelo:start\n" + block(base) + "\n# krelo:end\n"; }

TEST(CodexRelayBlock, FiveLinesWithTheTrimmedBase) {
    EXPECT_EQ(block("http://127.0.0.1:43119///"),
              "otel.environment = \"prod\"\n"
              "otel.log_user_prompt = false\n"
              "otel.exporter.\"otlp-http\" = { endpoint = \"http://127.0.0.1:43119/v1/logs\", protocol = \"binary\", "
              "headers = { \"X-Krelo-Local-Relay\" = \"codex\" } }\n"
              "otel.trace_exporter.\"otlp-http\" = { endpoint = \"http://127.0.0.1:43119/v1/traces\", protocol = "
              "\"binary\", headers = { \"X-Krelo-Local-Relay\" = \"codex\" } }\n"
              "otel.metrics_exporter.\"otlp-http\" = { endpoint = \"http://127.0.0.1:43119/v1/metrics\", protocol = "
              "\"binary\", headers = { \"X-Krelo-Local-Relay\" = \"codex\" } }");
    EXPECT_FALSE(validate_toml(block("http://127.0.0.1:1")));
    EXPECT_TRUE(validate_toml("a = "));
}

TEST(CodexRelayPort, ReadBackAcceptsOnlyTheRelayShape) {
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
    EXPECT_EQ(read_bytes(codex_config()), fenced("http://127.0.0.1:43119"));
    EXPECT_FALSE(fs::exists(support() / "config-backups"));
    EXPECT_EQ(*patch_codex_config_with_relay_base("http://127.0.0.1:43119"), ConfigPatchOutcome{});
}

TEST_F(CodexPatch, FileWithoutOtelGetsTheBlockInFrontAndABackup) {
    write_bytes(codex_config(), "model = \"o3\"\n");
    EXPECT_EQ(*patch_codex_config_with_relay_base("http://127.0.0.1:43119"), (ConfigPatchOutcome{true, false, true}));
    EXPECT_EQ(read_bytes(codex_config()), fenced("http://127.0.0.1:43119") + "model = \"o3\"\n");
    auto copies = names_in(backups("codex"));
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies.begin()->starts_with("codex_config_"));
    EXPECT_TRUE(copies.begin()->ends_with(".toml"));
}

TEST_F(CodexPatch, OtelItemIsReplacedWholeAndTheRestKeepsItsText) {
    const std::string rest_before = "# my settings\nmodel = \"o3\"  # pinned\n";
    const std::string rest_after = "[mcp_servers.x]\ncommand = \"x\" # kept\n";
    write_bytes(codex_config(),
                rest_before + "[otel]\nlog_user_prompt = true\nenvironment = \"dev\"\n[otel.exporter.otlp-grpc]\n"
                              "endpoint = \"https://collector:4317\"\n\n" + rest_after, 0600);
    auto outcome = patch_codex_config_with_relay_base("http://127.0.0.1:43119");
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(*outcome, (ConfigPatchOutcome{true, false, true}));
    EXPECT_EQ(read_bytes(codex_config()), rest_before + block("http://127.0.0.1:43119") + "\n\n" + rest_after);
    EXPECT_EQ(mode_of(codex_config()), 0600u);
    EXPECT_EQ(names_in(codex_config().parent_path()), std::set<std::string>{"config.toml"});
}

TEST_F(CodexPatch, AnotherPortOrLocalhostIsReplacedInPlaceNotAddedTwice) {
    ASSERT_TRUE(patch_codex_config_with_relay_base("http://127.0.0.1:43119"));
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
    const std::vector<Case> cases = {
        {"model = \n", LocalApiErrorKind::LocalOperationFailed},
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
        if (c.kind == LocalApiErrorKind::LocalOperationFailed) {
            EXPECT_TRUE(refused.error().text().starts_with("proposed config for " + codex_config().string() + " is invalid: "))
                << refused.error().text();
        }
        EXPECT_EQ(read_bytes(codex_config()), c.text);
        EXPECT_FALSE(fs::exists(support() / "config-backups"));
        EXPECT_EQ(count_in(codex_config().parent_path()), 1u);
    }
}

TEST(TomlSpan, LocatesEveryPieceOfTheRootItem) {
    const std::string text = "a = 1\notel.x = 2\nb = \"\"\"\n[otel]\n\"\"\"\n[t]\nk = 1\n[otel.y]\nz = 3\n# next\n\n[u]\n";
    auto item = locate_toml_root_item(text, "otel");
    ASSERT_TRUE(item) << item.error();
    ASSERT_EQ(item->pieces.size(), 2u);
    EXPECT_TRUE(item->first_piece_in_root);
    EXPECT_EQ(text.substr(item->pieces[0].begin, item->pieces[0].end - item->pieces[0].begin), "otel.x = 2\n");
    EXPECT_EQ(text.substr(item->pieces[1].begin, item->pieces[1].end - item->pieces[1].begin), "[otel.y]\nz = 3\n");
    EXPECT_EQ(replace_toml_root_item(text, *item, {"N"}, "\n"),
              "a = 1\nN\nb = \"\"\"\n[otel]\n\"\"\"\n[t]\nk = 1\n# next\n\n[u]\n");
    // Quoted and escaped spellings of the name are the same key.
    auto quoted = locate_toml_root_item("\"\\u006ftel\".a = 1\n['otel']\nb = 2\n", "otel");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->pieces.size(), 2u);
    // A shape the scanner does not know is refused, never guessed at.
    EXPECT_FALSE(locate_toml_root_item("otel = ", "otel"));
    EXPECT_FALSE(locate_toml_root_item("[otel\n", "otel"));
}

}  // namespace
}  // namespace krelo::service::testing
