// One daemon handle in a temporary support directory and home, the fake
// backend as KRELO_API_BASE_URL, and control requests answered through the
// real request handler. Helpers store and read back the bindings and secrets.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "krelo-core/account_store.h"
#include "krelo-core/token_store.h"
#include "krelo-service/control/request_handler.h"
#include "krelo-service/state/daemon_state.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "support/fake_backend.h"
#include "support/scoped_env.h"

namespace krelo::service::testing {

namespace fs = std::filesystem;
using krelo::testing::FakeBackend;
using krelo::testing::FakeReply;
using krelo::testing::LoggedRequest;
using protocol::json::Value;

// The daemon is created with this token and ask() sends it by default, so a test passes another
// value, or none, to be refused.
inline const std::string kControlToken = "control-token-0123456789";
// The setup run's local-client routes begin with this.
inline const std::string kRun = "/api/v1/setup-runs/run_1/local-client/";

// Every value is fixed, because tests compare whole payload texts that contain some of them.
// Passing false leaves the hardware UUID unset.
inline protocol::MachineIdentity test_machine(bool hardware_uuid = true) {
    protocol::MachineIdentity m;
    m.machine_id = "krm_0123456789abcdef0123456789abcdef";
    m.installation_id = "kri_0123456789abcdef0123456789abcdef";
    m.display_name = "Test Mac";
    m.hostname = "test-mac";
    m.os = protocol::OperatingSystem::Macos;
    m.arch = "arm64";
    m.local_platform_version = "0.1.42";
    if (hardware_uuid) m.hardware_uuid = "00000000-1111-2222-3333-444444444444";
    return m;
}

inline protocol::LocalAccountBinding connected_account(std::string user_id = "usr_1") {
    protocol::LocalAccountBinding a;
    a.state = protocol::LocalAccountState::Connected;
    a.user = protocol::LocalAccountUser{std::move(user_id), "a@example.test", std::nullopt};
    a.organization = protocol::LocalAccountOrganization{"org_1", "Org"};
    return a;
}

// SetUp builds a private directory tree, points the environment at it and then creates the daemon.
// Tests store bindings through the helpers, send commands with ask(), and look at the answer, the
// requests the fake backend logged, or the state left behind.
class SetupFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME is read here before it is redirected below, so it has to be set when the tests
        // start. The directory is named after the test without its suite, so two tests of the same
        // name would share it.
        root_ = fs::path(std::getenv("HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // There is no TearDown that deletes the tree, so the remains of an earlier run are cleared
        // here.
        fs::remove_all(root_);
        fs::create_directories(support());
        fs::create_directories(home());
        fs::create_directories(bin());
        env_.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", support().string());
        env_.set("KRELO_SERVICE_SECRET_FALLBACK_DIR", (support() / "secrets").string());
        env_.set("KRELO_API_BASE_URL", backend.base_url());
        // Replaces the search path by an empty directory, so agents really installed on the
        // developer's machine do not change a scan.
        env_.set("KRELO_COMMAND_SEARCH_PATH", bin().string());
        env_.set("HOME", home().string());
        // Created last, once the directories and the environment are in place. The optional exists
        // to allow this late construction; before SetUp has run, daemon() must not be used.
        daemon_.emplace(test_machine(), kControlToken, "2026-01-01T00:00:00Z");
    }

    fs::path support() const { return root_ / "support"; }
    fs::path home() const { return root_ / "home"; }
    fs::path bin() const { return root_ / "bin"; }
    const LocalDaemon& daemon() const { return *daemon_; }

    // The answer as it goes on the wire: the payload and the error object
    // (null when absent).
    struct LocalControlAnswer {
        bool ok = false;
        Value payload;
        Value error;
    };
    // Calls the handler directly, without a socket and with no peer information. Pass std::nullopt
    // as the token to send a request without one.
    LocalControlAnswer ask(protocol::LocalControlCommand command,
                           std::optional<std::string> token = kControlToken) const {
        protocol::LocalControlRequest request;
        request.request_id = "req_test";
        request.token = std::move(token);
        request.client_kind = protocol::LocalClientKind::Cli;
        request.command = std::move(command);
        // The response is turned into its wire form first, so tests see the field names and
        // omissions a client would see.
        Value wire = protocol::to_value(handle_request_with_peer(*daemon_, request, std::nullopt));
        const Value* payload = wire.find("payload");
        const Value* error = wire.find("error");
        const Value* ok = wire.find("ok");
        // The pointers refer into the local wire value, so what they point to is copied into the
        // answer before that value goes away.
        return {ok != nullptr && ok->is_bool() && ok->as_bool(), payload ? *payload : Value(), error ? *error : Value()};
    }
    // Gives "<ok>" when there is no error code, so a comparison with an expected code fails with a
    // readable text. It looks at the error object and not at the ok flag.
    static std::string code_of(const LocalControlAnswer& a) {
        const Value* code = a.error.is_object() ? a.error.find("code") : nullptr;
        return code != nullptr && code->is_string() ? code->as_string() : "<ok>";
    }
    static std::string message_of(const LocalControlAnswer& a) {
        const Value* m = a.error.is_object() ? a.error.find("message") : nullptr;
        return m != nullptr && m->is_string() ? m->as_string() : "";
    }
    static std::string detail_of(const LocalControlAnswer& a, std::string_view key) {
        const Value* d = a.error.is_object() ? a.error.find("details") : nullptr;
        const Value* v = d != nullptr ? d->find(key) : nullptr;
        if (v == nullptr) return "<none>";
        return v->is_string() ? v->as_string() : protocol::json::to_compact(*v);
    }
    static std::string payload_text(const LocalControlAnswer& a) { return protocol::json::to_sorted(a.payload); }

    // Uses the fake backend's address, the same one that KRELO_API_BASE_URL holds. Tests change
    // fields of the returned copy before storing it.
    core::LocalConnectionBinding connection(std::string id = "run_1") const {
        core::LocalConnectionBinding c;
        c.setup_run_id = std::move(id);
        c.setup_run_token_expires_at = "2026-04-01T00:00:00Z";
        c.api_base_url = backend.base_url();
        return c;
    }
    void store_connection(const core::LocalConnectionBinding& c) const {
        // A failed ASSERT returns from this helper and not from the test, which runs on with the
        // failure recorded. ASSERT macros also require a function returning void.
        ASSERT_TRUE(core::FileConnectionStore().save(c));
    }
    void store_token(const std::string& token = "run-token") const {
        ASSERT_TRUE(core::KeychainSecretStore(core::kSetupRunTokenAccount).save(token));
    }
    // Writes both halves of the device credentials: the file with the id and source list, and the
    // secret in its store. The sources must be the text of a JSON array, as it is spliced in
    // unescaped.
    void store_device(const std::string& sources = R"(["codex","claude_code","pi"])",
                      const std::string& secret = "device-secret") const {
        std::ofstream(support() / "device.json") << R"({"device_id":"dev_1","sources":)" << sources << "}";
        ASSERT_TRUE(core::KeychainSecretStore(core::kRelayDeviceSecretAccount).save(secret));
    }
    void connect_account(std::string user_id = "usr_1") { daemon_->with_account(connected_account(user_id)); }
    // A machine attached to run_1 with its token: what a completed sign-in leaves.
    void attached(const std::string& token = "run-token") const {
        store_connection(connection());
        store_token(token);
    }

    // A failed load and an absent secret both give nullopt. The stored_ helpers below treat a
    // failed load the same way.
    static std::optional<std::string> secret(const char* account) {
        auto t = core::KeychainSecretStore(account).load();
        return t ? std::optional(*t) : std::nullopt;
    }
    std::optional<core::LocalConnectionBinding> stored_connection() const {
        auto c = core::FileConnectionStore().load();
        return c ? *c : std::nullopt;
    }
    std::optional<core::LocalDeviceBinding> stored_device() const {
        auto d = core::FileDeviceStore().load();
        return d ? *d : std::nullopt;
    }
    std::optional<protocol::LocalAccountBinding> stored_account() const {
        auto a = core::FileAccountStore().load();
        return a ? *a : std::nullopt;
    }
    // Reads the daemon's memory, where stored_connection() reads the file. The binding is copied
    // while the lock is held and released on return; without a lock the result is nullopt.
    std::optional<core::LocalConnectionBinding> held_connection() const {
        auto guard = daemon_->state().lock();
        return guard ? (*guard)->connection : std::nullopt;
    }
    // Dereferences the result unchecked, so the daemon must be able to hand out its account.
    protocol::LocalAccountBinding held_account() const { return *daemon_->account_for_trusted_client(); }

    // The paths of the logged requests, in order.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        // The method goes in front, as in "POST /api/v1/setup-runs/run_1/local-client/answers".
        for (const auto& r : backend.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }

    // Members are destroyed in reverse order, so the daemon goes first, then the environment
    // settings, and the backend it talks to last. Keep this order when adding members.
    FakeBackend backend;
    fs::path root_;
    krelo::testing::ScopedEnv env_;
    std::optional<LocalDaemon> daemon_;
};

}  // namespace krelo::service::testing
