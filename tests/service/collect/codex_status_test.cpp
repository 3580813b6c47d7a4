// The Codex collector against a fake codex program and a fake app-server
// speaking the JSON-lines protocol, and its window, credit and account rules.
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "krelo-service/collect/agent_command.h"
#include "krelo-service/collect/codex_credentials.h"
#include "krelo-service/collect/codex_status.h"
#include "krelo-service/collect/codex_usage.h"
#include "krelo-service/collect/plan_identity.h"
#include "protocol/codec.h"
#include "service/collect/fake_agents.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service {
namespace {

using namespace std::chrono_literals;
using krelo::testing::fake_id_token;
using krelo::testing::diagnostic_codes;
using krelo::testing::FakeAgents;
namespace p = protocol;
using p::json::Value;

using krelo::testing::kCaptured;
// A time of its own for the second argument lets NotInstalledWithoutToolOrConfiguration check that
// it ends up in expires_at.
constexpr const char* kExpires = "2026-03-01T12:15:00Z";

// The parse result is dereferenced without a check, so pass only text that is known to parse. Bad
// input has to be tested through the collector instead.
Value json(std::string_view text) { return *parse_agent_json(text); }

// Each test starts from a new set of fake programs, home directory files and settings. A test that
// calls collect several times builds on what its earlier steps left behind.
class CodexStatus : public ::testing::Test {
protected:
    FakeAgents agents;
    void SetUp() override { agents.install("codex"); }
    p::AgentStatusSnapshot collect() { return collect_codex_status(kCaptured, kExpires); }
    // The file is put together as plain text, so an access token with quotes or backslashes would
    // break the JSON. The claims are safe from that, since they pass through fake_id_token first.
    void auth_json(const std::string& id_token_claims, const std::string& access = "at-secret-123") {
        agents.home_file(".codex/auth.json", R"({"tokens":{"access_token":")" + access + R"(","id_token":")" +
                                                 fake_id_token(id_token_claims) + R"("}})");
    }
};

