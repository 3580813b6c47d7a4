// Telemetry control: the control token's local checks, the backend
// validation, the organisation check, the three actions with the key store
// and the configuration files, the key-verification marker and its endpoint
// rules, and that the dispatcher leaves the caller unchecked.
#include <gmock/gmock.h>
#include "krelo-service/sources/telemetry_control.h"

#include "krelo-core/base64url.h"
#include "krelo-core/clock.h"
#include "krelo-core/process_runner.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/control/request_handler.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/keychain.h"
#include "service/sources/install_fixture.h"
#include "krelo-service/sources/telemetry_env.h"
#include "support/base64url_encode.h"

#include <functional>
#include <map>

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service::testing {
namespace {

namespace json = protocol::json;
using protocol::ControlResultStatus;
using protocol::SourceKind;
using protocol::TelemetryControlAction;
using Command = protocol::command::TelemetryControl;

constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z
const std::string kValidatePath = "/api/v1/apps/control-token/validate";

using krelo::testing::base64url_unpadded;

std::string token_with(const std::string& claims) { return "eyJhbGciOiJub25lIn0." + base64url_unpadded(claims) + ".sig"; }

std::string claims(std::string_view source, std::string_view action, std::string exp = std::to_string(kNow + 300)) {
    return R"({"type":"apps_control","source":")" + std::string(source) + R"(","action":")" + std::string(action) +
           R"(","exp":)" + exp + R"(,"org":"ignored"})";
}

class TelemetryControl : public InstallHome {
protected:
    TelemetryControl() {
        env.set("KRELO_API_BASE_URL", backend.base_url());
        env.set("KRELO_TELEMETRY_KEY_STORE_DIR", keys().string());
        backend.route("POST", kValidatePath, FakeReply::json(R"({"organization_id":"org_1"})"));
        backend.route("POST", "/v1/metrics", FakeReply::json("{}"));
    }

    fs::path keys() const { return root() / "keys"; }
    fs::path key_file(const std::string& id) const { return keys() / "krelo-telemetry-key-codex" / id; }

    Command command(TelemetryControlAction action, SourceKind source = SourceKind::Codex) const {
        Command c;
        c.action = action;
        c.source = source;
        c.control_token = token_with(claims(protocol::wire_name(source), protocol::wire_name(action)));
        if (action != TelemetryControlAction::Status) c.key_id = "k1";
        if (action == TelemetryControlAction::EnableTelemetry) {
            c.organization_id = "org_1";
            c.otlp_endpoint = backend.base_url();
            c.ingest_key = "ingest-secret";
        }
        return c;
    }
    std::expected<protocol::ControlResult, LocalApiError> run(const Command& c) {
        return run_telemetry_control(daemon, c, {std::chrono::milliseconds(500), std::chrono::milliseconds(200)});
    }

    core::ScopedClock clock{[] { return kNow * 1'000'000'000; }};
};

TEST_F(TelemetryControl, MalformedOrMismatchedTokensAreNotTrustedAndTouchNothing) {
    const std::string good = claims("codex", "status");
    const std::string middle = base64url_unpadded(good);
    const std::vector<std::pair<std::string, std::string>> tokens = {
        {"blank", "   "},
        {"two segments", "h." + middle},
        {"four segments", "h." + middle + ".s.x"},
        {"padding", "h." + middle + "==.s"},
        {"standard alphabet", "h." + base64url_unpadded(R"({"type":"apps_control","source":"codex","action":"status","exp":1767225900,"x":"??>>"})") + "+/.s"},
        {"not json", token_with("not json")},
        {"an array", token_with("[1]")},
        {"wrong type", token_with(R"({"type":"apps","source":"codex","action":"status","exp":1767225900})")},
        {"other source", token_with(claims("claude_code", "status"))},
        {"other action", token_with(claims("codex", "enable_telemetry"))},
        {"expires now", token_with(claims("codex", "status", std::to_string(kNow)))},
        {"expired", token_with(claims("codex", "status", std::to_string(kNow - 1)))},
        {"exp as text", token_with(claims("codex", "status", "\"1767225900\""))},
        {"exp fraction", token_with(claims("codex", "status", "1767225900.5"))},
        {"exp negative", token_with(claims("codex", "status", "-1"))},
        {"no exp", token_with(R"({"type":"apps_control","source":"codex","action":"status"})")},
    };
    for (const auto& [name, token] : tokens) {
        SCOPED_TRACE(name);
        Command c = command(TelemetryControlAction::Status);
        c.control_token = token;
        auto r = run(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), LocalApiErrorKind::LocalClientNotTrusted);
    }
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_FALSE(fs::exists(keys()));
    EXPECT_TRUE(run(command(TelemetryControlAction::Status)));
}

TEST_F(TelemetryControl, SourceBaseUrlAndClockAreCheckedFirst) {
    auto pi = run(command(TelemetryControlAction::Status, SourceKind::Pi));
    ASSERT_FALSE(pi);
    EXPECT_EQ(pi.error().to_string(), "invalid local control request: telemetry control supports codex and claude_code only");

    env.set("KRELO_API_BASE_URL", "https://evil.example/backend");
    auto untrusted = run(command(TelemetryControlAction::Status));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind(), LocalApiErrorKind::NetworkUnavailable);
    env.set("KRELO_API_BASE_URL", backend.base_url());

