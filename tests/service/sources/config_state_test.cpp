// What the daemon reports of each source's configuration: presence,
// fingerprint and the ordered drift entries, with observed values redacted.
#include "krelo-service/sources/config_state.h"

#include <gmock/gmock.h>

#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/health/relay_endpoint.h"
#include "krelo-service/sources/telemetry_env.h"
#include "service/sources/sources_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::protocol {
// A drift entry as a failed expectation shows it.
void PrintTo(const ConfigDrift& d, std::ostream* os) {
    auto text = [](const RedactedValue& v) {
        const auto* s = std::get_if<std::string>(&v.value);
        return s ? "\"" + *s + "\"" : std::string("(not a string)");
    };
    *os << d.key << ": expected " << text(d.expected) << ", observed " << text(d.observed);
}
}  // namespace krelo::protocol

namespace krelo::service::testing {
namespace {

using protocol::ConfigDrift;
using protocol::SourceKind;

std::vector<std::string> keys(const std::vector<ConfigDrift>& drift) {
    std::vector<std::string> out;
    for (const auto& d : drift) out.push_back(d.key);
    return out;
}

std::string observed(const ConfigDrift& d) { return std::get<std::string>(d.observed.value); }
std::string expected(const ConfigDrift& d) { return std::get<std::string>(d.expected.value); }

class ConfigState : public SourcesHome {
protected:
    protocol::SourceConfigState state(SourceKind source) {
        auto s = source_config_state_for_daemon(daemon, source);
        EXPECT_TRUE(s) << s.error().debug();
        return s ? *s : protocol::SourceConfigState{};
    }
    void relay_at(std::optional<std::string> endpoint) {
        protocol::RelayState relay;
        relay.endpoint = std::move(endpoint);
        ASSERT_TRUE(daemon.set_relay_state_authorized(relay));
    }
    fs::path env_file() const { return home() / ".krelo" / "claude-telemetry.env"; }
    // The environment file as telemetry control writes it for the relay at `base`.
    static std::string env_block(const std::string& base) {
        return "# krelo:start\n" + render_export_block(claude_code_relay_env_with_base(kMachine, base)) +
               "\n# krelo:end\n";
    }
    LocalDaemon daemon{installed_config_machine(), "token", "2026-01-01T00:00:00Z"};
};

TEST_F(ConfigState, RelayPortComesFromTheRelayEndpointElseTheDefault) {
    EXPECT_EQ(local_relay_base_url_for_daemon(daemon), "http://127.0.0.1:43119");
    relay_at("http://localhost:50123/x");
    EXPECT_EQ(local_relay_base_url_for_daemon(daemon), "http://127.0.0.1:50123");
    relay_at("https://127.0.0.1:50123");
    EXPECT_EQ(local_relay_port_for_daemon(daemon), 43119);
    for (std::string bad : {"http://127.0.0.1:", "http://127.0.0.1:65536", "http://127.0.0.1:++80", "http://127.0.0.1:8a"})
        EXPECT_EQ(local_relay_port_from_endpoint(bad), std::nullopt) << bad;
}

TEST_F(ConfigState, CodexFileMissingOrSwitchedOff) {
    auto s = state(SourceKind::Codex);
    EXPECT_FALSE(s.discovered);
    EXPECT_EQ(s.path_hint, "~/.codex/config.toml");
    EXPECT_FALSE(s.fingerprint);
    ASSERT_EQ(s.drift.size(), 1u);
    EXPECT_EQ(s.drift[0], (ConfigDrift{"codex.config_file", "present", "missing"}));
    env.set("KRELO_PATCH_CODEX_DISABLED", "1");
    EXPECT_TRUE(state(SourceKind::Codex).drift.empty());
    fs::create_directories(codex_config());
    env.set("KRELO_PATCH_CODEX_DISABLED", std::nullopt);
    EXPECT_EQ(state(SourceKind::Codex).drift[0], (ConfigDrift{"codex.config_file", "readable", "unreadable"}));
}

TEST_F(ConfigState, CodexDriftEntriesInTheirOrder) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> keys;
    };
    const std::string prefixes[] = {"otel.exporter.otlp-http", "otel.trace_exporter.otlp-http",
                                    "otel.metrics_exporter.otlp-http"};
    std::vector<std::string> nine;
    for (const auto& p : prefixes)
        for (const char* suffix : {".endpoint", ".protocol", ".headers.X-Krelo-Local-Relay"}) nine.push_back(p + suffix);
    std::vector<std::string> prompt_and_nine{"otel.log_user_prompt"};
    prompt_and_nine.insert(prompt_and_nine.end(), nine.begin(), nine.end());
    std::string patched_block = "# krelo:start\n" + render_codex_relay_toml_block_for_base("http://127.0.0.1:43119") + "\n# krelo:end\n";
    std::string prompt_on = patched_block;
    prompt_on.replace(prompt_on.find("= false"), 7, "= true");
    const std::vector<Case> cases = {
        {"patched for this relay", patched_block, {}},
        {"prompt logging on", prompt_on, {"otel.log_user_prompt"}},
        {"only an environment", "[otel]\nenvironment = \"prod\"\n", prompt_and_nine},
        {"inline otel counts as missing", "otel = { log_user_prompt = false }\n", {"otel"}},
        {"no otel", "model = \"o3\"\n", {"otel"}},
        {"not TOML", "a = ", {"codex.config_toml"}},
        {"not UTF-8", "a = \"\xff\"\n", {"codex.config_toml"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(codex_config(), c.text);
        auto s = state(SourceKind::Codex);
        EXPECT_TRUE(s.discovered);
        ASSERT_TRUE(s.fingerprint);
        EXPECT_EQ(s.fingerprint->size(), 7u + 64u);
        EXPECT_TRUE(s.fingerprint->starts_with("sha256:"));
        EXPECT_EQ(keys(s.drift), c.keys);
    }
    write_bytes(codex_config(), "a = \"\xff\"\n");
    EXPECT_EQ(observed(state(SourceKind::Codex).drift[0]), "invalid_utf8");
    EXPECT_NE(config_fingerprint("a\n"), config_fingerprint("a\r\n"));
    EXPECT_EQ(config_fingerprint(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ConfigState, LocalhostEndpointsDriftFromTheRelayBase) {
    relay_at("http://127.0.0.1:50000");
    write_bytes(codex_config(), render_codex_relay_toml_block_for_base("http://localhost:50000"));
    auto s = state(SourceKind::Codex);
    ASSERT_EQ(keys(s.drift), (std::vector<std::string>{"otel.exporter.otlp-http.endpoint",
                                                       "otel.trace_exporter.otlp-http.endpoint",
                                                       "otel.metrics_exporter.otlp-http.endpoint"}));
    EXPECT_EQ(expected(s.drift[1]), "http://127.0.0.1:50000/v1/traces");
    EXPECT_EQ(observed(s.drift[1]), "http://localhost:50000/v1/traces");
}

TEST_F(ConfigState, ClaudeDriftEntriesInTheirOrder) {
    write_bytes(env_file(), env_block(kBase));
    write_bytes(claude_settings(), "[]");
    EXPECT_EQ(state(SourceKind::ClaudeCode).drift,
              (std::vector<ConfigDrift>{{"claude_code.settings_json", "object", "non_object"}}));
    write_bytes(claude_settings(), "{");
    EXPECT_EQ(keys(state(SourceKind::ClaudeCode).drift), std::vector<std::string>{"claude_code.settings_json"});
    write_bytes(claude_settings(), "{}");
    auto s = state(SourceKind::ClaudeCode);
    ASSERT_EQ(s.drift.size(), 13u);
    EXPECT_EQ(s.drift[0].key, "env.CLAUDE_CODE_ENABLE_TELEMETRY");
    EXPECT_EQ(s.drift[11], (ConfigDrift{"env.OTEL_RESOURCE_ATTRIBUTES",
                                       std::string("service.name=claude-code,krelo.source=claude_code,krelo.machine_id=") + kMachine,
                                       "missing"}));
    EXPECT_EQ(s.drift[12], (ConfigDrift{"statusLine.command", "krelo claude-code-statusline wrapper", "missing"}));

    ASSERT_TRUE(patch_claude_code_settings_with_relay_base(kMachine, "http://127.0.0.1:43119"));
    EXPECT_TRUE(state(SourceKind::ClaudeCode).drift.empty());
    std::string text = read_bytes(claude_settings());
    text.replace(text.find("\"10000\""), 7, "\"30000\"");
    write_bytes(claude_settings(), text);
    EXPECT_EQ(state(SourceKind::ClaudeCode).drift,
              (std::vector<ConfigDrift>{{"env.CLAUDE_CODE_OTEL_SHUTDOWN_TIMEOUT_MS", "10000", "30000"}}));
    EXPECT_TRUE(state(SourceKind::Pi) == protocol::SourceConfigState{});
}

// The environment file a shell loads after telemetry control names the
// relay too: its endpoints count, after the settings' entries.
TEST_F(ConfigState, ClaudeEnvironmentFileDriftsWhenMissingOrNamingAnotherEndpoint) {
    ASSERT_TRUE(patch_claude_code_settings_with_relay_base(kMachine, kBase));
    const std::string other = "http://127.0.0.1:9";
    std::string overridden = env_block(kBase) + "export OTEL_EXPORTER_OTLP_LOGS_ENDPOINT='" + other + "/v1/logs'\n";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::vector<ConfigDrift> drift;
    };
    const std::string endpoint = "telemetry_env.OTEL_EXPORTER_OTLP_";
    const std::vector<Case> cases = {
        {"written for this relay", [&] { write_bytes(env_file(), env_block(kBase)); }, {}},
        {"missing", [] {}, {{"claude_code.telemetry_env_file", "present", "missing"}}},
        {"a folder in its place", [&] { fs::create_directories(env_file()); },
         {{"claude_code.telemetry_env_file", "readable", "unreadable"}}},
        {"not UTF-8", [&] { write_bytes(env_file(), "export A='\xff'\n"); },
         {{"claude_code.telemetry_env", "valid", "invalid_utf8"}}},
        {"written for another port", [&] { write_bytes(env_file(), env_block(other)); },
         {{endpoint + "METRICS_ENDPOINT", std::string(kBase) + "/v1/metrics", other + "/v1/metrics"},
          {endpoint + "LOGS_ENDPOINT", std::string(kBase) + "/v1/logs", other + "/v1/logs"},
          {endpoint + "TRACES_ENDPOINT", std::string(kBase) + "/v1/traces", other + "/v1/traces"}}},
        {"a later line of the user's wins", [&] { write_bytes(env_file(), overridden); },
         {{endpoint + "LOGS_ENDPOINT", std::string(kBase) + "/v1/logs", other + "/v1/logs"}}},
        {"no endpoints", [&] { write_bytes(env_file(), "# krelo:start\nexport OLD='1'\n# krelo:end\n"); },
         {{endpoint + "METRICS_ENDPOINT", std::string(kBase) + "/v1/metrics", "missing"},
          {endpoint + "LOGS_ENDPOINT", std::string(kBase) + "/v1/logs", "missing"},
          {endpoint + "TRACES_ENDPOINT", std::string(kBase) + "/v1/traces", "missing"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(env_file().parent_path());
        c.make();
        EXPECT_EQ(state(SourceKind::ClaudeCode).drift, c.drift);
    }

    // After the settings' own entries, whatever they are; none with the
    // patch switch on.
    fs::remove_all(env_file().parent_path());
    write_bytes(claude_settings(), "[]");
    EXPECT_EQ(keys(state(SourceKind::ClaudeCode).drift),
              (std::vector<std::string>{"claude_code.settings_json", "claude_code.telemetry_env_file"}));
    fs::remove(claude_settings());
    EXPECT_EQ(keys(state(SourceKind::ClaudeCode).drift),
              (std::vector<std::string>{"claude_code.settings_file", "claude_code.telemetry_env_file"}));
    env.set("KRELO_PATCH_CLAUDE_CODE_DISABLED", "1");
    EXPECT_EQ(state(SourceKind::ClaudeCode).drift, std::vector<ConfigDrift>{});
}

// Who besides the user could change what the shell sources is drift of
// its own: the folder first, then the file (a link judged by its owner,
// the file behind it by its own), then what the file says.
TEST_F(ConfigState, WhoCanChangeTheEnvironmentFileOrItsFolderIsDriftOfItsOwn) {
    ASSERT_TRUE(patch_claude_code_settings_with_relay_base(kMachine, kBase));
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    const fs::path kept = root() / "dotfiles" / "claude-telemetry.env";
    const fs::path dir = env_file().parent_path();
    const std::string other_base = "http://127.0.0.1:9";
    auto linked_to_kept = [&](mode_t mode) {
        write_bytes(kept, env_block(kBase), mode);
        fs::create_directories(dir);
        fs::create_symlink(kept, env_file());
    };
    struct Case {
        const char* name;
        std::function<bool()> make;  // false: cannot be made here
        std::vector<ConfigDrift> drift;
    };
    const std::string endpoint = "telemetry_env.OTEL_EXPORTER_OTLP_";
    const std::vector<Case> cases = {
        {"the user's link to a private file", [&] { linked_to_kept(0600); return true; }, {}},
        {"the user's link to a file others can write", [&] { linked_to_kept(0666); return true; },
         {{"claude_code.telemetry_env_file", "private", "writable_by_others"}}},
        {"another account's link to the user's file",
         [&] {
             linked_to_kept(0600);
             return ::lchown(env_file().c_str(), other, other) == 0;
         },
         {{"claude_code.telemetry_env_file", "private", "owned_by_another_user"}}},
        {"the folder a link to a folder",
         [&] {
             write_bytes(kept, env_block(kBase), 0600);
             fs::create_directory_symlink(kept.parent_path(), dir);
             return true;
         },
         {{"claude_code.telemetry_env_dir", "private", "not_a_directory"}}},
        {"a folder above that others can write",
         [&] {
             write_bytes(env_file(), env_block(kBase), 0600);
             ::chmod(dir.c_str(), 0700);
             return ::chmod(root().c_str(), 0777) == 0;
         },
         {{"claude_code.telemetry_env_dir", "private", "untrusted_parent"}}},
        {"both, before what the file says",
         [&] {
             write_bytes(env_file(), env_block(other_base), 0666);
             return ::chmod(dir.c_str(), 0770) == 0;
         },
         {{"claude_code.telemetry_env_dir", "private", "writable_by_others"},
          {"claude_code.telemetry_env_file", "private", "writable_by_others"},
          {endpoint + "METRICS_ENDPOINT", std::string(kBase) + "/v1/metrics", other_base + "/v1/metrics"},
          {endpoint + "LOGS_ENDPOINT", std::string(kBase) + "/v1/logs", other_base + "/v1/logs"},
          {endpoint + "TRACES_ENDPOINT", std::string(kBase) + "/v1/traces", other_base + "/v1/traces"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::chmod(root().c_str(), 0700);
        std::error_code ec;
        fs::remove(dir, ec);
        fs::remove_all(dir, ec);
        fs::remove_all(kept.parent_path(), ec);
        if (!c.make()) GTEST_SKIP() << "only root can give a link away";
        EXPECT_EQ(state(SourceKind::ClaudeCode).drift, c.drift);
    }
    ::chmod(root().c_str(), 0700);
}

TEST_F(ConfigState, ObservedValuesNeverCarryASecret) {
    write_bytes(claude_settings(), R"({"env":{
        "OTEL_EXPORTER_OTLP_HEADERS":"Authorization=Bearer sk-ant-api03-abcdefghijklmnop,x-honeycomb-team=hc123456789012345678,X-Krelo-Local-Relay=claude_code,stray",
        "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT":"https://user:pa55w0rd@collector.example.com/v1/logs",
        "OTEL_RESOURCE_ATTRIBUTES":"service.name=x,token=ghp_0123456789abcdefghij0123456789abcdef"},
        "statusLine":{"command":"/Users/me/bin/status --key=sk-live-0123456789abcdef"}})");
    auto s = state(SourceKind::ClaudeCode);
    std::map<std::string, std::string> found;
    for (const auto& d : s.drift) found[d.key] = observed(d);
    EXPECT_EQ(found["env.OTEL_EXPORTER_OTLP_HEADERS"],
              "Authorization=[REDACTED],x-honeycomb-team=[REDACTED],X-Krelo-Local-Relay=claude_code,[REDACTED]");
    EXPECT_EQ(found["env.OTEL_EXPORTER_OTLP_LOGS_ENDPOINT"], "https://collector.example.com/v1/logs");
    for (const auto& [key, value] : found) {
        for (std::string secret : {"sk-ant", "hc1234", "pa55w0rd", "ghp_", "sk-live", "/Users/me"})
            EXPECT_THAT(value, Not(HasSubstr(secret))) << key << ": " << value;
    }
    EXPECT_EQ(redact_drift_observed("otel.exporter.otlp-http.endpoint", "http://a:b@h:1/v1/logs http://c@d"),
              "http://h:1/v1/logs http://d");
}

}  // namespace
}  // namespace krelo::service::testing