TEST_F(CodexStatus, LoginTextDecidesAccountAndStatus) {
    // The diagnostic member only says whether the login command's own failure is reported first;
    // further diagnostics may follow it in either case.
    struct Case {
        const char* name;
        std::string out;
        int exit_code;
        p::AgentStatusState status;
        p::AgentLoginState login;
        p::AgentStatusConfidence confidence;
        std::optional<std::string> email, plan, product, channel;
        bool diagnostic;
    };
    using S = p::AgentStatusState;
    using L = p::AgentLoginState;
    using C = p::AgentStatusConfidence;
    // The text and the exit status count together: "Not logged in" is a normal reading at exit 0
    // and needs a login at exit 1. Exits 2 and 67 mean signed out even without text, while 3 tells
    // nothing. The address loses its brackets and comma but keeps its capitals; one inside a link,
    // or one whose host has no dot, is not taken.
    const Case cases[] = {
        {"chatgpt login", "Logged in using ChatGPT\n", 0, S::Available, L::SignedIn, C::Medium, {}, {}, {},
         "subscription", false},
        {"signed out, exit 0", "Not logged in\n", 0, S::Available, L::SignedOut, C::Medium, {}, {}, {}, {}, false},
        {"signed out, exit 1", "Not logged in\n", 1, S::AuthRequired, L::SignedOut, C::Medium, {}, {}, {}, {}, true},
        {"exit 2", "", 2, S::AuthRequired, L::SignedOut, C::Medium, {}, {}, {}, {}, true},
        {"exit 67", "", 67, S::AuthRequired, L::SignedOut, C::Medium, {}, {}, {}, {}, true},
        {"exit 3", "", 3, S::Degraded, L::Unknown, C::Unknown, {}, {}, {}, {}, true},
        {"address and plan", "Logged in as <Alice@Example.com>, on the Pro plan\n", 0, S::Available, L::SignedIn,
         C::Medium, "Alice@Example.com", "pro", "chatgpt_pro", "subscription", false},
        {"a link is no address", "see https://x.io/a@b.c and user@localhost\n", 0, S::Degraded, L::Unknown,
         C::Unknown, {}, {}, {}, {}, false},
        {"not UTF-8", "Logged in \xff\n", 0, S::Degraded, L::Unknown, C::Unknown, {}, {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row passes the same error text, also those that succeed, so the rows without a
        // diagnostic show that this text alone does not cause one.
        agents.answer("codex", "login_status", c.out, c.exit_code, "some error");
        auto s = collect();
        EXPECT_EQ(s.status, c.status);
        ASSERT_TRUE(s.account);
        EXPECT_EQ(s.account->login_state, c.login);
        EXPECT_EQ(s.account->confidence, c.confidence);
        EXPECT_EQ(s.account->email, c.email);
        EXPECT_EQ(s.account->plan_type, c.plan);
        EXPECT_EQ(s.account->subscription_product, c.product);
        EXPECT_EQ(s.account->billing_channel, c.channel);
        EXPECT_EQ(s.account->provider, "openai");
        EXPECT_EQ(s.collection_method, p::AgentStatusCollectionMethod::CliText);
        // The test for an empty list has to come first, as indexing an empty vector is undefined.
        // Only the first code is compared, so that the usage probe can add its own without
        // disturbing the row.
        EXPECT_EQ(!diagnostic_codes(s).empty() && diagnostic_codes(s)[0] == "codex_login_status_failed", c.diagnostic);
        if (c.diagnostic && c.exit_code == 1) {
            EXPECT_EQ(s.diagnostics[0].message,
                      "codex login status did not return a usable status. exit 1. stderr redacted");
        }
    }
}

TEST_F(CodexStatus, IdTokenClaimsFillTheAccountAndWorkspaces) {
    // The login command says signed out on purpose. The expectations below show that the token's
    // claims outweigh it, although its failure is still reported among the diagnostics.
    agents.answer("codex", "login_status", "Not logged in\n", 1);
    // The default workspace comes second in the list, so a collector that simply took the first
    // one would report org-a. Only org-a has a plan type of its own.
    const std::string claims =
        R"({"email":"dev@example.com","name":"Private Person","https://api.openai.com/auth":{"chatgpt_plan_type":"Plus",)"
        R"("chatgpt_account_id":"acct-1","organizations":[{"id":"org-a","title":"Side","plan_type":"team"},)"
        R"({"id":"org-b","title":"Main","is_default":true}]}})";
    auth_json(claims);
    auto s = collect();
    EXPECT_EQ(s.status, p::AgentStatusState::Available);
    const auto& a = *s.account;
    EXPECT_EQ(a.login_state, p::AgentLoginState::SignedIn);
    // The claim says Plus; the plan is reported in lower case, and the product is that plan with
    // chatgpt_ before it.
    EXPECT_EQ(a.plan_type, "plus");
    EXPECT_EQ(a.subscription_product, "chatgpt_plus");
    EXPECT_EQ(a.organization_id, "org-b");
    EXPECT_EQ(a.organization_label, "Main");
    EXPECT_EQ(a.account_id, "acct-1");
    EXPECT_EQ(a.email, "dev@example.com");
    // The hashes cover the provider, the kind of identifier and the identifier. An account and an
    // organization are therefore hashed under different kinds, and changing any of the three parts
    // changes the result.
    EXPECT_EQ(a.account_identifier_hash, billing_identity_hash("openai", "account", "acct-1"));
    EXPECT_EQ(a.organization_identifier_hash, billing_identity_hash("openai", "organization", "org-b"));
    // Both an account id and an organization id are known here, and the account id is the one
    // named as evidence.
    EXPECT_EQ(a.billing_identity_evidence, "provider_account_id");
    EXPECT_EQ(a.confidence, p::AgentStatusConfidence::High);
    // The current account, then one workspace that is not the default.
    ASSERT_EQ(s.plan_observations.size(), 2u);
    // This workspace is described by its own plan type, team, and not by the plus of the account.
    // It is marked as not current, so it cannot be mistaken for the login in use.
    const auto& w = s.plan_observations[1];
    EXPECT_EQ(w.evidence_method, "id_token_organization");
    EXPECT_EQ(w.organization_id, "org-a");
    EXPECT_EQ(w.subscription_product, "chatgpt_team");
    EXPECT_EQ(w.billing_channel, "subscription");
    EXPECT_EQ(w.is_current, false);
    EXPECT_EQ(diagnostic_codes(s), (std::vector<std::string>{"codex_login_status_failed", "codex_workspace_memberships_detected"}));
    // Neither token reaches the snapshot, whole or in part, nor the claims
    // beyond the fields taken from them. The account id stays local
    // (redaction removes it before any upload).
    const std::string text = p::to_compact_json(s);
    const std::string id_token = fake_id_token(claims);
    // A token has the form header.payload.signature, and this takes what lies between the first
    // and the last dot. For "h.e30.s" the dots are at 1 and 5, so it starts at 2 and takes 5 - 1 -
    // 1 = 3 characters: "e30".
    const std::string payload = id_token.substr(id_token.find('.') + 1, id_token.rfind('.') - id_token.find('.') - 1);
    // The first 24 characters of the payload catch a token that was shortened rather than left
    // out. The name and the claim key catch claims that were decoded and then copied along as a
    // whole.
    for (const std::string& leak : {std::string("at-secret-123"), id_token, payload, payload.substr(0, 24), claims,
                                    std::string("Private Person"), std::string("chatgpt_plan_type")}) {
        // The trace is cut to 40 characters to keep a failure readable, since a whole token or
        // claims text is long.
        SCOPED_TRACE(leak.substr(0, 40));
        EXPECT_THAT(text, Not(HasSubstr(leak)));
    }
}

// Without the nested auth claim there is no account id and no list of workspaces. The subject then
// serves as the account id with the same evidence and confidence, and no workspace may be made up.
TEST_F(CodexStatus, ClaimsWithoutTheAuthClaimUseTheSubject) {
    auth_json(R"({"sub":"user-9","email":"x@y.io"})");
    auto s = collect();
    EXPECT_EQ(s.account->account_id, "user-9");
    EXPECT_EQ(s.account->billing_identity_evidence, "provider_account_id");
    EXPECT_EQ(s.account->billing_identity_confidence, p::AgentStatusConfidence::High);
    // The loop also passes on an empty list, because the test only demands that no workspace entry
    // appears.
    for (const auto& o : s.plan_observations) EXPECT_NE(o.evidence_method, "id_token_organization");
}

// Whatever is wrong with the file, the collector has to return a normal snapshot with an unknown
// login. It must not hang, crash or use a part of the contents.
TEST_F(CodexStatus, BadCredentialFilesAreNoCredentials) {
    const auto path = agents.home() / ".codex/auth.json";
    // The parent directory is made once up front because mkfifo does not create missing
    // directories.
    std::filesystem::create_directories(path.parent_path());
    // remove_all clears a file, a FIFO and a directory alike, so each shape can be made at an
    // empty path. The form with an error code reports trouble without throwing.
    auto reset = [&] {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    };
    // The long token has 5 << 20 = 5,242,880 characters. The 50,000 open brackets would exhaust
    // the stack of a parser that recurses without a limit. The last two payloads use '=' padding
    // and the characters '+' and '/', which the unpadded base64url encoding of a JWT does not
    // have.
    const std::function<void()> shapes[] = {
        [&] { std::filesystem::create_directories(path); },
        [&] { ::mkfifo(path.c_str(), 0600); },
        [&] { FakeAgents::write(path, R"({"tokens":{"id_token":")" + std::string(5 << 20, 'a') + "\"}}"); },
        [&] { FakeAgents::write(path, "{\"tokens\":{\"id_token\":\"\xff\"}}"); },
        [&] { FakeAgents::write(path, std::string(50000, '[')); },
        [&] { FakeAgents::write(path, R"({"account_id":"only-an-id"})"); },
        [&] { FakeAgents::write(path, R"({"tokens":{"id_token":"h.eyJzdWIiOiJ1MSJ9=.s"}})"); },
        [&] { FakeAgents::write(path, R"({"tokens":{"id_token":"h.e+J/dWIiOiJ1MSJ9.s"}})"); },
    };
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
        SCOPED_TRACE(i);
        reset();
        shapes[i]();
        auto s = collect();
        // No login answer is set up in this test, so a signed-in state here could only have come
        // from the damaged file.
        EXPECT_EQ(s.account->login_state, p::AgentLoginState::Unknown);
        EXPECT_EQ(s.account->account_id, std::nullopt);
    }
    reset();
    FakeAgents::write(path, R"({"account_id":"only-an-id"})");
    // The reader is asked directly this time: an account id without tokens does not count as
    // credentials at all, rather than as credentials with gaps.
    EXPECT_FALSE(read_codex_auth_credentials());
}