    core::ScopedClock before_epoch([] { return std::int64_t{-5}; });
    auto poisoned = run(command(TelemetryControlAction::Status));
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error().kind(), LocalApiErrorKind::StatePoisoned);
    EXPECT_TRUE(backend.requests().empty());
}

TEST(TelemetryControlBase, EnvironmentThenABuiltInRequestBaseThenTheDefault) {
    krelo::testing::ScopedEnv env;
    env.set("KRELO_API_BASE_URL", std::nullopt);
    const std::string builtin = builtin_backend_base_url();
    struct Case {
        std::optional<std::string> requested;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, builtin},
                                           {"http://127.0.0.1:9000", builtin},
                                           {" " + builtin + "/ ", builtin},
                                           {builtin + "/eu", builtin + "/eu"},
                                           {builtin + "x", builtin},
                                           {builtin + "/eu?x=1", builtin},
                                           {builtin + "/@evil", builtin}})
        EXPECT_EQ(*telemetry_control_base_url(c.requested), c.expected) << c.requested.value_or("none");
    env.set("KRELO_API_BASE_URL", " http://127.0.0.1:9000// ");
    EXPECT_EQ(*telemetry_control_base_url(builtin), "http://127.0.0.1:9000");
    env.set("KRELO_API_BASE_URL", "  ");
    EXPECT_EQ(*telemetry_control_base_url(std::nullopt), builtin);
    env.set("KRELO_API_BASE_URL", "http://localhost.evil.example");
    EXPECT_EQ(telemetry_control_base_url(std::nullopt).error().kind(), LocalApiErrorKind::NetworkUnavailable);
}

TEST_F(TelemetryControl, RequiredFieldsInOrder) {
    struct Case {
        std::function<void(Command&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](Command& c) { c.key_id.reset(); }, "key_id is required for telemetry control"},
        {[](Command& c) { c.organization_id = " "; }, "organization_id is required for telemetry control"},
        {[](Command& c) { c.otlp_endpoint.reset(); }, "otlp_endpoint is required for telemetry control"},
        {[](Command& c) { c.ingest_key.reset(); }, "enable_telemetry requires ingest_key"},
        {[](Command& c) { c.ingest_key = "\t"; }, "ingest_key is required for telemetry control"},
    };
    for (const auto& c : cases) {
        Command cmd = command(TelemetryControlAction::EnableTelemetry);
        c.change(cmd);
        auto r = run(cmd);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().to_string(), "invalid local control request: " + c.message);
    }
    Command disable = command(TelemetryControlAction::DisableTelemetry);
    disable.key_id = "";
    EXPECT_EQ(run(disable).error().text(), "key_id is required for telemetry control");
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(TelemetryControl, TheBackendValidatesTheTokenAsReceived) {
    Command c = command(TelemetryControlAction::Status);
    c.control_token = " " + c.control_token;  // blanks around the token are sent as they came
    ASSERT_TRUE(run(c));
    auto seen = backend.requests("POST", kValidatePath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"token":)" + json::to_compact(json::Value(c.control_token)) +
                                R"(,"source":"codex","action":"status"})");

    struct Case {
        FakeReply reply;
        LocalApiErrorKind kind;
    };
    for (const Case& k : std::vector<Case>{{FakeReply::json("{}", 401), LocalApiErrorKind::LocalClientNotTrusted},
                                           {FakeReply::json("{}", 403), LocalApiErrorKind::LocalClientNotTrusted},
                                           {FakeReply::json("{}", 500), LocalApiErrorKind::Backend},
                                           {FakeReply::json(R"({"organization_id":"a","organization_id":"b"})"),
                                            LocalApiErrorKind::Backend}}) {
        backend.route("POST", kValidatePath, k.reply);
        auto r = run(command(TelemetryControlAction::Status));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), k.kind) << k.reply.status;
    }
}

