// The personal-meter snapshot as the daemon answers it: a pure projection of
// a status it is given, reading no file and no clock.
#pragma once

#include <optional>

#include "protocol/daemon_status.h"
#include "protocol/personal_meter.h"
#include "protocol/source_health.h"

namespace krelo::service {

// One entry per source of the status in its order; only `source`'s entries
// when one is given.
protocol::PersonalMeterLocalSnapshot personal_meter_local_snapshot_from_status(
    const protocol::DaemonStatus& status, std::optional<protocol::SourceKind> source);

protocol::PersonalMeterLocalSourceSnapshot personal_meter_source_from_health(const protocol::SourceHealth& health);

}  // namespace krelo::service
