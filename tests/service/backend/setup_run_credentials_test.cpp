// Setup-run credentials against the fake backend, with the bindings and the
// secrets in a temporary support directory: the token refresh with the relay
// device's secret, the one-refresh-one-retry rules, the disconnect and the
// forgetting of a finished run.
#include "krelo-service/backend/setup_run_credentials.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "krelo-core/token_store.h"
#include "krelo-service/backend/backend_http.h"
#include "support/fake_backend.h"
#include "support/scoped_env.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service {
namespace {

namespace fs = std::filesystem;
using krelo::testing::FakeBackend;
using krelo::testing::FakeReply;
using krelo::testing::ScopedEnv;

// The answer names no setup_run_id, so a refresh fed with it keeps the run id it was given. Its
// expiry differs from the one in binding(), which makes a rewritten binding visible.
const std::string kRefreshed = R"({"setup_run_token":"new-token","expires_at":"2026-05-01T00:00:00Z"})";
// The shape a disconnect accepts: client_disconnected has to be a JSON boolean, since the same
// answer with the text "true" is expected to end as a Backend error.
const std::string kDisconnected =
    R"({"setup_run_id":"run_1","run_status":"abandoned","client_disconnected":true,"disconnected_at":"2026-04-02T00:00:00Z"})";

class SetupRunCredentialsTest : public ::testing::Test {
protected:
    // Each test gets a directory named after itself under HOME, so bindings and secrets saved by
    // one test are not read by another. HOME must be set, because its value goes straight into a
    // path. The overrides have to be in place before a store is used.
    void SetUp() override {
        root_ = fs::path(std::getenv("HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(support());
        env_.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", support().string());
        env_.set("KRELO_SERVICE_SECRET_FALLBACK_DIR", (root_ / "secrets").string());
        env_.set("KRELO_API_BASE_URL", std::nullopt);
    }
    fs::path support() const { return root_ / "support"; }

    // Points at the running fake, so code that takes the base URL from the binding reaches it too.
    // The id is a parameter because one test needs a run id with a slash in it.
    core::LocalConnectionBinding binding(std::string id = "run_1") const {
        core::LocalConnectionBinding c;
        c.setup_run_id = std::move(id);
        c.setup_run_token_expires_at = "2026-04-01T00:00:00Z";
        c.machine_id = "krm_machine_0000000000000001";
        c.claim_code = "CLAIM-1";
        c.api_base_url = backend.base_url();
        return c;
    }
    // A refresh needs both halves, the device id from device.json and the secret from the secret
    // store; with_secret = false leaves the second out. The temporary stream closes at the end of
    // its statement, so the file is complete before the helper goes on. A failed ASSERT leaves
    // only this helper, not the test that called it.
    void store_device(bool with_secret = true) {
        std::ofstream(support() / "device.json") << R"({"device_id":"dev_1","sources":["codex"],"machine_id":null})";
        if (with_secret) {
            ASSERT_TRUE(core::KeychainSecretStore(core::kRelayDeviceSecretAccount).save("device-secret"));
        }
    }
    void store_token(const std::string& token) {
        ASSERT_TRUE(core::KeychainSecretStore(core::kSetupRunTokenAccount).save(token));
    }
    std::optional<std::string> stored_token() const {
        auto t = core::KeychainSecretStore(core::kSetupRunTokenAccount).load();
        return t ? std::optional(*t) : std::nullopt;
    }
    // A load that fails and a binding that is absent both come back as nullopt, so this helper
    // cannot tell a broken connection.json from a missing one. Tests that care look at the error
    // kind instead.
    std::optional<core::LocalConnectionBinding> stored_connection() const {
        auto c = core::FileConnectionStore().load();
        return c ? *c : std::nullopt;
    }
    std::string refresh_path(const std::string& id = "run_1") const {
        return "/api/v1/setup-runs/" + core::encode_path_segment(id) + "/local-client/refresh";
    }
    std::string disconnect_path() const { return "/api/v1/setup-runs/run_1/local-client/disconnect"; }

    FakeBackend backend;
    fs::path root_;
    ScopedEnv env_;
};

// The kind is fixed to Rejected, so the cases built from this differ only in status and excerpt.
BackendErrorDetails details(std::optional<std::uint16_t> status, std::optional<std::string> excerpt) {
    return {BackendErrorKind::Rejected, status, std::move(excerpt), "http://h/api/v1/x"};
}

// A 401 is enough by itself. Other statuses count only when the excerpt says the companion token
// is invalid or expired, in capitals or not: 422 with those words is a token error, 403 with
// "forbidden" is not. The time-out carries the same words and still does not count, because it is
// no answer from the backend.
TEST(SetupRunTokenAuthError, StatusOrTheBackendsWords) {
    struct Case { const char* name; LocalApiError error; bool token_error; };
    const std::vector<Case> cases{
        {"401 without excerpt", LocalApiError::backend(details(401, std::nullopt)), true},
        {"403 saying the token is invalid in capitals",
         LocalApiError::backend(details(403, "SETUP RUN COMPANION TOKEN IS INVALID")), true},
        {"422 saying the token expired", LocalApiError::backend(details(422, "the setup run companion token expired")),
         true},
        {"403 saying something else", LocalApiError::backend(details(403, "forbidden")), false},
        {"500 without excerpt", LocalApiError::backend(details(500, std::nullopt)), false},
        {"a time-out", LocalApiError::timed_out("setup run companion token expired"), false},
        {"a local error", LocalApiError(LocalApiErrorKind::SetupRunConnectionMissing), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_setup_run_token_auth_error(c.error), c.token_error) << c.name;
}

TEST_F(SetupRunCredentialsTest, RefreshStoresTheNewTokenAndBinding) {
    struct Case {
        const char* name;
        std::string answer;
        // The id the new binding must carry. A missing, null or blank id in the answer keeps the
        // given "run/1", while " run_2 " is trimmed and replaces it with "run_2".
        std::string want_id;
    };
    const std::vector<Case> cases{
        {"no setup_run_id", kRefreshed, "run/1"},
        {"null setup_run_id", R"({"setup_run_id":null,"setup_run_token":"new-token","expires_at":"2026-05-01T00:00:00Z"})",
         "run/1"},
        {"blank setup_run_id", R"({"setup_run_id":"  ","setup_run_token":"new-token","expires_at":"2026-05-01T00:00:00Z"})",
         "run/1"},
        {"padded setup_run_id",
         R"({"setup_run_id":" run_2 ","setup_run_token":"new-token","expires_at":"2026-05-01T00:00:00Z","x":1})",
         "run_2"},
    };
    store_device();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the old token back each round; otherwise the "new-token" stored by the previous
        // case would satisfy the check below even if this refresh saved nothing.
        store_token("old-token");
        backend.clear_requests();
        backend.route("POST", refresh_path("run/1"), FakeReply::json(c.answer));
        auto given = binding("run/1");
        // The two extra slashes must not end up in the request: the path checked below still
        // starts with a single one.
        auto got = refresh_setup_run_token_via_device_secret(backend.base_url() + "//", given);
        ASSERT_TRUE(got) << got.error().debug();
        EXPECT_EQ(got->token, "new-token");
        // Copying the given binding and changing two fields means the comparison also proves that
        // machine id, claim code and base URL survive. The base stays as it was in the binding,
        // without the slashes passed in the call.
        auto want = given;
        want.setup_run_id = c.want_id;
        want.setup_run_token_expires_at = "2026-05-01T00:00:00Z";
        EXPECT_EQ(got->connection, want);
        EXPECT_EQ(stored_connection(), want);
        EXPECT_EQ(stored_token(), "new-token");

        auto seen = backend.requests();
        ASSERT_EQ(seen.size(), 1u);
        // Written out rather than built with refresh_path(), so the encoding of "run/1" to
        // "run%2F1" is checked against a literal and not against the helper that produces it.
        EXPECT_EQ(seen[0].path, "/api/v1/setup-runs/run%2F1/local-client/refresh");
        EXPECT_EQ(seen[0].body, R"({"device_id":"dev_1","device_secret":"device-secret"})");
        // The device secret alone authenticates a refresh; the old setup-run token is not sent
        // along.
        EXPECT_EQ(seen[0].header(kSetupRunTokenHeader), nullptr);
        EXPECT_EQ(*seen[0].header("Accept"), "application/json");
    }
}

// The new token and binding may be stored only after a complete answer. Whether the refresh stops
// before the request or at the answer, what was held before must still be there.
TEST_F(SetupRunCredentialsTest, ARefreshThatFailsKeepsTheOldTokenAndBinding) {
    struct Case {
        const char* name;
        // Runs after the reset in the loop, so a case adds only what it needs to get as far as its
        // own failure.
        std::function<void()> arrange;
        std::optional<std::string> base;
        LocalApiErrorKind kind;
        // False means the refresh must stop locally with no request sent. True means exactly one
        // request, so a refused refresh is not repeated.
        bool reaches_backend;
    };
    auto write_device = [&](const std::string& text) { std::ofstream(support() / "device.json") << text; };
    // Missing device data and unreadable device data are kept apart: the first gives
    // SetupRunConnectionMissing, the second StatePoisoned. In the base URL case the device is
    // complete, so only the base can be what stops the call.
    const std::vector<Case> cases{
        {"no device binding", [] {}, backend.base_url(), LocalApiErrorKind::SetupRunConnectionMissing, false},
        {"no device secret", [&] { store_device(false); }, backend.base_url(), LocalApiErrorKind::SetupRunConnectionMissing,
         false},
        {"device.json unreadable", [&] { write_device("{ not json"); }, backend.base_url(),
         LocalApiErrorKind::StatePoisoned, false},
        {"an untrusted base URL", [&] { store_device(); }, std::string("https://evil.example"),
         LocalApiErrorKind::NetworkUnavailable, false},
        {"the backend refuses", [&] {
             store_device();
             backend.route("POST", refresh_path(), FakeReply::json(R"({"error":"nope"})", 401));
         }, backend.base_url(), LocalApiErrorKind::Backend, true},
        {"an answer without a token", [&] {
             // The request is answered, but without setup_run_token there is nothing to store, and
             // that counts as a Backend error.
             store_device();
             backend.route("POST", refresh_path(), FakeReply::json(R"({"expires_at":"x"})"));
         }, backend.base_url(), LocalApiErrorKind::Backend, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both halves of the device go, since an earlier case may have left them. Removing a file
        // that is not there just returns false, so the first round passes as well.
        fs::remove(support() / "device.json");
        (void)core::KeychainSecretStore(core::kRelayDeviceSecretAccount).delete_secret();
        store_token("old-token");
        ASSERT_TRUE(core::FileConnectionStore().save(binding()));
        backend.clear_requests();
        c.arrange();
        auto got = refresh_setup_run_token_via_device_secret(c.base, binding());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), c.kind) << got.error().debug();
        EXPECT_EQ(backend.requests().size(), c.reaches_backend ? 1u : 0u);
        EXPECT_EQ(stored_token(), "old-token");
        EXPECT_EQ(stored_connection(), binding());
        // Error text may reach logs or a user, so the secret must not appear in it.
        EXPECT_THAT(got.error().to_string(), Not(HasSubstr("device-secret")));
    }
}

// This call takes no arguments: run id and base URL come from connection.json. The three steps go
// from no file, through one that does not parse, to a valid one saved over it.
TEST_F(SetupRunCredentialsTest, TheStoredConnectionIsRefreshedAgainstItsOwnBase) {
    EXPECT_EQ(refresh_setup_run_token_for_persisted_connection().error().kind(),
              LocalApiErrorKind::SetupRunConnectionMissing);
    std::ofstream(support() / "connection.json") << "{ broken";
    EXPECT_EQ(refresh_setup_run_token_for_persisted_connection().error().kind(), LocalApiErrorKind::StatePoisoned);

    ASSERT_TRUE(core::FileConnectionStore().save(binding()));
    store_device();
    backend.route("POST", refresh_path(), FakeReply::json(kRefreshed));
    auto refreshed = refresh_setup_run_token_for_persisted_connection();
    ASSERT_TRUE(refreshed) << refreshed.error().debug();
    EXPECT_EQ(stored_token(), "new-token");
    EXPECT_EQ(stored_connection()->setup_run_token_expires_at, "2026-05-01T00:00:00Z");
}

// With no base URL and no device stored, the first call can succeed only by returning the held
// token. Once that token is deleted, the second can succeed only through a refresh, which is why
// one request is expected.
TEST_F(SetupRunCredentialsTest, TheStoredTokenIsUsedOrRenewed) {
    store_token("held-token");
    auto held = setup_run_token_for_connection(std::nullopt, binding());
    ASSERT_TRUE(held);
    EXPECT_EQ(held->token, "held-token");
    EXPECT_TRUE(backend.requests().empty());

    (void)core::KeychainSecretStore(core::kSetupRunTokenAccount).delete_secret();
    store_device();
    backend.route("POST", refresh_path(), FakeReply::json(kRefreshed));
    auto renewed = setup_run_token_for_connection(backend.base_url(), binding());
    ASSERT_TRUE(renewed) << renewed.error().debug();
    EXPECT_EQ(renewed->token, "new-token");
    EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(SetupRunCredentialsTest, DisconnectRefreshesOnceOnA401Only) {
    struct Case {
        const char* name;
        std::vector<FakeReply> disconnects;
        bool device;
        std::optional<LocalApiErrorKind> error;  // none: success
        std::vector<std::string> calls;          // paths in order
        std::vector<std::string> tokens;         // the token header of each disconnect
    };
    const std::string d = disconnect_path(), r = refresh_path();
    // The trace for "401, refresh, answered" is disconnect with old-token, refresh, disconnect
    // with new-token. A second 401 ends it, so there are never two refreshes. Wording does not
    // matter here: a 403 that says the token expired is returned as it is. Without a relay device
    // the refresh fails before sending, and its SetupRunConnectionMissing replaces the 401.
    const std::vector<Case> cases{
        {"answered at once", {FakeReply::json(kDisconnected)}, true, std::nullopt, {d}, {"old-token"}},
        {"401, refresh, answered", {FakeReply::json("{}", 401), FakeReply::json(kDisconnected)}, true, std::nullopt,
         {d, r, d}, {"old-token", "new-token"}},
        {"401 twice", {FakeReply::json("{}", 401)}, true, LocalApiErrorKind::Backend, {d, r, d},
         {"old-token", "new-token"}},
        {"403 that says the token expired is not retried",
         {FakeReply::json(R"({"message":"Setup run companion token expired"})", 403)}, true, LocalApiErrorKind::Backend,
         {d}, {"old-token"}},
        {"401 on a machine without a relay device", {FakeReply::json("{}", 401)}, false,
         LocalApiErrorKind::SetupRunConnectionMissing, {d}, {"old-token"}},
        {"client_disconnected as text",
         {FakeReply::json(
             R"({"setup_run_id":"run_1","run_status":"x","client_disconnected":"true","disconnected_at":"t"})")},
         true, LocalApiErrorKind::Backend, {d}, {"old-token"}},
        {"503", {FakeReply::json(R"({"error":"maintenance"})", 503)}, true, LocalApiErrorKind::Backend, {d},
         {"old-token"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the file is removed; the device secret saved by earlier rounds stays. The case
        // without a relay device therefore rests on the missing device.json.
        fs::remove(support() / "device.json");
        if (c.device) store_device();
        backend.clear_requests();
        backend.route("POST", d, c.disconnects);
        // Routed in every case, so a refresh that should not happen shows up in the list of calls.
        backend.route("POST", r, FakeReply::json(kRefreshed));
        auto got = disconnect_setup_run_with_refresh(backend.base_url(), binding(), "old-token");
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), *c.error) << got.error().debug();
        } else {
            ASSERT_TRUE(got) << got.error().debug();
            EXPECT_EQ(got->setup_run_id, "run_1");
            EXPECT_EQ(got->disconnected_at, "2026-04-02T00:00:00Z");
        }
        std::vector<std::string> calls, tokens;
        for (const auto& seen : backend.requests()) {
            calls.push_back(seen.path);
            if (seen.path == d) {
                ASSERT_NE(seen.header(kSetupRunTokenHeader), nullptr);
                tokens.push_back(*seen.header(kSetupRunTokenHeader));
                // Checked for each disconnect, so the retry has to repeat the same body and differ
                // only in its token.
                EXPECT_EQ(seen.body, R"({"reason":"logout"})");
            }
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(tokens, c.tokens);
    }
}

TEST_F(SetupRunCredentialsTest, ASetupRunCallKeepsItsOwnRejectionWithoutARelayDevice) {
    SetupRunCredentials credentials{"old-token", binding()};
    int calls = 0;
    auto rejected = [&](const SetupRunCredentials&) -> std::expected<int, LocalApiError> {
        ++calls;
        return std::unexpected(LocalApiError::backend(details(403, "setup run companion token is invalid")));
    };
    // Unlike the disconnect, this wrapper hands back the call's own rejection when no refresh is
    // possible, so the caller sees what the backend said and not that a device is missing.
    auto got = call_setup_run_with_refresh(backend.base_url(), credentials, rejected);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), LocalApiErrorKind::Backend);
    EXPECT_EQ(calls, 1);

