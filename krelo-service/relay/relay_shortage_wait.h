// How the relay waits out a shortage of descriptors, buffers or memory
// (EMFILE, ENFILE, ENOBUFS, ENOMEM) met by one of its steps: accept, the
// peer check, the lookup of a page's listeners. Such a failure is no answer:
// the step pauses and asks again, so that the owner is never turned away for
// it. One line a minute at most says the relay paused, whichever step it was:
// "local OTLP relay STEP paused: WHY".
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "krelo-core/platform/peer_credentials.h"
#include "protocol/result.h"

namespace krelo::service {

inline constexpr std::chrono::milliseconds kRelayShortagePause{100};

class RelayShortageWait {
public:
    explicit RelayShortageWait(std::chrono::milliseconds pause = kRelayShortagePause,
                               std::chrono::milliseconds line_interval = std::chrono::minutes(1))
        : pause_(pause), line_interval_(line_interval) {}
    RelayShortageWait(const RelayShortageWait&) = delete;
    RelayShortageWait& operator=(const RelayShortageWait&) = delete;

    // One pause of `step` for `why`, with the pause line unless one was
    // written within the interval. (Defined in otlp_relay.cpp, beside the
    // steps that pause.)
    void pause(std::string_view step, std::string_view why);

    // Asks `ask` (a call returning a protocol::Result) until it answers or
    // fails otherwise than for a shortage (platform::OwnerLookupError::
    // Shortage), pausing before each new try; after `max_pauses` pauses
    // (none: no bound), or once stop() has been called, the last failure is
    // returned.
    template <class Ask>
    auto ask(std::string_view step, std::optional<int> max_pauses, Ask&& ask) -> decltype(ask());

    // Later waits end at once: the relay is stopping.
    void stop() { stopped_.store(true); }
    bool stopped() const { return stopped_.load(); }

    static bool is_shortage(const protocol::Error& error) {
        return error.is(platform::OwnerLookupError::Shortage);
    }

private:
    std::chrono::milliseconds pause_;
    std::chrono::milliseconds line_interval_;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_line_;
};

template <class Ask>
auto RelayShortageWait::ask(std::string_view step, std::optional<int> max_pauses, Ask&& ask) -> decltype(ask()) {
    auto answer = ask();
    for (int pauses = 0; !answer && is_shortage(answer.error()) && !stopped() && (!max_pauses || pauses < *max_pauses);
         ++pauses) {
        pause(step, answer.error().root());
        answer = ask();
    }
    return answer;
}

}  // namespace krelo::service
