#include "krelo-service/relay/relay_linger.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace krelo::service {

using Clock = std::chrono::steady_clock;

struct RelayLinger::State {
    // Which of the two budgets of `capacity` an entry counts in.
    enum class Pool { Tails, Waiting, None };

    struct Entry {
        int fd;
        Pool pool;
        Clock::time_point deadline;
        std::string pending;  // reply bytes the peer has not taken yet
        std::size_t sent = 0;
        bool reading = true;  // false once the peer has ended its side
        bool open = true;

        bool writing() const { return sent < pending.size(); }
    };

    std::chrono::milliseconds budget;
    std::size_t capacity;
    int epoll_fd = -1;
    int wake_fd = -1;  // written by stop()

    // Places taken, apart for reply tails (reserved or being written) and for
    // connections that only wait for their peers' close, so that answered
    // connections waiting for a slow close never take the place a worker
    // needs to give its slot back early. A place is given back when its
    // entry closes.
    std::atomic<std::size_t> tails{0};
    std::atomic<std::size_t> waiting{0};
    std::atomic<bool> taking{false};  // running and not stopping
    std::atomic<std::size_t> open{0};

    std::mutex mutex;
    bool running = false;
    bool stopping = false;
    // In the order of their deadlines (every one has the same budget).
    std::deque<std::unique_ptr<Entry>> waiting_entries;
    // Each with its reply's own deadline; few.
    std::vector<std::unique_ptr<Entry>> tail_entries;

    bool take_place(std::atomic<std::size_t>& places) {
        std::size_t n = places.load();
        do {
            if (n >= capacity) return false;
        } while (!places.compare_exchange_weak(n, n + 1));
        return true;
    }

    void give_back(Pool pool) {
        if (pool == Pool::Tails) tails.fetch_sub(1);
        if (pool == Pool::Waiting) waiting.fetch_sub(1);
    }

    // What the thread waits for on an entry.
    static std::uint32_t events_of(const Entry& entry) {
        std::uint32_t events = entry.reading ? EPOLLIN | EPOLLRDHUP : 0;
        return entry.writing() ? events | EPOLLOUT : events;
    }

