// The browser sign-in through the request handler against the fake backend:
// the claim with its nonce, the completion and everything it stores, the
// resume without a backend call, and completions that must store nothing
// (partial relay-device credentials, another account, a second completion).
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <chrono>
#include <mutex>
#include <thread>

#include "krelo-service/setup/sign_in_claim.h"
#include "krelo-service/state/setup_run_lock.h"
#include "service/setup/setup_fixture.h"
#include "support/daemon_process.h"
#include "support/json_checks.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service::testing {
namespace {

namespace cmd = protocol::command;

std::string created(const std::string& code, const std::string& url) {
    return R"({"claim_code":")" + code + R"(","claim_token":"claim-secret-1","claim_url":")" + url +
           R"(","expires_at":"2026-02-01T00:00:00Z","ignored":{"x":1}})";
}

// A completion answer; `relay` holds the relay-device members (with their
// leading comma) or nothing.
std::string completed(const std::string& user_id = "usr_1", const std::string& relay = "",
                      const std::string& token = "run-token-1") {
    return R"({"setup_run_id":"run_1","setup_run_token":")" + token +
           R"(","setup_run_token_expires_at":"2026-03-01T00:00:00Z","machine_id":"krm_backend",)"
           R"("connected_at":"2026-01-05T00:00:00Z","user":{"id":")" +
           user_id + R"(","email":"a@example.test","display_name":null},"organization":{"id":"org_1","name":"Org"})" +
           relay + "}";
}

// Whether header `first` went out before header `second`.
bool sent_before(const LoggedRequest& r, const std::string& first, const std::string& second) {
    auto names = r.header_names();
    auto a = std::find(names.begin(), names.end(), first);
    auto b = std::find(names.begin(), names.end(), second);
    return a != names.end() && b != names.end() && a < b;
}

const std::string kRelay = R"(,"relay_device":{"id":"dev_9","sources":["codex","pi"]},"relay_device_secret":" s3cret ")";

class SignIn : public SetupFixture {
protected:
    const std::string claims = "/api/v1/setup-claims";
    std::string complete_path(const std::string& encoded_code) const {
        return "/api/v1/setup-claims/" + encoded_code + "/local-client/complete";
    }
    // Opens a claim of that code; its nonce.
    std::string start(const std::string& code = "CODE-1") {
        backend.route("POST", claims, FakeReply::json(created(code, backend.url("/claim"))));
        auto a = ask(cmd::AuthStart{});
        EXPECT_TRUE(a.ok) << protocol::json::to_compact(a.error);
        const Value* nonce = a.payload.find("nonce");
        return nonce != nullptr && nonce->is_string() ? nonce->as_string() : "";
    }
};

TEST_F(SignIn, StartSendsTheMachineAndAnswersTheClaimWithoutItsToken) {
    backend.route("POST", claims, FakeReply::json(created("CODE-1", "https://app.example/claim")));
    auto a = ask(cmd::AuthStart{});
    ASSERT_TRUE(a.ok) << protocol::json::to_compact(a.error);
    const std::string nonce = a.payload.find("nonce")->as_string();
    EXPECT_EQ(nonce.size(), 64u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a.payload.find("claim_url")->as_string(), "https://app.example/claim?nonce=" + nonce);
    EXPECT_EQ(a.payload.find("claim_code")->as_string(), "CODE-1");
    EXPECT_EQ(a.payload.find("account")->find("state")->as_string(), "claim_pending");
    EXPECT_THAT(payload_text(a), Not(HasSubstr("claim-secret-1")));

    auto seen = backend.requests("POST", claims);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("X-Krelo-Setup-Claim-Token"), nullptr);
    EXPECT_EQ(seen[0].body,
              R"({"client_nonce":")" + nonce +
                  R"(","hardware_uuid":"00000000-1111-2222-3333-444444444444","machine_id":"krm_0123456789abcdef0123456789abcdef",)"
                  R"("machine_name":"Test Mac","metadata":{"capabilities":{"deeplink":{"registered":true},"setup_run":true,)"
                  R"("smoke_verification":true},"client_name":"krelo-service","local_platform_version":"0.1.42",)"
                  R"("protocol_version":15},"platform":"macos"})");

    // A second start replaces the claim with a fresh nonce; a machine
    // without a hardware UUID sends null.
    daemon_.emplace(test_machine(false), kControlToken, "2026-01-01T00:00:00Z");
    auto again = ask(cmd::AuthStart{});
    ASSERT_TRUE(again.ok);
    EXPECT_NE(again.payload.find("nonce")->as_string(), nonce);
    const auto sent = backend.requests();
    ASSERT_FALSE(sent.empty()) << "the second start reached no backend";
    EXPECT_THAT(sent.back().body, HasSubstr(R"("hardware_uuid":null)"));
}

