// The uploads a control request makes on its own (agent status after a
// refresh, the health projection after a verify) against a backend that is
// down: a client polling through the outage costs a line a minute, and the
// next line says how many were held back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "krelo-core/clock.h"
#include "krelo-service/control/request_handler.h"
#include "service/uplink/uplink_fixture.h"

namespace krelo::service::uplink_test {
namespace {

// The lines of `text` that a manual upload writes.
std::vector<std::string> manual_upload_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("manual ")) out.push_back(line);
    return out;
}

class ManualUploadLines : public UplinkTest {};

TEST_F(ManualUploadLines, ABackendOutageCostsALineAMinuteWithACount) {
    store_device({"codex"});
    backend.route("POST", kRelayTokenPath, FakeReply::json(R"({"error":"unavailable"})", 503));
    // Far from any line an earlier test of this process wrote.
    std::atomic<std::int64_t> now_ms{core::now_epoch_ms() + std::int64_t{400} * 24 * 3600 * 1000};
    core::ScopedClock clock([&] { return now_ms.load() * 1'000'000; });
    struct Case {
        const char* name;
        std::string request;
        std::string line;
    };
    const std::string head = R"({"request_id":"r","protocol_version":15,"token":"control-token","client_kind":"cli",)";
    const Case cases[] = {
        {"agent-status", head + R"("command":"agent_status_refresh","source":"codex"})",
         "manual agent status upload skipped: agent status upload failed"},
        {"verify", head + R"("command":"verify","source":"codex","repair":false})",
         "manual local health projection upload skipped: relay token request failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 50; ++i) {
            EXPECT_THAT(handle_request_json_with_peer(*daemon, c.request, std::nullopt, "req_socket_invalid"),
                        ::testing::HasSubstr(R"("ok":true)"));
            now_ms += 1'000;  // a client asking every second
        }
        EXPECT_EQ(manual_upload_lines(::testing::internal::GetCapturedStderr()), std::vector<std::string>{c.line});
        now_ms += 60'000;
        ::testing::internal::CaptureStderr();
        (void)handle_request_json_with_peer(*daemon, c.request, std::nullopt, "req_socket_invalid");
        EXPECT_EQ(manual_upload_lines(::testing::internal::GetCapturedStderr()),
                  std::vector<std::string>{c.line + " (49 more since the last report)"});
    }
}

}  // namespace
}  // namespace krelo::service::uplink_test
