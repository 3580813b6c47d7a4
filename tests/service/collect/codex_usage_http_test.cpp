// The legacy usage fallback's HTTP endpoint against a real loopback server:
// the request as built by the collector reaches it unchanged, and anything
// but a whole answer counts as unreachable.
#include <gtest/gtest.h>

#include <chrono>

#include "krelo-service/collect/codex_usage.h"
#include "support/fake_backend.h"

namespace krelo::service {
namespace {

using krelo::testing::FakeBackend;
using krelo::testing::FakeReply;
using namespace std::chrono_literals;

CodexUsageRequest request_to(const FakeBackend& backend, std::chrono::milliseconds timeout = 2s) {
    CodexUsageRequest r;
    r.url = backend.url("/backend-api/wham/usage");
    r.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer tok"}, {"ChatGPT-Account-Id", "acct"}};
    r.timeout = timeout;
    return r;
}

TEST(CodexUsageHttpEndpoint, AnswersCarryStatusAndBodyAndRedirectsAreNotFollowed) {
    FakeBackend backend;
    backend.route("GET", "/backend-api/wham/usage",
                  {FakeReply::json(R"({"rate_limit":{}})"), FakeReply::json("{}", 401),
                   FakeReply::redirect(backend.url("/elsewhere"))});
    backend.route("GET", "/elsewhere", FakeReply::json("{}"));
    auto endpoint = http_codex_usage_endpoint();

    auto ok = endpoint->get(request_to(backend));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, R"({"rate_limit":{}})");
    auto sent = backend.requests("GET", "/backend-api/wham/usage").at(0);
    ASSERT_NE(sent.header("Authorization"), nullptr);
    EXPECT_EQ(*sent.header("Authorization"), "Bearer tok");
    EXPECT_EQ(*sent.header("ChatGPT-Account-Id"), "acct");

    EXPECT_EQ(endpoint->get(request_to(backend))->status, 401);
    EXPECT_EQ(endpoint->get(request_to(backend))->status, 302);
    EXPECT_TRUE(backend.requests("GET", "/elsewhere").empty());  // the bearer token never follows a redirect
}

TEST(CodexUsageHttpEndpoint, StallsAndDropsAreUnreachable) {
    FakeBackend backend;
    backend.route("GET", "/backend-api/wham/usage",
                  {FakeReply::stalled(2s), FakeReply::dropped()});
    auto endpoint = http_codex_usage_endpoint();
    // Past its time limit the stalled answer (a 200 after 2 s) is not waited for.
    EXPECT_FALSE(endpoint->get(request_to(backend, 300ms)));
    EXPECT_FALSE(endpoint->get(request_to(backend)));
}

}  // namespace
}  // namespace krelo::service
