#include "krelo-service/lifecycle/shared_run.h"

namespace krelo::service {

std::optional<std::string> SharedRun::run(const std::string& key, const Run& run) {
    std::unique_lock lock(mutex_);
    if (!key_) key_ = key;
    if (key != *key_) {
        lock.unlock();
        return run();
    }
    // The first run to begin from now on is the one this caller may take.
    const std::uint64_t wanted = started_ + 1;
    while (answered_ < wanted) {
        if (!latest_going_ || Clock::now() >= started_at_ + join_wait_) {
            const std::uint64_t mine = ++started_;
            started_at_ = Clock::now();
            latest_going_ = true;
            auto ended = [&] {
                if (mine == started_) latest_going_ = false;
                changed_.notify_all();
            };
            lock.unlock();
            std::optional<std::string> answer;
            try {
                answer = run();
            } catch (...) {
                lock.lock();
                ended();
                throw;
            }
            lock.lock();
            // A later run that ended first already holds the fresher answer.
            if (mine > answered_) {
                answered_ = mine;
                answer_ = answer;
            }
            ended();
            return answer;
        }
        ++waiting_;
        changed_.wait_until(lock, started_at_ + join_wait_);
        --waiting_;
    }
    return answer_;
}

int SharedRun::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

}  // namespace krelo::service
