/*
 * Decides under a mutex whether a failure becomes a line or only raises a count; the printing
 * itself happens after the lock is released.
 */
#include "krelo-core/throttled_failure_line.h"

#include <cstdio>

#include "krelo-core/clock.h"

namespace krelo::core {

std::optional<std::string> ThrottledFailureLine::next_line(std::string_view detail) {
    const std::int64_t now = now_epoch_ms();
    std::lock_guard lock(mutex_);
    // A clock set back counts as the interval having passed.
    if (last_ms_ && now >= *last_ms_ && now - *last_ms_ < interval_.count()) {
        ++held_;
        return std::nullopt;
    }
    std::string line = prefix_ + std::string(detail);
    if (held_ > 0) line += " (" + std::to_string(held_) + " more since the last report)";
    // Only a written line moves the start of the interval, so a steady stream of held failures
    // cannot prolong the silence.
    last_ms_ = now;
    held_ = 0;
    return line;
}

void ThrottledFailureLine::report(std::string_view detail) {
    if (auto line = next_line(detail)) std::fprintf(stderr, "%s\n", line->c_str());
}

}  // namespace krelo::core
