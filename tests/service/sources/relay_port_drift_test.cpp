// The agents' files against the port the real daemon's relay is bound to:
// with the configured port held by another listener the relay falls back,
// and from the start the drift names every file that still names the
// configured port; a repair then points each at the bound port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <functional>
#include <map>
#include <optional>

#include "krelo-core/account_store.h"
#include "krelo-core/token_store.h"
#include "krelo-service/health/relay_endpoint.h"
#include "krelo-service/server/machine_identity.h"
#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/telemetry_env.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "service/sources/sources_fixture.h"
#include "support/daemon_process.h"
#include "support/fake_backend.h"

namespace krelo::service::testing {
namespace {

namespace json = protocol::json;
using krelo::testing::DaemonProcess;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string base_of(std::uint16_t port) { return local_relay_base_url(port); }

// A listener on 127.0.0.1 that is not the relay: it holds its port for as
// long as it lives.
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::listen(fd_, 8) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// One of the three files that name the relay: where it is, which source's
// drift speaks of it (by key prefix), and whether its text names a port.
struct AgentFile {
    const char* name;
    protocol::SourceKind source;
    std::string drift_prefix;
    std::function<fs::path(const fs::path& home)> path;
    std::function<bool(const std::string& text, std::uint16_t port)> names;
};

std::vector<AgentFile> agent_files() {
    return {
        {"Codex config", protocol::SourceKind::Codex, "otel.",
         [](const fs::path& home) { return home / ".codex" / "config.toml"; },
         [](const std::string& text, std::uint16_t port) { return codex_config_relay_port(text) == port; }},
        {"Claude Code settings", protocol::SourceKind::ClaudeCode, "env.",
         [](const fs::path& home) { return home / ".claude" / "settings.json"; },
         [](const std::string& text, std::uint16_t port) { return claude_code_settings_relay_port(text) == port; }},
        {"environment file", protocol::SourceKind::ClaudeCode, "telemetry_env.",
         [](const fs::path& home) { return home / ".krelo" / "claude-telemetry.env"; },
         [](const std::string& text, std::uint16_t port) {
             for (const char* signal : {"METRICS", "LOGS", "TRACES"}) {
                 std::string lower(signal);
                 for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
                 const std::string line = std::string("export OTEL_EXPORTER_OTLP_") + signal + "_ENDPOINT='" +
                                          base_of(port) + "/v1/" + lower + "'\n";
                 if (text.find(line) == std::string::npos) return false;
             }
             return true;
         }},
    };
}

json::Value port_drift_json(const std::string& text) {
    auto v = json::parse(text);
    return v ? *v : json::Value();
}

class RelayPortDrift : public ::testing::Test {
protected:
    fs::path home() const { return daemon->root() / "home"; }

    // What a finished set-up leaves: the account, a relay device for both
    // sources (so the daemon keeps their health), and all three files routed
    // to the relay at `port`.
    void set_up_for(std::uint16_t port) {
        krelo::testing::ScopedEnv env;
        env.set("HOME", home().string());
        env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", daemon->support_dir().string());
        const protocol::MachineIdentity machine = local_machine();  // stored: the daemon reads the same
        protocol::LocalAccountBinding account;
        account.state = protocol::LocalAccountState::Connected;
        account.user = protocol::LocalAccountUser{"usr_1", "dev@example.com", std::nullopt};
        ASSERT_TRUE(core::FileAccountStore().save(account));
        ASSERT_TRUE(core::FileDeviceStore().save({"dev_1", std::nullopt, {"codex", "claude_code"}}));
        ASSERT_TRUE(patch_codex_config_with_relay_base(base_of(port)));
        ASSERT_TRUE(patch_claude_code_relay_files(machine.machine_id, base_of(port)));
    }

    json::Value control(const std::string& fields) const {
        return port_drift_json(daemon->request(R"({"request_id":"d","protocol_version":15,"token":")" + daemon->control_token() +
                                     R"(",)" + fields + "}"));
    }
    json::Value status() const { return *control(R"("command":"status")").find("payload"); }
    static std::uint16_t bound_port(const json::Value& status) {
        const json::Value* endpoint = status.find("relay")->find("endpoint");
        return endpoint && endpoint->is_string() ? local_relay_port_from_endpoint(endpoint->as_string()).value_or(0) : 0;
    }
    // The drift entries of one source in a status, key by key.
    static std::map<std::string, std::pair<std::string, std::string>> drift_of(const json::Value& status,
                                                                               protocol::SourceKind source) {
        std::map<std::string, std::pair<std::string, std::string>> out;
        for (const auto& h : status.find("sources")->as_array()) {
            if (h.find("source")->as_string() != protocol::wire_name(source)) continue;
            for (const auto& d : h.find("config")->find("drift")->as_array())
                out[d.find("key")->as_string()] = {json::to_compact(*d.find("expected")),
                                                   json::to_compact(*d.find("observed"))};
        }
        return out;
    }
    static std::vector<std::string> blocker_codes(const json::Value& status) {
        std::vector<std::string> codes;
        const json::Value* health = status.find("canonical_health");
        if (health == nullptr || !health->is_object()) return codes;
        for (const auto& b : health->find("blockers")->as_array()) codes.push_back(b.find("code")->as_string());
        return codes;
    }