TEST_F(CodexStatus, ModelsFromTheListingOrTheConfiguration) {
    agents.answer("codex", "debug_models_--bundled",
                  R"([{"slug":"gpt-5"},{"slug":"o3"},{"slug":"gpt-4.1"},{"slug":"not-a-name"},{"slug":"gpt/x"}])");
    auto s = collect();
    // The names are sorted as text, and the first one becomes both the active and the default
    // model. That is why gpt-4.1 is chosen although the listing begins with gpt-5. The name with a
    // slash and the one that does not look like a model are dropped.
    EXPECT_EQ(s.model->available_models, (std::vector<std::string>{"gpt-4.1", "gpt-5", "o3"}));
    EXPECT_EQ(s.model->active_model, "gpt-4.1");
    EXPECT_EQ(s.model->default_model, "gpt-4.1");

    // A model entry gives its slug, never its display name or description.
    agents.answer("codex", "debug_models_--bundled",
                  R"({"models":[{"slug":"gpt-5","display_name":"GPT-5 model","description":"Our gpt model."},)"
                  R"({"slug":"codex-auto-review","description":"Automatic approval review model for Codex."},)"
                  R"({"slug":7,"display_name":"gpt-seven"},{"family":{"name":"gpt-family"}}]})");
    s = collect();
    // A slug that is a number is not replaced by the display name beside it, so gpt-seven is
    // missing. The name inside a family object does count, and codex-auto-review is dropped
    // despite being a proper string.
    EXPECT_EQ(s.model->available_models, (std::vector<std::string>{"gpt-5", "gpt-family"}));
    EXPECT_EQ(s.model->active_model, "gpt-5");

    // A listing that is not JSON is read line by line. Bullets, backticks and quotes are stripped,
    // gpt-5 is kept once although it appears twice, and "gpt-5/mini" and the bare "o" are not
    // accepted as names.
    agents.answer("codex", "debug_models_--bundled", "- gpt-5\n* `o3`\ngpt-5/mini\no\r\n\"gpt-5\"\n");
    EXPECT_EQ(collect().model->available_models, (std::vector<std::string>{"gpt-5", "o3"}));

    // Only when the listing fails does the model come from the configuration. The commented line
    // stands first in that file, so a search for the bare word model would find gpt-old. A
    // configured model does not fill the list of available ones.
    agents.answer("codex", "debug_models_--bundled", "", 1);
    agents.home_file(".codex/config.toml", "# model = \"gpt-old\"\nmodel = \"gpt-5-codex\"\n[profile]\nx = 1\n");
    s = collect();
    EXPECT_EQ(s.model->active_model, "gpt-5-codex");
    EXPECT_TRUE(s.model->available_models.empty());
    EXPECT_EQ(s.collection_method, p::AgentStatusCollectionMethod::CliText);  // the login command ran

    // The configuration file written above must still be there: it is what makes this result
    // degraded and not "not installed".
    std::filesystem::remove(agents.bin() / "codex");
    s = collect();
    EXPECT_EQ(s.collection_method, p::AgentStatusCollectionMethod::ConfigFile);
    EXPECT_EQ(s.status, p::AgentStatusState::Degraded);
    // Without the program there is no login command that could fail, so the usage probe is the
    // only one to report.
    EXPECT_EQ(diagnostic_codes(s), std::vector<std::string>{"codex_usage_probe_failed"});
    EXPECT_EQ(s.diagnostics[0].message, "Codex CLI was not found for app-server rate-limit collection.");
    ASSERT_TRUE(s.runtime_defaults);
    EXPECT_EQ(s.runtime_defaults->provenance, "config_file");
}

