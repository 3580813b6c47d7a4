// The Pi collector against Pi's files and a fake pi program, and the route
// rules and identity hints behind each model detail.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "krelo-service/collect/agent_command.h"
#include "krelo-service/collect/pi_status.h"
#include "krelo-service/collect/plan_identity.h"
#include "protocol/codec.h"
#include "service/collect/fake_agents.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service {
namespace {

using krelo::testing::fake_id_token;
using krelo::testing::FakeAgents;
namespace p = protocol;
using p::json::Value;

using krelo::testing::kCaptured;

// Stages settings, auth and profile files under the FakeAgents home, with scripted answers for the
// pi program, then calls collect() and checks the snapshot it builds. SetUp creates ~/.pi, the
// folder that marks Pi as installed, so each fixture test begins with an installed but
// unconfigured agent. A settings file takes precedence over the model table of `pi --list-models`,
// and both end up as the model details that route_texts() condenses. Files and answers must be in
// place before collect(), and several tests change them and collect again. The PiRoutes tests go
// without the fixture and call the route, identity and token count functions directly.
class PiStatus : public ::testing::Test {
protected:
    FakeAgents agents;
    void SetUp() override { std::filesystem::create_directories(agents.home() / ".pi"); }
    p::AgentStatusSnapshot collect() { return collect_pi_status(kCaptured, kCaptured); }
    // Writes to the default agent folder. A test that sets PI_CODING_AGENT_DIR has to place its
    // settings with home_file() instead.
    void settings(const std::string& json) { agents.home_file(".pi/agent/settings.json", json); }
    // Turns each model detail into provider/id:flag, where the flag keeps the three states of
    // supports_thinking apart: "thinks" for true, "plain" for false and "?" when unset. OpenAI's
    // gpt-5 with true becomes "openai/gpt-5:thinks". It dereferences s.model, so a caller must
    // know the model is set.
    std::vector<std::string> route_texts(const p::AgentStatusSnapshot& s) {
        std::vector<std::string> out;
        for (const auto& d : s.model->available_model_details)
            out.push_back(d.provider.value_or("") + "/" + d.id + ":" +
                          (d.supports_thinking ? (*d.supports_thinking ? "thinks" : "plain") : "?"));
        return out;
    }
};

TEST_F(PiStatus, InstalledWithoutSettingsOrTool) {
    auto s = collect();
    EXPECT_EQ(s.status, p::AgentStatusState::Available);
    EXPECT_EQ(s.collection_method, p::AgentStatusCollectionMethod::CommandProbe);
    // Without a settings file the model is set but empty. A settings file that yields no route
    // leaves it unset instead, as EnabledModelEntries shows, so the two cases must stay distinct.
    ASSERT_TRUE(s.model);
    EXPECT_TRUE(s.model->available_models.empty());
    EXPECT_EQ(s.model->provider, std::nullopt);
    ASSERT_EQ(s.quota_windows.size(), 1u);
    EXPECT_EQ(s.quota_windows[0].name, "usage");
    EXPECT_EQ(s.capabilities.size(), 4u);
    EXPECT_TRUE(s.diagnostics.empty());
    EXPECT_EQ(s.account->confidence, p::AgentStatusConfidence::Low);

    std::filesystem::remove_all(agents.home() / ".pi");
    agents.env().set("PI_CODING_AGENT_DIR", (agents.home() / "elsewhere").string());
    // The override folder exists, so only the missing ~/.pi can account for NotInstalled.
    std::filesystem::create_directories(agents.home() / "elsewhere");
    EXPECT_EQ(collect().status, p::AgentStatusState::NotInstalled);  // the marker is ~/.pi whatever the agent dir
}

TEST_F(PiStatus, RoutesFromSettings) {
    // The tool is installed so that the empty call log below proves it was passed over, not that
    // it was absent.
    agents.install("pi");
    // The first entry gets its thinking flag from the ":high" suffix, which is cut from the id.
    // The second has no suffix, which leaves defaultThinkingLevel as its source. The default
    // provider and model name the same route as the second entry, yet it is listed once, in the
    // order of enabledModels.
    settings(R"({"defaultProvider":"anthropic","defaultModel":"claude-sonnet-4","defaultThinkingLevel":"low",)"
             R"("apiToken":"secret","enabledModels":["openai/gpt-5:high","anthropic/claude-sonnet-4"]})");
    auto s = collect();
    EXPECT_EQ(route_texts(s), (std::vector<std::string>{"openai/gpt-5:thinks", "anthropic/claude-sonnet-4:thinks"}));
    EXPECT_EQ(s.model->available_model_details[0].billing_channel, "direct_api");
    // Two different providers among the routes give "multi_provider"; a single one would be
    // reported by its own name.
    EXPECT_EQ(s.model->provider, "multi_provider");
    EXPECT_EQ(s.model->active_model, "claude-sonnet-4");
    EXPECT_EQ(s.collection_method, p::AgentStatusCollectionMethod::ConfigFile);
    ASSERT_EQ(s.diagnostics.size(), 1u);
    EXPECT_EQ(s.diagnostics[0].message, "Pi model route read from ~/.pi/agent/settings.json.");
    EXPECT_EQ(agents.calls(), "");  // the tool is not run with settings
    // The Anthropic route carries a subscription product: one observation.
    ASSERT_EQ(s.plan_observations.size(), 1u);
    EXPECT_EQ(s.plan_observations[0].evidence_method, "pi_route_metadata");
    // No auth file backs the route here, so confidence is low. AccountEmailAndIdentityHints shows
    // it rise to high once an account id is found.
    EXPECT_EQ(s.plan_observations[0].confidence, p::AgentStatusConfidence::Low);
    EXPECT_EQ(s.plan_observations[0].is_current, true);
}

// The pi program is not installed in this test, so the routes can only come from the settings
// file, which is rewritten for each row.
TEST_F(PiStatus, EnabledModelEntries) {
    struct Case {
        const char* settings;
        std::vector<std::string> routes;
    };
    // A bare id needs defaultProvider to become a route. Without a slash, the colon in
    // "azure:gpt-4o" separates provider and model; after a slash, a colon suffix is cut only if it
    // is a known level, so "max" stays in the id. Only the boolean false disables an entry, not
    // the text "false". A nested models list yields its first model. An object of entries is read
    // in key order, a before b. Repeats, numbers, nulls and blank texts are skipped, and an id
    // that looks like a file path is refused.
    const Case cases[] = {
        {R"({"enabledModels":["gpt-5"]})", {}},
        {R"({"defaultProvider":"openai","enabledModels":["gpt-5"]})", {"openai/gpt-5:?"}},
        {R"({"enabledModels":["openai/gpt-5:max"]})", {"openai/gpt-5:max:?"}},
        {R"({"enabledModels":["azure:gpt-4o"]})", {"azure/gpt-4o:?"}},
        {R"({"enabledModels":["openai/gpt-5:OFF"]})", {"openai/gpt-5:plain"}},
        {R"({"enabledModels":[{"provider":"openai","id":"gpt-5","thinkingLevel":"OFF"}]})", {"openai/gpt-5:thinks"}},
        {R"({"enabledModels":[{"provider":"openai","id":"gpt-5","enabled":false}]})", {}},
        {R"({"enabledModels":[{"provider":"openai","id":"gpt-5","enabled":"false"}]})", {"openai/gpt-5:?"}},
        {R"({"enabledModels":[{"provider":"openai","models":[{"id":"gpt-5"},{"id":"o3"}]}]})", {"openai/gpt-5:?"}},
        {R"({"enabled_models":{"b":"x/m-b","a":"x/m-a"}})", {"x/m-a:?", "x/m-b:?"}},
        {R"({"enabledModels":["openai/gpt-5","openai/gpt-5",7,null,"  "]})", {"openai/gpt-5:?"}},
        {R"({"enabledModels":["p//Users/me/.pi/model"]})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        settings(c.settings);
        auto s = collect();
        // An empty route list stands for an unset model, not an empty one, and route_texts() could
        // not be called on it.
        if (c.routes.empty()) {
            EXPECT_FALSE(s.model);
        } else {
            ASSERT_TRUE(s.model);
            EXPECT_EQ(route_texts(s), c.routes);
        }
    }
    // Settings that mention no model still count as the source: the file being there decides the
    // collection method, not what it holds.
    settings(R"({"theme":"dark"})");
    auto s = collect();
    EXPECT_FALSE(s.model);
    EXPECT_EQ(s.collection_method, p::AgentStatusCollectionMethod::ConfigFile);
}

TEST_F(PiStatus, ModelTableFromTheTool) {
    agents.install("pi");
    std::string table = "provider  model  context  max-out  thinking  images\n";
    // The second gpt-5 row repeats a route and is dropped, so the numbers of the first stay. The
    // claude-x row has a seventh column and a carriage return, and neither spoils it; "maybe" is
    // no yes or no, so its thinking flag stays unset.
    table += "openai gpt-5 200,000 128k yes no\nopenai gpt-5 1 1 no no\nanthropic claude-x 1.5M 2K maybe yes extra\r\n";
    // With the two models above, these rows make 302 distinct models, more than the collector
    // keeps.
    for (int i = 0; i < 300; ++i) table += "lab model-" + std::to_string(i) + " -5 8 no no\n";
    agents.answer("pi", "--list-models", table);
    auto s = collect();
    const auto& details = s.model->available_model_details;
    // The list is cut at 250, which leaves room for 248 of the 300 lab rows.
    ASSERT_EQ(details.size(), 250u);
    EXPECT_EQ(details[0].context_window_tokens, 200000u);
    EXPECT_EQ(details[0].max_output_tokens, 128000u);
    EXPECT_EQ(details[0].supports_thinking, true);
    EXPECT_EQ(details[0].supports_images, false);
    EXPECT_EQ(details[1].id, "claude-x");
    EXPECT_EQ(details[1].context_window_tokens, 1500000u);
    EXPECT_EQ(details[1].max_output_tokens, 2000u);
    EXPECT_EQ(details[1].supports_thinking, std::nullopt);
    EXPECT_EQ(details[1].supports_images, true);
    // This is the first lab row. Its context of -5 is read as 0, still a number, so the row counts
    // as a model.
    EXPECT_EQ(details[2].context_window_tokens, 0u);
    EXPECT_EQ(s.model->provider, "multi_provider");
    EXPECT_EQ(s.collection_method, p::AgentStatusCollectionMethod::CommandProbe);

    for (const char* mode : {"flood", "signal"}) {
        agents.mode("pi", "--list-models", mode);
        // The details reference above points into s, so it must not be read after this assignment.
        s = collect();
        ASSERT_TRUE(s.model);
        EXPECT_TRUE(s.diagnostics.empty());
    }
}

// A model row has all six columns, with numbers for the context window and
// the maximum output; no other line names a model.
TEST_F(PiStatus, OnlyTableRowsAreModels) {
    agents.install("pi");
    // The notice has lines with more than six words, so counting columns would not be enough to
    // reject it: its third word, "available.", is not a number. The other texts have two columns,
    // five columns, a word as the context window and a word as the maximum output.
    const char* not_rows[] = {
        ("No models available. Use /login to log into a provider via OAuth or API key. See:\n"
         "  /opt/pi/docs/providers.md\n"),
        "openai gpt-5\n",
        "openai gpt-5 200K 8K yes\n",
        "openai gpt-5 large 8K yes no\n",
        "openai gpt-5 200K many yes no\n",
    };
    for (const char* text : not_rows) {
        SCOPED_TRACE(text);
        agents.answer("pi", "--list-models", "", 0, text);
        auto s = collect();
        ASSERT_TRUE(s.model);
        EXPECT_TRUE(s.model->available_models.empty());
        EXPECT_EQ(s.model->provider, std::nullopt);
    }
}

// What the real `pi --list-models` prints, replayed: without a provider a
// notice on standard error; with an API key in the environment its table,
// on standard error as well.
TEST_F(PiStatus, TheRealTool) {
    agents.install("pi");
    agents.replay("signed-out");
    auto s = collect();
    ASSERT_TRUE(s.model);
    EXPECT_TRUE(s.model->available_models.empty());
    EXPECT_TRUE(s.model->available_model_details.empty());
    EXPECT_EQ(s.model->provider, std::nullopt);
    EXPECT_TRUE(s.plan_observations.empty());

    agents.replay("pi-api-key");
    s = collect();
    const auto& details = s.model->available_model_details;
    ASSERT_EQ(details.size(), 42u);
    // A table whose rows share one provider is reported under that name, in contrast to the mixed
    // table in ModelTableFromTheTool.
    EXPECT_EQ(s.model->provider, "openai");
    EXPECT_EQ(details[0].id, "gpt-4");
    EXPECT_EQ(details[0].context_window_tokens, 8200u);
    EXPECT_EQ(details[0].max_output_tokens, 8200u);
    EXPECT_EQ(details[0].supports_thinking, false);
    EXPECT_EQ(details[0].supports_images, false);
    EXPECT_EQ(details.back().id, "o4-mini-deep-research");
    EXPECT_EQ(details.back().context_window_tokens, 200000u);
    EXPECT_EQ(details.back().supports_thinking, true);
}

TEST_F(PiStatus, AccountEmailAndIdentityHints) {
    // The tilde has to be expanded to the home folder, or the settings written under custom/ would
    // not be found.
    agents.env().set("PI_CODING_AGENT_DIR", "~/custom");
    std::filesystem::create_directories(agents.home() / "custom");
    // An unreadable auth file must not end the search for an e-mail: it goes on to profile.json,
    // where the address sits inside the nested user object.
    agents.home_file(".pi/auth.json", "not json");
    agents.home_file(".pi/profile.json", R"({"user":{"email":"pi@example.com","token":"t"}})");
    agents.home_file("custom/settings.json", R"({"enabledModels":["openai-codex/gpt-5"]})");
    auto s = collect();
    EXPECT_EQ(s.account->email, "pi@example.com");
    EXPECT_EQ(s.model->available_model_details[0].subscription_product, "chatgpt");
    // The route observation, then the account's own (it has an e-mail).
    ASSERT_EQ(s.plan_observations.size(), 2u);
    EXPECT_EQ(s.plan_observations[1].account_label, "pi@example.com");

    // The account id is present only as a claim inside the ID token, so finding it requires
    // decoding the token.
    agents.home_file("custom/auth.json",
                     R"({"openai":{"idToken":")" + fake_id_token(R"({"https://api.openai.com/auth":{"chatgpt_account_id":"acct-p"}})") +
                         R"("}})");
    s = collect();
    const auto& d = s.model->available_model_details[0];
    // The hash is made under "openai" although the route names openai-codex, so both spellings
    // lead to the same billing identity.
    EXPECT_EQ(d.account_identifier_hash, billing_identity_hash("openai", "account", "acct-p"));
    EXPECT_EQ(d.billing_identity_evidence, "provider_account_id");
    EXPECT_EQ(s.plan_observations[0].confidence, p::AgentStatusConfidence::High);
    // The whole snapshot is serialised so that the raw account id would be noticed in whichever
    // member it slipped into; only its hash may appear.
    EXPECT_THAT(p::to_compact_json(s), Not(HasSubstr("acct-p")));
}

