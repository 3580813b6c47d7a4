// A private home with the fake agent tools, a fake backend, a daemon handle
// in this process, and the stored connection, setup-run token and relay
// device that installation and verification work with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "krelo-core/account_store.h"
#include "krelo-core/clock.h"
#include "krelo-core/http_client.h"
#include "krelo-core/token_store.h"
#include "krelo-service/backend/setup_run_credentials.h"
#include "krelo-service/state/daemon_state.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "service/sources/sources_fixture.h"
#include "support/fake_backend.h"

namespace krelo::service::testing {

using krelo::testing::FakeBackend;
using krelo::testing::FakeReply;
using krelo::testing::LoggedRequest;

// Install tests derive from InstallHome, which sets up a private home and environment, and then
// call only the helpers whose state they need. That state sits in two places which are filled
// separately: the core stores on disk, through the store_ helpers, and the daemon handle in this
// process, through connect_account() and set_relay_port(). The fake backend answers what has been
// routed on it and keeps the requests it got, which tests read back to see what was sent.
inline constexpr const char* kInstallToken = "install-control-token";
inline constexpr const char* kRunId = "run_1";
// These paths spell out run_1 instead of building it from kRunId, so the id has to change in both
// places or connection() names a run that these paths do not.
inline const std::string kVerifyPath = "/api/v1/setup-runs/run_1/local-client/verification";
inline const std::string kSessionPath = "/api/v1/setup-runs/run_1/local-client/install-sessions";
inline const std::string kImportPath = "/api/v1/pi/import-runs";

inline fs::path fake_agent_script() { return fs::path(KRELO_TEST_DIR) / "tools" / "agents-install" / "fake-agent"; }

// The identity the fixture's daemon is built with. Its machine_id differs from the ones in
// connection() and store_device(), so a check on a machine id also tells which of the three it
// came from.
inline protocol::MachineIdentity install_machine() {
    protocol::MachineIdentity m;
    m.machine_id = "krm_0123456789abcdef0123456789abcdef";
    m.installation_id = "kri_0123456789abcdef0123456789abcdef";
    m.display_name = "Test Mac";
    m.hostname = "test-mac";
    m.arch = "arm64";
    m.local_platform_version = "0.1.42";
    m.hardware_uuid = "00000000-0000-0000-0000-000000000001";
    return m;
}

// Text that does not parse gives a default-constructed Value and no test failure here, so a broken
// body shows up only in what the caller then looks up or compares.
inline protocol::json::Value parsed_json(const std::string& text) {
    auto v = protocol::json::parse(text);
    return v ? *v : protocol::json::Value();
}

// Listens on 127.0.0.1 at an ephemeral port and never accepts: what the
// install action's relay probe looks for, and a socket a test's own server
// accepts on.
class LoopbackListener {
public:
    LoopbackListener() {
        // Close-on-exec keeps the socket out of tools started by a test; a child holding it would
        // keep the port listening after the destructor closed it.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The braces leave sin_port at zero, which makes bind pick a free port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        // The chosen port is known only after bind, so it is read back from the socket. The length
        // is both input and output and must hold the buffer's size before the call.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // Lends the descriptor to a server that accepts on it; the listener still closes it, so the
    // borrower must not.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class InstallHome : public SourcesHome {
protected:
    InstallHome() {
        fs::create_directories(bin());
        // The test's bin comes first, so a fake tool is found before a system command of the same
        // name; the system directories remain for ordinary commands.
        env.set("PATH", bin().string() + ":/usr/bin:/bin");
        // Gives these names no value, so settings in the shell that started the tests do not reach
        // the code under test.
        for (const char* name : {"KRELO_API_BASE_URL", "KRELO_FAKE_AGENT_MODE", "KRELO_FAKE_AGENT_VERSION",
                                 "KRELO_FAKE_PI_SESSIONS", "KRELO_TELEMETRY_KEY_STORE_DIR", "PI_CODING_AGENT_DIR"})
            env.set(name, std::nullopt);
        // The same file that agent_runs() reads back.
        env.set("KRELO_FAKE_AGENT_ARGS", args_log().string());
    }

    fs::path bin() const { return root() / "bin"; }
    fs::path args_log() const { return root() / "agent-args.log"; }
    // Where FileDeviceStore keeps the device binding. Tests also remove or overwrite it directly
    // to see how a missing or broken binding is handled.
    fs::path device_json() const { return support() / "device.json"; }

    // The fake tool under each name, as a link into the test's bin directory.
    void install_agents(const std::vector<std::string>& names) const {
        // create_symlink throws if the link exists, so a name can be installed only once per test.
        for (const auto& name : names) fs::create_symlink(fake_agent_script(), bin() / name);
    }
    // The argument lists the fake tools were run with, in order.
    std::vector<std::vector<std::string>> agent_runs() const {
        // The log has one argument per line and a "--" line after each run. Lines "a", "b", "--",
        // "--" give {"a", "b"} and then an empty run.
        std::vector<std::vector<std::string>> runs(1);
        std::istringstream in(read_bytes(args_log()));
        for (std::string line; std::getline(in, line);) {
            if (line == "--") runs.emplace_back();
            else runs.back().push_back(line);
        }
        // Each "--" opens a new list, so one list is always left over at the end; for an empty log
        // it is the initial one, and the result is empty.
        runs.pop_back();
        return runs;
    }

    core::LocalConnectionBinding connection(std::string id = kRunId) const {
        core::LocalConnectionBinding c;
        c.setup_run_id = std::move(id);
        c.setup_run_token_expires_at = "2026-04-01T00:00:00Z";
        c.machine_id = "krm_connection_machine";
        c.api_base_url = backend.base_url();
        return c;
    }
    // The token equals the default one in store_setup_run(), so the credentials in memory match
    // the stored ones.
    SetupRunCredentials credentials() const { return {"run-token", connection()}; }

    // A failed ASSERT returns from this helper only, which is why it returns void; the calling
    // test is marked as failed but goes on.
    void store_setup_run(const std::string& token = "run-token") const {
        ASSERT_TRUE(core::FileConnectionStore().save(connection()));
        ASSERT_TRUE(core::KeychainSecretStore(core::kSetupRunTokenAccount).save(token));
    }
    // Saves both halves that relay_device_is_provisioned() asks for. The id dev_1 is also the
    // default of route_relay_token().
    void store_device(const std::string& machine_id = "krm_device_machine") const {
        core::LocalDeviceBinding d{"dev_1", machine_id, {"codex", "claude_code", "pi"}};
        ASSERT_TRUE(core::FileDeviceStore().save(d));
        ASSERT_TRUE(core::KeychainSecretStore(core::kRelayDeviceSecretAccount).save("device-secret"));
    }
    void route_relay_token(const std::string& device = "dev_1") {
        backend.route("POST", "/api/v1/telemetry/devices/" + core::encode_path_segment(device) + "/relay-token",
                      FakeReply::json(R"({"token":"relay-token-1"})"));
    }

    // The signed-in state of this daemon handle: the account connected and
    // the connection held.
    void connect_account() const {
        protocol::LocalAccountBinding account;
        account.state = protocol::LocalAccountState::Connected;
        account.user = protocol::LocalAccountUser{"usr_1", "dev@example.com", std::nullopt};
        daemon.with_account(account);
        daemon.with_connection(connection());
    }
    // Only records a connected relay in the daemon and starts nothing, so a test can name a port
    // where no one listens.
    void set_relay_port(std::uint16_t port) const {
        protocol::RelayState relay;
        relay.state = protocol::RelayRuntimeState::Connected;
        relay.endpoint = "http://127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(daemon.set_relay_state_authorized(relay));
    }

    static protocol::json::Value body_of(const LoggedRequest& r) { return parsed_json(r.body); }

    // The verification results recorded in this daemon's health, as the
    // event types of its health log ("VerifyPassed", "VerifyFailed").
    std::vector<std::string> recorded_verifications() const {
        std::vector<std::string> out;
        // The guard has to outlive the loop, which walks the locked state by reference; the
        // strings are copied out for use after the lock is released.
        auto guard = daemon.state().lock();
        for (const auto& e : (*guard)->local_health_events)
            if (e.event_type.starts_with("Verify")) out.push_back(e.event_type);
        return out;
    }
    // Returns a copy of the first entry for the source, or nullopt when the daemon holds none.
    std::optional<protocol::SourceHealth> health_of(protocol::SourceKind source) const {
        auto guard = daemon.state().lock();
        for (const auto& h : (*guard)->sources)
            if (h.source == source) return h;
        return std::nullopt;
    }

    FakeBackend backend;
    // Mutable because the const helpers above change and lock it. Being declared after the
    // backend, it is destroyed before it.
    mutable LocalDaemon daemon{install_machine(), kInstallToken, "2026-01-01T00:00:00Z"};
};

}  // namespace krelo::service::testing