// This is the counterpart to the end of the previous test: with the configuration gone as well,
// nothing points to Codex. The snapshot still carries both times.
TEST_F(CodexStatus, NotInstalledWithoutToolOrConfiguration) {
    std::filesystem::remove(agents.bin() / "codex");
    auto s = collect();
    EXPECT_EQ(s.status, p::AgentStatusState::NotInstalled);
    EXPECT_EQ(s.captured_at, kCaptured);
    EXPECT_EQ(s.expires_at, kExpires);
}

TEST_F(CodexStatus, AppServerWindowsAndCredits) {
    // The second percentage is a string and must be read like a number. The figures are chosen to
    // reach different states: 85 is near the limit and 12 is not, a balance of 5 is low and a
    // count of 0 is exhausted.
    agents.app_server(
        R"({"rateLimits":{"primary":{"usedPercent":85,"windowDurationMins":300,"resetsAt":1767225600},)"
        R"("secondary":{"usedPercent":"12","windowDurationMins":10080},"credits":{"balance":5}},)"
        R"("rateLimitResetCredits":{"availableCount":0}})");
    auto s = collect();
    // This check comes before the figures, so that a mismatch in the exchange is seen first and
    // not only through the values it would spoil.
    EXPECT_EQ(agents.app_server_mismatch(), "");
    EXPECT_EQ(s.collection_method, p::AgentStatusCollectionMethod::AppServer);
    ASSERT_EQ(s.quota_windows.size(), 2u);
    const auto& session = s.quota_windows[0];
    EXPECT_EQ(session.name, "session");
    EXPECT_EQ(session.status, p::AgentQuotaWindowStatus::NearLimit);
    EXPECT_EQ(session.window_seconds, 18000u);
    EXPECT_EQ(session.resets_at, "2026-01-01T00:00:00Z");
    // The answer gives no start, so it is worked out from the reset: 1767225600 is midnight at the
    // start of 2026, and 300 minutes, or 18000 seconds, earlier is 19:00 the day before.
    EXPECT_EQ(session.started_at, "2025-12-31T19:00:00Z");
    EXPECT_EQ(session.left_percent, 15);
    // The primary member becomes session and the secondary one weekly. The member decides the name
    // and not the length, as CreditsAndTheRateLimitObject gets session from a window without a
    // duration.
    EXPECT_EQ(s.quota_windows[1].name, "weekly");
    EXPECT_EQ(s.quota_windows[1].status, p::AgentQuotaWindowStatus::Ok);
    ASSERT_EQ(s.credit_balances.size(), 2u);
    EXPECT_EQ(s.credit_balances[0].status, p::AgentCreditBalanceStatus::Low);
    EXPECT_EQ(s.credit_balances[1].name, "reset_bank");
    EXPECT_EQ(s.credit_balances[1].status, p::AgentCreditBalanceStatus::Exhausted);
    EXPECT_EQ(s.capabilities[1].status, p::AgentCapabilityStatus::Supported);
    EXPECT_EQ(s.capabilities[2].status, p::AgentCapabilityStatus::Supported);
    EXPECT_TRUE(diagnostic_codes(s).empty());
}