TEST(PiRoutes, ClassificationTable) {
    struct Case {
        const char* provider;
        const char* model;
        std::optional<std::string> model_provider, billing_provider, channel, gateway, product, category;
    };
    // The maker of a model and the party that bills for it are separate: Claude through openrouter
    // has anthropic as maker and openrouter as biller, while on Bedrock the maker is also the
    // biller. Case, spaces, hyphens and underscores in provider names do not matter. A region
    // prefix is skipped, so "us.amazon.nova-pro" gives amazon. An unknown provider such as "My
    // Lab" becomes "my-lab", billed as direct_api, with no maker. Empty braces expect an unset
    // member.
    const Case cases[] = {
        {"OpenAI_Codex", "gpt-5", "openai", "openai", "subscription", {}, "chatgpt", "chatgpt_openai_subscription"},
        {"openrouter", "anthropic/claude-sonnet-4", "anthropic", "openrouter", "gateway", "openrouter", {}, "gateway"},
        {"amazon-bedrock", "us.amazon.nova-pro", "amazon", "amazon", "amazon_bedrock", {}, {}, "aws_bedrock"},
        {"amazon-bedrock", "us.anthropic.claude-sonnet-4", "anthropic", "anthropic", "amazon_bedrock", {}, {},
         "aws_bedrock"},
        {"github-copilot", "o4-mini", "openai", "github", "subscription", {}, "github_copilot", "unknown"},
        {"My Lab", "m-1", {}, "my-lab", "direct_api", {}, {}, "unknown"},
        {"Google_Vertex", "gemini-2.5-pro", "google", "google", "google_vertex", {}, {}, "google_cloud_vertex"},
        {"vercel ai gateway", "xai.grok-4", "xai", "vercel_ai_gateway", "gateway", "vercel_ai_gateway", {}, "gateway"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.model);
        auto r = PiModelRoute::make(c.provider, c.model, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->model_provider, c.model_provider);
        EXPECT_EQ(r->billing_provider, c.billing_provider);
        EXPECT_EQ(r->billing_channel, c.channel);
        EXPECT_EQ(r->gateway_provider, c.gateway);
        EXPECT_EQ(r->subscription_product, c.product);
        EXPECT_EQ(r->source_category, c.category);
    }
    // A blank provider, a backslash in the model or an absolute path gives no route. Slashes alone
    // are no reason to refuse, as the openrouter model with its repeated prefix shows.
    EXPECT_FALSE(PiModelRoute::make("  ", "gpt-5", std::nullopt));
    EXPECT_FALSE(PiModelRoute::make("openai", "x\\y", std::nullopt));
    EXPECT_FALSE(PiModelRoute::make("openai", "/Users/me/.pi/model", std::nullopt));
    EXPECT_TRUE(PiModelRoute::make("openrouter", "openrouter/anthropic/claude-sonnet", std::nullopt));

    // An "o" needs more after it to count as an OpenAI name. A vendor before the dot is
    // recognised, but "global" is not a vendor and "x" tells nothing.
    EXPECT_EQ(infer_pi_model_provider_from_model("o1"), "openai");
    EXPECT_EQ(infer_pi_model_provider_from_model("o"), std::nullopt);
    EXPECT_EQ(infer_pi_model_provider_from_model("cohere.command-r"), "cohere");
    EXPECT_EQ(infer_pi_model_provider_from_model("global.x"), std::nullopt);
}

