// The sign-out ("auth_reset") and the "account" answer over the socket of the
// real daemon, with the bindings and secrets stored in its support directory;
// the cloud sign-out through `krelo logout` against the fake backend.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "krelo-core/account_store.h"
#include "krelo-core/platform/keychain.h"
#include "krelo-core/token_store.h"
#include "protocol/account_records.h"
#include "protocol/codec.h"
#include "protocol/json/reader.h"
#include "support/daemon_process.h"
#include "support/fake_backend.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;
namespace p = krelo::protocol;
using p::json::Value;
using krelo::testing::DaemonProcess;

// Each name serves twice: as a file name under secrets/ and as the account of a Keychain item.
// local_state() writes the two file paths out again, so a new name has to be added there as well.
const char* const kSecretAccounts[] = {"setup-run-token", "relay-device-secret"};

// Creates missing parent folders and replaces an existing file. The unnamed stream is closed at
// the end of its statement, so the text is written out before the permissions are narrowed to the
// owner.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// The defaults describe a fully connected machine, so a case written as {} has everything stored
// and the others name only what they change. The default base URL is one the daemon refuses to
// contact, so the tests that do reach a backend set their own.
struct Stored {
    bool connection = true;
    bool secrets = true;
    std::string api_base_url = "https://api.example.test";
};

// A connected machine: bindings, per-source state files and, when asked, both
// secrets as the file mirror and as the Keychain stand-in's items.
void store_connected_machine(const DaemonProcess& daemon, Stored what) {
    const fs::path support = daemon.support_dir();
    p::LocalAccountBinding account;
    account.state = p::LocalAccountState::Connected;
    account.user = p::LocalAccountUser{"usr_1", "a@example.test", std::nullopt};
    account.organization = p::LocalAccountOrganization{"org_1", "Org"};
    write_file(support / "account.json", p::to_pretty_json(account));
    if (what.connection) {
        krelo::core::LocalConnectionBinding c;
        // The cloud tests have this id in their request paths, see kDisconnectPath, and expect it
        // back as setup_run_id.
        c.setup_run_id = "run_1";
        c.setup_run_token_expires_at = "2026-04-01T00:00:00Z";
        c.api_base_url = what.api_base_url;
        write_file(support / "connection.json", p::to_pretty_json(c));
    }
    write_file(support / "device.json", R"({"device_id":"dev_1","machine_id":null,"sources":["codex","pi"]})");
    krelo::core::LocalSourceState first_seen;
    first_seen.first_seen_at = "2026-01-02T03:04:05Z";
    for (const char* source : {"codex", "claude_code"})
        write_file(support / "sources" / krelo::core::source_state_file_name(source), p::to_pretty_json(first_seen));
    if (what.secrets) {
        fs::create_directories(support / "secrets");
        fs::permissions(support / "secrets", fs::perms::owner_all);
        krelo::platform::FileKeychain keychain(support / "keychain");
        for (const char* acct : kSecretAccounts) {
            write_file(support / "secrets" / acct, "stored-secret");
            // An ASSERT leaves only this helper, not the test that called it. A failed add is
            // reported, but the test goes on with an incomplete machine.
            ASSERT_EQ(keychain.add_generic_password(krelo::core::kKeychainService, acct, "stored-secret"),
                      krelo::platform::kKeychainOk);
        }
    }
}

// Everything the sign-out may remove, each with whether it is there.
std::vector<std::pair<std::string, bool>> local_state(const DaemonProcess& daemon) {
    // The list has nine entries in a fixed order, seven files and two Keychain items. Absent
    // things are listed with false instead of being left out, so two snapshots can be compared
    // with == to show that nothing changed.
    const fs::path support = daemon.support_dir();
    std::vector<std::pair<std::string, bool>> out;
    for (const char* file : {"account.json", "connection.json", "device.json", "sources/codex-state.json",
                             "sources/claude_code-state.json", "secrets/setup-run-token", "secrets/relay-device-secret"})
        out.emplace_back(file, fs::exists(support / file));
    // Opens the same folder that store_connected_machine() fills, so the items are looked up where
    // they were put.
    krelo::platform::FileKeychain keychain(support / "keychain");
    for (const char* acct : kSecretAccounts)
        out.emplace_back(std::string("keychain item ") + acct,
                         keychain.find_generic_password(krelo::core::kKeychainService, acct).status ==
                             krelo::platform::kKeychainOk);
    return out;
}

