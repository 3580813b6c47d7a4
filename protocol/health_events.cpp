/*
 * Writes free JSON payloads in a stable key order, hands out the next health sequence number and
 * builds a runtime heartbeat, then lists the wire keys of the event, command result and heartbeat
 * records. Event payloads and command results are SortedJson, so they pass through the sorting
 * codec when their records are written. Events and command results also feed the sequence: a
 * number counts as used only once it is in one of the two lists passed in.
 */
#include "protocol/health_events.h"

#include "protocol/record_codec.h"

#include <algorithm>
#include <limits>
#include <map>

namespace krelo::protocol {

namespace {

// Rebuilds a value recursively, with one level of calls for each level of nesting. Arrays keep
// their element order, and only the objects inside them are sorted. For example
// {"b":1,"a":{"d":2,"c":3},"b":4} becomes {"a":{"c":3,"d":2},"b":4}.
json::Value sorted_copy(const json::Value& v) {
    if (v.is_array()) {
        json::Array out;
        out.reserve(v.as_array().size());
        for (const auto& e : v.as_array()) out.push_back(sorted_copy(e));
        return json::Value(std::move(out));
    }
    if (v.is_object()) {
        // Holds views of the keys and pointers to the values instead of copies. Both point into v,
        // which must stay unchanged until the loop below has finished.
        std::map<std::string_view, const json::Value*> by_key;
        for (const auto& [k, e] : v.as_object()) by_key[k] = &e;  // the last of equal keys
        json::Object out;
        // Sized from the map, not from the input, because repeated keys have already collapsed
        // into one.
        out.reserve(by_key.size());
        for (const auto& [k, e] : by_key) out.emplace_back(std::string(k), sorted_copy(*e));
        return json::Value(std::move(out));
    }
    return v;
}

}  // namespace

// Sorting happens on a copy at write time, so the value held in memory keeps the order it was
// built with.
void Codec<SortedJson>::write(json::Sink& sink, const SortedJson& v) { sink.value(sorted_copy(v.value)); }

// Takes a value of any shape as the source gives it, without sorting. Order matters only once the
// value is written.
Status Codec<SortedJson>::read(json::Source& src, SortedJson& out) {
    KRELO_TRY(out.value, src.value());
    return {};
}

// Scans both lists in full, so neither has to be sorted. With event sequences 4 and 9 and a
// command completed at 12 the result is 13. Nothing is reserved: a second call before the new
// entry is stored returns the same number.
std::uint64_t next_health_sequence(std::span<const LocalHealthEventV1> events,
                                   std::span<const LocalHealthCommandResultV1> ledger) {
    std::uint64_t highest = 0;
    for (const auto& e : events) highest = std::max(highest, e.sequence);
    // Only the completion counts. A command's started revision is not looked at.
    for (const auto& c : ledger) highest = std::max(highest, c.completed_projection_revision);
    // Unsigned addition would wrap to 0 here, below every number already in use.
    if (highest == std::numeric_limits<std::uint64_t>::max()) return highest;
    return highest + 1;
}

// Fills a heartbeat from the identity and the three values that the identity does not hold.
// account_id and org_id stay empty, and the schema, protocol and health schema versions keep their
// defaults. A caller that knows the account must set it afterwards.
MachineRuntimeHeartbeatV1 heartbeat_from_runtime(const RuntimeIdentityV1& runtime, std::string machine_id,
                                                 std::uint64_t health_projection_revision,
                                                 std::vector<std::string> capabilities) {
    MachineRuntimeHeartbeatV1 h;
    h.machine_id = std::move(machine_id);
    h.daemon_version = runtime.daemon_version;
    h.app_bundle_version = runtime.app_bundle_version;
    // The heartbeat needs a path, while the identity may lack one. The fallback covers only an
    // absent value; a present but empty path is passed on as it is.
    h.executable_path = runtime.service_executable_path.value_or("unknown");
    h.install_owner = runtime.install_owner;
    // The explicit std::string is needed because value_or requires an implicit conversion, which
    // std::string_view does not offer.
    h.launchd_label = runtime.launchd_label.value_or(std::string(kDefaultLaunchdLabel));
    h.started_at = runtime.started_at;
    h.last_seen_at = runtime.last_seen_at;
    h.boot_id = runtime.boot_id;
    h.session_id = runtime.session_id;
    h.health_projection_revision = health_projection_revision;
    h.capabilities = std::move(capabilities);
    return h;
}

}  // namespace krelo::protocol

