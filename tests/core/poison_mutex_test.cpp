/*
 * Checks that a held guard poisons the mutex when an exception unwinds it or poison() is called,
 * while a normal release leaves it lockable.
 */
#include "krelo-core/poison_mutex.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace krelo::core {
namespace {

TEST(PoisonMutex, UnwindingHolderPoisonsAndLaterLocksFail) {
    PoisonMutex<int> m(1);
    try {
        auto g = m.lock();
        ASSERT_TRUE(g);
        **g = 2;
        // Unwinding destroys the guard before the handler runs, so the lock() below meets a
        // released, poisoned mutex.
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    auto again = m.lock();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(LockError::Poisoned));
    EXPECT_TRUE(m.is_poisoned());
    // Taking over clears it and the lock is usable again.
    EXPECT_EQ(*m.lock_taking_over(), 2);
    EXPECT_TRUE(m.lock());
}

TEST(PoisonMutex, NormalExitAndExplicitPoison) {
    PoisonMutex<int> m;
    { auto g = m.lock(); ASSERT_TRUE(g); }
    EXPECT_FALSE(m.is_poisoned());
    { auto g = m.lock(); ASSERT_TRUE(g); g->poison(); }
    // The guard's block has ended, so this failure comes from the poison mark, not from
    // contention.
    EXPECT_FALSE(m.lock());
}

}  // namespace
}  // namespace krelo::core
