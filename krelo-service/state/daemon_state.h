// The shared daemon handle: the control token the daemon started with, one
// state behind one mutex, and the per-source locks of the agents' files
// (source_lock.h), which every thread and transport reaches through a copy
// of the handle.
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
#include "krelo-service/health/source_health.h"
#include "krelo-service/state/local_api_error.h"
#include "krelo-service/state/source_lock.h"
#include "protocol/control_replies.h"
#include "protocol/daemon_status.h"
#include "protocol/diagnostics.h"
#include "protocol/repair.h"
#include "protocol/source_config.h"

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

// A started, unfinished browser sign-in; it lives in memory only.
struct PendingAuthClaim {
    std::string claim_code;
    std::string claim_token;  // goes back to the backend only, never to a client
    std::string nonce;
    std::string claim_url;
    std::string expires_at;
    friend bool operator==(const PendingAuthClaim&, const PendingAuthClaim&) = default;
};

// Why an upload of the local health projection failed.
enum class LocalHealthUploadFailure { AuthRejected, BackendUnreachable, ContractRejected };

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
    std::optional<PendingAuthClaim> pending_auth_claim;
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

class RepairLease;

class LocalDaemon {
public:
    explicit LocalDaemon(std::string control_token);
    LocalDaemon(protocol::MachineIdentity machine, std::string control_token, std::string started_at);

    // Start-up builders; each leaves a poisoned state as it is.
    LocalDaemon& with_account(protocol::LocalAccountBinding account);
    LocalDaemon& with_connection(std::optional<core::LocalConnectionBinding> connection);
    // `telemetry` is learnt before the lock (sources' current_telemetry_configuration).
    LocalDaemon& with_source_state_dir(const std::filesystem::path& dir, const TelemetryConfiguration& telemetry);
    LocalDaemon& with_registered_device_sources(const std::optional<core::LocalDeviceBinding>& device,
                                                const TelemetryConfiguration& telemetry);

    // The full status with its canonical projection; the token-checked form
    // compares the presented token first and never locks on a mismatch.
    std::expected<protocol::DaemonStatus, LocalApiError> status(std::string_view token) const;
    std::expected<protocol::DaemonStatus, LocalApiError> status_for_authorized_client() const;

    // Runtime facts: the relay state a caller reports, the stop flag, and
    // copies for callers that are already trusted.
    std::expected<void, LocalApiError> set_relay_state(std::string_view token, protocol::RelayState relay) const;
    std::expected<void, LocalApiError> set_relay_state_authorized(protocol::RelayState relay) const;
    std::expected<void, LocalApiError> stop(std::string_view token) const;
    std::expected<void, LocalApiError> stop_for_trusted_client() const;
    std::expected<protocol::MachineIdentity, LocalApiError> machine_for_trusted_client() const;
    std::expected<protocol::LocalAccountBinding, LocalApiError> account_for_trusted_client() const;

    // Sign-in claim and account binding (daemon_auth.cpp). The caller has
    // been checked already.
    std::expected<protocol::AuthStartResponse, LocalApiError> begin_auth_with_claim(PendingAuthClaim claim) const;
    std::expected<PendingAuthClaim, LocalApiError> pending_auth_claim(std::string_view claim_code,
                                                                      std::string_view nonce) const;
    std::expected<protocol::AuthCompleteResponse, LocalApiError> complete_auth_with_account(
        std::string_view claim_code, std::string_view nonce, protocol::LocalAccountBinding account,
        std::string setup_run_id, std::string setup_run_token_expires_at,
        std::optional<std::string> machine_id) const;
    // The checks of complete_auth_with_account without its changes: the claim
    // is pending with this code and nonce, and the account is the bound one
    // (a foreign account still leaves the binding reset_required).
    std::expected<void, LocalApiError> check_auth_completion(std::string_view claim_code, std::string_view nonce,
                                                             const protocol::LocalAccountBinding& account) const;
    std::expected<PendingAuthClaim, LocalApiError> pending_auth_claim_for_resume(std::string_view claim_code) const;
    std::expected<std::optional<protocol::AuthCompleteResponse>, LocalApiError> completed_auth_claim_for_resume(
        std::string_view claim_code) const;
    std::expected<void, LocalApiError> clear_recoverable_pending_auth_for_authorized_client() const;
    std::expected<protocol::AuthResetResponse, LocalApiError> reset_account_for_authorized_client() const;
    std::expected<std::optional<core::LocalConnectionBinding>, LocalApiError> connection_for_authorized_client() const;
    std::expected<void, LocalApiError> bind_setup_run_for_authorized_client(core::LocalConnectionBinding binding) const;
    std::expected<bool, LocalApiError> clear_setup_run_for_authorized_client_if_matches(
        std::string_view setup_run_id, std::string_view api_base_url) const;

