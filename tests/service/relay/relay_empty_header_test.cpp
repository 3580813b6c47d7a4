// An export whose Content-Type or Content-Encoding is present but empty
// reaches the backend with that header, empty, through the real relay.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "relay_harness.h"

namespace {

using krelo::testing::FakeReply;
using krelo::testing::RelayHarness;
using krelo::testing::http_request;
using krelo::testing::now_seconds;
using krelo::testing::relay_exchange;
using krelo::testing::relay_token_with_exp;

// Sends one export per case through a relay to the fake backend and compares the headers the
// backend recorded. An empty header and an absent one must stay distinct on the way, so each case
// says which of the two the backend should see.
TEST(RelayEmptyHeaders, AreForwardedEmpty) {
    RelayHarness h;
    ASSERT_TRUE(h.relay) << h.start_error.message();
    h.write_device();
    // The token runs for an hour, so the first case fetches it and the later ones can reuse it.
    h.script_tokens({FakeReply::json(R"({"token":")" + relay_token_with_exp(now_seconds() + 3600) + R"("})")});
    h.backend->route("POST", "/v1/logs", FakeReply::json("{}"));

    struct Case {
        const char* name;
        // Raw header lines: no space, one space or two after the colon must all read as an empty
        // value.
        std::vector<std::string> lines;
        std::string content_type;                     // as the backend must see it
        std::optional<std::string> content_encoding;  // none: not sent
    };
    const std::vector<Case> cases{
        {"empty type", {"Content-Type:"}, "", std::nullopt},
        {"empty encoding", {"Content-Type: application/json", "Content-Encoding:"}, "application/json", ""},
        {"both empty, with spaces", {"Content-Type:  ", "Content-Encoding: "}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's export, so that exactly one is expected below.
        h.backend->clear_requests();
        auto reply = relay_exchange(h.port(), http_request("POST", "/v1/logs", h.port(), c.lines, "body"));
        ASSERT_EQ(reply.status, 200) << reply.body;
        auto seen = h.backend->requests("POST", "/v1/logs");
        ASSERT_EQ(seen.size(), 1u);
        ASSERT_NE(seen[0].header("Content-Type"), nullptr) << "the empty type was dropped";
        EXPECT_EQ(*seen[0].header("Content-Type"), c.content_type);
        // Tests whether a value is set, not whether it is non-empty: an optional holding "" takes
        // this branch and requires the header to be present.
        if (c.content_encoding) {
            ASSERT_NE(seen[0].header("Content-Encoding"), nullptr) << "the empty encoding was dropped";
            EXPECT_EQ(*seen[0].header("Content-Encoding"), *c.content_encoding);
        } else {
            EXPECT_EQ(seen[0].header("Content-Encoding"), nullptr);
        }
        EXPECT_EQ(seen[0].body, "body");
    }
}

}  // namespace