// Stops at the first entry still present and names it in a failure of its own, since the caller's
// EXPECT_TRUE could only say that the result was false.
bool nothing_left(const std::vector<std::pair<std::string, bool>>& state) {
    for (const auto& [name, present] : state)
        if (present) {
            ADD_FAILURE() << name << " is still there";
            return false;
        }
    return true;
}

// One exchange; the answer parsed (a null value when it is not JSON).
Value ask(const DaemonProcess& daemon, const std::string& command_and_fields, const std::optional<std::string>& token) {
    // The request is put together as text: command_and_fields holds members without the outer
    // braces. With the token abc and "command":"status" it becomes
    // {"request_id":"r1","protocol_version":15,"token":"abc","command":"status"}. Without a token
    // the field is left out altogether, which is a different case from a wrong token.
    std::string text = R"({"request_id":"r1","protocol_version":15,)";
    if (token) text += R"("token":")" + *token + R"(",)";
    auto answer = p::json::parse(daemon.request(text + command_and_fields + "}"));
    EXPECT_TRUE(answer.has_value());
    return answer ? *answer : Value();
}
// Sends the daemon's current control token, for the exchanges that are meant to pass
// authentication.
Value ask(const DaemonProcess& daemon, const std::string& command_and_fields) {
    return ask(daemon, command_and_fields, daemon.control_token());
}

// Gives an empty string when the answer has no error object, so it can be streamed into an
// assertion message whatever the answer was. When there is an error, the named field must exist in
// it.
std::string error_field(const Value& answer, const char* name) {
    const Value* error = answer.find("error");
    return error && error->is_object() ? error->find(name)->as_string() : "";
}

