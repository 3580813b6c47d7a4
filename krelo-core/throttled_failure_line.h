// One kind of failure line on standard error at most once per interval, so
// that a failure repeated by every request (a dead peer, a backend outage)
// costs a line a minute in a log nothing rotates.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace krelo::core {

// The first line is written at once, later ones within the interval are only
// counted, and the next line written says how many were held back. Time
// comes from the clock seam; a clock set back counts as the interval having
// passed.
class ThrottledFailureLine {
public:
    explicit ThrottledFailureLine(std::string prefix, std::chrono::milliseconds interval = std::chrono::minutes(1))
        : prefix_(std::move(prefix)), interval_(interval) {}
    // Writes "{prefix}{detail}", with " ({n} more since the last report)"
    // when some were held back, and a newline; or only counts it.
    void report(std::string_view detail);
    // What report() would write for this failure (without the newline), or
    // none when it is held back; counts it the same way.
    std::optional<std::string> next_line(std::string_view detail);

private:
    std::mutex mutex_;
    std::string prefix_;
    std::chrono::milliseconds interval_;
    std::optional<std::int64_t> last_ms_;
    std::uint64_t held_ = 0;
};

}  // namespace krelo::core