TEST_F(TelemetryControl, TheOrganisationMustMatchExactlyWhenBothAreGiven) {
    backend.route("POST", kValidatePath, FakeReply::json(R"({"organization_id":"ORG_1"})"));
    install_agents({"codex"});
    auto mismatch = run(command(TelemetryControlAction::EnableTelemetry));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().text(), "control token organization does not match request");
    EXPECT_FALSE(fs::exists(keys()));
    EXPECT_FALSE(fs::exists(codex_config()));

    backend.route("POST", kValidatePath, FakeReply::json(R"({"organization_id":" "})"));
    EXPECT_TRUE(run(command(TelemetryControlAction::EnableTelemetry)));
    backend.route("POST", kValidatePath, FakeReply::json(R"({"organization_id":null})"));
    EXPECT_TRUE(run(command(TelemetryControlAction::EnableTelemetry)));
}

TEST_F(TelemetryControl, EnableStatusAndDisable) {
    install_agents({"codex"});
    auto before = run(command(TelemetryControlAction::Status));
    ASSERT_TRUE(before) << before.error().to_string();
    EXPECT_EQ(before->key_id, std::nullopt);
    ASSERT_TRUE(before->installation);
    EXPECT_TRUE(before->installation->installed);

    auto enabled = run(command(TelemetryControlAction::EnableTelemetry));
    ASSERT_TRUE(enabled) << enabled.error().to_string();
    EXPECT_EQ(enabled->status, ControlResultStatus::Accepted);
    EXPECT_TRUE(enabled->requires_restart);
    EXPECT_EQ(enabled->message.code, "telemetry_control_accepted");
    EXPECT_EQ(enabled->message.text, "Telemetry control request accepted by krelo-service.");
    EXPECT_EQ(read_bytes(key_file("k1")), "ingest-secret");
    EXPECT_EQ(codex_config_relay_port(read_bytes(codex_config())), 43119);
    auto markers = backend.requests("POST", "/v1/metrics");
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(*markers[0].header("X-API-Key"), "ingest-secret");
    EXPECT_EQ(*markers[0].header("X-Krelo-Verification"), "true");
    EXPECT_EQ(markers[0].header("Authorization"), nullptr);
    EXPECT_THAT(markers[0].body, HasSubstr(R"({"key":"krelo.key_id","value":{"stringValue":"k1"}})"));
    EXPECT_THAT(markers[0].body, HasSubstr(R"({"key":"krelo.organization_id","value":{"stringValue":"org_1"}})"));
    EXPECT_THAT(markers[0].body, Not(HasSubstr("krelo.setup_run_id")));
    EXPECT_EQ(protocol::to_value(*enabled).find("config_preview"), nullptr);

    auto after = run(command(TelemetryControlAction::Status));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->key_id, "k1");

    auto disabled = run(command(TelemetryControlAction::DisableTelemetry));
    ASSERT_TRUE(disabled) << disabled.error().to_string();
    EXPECT_EQ(disabled->key_id, "k1");
    EXPECT_FALSE(disabled->requires_restart);
    EXPECT_EQ(disabled->installation, std::nullopt);
    EXPECT_FALSE(fs::exists(key_file("k1")));
    EXPECT_EQ(read_bytes(codex_config()), "");
    EXPECT_TRUE(run(command(TelemetryControlAction::DisableTelemetry)));  // nothing left to delete
}

