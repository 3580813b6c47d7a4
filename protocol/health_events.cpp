#include "protocol/health_events.h"

#include <algorithm>
#include <limits>
#include <map>

namespace krelo::protocol {

namespace {

json::Value sorted_copy(const json::Value& v) {
    if (v.is_array()) {
        json::Array out;
        out.reserve(v.as_array().size());
        for (const auto& e : v.as_array()) out.push_back(sorted_copy(e));
        return json::Value(std::move(out));
    }
    if (v.is_object()) {
        std::map<std::string_view, const json::Value*> by_key;
        for (const auto& [k, e] : v.as_object()) by_key[k] = &e;  // the last of equal keys
        json::Object out;
        out.reserve(by_key.size());
        for (const auto& [k, e] : by_key) out.emplace_back(std::string(k), sorted_copy(*e));
        return json::Value(std::move(out));
    }
    return v;
}

}  // namespace

void Codec<SortedJson>::write(json::Sink& sink, const SortedJson& v) { sink.value(sorted_copy(v.value)); }

Status Codec<SortedJson>::read(json::Source& src, SortedJson& out) {
    KRELO_TRY(out.value, src.value());
    return {};
}

std::uint64_t next_health_sequence(std::span<const LocalHealthEventV1> events,
                                   std::span<const LocalHealthCommandResultV1> ledger) {
    std::uint64_t highest = 0;
    for (const auto& e : events) highest = std::max(highest, e.sequence);
    for (const auto& c : ledger) highest = std::max(highest, c.completed_projection_revision);
    if (highest == std::numeric_limits<std::uint64_t>::max()) return highest;
    return highest + 1;
}

MachineRuntimeHeartbeatV1 heartbeat_from_runtime(const RuntimeIdentityV1& runtime, std::string machine_id,
                                                 std::uint64_t health_projection_revision,
                                                 std::vector<std::string> capabilities) {
    MachineRuntimeHeartbeatV1 h;
    h.machine_id = std::move(machine_id);
    h.daemon_version = runtime.daemon_version;
    h.app_bundle_version = runtime.app_bundle_version;
    h.executable_path = runtime.service_executable_path.value_or("unknown");
    h.install_owner = runtime.install_owner;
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
