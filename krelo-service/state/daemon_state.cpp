/*
 * Keeps the daemon's state in memory, mirrors per-source facts to files and keeps changes to one
 * source's configuration apart. Start-up order matters: the account comes first, then the state
 * directory, then the registered device sources, since the later steps read what the earlier ones
 * stored. The status, relay and stop calls then hold the state mutex briefly to copy or change
 * fields, and report a poisoned mutex as an error. Source locks stand apart from that mutex and
 * have two layers under one deadline: a flag for the threads of this process, then a flock for
 * other processes.
 */
#include "krelo-service/state/daemon_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

#include "krelo-core/process_runner.h"
#include "krelo-core/status.h"
#include "krelo-core/support_paths.h"
#include "krelo-service/state/caller_auth.h"
#include "krelo-service/state/source_lock.h"
#include "krelo-service/health/local_health.h"
#include "krelo-service/health/source_descriptors.h"
#include "krelo-service/health/source_health.h"

namespace krelo::service {
namespace {

// Matches exact lower-case spellings, with an underscore or a hyphen for Claude Code; other text
// gives nullopt, which the caller skips.
std::optional<protocol::SourceKind> registered_source(std::string_view text) {
    if (text == "codex") return protocol::SourceKind::Codex;
    if (text == "claude_code" || text == "claude-code") return protocol::SourceKind::ClaudeCode;
    if (text == "pi") return protocol::SourceKind::Pi;
    return std::nullopt;
}

bool known(const DaemonState& s, protocol::SourceKind source) {
    return std::any_of(s.sources.begin(), s.sources.end(), [&](const auto& h) { return h.source == source; });
}

}  // namespace

void DaemonState::stamp_first_seen(protocol::SourceKind source, const std::optional<std::string>& observed_at) {
    if (!observed_at) return;
    // emplace leaves an existing entry alone and reports false, so the state file is written here
    // just for a first observation.
    if (!source_first_seen.emplace(std::string(protocol::wire_name(source)), *observed_at).second) return;
    persist_source_state(source);
}

void DaemonState::persist_source_state(protocol::SourceKind source) const {
    if (!source_state_dir) return;
    std::string wire(protocol::wire_name(source));
    // Built from memory alone: a source with no first-seen time or no health leaves that field at
    // its default.
    core::LocalSourceState record;
    if (auto it = source_first_seen.find(wire); it != source_first_seen.end()) record.first_seen_at = it->second;
    for (const auto& h : sources)
        if (h.source == source) {
            record.last_health = h;
            break;
        }
    core::FileSourceStateStore store(*source_state_dir / core::source_state_file_name(wire));
    if (auto saved = store.save(record); !saved)
        std::fprintf(stderr, "failed to persist source state for %s: %s\n", wire.c_str(),
                     saved.error().message().c_str());
}

LocalDaemon::LocalDaemon(std::string control_token)
    : control_token_(std::move(control_token)),
      state_(std::make_shared<DaemonStateMutex>()),
      source_locks_(std::make_shared<SourceLocks>()) {}

// Delegating first means the state exists before the body locks it.
LocalDaemon::LocalDaemon(protocol::MachineIdentity machine, std::string control_token, std::string started_at)
    : LocalDaemon(std::move(control_token)) {
    auto guard = state_->lock_taking_over();  // a fresh state cannot be poisoned yet
    guard->machine = std::move(machine);
    guard->started_at = std::move(started_at);
}

LocalDaemon& LocalDaemon::with_account(protocol::LocalAccountBinding account) {
    if (auto guard = state_->lock()) (*guard)->account = std::move(account);
    return *this;
}

LocalDaemon& LocalDaemon::with_connection(std::optional<core::LocalConnectionBinding> connection) {
    if (auto guard = state_->lock()) (*guard)->connection = std::move(connection);
    return *this;
}

// Run it after with_account, because the user id goes to the health loader, and before
// with_registered_device_sources, because it replaces the whole source list.
LocalDaemon& LocalDaemon::with_source_state_dir(const std::filesystem::path& dir,
                                                 const TelemetryConfiguration& telemetry) {
    if (auto guard = state_->lock()) {
        DaemonState& s = **guard;
        // The health loader reads the first-seen map, so it is loaded first.
        s.source_first_seen = load_source_first_seen(dir);
        s.sources = load_source_health({s.account.user ? std::optional(s.account.user->id) : std::nullopt,
                                        s.source_first_seen, s.reconciliation_enabled, telemetry},
                                       dir);
        s.source_state_dir = dir;
    }
    return *this;
}

// Adds a provisional Verifying entry for registered sources that have no health yet. The entries
// live in memory and are not persisted here.
LocalDaemon& LocalDaemon::with_registered_device_sources(const std::optional<core::LocalDeviceBinding>& device,
                                                          const TelemetryConfiguration& telemetry) {
    auto guard = state_->lock();
    if (!guard || !device) return *this;
    DaemonState& s = **guard;
    if (s.account.state == protocol::LocalAccountState::Connected) {
        std::vector<protocol::SourceKind> kept;
        for (const auto& text : device->sources) {
            auto source = registered_source(text);
            // Drops unknown names, sources already loaded and repeats. With Codex loaded, the list
            // "codex", "claude-code", "claude_code" leaves a single new entry for Claude Code.
            if (source && !known(s, *source) && std::find(kept.begin(), kept.end(), *source) == kept.end())
                kept.push_back(*source);
        }
        for (auto source : kept) {
            std::string wire(protocol::wire_name(source));
            protocol::SourceHealth h;
            h.source = source;
            h.descriptor = source_descriptor(source);
            h.state = protocol::SourceState::Verifying;
            h.grade = protocol::HealthGrade::Unknown;
            if (s.account.user) h.account_binding.expected_account_id = s.account.user->id;
            h.config.discovered = true;
            if (source == protocol::SourceKind::Codex) h.config.path_hint = "~/.codex/config.toml";
            if (source == protocol::SourceKind::ClaudeCode) h.config.path_hint = "~/.claude/settings.json";
            if (auto it = s.source_first_seen.find(wire); it != s.source_first_seen.end()) h.connected_at = it->second;
            h.telemetry_configured = telemetry.for_source(source);
            if (auto it = s.reconciliation_enabled.find(wire); it != s.reconciliation_enabled.end())
                h.reconciliation_enabled = it->second;
            s.sources.push_back(std::move(h));
        }
    }
    return *this;
}

std::expected<protocol::DaemonStatus, LocalApiError> LocalDaemon::status(std::string_view token) const {
    if (!control_tokens_match(token, control_token_))
        return std::unexpected(LocalApiError(LocalApiErrorKind::Unauthorized));
    return status_for_authorized_client();
}

std::expected<protocol::DaemonStatus, LocalApiError> LocalDaemon::status_for_authorized_client() const {
    // The time is read before waiting for the lock, so it can be slightly older than the state
    // copied below.
    protocol::DaemonStatus status = core::empty_status({}, current_rfc3339_timestamp());
    {
        // Only the copy is made under the lock: concurrent status requests
        // wait for each other's copies, not for each other's projections.
        auto guard = state_->lock();
        if (!guard) return std::unexpected(LocalApiError::state_poisoned());
        const DaemonState& s = **guard;
        status.machine = s.machine;
        status.account = s.account;
        // The order counts: a stopped daemon reports Unavailable even while a repair holds the
        // flag.
        status.daemon = !s.running              ? protocol::DaemonRuntimeState::Unavailable
                        : s.repair_in_progress ? protocol::DaemonRuntimeState::RepairLocked
                                               : protocol::DaemonRuntimeState::Running;
        status.relay = s.relay;
        status.sources = s.sources;
        status.local_health_events = s.local_health_events;
        status.command_ledger = s.command_ledger;
    }
    refresh_canonical_local_health(status);
    return status;
}

std::expected<void, LocalApiError> LocalDaemon::set_relay_state(std::string_view token,
                                                                protocol::RelayState relay) const {
    if (!control_tokens_match(token, control_token_))
        return std::unexpected(LocalApiError(LocalApiErrorKind::Unauthorized));
    return set_relay_state_authorized(std::move(relay));
}

std::expected<void, LocalApiError> LocalDaemon::set_relay_state_authorized(protocol::RelayState relay) const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(LocalApiError::state_poisoned());
    (*guard)->relay = std::move(relay);
    return {};
}

