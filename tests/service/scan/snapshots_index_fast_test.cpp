// The scan index has two readers: a fast one for the exact layout the writer
// produces and the strict one for everything else. Whatever the text, loading
// must give what the strict reader gives: the same index or the same message.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "krelo-service/scan/scan_index.h"
#include "protocol/json/writer.h"

using ::testing::HasSubstr;

using namespace krelo::service;
namespace fs = std::filesystem;

namespace {

const std::string kFp(64, 'a');
const std::string kLast = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The entries reach the ends of what the fields hold: sizes 0 and UINT64_MAX, and a last
// fingerprint that is present, absent or empty. A reader that took null for "" or lost the top bit
// of a size would give an unequal index.
ScanIndex sample() {
    ScanIndex idx;
    idx.files["/home/u/.claude/projects/p/a.jsonl"] = {10, 1700000000, kFp, kLast};
    idx.files["/home/u/.claude/projects/p/b.jsonl"] = {0, 0, kFp, std::nullopt};
    idx.files["/home/u/.codex/sessions/r\xC3\xA9sum\xC3\xA9.jsonl"] = {UINT64_MAX, 1, "f", ""};
    return idx;
}

// Both readers agree: the same index, or failures with the same message.
void expect_same_outcome(const std::string& text) {
    auto loaded = ScanIndex::from_text(text);
    auto strict = read_scan_index_strictly(text);
    // An ASSERT, since the branches below read the value or the error of both results and need the
    // two to agree on which it is.
    ASSERT_EQ(loaded.has_value(), strict.has_value()) << testing::PrintToString(text);
    if (loaded) {
        EXPECT_EQ(*loaded, *strict) << testing::PrintToString(text);
    } else {
        EXPECT_EQ(loaded.error().message(), strict.error().message()) << testing::PrintToString(text);
    }
    // Getting nothing from the fast reader is no failure: it may decline a text and leave it to
    // the strict one. Once it takes a text, the strict reader must have taken it too, with an
    // equal index.
    if (auto fast = read_canonical_scan_index(text)) {
        ASSERT_TRUE(strict) << "fast reader took a text the strict one refuses: " << testing::PrintToString(text);
        EXPECT_EQ(*fast, *strict) << testing::PrintToString(text);
    }
}

}  // namespace

TEST(ScanIndexReaders, WrittenIndexesTakeTheFastPath) {
    // In the table "\x01" stands apart from "b.jsonl" because a hex escape would take the b as one
    // more digit, and the key with a zero byte gives its length, 10, because a plain literal would
    // end at the zero.
    struct Case {
        const char* name;
        std::string key;
        bool fast;  // whether the fast reader takes the written text
    } cases[] = {
        {"plain path", "/a/b.jsonl", true},
        {"non-ASCII", "/d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80.jsonl", true},
        {"quote and backslash", "/a\"b\\c.jsonl", true},
        {"tab, newline, return", "/a\tb\nc\rd.jsonl", true},
        {"replacement character", "/a\xEF\xBF\xBD.jsonl", true},
        {"other control character", std::string("/a\x01") + "b.jsonl", false},
        {"zero byte", std::string("/a\0b.jsonl", 10), false},
        {"empty key", "", true},
    };
    for (const auto& c : cases) {
        ScanIndex idx = sample();
        // The key doubles as the last fingerprint, so the same bytes pass through the reading of a
        // member name and of a string value.
        idx.files[c.key] = {7, 8, kFp, c.key};
        const std::string text = idx.to_text();
        auto fast = read_canonical_scan_index(text);
        EXPECT_EQ(fast.has_value(), c.fast) << c.name;
        if (fast) {
            EXPECT_EQ(*fast, idx) << c.name;
        }
        // Also for the keys the fast reader declines, from_text must give back the index that was
        // written.
        auto loaded = ScanIndex::from_text(text);
        ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
        EXPECT_EQ(*loaded, idx) << c.name;
    }
    ScanIndex empty;
    EXPECT_EQ(read_canonical_scan_index(empty.to_text()), empty);
}

TEST(ScanIndexReaders, WriterEscapesAtEveryPosition) {
    // Special bytes before, across and after each eight-byte stretch.
    for (std::string special : {"\"", "\\", "\x1f", "\x7f", "\xC3\xA9", "\n"}) {
        // Twenty k's make two stretches of eight and a rest of four. At pos 7 the two bytes of
        // "\xC3\xA9" land at 7 and 8, on both sides of the first boundary; pos 20 puts the special
        // after the last k.
        for (std::size_t pos = 0; pos <= 20; ++pos) {
            std::string key(20, 'k');
            key.insert(pos, special);
            ScanIndex idx;
            idx.files[key] = {1, 2, key, std::nullopt};
            std::string quoted;
            krelo::protocol::json::append_escaped(quoted, key);
            const std::string text = idx.to_text();
            EXPECT_THAT(text, HasSubstr("    " + quoted + ": {")) << testing::PrintToString(key);
            EXPECT_THAT(text, HasSubstr("\"source_file_fingerprint\": " + quoted + ","));
            auto loaded = ScanIndex::from_text(text);
            ASSERT_TRUE(loaded) << loaded.error().message();
            EXPECT_EQ(*loaded, idx) << testing::PrintToString(key);
            expect_same_outcome(text);
        }
    }
}