template <>
struct krelo::protocol::Record<krelo::protocol::LocalHealthEventV1> {
    using T = krelo::protocol::LocalHealthEventV1;
    static constexpr std::string_view name = "LocalHealthEventV1";
    // The event may lack a source or an action, and those keys are then left out. The payload key
    // is written even if the payload was never filled.
    static constexpr auto fields = std::tuple{
        field("event_id", &T::event_id, Write::Always, Read::Required),
        field("event_schema_version", &T::event_schema_version, Write::Always, Read::Required),
        field("event_type", &T::event_type, Write::Always, Read::Required),
        field("machine_id", &T::machine_id, Write::Always, Read::Required),
        field("observed_at", &T::observed_at, Write::Always, Read::Required),
        field("sequence", &T::sequence, Write::Always, Read::Required),
        field("authority", &T::authority, Write::Always, Read::Required),
        field("source_id", &T::source_id, Write::OmitWhenAbsent, Read::Optional),
        field("action_id", &T::action_id, Write::OmitWhenAbsent, Read::Optional),
        field("payload", &T::payload, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::LocalHealthCommandResultV1> {
    using T = krelo::protocol::LocalHealthCommandResultV1;
    static constexpr std::string_view name = "LocalHealthCommandResultV1";
    // result is required on success and failure alike, while error_code and message appear only
    // when set. Both revisions are written, so a reader can see the span the command covered.
    static constexpr auto fields = std::tuple{
        field("action_id", &T::action_id, Write::Always, Read::Required),
        field("idempotency_key", &T::idempotency_key, Write::Always, Read::Required),
        field("command_schema_version", &T::command_schema_version, Write::Always, Read::Required),
        field("status", &T::status, Write::Always, Read::Required),
        field("terminal", &T::terminal, Write::Always, Read::Required),
        field("started_projection_revision", &T::started_projection_revision, Write::Always, Read::Required),
        field("completed_projection_revision", &T::completed_projection_revision, Write::Always, Read::Required),
        field("observed_at", &T::observed_at, Write::Always, Read::Required),
        field("error_code", &T::error_code, Write::OmitWhenAbsent, Read::Optional),
        field("message", &T::message, Write::OmitWhenAbsent, Read::Optional),
        field("result", &T::result, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::MachineRuntimeHeartbeatV1> {
    using T = krelo::protocol::MachineRuntimeHeartbeatV1;
    static constexpr std::string_view name = "MachineRuntimeHeartbeatV1";
    // executable_path and launchd_label are required here but optional in RuntimeIdentityV1, which
    // is why heartbeat_from_runtime supplies fallbacks for exactly these two.
    static constexpr auto fields = std::tuple{
        field("schema_version", &T::schema_version, Write::Always, Read::Required),
        field("machine_id", &T::machine_id, Write::Always, Read::Required),
        field("account_id", &T::account_id, Write::OmitWhenAbsent, Read::Optional),
        field("org_id", &T::org_id, Write::OmitWhenAbsent, Read::Optional),
        field("daemon_version", &T::daemon_version, Write::Always, Read::Required),
        field("app_bundle_version", &T::app_bundle_version, Write::OmitWhenAbsent, Read::Optional),
        field("protocol_version", &T::protocol_version, Write::Always, Read::Required),
        field("health_schema_version", &T::health_schema_version, Write::Always, Read::Required),
        field("executable_path", &T::executable_path, Write::Always, Read::Required),
        field("install_owner", &T::install_owner, Write::Always, Read::Required),
        field("launchd_label", &T::launchd_label, Write::Always, Read::Required),
        field("started_at", &T::started_at, Write::Always, Read::Required),
        field("last_seen_at", &T::last_seen_at, Write::Always, Read::Required),
        field("boot_id", &T::boot_id, Write::OmitWhenAbsent, Read::Optional),
        field("session_id", &T::session_id, Write::OmitWhenAbsent, Read::Optional),
        field("health_projection_revision", &T::health_projection_revision, Write::Always, Read::Required),
        field("capabilities", &T::capabilities, Write::Always, Read::Required)};
};

// Each of these needs the matching table above it to be declared already.
KRELO_RECORD_CODEC(krelo::protocol::LocalHealthEventV1);
KRELO_RECORD_CODEC(krelo::protocol::LocalHealthCommandResultV1);
KRELO_RECORD_CODEC(krelo::protocol::MachineRuntimeHeartbeatV1);