    // Repair lock and repair proposals (daemon_repair.cpp).
    std::expected<RepairLease, LocalApiError> acquire_repair_lock_authorized(protocol::SourceKind source) const;
    void release_repair_lock() const;
    std::expected<protocol::RepairPlan, LocalApiError> propose_repair(std::string_view token,
                                                                      protocol::SourceKind source,
                                                                      bool dry_run) const;
    std::expected<protocol::RepairPlan, LocalApiError> propose_repair_authorized(protocol::SourceKind source,
                                                                                 bool dry_run) const;
    std::expected<void, LocalApiError> record_config_repair_result(protocol::SourceKind source,
                                                                   protocol::SourceConfigState config) const;

    // The source's lock (source_lock.h), waited for up to `bound`: then
    // source_lock_busy, or service_ending once the daemon is ending. Never
    // call it while holding the state lock.
    std::expected<SourceLease, LocalApiError> acquire_source_lock(
        protocol::SourceKind source, std::chrono::milliseconds bound = kSourceLockWait) const;

    // Verification results and upload outcomes (daemon_verification.cpp).
    std::expected<void, LocalApiError> record_verification_result(const protocol::SourceVerificationResult& result,
                                                                  const TelemetryConfiguration& telemetry) const;
    // A configuration check outside a verification (the agents' files
    // against the relay as bound at start): with drift, the source's health
    // needs repair as a verification that found the drift would record, but
    // no verification is logged; without, as record_config_repair_result.
    // Nothing for a source without health.
    std::expected<void, LocalApiError> record_config_check(const protocol::SourceVerificationResult& check) const;
    std::expected<void, LocalApiError> record_reconciliation_enabled(protocol::SourceKind source,
                                                                     bool enabled) const;
    std::expected<void, LocalApiError> record_local_health_upload_failed(LocalHealthUploadFailure kind) const;
    std::expected<void, LocalApiError> record_local_health_upload_succeeded() const;

    // Agent status refresh (agent_status_refresh.cpp): collects one snapshot
    // per source (the given one, else all three) before taking the lock, then
    // folds each into the source's health; answers the snapshots unredacted.
    // `telemetry` is computed by the caller before the lock.
    std::expected<std::vector<protocol::AgentStatusSnapshot>, LocalApiError> refresh_agent_status_authorized(
        std::optional<protocol::SourceKind> source, std::string captured_at, std::string expires_at,
        const TelemetryConfiguration& telemetry) const;

    // The local diagnostics bundle (daemon_diagnostics.cpp).
    std::expected<protocol::DiagnosticsBundle, LocalApiError> diagnostics_stub(std::string_view token) const;
    std::expected<protocol::DiagnosticsBundle, LocalApiError> diagnostics_stub_authorized() const;

    // Exactly as loaded, never trimmed.
    const std::string& control_token() const { return control_token_; }
    DaemonStateMutex& state() const { return *state_; }

private:
    std::string control_token_;
    std::shared_ptr<DaemonStateMutex> state_;
    std::shared_ptr<SourceLocks> source_locks_;
};

}  // namespace krelo::service
