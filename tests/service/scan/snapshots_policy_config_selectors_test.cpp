// The upload policy, the Codex configuration defaults and the selector
// tables against values written out here.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "krelo-service/scan/codex_side_data.h"
#include "krelo-service/scan/snapshot_accumulator.h"
#include "protocol/json/reader.h"
#include "service/scan/scan_temp_dir.h"

using namespace krelo::service;
namespace fs = std::filesystem;

namespace {

// A parse failure is recorded with the text and a default JsonValue is returned, so the calling
// test goes on to its other checks. ASSERT_TRUE can't stand here, because it needs a function that
// returns void.
JsonValue json(const std::string& text) {
    auto v = krelo::protocol::json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : JsonValue();
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the captured entries into a plain list so that a test can compare them with a braced
// list. The order is that of the container, so expected lists have to be written in key order,
// with "mode" before "service_tier" and "region_mode" before "service_tier".
Pairs values_of(const SelectorCapture& c) { return Pairs(c.values.begin(), c.values.end()); }
Pairs sources_of(const SelectorCapture& c) { return Pairs(c.sources.begin(), c.sources.end()); }

using scan_testing::TempDir;

}  // namespace

// Each row lists its names in order of precedence, the strongest first. The loop tries each name
// alone, then each name against the next one in the row, so a new alias has to be put at the place
// where the lookup tries it.
TEST(UsageSelectors, EveryAliasOfEveryRowGivesItsCanonicalKey) {
    struct Row {
        const char* key;
        std::vector<const char*> names;
    } rows[] = {
        {"service_tier", {"service_tier", "serviceTier", "service.tier", "actual_service_tier", "tier"}},
        {"speed_mode", {"speed_mode", "speedMode", "speed"}},
        {"batch_mode", {"batch_mode", "batchMode", "batch"}},
        {"region_mode",
         {"region_mode", "regionMode", "data_residency", "dataResidency", "inference_geo", "inferenceGeo", "region"}},
        {"context_bucket", {"context_bucket", "contextBucket", "context.bucket", "context_length_bucket",
                            "contextLengthBucket"}},
        {"cache_ttl", {"cache_ttl", "cacheTtl", "cache.ttl", "cache_write_ttl", "cache_write_ttl_seconds"}},
        {"mode", {"mode", "service_mode", "serviceMode", "performance_mode", "performanceMode", "codex_mode",
                  "codexMode", "fast_mode", "fastMode", "is_fast_mode", "isFastMode", "codex_fast_mode",
                  "codexFastMode", "openai.fast_mode"}},
        {"gateway_provider", {"gateway_provider", "gatewayProvider", "api"}},
        {"model_provider", {"model_provider", "modelProvider", "provider"}},
        {"auth_mode", {"auth_mode", "authMode"}},
        {"billing_channel", {"billing_channel", "billingChannel"}},
        {"subscription_product", {"subscription_product", "subscriptionProduct", "plan_type", "planType"}},
        {"plan_window_bucket", {"plan_window_bucket", "planWindowBucket"}},
    };
    for (const auto& row : rows) {
        const std::string key = row.key;
        // A word every row keeps: "yes" is fast for mode and true for batch.
        const std::string expected = key == "mode" ? "fast" : key == "batch_mode" ? "true" : "yes";
        for (std::size_t i = 0; i < row.names.size(); ++i) {
            // The value is padded and in upper case, so each alias also shows that the text is
            // trimmed and lowered. Names such as "service.tier" are one member name with a dot in
            // it here, not a path into a nested object.
            SelectorCapture got = selector_from_object(json(std::string(R"({")") + row.names[i] + R"(":" YES "})"), "m");
            EXPECT_EQ(values_of(got), (Pairs{{key, expected}})) << row.names[i];
            // The source is the prefix, a dot and the alias as it was written, not the canonical
            // key: "serviceTier" read with prefix "m" gives "m.serviceTier" under the key
            // "service_tier".
            EXPECT_EQ(sources_of(got), (Pairs{{key, std::string("m.") + row.names[i]}})) << row.names[i];
            // An earlier name of the row wins over every later one.
            if (i + 1 < row.names.size()) {
                // The weaker name is put first in the object, so the position of a member can't be
                // what makes the stronger one win. For the first row this builds
                // {"serviceTier":"later","service_tier":" YES "}, and with an empty prefix the
                // source is the bare name "service_tier".
                std::string both = std::string(R"({")") + row.names[i + 1] + R"(":"later",")" + row.names[i] +
                                   R"(":" YES "})";
                EXPECT_EQ(selector_from_object(json(both), "").sources.at(key), row.names[i]);
            }
        }
    }
    // The first name present decides, even when its value yields nothing.
    EXPECT_TRUE(selector_from_object(json(R"({"service_tier":"  ","tier":"flex"})"), "").empty());
    // A null counts as present as well: it yields no value, and the lookup still doesn't move on
    // to "tier".
    EXPECT_TRUE(selector_from_object(json(R"({"service_tier":null,"tier":"flex"})"), "").empty());
}