TEST_F(TelemetryControl, DisableIsAcceptedOnlyWhenTheRelayNoLongerGetsTheTelemetry) {
    install_agents({"codex"});
    const std::string relayed = "model = \"o3\"\n" + render_codex_relay_toml_block_for_base("http://127.0.0.1:43119") + "\n";
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = relayed;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"one exporter's port changed", edited("43119/v1/metrics", "43125/v1/metrics"), true},
        {"prompt logging turned on", edited("log_user_prompt = false", "log_user_prompt = true"), true},
        {"one exporter sent elsewhere", edited("http://127.0.0.1:43119/v1/traces", "https://collector.example/v1/traces"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(codex_config(), c.text);
        ASSERT_EQ(TelemetryKeyStore::production().save(SourceKind::Codex, "k1", "ingest-secret"), std::nullopt);
        auto disabled = run(command(TelemetryControlAction::DisableTelemetry));
        if (c.accepted) {
            ASSERT_TRUE(disabled) << disabled.error().to_string();
            EXPECT_EQ(disabled->status, ControlResultStatus::Accepted);
            EXPECT_EQ(read_bytes(codex_config()), "model = \"o3\"\n");
            EXPECT_FALSE(fs::exists(key_file("k1")));
        } else {
            ASSERT_FALSE(disabled);
            EXPECT_FALSE(map_local_api_error(disabled.error()).retryable);
            EXPECT_EQ(read_bytes(codex_config()), c.text);
            EXPECT_TRUE(fs::exists(key_file("k1"))) << "nothing is undone before the configuration is gone";
        }
    }
}

TEST_F(TelemetryControl, AnAgentThatIsNotInstalledIsWaitedFor) {
    Command c = command(TelemetryControlAction::EnableTelemetry, SourceKind::ClaudeCode);
    auto r = run(c);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, ControlResultStatus::NeedsAttention);
    EXPECT_EQ(r->message, (protocol::StableMessage{"agent_not_installed", "Install Claude Code first - we'll wait."}));
    EXPECT_EQ(r->key_id, "k1");
    ASSERT_TRUE(r->installation);
    EXPECT_FALSE(r->installation->installed);
    EXPECT_FALSE(fs::exists(keys()));
    EXPECT_FALSE(fs::exists(home() / ".krelo"));
    EXPECT_FALSE(fs::exists(home() / ".zshrc"));
}

// Once the daemon is ending the installation check is refused: neither
// "not installed" nor an enabled source, and nothing is stored or sent.
TEST_F(TelemetryControl, TheDaemonEndingChangesNothing) {
    install_agents({"codex", "claude"});
    core::ScopedTerminationBegunForTesting ending;
    for (auto source : {SourceKind::Codex, SourceKind::ClaudeCode})
        for (auto action : {TelemetryControlAction::EnableTelemetry, TelemetryControlAction::Status}) {
            SCOPED_TRACE(std::string(protocol::wire_name(source)) + " " + std::string(protocol::wire_name(action)));
            auto r = run(command(action, source));
            ASSERT_FALSE(r) << json::to_compact(protocol::to_value(*r));
            EXPECT_EQ(r.error().kind(), LocalApiErrorKind::LocalOperationFailed);
            EXPECT_EQ(r.error().text(), "the service is ending");
        }
    EXPECT_FALSE(fs::exists(keys()));
    EXPECT_FALSE(fs::exists(codex_config()));
    EXPECT_FALSE(fs::exists(home() / ".krelo"));
    EXPECT_TRUE(backend.requests("POST", "/v1/metrics").empty());
    EXPECT_TRUE(agent_runs().empty());
}

TEST_F(TelemetryControl, AFailedMarkerRemovesTheConfigurationAndKeepsTheKey) {
    install_agents({"codex"});
    Command c = command(TelemetryControlAction::EnableTelemetry);
    c.otlp_endpoint = "/";
    auto r = run(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "otlp_endpoint cannot be empty");
    EXPECT_EQ(read_bytes(key_file("k1")), "ingest-secret");
    EXPECT_EQ(read_bytes(codex_config()), "");
}

