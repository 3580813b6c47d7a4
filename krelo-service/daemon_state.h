// The shared daemon handle: the control token the daemon started with and one
// state behind one mutex that every thread and transport reaches through a
// copy of the handle.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "krelo-core/account_store.h"
#include "krelo-core/poison_mutex.h"
#include "krelo-service/control/local_api_error.h"
#include "protocol/daemon_status.h"

namespace krelo::service {

// The in-memory health event log and the command ledger keep only their
// newest entries: every status copies them, so they must not grow with uptime.
inline constexpr std::size_t kHealthHistoryLimit = 200;

// Appends and drops the oldest entries beyond kHealthHistoryLimit.
template <class T>
void append_capped(std::vector<T>& list, T entry, std::size_t limit = kHealthHistoryLimit) {
    list.push_back(std::move(entry));
    if (list.size() > limit) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limit));
}

// Numbers handed out to events and ledger entries. The high-water mark keeps
// them increasing after the entries that held the largest numbers were dropped.
class SequenceCounter {
public:
    // One more than the largest number seen, `observed_max` included.
    std::uint64_t next(std::uint64_t observed_max) {
        high_water_ = std::max(high_water_, observed_max) + 1;
        return high_water_;
    }
    void reset() { high_water_ = 0; }
    std::uint64_t high_water() const { return high_water_; }

private:
    std::uint64_t high_water_ = 0;
};

struct DaemonState {
    protocol::MachineIdentity machine;
    std::vector<protocol::SourceHealth> sources;
    std::vector<protocol::LocalHealthEventV1> local_health_events;
    std::vector<protocol::LocalHealthCommandResultV1> command_ledger;
    std::string started_at;
    protocol::RelayState relay;
    std::optional<std::filesystem::path> source_state_dir;
    protocol::LocalAccountBinding account;
    std::optional<core::LocalConnectionBinding> connection;
    std::map<std::string, std::string> source_first_seen;
    std::map<std::string, bool> reconciliation_enabled;
    bool repair_in_progress = false;
    bool running = true;

    // Stores the source's first observation once; later times are ignored.
    void stamp_first_seen(protocol::SourceKind source, const std::optional<std::string>& observed_at);
    // Mirrors the source's first-seen time and health into its state file;
    // a failed write is reported on standard error and otherwise ignored.
    void persist_source_state(protocol::SourceKind source) const;
};

// Every operation takes this one lock; a holder that unwinds or aborts
// part-way poisons it for good.
using DaemonStateMutex = core::PoisonMutex<DaemonState>;

class LocalDaemon {
public:
    explicit LocalDaemon(std::string control_token)
        : control_token_(std::move(control_token)), state_(std::make_shared<DaemonStateMutex>()) {}
    LocalDaemon(protocol::MachineIdentity machine, std::string control_token, std::string started_at);

    // Start-up builders; each leaves a poisoned state as it is.
    LocalDaemon& with_account(protocol::LocalAccountBinding account);
    LocalDaemon& with_connection(std::optional<core::LocalConnectionBinding> connection);
    LocalDaemon& with_source_state_dir(const std::filesystem::path& dir);
    LocalDaemon& with_registered_device_sources(const std::optional<core::LocalDeviceBinding>& device);

    // The full status with its canonical projection; the token-checked form
    // compares the presented token first and never locks on a mismatch.
    std::expected<protocol::DaemonStatus, LocalApiError> status(std::string_view token) const;
    std::expected<protocol::DaemonStatus, LocalApiError> status_for_authorized_client() const;

    // Exactly as loaded, never trimmed.
    const std::string& control_token() const { return control_token_; }
    DaemonStateMutex& state() const { return *state_; }

private:
    std::string control_token_;
    std::shared_ptr<DaemonStateMutex> state_;
};

}  // namespace krelo::service