    // Anything the daemon sends beyond the machine goes here instead.
    krelo::testing::FakeBackend backend;
    std::optional<DaemonProcess> daemon;
};

TEST_F(RelayPortDrift, TheDriftNamesEachFileOnAnotherPortAndARepairPointsItAtTheBoundOne) {
    struct Case {
        const char* name;
        bool held;  // the configured port held by another listener when the daemon starts
    };
    for (const Case c : {Case{"configured port held", true}, Case{"configured port free", false}}) {
        SCOPED_TRACE(c.name);
        daemon.emplace();  // a fresh support folder and home for each case
        daemon->env()["KRELO_API_BASE_URL"] = backend.base_url();

        std::optional<HeldPort> holder;
        std::uint16_t configured = 0;
        if (c.held) {
            holder.emplace();
            configured = holder->port();
        } else {
            configured = static_cast<std::uint16_t>(krelo::testing::closed_loopback_port());
        }
        ASSERT_NE(configured, 0);
        set_up_for(configured);
        daemon->env()["KRELO_RELAY_PORTS"] = std::to_string(configured) + ",0";
        ASSERT_TRUE(daemon->start()) << daemon->stderr_text();

        const json::Value started = status();
        const std::uint16_t bound = bound_port(started);
        ASSERT_NE(bound, 0) << json::to_compact(started);
        // A free port taken by someone else in the meantime only makes the
        // free case a held one: the expectations follow what the relay did.
        const bool fell_back = bound != configured;
        if (c.held) {
            EXPECT_TRUE(fell_back);
        }
        if (fell_back) {
            EXPECT_THAT(daemon->stderr_text(),
                        HasSubstr("local OTLP relay default port " + std::to_string(configured) +
                                  " is unavailable; using fallback port " + std::to_string(bound)));
        }

        for (const AgentFile& file : agent_files()) {
            SCOPED_TRACE(file.name);
            std::vector<std::string> keys;
            for (const auto& [key, values] : drift_of(started, file.source)) {
                if (!key.starts_with(file.drift_prefix)) continue;
                keys.push_back(key);
                EXPECT_THAT(values.first, HasSubstr(base_of(bound) + "/v1/")) << key;
                EXPECT_THAT(values.second, HasSubstr(base_of(configured) + "/v1/")) << key;
            }
            // The three endpoints, one per signal; nothing else differs.
            EXPECT_EQ(keys.size(), fell_back ? 3u : 0u);
            EXPECT_TRUE(file.names(read_bytes(file.path(home())), configured));
        }
        if (fell_back) {
            EXPECT_THAT(blocker_codes(started), ::testing::Contains("config_drift"));
            // "verify" says so too, before any smoke prompt.
            for (const char* source : {"codex", "claude_code"}) {
                const json::Value verified =
                    control(R"("command":"verify","source":")" + std::string(source) + R"(","repair":false)");
                EXPECT_EQ(verified.find("payload")->find("message")->find("code")->as_string(), "config_drift")
                    << json::to_compact(verified);
            }
        } else {
            EXPECT_THAT(blocker_codes(started), Not(::testing::Contains("config_drift")));
        }

        for (const char* source : {"codex", "claude_code"}) {
            const json::Value repaired =
                control(R"("command":"repair","source":")" + std::string(source) + R"(","dry_run":false)");
            const json::Value* plan = repaired.find("payload");
            ASSERT_TRUE(plan && plan->is_object()) << json::to_compact(repaired);
            EXPECT_EQ(plan->find("status")->as_string(), "succeeded") << json::to_compact(repaired);
        }
        for (const AgentFile& file : agent_files()) {
            SCOPED_TRACE(file.name);
            const std::string text = read_bytes(file.path(home()));
            EXPECT_TRUE(file.names(text, bound)) << text;
            if (fell_back) {
                EXPECT_THAT(text, AllOf(Not(HasSubstr(base_of(configured) + "/")), HasSubstr(base_of(bound))));
            }
        }
        const json::Value after = status();
        EXPECT_THAT(drift_of(after, protocol::SourceKind::Codex), IsEmpty());
        EXPECT_THAT(drift_of(after, protocol::SourceKind::ClaudeCode), IsEmpty());
        EXPECT_THAT(blocker_codes(after), Not(::testing::Contains("config_drift")));
        daemon.reset();
    }
}

}  // namespace
}  // namespace krelo::service::testing