// Keys differ in how they treat a word they don't know. "mode" and "batch_mode" drop it, as with
// "turbo" and "sometimes", while the tier, speed and region keys keep it in lower case with spaces
// and hyphens turned into underscores. Each such character is replaced by itself, so the two
// spaces in "Asia  Pacific" give two underscores.
TEST(UsageSelectors, ValuesAreNormalisedByKey) {
    struct Case {
        const char* key;
        // Held as JSON text so that the type is part of the case: 1, true and "1" are three
        // different inputs, and all of them have to give "fast" for "mode". The number 2 gives
        // nothing.
        const char* value;         // JSON text
        const char* expected;      // null: nothing inserted
    } cases[] = {
        {"mode", R"("true")", "fast"},     {"mode", R"(" Fast ")", "fast"},   {"mode", R"("enabled")", "fast"},
        {"mode", R"("1")", "fast"},        {"mode", R"("y")", "fast"},        {"mode", R"("on")", "fast"},
        {"mode", R"("yes")", "fast"},      {"mode", "true", "fast"},          {"mode", "1", "fast"},
        {"mode", R"("false")", "standard"}, {"mode", R"("default")", "standard"}, {"mode", R"("0")", "standard"},
        {"mode", R"("n")", "standard"},    {"mode", R"("no")", "standard"},   {"mode", R"("off")", "standard"},
        {"mode", R"("normal")", "standard"}, {"mode", R"("disabled")", "standard"}, {"mode", R"("base")", "standard"},
        {"mode", R"("standard")", "standard"}, {"mode", "false", "standard"}, {"mode", R"("PRIORITY")", "priority"},
        {"mode", R"("flex")", "flex"},     {"mode", R"("turbo")", nullptr},   {"mode", "2", nullptr},
        {"batch_mode", R"("true")", "true"}, {"batch_mode", "1", "true"},     {"batch_mode", R"("Y")", "true"},
        {"batch_mode", R"("on")", "true"}, {"batch_mode", R"("yes")", "true"}, {"batch_mode", R"("enabled")", "true"},
        {"batch_mode", "false", "false"},  {"batch_mode", R"("0")", "false"}, {"batch_mode", R"("n")", "false"},
        {"batch_mode", R"("no")", "false"}, {"batch_mode", R"("off")", "false"}, {"batch_mode", R"("disabled")", "false"},
        {"batch_mode", R"("sometimes")", nullptr},
        {"service_tier", R"("Base")", "standard"}, {"service_tier", R"("default")", "standard"},
        {"service_tier", R"("normal")", "standard"}, {"service_tier", R"("Priority Plus")", "priority_plus"},
        {"speed_mode", R"("normal")", "standard"}, {"speed_mode", R"("slow-ish")", "slow_ish"},
        {"region_mode", R"("US")", "us"},  {"region_mode", R"("usa")", "us"}, {"region_mode", R"("US-only")", "us"},
        {"region_mode", R"("United States")", "us"}, {"region_mode", R"("data-residency-us")", "us"},
        {"region_mode", R"("eu")", "eu"},  {"region_mode", R"("EU only")", "eu"},
        {"region_mode", R"("European Union")", "eu"}, {"region_mode", R"("data_residency_eu")", "eu"},
        {"region_mode", R"("Asia  Pacific")", "asia__pacific"},
        {"cache_ttl", "300", "300"},       {"cache_ttl", "-5", "-5"},         {"cache_ttl", "true", "true"},
        {"subscription_product", R"("Team Plan")", "team_plan"},
        {"auth_mode", R"(" ")", nullptr},  {"auth_mode", "null", nullptr},    {"auth_mode", "[]", nullptr},
        {"auth_mode", "{}", nullptr},
    };
    for (const auto& c : cases) {
        SelectorCapture got;
        // The key passed here is already canonical and the source is stored as given, so this call
        // tests the value rules alone, without any alias lookup. The capture is new for each case,
        // since a value left from the case before would hide one that wasn't inserted.
        insert_selector_raw(got, c.key, "src", json(c.value));
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        if (c.expected == nullptr) {
            EXPECT_TRUE(got.empty());
        } else {
            EXPECT_EQ(values_of(got), (Pairs{{c.key, c.expected}}));
            EXPECT_EQ(sources_of(got), (Pairs{{c.key, "src"}}));
        }
    }
}

