/*
 * Pins the exact texts, digests and rows that scanned session data turns into, from reading single
 * JSON members to the saved index of files. Usage enters a SnapshotAccumulator, is filed by hour
 * and then by model and selector, and leaves as items when into_items consumes the accumulator.
 * The order of calls matters there, since usage without a time of its own depends on a time noted
 * earlier. Items are then rendered in two ways, one as the input of the fingerprint and one for
 * the wire. Expected values are mostly literals, so a change of format shows up as a failed
 * comparison.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "krelo-core/calendar.h"
#include "krelo-service/scan/scan_index.h"
#include "krelo-service/scan/snapshot_accessors.h"
#include "krelo-service/scan/snapshot_accumulator.h"
#include "krelo-service/scan/snapshot_records.h"
#include "krelo-service/scan/session_titles.h"
#include "protocol/json/reader.h"

using ::testing::HasSubstr;
using ::testing::Not;

using namespace krelo::service;

TEST(SnapshotDigest, ZeroByteKeepsPartsApart) {
    EXPECT_EQ(sha256_hex(std::string_view("abc")), "dc1114cd074914bd872cc1f9a23ec910ea2203bc79779ab2e17da25782a624fc");
    // Both lists join to the same letters "abc", yet this digest and the next must differ. Without
    // something between the parts, moving a character from one part to its neighbour would go
    // unnoticed.
    EXPECT_EQ(sha256_hex(std::vector<std::string_view>{"a", "bc"}), "aa795aa4bbb6117911ef062e271bcb05ccfd58ea439da7d46a44e3a3fcefa790");
    EXPECT_EQ(sha256_hex(std::vector<std::string_view>{"ab", "c"}), "629c2f14f654f026086f2aefe1855533d0897f49df86a19073be17b237361b09");
    EXPECT_EQ(source_file_fingerprint_with_context("/a/b.jsonl", 10, 1700000000, "pi_jsonl:v7", ""),
              "c26a5e05a6a2762717fc4482d05f10613bc7d7351c0743e125243b22fd0e43e1");
}

TEST(SnapshotWire, EmptyItemRenderingAndWireForm) {
    SnapshotItem item;
    item.source_session_id = "s1";
    item.collected_at = "2026-01-01T00:00:00Z";
    item.provenance.collector = "pi_jsonl";
    // This rendering is what makes two items count as equal, so its keys stand in alphabetical
    // order and unset fields are written as null. The source is part of it, but the collection
    // time and the provenance are not.
    EXPECT_EQ(fingerprint_rendering(SnapshotSource::Pi, item),
              "{\"cache_creation_1h_tokens\":0,\"cache_creation_5m_tokens\":0,\"cache_read_tokens\":0,"
              "\"input_tokens\":0,\"model_usage\":[],\"origin\":null,\"output_tokens\":0,"
              "\"reasoning_output_tokens\":0,\"request_count\":0,\"session_artifacts\":[],\"source\":\"pi\","
              "\"source_session_id\":\"s1\",\"title\":null,\"title_source\":null,\"unattributed_total_tokens\":0,"
              "\"usage_buckets\":[],\"workspace_display_label\":null,\"workspace_label_source\":null}");
    // The wire form treats unset fields in two ways: session_display_name and the times are
    // written as null, while origin, session_artifacts and the workspace label are left out
    // altogether.
    EXPECT_EQ(to_wire_json(item),
              "{\"source_session_id\":\"s1\",\"snapshot_fingerprint\":\"\",\"status\":\"final\",\"input_tokens\":0,"
              "\"output_tokens\":0,\"cache_read_tokens\":0,\"cache_creation_5m_tokens\":0,"
              "\"cache_creation_1h_tokens\":0,\"reasoning_output_tokens\":0,\"request_count\":0,\"model_usage\":[],"
              "\"usage_buckets\":[],\"session_display_name\":null,\"session_display_name_source\":null,"
              "\"source_started_at\":null,\"source_ended_at\":null,\"source_last_activity_at\":null,"
              "\"collected_at\":\"2026-01-01T00:00:00Z\",\"workspace_hash\":null,\"source_file_fingerprint\":null,"
              "\"provenance\":{\"collector\":\"pi_jsonl\",\"source_file_count\":1,\"input_token_scope\":null}}");

    // Only the collection time and the collector differ from item. Neither is in the fingerprint
    // rendering, so collecting the same session again later gives the same fingerprint.
    SnapshotItem other = item;
    other.collected_at = "2030-01-01T00:00:00Z";
    other.provenance.collector = "x";
    EXPECT_EQ(snapshot_fingerprint(SnapshotSource::Pi, item), snapshot_fingerprint(SnapshotSource::Pi, other));
    EXPECT_NE(snapshot_fingerprint(SnapshotSource::Pi, item), snapshot_fingerprint(SnapshotSource::Codex, item));

    // An origin that is set but has no contents is rendered as {}, which keeps it distinct from
    // the null of an unset one.
    other.origin = SnapshotOrigin{};
    // The quote and the tab have to be escaped, while the two UTF-8 bytes of the accented letter
    // pass through as they are.
    other.session_display_name = "a\"b\tc\xc3\xa9";
    // The largest 64-bit value must come out digit for digit. A detour through a double would
    // round it, since a double holds whole numbers exactly only up to 2^53.
    other.input_tokens = UINT64_MAX;
    std::string wire = to_wire_json(other);
    EXPECT_THAT(wire, HasSubstr("\"origin\":{}"));
    EXPECT_THAT(wire, HasSubstr("\"session_display_name\":\"a\\\"b\\tc\xc3\xa9\""));
    EXPECT_THAT(wire, HasSubstr("\"input_tokens\":18446744073709551615"));
    EXPECT_THAT(fingerprint_rendering(SnapshotSource::Pi, other), HasSubstr("\"origin\":{}"));
}

TEST(SnapshotAccessors, PathReadersAndSessionIds) {
    auto v = krelo::protocol::json::parse(
        R"({"a":42,"b":"+42","c":-1,"d":4.5,"e":"-1","f":"","g":18446744073709551616,"s":"  ","t":" x "})");
    ASSERT_TRUE(v);
    EXPECT_EQ(u64_at(*v, {"a"}), 42u);
    // A string of digits is read as a number too, even with a leading plus sign. The loop below
    // holds the refusals: a negative number, a fraction, a negative string, an empty string and a
    // missing member.
    EXPECT_EQ(u64_at(*v, {"b"}), 42u);
    for (auto k : {"c", "d", "e", "f", "missing"}) EXPECT_FALSE(u64_at(*v, {k})) << k;
    // A string of spaces counts as absent, not as an empty text. Other strings come back trimmed.
    EXPECT_FALSE(string_at(*v, {"s"}));
    EXPECT_EQ(string_at(*v, {"t"}), "x");
    EXPECT_EQ(codex_session_id_from_path("/r/x-123e4567-e89b-12d3-a456-426614174000.jsonl"),
              "123e4567-e89b-12d3-a456-426614174000");
    // One digit short: the name has 35 characters where an id needs 36.
    EXPECT_FALSE(codex_session_id_from_path("/r/23e4567-e89b-12d3-a456-426614174000.jsonl"));
    EXPECT_FALSE(codex_session_id_from_path("/r/x-123e4567-e89b-12d3-a456-42661417400g.jsonl"));
    // Here the 35 characters follow a two-byte letter, so a cut of 36 bytes from the end would
    // start in the middle of that letter. The literal is split because the hex escape would
    // otherwise swallow the digits after it.
    EXPECT_FALSE(codex_session_id_from_path("/r/\xc3\xa9" "23e4567-e89b-12d3-a456-426614174000.jsonl"));
    EXPECT_EQ(format_rfc3339_millis(0), "1970-01-01T00:00:00.000Z");
    // Times before 1970 must round down: -1 ms is second -1 plus 999 ms. Plain division would give
    // second 0 and a negative remainder.
    EXPECT_EQ(format_rfc3339_millis(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(format_rfc3339_millis(1700000000000), "2023-11-14T22:13:20.000Z");
}

// In the first case 18:30:05.250 at +01:00 is 17:30:05.25 in UTC, so the bucket starts at 17:00.
// The offset is applied before the hour is cut, and trailing zeros of the fraction are dropped.
TEST(SnapshotAccumulatorTest, BucketsTimesAndRows) {
    struct Case {
        const char* in;
        const char* start;
        const char* at;
    } cases[] = {
        {"2025-03-04T18:30:05.250+01:00", "2025-03-04T17:00:00Z", "2025-03-04T17:30:05.25Z"},
        {"2025-03-04T17:59:59Z", "2025-03-04T17:00:00Z", "2025-03-04T17:59:59Z"},
        {"2025-01-01T00:30:00-02:00", "2025-01-01T02:00:00Z", "2025-01-01T02:30:00Z"},
    };
    for (const auto& c : cases) {
        auto b = activity_bucket_from_timestamp(c.in);
        ASSERT_TRUE(b) << c.in;
        EXPECT_EQ(b->first, c.start);
        EXPECT_EQ(b->second, c.at);
    }
    // In UTC this is half past midnight on the first day of year 10000, which no longer fits a
    // four-digit year.
    EXPECT_FALSE(activity_bucket_from_timestamp("9999-12-31T23:30:00-01:00"));
    EXPECT_FALSE(activity_bucket_from_timestamp("2025-01-01"));

    SnapshotAccumulator acc(SnapshotSource::Codex);
    UsageCounts none;
    none.request_count = 1;
    // A request without tokens leaves no trace: no bucket, no current model, and not even its
    // time, or the next usage would have found a time to fall back on.
    acc.add_usage_with_selector("A", none, {}, "2025-01-01T00:00:00Z");
    EXPECT_FALSE(acc.current_model);
    UsageCounts one;
    one.input_tokens = 5;
    acc.add_usage_with_selector(std::nullopt, one, {}, std::nullopt);  // no time noted yet: dropped
    EXPECT_TRUE(acc.buckets.empty());
    // Noted in reverse order to show that first and last are the earliest and latest times, not
    // the first and last calls.
    acc.note_time("2025-01-02T00:00:00Z");
    acc.note_time("2025-01-01T00:00:00Z");
    EXPECT_EQ(acc.first_activity_at, "2025-01-01T00:00:00Z");
    EXPECT_EQ(acc.last_activity_at, "2025-01-02T00:00:00Z");
    // The same call now succeeds and takes the latest activity time. With the earliest one it
    // would land on 1 January, and the usage added below at 00:10 on 2 January would make a second
    // bucket.
    acc.add_usage_with_selector(std::nullopt, one, {}, std::nullopt);
    SelectorCapture priority;
    priority.insert("service_tier", "priority", "x");
    // An empty value counts as unset: it is missing from the JSON that is hashed for the variant,
    // and the row has no model_provider.
    priority.insert("model_provider", "", "y");
    acc.add_usage_with_selector("m", one, priority, "2025-01-02T00:10:00Z");
    ASSERT_EQ(acc.buckets.size(), 1u);
    const auto& rows = acc.buckets.begin()->second.rows;
    ASSERT_EQ(rows.size(), 2u);
    auto it = rows.begin();
    EXPECT_EQ(it->first.model, "m");
    // The variant is the first 16 hex digits of the digest of the selector values as JSON, so rows
    // with different selectors stay apart. Usage without a selector gets the word "base".
    EXPECT_EQ(it->first.selector_variant, sha256_hex(R"({"service_tier":"priority"})").substr(0, 16));
    EXPECT_FALSE(it->first.model_provider);
    ++it;
    EXPECT_EQ(it->first.model, "unknown");
    EXPECT_EQ(it->first.selector_variant, "base");
}

// Times written in UTC are cut into their bucket and activity texts
// without the calendar: every one must give what the calendar gives.
TEST(SnapshotAccumulatorTest, UtcTimesGiveTheCalendarsTexts) {
    namespace core = krelo::core;
    // The list mixes forms that are valid with near misses: fractions of up to ten digits, leap
    // days in 2000 and 1900, a second 60, a sign in place of a digit, a doubled Z. It doesn't say
    // which are accepted; the calendar decides that below.
    const char* times[] = {
        "2025-03-04T17:59:59Z", "2025-03-04T17:59:59.000Z", "2025-03-04T17:59:59.5Z", "2025-03-04T17:59:59.250Z",
        "2025-03-04T17:59:59.123456789Z", "2025-03-04T17:59:59.1234567891Z", "2025-03-04T17:59:59.0000000001Z",
        "2025-03-04t17:59:59z", "2024-02-29T00:00:00Z", "2023-02-29T00:00:00Z", "2000-02-29T12:00:00Z",
        "1900-02-29T12:00:00Z", "2025-04-31T00:00:00Z", "2025-12-31T23:59:60Z", "2025-13-01T00:00:00Z",
        "2025-00-10T00:00:00Z", "2025-01-00T00:00:00Z", "2025-01-01T24:00:00Z", "2025-01-01T23:60:00Z",
        "0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999Z", "2025-01-01T00:00:00.Z", "2025-01-01T00:00:00",
        "2025-01-01T00:00:00ZZ", "2025-1-01T00:00:00Z", "2025-01-01 00:00:00Z", "2025-01-01T00:00:00+00:00",
        "+025-01-01T00:00:00Z", "2025-01-01T00:00:0aZ"};
    for (const char* t : times) {
        SCOPED_TRACE(t);
        std::optional<std::pair<std::string, std::string>> expected;
        if (auto instant = core::parse_rfc3339(t)) {
            const std::int64_t year = core::utc_year(*instant);
            // A time that parses but falls outside years 0 to 9999 in UTC expects no bucket, since
            // the texts have four-digit years.
            if (year >= 0 && year <= 9999) {
                std::int64_t into_hour = instant->seconds % 3600;
                // In C++ the remainder takes the sign of the dividend, so it is negative before
                // 1970. One second before the epoch gives -1, corrected to 3599, and the hour
                // starts at -3600 as it should.
                if (into_hour < 0) into_hour += 3600;
                expected.emplace(core::format_rfc3339(core::Instant{instant->seconds - into_hour, 0, 0}),
                                 core::format_rfc3339(*instant, {.fraction = core::Rfc3339Fraction::Trimmed}));
            }
        }
        EXPECT_EQ(activity_bucket_from_timestamp(t), expected);
    }
}

TEST(SnapshotAccumulatorTest, CountersSaturateInsteadOfWrapping) {
    SnapshotAccumulator acc(SnapshotSource::ClaudeCode);
    acc.session_id = "s";
    UsageCounts big;
    // Two of these would wrap to UINT64_MAX - 3, and two of the request counts to UINT64_MAX - 1,
    // so a plain addition can't pass for a saturated one.
    big.input_tokens = UINT64_MAX - 1;
    big.request_count = UINT64_MAX;
    acc.add_usage_with_selector("m", big, {}, "2025-01-01T00:00:00Z");
    acc.add_usage_with_selector("m", big, {}, "2025-01-01T00:10:00Z");
    // The first two calls share the hour from 00:00 and overflow inside one row. This one opens a
    // second bucket, so the total over the buckets has to saturate as well.
    acc.add_usage_with_selector("m", big, {}, "2025-01-01T05:00:00Z");
    // The accumulator is given up here and must not be used afterwards; only the items are read.
    auto items = std::move(acc).into_items("/x/s.jsonl", "t", "fp");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].input_tokens, UINT64_MAX);
    EXPECT_EQ(items[0].request_count, UINT64_MAX);
    EXPECT_EQ(items[0].usage_buckets[0].model_usage[0].input_tokens, UINT64_MAX);
}

// The rules look at the whole title, not at fragments: "rollout-notes" and "gitops review" stay,
// although they begin like titles that are dropped. One space is enough to save the long name
// joined by underscores. "help me" is refused only when it comes from the first prompt.
TEST(SessionTitlesTest, DisplayFilter) {
    struct Case {
        const char* title;
        const char* source;
        bool kept;
    } cases[] = {
        {"New Chat", "summary", false},
        {"UNTITLED SESSION", "summary", false},
        {"Exec_Command", "summary", false},
        {"functions.shell", "summary", false},
        {"123E4567-E89B-12D3-A456-426614174000", "summary", false},
        {"rollout-2025-01-01T00-00-00-123e4567-e89b-12d3-a456-426614174000", "summary", false},
        {"rollout-notes", "summary", true},
        {"abc_def_ghi_jkl_mno_pqr_1", "summary", false},
        {"abc_def_ghi_jkl mno_pqr_1", "summary", true},
        {"Git  Status", "summary", false},
        {"gitops review", "summary", true},
        {"help me", "first_prompt", false},
        {"help me", "summary", true},
        {"x\n## Summary\nand ## Test Plan", "summary", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_display_title(c.title, c.source).has_value(), c.kept) << c.title;
    EXPECT_EQ(normalize_title(" a\t b  c "), "a b c");
    EXPECT_FALSE(normalize_title(" \t "));

    SnapshotAccumulator acc(SnapshotSource::Pi);
    // A prompt made up only of an environment_context block is not the user's own words, so it
    // gives no title.
    acc.set_first_prompt_title("<environment_context>x</environment_context>");
    EXPECT_FALSE(acc.first_prompt_title);
    // The blank first line is skipped, the heading mark is removed and the line after the heading
    // is left out.
    acc.set_first_prompt_title("\n# Fix the login form\nmore");
    EXPECT_EQ(acc.first_prompt_title, "Fix the login form");
    acc.set_title("Good title", "summary");
    // A title the filter refuses must not wipe out a good one set earlier.
    acc.set_title("new chat", "summary");
    EXPECT_EQ(acc.title, "Good title");
}

TEST(ScanIndexFile, FormatAndStrictReader) {
    ScanIndex empty;
    EXPECT_EQ(empty.to_text(), "{\n  \"files\": {}\n}");
    // An entry may be an object or an array that lists the fields in order, and both forms are
    // read here. Members the reader doesn't know, "x" in an entry and "other" at the top, are
    // skipped without an error and are lost when the index is written again.
    auto loaded = ScanIndex::from_text(
        R"({"files":{"b":{"size_bytes":1,"modified_unix_seconds":2,"source_file_fingerprint":"f","x":1},"a":[3,4,"g",null]},"other":true})");
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(loaded->files.size(), 2u);
    // Files are kept in order of their names, so "a" comes first although the text gives it
    // second.
    EXPECT_EQ(loaded->files.begin()->first, "a");
    EXPECT_FALSE(loaded->files.at("b").last_snapshot_fingerprint);
    EXPECT_THAT(loaded->to_text(), Not(HasSubstr("\"x\"")));
    struct Bad {
        const char* text;
        // A part of the expected message. An empty one matches any message, so those cases only
        // demand that reading fails.
        const char* message;
    } bad[] = {
        {"{}", "missing field `files`"},
        {R"({"files":{},"files":{}})", "duplicate field `files`"},
        {R"({"files":{"a":{"size_bytes":1,"source_file_fingerprint":"f"}}})", "missing field `modified_unix_seconds`"},
        {R"({"files":{"a":{"size_bytes":-1,"modified_unix_seconds":2,"source_file_fingerprint":"f"}}})", "invalid type"},
        {R"({"files":{"a":{"size_bytes":1,"modified_unix_seconds":2,"source_file_fingerprint":3}}})", "invalid type"},
        {R"({"files":{}} x)", ""},
        {"", ""},
    };
    for (const auto& b : bad) {
        auto r = ScanIndex::from_text(b.text);
        // Has to stop the test when reading succeeds, because the next line asks for an error that
        // wouldn't be there.
        ASSERT_FALSE(r) << b.text;
        EXPECT_THAT(r.error().message(), HasSubstr(b.message)) << r.error().message();
    }
}