    void watch(Entry& entry) {
        epoll_event event{};
        event.events = events_of(entry);
        event.data.ptr = &entry;
        if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, entry.fd, &event) != 0) close_entry(entry);
    }

    // Only the linger thread closes an entry.
    void close_entry(Entry& entry) {
        if (!entry.open) return;
        // Removed first: a child between fork and exec may still hold a copy
        // of the descriptor, which would keep it registered.
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, entry.fd, nullptr);
        if (entry.writing()) reset_on_close(entry.fd);  // a reply the peer did not take in time
        ::close(entry.fd);
        entry.open = false;
        open.fetch_sub(1);
        give_back(std::exchange(entry.pool, Pool::None));
    }

    // The reply is written: its end is a FIN, then the peer's close is
    // waited for, unless it has closed its side already.
    void written(Entry& entry) {
        entry.pending = std::string();
        entry.sent = 0;
        tails.fetch_sub(1);
        entry.pool = take_place(waiting) ? Pool::Waiting : Pool::None;
        if (entry.pool == Pool::None || !entry.reading || ::shutdown(entry.fd, SHUT_WR) != 0) {
            close_entry(entry);
            return;
        }
        {
            std::lock_guard lock(mutex);
            entry.deadline = Clock::now() + budget;
            // Kept there since keep() added it, under this lock.
            auto it = std::find_if(tail_entries.begin(), tail_entries.end(),
                                   [&](const auto& e) { return e.get() == &entry; });
            waiting_entries.push_back(std::move(*it));
            tail_entries.erase(it);
        }
        watch(entry);
    }

    // Writes what the peer takes of the pending reply.
    void flush(Entry& entry) {
        while (entry.writing()) {
            ssize_t n = ::send(entry.fd, entry.pending.data() + entry.sent, entry.pending.size() - entry.sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                entry.sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            entry.pending = std::string();  // the peer is gone: nothing to reset
            entry.sent = 0;
            close_entry(entry);
            return;
        }
        written(entry);
    }

    // Reads and drops what the peer sent; closes on its end or a failure,
    // unless a reply is still being written to it.
    void drain(Entry& entry) {
        char sink[16384];
        for (int round = 0; round < 4 && entry.open; ++round) {
            ssize_t n = ::recv(entry.fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n == 0 && entry.writing()) {
                // Ended its side only: it may still read the reply.
                entry.reading = false;
                watch(entry);
                return;
            }
            close_entry(entry);
        }
    }

    void serve(Entry& entry, std::uint32_t events) {
        if (entry.open && entry.writing()) flush(entry);
        if (entry.open && entry.reading && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) drain(entry);
    }

    // Under the mutex: closes what is past its deadline and forgets what is
    // closed; answers how long until the next deadline.
    std::chrono::milliseconds sweep() {
        const auto now = Clock::now();
        while (!waiting_entries.empty() && (!waiting_entries.front()->open || waiting_entries.front()->deadline <= now)) {
            close_entry(*waiting_entries.front());
            waiting_entries.pop_front();
        }
        std::erase_if(tail_entries, [&](const auto& e) {
            if (e->deadline <= now) close_entry(*e);
            return !e->open;
        });
        // An entry added while none was kept is looked at within one more
        // budget at most; its peer closing (or reading) wakes the thread at
        // once.
        auto wait = budget;
        if (!waiting_entries.empty()) wait = std::min(wait, until(waiting_entries.front()->deadline, now));
        for (const auto& e : tail_entries) wait = std::min(wait, until(e->deadline, now));
        return std::max(wait, std::chrono::milliseconds(0));
    }

    static std::chrono::milliseconds until(Clock::time_point deadline, Clock::time_point now) {
        return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    }

    void run() {
        epoll_event events[64];
        for (;;) {
            int timeout_ms;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                timeout_ms = static_cast<int>(sweep().count());
            }
            int n = ::epoll_wait(epoll_fd, events, 64, timeout_ms);
            for (int i = 0; i < n; ++i)
                if (events[i].data.ptr != nullptr) serve(*static_cast<Entry*>(events[i].data.ptr), events[i].events);
        }
        std::lock_guard lock(mutex);
        running = false;
        for (auto& entry : waiting_entries) close_entry(*entry);
        for (auto& entry : tail_entries) close_entry(*entry);
        waiting_entries.clear();
        tail_entries.clear();
        ::close(epoll_fd);
        ::close(wake_fd);
    }

    // On a place taken in `pool`; false (the place still taken) when the
    // thread does not run or the descriptor cannot be watched.
    bool keep(int fd, Pool pool, std::string pending, Clock::time_point deadline, bool peer_closed) {
        std::lock_guard lock(mutex);
        if (!running || stopping) return false;
        auto entry = std::make_unique<Entry>(Entry{fd, pool, deadline, std::move(pending), 0, !peer_closed, true});
        if (pool == Pool::Waiting) entry->deadline = Clock::now() + budget;
        epoll_event event{};
        event.events = events_of(*entry);
        event.data.ptr = entry.get();
        // Counted first: the thread may close it as soon as it is watched.
        open.fetch_add(1);
        if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
            open.fetch_sub(1);
            return false;
        }
        if (pool == Pool::Waiting) waiting_entries.push_back(std::move(entry));
        else tail_entries.push_back(std::move(entry));
        return true;
    }
};

void reset_on_close(int fd) {
    linger hard{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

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
    state_->taking = true;
    try {
        std::thread([state = state_] { state->run(); }).detach();
    } catch (const std::system_error&) {
        state_->running = false;
        state_->taking = false;
        ::close(state_->epoll_fd);
        ::close(state_->wake_fd);
    }
}

RelayLinger::~RelayLinger() { stop(); }

void RelayLinger::adopt(int fd) { wait_for_close(fd, false); }

void RelayLinger::wait_for_close(int fd, bool reserved) {
    State& s = *state_;
    if (reserved) s.tails.fetch_sub(1);
    // A peer that is already gone leaves nothing to wait for.
    if (::shutdown(fd, SHUT_WR) == 0 && s.take_place(s.waiting)) {
        if (s.keep(fd, State::Pool::Waiting, {}, Clock::now(), false)) return;
        s.waiting.fetch_sub(1);
    }
    ::close(fd);
}

bool RelayLinger::reserve() {
    State& s = *state_;
    return s.taking.load() && s.take_place(s.tails);
}

void RelayLinger::cancel_reservation() { state_->tails.fetch_sub(1); }

void RelayLinger::adopt_reserved(int fd, std::string pending, Clock::time_point deadline, bool peer_closed) {
    State& s = *state_;
    if (pending.empty()) {
        // Written whole after all: it only waits for the close, if anything.
        if (!peer_closed) return wait_for_close(fd, true);
        cancel_reservation();
        ::close(fd);
        return;
    }
    if (s.keep(fd, State::Pool::Tails, std::move(pending), deadline, peer_closed)) return;
    cancel_reservation();
    reset_on_close(fd);
    ::close(fd);
}

void RelayLinger::stop() {
    std::lock_guard lock(state_->mutex);
    if (!state_->running || state_->stopping) return;
    state_->stopping = true;
    state_->taking = false;
    std::uint64_t one = 1;
    (void)!::write(state_->wake_fd, &one, sizeof one);
}

std::size_t RelayLinger::kept() const { return state_->open.load(); }

}  // namespace krelo::service