TEST_F(TelemetryControl, AFailedMarkerTakesBackOnlyWhatTheCallWrote) {
    install_agents({"codex", "claude"});
    const fs::path env_file = home() / ".krelo" / "claude-telemetry.env";
    const fs::path zshrc = home() / ".zshrc";
    const std::string other_port = "# krelo:start\n" + render_codex_relay_toml_block_for_base("http://127.0.0.1:50000") +
                                   "\n# krelo:end\nmodel = \"o3\"\n";
    struct Case {
        const char* name;
        SourceKind source;
        std::function<void()> before;
        std::map<fs::path, std::optional<std::string>> after;  // each file's text afterwards; none: no file
    };
    auto texts = [](std::initializer_list<fs::path> paths) {
        std::map<fs::path, std::optional<std::string>> out;
        for (const auto& p : paths) out[p] = fs::exists(p) ? std::optional(read_bytes(p)) : std::nullopt;
        return out;
    };
    const std::vector<Case> cases = {
        // What an earlier install wrote keeps the machine relaying.
        {"codex block already there", SourceKind::Codex,
         [&] { ASSERT_TRUE(patch_codex_config_with_relay_base("http://127.0.0.1:43119")); }, {}},
        {"codex block for another port", SourceKind::Codex, [&] { write_bytes(codex_config(), other_port); },
         {{codex_config(), other_port}}},
        {"claude code files already there", SourceKind::ClaudeCode,
         [&] { ASSERT_TRUE(apply_telemetry_config(daemon, SourceKind::ClaudeCode)); }, {}},
        {"a .zshrc of the user's own", SourceKind::ClaudeCode, [&] { write_bytes(zshrc, "alias ll='ls -l'\n"); },
         {{zshrc, "alias ll='ls -l'\n"}, {env_file, std::nullopt}}},
        // Files the call made are gone again, not left behind empty.
        {"no claude code files", SourceKind::ClaudeCode, [] {}, {{zshrc, std::nullopt}, {env_file, std::nullopt}}},
        {"no codex configuration", SourceKind::Codex, [] {}, {{codex_config(), std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        auto expected = c.after.empty() ? texts({codex_config(), env_file, zshrc}) : c.after;
        Command command_ = command(TelemetryControlAction::EnableTelemetry, c.source);
        command_.otlp_endpoint = "/";
        auto r = run(command_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "otlp_endpoint cannot be empty");
        for (const auto& [path, text] : expected) {
            EXPECT_EQ(fs::exists(path), text.has_value()) << path;
            if (text && fs::exists(path)) {
                EXPECT_EQ(read_bytes(path), *text) << path;
            }
        }
        for (const auto& p : {codex_config(), env_file, zshrc}) fs::remove(p);
    }
}

TEST_F(TelemetryControl, MarkerEndpoints) {
    struct Case {
        std::string endpoint;
        std::optional<LocalApiErrorKind> refused;
    };
    const std::string base = backend.base_url();
    for (const Case& c : std::vector<Case>{{base + "/v1", std::nullopt},
                                           {base + "/v1/metrics", std::nullopt},
                                           {base + "/", std::nullopt},
                                           {"http://user@127.0.0.1:1", LocalApiErrorKind::NetworkUnavailable},
                                           {base + "/v1?x=1", LocalApiErrorKind::NetworkUnavailable},
                                           {base + "#f", LocalApiErrorKind::NetworkUnavailable},
                                           {"http://localhostx:4318", LocalApiErrorKind::NetworkUnavailable},
                                           {"https://localhost:4318", LocalApiErrorKind::NetworkUnavailable},
                                           {"http://127.0.0.1.evil.example", LocalApiErrorKind::NetworkUnavailable},
                                           {"https://otel.example.com", LocalApiErrorKind::NetworkUnavailable},
                                           {"  ", LocalApiErrorKind::InvalidRequest}}) {
        auto sent = emit_api_key_verification_marker(c.endpoint, "k", SourceKind::Codex, "key", std::nullopt);
        if (c.refused) {
            ASSERT_FALSE(sent) << c.endpoint;
            EXPECT_EQ(sent.error().kind(), *c.refused) << c.endpoint;
        } else {
            EXPECT_TRUE(sent) << c.endpoint << ": " << sent.error().to_string();
        }
    }
    EXPECT_EQ(backend.requests("POST", "/v1/metrics").size(), 3u);
    EXPECT_TRUE(has_loopback_http_origin("http://localhost:4318", "localhost"));
    EXPECT_TRUE(has_loopback_http_origin("http://127.0.0.1", "127.0.0.1"));
    EXPECT_TRUE(has_loopback_http_origin("http://127.0.0.1/v1", "127.0.0.1"));
    EXPECT_FALSE(has_loopback_http_origin("http://localhostx", "localhost"));
}

// Only an enable or a disable the backend accepted changes the source: every
// other answer comes while another request holds the source's lock (one
// that waited for it would be refused with repair_locked past its bound).
TEST_F(TelemetryControl, WhatChangesNothingNeverWaitsForTheSourcesLock) {
    install_agents({"codex"});
    auto codex = daemon.acquire_source_lock(SourceKind::Codex);
    auto claude = daemon.acquire_source_lock(SourceKind::ClaudeCode);
    ASSERT_TRUE(codex && claude);
    struct Case {
        const char* name;
        Command command;
        std::optional<FakeReply> validation;
        std::optional<LocalApiErrorKind> refused;  // else answered with `status`
        ControlResultStatus status = ControlResultStatus::Accepted;
    };
    Command expired = command(TelemetryControlAction::DisableTelemetry);
    expired.control_token = token_with(claims("codex", "disable_telemetry", std::to_string(kNow)));
    Command other_org = command(TelemetryControlAction::EnableTelemetry);
    other_org.organization_id = "org_2";
    const std::vector<Case> cases = {
        {"status", command(TelemetryControlAction::Status), std::nullopt, std::nullopt},
        {"expired token", expired, std::nullopt, LocalApiErrorKind::LocalClientNotTrusted},
        {"token the backend refuses", command(TelemetryControlAction::EnableTelemetry), FakeReply::json("{}", 403),
         LocalApiErrorKind::LocalClientNotTrusted},
        {"backend down", command(TelemetryControlAction::DisableTelemetry), FakeReply::json("{}", 500),
         LocalApiErrorKind::Backend},
        {"another organisation", other_org, std::nullopt, LocalApiErrorKind::InvalidRequest},
        {"agent not installed", command(TelemetryControlAction::EnableTelemetry, SourceKind::ClaudeCode), std::nullopt,
         std::nullopt, ControlResultStatus::NeedsAttention},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.route("POST", kValidatePath, c.validation.value_or(FakeReply::json(R"({"organization_id":"org_1"})")));
        auto r = run(c.command);
        if (c.refused) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), *c.refused) << r.error().to_string();
        } else {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->status, c.status);
        }
    }
    EXPECT_FALSE(fs::exists(keys()));
    EXPECT_FALSE(fs::exists(codex_config()));
}

