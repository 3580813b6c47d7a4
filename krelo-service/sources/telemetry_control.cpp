/*
 * Takes one telemetry command from its token to its reply. run_telemetry_control passes a fixed
 * row of gates: the source, the backend base URL, the token's own claims, the fields the action
 * needs, the backend's verdict and the organisation match; the key store is opened only after the
 * last of them. Enable and disable then work under the source's lock with a recorded configuration
 * change, which stays open until keep_telemetry_config or undo_telemetry_config settles it. Status
 * takes no lock and writes nothing. The base URL and endpoint checks share the trimming and prefix
 * helpers at the top.
 */
#include "krelo-service/sources/telemetry_control.h"

#include <variant>

#include "krelo-core/account_store.h"
#include "krelo-core/base64url.h"
#include "krelo-core/clock.h"
#include "krelo-core/support_paths.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/health/source_descriptors.h"
#include "krelo-service/sources/install_exchanges.h"
#include "krelo-service/sources/keychain.h"
#include "krelo-service/sources/telemetry_env.h"
#include "krelo-service/sources/verification_marker.h"
#include "krelo-service/state/source_lock.h"
#include "protocol/json/reader.h"
#include "protocol/record_codec.h"
#include "protocol/text.h"

template <>
struct krelo::protocol::Record<krelo::service::BackendControlTokenValidationResponse> {
    using T = krelo::service::BackendControlTokenValidationResponse;
    static constexpr std::string_view name = "BackendControlTokenValidationResponse";
    static constexpr auto fields =
        std::tuple{field("organization_id", &T::organization_id, Write::NullWhenAbsent, Read::Optional)};
};

KRELO_RECORD_CODEC(krelo::service::BackendControlTokenValidationResponse);