std::expected<void, LocalApiError> LocalDaemon::stop(std::string_view token) const {
    if (!control_tokens_match(token, control_token_))
        return std::unexpected(LocalApiError(LocalApiErrorKind::Unauthorized));
    return stop_for_trusted_client();
}

// Sets the flag and returns without ending a thread or waiting for one; status reports Unavailable
// from then on.
std::expected<void, LocalApiError> LocalDaemon::stop_for_trusted_client() const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(LocalApiError::state_poisoned());
    (*guard)->running = false;
    return {};
}

std::expected<protocol::MachineIdentity, LocalApiError> LocalDaemon::machine_for_trusted_client() const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(LocalApiError::state_poisoned());
    // The copy is made before the guard is destroyed, so a concurrent writer cannot change it
    // half-way.
    return (*guard)->machine;
}

std::expected<protocol::LocalAccountBinding, LocalApiError> LocalDaemon::account_for_trusted_client() const {
    auto guard = state_->lock();
    if (!guard) return std::unexpected(LocalApiError::state_poisoned());
    return (*guard)->account;
}

// ---- the per-source locks (source_lock.h) ----
namespace {

// The daemon's termination has no wake-up of its own, so a waiter looks for
// it this often.
constexpr std::chrono::milliseconds kSourceLockTerminationCheck{100};

// The enum's value is the slot in held_, so held_ needs room for the highest one.
std::size_t source_lock_index(protocol::SourceKind source) { return static_cast<std::size_t>(source); }

std::mutex& source_lock_probe_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out an unguarded reference, so callers must hold source_lock_probe_mutex while using it.
SourceLockProbe& source_lock_probe_slot() {
    static SourceLockProbe probe;
    return probe;
}

// How often a waiter tries another process's file lock again: flock has no
// wait with a bound, and the holder's release has no wake-up here.
constexpr std::chrono::milliseconds kSourceFileLockRetry{20};

// Yes with a descriptor makes the caller its owner, and the flock lasts as long as it stays open.
// Busy and Ending come with -1.
struct SourceFileLock {
    SourceLocks::Taken taken;
    int fd = -1;  // -1 with Yes: no file lock could be taken here
};

// The exclusive flock on `file`, tried until `until`.
SourceFileLock take_source_file_lock(const std::filesystem::path& file, protocol::SourceKind source,
                                     std::chrono::steady_clock::time_point until) {
    using Taken = SourceLocks::Taken;
    // Failing to make the directory or open the file is no refusal: the answer is Yes without a
    // descriptor, and the in-process flag alone guards the source.
    if (core::make_directories(file.parent_path()) != 0) return {Taken::Yes};
    // A flock belongs to the open file description, which a forked child shares. O_CLOEXEC drops
    // the child's copy at exec, so a program the daemon starts does not keep the lock held.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return {Taken::Yes};
    bool told = false;
    for (;;) {
        // Tried before the deadline is looked at, so a free file is locked even if the in-process
        // wait used up the time.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {Taken::Yes, fd};
        const int err = errno;
        if (err == EINTR) continue;
        const auto now = std::chrono::steady_clock::now();
        // Stays empty while the wait should go on. Termination is tested before the deadline, so a
        // wait that meets both answers Ending.
        std::optional<Taken> ended;
        if (err != EWOULDBLOCK) ended = Taken::Yes;  // a file system that cannot lock: the in-process lock alone
        else if (core::termination_begun()) ended = Taken::Ending;
        else if (now >= until) ended = Taken::Busy;
        if (ended) {
            ::close(fd);
            return {*ended};
        }
        // Announced once, after the first failed try. The next try follows without a sleep, since
        // the holder may have let go while the probe ran.
        if (!told) {
            told = true;
            source_lock_point(SourceLockPoint::Waiting, source);
            continue;
        }
        // The deadline is still ahead here, so the sleep is positive: with 7 ms left it asks for 7
        // ms, not 20.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kSourceFileLockRetry));
    }
}

}  // namespace