TEST_F(CodexStatus, AppServerFailuresBecomeOneDiagnostic) {
    struct Case {
        const char* mode;
        const char* message;
    };
    const Case cases[] = {
        {"error", "Codex app-server rate-limit read failed."},
        {"noresult", "Codex app-server rate-limit read returned no result."},
        {"exit", "Codex app-server ended before answering the rate-limit read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The same usable figures are passed in each mode, so the placeholder window checked below
        // shows that a failed read lets none of them through.
        agents.app_server(R"({"rateLimits":{"primary":{"usedPercent":1}}})", c.mode);
        auto s = collect();
        ASSERT_EQ(diagnostic_codes(s), std::vector<std::string>{"codex_usage_probe_failed"});
        EXPECT_EQ(s.diagnostics[0].message, c.message);
        ASSERT_EQ(s.quota_windows.size(), 1u);
        EXPECT_EQ(s.quota_windows[0].name, "usage");
        // The placeholder window must not make the quota capability look supported. Callers can
        // tell missing figures from real ones by this status.
        EXPECT_EQ(s.capabilities[1].status, p::AgentCapabilityStatus::Unsupported);
    }
}

TEST_F(CodexStatus, AFloodingAppServerIsDrainedAndStillAnswers) {
    // A pipe holds only a limited amount, and a child that writes more than that blocks until
    // someone reads. The collector has to keep reading past output it has no use for, or the
    // answer would never arrive.
    agents.app_server(R"({"rateLimits":{"primary":{"usedPercent":100}}})", "flood");
    auto usage = collect_codex_usage();
    ASSERT_TRUE(usage) << usage.error();
    ASSERT_EQ(usage->windows.size(), 1u);
    EXPECT_EQ(usage->windows[0].status, p::AgentQuotaWindowStatus::Exhausted);
}

// An app-server that writes its answer and ends at once, without a final
// line feed.
TEST_F(CodexStatus, TheLastAnswerLineNeedsNoLineFeed) {
    // A reader that hands on a line only when it sees a line feed would throw this answer away at
    // the end of the input. What is left in the buffer has to be treated as a line too.
    agents.app_server(R"({"rateLimits":{"primary":{"usedPercent":40}}})", "nolf");
    auto usage = collect_codex_usage();
    ASSERT_TRUE(usage) << usage.error();
    ASSERT_EQ(usage->windows.size(), 1u);
    EXPECT_EQ(usage->windows[0].used_percent, 40);
}

// What the real tools print signed out, replayed: `codex login status` says
// so on standard error with exit status 1, the model listing is the bundled
// catalogue, and the app-server answers the rate-limit read with an error
// once it is given the time (it ends without answering when its input ends).
TEST_F(CodexStatus, TheRealToolSignedOut) {
    agents.replay("signed-out");
    auto s = collect();
    EXPECT_EQ(agents.app_server_mismatch(), "");
    EXPECT_EQ(s.status, p::AgentStatusState::AuthRequired);
    EXPECT_EQ(s.account->login_state, p::AgentLoginState::SignedOut);
    // The order is by character code, where '-' comes before '.', so gpt-6-sol stands ahead of
    // gpt-6.1-sol. The list belongs to the recorded output and has to change along with it.
    EXPECT_EQ(s.model->available_models,
              (std::vector<std::string>{"gpt-5.5", "gpt-5.6-luna", "gpt-5.6-sol", "gpt-5.6-terra", "gpt-6-astra",
                                        "gpt-6-luna", "gpt-6-sol", "gpt-6.1-sol", "gpt-6.1-terra", "gpt-6.2-astra",
                                        "gpt-6.2-sol", "gpt-6.3-astra", "gpt-daybreak-blue-latest",
                                        "gpt-daybreak-red-latest"}));
    EXPECT_EQ(s.model->active_model, "gpt-5.5");
    EXPECT_EQ(s.model->default_model, "gpt-5.5");
    // The login and the usage read fail independently, and each leaves its own diagnostic in this
    // fixed order. The model listing above is still delivered, so one failed command must not end
    // the collection.
    EXPECT_EQ(diagnostic_codes(s), (std::vector<std::string>{"codex_login_status_failed", "codex_usage_probe_failed"}));
    EXPECT_EQ(s.diagnostics[0].message, "codex login status did not return a usable status. exit 1. stderr redacted");
    EXPECT_EQ(s.diagnostics[1].message, "Codex app-server rate-limit read failed.");
}

// Each mode waits out the full limit, so this test takes at least 16 seconds.
TEST_F(CodexStatus, ASilentOrLateAppServerTimesOutAtEightSeconds) {
    for (const char* mode : {"silent", "late"}) {
        SCOPED_TRACE(mode);
        agents.app_server("{}", mode);
        // The steady clock is used because a change of the system time must not affect the
        // measured span. The span is taken before any check runs.
        const auto start = std::chrono::steady_clock::now();
        auto usage = call_codex_app_server_rate_limits();
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(usage);
        EXPECT_EQ(usage.error(), "Codex app-server rate-limit read timed out.");
        EXPECT_GE(took, 8s);
        EXPECT_LT(took, 20s);  // not the silent fake's 30 s; the late answer fails the result, not the clock
    }
}

TEST(CodexUsageRules, WindowsFromOneWindowObject) {
    // Empty optionals demand that the window leaves the member empty, so a row also shows which
    // values must not be invented.
    struct Case {
        const char* window;
        std::optional<p::AgentQuotaWindowStatus> status;  // none: no window
        std::optional<std::uint8_t> used, left;
        std::optional<std::uint64_t> seconds;
        std::optional<std::string> resets, started;
    };
    using S = p::AgentQuotaWindowStatus;
    // 80 percent is the first value near the limit. 150 is capped at 100, "42.5" is rounded to 43,
    // and a negative figure gives no window. A reset given as text keeps its offset, and the start
    // one hour earlier is written in the same offset. 307445734561825861 * 60 is 45 more than a
    // 64-bit number can hold, so the seconds stop at UINT64_MAX and do not wrap.
    const Case cases[] = {
        {R"({"usedPercent":80})", S::NearLimit, 80, 20, {}, {}, {}},
        {R"({"usedPercent":79})", S::Ok, 79, 21, {}, {}, {}},
        {R"({"usedPercent":100})", S::Exhausted, 100, 0, {}, {}, {}},
        {R"({"usedPercent":150})", S::Exhausted, 100, 0, {}, {}, {}},
        {R"({"usedPercent":"42.5"})", S::Ok, 43, 57, {}, {}, {}},
        {R"({"usedPercent":-3})", std::nullopt, {}, {}, {}, {}, {}},
        {R"({"windowDurationMins":300})", S::Unknown, {}, {}, 18000, {}, {}},
        {R"({"resetsAt":"2026-01-01T02:00:00+02:00","windowDurationMins":60})", S::Unknown, {}, {}, 3600,
         "2026-01-01T02:00:00+02:00", "2026-01-01T01:00:00+02:00"},
        {R"({"windowDurationMins":307445734561825861})", S::Unknown, {}, {}, UINT64_MAX, {}, {}},
        {R"("not an object")", std::nullopt, {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        auto w = codex_app_server_quota_window("session", json(c.window));
        ASSERT_EQ(w.has_value(), c.status.has_value());
        // For a row that expects no window the check above has already said everything, and the
        // optional must not be dereferenced.
        if (!w) continue;
        EXPECT_EQ(w->status, *c.status);
        EXPECT_EQ(w->used_percent, c.used);
        EXPECT_EQ(w->left_percent, c.left);
        EXPECT_EQ(w->window_seconds, c.seconds);
        EXPECT_EQ(w->resets_at, c.resets);
        EXPECT_EQ(w->started_at, c.started);
        EXPECT_EQ(w->scope, p::AgentQuotaWindowScope::Account);
        EXPECT_EQ(w->freshness, p::AgentQuotaWindowFreshness::Fresh);
    }
}

TEST(CodexUsageRules, CreditsAndTheRateLimitObject) {
    struct Case {
        const char* credits;
        std::optional<p::AgentCreditBalanceStatus> status;
        std::optional<std::uint64_t> remaining;
    };
    using C = p::AgentCreditBalanceStatus;
    // Unlimited wins over a balance of 0, which would otherwise mean exhausted. Having credits
    // without a number is fine but leaves the remaining amount empty, while "unlimited": false
    // alone says nothing. An object without any of these members gives no balance at all.
    const Case cases[] = {
        {R"({"balance":5})", C::Low, 5},          {R"({"balance":0})", C::Exhausted, 0},
        {R"({"unlimited":true,"balance":0})", C::Unlimited, 0}, {R"({"hasCredits":true})", C::Ok, {}},
        {R"({"unlimited":false})", C::Unknown, {}}, {R"({"balance":"900"})", C::Ok, 900},
        {R"({})", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credits);
        // The credits are wrapped in an answer without windows, which shows that balances are read
        // even when there is nothing to report on usage.
        auto usage = codex_usage_from_app_server_result(json(std::string(R"({"rateLimits":{"credits":)") + c.credits + "}}"));
        ASSERT_EQ(usage.balances.empty(), !c.status.has_value());
        if (!c.status) continue;
        EXPECT_EQ(usage.balances[0].status, *c.status);
        EXPECT_EQ(usage.balances[0].remaining, c.remaining);
    }
    // "codex" under rateLimitsByLimitId without usable members loses to rateLimits.
    auto a = codex_usage_from_app_server_result(
        json(R"({"rateLimitsByLimitId":{"codex":{"other":1}},"rateLimits":{"primary":{"usedPercent":1}}})"));
    ASSERT_EQ(a.windows.size(), 1u);
    EXPECT_EQ(a.windows[0].name, "session");
    // Otherwise the entries in ascending key order: "a" before "b".
    auto b = codex_usage_from_app_server_result(json(
        R"({"rateLimitsByLimitId":{"b":{"primary":{"usedPercent":1}},"a":{"secondary":{"usedPercent":2}}}})"));
    // Entry b has a usable window of its own, yet a single window comes back. The first entry in
    // key order is used alone, and the entries are not merged.
    ASSERT_EQ(b.windows.size(), 1u);
    EXPECT_EQ(b.windows[0].name, "weekly");
    // An answer that is an array and not an object counts as empty usage and is not an error at
    // this level.
    EXPECT_TRUE(codex_usage_from_app_server_result(json("[]")).windows.empty());
}

// The HTTPS side of the legacy fallback, faked: what was asked and a canned answer.
class FakeUsageEndpoint : public CodexUsageEndpoint {
public:
    // An empty reply stands for a request that got no answer at all, as opposed to an answer with
    // an error status.
    std::optional<CodexUsageReply> reply;
    std::vector<CodexUsageRequest> requests;
    std::optional<CodexUsageReply> get(const CodexUsageRequest& request) override {
        // The request is stored before the reply is returned, so failed attempts are recorded too,
        // in the order they were made.
        requests.push_back(request);
        return reply;
    }
};

TEST_F(CodexStatus, LegacyFallbackOnlyWhenSwitchedOnAfterTheAppServerFailed) {
    // Without the program the app-server step fails at once and with a known message, which is
    // what opens the way to the fallback.
    std::filesystem::remove(agents.bin() / "codex");
    // The test keeps its own share of the endpoint, so it can change the reply and read the
    // requests after handing it over.
    auto endpoint = std::make_shared<FakeUsageEndpoint>();
    set_codex_usage_endpoint(endpoint);
    // The endpoint is set for the whole process, not for this fixture. The destructor also runs
    // when an ASSERT leaves the test early, so later tests do not meet this fake.
    struct Restore {
        ~Restore() { set_codex_usage_endpoint(nullptr); }
    } restore;
    const std::string no_cli = "Codex CLI was not found for app-server rate-limit collection.";

    // The values are matched exactly in their case: "True" does not switch the fallback on, and
    // neither does "on". In these cases the error is the app-server's alone, without a word about
    // the fallback.
    for (const char* off : {"True", "on", "0"}) {
        agents.env().set("KRELO_CODEX_LEGACY_OAUTH_USAGE", off);
        EXPECT_EQ(collect_codex_usage().error(), no_cli);
    }
    // Spaces around the value are ignored. The error then carries both reasons, the app-server's
    // first, so the original cause is not lost.
    agents.env().set("KRELO_CODEX_LEGACY_OAUTH_USAGE", " yes ");
    EXPECT_EQ(collect_codex_usage().error(), no_cli + " Legacy OAuth usage fallback failed: Codex OAuth credentials were not found.");
    // A file with an id token alone does count as credentials, but the request needs the access
    // token, so the message differs from the one for a missing file.
    agents.home_file(".codex/auth.json", R"({"tokens":{"id_token":"h.e30.s"}})");
    EXPECT_EQ(collect_codex_usage().error(),
              no_cli + " Legacy OAuth usage fallback failed: Codex OAuth access token was not available.");
    // The spaces around the account id are deliberate; the header checked at the end must not
    // contain them.
    agents.home_file(".codex/auth.json", R"({"tokens":{"access_token":"bearer-secret","account_id":" acct-7 "}})");

    struct Case {
        std::optional<CodexUsageReply> reply;
        std::string error;  // empty: success
    };
    // The 502 body and the unreadable 200 body both repeat the token, so an error that quoted the
    // response would be caught by the check in the loop. The last row uses the endpoint's own
    // member names with underscores, which differ from those of the app-server.
    const Case cases[] = {
        {std::nullopt, "Codex usage endpoint was unreachable."},
        {CodexUsageReply{403, "{}"}, "Codex usage endpoint rejected the local OAuth session."},
        {CodexUsageReply{401, "{}"}, "Codex usage endpoint rejected the local OAuth session."},
        {CodexUsageReply{502, "bearer-secret"}, "Codex usage endpoint returned HTTP 502."},
        {CodexUsageReply{200, "<html>bearer-secret"}, "Codex usage endpoint returned an unreadable response."},
        {CodexUsageReply{200, R"({"rate_limit":{"primary_window":{"used_percent":50,"limit_window_seconds":18000,)"
                              R"("reset_at":1767225600},"credits":{"has_credits":true}}})"},
         ""},
    };
    for (const auto& c : cases) {
        endpoint->reply = c.reply;
        auto usage = collect_codex_usage();
        if (c.error.empty()) {
            ASSERT_TRUE(usage) << usage.error();
            ASSERT_EQ(usage->windows.size(), 1u);
            // The start is again the reset minus the length, 1767225600 - 18000, so both sources
            // of usage give the same result for the same window.
            EXPECT_EQ(usage->windows[0].started_at, "2025-12-31T19:00:00Z");
            ASSERT_EQ(usage->balances.size(), 1u);
            EXPECT_EQ(usage->balances[0].status, p::AgentCreditBalanceStatus::Ok);
        } else {
            ASSERT_FALSE(usage);
            EXPECT_EQ(usage.error(), no_cli + " Legacy OAuth usage fallback failed: " + c.error);
            EXPECT_THAT(usage.error(), Not(HasSubstr("bearer-secret")));
        }
    }
    // back() on an empty vector is undefined, so the list is checked first. The last request
    // belongs to the successful row, but all rows used the same credentials file.
    ASSERT_FALSE(endpoint->requests.empty());
    const auto& r = endpoint->requests.back();
    EXPECT_EQ(r.url, "https://chatgpt.com/backend-api/wham/usage");
    EXPECT_EQ(r.timeout, 5000ms);
    using H = std::pair<std::string, std::string>;
    // The whole list is compared, so an extra header, a missing one or a different order fails.
    // The account id has lost the spaces it has in the file.
    EXPECT_EQ(r.headers, (std::vector<H>{{"Accept", "application/json"},
                                         {"Authorization", "Bearer bearer-secret"},
                                         {"ChatGPT-Account-Id", "acct-7"}}));
}

}  // namespace
}  // namespace krelo::service