namespace krelo::service {
namespace {

namespace text = protocol::text;
using protocol::ControlResult;
using protocol::ControlResultStatus;
using protocol::SourceKind;
using protocol::TelemetryControlAction;
using protocol::json::Value;

std::unexpected<LocalApiError> fail(LocalApiErrorKind kind) { return std::unexpected(LocalApiError(kind)); }
std::unexpected<LocalApiError> invalid(std::string text) {
    return std::unexpected(LocalApiError::invalid_request(std::move(text)));
}

// White space, then every trailing "/", trimmed away.
std::string trimmed_base(std::string_view url) {
    // In this order a base ending in a slash and then a space loses both; with the slashes trimmed
    // first, the space would shield the one before it.
    return std::string(text::trim_trailing_slashes(text::trim(url)));
}

// One of the two built-in base URLs, or one of them continued with "/".
bool on_builtin_base(std::string_view url) {
    // What follows the built-in URL must be nothing or a "/", so a longer host name that merely
    // begins with the same characters does not match.
    for (const std::string& builtin : {builtin_backend_base_url(), core::builtin_api_host_base_url()})
        if (url == builtin || (url.starts_with(builtin) && url.substr(builtin.size()).starts_with("/"))) return true;
    return false;
}

// An "@" can turn what looks like the host into user information, and a "?" or "#" would keep a
// path appended later from being part of the path.
bool has_url_delimiters(std::string_view url) { return url.find_first_of("@?#") != std::string_view::npos; }

// Absent and white space count alike, so a false answer also means that the value can be
// dereferenced.
bool is_blank(const std::optional<std::string>& value) { return !value || text::is_blank(*value); }

// The message follows from the status alone. A status request for an agent that is not installed
// is still Accepted; there the installation field tells the difference.
ControlResult reply(const protocol::command::TelemetryControl& c, ControlResultStatus status,
                    std::optional<std::string> key_id, bool requires_restart,
                    std::optional<protocol::AgentInstallationDetection> installation) {
    ControlResult r;
    r.action = c.action;
    r.source = c.source;
    r.status = status;
    r.key_id = std::move(key_id);
    r.requires_restart = requires_restart;
    r.installation = std::move(installation);
    if (status == ControlResultStatus::NeedsAttention)
        r.message = {"agent_not_installed", "Install " + source_display_name(c.source) + " first - we'll wait."};
    else
        r.message = {"telemetry_control_accepted", "Telemetry control request accepted by krelo-service."};
    return r;
}

// The pointer leads into `result`, so the result must be a named variable that outlives its use.
// Null means that the operation did not fail.
template <class T>
const TelemetryKeychainError* key_error(const KeyResult<T>& result) {
    return std::get_if<TelemetryKeychainError>(&result);
}

std::expected<std::optional<std::string>, LocalApiError> validate_with_backend(
    std::string_view base_url, const protocol::command::TelemetryControl& c) {
    Value body = Value::object();  // the backend reads these three keys in this order
    body.push("token", c.control_token);
    body.push("source", protocol::wire_name(c.source));
    body.push("action", protocol::wire_name(c.action));
    const std::string url = backend_url(base_url, "/api/v1/apps/control-token/validate");
    auto answer = backend_exchange(core::HttpMethod::Post, url, protocol::json::to_compact(body), {},
                                   kBackendRequestTimeout);
    if (!answer) {
        // The backend's 401 and 403 become the same error as a token refused locally; another
        // failure, such as a 500 or no connection, is passed on as it came.
        const auto& details = answer.error().backend_details();
        if (answer.error().kind() == LocalApiErrorKind::Backend && details &&
            (details->status == 401 || details->status == 403))
            return fail(LocalApiErrorKind::LocalClientNotTrusted);
        return std::unexpected(std::move(answer).error());
    }
    auto validated = decode_backend_answer<BackendControlTokenValidationResponse>(url, *answer);
    if (!validated) return std::unexpected(std::move(validated).error());
    // An absent organisation is still a success: the backend accepted the token but named none,
    // and the caller then has nothing to compare.
    return std::move(validated->organization_id);
}

// Stops at the first field that is missing, in the order listed. A status request needs none. The
// enable and disable steps dereference these fields without testing them again, so a field newly
// used there has to be required here too.
std::expected<void, LocalApiError> required_fields(const protocol::command::TelemetryControl& c) {
    switch (c.action) {
    case TelemetryControlAction::EnableTelemetry:
        for (auto [value, name] : {std::pair{&c.key_id, "key_id"}, std::pair{&c.organization_id, "organization_id"},
                                   std::pair{&c.otlp_endpoint, "otlp_endpoint"}})
            if (auto ok = require_non_empty_field(*value, name); !ok) return ok;
        // An absent ingest key gets a message of its own; one that is present but blank gets the
        // shared wording from the next line.
        if (!c.ingest_key) return invalid("enable_telemetry requires ingest_key");
        return require_non_empty_field(c.ingest_key, "ingest_key");
    case TelemetryControlAction::DisableTelemetry: return require_non_empty_field(c.key_id, "key_id");
    case TelemetryControlAction::Status: break;
    }
    return {};
}

}  // namespace

std::expected<std::string, LocalApiError> telemetry_control_base_url(const std::optional<std::string>& requested) {
    if (auto env = core::utf8_env("KRELO_API_BASE_URL")) {
        std::string base = trimmed_base(*env);
        // A value of only white space or slashes counts as unset. A value that is set but not
        // trusted fails the command instead of falling back to another base.
        if (!base.empty()) {
            if (!is_trusted_api_base_url(base)) return fail(LocalApiErrorKind::NetworkUnavailable);
            return base;
        }
    }
    if (requested) {
        std::string base = trimmed_base(*requested);
        // The base decides which server judges the token, so the request cannot name one of its
        // own. Unlike the environment's value, a request base that does not qualify is passed over
        // without an error.
        if (!base.empty() && !has_url_delimiters(base) && on_builtin_base(base)) return base;
    }
    return builtin_backend_base_url();
}

// The third segment is not examined here, so passing means only that the token is worth sending to
// the backend. The order of the tests decides which reason is given when several apply.
std::optional<std::string> control_token_refusal(std::string_view token, SourceKind source,
                                                 TelemetryControlAction action, std::uint64_t now_seconds) {
    if (text::is_blank(token)) return "control token is empty";
    std::size_t first = token.find('.');
    if (first == std::string_view::npos) return "control token is not three segments";
    std::size_t second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return "control token is not three segments";
    // For "aa.bbb.cc" the dots are at 2 and 6, so this takes 3 characters from position 3, "bbb".
    auto bytes = core::decode_base64url_unpadded(token.substr(first + 1, second - first - 1));
    if (!bytes) return "control token claims are not base64url";
    auto claims = protocol::json::parse(*bytes);
    if (!claims || !claims->is_object()) return "control token claims are not a JSON object";
    // A claim that is missing or is not a string is refused just as a wrong value is.
    auto string_claim = [&](std::string_view key, std::string_view expected) {
        const Value* v = claims->find(key);
        return v != nullptr && v->is_string() && v->as_string() == expected;
    };
    if (!string_claim("type", "apps_control")) return "control token is not an apps control token";
    if (!string_claim("source", protocol::wire_name(source))) return "control token is for another source";
    if (!string_claim("action", protocol::wire_name(action))) return "control token is for another action";
    const Value* exp = claims->find("exp");
    if (exp == nullptr || !exp->is_u64()) return "control token has no integer expiry";
    // There is no leeway: at 1000 seconds an expiry of 1000 has already passed, and 1001 is the
    // first that is accepted.
    if (exp->as_u64() <= now_seconds) return "control token has expired";
    return std::nullopt;
}

std::expected<void, LocalApiError> require_non_empty_field(const std::optional<std::string>& value,
                                                           std::string_view field) {
    if (is_blank(value)) return invalid(std::string(field) + " is required for telemetry control");
    return {};
}

bool has_loopback_http_origin(std::string_view url, std::string_view host) {
    const std::string origin = "http://" + std::string(host);
    if (!url.starts_with(origin)) return false;
    // Without this look at the next character, a host that only starts with "localhost" would
    // pass. The ":" case would also let user information through, so the caller rules out "@"
    // first.
    std::string_view rest = url.substr(origin.size());
    return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

std::expected<std::string, LocalApiError> emit_api_key_verification_marker(
    std::string_view otlp_endpoint, std::string_view ingest_key, SourceKind source, std::string_view key_id,
    const std::optional<std::string>& organization_id) {
    const std::string endpoint = trimmed_base(otlp_endpoint);
    if (endpoint.empty()) return invalid("otlp_endpoint cannot be empty");
    // The endpoint is judged before the request is built, because the ingest key travels in its
    // headers and must not reach a refused host.
    if (has_url_delimiters(endpoint)) return fail(LocalApiErrorKind::NetworkUnavailable);
    if (!on_builtin_base(endpoint) && !has_loopback_http_origin(endpoint, "localhost") &&
        !has_loopback_http_origin(endpoint, "127.0.0.1"))
        return fail(LocalApiErrorKind::NetworkUnavailable);
    // An endpoint ending in "/otlp" becomes "/otlp/v1/metrics", one ending in "/v1" gains only
    // "/metrics", and a full "/v1/metrics" stays as it is. Trailing slashes are gone by now, so
    // "/v1/" is treated as "/v1".
    std::string url = endpoint;
    if (endpoint.ends_with("/v1")) url += "/metrics";
    else if (!endpoint.ends_with("/v1/metrics")) url += "/v1/metrics";

    std::string marker_id = verification_marker_id(source, core::now_epoch_ms());
    const Value body =
        verification_marker_body(source, std::nullopt, std::nullopt, marker_id, std::string(key_id), organization_id);
    auto sent = backend_post_json_with_timeout(
        url, body, {{"X-API-Key", std::string(ingest_key)}, {"X-Krelo-Verification", "true"}}, kBackendRequestTimeout);
    if (!sent) return std::unexpected(std::move(sent).error());
    return marker_id;
}

std::expected<ControlResult, LocalApiError> run_telemetry_control(const LocalDaemon& daemon,
                                                                  const protocol::command::TelemetryControl& c,
                                                                  const DetectionBounds& detection) {
    if (c.source == SourceKind::Pi) return invalid("telemetry control supports codex and claude_code only");
    auto base = telemetry_control_base_url(c.api_base_url);
    if (!base) return std::unexpected(std::move(base).error());

    const std::int64_t now_nanos = core::now_epoch_nanos();
    // This also protects the cast below: a negative time would turn into a huge number of seconds
    // and make tokens look expired.
    if (now_nanos <= 0) return fail(LocalApiErrorKind::StatePoisoned);  // a clock before the epoch
    // The reason for the refusal is dropped here, and the client learns only that it is not
    // trusted.
    if (control_token_refusal(c.control_token, c.source, c.action,
                              static_cast<std::uint64_t>(now_nanos / 1'000'000'000)))
        return fail(LocalApiErrorKind::LocalClientNotTrusted);
    if (auto ok = required_fields(c); !ok) return std::unexpected(std::move(ok).error());

    auto organization = validate_with_backend(*base, c);
    if (!organization) return std::unexpected(std::move(organization).error());
    // Compared only when both sides name an organisation. Enabling has already required one in the
    // request, so there only the backend's answer can leave the comparison out.
    if (!is_blank(c.organization_id) && !is_blank(*organization) && *c.organization_id != **organization)
        return invalid("control token organization does not match request");

    TelemetryKeyStore store = TelemetryKeyStore::production();
    switch (c.action) {
    case TelemetryControlAction::DisableTelemetry: {
        // Held from the removal through the key's deletion, so that an enable
        // for the source comes wholly before or wholly after.
        auto held = daemon.acquire_source_lock(c.source);
        if (!held) return std::unexpected(std::move(held).error());
        // A disable is whole or not at all: a removal that fails part-way
        // has taken itself back, and a key that cannot be removed takes the
        // removal back, so the files and the key stay as they were.
        auto removed = remove_telemetry_config_recorded(daemon, c.source);
        if (!removed) return std::unexpected(std::move(removed).error());
        source_lock_point(SourceLockPoint::DisableConfigRemoved, c.source);
        auto deleted = store.remove(c.source, *c.key_id);
        // Only the error alternative counts as a failure; whatever else the removal reports lets
        // the disable finish.
        if (const auto* e = key_error(deleted)) {
            undo_telemetry_config(*removed);
            return std::unexpected(LocalApiError::local_operation_failed("telemetry key removal failed: " + e->display()));
        }
        // Settling comes after the key's removal because it deletes a Claude Code environment file
        // that was left blank, and no later step can fail and need that file back.
        keep_telemetry_config(*removed);
        return reply(c, ControlResultStatus::Accepted, c.key_id, false, std::nullopt);
    }
    case TelemetryControlAction::Status: {
        auto installation = detect_agent_installation(c.source, detection);
        if (!installation) return std::unexpected(LocalApiError::service_ending());
        std::optional<std::string> key_id = c.key_id;
        // A key id in the request is echoed without a lookup. An absent one is filled with the
        // latest from the store and stays absent when there is none.
        if (!key_id) {
            auto latest = store.latest_key_id(c.source);
            if (const auto* e = key_error(latest))
                return std::unexpected(LocalApiError::local_operation_failed("telemetry key lookup failed: " + e->display()));
            key_id = std::get<std::optional<std::string>>(std::move(latest));
        }
        return reply(c, ControlResultStatus::Accepted, std::move(key_id), false, std::move(*installation));
    }
    case TelemetryControlAction::EnableTelemetry: break;
    }

    auto installation = detect_agent_installation(c.source, detection);
    // The daemon is ending: neither "not installed" nor a key saved.
    if (!installation) return std::unexpected(LocalApiError::service_ending());
    // This is a normal reply and not an error, given before the lock is taken and before a key or
    // file is written.
    if (!installation->installed) return reply(c, ControlResultStatus::NeedsAttention, c.key_id, false, *installation);
    // Held from the key's save through the configuration, the marker and
    // what a failure takes back, to the answer: a disable or another enable
    // for the source never lands in between.
    auto held = daemon.acquire_source_lock(c.source);
    if (!held) return std::unexpected(std::move(held).error());
    // The save yields a value only when it fails, the reverse of the expected results around it.
    if (auto e = store.save(c.source, *c.key_id, *c.ingest_key))
        return std::unexpected(LocalApiError::local_operation_failed("telemetry key storage failed: " + e->display()));
    source_lock_point(SourceLockPoint::EnableKeySaved, c.source);
    // When patching is disabled for the source this succeeds with no writes recorded, and the
    // enable goes on to the marker.
    auto applied = apply_telemetry_config_recorded(daemon, c.source);
    // A failed apply has already undone its own file writes, so only the key saved above is left
    // to remove.
    if (!applied) {
        (void)store.remove(c.source, *c.key_id);
        return std::unexpected(std::move(applied).error());
    }
    // The request runs with the source's lock held, so a slow endpoint holds up other changes to
    // the same source.
    auto marker = emit_api_key_verification_marker(*c.otlp_endpoint, *c.ingest_key, c.source, *c.key_id,
                                                   c.organization_id);
    if (!marker) {
        // Only what this call wrote is taken back: a relay block that an
        // earlier install left in place keeps the machine relaying.
        undo_telemetry_config(*applied);
        return std::unexpected(std::move(marker).error());
    }
    // Settled only once the marker has been sent, since the failure path above still needs the
    // recorded writes and their backups.
    keep_telemetry_config(*applied);
    // Of the replies given here, this is the only one that asks for a restart of the agent.
    return reply(c, ControlResultStatus::Accepted, c.key_id, true, std::move(*installation));
}

}  // namespace krelo::service