TEST_F(SignIn, TheClaimUrlAndItsRefusals) {
    struct Case {
        const char* name;
        std::string answer;
        std::string url_before_nonce;  // empty: refused
    };
    const std::vector<Case> cases{
        {"no query", created("C", "https://a.example/c"), "https://a.example/c?"},
        {"a query", created("C", "https://a.example/c?x=1"), "https://a.example/c?x=1&"},
        {"a ? after the fragment", created("C", "HTTP://a.example/c#f?g"), "HTTP://a.example/c#f?g&"},
        {"a script URL", created("C", "javascript:alert(1)"), ""},
        {"a file URL", created("C", "file:///etc/passwd"), ""},
        {"an ftp URL", created("C", "ftp://a.example/c"), ""},
        {"no claim_token", R"({"claim_code":"C","claim_url":"https://a","expires_at":"t"})", ""},
        {"a numeric expiry", R"({"claim_code":"C","claim_token":"k","claim_url":"https://a","expires_at":5})", ""},
        {"not an object", R"(["C"])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon_.emplace(test_machine(), kControlToken, "2026-01-01T00:00:00Z");
        backend.route("POST", claims, FakeReply::json(c.answer));
        auto a = ask(cmd::AuthStart{});
        if (!c.url_before_nonce.empty()) {
            ASSERT_TRUE(a.ok) << protocol::json::to_compact(a.error);
            EXPECT_EQ(a.payload.find("claim_url")->as_string(),
                      c.url_before_nonce + "nonce=" + a.payload.find("nonce")->as_string());
            continue;
        }
        EXPECT_EQ(code_of(a), "backend_response_unexpected");
        EXPECT_EQ(detail_of(a, "endpoint"), backend.url(claims));
        // Nothing is pending: the account is as it was.
        EXPECT_EQ(held_account().state, protocol::LocalAccountState::NotConnected);
        EXPECT_EQ(code_of(ask(cmd::AuthCompletePending{"C"})), "invalid_request");
    }
}

TEST_F(SignIn, CompletionStoresTheMachinesCredentials) {
    // A claim code that would change the path unencoded.
    const std::string code = "x/../other?y#";
    const std::string nonce = start(code);
    const std::string path = complete_path("x%2F..%2Fother%3Fy%23");
    backend.route("POST", path, FakeReply::json(completed("usr_1", kRelay)));

    auto a = ask(cmd::AuthComplete{code, nonce});
    ASSERT_TRUE(a.ok) << protocol::json::to_compact(a.error);
    EXPECT_EQ(a.payload.find("setup_run_id")->as_string(), "run_1");
    EXPECT_EQ(a.payload.find("machine_id")->as_string(), "krm_backend");
    EXPECT_EQ(a.payload.find("account")->find("state")->as_string(), "connected");

    auto seen = backend.requests("POST", path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen[0].header("X-Krelo-Setup-Claim-Token"), "claim-secret-1");
    EXPECT_TRUE(sent_before(seen[0], "accept", "x-krelo-setup-claim-token"));
    EXPECT_EQ(seen[0].body, R"({"hardware_uuid":"00000000-1111-2222-3333-444444444444",)"
                            R"("machine_id":"krm_0123456789abcdef0123456789abcdef","machine_name":"Test Mac","nonce":")" +
                                nonce + R"(","platform":"macos"})");

    EXPECT_EQ(secret(core::kSetupRunTokenAccount), "run-token-1");
    // Stored as received; the secret files' reader trims what it reads.
    EXPECT_EQ(krelo::testing::read_text(core::file_secret_path(core::kRelayDeviceSecretAccount)), " s3cret ");
    EXPECT_EQ(stored_device(), (core::LocalDeviceBinding{"dev_9", "krm_backend", {"codex", "pi"}}));
    auto account = stored_account();
    ASSERT_TRUE(account);
    EXPECT_EQ(*account, held_account());
    EXPECT_EQ(account->connected_at, "2026-01-05T00:00:00Z");
    EXPECT_EQ(account->last_refreshed_at, "2026-01-05T00:00:00Z");
    EXPECT_EQ(account->message->text, "This Mac is connected to Krelo.");
    EXPECT_FALSE(account->user->display_name);
    core::LocalConnectionBinding want{"run_1", "2026-03-01T00:00:00Z", "krm_backend", code, backend.base_url()};
    EXPECT_EQ(stored_connection(), want);
    EXPECT_EQ(held_connection(), want);

    // Asked again by its code alone, the completed claim answers the same
    // without a backend call; another code has nothing pending.
    backend.clear_requests();
    auto resumed = ask(cmd::AuthCompletePending{code});
    ASSERT_TRUE(resumed.ok);
    EXPECT_EQ(payload_text(resumed), payload_text(a));
    EXPECT_TRUE(backend.requests().empty());
    auto other = ask(cmd::AuthCompletePending{"CODE-2"});
    EXPECT_EQ(message_of(other), "no pending Krelo sign-in claim");
}

TEST_F(SignIn, TheCompletionBodyNamesARegisteredDevice) {
    store_device(R"(["claude_code"])");
    const std::string nonce = start();
    backend.route("POST", complete_path("CODE-1"), FakeReply::json(completed()));
    // The wrong nonce fails before any backend call.
    EXPECT_EQ(message_of(ask(cmd::AuthComplete{"CODE-1", "other"})),
              "Krelo sign-in claim does not match this local session");
    EXPECT_TRUE(backend.requests("POST", complete_path("CODE-1")).empty());

    // The code alone completes without knowing the nonce.
    auto a = ask(cmd::AuthCompletePending{"CODE-1"});
    ASSERT_TRUE(a.ok) << protocol::json::to_compact(a.error);
    auto seen = backend.requests("POST", complete_path("CODE-1"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0].body, HasSubstr(R"("nonce":")" + nonce + R"(","platform":"macos","relay_device_id":"dev_1",)"
                                        R"("relay_device_sources":["claude_code"]})"));
    // Without relay-device credentials in the answer the registered device stays.
    EXPECT_EQ(stored_device(), (core::LocalDeviceBinding{"dev_1", std::nullopt, {"claude_code"}}));
    EXPECT_EQ(secret(core::kRelayDeviceSecretAccount), "device-secret");
}

// Credentials already on the machine that a refused completion must leave.
struct Before {
    std::optional<std::string> token, device_secret;
    std::optional<core::LocalDeviceBinding> device;
    std::optional<core::LocalConnectionBinding> connection;
    std::optional<protocol::LocalAccountBinding> account;
    friend bool operator==(const Before&, const Before&) = default;
};

TEST_F(SignIn, ARefusedCompletionWritesNoCredential) {
    struct Case {
        const char* name;
        std::string answer;
        std::string code;     // answered code
        std::string excerpt;  // "" for none
    };
    const std::vector<Case> cases{
        {"device without secret", completed("usr_1", R"(,"relay_device":{"id":"d","sources":["codex"]})"),
         "backend_response_unexpected", "claim completion returned partial relay-device credentials"},
        {"device with a null secret",
         completed("usr_1", R"(,"relay_device":{"id":"d","sources":["codex"]},"relay_device_secret":null)"),
         "backend_response_unexpected", "claim completion returned partial relay-device credentials"},
        {"secret without device", completed("usr_1", R"(,"relay_device_secret":"s")"), "backend_response_unexpected",
         "claim completion returned partial relay-device credentials"},
        {"no sources", completed("usr_1", R"(,"relay_device":{"id":"d","sources":[]},"relay_device_secret":"s")"),
         "backend_response_unexpected", "claim completion returned incomplete relay-device credentials"},
        {"blank secret", completed("usr_1", R"(,"relay_device":{"id":"d","sources":["pi"]},"relay_device_secret":" \t")"),
         "backend_response_unexpected", "claim completion returned incomplete relay-device credentials"},
        {"another account", completed("usr_2", kRelay), "account_reset_required", ""},
        {"an answer without the organisation",
         R"({"setup_run_id":"r","setup_run_token":"t2","setup_run_token_expires_at":"e","connected_at":"c","user":{"id":"usr_1","email":"e"}})",
         "backend_response_unexpected", "Failed to read JSON: missing field `organization`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A machine bound to usr_1 with its credentials.
        daemon_.emplace(test_machine(), kControlToken, "2026-01-01T00:00:00Z");
        connect_account("usr_1");
        store_device(R"(["codex"])", "old-device-secret");
        attached("old-run-token");
        ASSERT_TRUE(core::FileAccountStore().save(connected_account("usr_1")));
        const Before before{secret(core::kSetupRunTokenAccount), secret(core::kRelayDeviceSecretAccount),
                            stored_device(), stored_connection(), stored_account()};
        const std::string nonce = start();
        backend.route("POST", complete_path("CODE-1"), FakeReply::json(c.answer));

        auto a = ask(cmd::AuthComplete{"CODE-1", nonce});
        EXPECT_EQ(code_of(a), c.code);
        if (!c.excerpt.empty()) {
            EXPECT_EQ(detail_of(a, "body_excerpt").rfind(c.excerpt, 0), 0u) << detail_of(a, "body_excerpt");
        }
        if (c.code == "backend_response_unexpected" && c.excerpt.rfind("claim completion", 0) == 0) {
            EXPECT_EQ(detail_of(a, "endpoint"), "/api/v1/setup-claims/[claim]/local-client/complete");
        }
        EXPECT_EQ((Before{secret(core::kSetupRunTokenAccount), secret(core::kRelayDeviceSecretAccount),
                          stored_device(), stored_connection(), stored_account()}),
                  before);
        // The claim stays pending: the same code still finds it.
        EXPECT_EQ(code_of(ask(cmd::AuthComplete{"CODE-1", "other-nonce"})), "invalid_request");
        if (c.code == "account_reset_required") {
            EXPECT_EQ(held_account().state, protocol::LocalAccountState::ResetRequired);
            EXPECT_EQ(held_account().message->code, "account_reset_required");
        }
    }
}

// Refusals that come before any write: a device binding that cannot be
// read (before the backend is asked) and a base URL the machine would not
// trust for its connection (after the backend answered).
TEST_F(SignIn, ACompletionThatCannotBeStoredWritesNothing) {
    struct Case {
        const char* name;
        std::string device_json;   // "" for none
        std::string api_base_url;  // KRELO_API_BASE_URL for the claim
        std::string code;
        std::size_t completions_sent;
    };
    const std::string userinfo_base = "http://someone@127.0.0.1:" + std::to_string(backend.port());
    const std::vector<Case> cases{
        {"device.json that is not JSON", "{\"device_id\":", backend.base_url(), "internal", 0},
        {"device.json that is a directory", "<dir>", backend.base_url(), "internal", 0},
        {"untrusted base URL", "", userinfo_base, "network_unavailable", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon_.emplace(test_machine(), kControlToken, "2026-01-01T00:00:00Z");
        fs::remove_all(support());
        fs::create_directories(support());
        if (c.device_json == "<dir>") {
            fs::create_directories(support() / "device.json");
        } else if (!c.device_json.empty()) {
            std::ofstream(support() / "device.json") << c.device_json;
        }
        env_.set("KRELO_API_BASE_URL", c.api_base_url);
        backend.clear_requests();
        const std::string nonce = start();
        backend.route("POST", complete_path("CODE-1"), FakeReply::json(completed("usr_1", kRelay)));

        auto a = ask(cmd::AuthComplete{"CODE-1", nonce});
        EXPECT_EQ(code_of(a), c.code) << protocol::json::to_compact(a.error);
        EXPECT_EQ(backend.requests("POST", complete_path("CODE-1")).size(), c.completions_sent);
        EXPECT_FALSE(secret(core::kSetupRunTokenAccount));
        EXPECT_FALSE(secret(core::kRelayDeviceSecretAccount));
        EXPECT_FALSE(stored_connection());
        EXPECT_FALSE(stored_account());
        EXPECT_FALSE(held_connection());
        EXPECT_EQ(held_account().state, protocol::LocalAccountState::ClaimPending);
        if (c.device_json.empty()) {
            EXPECT_FALSE(fs::exists(support() / "device.json"));
        }
    }
}

TEST_F(SignIn, ASecondCompletionOfTheSameClaimChangesNothing) {
    const std::string nonce = start();
    backend.route("POST", complete_path("CODE-1"), {FakeReply::json(completed("usr_1", kRelay, "first-token")),
                                                    FakeReply::json(completed("usr_1", "", "second-token"))});
    auto pending = daemon().pending_auth_claim("CODE-1", nonce);
    ASSERT_TRUE(pending);
    ASSERT_TRUE(complete_pending_auth_claim(daemon(), test_machine(), *pending));
    const auto connection = stored_connection();

    // The same claim completed once more (two requests racing): the backend
    // answers, but the claim is no longer pending, so nothing is written.
    auto again = complete_pending_auth_claim(daemon(), test_machine(), *pending);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), LocalApiErrorKind::NoPendingAuthClaim);
    EXPECT_EQ(backend.requests("POST", complete_path("CODE-1")).size(), 2u);
    EXPECT_EQ(secret(core::kSetupRunTokenAccount), "first-token");
    EXPECT_EQ(stored_connection(), connection);
    // Resuming by code answers the first completion.
    auto resumed = resume_auth_claim(daemon(), test_machine(), "CODE-1");
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->setup_run_id, "run_1");
}

