#include "krelo-core/clock.h"

#include <chrono>
#include <mutex>

#include <date/date.h>

namespace krelo::core {
namespace {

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
        if (clock_override()) return clock_override()();
    }
    auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return n < 0 ? 0 : n;
}

std::int64_t now_epoch_ms() { return now_epoch_nanos() / 1'000'000; }

std::string rfc3339_from_epoch_ms(std::int64_t epoch_ms) {
    using namespace std::chrono;
    sys_time<milliseconds> tp{milliseconds{epoch_ms}};
    return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<seconds>(tp));
}

std::optional<std::string> rfc3339_from_epoch_nanos(std::int64_t epoch_nanos) {
    using namespace std::chrono;
    sys_time<nanoseconds> tp{nanoseconds{epoch_nanos}};
    auto secs = date::floor<seconds>(tp);
    auto year = static_cast<int>(date::year_month_day(date::floor<date::days>(secs)).year());
    if (year < 0 || year > 9999) return std::nullopt;
    std::string out = date::format("%Y-%m-%dT%H:%M:%S", secs);
    auto frac = (tp - secs).count();
    if (frac > 0) {
        std::string digits = std::to_string(frac);
        digits.insert(0, 9 - digits.size(), '0');
        while (digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    return out + "Z";
}

std::string now_rfc3339() { return rfc3339_from_epoch_ms(now_epoch_ms()); }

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
