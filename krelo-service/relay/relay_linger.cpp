#include "krelo-service/relay/relay_linger.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace krelo::service {

using Clock = std::chrono::steady_clock;

struct RelayLinger::State {
    struct Entry {
        int fd;
        Clock::time_point deadline;
        bool open = true;
    };

    std::chrono::milliseconds budget;
    std::size_t capacity;
    int epoll_fd = -1;
    int wake_fd = -1;  // written by stop()

    std::mutex mutex;
    bool running = false;
    bool stopping = false;
    // In the order of their deadlines (every entry has the same budget).
    std::deque<std::unique_ptr<Entry>> entries;
    std::atomic<std::size_t> open{0};

    // Only the linger thread closes an entry.
    void close_entry(Entry& entry) {
        if (!entry.open) return;
        // Removed first: a child between fork and exec may still hold a copy
        // of the descriptor, which would keep it registered.
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, entry.fd, nullptr);
        ::close(entry.fd);
        entry.open = false;
        open.fetch_sub(1);
    }

    // Reads and drops what the peer sent; closes on its end or a failure.
    void drain(Entry& entry) {
        char sink[16384];
        for (int round = 0; round < 4 && entry.open; ++round) {
            ssize_t n = ::recv(entry.fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            close_entry(entry);
        }
    }

    void run() {
        epoll_event events[64];
        for (;;) {
            int timeout_ms;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                // An entry added while the queue was empty is looked at within
                // one more budget at most; its peer closing wakes us at once.
                auto wait = entries.empty() ? budget
                                            : std::chrono::ceil<std::chrono::milliseconds>(entries.front()->deadline -
                                                                                           Clock::now());
                timeout_ms = static_cast<int>(std::max<long long>(0, wait.count()));
            }
            int n = ::epoll_wait(epoll_fd, events, 64, timeout_ms);
            for (int i = 0; i < n; ++i)
                if (events[i].data.ptr != nullptr) drain(*static_cast<Entry*>(events[i].data.ptr));
            std::lock_guard lock(mutex);
            const auto now = Clock::now();
            while (!entries.empty() && (!entries.front()->open || entries.front()->deadline <= now)) {
                close_entry(*entries.front());
                entries.pop_front();
            }
        }
        std::lock_guard lock(mutex);
        running = false;
        for (auto& entry : entries) close_entry(*entry);
        entries.clear();
        ::close(epoll_fd);
        ::close(wake_fd);
    }
};

RelayLinger::RelayLinger(std::chrono::milliseconds budget, std::size_t capacity)
    : state_(std::make_shared<State>()) {
    state_->budget = budget;
    state_->capacity = capacity;
    state_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->epoll_fd < 0 || state_->wake_fd < 0) {
        if (state_->epoll_fd >= 0) ::close(state_->epoll_fd);
        if (state_->wake_fd >= 0) ::close(state_->wake_fd);
        return;  // not running: connections are closed at once
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = nullptr;
    ::epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, state_->wake_fd, &wake);
    state_->running = true;
    try {
        std::thread([state = state_] { state->run(); }).detach();
    } catch (const std::system_error&) {
        state_->running = false;
        ::close(state_->epoll_fd);
        ::close(state_->wake_fd);
    }
}

RelayLinger::~RelayLinger() { stop(); }

void RelayLinger::adopt(int fd) {
    // A peer that is already gone leaves nothing to wait for.
    if (::shutdown(fd, SHUT_WR) != 0) {
        ::close(fd);
        return;
    }
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.running && !s.stopping && s.open.load() < s.capacity) {
            auto entry = std::make_unique<State::Entry>(State::Entry{fd, Clock::now() + s.budget});
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.ptr = entry.get();
            if (::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0) {
                s.open.fetch_add(1);
                s.entries.push_back(std::move(entry));
                return;
            }
        }
    }
    ::close(fd);
}

void RelayLinger::stop() {
    std::lock_guard lock(state_->mutex);
    if (!state_->running || state_->stopping) return;
    state_->stopping = true;
    std::uint64_t one = 1;
    (void)!::write(state_->wake_fd, &one, sizeof one);
}

std::size_t RelayLinger::kept() const { return state_->open.load(); }

}  // namespace krelo::service