// Each source has its own file, so changes to different sources do not wait for each other.
// Processes exclude each other just when they use the same support_dir.
std::filesystem::path source_lock_file(const std::filesystem::path& support_dir, protocol::SourceKind source) {
    return support_dir / "source-locks" / (std::string(protocol::wire_name(source)) + ".lock");
}

// The claim is a flag, not a held mutex, so the wait can be bounded and another thread may give
// the lock back.
SourceLocks::Taken SourceLocks::take(protocol::SourceKind source, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(mutex_);
    bool told = false;
    for (;;) {
        // Tested before the flag, so an ending daemon refuses even a free source.
        if (core::termination_begun()) return Taken::Ending;
        bool& held = held_[source_lock_index(source)];
        // A free source is taken before the time is checked, so a bound of zero still makes one
        // try.
        if (!held) {
            held = true;
            return Taken::Yes;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return Taken::Busy;
        if (!told) {
            told = true;
            // Unlocked so that the probe can itself take or give back a source lock. A
            // notification sent meanwhile would be missed, hence a fresh look at the flag before
            // waiting.
            lock.unlock();
            source_lock_point(SourceLockPoint::Waiting, source);
            lock.lock();
            continue;
        }
        // With 250 ms left and no notification, it wakes after about 100, 200 and 250 ms. A
        // spurious wake-up does no harm, as the loop tests the flag again.
        freed_.wait_until(lock, std::min(until, now + kSourceLockTerminationCheck));
    }
}

void SourceLocks::give_back(protocol::SourceKind source) {
    {
        std::lock_guard lock(mutex_);
        held_[source_lock_index(source)] = false;
    }
    // Waiters for different sources share this condition. Waking just one could pick the wrong
    // source's waiter and leave the right one asleep until its next check.
    freed_.notify_all();
}

LocalApiError source_lock_busy(protocol::SourceKind source) {
    return LocalApiError::repair_locked("another change to the " + source_display_name(source) +
                                        " telemetry configuration is still running");
}

// Returns the probe it replaces, so a test can put it back afterwards.
SourceLockProbe set_source_lock_probe_for_testing(SourceLockProbe probe) {
    std::lock_guard lock(source_lock_probe_mutex());
    return std::exchange(source_lock_probe_slot(), std::move(probe));
}

void source_lock_point(SourceLockPoint point, protocol::SourceKind source) {
    SourceLockProbe probe;
    {
        // Copied under the mutex and called outside it, so a probe may replace itself without
        // deadlock.
        std::lock_guard lock(source_lock_probe_mutex());
        probe = source_lock_probe_slot();
    }
    if (probe) probe(point, source);
}

std::expected<SourceLease, LocalApiError> LocalDaemon::acquire_source_lock(protocol::SourceKind source,
                                                                          std::chrono::milliseconds bound) const {
    // One deadline covers both layers: of a 500 ms bound, 300 ms spent on the flag leave about 200
    // ms for the file.
    const auto until = std::chrono::steady_clock::now() + bound;
    SourceLocks::Taken taken = source_locks_->take(source, bound);
    if (taken == SourceLocks::Taken::Yes) {
        // The in-process lock is given back on every path that ends without a lease.
        struct GiveBack {
            SourceLocks* locks;
            protocol::SourceKind source;
            ~GiveBack() {
                if (locks != nullptr) locks->give_back(source);
            }
        } in_process{source_locks_.get(), source};
        SourceFileLock file =
            take_source_file_lock(source_lock_file(core::default_support_dir(), source), source, until);
        if (file.taken == SourceLocks::Taken::Yes) {
            // The lease takes over the flag from here. Without this line the flag would be cleared
            // on return while the caller still relied on it.
            in_process.locks = nullptr;
            return SourceLease(source_locks_, source, file.fd);
        }
        taken = file.taken;
    }
    // Yes has returned by now, so what is not Busy is Ending.
    if (taken == SourceLocks::Taken::Busy) return std::unexpected(source_lock_busy(source));
    return std::unexpected(LocalApiError::service_ending());
}

}  // namespace krelo::service