TEST(PiRoutes, IdentityHints) {
    // Two members differ only in case; the value "wrong" would show up in the hash if the lookup
    // preferred "OpenAI" to the exact "openai".
    auto auth = parse_agent_json(
        R"({"openai":{"accountId":"a-1"},"OpenAI":{"accountId":"wrong"},)"
        R"("google-vertex":{"type":"api-key","projectId":"proj","key":"k-1","client_email":"sa@x"},)"
        R"("openrouter":{"apiKey":"or-key"}})");
    // Dereferences the result unchecked, so it may only be given a provider and model that make()
    // accepts.
    auto route = [](const char* provider, const char* model) { return *PiModelRoute::make(provider, model, std::nullopt); };

    auto codex = pi_identity_hints_for_route(auth, route("openai-codex", "gpt-5"));  // found through the alias
    EXPECT_EQ(codex.account_identifier_hash, billing_identity_hash("openai", "account", "a-1"));
    EXPECT_EQ(codex.billing_identity_confidence, p::AgentStatusConfidence::High);

    // The project becomes the organization hash and the key the credential hash, each under its
    // own provider name. The key is preferred to client_email, and the project is named as
    // evidence although a credential was found too.
    auto vertex = pi_identity_hints_for_route(auth, route("google-vertex", "gemini-2.5-pro"));
    EXPECT_EQ(vertex.organization_identifier_hash, billing_identity_hash("google_vertex", "project", "proj"));
    EXPECT_EQ(vertex.credential_fingerprint_hash, billing_identity_hash("google", "credential", "k-1"));
    EXPECT_EQ(vertex.billing_identity_evidence, "cloud_project_id");

    // With neither key nor project, the service account's e-mail serves as the credential, hashed
    // under a kind of its own.
    auto sa = pi_identity_hints_for_route(parse_agent_json(R"({"google_vertex":{"client_email":"sa@x"}})"),
                                          route("Google_Vertex", "gemini-2.5-pro"));
    EXPECT_EQ(sa.credential_fingerprint_hash, billing_identity_hash("google_vertex", "service_account", "sa@x"));
    EXPECT_EQ(sa.billing_identity_evidence, "credential_fingerprint");

    // The credential is looked up under the gateway, which does the billing, not under anthropic,
    // the maker of the model.
    auto gateway = pi_identity_hints_for_route(auth, route("openrouter", "anthropic/claude"));
    EXPECT_EQ(gateway.credential_fingerprint_hash, billing_identity_hash("openrouter", "credential", "or-key"));

    // Missing auth data and auth data without the route's provider both give empty hints, so
    // another provider's identity is not borrowed.
    EXPECT_EQ(pi_identity_hints_for_route(std::nullopt, route("openai", "gpt-5")), BillingIdentityHints{});
    EXPECT_EQ(pi_identity_hints_for_route(auth, route("anthropic", "claude-x")), BillingIdentityHints{});
}

// Suffixes are decimal: 128k is 128 times 1000, not 1024. A negative count becomes 0 and one
// beyond 64 bits stays at the maximum, while text that is no decimal number gives nothing. The
// difference matters to the model table, where only a row with readable counts is a model.
TEST(PiRoutes, TokenCounts) {
    EXPECT_EQ(parse_pi_token_count("200,000"), 200000u);
    EXPECT_EQ(parse_pi_token_count("128k"), 128000u);
    EXPECT_EQ(parse_pi_token_count("1.5M"), 1500000u);
    EXPECT_EQ(parse_pi_token_count("abc"), std::nullopt);
    EXPECT_EQ(parse_pi_token_count("-5"), 0u);
    EXPECT_EQ(parse_pi_token_count(" "), std::nullopt);
    EXPECT_EQ(parse_pi_token_count("1e30"), UINT64_MAX);
    EXPECT_EQ(parse_pi_token_count("0x10"), std::nullopt);
}

}  // namespace
}  // namespace krelo::service
