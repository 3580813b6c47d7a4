/*
 * Supplies the current time and its RFC 3339 text from one source, which a process-wide override
 * can replace. The text and millisecond forms of "now" go through now_epoch_nanos, so an override
 * reaches them all.
 */
#include "krelo-core/clock.h"

#include <chrono>
#include <mutex>

#include "krelo-core/calendar.h"

namespace krelo::core {
namespace {

// A function-local static is built on first use, so the clock also works during static
// initialization.
std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}
std::function<std::int64_t()>& clock_override() {
    static std::function<std::int64_t()> f;
    return f;
}

}  // namespace

std::int64_t now_epoch_nanos() {
    {
        std::lock_guard lock(clock_mutex());
        // The override runs with the mutex held, so it must not ask for the time or create a
        // ScopedClock itself.
        if (clock_override()) return clock_override()();
    }
    auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return n < 0 ? 0 : n;
}

std::int64_t now_epoch_ms() { return now_epoch_nanos() / 1'000'000; }

std::string rfc3339_from_epoch_ms(std::int64_t epoch_ms) {
    // Whole seconds (rounded down also before the epoch): no fraction is written.
    return format_rfc3339(instant_from_epoch_ms(epoch_ms));
}

std::optional<std::string> rfc3339_from_epoch_nanos(std::int64_t epoch_nanos) {
    constexpr std::int64_t kBillion = 1'000'000'000;
    constexpr std::int64_t kYearZero = -62167219200LL;      // 0000-01-01T00:00:00Z
    constexpr std::int64_t kYearTenThousand = 253402300800LL;  // 10000-01-01T00:00:00Z
    std::int64_t seconds = epoch_nanos / kBillion;
    std::int64_t nanos = epoch_nanos % kBillion;
    // Division truncates toward zero: -1 gives 0 and -1, corrected here to second -1 and 999999999
    // nanoseconds.
    if (nanos < 0) {
        seconds -= 1;
        nanos += kBillion;
    }
    if (seconds < kYearZero || seconds >= kYearTenThousand) return std::nullopt;
    return format_rfc3339(Instant{seconds, static_cast<std::uint32_t>(nanos), 0}, {Rfc3339Fraction::Trimmed, false});
}

std::string now_rfc3339() { return rfc3339_from_epoch_ms(now_epoch_ms()); }

// Saves the earlier override, so nested objects must end in reverse order.
ScopedClock::ScopedClock(std::function<std::int64_t()> epoch_nanos) {
    std::lock_guard lock(clock_mutex());
    previous_ = std::move(clock_override());
    clock_override() = std::move(epoch_nanos);
}

ScopedClock::~ScopedClock() {
    std::lock_guard lock(clock_mutex());
    clock_override() = std::move(previous_);
}

}  // namespace krelo::core
