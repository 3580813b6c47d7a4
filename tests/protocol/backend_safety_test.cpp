/*
 * Tests what is taken out of a status snapshot when it is redacted for a backend. A table fixes
 * the verdict of is_safe_backend_text on single texts. The tests after it check the records, where
 * a refused text costs a field, a whole list entry or, in a diagnostic, is replaced by a fixed
 * text; some identity fields go whatever they say, and some fields pass without a test. Generated
 * snapshots then check general properties with is_safe_backend_text as the judge, so those checks
 * rest on the table being right. The last test redacts one shared snapshot from several threads.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <random>
#include <thread>

#include "agent_cases.h"
#include "protocol/agent_status_snapshot.h"
#include "protocol/backend_safety.h"

using ::testing::HasSubstr;

using namespace krelo::protocol;

namespace {

struct SafetyCase {
    const char* text;
    bool safe;
};

const SafetyCase kSafety[] = {
    {"", false},
    {" \t\r\n", false},
    {"\u00a0\u3000\u2028\u0085", false},
    {"[]", true},
    {"\"\"", true},
    {"pro", true},
    {"me@example.com", true},
    {"Authorization: x", false},
    {"AUTHORIZATION:x", false},
    {"Bearer abc", false},
    {"bearer\tabc", true},  // the needle wants one blank
    {"\uff21uthorization:", true},  // non-ASCII look-alike letter
    {"hotel_booking", false},
    {"my-sk-thing", false},
    {"/Users/me/x", false},
    {"C:\\Users\\me", false},
    {"see /home/me", false},
    {"D:\\work\\file.txt", true},
    {"~/notes", false},
    {"~", true},
    {"~alice", true},
    {"http://x", false},
    {"HTTPS://X", false},
    {"(\"https://x\")", false},
    {"file:/etc", false},
    {"see https://x for more", true},
    {"ftp://x", true},
    {"http:/x", true},
    {"'/etc/passwd'", false},
    {"[/tmp/x]", false},
    {" /tmp/x", true},  // the blank comes first, so only needles judge it
    {"/.codex-old", false},
    {"x/.claudette", false},
    {"dir/.pi", true},
    {"dir/.pi/agent", false},
    {"dir\\.pi\\agent", false},
    // The backslash needles: each slash of the forward form made a backslash.
    {"E:\\HOME\\me", false},
    {"home\\me", true},  // no separator before the name
    {"users\\me", true},
    {"x\\.codex", false},
    {"x\\.Codex-old\\auth.json", false},
    {"x\\.claude", false},
    {"x\\.CLAUDE.json", false},
    {"dir\\.pi", true},  // the Pi needle wants its closing separator
    {"dir\\.pi/agent", true},  // mixed separators match neither form
    {"dir/.pi\\agent", true},
    {"KRDEV_abc", false},
    {"krsi_", false},
    {"krsr_", false},
    {"krsct_1", false},
    {"krrelay_1", false},
};

TEST(BackendSafety, TextTable) {
    // The text is printed in quotes so that empty and blank rows can be recognised in a failure
    // message.
    for (const auto& c : kSafety) EXPECT_EQ(is_safe_backend_text(c.text), c.safe) << '"' << c.text << '"';
}

TEST(BackendSafety, DiagnosticRules) {
    // Code and message are both empty, which the table counts as refused, so each gets its own
    // fixed replacement. severity is an enum and not text, and stays.
    AgentStatusDiagnostic d = AgentStatusDiagnostic::source("", AgentDiagnosticSeverity::Error, "");
    d.account_label = "a";
    d.scope = AgentDiagnosticScope::Account;
    auto r = redact_diagnostic_for_backend(d);
    EXPECT_EQ(r.code, "redacted");
    EXPECT_EQ(r.message, "diagnostic redacted");
    EXPECT_EQ(r.severity, AgentDiagnosticSeverity::Error);
    EXPECT_FALSE(r.account_label);
    EXPECT_FALSE(r.scope);

    d.code = "codex_login_status_failed";
    d.message = "login status failed";
    // With acceptable texts the code and message stay word for word, but account_label and scope
    // are still gone: their removal does not depend on the rest of the diagnostic.
    r = redact_diagnostic_for_backend(d);
    EXPECT_EQ(r.code, "codex_login_status_failed");
    EXPECT_EQ(r.message, "login status failed");
    EXPECT_FALSE(r.account_label);
    EXPECT_FALSE(r.scope);
}

TEST(BackendSafety, PlanObservationRules) {
    AgentStatusPlanObservation o;
    o.observed_at = "/home/x";  // unchanged, never tested
    o.evidence_method = "cli_json";
    // The one text in this record that is dropped for its content; the bearer needle matches it.
    o.provider = "Bearer x";
    // This very text passes in the table above. It is dropped for the field it stands in, as are
    // account_id and the two organization fields below.
    o.account_label = "me@example.com";
    o.account_id = "id";
    o.organization_label = "org";
    o.organization_id = "oid";
    // Unlike the label and the ids, the hash must come through.
    o.account_identifier_hash = "abc";
    o.is_current = true;
    auto r = redact_plan_observation_for_backend(o);
    EXPECT_EQ(r.observed_at, "/home/x");
    EXPECT_EQ(r.evidence_method, "cli_json");
    EXPECT_FALSE(r.provider);
    EXPECT_FALSE(r.account_label);
    EXPECT_FALSE(r.account_id);
    EXPECT_FALSE(r.organization_label);
    EXPECT_FALSE(r.organization_id);
    EXPECT_EQ(r.account_identifier_hash, "abc");
    EXPECT_EQ(r.is_current, true);
}

// Fills the records with texts the table would refuse and with fields that are dropped in any
// case, next to a few values that must stay. plan_observations and diagnostics are left empty, as
// the tests above cover them.
AgentStatusSnapshot unsafe_snapshot() {
    AgentStatusSnapshot s;
    s.captured_at = "/home/x";
    AgentAccountStatus a;
    a.provider = "/Users/x";
    a.auth_method = "bearer token";
    a.email = "~/mail";
    // Ordinary words with no needle in them: account_id and both organization fields are expected
    // to go regardless of content.
    a.account_id = "acct";
    a.organization_id = "org";
    a.organization_label = "Org";
    // Empty and blank count as refused, so this and the next field become absent and do not stay
    // behind as empty strings.
    a.plan_type = "";
    a.subscription_product = " ";
    a.billing_channel = "http://x";
    a.account_identifier_hash = "sk-1";
    a.organization_identifier_hash = "otel_";
    a.credential_fingerprint_hash = "krsi_";
    a.billing_identity_evidence = "authorization:";
    a.confidence = AgentStatusConfidence::High;
    s.account = a;
    AgentModelStatus m;
    m.active_model = "/.codex/m";
    m.available_models = {"/home/a", "~/b"};
    AgentAvailableModelStatus d;
    d.id = "ok-model";
    d.provider = "file:/x";
    d.context_window_tokens = 5;
    AgentAvailableModelStatus bad = d;
    // A refused id takes the whole entry with it, while a refused provider costs only that field.
    // Of bad and d, just d remains, without its provider.
    bad.id = "krdev_x";
    m.available_model_details = {bad, d};
    s.model = m;
    AgentQuotaWindow w;
    w.name = "/home/me";
    w.account_label = "Bearer x";
    s.quota_windows = {w};
    AgentCreditBalance b;
    // The name decides about a balance as the id does about a model detail: this one is dropped,
    // and the one named credits is kept without its account_label.
    b.name = "";
    AgentCreditBalance kept;
    kept.name = "credits";
    kept.account_label = "me";
    s.credit_balances = {b, kept};
    AgentContextStatus c;
    c.source = "/home/me";
    s.context = c;
    AgentCapabilityGap g;
    // The bracket is passed over and the slash behind it makes this a path, so the whole gap is
    // dropped. g2 has an accepted capability and loses only its detail.
    g.capability = "[/x]";
    AgentCapabilityGap g2;
    g2.capability = "credits";
    g2.detail = "from /Users/me/.codex";
    s.capabilities = {g, g2};
    AgentRuntimeDefaults r;
    r.model = "https://m";
    r.fast_mode_enabled = true;
    // One entry has a refused value, the other a refused key. Either is enough to lose the entry,
    // so the map ends up empty.
    r.selector_context = {{"mode", "/home/x"}, {"/home/k", "fast"}};
    // The value contains codex, but with no separator and dot before it, so the needle does not
    // match and the entry stays.
    r.selector_sources = {{"mode", "codex.config.features.fast_mode"}};
    s.runtime_defaults = r;
    return s;
}

TEST(BackendSafety, SnapshotRulesRemoveRatherThanMask) {
    const auto r = AgentStatusSnapshot::redacted_for_backend(unsafe_snapshot());
    EXPECT_EQ(r.captured_at, "/home/x");
    ASSERT_TRUE(r.account);
    // A default account with just confidence set is all that may be left. Comparing the whole
    // record also catches a text that is filled above and not removed.
    AgentAccountStatus only_untested;
    only_untested.confidence = AgentStatusConfidence::High;
    EXPECT_EQ(*r.account, only_untested);
    ASSERT_TRUE(r.model);
    EXPECT_FALSE(r.model->active_model);
    EXPECT_TRUE(r.model->available_models.empty());
    // Fatal on a mismatch, because the next lines index element 0.
    ASSERT_EQ(r.model->available_model_details.size(), 1u);
    EXPECT_EQ(r.model->available_model_details[0].id, "ok-model");
    EXPECT_FALSE(r.model->available_model_details[0].provider);
    EXPECT_EQ(r.model->available_model_details[0].context_window_tokens, 5u);
    EXPECT_EQ(r.quota_windows, unsafe_snapshot().quota_windows);  // passes unchanged
    ASSERT_EQ(r.credit_balances.size(), 1u);
    EXPECT_EQ(r.credit_balances[0].name, "credits");
    EXPECT_FALSE(r.credit_balances[0].account_label);
    EXPECT_EQ(r.context, unsafe_snapshot().context);
    ASSERT_EQ(r.capabilities.size(), 1u);
    EXPECT_FALSE(r.capabilities[0].detail);
    ASSERT_TRUE(r.runtime_defaults);
    EXPECT_FALSE(r.runtime_defaults->model);
    EXPECT_EQ(r.runtime_defaults->fast_mode_enabled, true);
    EXPECT_TRUE(r.runtime_defaults->selector_context.empty());
    EXPECT_EQ(r.runtime_defaults->selector_sources.size(), 1u);
    // Written like any snapshot: the emptied lists stay as [].
    EXPECT_THAT(to_compact_json(r), HasSubstr(R"("available_models":[])"));
}

// Generated snapshots: texts drawn from a pool of safe and unsafe pieces.
std::string random_text(std::mt19937& rng) {
    // Pieces are joined at random, so a needle can turn up in the middle of a text or behind a
    // quote or bracket, and the blank and empty pieces can yield a text with nothing visible in
    // it.
    static const char* pieces[] = {"pro",  "/home/", "x",  "Bearer ", "sk-", " ",     "\"", "https://",
                                   "gpt", "[",      "~/", "\u3000",  "ok",  "otel_", "",   "\\users\\"};
    std::string out;
    // n starts between 0 and 3 and the loop includes 0, so one to four pieces are joined.
    for (int n = rng() % 4; n >= 0; --n) out += pieces[rng() % std::size(pieces)];
    return out;
}

// Absent in about one draw of three, so both the absent and the present path are met.
std::optional<std::string> maybe(std::mt19937& rng) {
    if (rng() % 3 == 0) return std::nullopt;
    return random_text(rng);
}

// account, model and runtime_defaults are set in every result, even when their own fields are
// absent. expect_tested_texts_safe dereferences them unchecked and depends on that, and on the
// redaction keeping a record whose fields it has emptied.
AgentStatusSnapshot generated(std::mt19937& rng) {
    AgentStatusSnapshot s;
    AgentAccountStatus a;
    a.provider = maybe(rng);
    a.email = maybe(rng);
    a.account_id = maybe(rng);
    a.plan_type = maybe(rng);
    a.billing_identity_evidence = maybe(rng);
    s.account = a;
    AgentModelStatus m;
    m.active_model = maybe(rng);
    for (int i = rng() % 4; i > 0; --i) {
        m.available_models.push_back(random_text(rng));
        AgentAvailableModelStatus d;
        d.id = random_text(rng);
        d.gateway_provider = maybe(rng);
        m.available_model_details.push_back(d);
    }
    s.model = m;
    for (int i = rng() % 3; i > 0; --i) {
        AgentStatusPlanObservation o;
        o.provider = maybe(rng);
        o.account_label = maybe(rng);
        s.plan_observations.push_back(o);
        // Both draws are function arguments, whose order of evaluation C++ leaves open, so which
        // text becomes the code and which the message can vary by compiler. The checks do not
        // depend on it.
        s.diagnostics.push_back(
            AgentStatusDiagnostic::source(random_text(rng), AgentDiagnosticSeverity::Warning, random_text(rng)));
        AgentCapabilityGap g;
        g.capability = random_text(rng);
        g.detail = maybe(rng);
        s.capabilities.push_back(g);
    }
    AgentRuntimeDefaults r;
    // Equal random keys fall on one entry, so the map can be smaller than the number of rounds.
    for (int i = rng() % 3; i > 0; --i) r.selector_context[random_text(rng)] = random_text(rng);
    r.approval_policy = maybe(rng);
    s.runtime_defaults = r;
    return s;
}

void expect_tested_texts_safe(const AgentStatusSnapshot& s) {
    // An absent text passes, since absence is what a removal leaves behind.
    auto safe = [](const std::optional<std::string>& t) { return !t || is_safe_backend_text(*t); };
    EXPECT_TRUE(safe(s.account->provider) && safe(s.account->email) && safe(s.account->plan_type) &&
                safe(s.account->billing_identity_evidence));
    // Held to absence and not to the text test, like the account_label of a plan observation
    // below.
    EXPECT_FALSE(s.account->account_id);
    EXPECT_TRUE(safe(s.model->active_model));
    for (const auto& n : s.model->available_models) EXPECT_TRUE(is_safe_backend_text(n));
    for (const auto& d : s.model->available_model_details)
        EXPECT_TRUE(is_safe_backend_text(d.id) && safe(d.gateway_provider));
    for (const auto& o : s.plan_observations) EXPECT_TRUE(safe(o.provider) && !o.account_label);
    for (const auto& d : s.diagnostics) {
        // A refused code has been replaced, so it is either the fixed word or a text that passes.
        EXPECT_TRUE(d.code == "redacted" || is_safe_backend_text(d.code));
        EXPECT_TRUE(d.message == "diagnostic redacted" || is_safe_backend_text(d.message));
    }
    for (const auto& g : s.capabilities) EXPECT_TRUE(is_safe_backend_text(g.capability) && safe(g.detail));
    for (const auto& [k, v] : s.runtime_defaults->selector_context)
        EXPECT_TRUE(is_safe_backend_text(k) && is_safe_backend_text(v));
    EXPECT_TRUE(safe(s.runtime_defaults->approval_policy));
}

TEST(BackendSafety, PropertiesOverGeneratedSnapshots) {
    // The seed is fixed and the standard defines the output of mt19937, so the generator gives the
    // same numbers on every run and a failure can be repeated.
    std::mt19937 rng(20261215);
    for (int i = 0; i < 300; ++i) {
        const AgentStatusSnapshot original = generated(rng);
        // Taken before the call, because original itself is what the call might change.
        const AgentStatusSnapshot keep = original;
        const auto once = AgentStatusSnapshot::redacted_for_backend(original);
        EXPECT_EQ(original, keep);  // the caller's copy is untouched
        // A second pass must find nothing left to do, which also requires that the replacement
        // texts in diagnostics come through the redaction unchanged.
        EXPECT_EQ(AgentStatusSnapshot::redacted_for_backend(once), once);  // idempotent
        // Plan observations and diagnostics may lose fields but no entries, unlike model details,
        // balances and capability gaps, whose entries can be dropped.
        EXPECT_EQ(once.plan_observations.size(), original.plan_observations.size());
        EXPECT_EQ(once.diagnostics.size(), original.diagnostics.size());
        expect_tested_texts_safe(once);
    }
}

TEST(BackendSafety, ManyThreadsAtOnce) {
    const AgentStatusSnapshot s = unsafe_snapshot();
    // Computed before the threads start; from then on s and expected are only read.
    const auto expected = AgentStatusSnapshot::redacted_for_backend(s);
    std::vector<std::thread> threads;
    // The threads count here instead of asserting, so up to 800 mismatches, 4 times 200, end in
    // one failure message. The counter is atomic because all of them may raise it at once.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (AgentStatusSnapshot::redacted_for_backend(s) != expected) ++mismatches;
        });
    // The threads hold references to locals of this function, so they have to end before it
    // returns. Joining also makes the counter final before it is checked.
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