    // With a relay device the token is renewed, the call made once more, and
    // the new credentials stay with the caller.
    store_device();
    backend.route("POST", refresh_path(), FakeReply::json(kRefreshed));
    std::vector<std::string> used;
    auto second_time_lucky = [&](const SetupRunCredentials& c) -> std::expected<int, LocalApiError> {
        used.push_back(c.token);
        if (used.size() == 1) return std::unexpected(LocalApiError::backend(details(401, std::nullopt)));
        return 7;
    };
    auto retried = call_setup_run_with_refresh(backend.base_url(), credentials, second_time_lucky);
    ASSERT_TRUE(retried) << retried.error().debug();
    EXPECT_EQ(used, (std::vector<std::string>{"old-token", "new-token"}));
    // The credentials are passed by reference and updated in place, so the caller's next call
    // starts with the renewed token.
    EXPECT_EQ(credentials.token, "new-token");
}

TEST_F(SetupRunCredentialsTest, AFinishedRunIsForgottenOnlyWhereItIsStillTheCurrentOne) {
    struct Case {
        const char* name;
        std::optional<std::string> stored_base;  // none: no connection.json
        std::string stored_token;
        // The two are decided separately. The file goes when its binding matches the finished run
        // and base URL; the token goes only if, besides that, it still equals the one the run
        // used. So "newer-token" stays although its binding is removed.
        bool file_removed, token_removed;
    };
    const std::string base = backend.base_url();
    const std::vector<Case> cases{
        {"the same run and token", base, "used-token", true, true},
        {"a token refreshed meanwhile", base, "newer-token", true, false},
        {"another base URL", std::string("http://localhost:1"), "used-token", false, false},
        {"no stored binding", std::nullopt, "used-token", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(support() / "connection.json");
        if (c.stored_base) {
            auto stored = binding();
            stored.api_base_url = *c.stored_base;
            ASSERT_TRUE(core::FileConnectionStore().save(stored));
        }
        store_token(c.stored_token);
        LocalDaemon daemon("control-token");
        daemon.with_connection(binding());

        ASSERT_TRUE(clear_setup_run_connection_if_current(daemon, binding(), "used-token"));
        // In the case without a stored binding this expects no file, whatever file_removed says.
        EXPECT_EQ(fs::exists(support() / "connection.json"), c.stored_base && !c.file_removed);
        EXPECT_EQ(stored_token().has_value(), !c.token_removed);
        // The daemon state's binding of that run is gone in every case.
        auto held = daemon.clear_setup_run_for_authorized_client_if_matches("run_1", base);
        ASSERT_TRUE(held);
        EXPECT_FALSE(*held);
    }

    // When connection.json cannot be read, it is unknown whether the run is still current, so
    // nothing may be forgotten: neither the token nor the daemon's binding.
    std::ofstream(support() / "connection.json") << "{ broken";
    store_token("used-token");
    LocalDaemon daemon("control-token");
    daemon.with_connection(binding());
    auto broken = clear_setup_run_connection_if_current(daemon, binding(), "used-token");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), LocalApiErrorKind::StatePoisoned);
    EXPECT_EQ(stored_token(), "used-token");
    // The probe itself clears the binding when it matches, so it has to come last.
    auto still = daemon.clear_setup_run_for_authorized_client_if_matches("run_1", base);
    EXPECT_TRUE(still && *still) << "the daemon state lost its binding";
}

}  // namespace
}  // namespace krelo::service
