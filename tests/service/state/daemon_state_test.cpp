// The shared state's lock and its bounded health history.
#include <gtest/gtest.h>

#include <stdexcept>

#include <cstdint>
#include <vector>

#include "krelo-service/control/command_table.h"
#include "krelo-service/state/daemon_state.h"

namespace {

using namespace krelo::service;

// Splits one number series over two capped lists: every third number goes to the ledger, the
// others to the events. The next number has to look at both lists, because after ledger entry 4
// the events still end at 3 and the number due is 5.
TEST(DaemonState, HistoryKeepsTheNewestAndNumbersKeepRising) {
    // Numbered as the recorders number them: one more than the largest kept.
    std::vector<krelo::protocol::LocalHealthEventV1> events;
    std::vector<krelo::protocol::LocalHealthCommandResultV1> ledger;
    std::uint64_t previous = 0;
    for (int i = 0; i < 1000; ++i) {
        std::uint64_t n = krelo::protocol::next_health_sequence(events, ledger);
        EXPECT_GT(n, previous);
        previous = n;
        if (i % 3 == 0) {
            krelo::protocol::LocalHealthCommandResultV1 entry;
            entry.completed_projection_revision = n;
            append_capped(ledger, std::move(entry));
        } else {
            krelo::protocol::LocalHealthEventV1 event;
            event.sequence = n;
            append_capped(events, std::move(event));
        }
    }
    EXPECT_EQ(events.size(), kHealthHistoryLimit);
    EXPECT_EQ(ledger.size(), kHealthHistoryLimit);
    // The last pass has i = 999, a multiple of three, so number 1000 lands in the ledger and 999
    // stays the newest event.
    EXPECT_EQ(ledger.back().completed_projection_revision, 1000u);
    EXPECT_EQ(events.back().sequence, 999u);
    // The oldest kept event is the 200th newest: numbers 701..999 without the ledger's.
    EXPECT_EQ(events.front().sequence, 701u);
}

TEST(DaemonState, PoisonedStateFailsTheGuardEvenForTheRightToken) {
    LocalDaemon daemon("t0k3n");
    LocalClientAuth right{LocalClientAuth::Kind::Token, "t0k3n"};
    LocalClientAuth wrong{LocalClientAuth::Kind::Token, "T0K3N"};
    EXPECT_TRUE(require_authorized_local_client(daemon, right).has_value());
    EXPECT_EQ(require_authorized_local_client(daemon, wrong).error().kind(), LocalApiErrorKind::Unauthorized);
    try {
        // The guard must still be alive when the exception leaves the block; its destruction
        // during unwinding is what marks the state poisoned.
        auto guard = daemon.state().lock();
        ASSERT_TRUE(guard);
        throw std::runtime_error("a holder unwinds part-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(daemon.state().is_poisoned());
    EXPECT_EQ(daemon.status_for_authorized_client().error().kind(), LocalApiErrorKind::StatePoisoned);
    EXPECT_EQ(daemon.status("t0k3n").error().kind(), LocalApiErrorKind::StatePoisoned);
    // The token is judged before the state is touched, so a wrong token gets Unauthorized even
    // here and learns nothing of the poisoning.
    EXPECT_EQ(daemon.status("wrong").error().kind(), LocalApiErrorKind::Unauthorized);
    EXPECT_EQ(require_authorized_local_client(daemon, right).error().kind(), LocalApiErrorKind::StatePoisoned);
    EXPECT_EQ(require_authorized_local_client(daemon, LocalClientAuth{}).error().kind(),
              LocalApiErrorKind::LocalClientNotTrusted);
}

TEST(DaemonState, TokensCompareByLengthAndBytes) {
    struct Case {
        const char* presented;
        bool match;
    };
    // A shared prefix is not enough in either direction, and neither case nor surrounding blanks
    // are evened out before comparing.
    const Case cases[] = {{"abc", true}, {"abcd", false}, {"ab", false}, {"ABC", false}, {" abc", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(control_tokens_match(c.presented, "abc"), c.match) << c.presented;
}

}  // namespace
