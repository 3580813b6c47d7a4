/*
 * Translates the health records of a daemon status into the meter's input type and hands them to
 * the protocol builders, which make the snapshot. Both public functions go through meter_input, so
 * a source asked for alone and the same source inside the full snapshot rest on the same fields.
 */
#include "krelo-service/health/personal_meter_status.h"

#include <vector>

namespace krelo::service {
namespace {

// What the meter reads of one health record. The plan observations are the
// record's own, not those inside its agent status.
protocol::PersonalMeterSourceInput meter_input(const protocol::SourceHealth& health) {
    protocol::PersonalMeterSourceInput in;
    in.source = health.source;
    in.agent_status = health.agent_status;
    in.plan_observations = health.plan_observations;
    in.detected_uses = health.detected_uses;
    // A record without a collector leaves in.collector unset, which keeps an absent collector
    // apart from one that has reported nothing yet.
    if (health.collector) {
        const auto& c = *health.collector;
        protocol::PersonalMeterCollectorInput collector;
        collector.state = c.state;
        collector.last_scan_started_at = c.last_scan_started_at;
        collector.last_scan_finished_at = c.last_scan_finished_at;
        collector.last_success_at = c.last_success_at;
        collector.last_uploaded_count = c.last_uploaded_count;
        collector.last_scanned_session_count = c.last_scanned_session_count;
        collector.last_scanned_file_count = c.last_scanned_file_count;
        collector.last_scan_cap_hit = c.last_scan_cap_hit;
        collector.collector_version = c.collector_version;
        collector.parser_version = c.parser_version;
        in.collector = std::move(collector);
    }
    in.local_usage_reconciliation_enabled = health.reconciliation_enabled;
    in.last_seen_at = health.last_seen_at;
    in.last_verified_at = health.last_verified_at;
    // Only the titles are carried over, in the order of the record; problem codes and action
    // values don't reach the meter.
    for (const auto& problem : health.problems) in.problem_titles.push_back(problem.title);
    for (const auto& action : health.recommended_actions) in.recommended_action_titles.push_back(action.title);
    return in;
}

}  // namespace

protocol::PersonalMeterLocalSourceSnapshot personal_meter_source_from_health(const protocol::SourceHealth& health) {
    return protocol::build_personal_meter_source(meter_input(health));
}

protocol::PersonalMeterLocalSnapshot personal_meter_local_snapshot_from_status(
    const protocol::DaemonStatus& status, std::optional<protocol::SourceKind> source) {
    std::vector<protocol::PersonalMeterSourceInput> inputs;
    // Filtering happens before the conversion. A requested source that the status doesn't hold
    // gives an empty input list, and the builder still receives the request.
    for (const auto& health : status.sources)
        if (!source || health.source == *source) inputs.push_back(meter_input(health));
    return protocol::build_personal_meter_snapshot(status.generated_at, status.machine.machine_id, inputs, source);
}

}  // namespace krelo::service