// Covers what happens when several places supply the same key: a value derived from another key,
// nested selector objects, a lookup by path, and the merge of two captures.
TEST(UsageSelectors, DerivationsNestingAndMerges) {
    // A fast speed replaces a service tier given beside it.
    auto fast = selector_from_object(json(R"({"service_tier":"standard","speed":"fast"})"), "");
    EXPECT_EQ(values_of(fast), (Pairs{{"service_tier", "fast"}, {"speed_mode", "fast"}}));
    // The tier that was replaced also loses its own source. It is marked "derived_from_speed",
    // while the speed entry keeps the name of the member it was read from.
    EXPECT_EQ(sources_of(fast), (Pairs{{"service_tier", "derived_from_speed"}, {"speed_mode", "speed"}}));
    // "selector" beats "selector_context", which beats the object's own members.
    auto nested = selector_from_object(
        json(R"({"tier":"standard","selector_context":{"tier":"priority","region":"eu"},"selector":{"tier":"flex"}})"),
        "message");
    // Precedence works key by key, not object by object. The tier goes from "standard" to
    // "priority" to "flex", but "selector" has no region, so the "eu" of "selector_context" stays.
    EXPECT_EQ(values_of(nested), (Pairs{{"region_mode", "eu"}, {"service_tier", "flex"}}));
    EXPECT_EQ(sources_of(nested),
              (Pairs{{"region_mode", "message.selector_context.region"}, {"service_tier", "message.selector.tier"}}));
    // An array holding the word "tier" has no members to look up, so the result is empty and not
    // an error.
    EXPECT_TRUE(selector_from_object(json(R"(["tier"])"), "").empty());

    SelectorCapture at;
    // The path breaks off at "info", which is missing from the payload, and the capture must stay
    // untouched. The same capture is used again for the full path below, so an entry left by this
    // call would show up there too.
    insert_selector_at(at, json(R"({"payload":{}})"), "service_tier", {"payload", "info", "service_tier"});
    EXPECT_TRUE(at.empty());
    insert_selector_at(at, json(R"({"payload":{"info":{"service_tier":"Flex"}}})"), "service_tier",
                       {"payload", "info", "service_tier"});
    // The source is built from the steps of the path joined with dots, not from the canonical key
    // alone.
    EXPECT_EQ(sources_of(at), (Pairs{{"service_tier", "payload.info.service_tier"}}));

    // On a shared key the capture that is merged in wins, and value and source move together: "a"
    // goes from "2" with "two" to "1" with "one". Key "b" exists only in the target and is kept.
    SelectorCapture into, other;
    into.insert("a", "2", "two");
    into.insert("b", "3", "three");
    other.insert("a", "1", "one");
    into.merge(std::move(other));
    EXPECT_EQ(values_of(into), (Pairs{{"a", "1"}, {"b", "3"}}));
    EXPECT_EQ(sources_of(into), (Pairs{{"a", "one"}, {"b", "three"}}));
}