TEST_F(SignIn, BackendFailuresKeepTheClaimPending) {
    const std::string nonce = start();
    backend.route("POST", complete_path("CODE-1"),
                  {FakeReply::json(R"({"error":"setup claim is pending"})", 409), FakeReply::json(completed())});
    auto waiting = ask(cmd::AuthComplete{"CODE-1", nonce});
    EXPECT_EQ(code_of(waiting), "backend_rejected");
    EXPECT_THAT(detail_of(waiting, "body_excerpt"), HasSubstr("setup claim is pending"));
    EXPECT_FALSE(secret(core::kSetupRunTokenAccount));
    EXPECT_EQ(held_account().state, protocol::LocalAccountState::ClaimPending);
    auto approved = ask(cmd::AuthComplete{"CODE-1", nonce});
    EXPECT_TRUE(approved.ok) << protocol::json::to_compact(approved.error);
}

// Whether another thread waits for `lock`, which this one holds: glibc's
// mutex word goes from 1 (held) to 2 (held, contended) when a thread is
// about to sleep on it, and only the holder's unlock clears it.
bool someone_waits_for(std::mutex& lock) {
    return __atomic_load_n(&lock.native_handle()->__data.__lock, __ATOMIC_ACQUIRE) == 2;
}

// Runs `request` on a thread of its own while this one holds the setup-run
// binding lock; `held` is checked once that thread waits for the lock (a
// minute is room enough for it to get there on any machine), and the lock
// is let go whatever the checks said. False when the request went through
// without waiting.
bool request_waits_for_the_binding_lock(const std::function<void()>& request, const std::function<void()>& held) {
    std::unique_lock lock(setup_run_binding_lock());
    std::atomic<bool> done = false;
    std::thread asker([&] {
        request();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!someone_waits_for(setup_run_binding_lock()) && !done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool waited = someone_waits_for(setup_run_binding_lock());
    if (waited) held();
    lock.unlock();
    asker.join();
    return waited;
}

// A completion writes the credentials and then commits the state under the
// setup-run binding lock. A new claim and the sign-out's local reset take
// that lock too, so neither lands between the two steps: while the lock is
// held elsewhere they wait, and then go through whole.
TEST_F(SignIn, StartingAClaimAndSigningOutWaitForTheBindingLock) {
    backend.route("POST", claims, FakeReply::json(created("CODE-1", backend.url("/claim"))));
    LocalControlAnswer started;
    const bool claim_waited = request_waits_for_the_binding_lock([&] { started = ask(cmd::AuthStart{}); }, [&] {
        EXPECT_EQ(backend.requests("POST", claims).size(), 1u) << "the claim is asked for before the lock";
        EXPECT_EQ(held_account().state, protocol::LocalAccountState::NotConnected) << "the claim went in under the lock";
    });
    EXPECT_TRUE(claim_waited) << "the claim went in without the lock";
    EXPECT_TRUE(started.ok) << protocol::json::to_compact(started.error);
    EXPECT_EQ(held_account().state, protocol::LocalAccountState::ClaimPending);

    connect_account();
    attached();
    LocalControlAnswer reset;
    const bool reset_waited = request_waits_for_the_binding_lock([&] { reset = ask(cmd::AuthReset{true}); }, [&] {
        EXPECT_TRUE(stored_connection()) << "the files went under the lock";
        EXPECT_EQ(secret(core::kSetupRunTokenAccount), "run-token");
        EXPECT_EQ(held_account().state, protocol::LocalAccountState::Connected);
    });
    EXPECT_TRUE(reset_waited) << "the sign-out went through without the lock";
    EXPECT_TRUE(reset.ok) << protocol::json::to_compact(reset.error);
    EXPECT_FALSE(stored_connection());
    EXPECT_FALSE(secret(core::kSetupRunTokenAccount));
    EXPECT_EQ(held_account().state, protocol::LocalAccountState::NotConnected);
}

TEST_F(SignIn, AnUntrustedCallerPostsNothing) {
    auto a = ask(cmd::AuthStart{}, std::nullopt);
    EXPECT_EQ(code_of(a), "local_client_not_trusted");
    EXPECT_EQ(code_of(ask(cmd::AuthStart{}, "wrong-token")), "local_auth_failed");
    EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace krelo::service::testing