// The dispatcher runs the command for every caller; the token is its check.
TEST_F(TelemetryControl, AnUncheckedCallerReachesTheCommand) {
    const std::string request = R"({"request_id":"t","protocol_version":15,"command":"telemetry_control",)"
                                R"("action":"status","source":"codex","control_token":")" +
                                command(TelemetryControlAction::Status).control_token + R"("})";
    auto answer = parsed_json(handle_request_json_with_peer(daemon, request, std::nullopt, "req_socket_invalid"));
    ASSERT_TRUE(answer.find("ok")->as_bool()) << json::to_compact(answer);
    EXPECT_EQ(answer.find("payload")->find("status")->as_string(), "accepted");
    EXPECT_TRUE(answer.find("payload")->find("key_id")->is_null());
}

TEST(Base64Url, UnpaddedOnly) {
    EXPECT_EQ(core::decode_base64url_unpadded("aGk"), "hi");
    EXPECT_EQ(core::decode_base64url_unpadded("-_8"), std::string("\xfb\xff", 2));
    EXPECT_EQ(core::decode_base64url_unpadded(""), "");
    EXPECT_EQ(core::decode_base64url_unpadded("aGk="), std::nullopt);
    EXPECT_EQ(core::decode_base64url_unpadded("a+b/"), std::nullopt);
    EXPECT_EQ(core::decode_base64url_unpadded("a"), std::nullopt);
    EXPECT_EQ(core::decode_base64url_unpadded("aGl"), std::nullopt);  // set bits past the last byte
}

}  // namespace
}  // namespace krelo::service::testing
