// One seam for "now": RFC 3339 UTC text and epoch milliseconds. Tests swap
// the source with ScopedClock so that times in files and records are fixed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace krelo::core {

// Nanoseconds since the Unix epoch (0 when the clock is before the epoch).
std::int64_t now_epoch_nanos();
std::int64_t now_epoch_ms();
// "YYYY-MM-DDTHH:MM:SSZ", whole seconds, UTC.
std::string now_rfc3339();
std::string rfc3339_from_epoch_ms(std::int64_t epoch_ms);
// "YYYY-MM-DDTHH:MM:SS[.fraction]Z", UTC: the fraction only when it is not
// zero, without trailing zeros. None when the year leaves 0000..9999.
std::optional<std::string> rfc3339_from_epoch_nanos(std::int64_t epoch_nanos);

// Replaces the clock for the life of the object (process-wide; not nested
// across threads).
class ScopedClock {
public:
    explicit ScopedClock(std::function<std::int64_t()> epoch_nanos);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    std::function<std::int64_t()> previous_;
};

}  // namespace krelo::core
