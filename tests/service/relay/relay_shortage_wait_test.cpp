// The one wait through shortages of descriptors, buffers or memory that the
// relay's accept, its peer check and its lookup of a page's listeners share:
// a shortage is asked again after a pause, up to the caller's bound or until
// the relay stops; any other answer ends the wait at once; one pause line is
// written however many steps pause within its interval.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <optional>
#include <string>

#include "krelo-core/platform/peer_credentials.h"
#include "krelo-service/relay/relay_shortage_wait.h"

namespace {

using krelo::platform::OwnerLookupError;
using krelo::service::RelayShortageWait;

TEST(RelayShortageWaits, AShortageIsAskedAgainUpToTheBoundAndNothingElseIs) {
    struct Case {
        const char* name;
        int shortages;  // failures for a shortage before the answer
        OwnerLookupError then;
        bool answer_then;  // after the shortages: the answer, or a failure of kind `then`
        std::optional<int> max_pauses;
        bool stopped;
        int asked;
        bool answered;
        const char* lines;
    } cases[] = {
        {"two shortages, then the answer", 2, OwnerLookupError::Unanswered, true, std::nullopt, false, 3, true,
         "local OTLP relay peer check paused: Too many open files (os error 24)\n"},
        {"no bound: asked until it answers", 40, OwnerLookupError::Unanswered, true, std::nullopt, false, 41, true,
         "local OTLP relay peer check paused: Too many open files (os error 24)\n"},
        {"bounded: the shortage is returned after the last pause", 40, OwnerLookupError::Unanswered, true, 3, false, 4,
         false, "local OTLP relay peer check paused: Too many open files (os error 24)\n"},
        {"another failure ends the wait", 1, OwnerLookupError::Unanswered, false, std::nullopt, false, 2, false,
         "local OTLP relay peer check paused: Too many open files (os error 24)\n"},
        {"another failure first: no pause", 0, OwnerLookupError::Unanswered, false, std::nullopt, false, 1, false, ""},
        {"stopped: no pause", 5, OwnerLookupError::Unanswered, true, std::nullopt, true, 1, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayShortageWait wait(std::chrono::milliseconds(1));
        if (c.stopped) wait.stop();
        int asked = 0;
        testing::internal::CaptureStderr();
        auto answer = wait.ask("peer check", c.max_pauses, [&]() -> krelo::protocol::Result<int> {
            if (asked++ < c.shortages)
                return krelo::protocol::fail(OwnerLookupError::Shortage, "Too many open files (os error 24)");
            if (c.answer_then) return 7;
            return krelo::protocol::fail(c.then, "the peer's socket was not found");
        });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.lines);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(answer.has_value(), c.answered);
        if (!c.answered) {
            EXPECT_EQ(RelayShortageWait::is_shortage(answer.error()), c.shortages >= c.asked);
        }
    }
}

TEST(RelayShortageWaits, OnePauseLineAnIntervalWhicheverStepPaused) {
    RelayShortageWait wait(std::chrono::milliseconds(1), std::chrono::hours(1));
    testing::internal::CaptureStderr();
    wait.pause("accept", "Too many open files");
    wait.pause("peer check", "Too many open files (os error 24)");
    wait.pause("origin check", "Too many open files (os error 24)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "local OTLP relay accept paused: Too many open files\n");

    RelayShortageWait often(std::chrono::milliseconds(1), std::chrono::milliseconds(0));
    testing::internal::CaptureStderr();
    often.pause("accept", "Too many open files");
    often.pause("origin check", "Cannot allocate memory");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "local OTLP relay accept paused: Too many open files\n"
              "local OTLP relay origin check paused: Cannot allocate memory\n");
}

}  // namespace
