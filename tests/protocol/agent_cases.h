// Table helpers for the observation record tests: read cases checked against
// the exact reader message, and the three written forms checked byte for byte.
#pragma once

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <span>
#include <string>

#include "protocol/codec.h"
#include "protocol/json/writer.h"

using ::testing::HasSubstr;

namespace krelo::protocol::testing {

struct ReadCase {
    const char* name;
    std::string input;
    // Empty: the input reads; "*": it fails, whatever the message. Otherwise
    // the message before " at line ...".
    std::string error;
};

template <class T>
void check_reads(std::span<const ReadCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = from_json<T>(c.input);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.input;
        if (c.error == "*") continue;
        const std::string message = r.error().message();
        EXPECT_EQ(message.substr(0, message.find(" at line ")), c.error);
        EXPECT_THAT(message, HasSubstr(" at line ")) << message;
    }
}

// Pretty and compact keep declaration order; the value tree sorts keys. Every
// form reads back to the same value.
template <class T>
void check_forms(const T& value, const std::string& pretty, const std::string& compact, const std::string& sorted) {
    EXPECT_EQ(to_pretty_json(value), pretty);
    EXPECT_EQ(to_compact_json(value), compact);
    EXPECT_EQ(json::to_sorted(to_value(value)), sorted);
}

template <class T>
void check_round_trip(const T& value) {
    for (const auto& text : {to_pretty_json(value), to_compact_json(value), json::to_sorted(to_value(value))}) {
        auto back = from_json<T>(text);
        ASSERT_TRUE(back) << back.error().message() << "\n" << text;
        EXPECT_EQ(*back, value) << text;
    }
}

// Read then write compact: what a reader kept.
template <class T>
std::string reread(const std::string& text) {
    auto r = from_json<T>(text);
    if (!r) return "error: " + r.error().message();
    return to_compact_json(*r);
}

}  // namespace krelo::protocol::testing