TEST(AuthReset, LocalOnlyRemovesEveryBindingAndSecret) {
    struct Case {
        const char* name;
        Stored stored;
    };
    // The second and third cases leave out part of what a sign-out removes. Missing secrets or a
    // missing connection must not make a local sign-out fail.
    const Case cases[] = {
        {"everything stored", {}},
        {"secrets already absent", {.connection = true, .secrets = false}},
        {"no connection", {.connection = false, .secrets = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonProcess daemon;
        store_connected_machine(daemon, c.stored);
        ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
        const Value before = ask(daemon, R"("command":"status")");
        // Makes the later check for an empty source list mean something: the daemon did report
        // sources before the sign-out.
        ASSERT_FALSE(before.find("payload")->find("sources")->as_array().empty());

        const Value answer = ask(daemon, R"("command":"auth_reset","local_only":true)");
        ASSERT_TRUE(answer.find("ok")->as_bool()) << error_field(answer, "message");
        const Value& r = *answer.find("payload");
        EXPECT_EQ(r.find("message")->find("code")->as_string(), "local_disconnect_complete");
        EXPECT_EQ(r.find("message")->find("text")->as_string(),
                  "Local Krelo credentials were cleared without changing cloud state.");
        EXPECT_TRUE(r.find("local_only")->as_bool());
        EXPECT_FALSE(r.find("cloud_disconnected")->as_bool());
        // These two fields come from the backend's disconnect record, so a local sign-out leaves
        // them out. CloudSignOut expects both to be filled.
        EXPECT_EQ(r.find("setup_run_id"), nullptr);
        EXPECT_EQ(r.find("disconnected_at"), nullptr);
        EXPECT_EQ(r.find("account")->find("state")->as_string(), "not_connected");
        EXPECT_TRUE(r.find("account")->find("user")->is_null());
        // The answer holds both sides of the change: account is the state after the sign-out, and
        // removed_account is the binding as it was before.
        EXPECT_EQ(r.find("removed_account")->find("state")->as_string(), "connected");
        EXPECT_EQ(r.find("removed_account")->find("user")->find("id")->as_string(), "usr_1");
        EXPECT_TRUE(nothing_left(local_state(daemon)));

        // Asks the running daemon again, because removing the files is not enough: the state it
        // answers from must have been reset too.
        const Value status = ask(daemon, R"("command":"status")");
        EXPECT_EQ(status.find("payload")->find("account")->find("state")->as_string(), "not_connected");
        EXPECT_TRUE(status.find("payload")->find("sources")->as_array().empty());
        EXPECT_EQ(ask(daemon, R"("command":"account")").find("payload")->find("state")->as_string(), "not_connected");

        // A second sign-out finds nothing to remove and still succeeds.
        const Value again = ask(daemon, R"("command":"auth_reset","local_only":true)");
        ASSERT_TRUE(again.find("ok")->as_bool()) << error_field(again, "message");
        EXPECT_TRUE(again.find("payload")->find("removed_account")->is_null());
        EXPECT_THAT(daemon.stderr_text(), Not(HasSubstr("stored-secret")));
    }
}

// Each refusal must come before the first removal. The test therefore compares a snapshot of the
// whole local state taken before the request with one taken after it, and then asks the daemon
// whether it still reports the account as connected.
TEST(AuthReset, RefusedSignOutsLeaveEverythingInPlace) {
    struct Case {
        const char* name;
        Stored stored;
        std::string request;
        bool right_token;
        const char* code;
        const char* message;
    };
    // Two cases share this text, and they hold it as a plain pointer from c_str(). The string must
    // therefore outlive the cases and stay unchanged while they are in use.
    const std::string logout =
        "invalid local control request: logout requires an active Krelo cloud connection; use --local-only only to "
        "clear local state without updating Krelo";
    const Case cases[] = {
        {"cloud sign-out without a connection", {.connection = false, .secrets = true},
         R"("command":"auth_reset")", true, "invalid_request", logout.c_str()},
        {"cloud sign-out without the setup-run token", {.connection = true, .secrets = false},
         R"("command":"auth_reset","local_only":false)", true, "invalid_request", logout.c_str()},
        // The stored base URL is not a trusted one: nothing is sent anywhere.
        {"cloud sign-out to an untrusted backend", {}, R"("command":"auth_reset")", true, "network_unavailable",
         "network unavailable"},
        {"wrong token", {}, R"("command":"auth_reset","local_only":true)", false, "local_auth_failed",
         "local daemon authentication failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonProcess daemon;
        store_connected_machine(daemon, c.stored);
        ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
        // Taken after the start, so that anything the daemon does to these files while starting is
        // not counted as an effect of the sign-out.
        const auto before = local_state(daemon);

        // The wrong token is the right one with an "x" added, so it differs only in its last
        // character and its length.
        const Value answer = ask(daemon, c.request, c.right_token ? daemon.control_token() : daemon.control_token() + "x");
        EXPECT_FALSE(answer.find("ok")->as_bool());
        EXPECT_EQ(error_field(answer, "code"), c.code);
        EXPECT_EQ(error_field(answer, "message"), c.message);
        EXPECT_EQ(local_state(daemon), before);
        // Uses the right token even in the wrong-token case, since it is the daemon's state that
        // is being checked here.
        const Value account = ask(daemon, R"("command":"account")");
        EXPECT_EQ(account.find("payload")->find("state")->as_string(), "connected");
    }
}

TEST(AuthReset, AStoreThatCannotBeResetEndsTheSignOutAfterWhatWasDone) {
    DaemonProcess daemon;
    store_connected_machine(daemon, {});
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    // Broken after start-up, which would refuse it.
    write_file(daemon.support_dir() / "connection.json", "{ not json");

    const Value answer = ask(daemon, R"("command":"auth_reset","local_only":true)");
    EXPECT_FALSE(answer.find("ok")->as_bool());
    EXPECT_EQ(error_field(answer, "code"), "internal");
    EXPECT_EQ(error_field(answer, "message"), "daemon state lock is poisoned");
    // The account binding went first and stays removed; nothing after the failure ran.
    const auto state = local_state(daemon);
    // One comparison covers both directions: account.json must be absent, and for every other name
    // the right side is true, so that entry must still be present.
    for (const auto& [name, present] : state) EXPECT_EQ(present, name != "account.json") << name;
    // The file is gone, but the daemon still answers "connected": its answer does not come from
    // account.json, and the sign-out ended before that state was reset.
    EXPECT_EQ(ask(daemon, R"("command":"account")").find("payload")->find("state")->as_string(), "connected");
}

TEST(AuthReset, AccountAnswersTheBindingToTheTokenHolderOnly) {
    DaemonProcess daemon;
    store_connected_machine(daemon, {});
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    const Value answer = ask(daemon, R"("command":"account")");
    ASSERT_TRUE(answer.find("ok")->as_bool()) << error_field(answer, "message");
    const Value& account = *answer.find("payload");
    EXPECT_EQ(account.find("state")->as_string(), "connected");
    EXPECT_EQ(account.find("user")->find("id")->as_string(), "usr_1");
    EXPECT_EQ(account.find("user")->find("email")->as_string(), "a@example.test");
    EXPECT_EQ(account.find("organization")->find("name")->as_string(), "Org");
    // The key must be there with a null value. If it were absent, find would give a null pointer
    // and this line would not be a valid check.
    EXPECT_TRUE(account.find("message")->is_null());

    struct Case {
        const char* name;
        std::optional<std::string> token;
        const char* code;
    };
    // The two refusals have different codes: a token that does not match is local_auth_failed,
    // while a request without one is local_client_not_trusted.
    const Case cases[] = {
        {"wrong token", daemon.control_token() + "x", "local_auth_failed"},
        {"no token", std::nullopt, "local_client_not_trusted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Value refused = ask(daemon, R"("command":"account")", c.token);
        EXPECT_FALSE(refused.find("ok")->as_bool());
        EXPECT_EQ(error_field(refused, "code"), c.code);
        const Value* payload = refused.find("payload");
        // A refusal may leave the payload out or send it as null. What matters is that no account
        // data comes with the error.
        EXPECT_TRUE(payload == nullptr || payload->is_null());
    }
}

// `krelo ARGS` against the daemon's socket, with exactly the daemon's support
// directory and home.
krelo::testing::ProgramRun run_krelo(const DaemonProcess& daemon, const std::vector<std::string>& args) {
    return krelo::testing::run_program(krelo::testing::krelo_client_program(), args,
                                       {{"HOME", (daemon.root() / "home").string()},
                                        {"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", daemon.support_dir().string()},
                                        {"KRELO_SERVICE_SOCKET", daemon.socket_path().string()},
                                        {"PATH", "/usr/bin:/bin"}},
                                       daemon.root());
}

// Must fit the stored connection: run_1 is the setup_run_id that store_connected_machine() writes.
const std::string kDisconnectPath = "/api/v1/setup-runs/run_1/local-client/disconnect";
// A complete disconnect record. Its setup_run_id and disconnected_at are passed on in the client's
// answer, where the test looks for the same values.
const std::string kDisconnected =
    R"({"setup_run_id":"run_1","run_status":"abandoned","client_disconnected":true,"disconnected_at":"2026-04-02T03:04:05Z"})";

TEST(CloudSignOut, DisconnectsAtTheBackendThenRemovesEverythingLocal) {
    using krelo::testing::FakeReply;
    struct Case {
        const char* name;
        std::vector<FakeReply> disconnects;
        std::vector<std::string> calls;   // paths the backend sees, in order
        std::vector<std::string> tokens;  // the setup-run token of each disconnect
    };
    const std::string refresh = "/api/v1/setup-runs/run_1/local-client/refresh";
    // In the second case the first disconnect, sent with stored-secret, gets a 401 saying the
    // token expired. A refresh then brings renewed-token, and the disconnect is sent again with
    // it. That makes three calls but two tokens, because tokens are noted for disconnects only.
    const Case cases[] = {
        {"answered at once", {FakeReply::json(kDisconnected)}, {kDisconnectPath}, {"stored-secret"}},
        {"an expired token is refreshed once",
         {FakeReply::json(R"({"message":"setup run companion token expired"})", 401), FakeReply::json(kDisconnected)},
         {kDisconnectPath, refresh, kDisconnectPath},
         {"stored-secret", "renewed-token"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krelo::testing::FakeBackend backend;
        backend.route("POST", kDisconnectPath, c.disconnects);
        // Set for both cases, although the first must not use it. A needless refresh there would
        // show up as an extra path in the list of calls.
        backend.route("POST", refresh,
                      FakeReply::json(R"({"setup_run_token":"renewed-token","expires_at":"2026-06-01T00:00:00Z"})"));
        DaemonProcess daemon;
        // The address is known only once the fake backend exists, so it is filled in here and not
        // in the table of cases.
        store_connected_machine(daemon, {.api_base_url = backend.base_url()});
        ASSERT_TRUE(daemon.start()) << daemon.stderr_text();

        const auto run = run_krelo(daemon, {"logout", "--json"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        auto answer = p::json::parse(run.out);
        ASSERT_TRUE(answer && answer->is_object()) << run.out;
        EXPECT_EQ(answer->find("message")->find("code")->as_string(), "cloud_disconnect_complete");
        EXPECT_EQ(answer->find("message")->find("text")->as_string(), "This Mac was disconnected from Krelo.");
        EXPECT_FALSE(answer->find("local_only")->as_bool());
        EXPECT_TRUE(answer->find("cloud_disconnected")->as_bool());
        EXPECT_EQ(answer->find("setup_run_id")->as_string(), "run_1");
        EXPECT_EQ(answer->find("disconnected_at")->as_string(), "2026-04-02T03:04:05Z");
        EXPECT_EQ(answer->find("removed_account")->find("state")->as_string(), "connected");
        EXPECT_TRUE(nothing_left(local_state(daemon)));

        std::vector<std::string> calls, tokens;
        for (const auto& seen : backend.requests()) {
            calls.push_back(seen.path);
            // The refresh counts as a call, but the body and token checks below apply to
            // disconnects only.
            if (seen.path != kDisconnectPath) continue;
            EXPECT_EQ(seen.body, R"({"reason":"logout"})");
            const std::string* token = seen.header("X-Krelo-Setup-Run-Token");
            // A missing header is noted as an empty string, so the lists still line up and the
            // comparison below shows which disconnect lacked its token.
            tokens.push_back(token ? *token : "");
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(tokens, c.tokens);
        // Both tokens are looked for in both cases, in the daemon's log as well as in what the
        // client printed.
        for (std::string_view secret : {"stored-secret", "renewed-token"}) {
            EXPECT_THAT(daemon.stderr_text(), Not(HasSubstr(secret)));
            EXPECT_THAT((run.out + run.err), Not(HasSubstr(secret)));
        }
        const Value account = ask(daemon, R"("command":"account")");
        EXPECT_EQ(account.find("payload")->find("state")->as_string(), "not_connected");
    }
}

// The local removal must wait for a valid disconnect record from the backend. The four cases are
// the ways in which it can fail to arrive: a server error, a rejection, an answer of the wrong
// shape and no connection at all. Each has its own exit status, code and message, and each must
// leave the files, the Keychain items and the connected account as they were.
TEST(CloudSignOut, ABackendFailureLeavesEveryFileInPlace) {
    using krelo::testing::FakeReply;
    struct Case {
        const char* name;
        std::optional<FakeReply> reply;  // none: nothing listens
        int exit_status;
        const char* code;
        const char* message;
    };
    // The third reply has the right setup_run_id but lacks the other fields of kDisconnected, so a
    // matching id alone must not count as a disconnect.
    const Case cases[] = {
        {"503", FakeReply::json(R"({"error":"maintenance"})", 503), 16, "backend_unavailable",
         "Krelo is temporarily unavailable, so logout did not clear local credentials. Retry or use `krelo logout "
         "--local-only` only to clear local state."},
        {"403", FakeReply::json(R"({"error":"forbidden"})", 403), 15, "backend_rejected",
         "Krelo rejected the cloud logout for this Mac. Sign in from the Krelo app or use `krelo logout --local-only` "
         "only to clear local state."},
        {"an answer that is not the disconnect record", FakeReply::json(R"({"setup_run_id":"run_1"})"), 17,
         "backend_response_unexpected",
         "Krelo returned an unexpected logout response, so local credentials were not cleared."},
        {"nothing listening", std::nullopt, 14, "backend_unreachable",
         "Krelo is unreachable, so logout did not clear local credentials. Retry when online or use `krelo logout "
         "--local-only` only to clear local state."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krelo::testing::FakeBackend backend;
        if (c.reply) backend.route("POST", kDisconnectPath, *c.reply);
        // With no reply set, the stored URL points to a loopback port on which nothing listens, so
        // the connection itself fails. The fake backend still exists in that case, but it is not
        // the address used.
        const std::string base = c.reply ? backend.base_url()
                                         : "http://127.0.0.1:" + std::to_string(krelo::testing::closed_loopback_port());
        DaemonProcess daemon;
        store_connected_machine(daemon, {.api_base_url = base});
        ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
        const auto before = local_state(daemon);

        const auto run = run_krelo(daemon, {"logout", "--json"});
        EXPECT_EQ(run.status, c.exit_status) << run.out << run.err;
        auto answer = p::json::parse(run.out);
        ASSERT_TRUE(answer && answer->is_object()) << run.out;
        const Value* error = answer->find("error");
        ASSERT_TRUE(error && error->is_object()) << run.out;
        EXPECT_EQ(error->find("code")->as_string(), c.code);
        EXPECT_EQ(error->find("message")->as_string(), c.message);
        // The error names the full URL that was tried, base address included, so in the last case
        // it shows the closed port.
        EXPECT_EQ(error->find("details")->find("endpoint")->as_string(), base + kDisconnectPath);
        EXPECT_EQ(local_state(daemon), before);
        EXPECT_EQ(ask(daemon, R"("command":"account")").find("payload")->find("state")->as_string(), "connected");
        // Joins the three outputs, so a single check finds the stored token in the client's
        // output, its errors or the daemon's log.
        EXPECT_THAT((run.out + run.err + daemon.stderr_text()), Not(HasSubstr("stored-secret")));
    }
}

}  // namespace