TEST(ScanIndexReaders, EveryDamagedTextGetsTheStrictOutcome) {
    const std::string base = sample().to_text();
    // Each truncation, each byte deleted, each byte replaced by a few telling
    // bytes, and white space put in anywhere.
    for (std::size_t i = 0; i <= base.size(); ++i) expect_same_outcome(base.substr(0, i));
    for (std::size_t i = 0; i < base.size(); ++i) {
        expect_same_outcome(base.substr(0, i) + base.substr(i + 1));
        for (char c : {'"', '\\', '0', '9', '-', ' ', '\n', 'x', '}', ',', '\x01', '\x80', '\xFF'}) {
            // Putting in the byte that is already there would only give the undamaged text again.
            if (base[i] == c) continue;
            std::string t = base;
            t[i] = c;
            expect_same_outcome(t);
        }
        expect_same_outcome(base.substr(0, i) + " " + base.substr(i));
    }
}

TEST(ScanIndexReaders, NearlyCanonicalTextsGetTheStrictOutcome) {
    auto entry = [](const std::string& key, const std::string& size, const std::string& last = "null") {
        return "    \"" + key + "\": {\n      \"size_bytes\": " + size +
               ",\n      \"modified_unix_seconds\": 2,\n      \"source_file_fingerprint\": \"f\",\n"
               "      \"last_snapshot_fingerprint\": " + last + "\n    }";
    };
    auto doc = [](const std::string& body) { return "{\n  \"files\": {\n" + body + "\n  }\n}"; };
    const char* texts[] = {"{\n  \"files\": {}\n}", "{\n  \"files\": {}\n}\n", "\xEF\xBB\xBF{\n  \"files\": {}\n}",
                           "{\n  \"files\": {},\n  \"files\": {}\n}", "{\n  \"other\": 1,\n  \"files\": {}\n}",
                           "[{}]", "[{\"a\": [1, 2, \"f\", null]}]", "{\"files\":{\"a\":[1,2,\"f\"]}}"};
    std::vector<std::string> cases(std::begin(texts), std::end(texts));
    // 18446744073709551615 is UINT64_MAX and the value after it is one too many, so a reader that
    // adds up digits must notice the overflow at the last one and not wrap round to 0.
    for (const char* size : {"0", "00", "01", "18446744073709551615", "18446744073709551616", "99999999999999999999999",
                             "-1", "1.0", "1e3", "\"1\"", "true"})
        cases.push_back(doc(entry("a", size)));
    // Among these keys are half a surrogate pair, an unknown escape, a backslash that escapes the
    // closing quote so that the string runs on, a lead byte without its continuation, and a
    // surrogate written as UTF-8.
    for (const char* key : {"a\\u0041", "a\\ud83d\\ude00", "a\\ud83d", "a\\/b", "a\\x", "a\\", "\xC3\x28", "\xED\xA0\x80"})
        cases.push_back(doc(entry(key, "1")));
    for (const char* last : {"\"x\"", "nul", "1", "\"\\u0000\"", "\"a\\nb\""}) cases.push_back(doc(entry("a", "1", last)));
    cases.push_back(doc(entry("b", "1") + ",\n" + entry("a", "2")));  // out of order
    cases.push_back(doc(entry("a", "1") + ",\n" + entry("a", "2")));  // repeated key: the last wins
    cases.push_back(doc(entry("a", "1") + ",\n" + entry("b", "2")));
    cases.push_back(doc(entry("a", "1") + ",\n"));
    for (const auto& t : cases) expect_same_outcome(t);
}

TEST(ScanIndexFile, LoadGivesTheStrictMessages) {
    fs::path dir = fs::temp_directory_path() / ("krelo-index-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Case {
        const char* name;
        std::string content;  // what the file holds
    } cases[] = {
        {"empty", ""},
        {"truncated", sample().to_text().substr(0, 120)},
        {"trailing text", sample().to_text() + "x"},
        {"wrong type", "{\n  \"files\": {\n    \"a\": 1\n  }\n}"},
    };
    for (const auto& c : cases) {
        fs::path p = dir / "index.json";
        std::ofstream(p, std::ios::binary) << c.content;
        auto loaded = ScanIndex::load(p.string());
        ASSERT_FALSE(loaded) << c.name;
        // load puts its own words and the path before the strict reader's message, so the reason
        // stays the same whether the text came from a file or from memory.
        EXPECT_EQ(loaded.error().message(),
                  "parse scan index " + p.string() + ": " + read_scan_index_strictly(c.content).error().message())
            << c.name;
    }
    // A directory in the index's place cannot be opened as a file.
    auto as_dir = ScanIndex::load(dir.string());
    ASSERT_FALSE(as_dir);
    // 21 is EISDIR on Linux, and the wording before it is the system's text for that error.
    EXPECT_EQ(as_dir.error().message(), "open scan index " + dir.string() + ": Is a directory (os error 21)");
    fs::remove_all(dir);
}
