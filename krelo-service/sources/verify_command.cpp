/*
 * Runs one verification as a chain of checks, each of which may end it with a result, and stores
 * that result in the daemon's health. `verify_source` authorises the caller, `verify_checked`
 * walks the chain, and `record_verification` stores what came out; errors skip the recording. The
 * configuration read at the start travels through the chain and is attached to the results built
 * here, and a repair replaces it on the way. `record_config_checks` is a separate entry that
 * compares files with the relay and runs no prompt.
 */
#include "krelo-service/sources/verify_command.h"

#include <algorithm>
#include <cstdint>
#include <variant>

#include "krelo-core/clock.h"
#include "krelo-service/health/relay_endpoint.h"
#include "krelo-service/health/source_descriptors.h"
#include "krelo-service/sources/config_backups.h"
#include "krelo-service/sources/config_repair.h"
#include "krelo-service/sources/config_state.h"
#include "krelo-service/sources/install_source_action.h"
#include "krelo-service/sources/local_caller.h"
#include "krelo-service/sources/pi_route_verification.h"
#include "krelo-service/sources/smoke_prompt.h"
#include "krelo-service/sources/verify_source_action.h"

namespace krelo::service {
namespace {

using protocol::SourceConfigState;
using protocol::SourceKind;
using protocol::SourceVerificationResult;
using Status = protocol::SourceVerificationStatus;

using Verified = std::expected<SourceVerificationResult, LocalApiError>;

// A result of the command's own checks: nothing seen, no smoke run.
SourceVerificationResult check_result(SourceKind source, const SourceConfigState& config, Status status,
                                      std::string code, std::string detail) {
    return verification_result_with_config(source, config, status, false, 0, std::nullopt, std::nullopt, std::nullopt,
                                           std::move(code), std::move(detail));
}

// The suffix test accepts a bare "config_file" as well as a key with a prefix in front of it.
bool names_config_file(const protocol::ConfigDrift& d) { return std::string_view(d.key).ends_with("config_file"); }

// An endpoint entry whose file sends to the loopback relay on a port other
// than `bound`.
bool names_another_relay_port(const protocol::ConfigDrift& d, std::uint16_t bound) {
    const std::string_view key = d.key;
    // Two spellings are covered: dotted configuration keys and environment variables such as
    // OTEL_EXPORTER_OTLP_ENDPOINT.
    if (!key.ends_with(".endpoint") && !key.ends_with("_ENDPOINT")) return false;
    // The observed value is a variant, and anything but a string cannot hold an endpoint.
    const auto* observed = std::get_if<std::string>(&d.observed.value);
    if (observed == nullptr) return false;
    const auto port = local_relay_port_from_endpoint(*observed);
    // With the relay bound to 5002, an observed loopback endpoint on 5001 gives true and one on
    // 5002 gives false. An endpoint from which no local relay port can be read gives false too, so
    // it counts as ordinary drift.
    return port && *port != bound;
}

// Codex and Claude Code: the patch switch and the configuration, repaired
// first when asked. A result ends the command; none lets it go on.
std::expected<std::optional<SourceVerificationResult>, LocalApiError> configuration_checks(
    const LocalDaemon& daemon, const LocalClientAuth& auth, SourceKind source, bool repair, SourceConfigState& config) {
    // There are three outcomes: an error, a result that ends the command, or an empty optional.
    // `config` is both input and output, and after a repair it holds the state that was read back.
    const std::string name = source_display_name(source);
    // This comes before the drift test, so a source with patching disabled is not repaired even
    // when `repair` is true.
    if (source_patch_disabled(source))
        return check_result(source, config, Status::Warning, "patch_disabled", patch_disabled_message(source).text);
    if (config.drift.empty()) return std::nullopt;
    if (!repair) return config_drift_result(source, config);
    // What was read above only shows that there is something to repair: the
    // repair plans from what it reads again under the source's lock, and the
    // read-back runs with that lock still held.
    auto repaired = repair_config_under_source_lock(daemon, auth, source);
    if (!repaired) return std::unexpected(std::move(repaired).error());
    // The repaired state has already been read back, so the lock is given up here; the smoke
    // prompt and the backend wait, which can take minutes, run without it.
    repaired->source_lock.release();
    // Without this, later results would still carry the drift that the repair removed.
    config = std::move(repaired->state);
    if (!config.drift.empty())
        return check_result(source, config, Status::Failed, "config_drift_after_repair",
                            name + " telemetry config still does not match the active Krelo relay after repair.");
    return std::nullopt;
}

Verified smoke_and_wait(SourceKind source, const SourceConfigState& config, const std::string& base_url,
                        const SetupRunCredentials& credentials, const VerificationBounds& bounds) {
    // The time is taken before the prompt starts, so that records sent while it runs fall after
    // it. Taken afterwards, it could exclude the very records the wait is looking for.
    const std::string smoke_after = core::now_rfc3339();
    const std::optional<SmokeResult> ran = run_smoke_prompt(source, bounds.smoke);
    // An empty optional means the service is ending. Returning an error and not a result keeps
    // `verify_source` from recording it against the source.
    if (!ran) return std::unexpected(LocalApiError::service_ending());
    const SmokeResult& smoke = *ran;
    // A failed prompt gives no reason to expect records, so the backend wait is skipped.
    if (!smoke.command_succeeded) return smoke_failure_verification_result_with_config(source, config, smoke, smoke_after);
    auto answer = wait_for_verification_with_refresh(base_url, credentials.connection, credentials.token, source,
                                                     smoke_after, bounds.wait);
    // A backend failure becomes a result here, and so it is recorded in the source's health. The
    // setup action in `run_verify_source_action` returns the same failure as an error.
    if (!answer) return verification_result_for_backend_error_with_config(source, config, smoke_after, answer.error());
    const std::string name = source_display_name(source);
    // The wait reached its limit. The counts and times come from the last answer, so older records
    // the backend mentions are still shown.
    if (!answer->verified)
        return verification_result_with_config(source, config, Status::NoFreshTelemetry, false, answer->records_seen,
                                               answer->last_record_id, answer->last_received_at, answer->smoke_after,
                                               "no_fresh_telemetry", no_fresh_telemetry_message(source));
    // The noun follows the count: 1 gives "record.", 0 or 3 gives "records."
    const std::string n = std::to_string(answer->records_seen);
    return verification_result_with_config(
        source, config, Status::Verified, true, answer->records_seen, answer->last_record_id, answer->last_received_at,
        answer->smoke_after, "verified",
        "Saw " + n + " recent " + name + " telemetry " + (answer->records_seen == 1 ? "record." : "records."));
}

// The order decides which problem is reported when several apply: on a Mac with a drifted
// configuration and no account, a verify without repair answers `config_drift`, and the account
// problem shows once the drift is gone.
Verified verify_checked(const LocalDaemon& daemon, const LocalClientAuth& auth, SourceKind source, bool repair,
                        const VerificationBounds& bounds) {
    auto read = source_config_state_for_daemon(daemon, source);
    if (!read) return std::unexpected(std::move(read).error());
    SourceConfigState config = std::move(*read);
    // Pi skips the drift and patch checks, but its configuration has been read above, and a
    // failure of that read ends the command for Pi as well.
    if (source != SourceKind::Pi) {
        auto ended = configuration_checks(daemon, auth, source, repair, config);
        if (!ended) return std::unexpected(std::move(ended).error());
        // The outer expected is known to hold a value here; `*ended` tests the optional inside it
        // and `**ended` is the result itself.
        if (*ended) return std::move(**ended);
    }

    // A caller with a token has its status read with that token. The other branch needs none, as
    // `verify_source` has already authorised the caller.
    auto status = auth.kind == LocalClientAuth::Kind::Token ? daemon.status(auth.token)
                                                            : daemon.status_for_authorized_client();
    if (!status) return std::unexpected(std::move(status).error());
    const auto& account = status->account;
    // A pending claim that already names a user goes on like a connected account. A pending claim
    // without a user ends in `account_not_connected`.
    const bool resumed_claim = account.state == protocol::LocalAccountState::ClaimPending && account.user.has_value();
    if (account.state != protocol::LocalAccountState::Connected && !resumed_claim)
        return check_result(source, config, Status::AccountNotConnected, "account_not_connected",
                            "This Mac isn't connected to Krelo yet. Use Sign in in the Krelo app, then try verifying "
                            "again.");

    auto connection = daemon.connection_for_authorized_client();
    if (!connection) return std::unexpected(std::move(connection).error());
    // The expected holds an optional: the error above means the read failed, while an empty value
    // means there is no connection, which the user can mend by signing in.
    if (!*connection)
        return check_result(source, config, Status::ReconnectRequired, "reconnect_required",
                            "This Mac needs a fresh Krelo sign-in. Use Sign in in the Krelo app, then try verifying "
                            "again.");
    auto credentials = setup_run_token_for_connection((*connection)->api_base_url, **connection);
    if (!credentials)
        return check_result(source, config, Status::ReconnectRequired, "setup_run_token_missing",
                            "This Mac's local Krelo connection needs a fresh sign-in. Use Sign in in the Krelo app, "
                            "then try verifying again.");
    // From here on the address, the connection and the token are all taken from `credentials`, so
    // they belong to the same setup run.
    const std::string base_url = credentials->connection.api_base_url;
    // The pending claim is cleared after a connection and a token have been found. Any earlier
    // return leaves it in place, so a later attempt can still resume it.
    if (resumed_claim)
        if (auto cleared = daemon.clear_recoverable_pending_auth_for_authorized_client(); !cleared)
            return std::unexpected(std::move(cleared).error());

    // Pi's routes are checked without the relay device, so this branch has to stay above the
    // provisioning test.
    if (source == SourceKind::Pi)
        return run_pi_route_verification(base_url, credentials->connection, credentials->token, bounds);
    if (!relay_device_is_provisioned())
        return check_result(source, config, Status::ReconnectRequired, "relay_device_not_provisioned",
                            "This Mac just connected and is still finishing telemetry setup. Open the Krelo app to "
                            "finish setup (or wait a moment), then try verifying again.");
    return smoke_and_wait(source, config, base_url, *credentials, bounds);
}

}  // namespace

SourceVerificationResult config_drift_result(SourceKind source, const SourceConfigState& config) {
    const std::string name = source_display_name(source);
    // One matching entry is enough, and a missing file wins over other drift: entries for both the
    // file and an endpoint give `config_missing`.
    if (!config.discovered || std::any_of(config.drift.begin(), config.drift.end(), names_config_file))
        return check_result(source, config, Status::Failed, "config_missing",
                            name + " telemetry config is missing. Use Repair in the Krelo app to update it, then "
                                   "run Verify again.");
    return check_result(source, config, Status::Failed, "config_drift",
                        name + " telemetry config does not match the active Krelo relay. Use Repair in the Krelo "
                               "app to update it, then run Verify again.");
}

void record_config_checks(const LocalDaemon& daemon) {
    const std::uint16_t bound = local_relay_port_for_daemon(daemon);
    for (SourceKind source : {SourceKind::Codex, SourceKind::ClaudeCode}) {
        // Under the source's lock: a repair of the source never lands
        // between the read and the recording.
        auto held = daemon.acquire_source_lock(source);
        // A source that cannot be locked or read is skipped with its recorded health unchanged,
        // and the loop goes on to the next. `held` lives to the end of the iteration, so the lock
        // also covers the recording.
        if (!held) continue;
        auto config = source_config_state_for_daemon(daemon, source);
        if (!config) continue;
        if (config->drift.empty())
            (void)daemon.record_config_repair_result(source, std::move(*config));
        else if (std::any_of(config->drift.begin(), config->drift.end(), [&](const protocol::ConfigDrift& d) {
                     // One entry of either kind is enough, and then the whole drift list is
                     // recorded, not just that entry. The recording's own failure is dropped, so
                     // it does not stop the check of the other source.
                     return names_another_relay_port(d, bound) || is_telemetry_env_exposure(d);
                 }))
            (void)daemon.record_config_check(config_drift_result(source, *config));
    }
}

std::string no_fresh_telemetry_message(SourceKind source) {
    const std::string name = source_display_name(source);
    return "No " + name + " telemetry arrived after the smoke session. Check that " + name +
           " telemetry export is enabled, then retry Verify.";
}

Verified verify_source(const LocalDaemon& daemon, const LocalClientAuth& auth, SourceKind source, bool repair,
                       const VerificationBounds& bounds) {
    // Authorisation comes before anything is read or repaired, so a refused caller causes no
    // change.
    if (auto allowed = authorize_local_caller(daemon, auth); !allowed) return std::unexpected(std::move(allowed).error());
    auto result = verify_checked(daemon, auth, source, repair, bounds);
    if (!result) return result;
    // Results that report a problem are recorded just like verified ones. If the recording fails,
    // or the daemon has begun to end, the caller gets that error in place of the finished result.
    if (auto recorded = record_verification(daemon, *result); !recorded) return std::unexpected(std::move(recorded).error());
    return result;
}

}  // namespace krelo::service