// An item may get a new fingerprint only when the policy really took something out of it. A
// forbidden field that was never set counts as no change, so the old fingerprint has to stay as it
// was.
TEST(UploadPolicy, OnlyRemovedFieldsChangeAnItemAndItsFingerprint) {
    // Title and title source have flags of their own, because an item can hold a source without a
    // title and the policy must still remove it. The label flag sets the label and its source
    // together.
    auto make = [](bool title, bool title_source, bool label, bool artifacts) {
        SnapshotItem item;
        item.source_session_id = "s";
        item.input_tokens = 5;
        if (title) item.session_display_name = "Title";
        if (title_source) item.session_display_name_source = "first_prompt";
        if (label) {
            item.workspace_display_label = "repo";
            item.workspace_label_source = "git";
        }
        if (artifacts) item.session_artifacts = {{"issue", "https://h/o/r/issues/1"}};
        // Has to come last: the fingerprint is computed from the fields set above, and a field set
        // after it would leave the item with a fingerprint that doesn't match its contents.
        item.snapshot_fingerprint = snapshot_fingerprint(SnapshotSource::Pi, item);
        return item;
    };
    struct Case {
        const char* name;
        SnapshotItem item;
        // These are permissions, so true keeps the field and false removes it.
        bool titles, labels, artifacts;
        // True when at least one forbidden field is set in the item. In "titles off, neither" the
        // item has a label and artifacts, but both are allowed and there is no title to remove, so
        // it is false.
        bool changes;
    } cases[] = {
        {"all allowed", make(true, true, true, true), true, true, true, false},
        {"titles off, title and source", make(true, true, false, false), false, true, true, true},
        {"titles off, only the source", make(false, true, false, false), false, true, true, true},
        {"titles off, neither", make(false, false, true, true), false, true, true, false},
        {"labels off", make(false, false, true, false), true, false, true, true},
        {"labels off, none", make(true, true, false, true), true, false, true, false},
        {"artifacts off", make(false, false, false, true), true, true, false, true},
        {"artifacts off, empty list", make(true, false, true, false), true, true, false, false},
        {"all off", make(true, true, true, true), false, false, false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The policy edits the vector in place. Working on a copy leaves c.item as the state
        // before, which the checks below compare against.
        std::vector<SnapshotItem> items{c.item};
        // A stale fingerprint shows that an unchanged item is not refingerprinted.
        if (!c.changes) items[0].snapshot_fingerprint = "kept";
        apply_upload_policy(SnapshotSource::Pi, items, c.titles, c.labels, c.artifacts);
        const SnapshotItem& got = items[0];
        if (!c.changes) {
            EXPECT_EQ(got.snapshot_fingerprint, "kept");
            continue;
        }
        // A field survives only if it was allowed and set to begin with. This also catches a
        // policy that clears too much: with titles off, the label, its source and the artifacts
        // must be just as they were.
        EXPECT_EQ(got.session_display_name.has_value(), c.titles && c.item.session_display_name.has_value());
        EXPECT_EQ(got.session_display_name_source.has_value(),
                  c.titles && c.item.session_display_name_source.has_value());
        EXPECT_EQ(got.workspace_display_label.has_value(), c.labels && c.item.workspace_display_label.has_value());
        EXPECT_EQ(got.workspace_label_source.has_value(), c.labels && c.item.workspace_label_source.has_value());
        EXPECT_EQ(got.session_artifacts.empty(), !c.artifacts || c.item.session_artifacts.empty());
        // Two separate demands: the fingerprint must differ from the one made before the removal,
        // and it must equal one computed afresh from the fields that are left. The first alone
        // would accept any changed text.
        EXPECT_NE(got.snapshot_fingerprint, c.item.snapshot_fingerprint);
        EXPECT_EQ(got.snapshot_fingerprint, snapshot_fingerprint(SnapshotSource::Pi, got));
    }
}

// Runs TOML texts through both loaders. A file that is missing, isn't UTF-8, doesn't parse or has
// no known key ends the same way, with no defaults and an empty selector, so a caller can't tell
// these apart from the result.
TEST(CodexConfigDefaults, FileContentsGiveTheirDefaultsSelectorsAndFastMode) {
    struct Case {
        const char* name;
        std::string toml;  // empty: no file
        // Whether a defaults object is expected at all. When it is false the fields from model to
        // opt_out are not looked at, but the empty selector lists still are.
        bool present;
        // The fields hold trimmed text in the case it was written in, while the selector holds the
        // normalised form: " Fast " gives service_tier "Fast" here and "fast" in the selector. A
        // model that is blank or not a string falls back to default_model, and a reasoning effort
        // of the wrong type falls back in the same way.
        std::optional<std::string> model, service_tier, effort, approval;
        std::optional<bool> fast_mode;
        // Records the setting itself, so it stays true even when a tier or fast_mode outweighs it
        // in the selector.
        bool opt_out;
        Pairs selectors, sources;
        // What display_fast_mode() gives. It can differ from the selector: with an unknown tier,
        // fast mode on and the opt-out set, the selector says "fast" but the display is false.
        std::optional<bool> display;
    };
    // The source names the place where the opt-out was found. Inside the notice table it has
    // "notice" in its path, and at the top level it doesn't.
    const std::string notice_src = "codex.config.notice.fast_default_opt_out";
    // The opt-out fills in "standard" for mode and tier only where neither a tier nor fast_mode is
    // given. Beside "priority" it adds nothing to the selector, and beside fast_mode = true the
    // mode remains "fast". The string "true" is not accepted for fast_mode.
    const Case cases[] = {
        {"missing file", "", false, {}, {}, {}, {}, {}, false, {}, {}, {}},
        {"unrelated key", "other = 1\n", false, {}, {}, {}, {}, {}, false, {}, {}, {}},
        {"opt-out in notice", "[notice]\nfast_default_opt_out = true\n", true, {}, {}, {}, {}, {}, true,
         {{"mode", "standard"}, {"service_tier", "standard"}}, {{"mode", notice_src}, {"service_tier", notice_src}},
         false},
        {"opt-out at the top", "fast_default_opt_out = true\n", true, {}, {}, {}, {}, {}, true,
         {{"mode", "standard"}, {"service_tier", "standard"}},
         {{"mode", "codex.config.fast_default_opt_out"}, {"service_tier", "codex.config.fast_default_opt_out"}},
         false},
        {"opt-out beside a tier", "service_tier = \"priority\"\nnotice = { fast_default_opt_out = true }\n", true, {},
         "priority", {}, {}, {}, true, {{"service_tier", "priority"}}, {{"service_tier", "codex.config.service_tier"}},
         true},
        {"blank model, default_model", "model = \"\"\ndefault_model = \" gpt-5 \"\n", true, "gpt-5", {}, {}, {}, {},
         false, {}, {}, {}},
        {"model as a number", "model = 5\ndefault_model = \"gpt-5\"\nmodel_reasoning_effort = 3\nreasoning_effort = "
         "\"high\"\napproval_policy = \" never \"\n", true, "gpt-5", {}, "high", "never", {}, false, {}, {}, {}},
        {"tier with spaces", "service_tier = \" Fast \"\n", true, {}, "Fast", {}, {}, {}, false,
         {{"service_tier", "fast"}}, {{"service_tier", "codex.config.service_tier"}}, true},
        {"unknown tier, fast mode", "service_tier = \"turbo\"\n[features]\nfast_mode = true\n", true, {}, "turbo", {},
         {}, true, false, {{"mode", "fast"}, {"service_tier", "turbo"}},
         {{"mode", "codex.config.features.fast_mode"}, {"service_tier", "codex.config.service_tier"}}, true},
        {"unknown tier, fast mode, opt-out",
         "service_tier = \"turbo\"\nfast_default_opt_out = true\nfeatures.fast_mode = true\n", true, {}, "turbo", {},
         {}, true, true, {{"mode", "fast"}, {"service_tier", "turbo"}},
         {{"mode", "codex.config.features.fast_mode"}, {"service_tier", "codex.config.service_tier"}}, false},
        {"fast mode off", "[features]\nfast_mode = false\n", true, {}, {}, {}, {}, false, false,
         {{"mode", "standard"}}, {{"mode", "codex.config.features.fast_mode"}}, false},
        {"fast mode as a string", "model = \"m\"\n[features]\nfast_mode = \"true\"\n", true, "m", {}, {}, {}, {},
         false, {}, {}, {}},
        {"CR LF lines", "model = \"m\"\r\nservice_tier = \"flex\"\r\n", true, "m", "flex", {}, {}, {}, false,
         {{"service_tier", "flex"}}, {{"service_tier", "codex.config.service_tier"}}, false},
        {"a line not UTF-8", "model = \"m\"\n# \xff\n", false, {}, {}, {}, {}, {}, false, {}, {}, {}},
        {"not TOML", "model = \n", false, {}, {}, {}, {}, {}, false, {}, {}, {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty text stands for a missing file, so that case points at none.toml, a name
        // nothing in this test writes. The other cases share the name config.toml in one
        // directory.
        const std::string path = c.toml.empty() ? (dir.dir / "none.toml").string() : dir.write("config.toml", c.toml).string();
        auto d = load_codex_config_defaults(path);
        SelectorCapture selector = load_codex_config_selector(path);
        // Checked before the defaults are tested for presence, so that the cases without defaults
        // also prove that the selector is empty.
        EXPECT_EQ(values_of(selector), c.selectors);
        EXPECT_EQ(sources_of(selector), c.sources);
        // A mismatch here ends the whole test, not just this case, because the lines below read
        // through d.
        ASSERT_EQ(d.has_value(), c.present);
        if (!d) continue;
        EXPECT_EQ(d->model, c.model);
        EXPECT_EQ(d->service_tier, c.service_tier);
        EXPECT_EQ(d->reasoning_effort, c.effort);
        EXPECT_EQ(d->approval_policy, c.approval);
        EXPECT_EQ(d->fast_mode, c.fast_mode);
        EXPECT_EQ(d->fast_default_opt_out, c.opt_out);
        // The selector inside the defaults must equal the one loaded on its own, so the two
        // loaders can't drift apart.
        EXPECT_EQ(d->selector, selector);
        EXPECT_EQ(d->display_fast_mode(), c.display);
    }
}

// Shows the order of decision without a file. A known tier decides first: "fast", "priority" and
// "premium" give true even against an opt-out or fast_mode = false, and "flex" and "batch" give
// false even with fast_mode = true. With an unknown tier or none, the opt-out gives false, then
// fast_mode decides, and with nothing set there is no answer.
TEST(CodexConfigDefaults, DisplayFastModeTable) {
    struct Case {
        // Compared without regard to case or outer spaces, as " PRIORITY " and "Batch" show.
        std::optional<std::string> tier;
        std::optional<bool> fast_mode;
        bool opt_out;
        // No value means unknown, which is not the same as false. Only the last case, with no
        // setting at all, expects it.
        std::optional<bool> expected;
    } cases[] = {
        {"fast", {}, true, true},      {" PRIORITY ", {}, false, true}, {"premium", false, false, true},
        {"flex", true, false, false},  {"Batch", true, false, false},   {"standard", {}, false, false},
        {"default", {}, false, false}, {"turbo", true, false, true},     {"turbo", true, true, false},
        {{}, true, false, true},       {{}, true, true, false},         {{}, false, false, false},
        {{}, false, true, false},      {{}, {}, true, false},           {{}, {}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        CodexConfigDefaults d;
        d.service_tier = c.tier;
        d.fast_mode = c.fast_mode;
        d.fast_default_opt_out = c.opt_out;
        EXPECT_EQ(d.display_fast_mode(), c.expected) << c.tier.value_or("-") << " " << c.opt_out;
    }
}
