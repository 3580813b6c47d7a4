// The health of one source's local usage collector, kept in the source's
// state file and read back at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/codec.h"
#include "protocol/shared_enums.h"

namespace krelo::protocol {

// A default-constructed value describes a collector with nothing to report: idle, counts at zero,
// times and versions absent.
struct LocalCollectorHealth {
    LocalCollectorState state = LocalCollectorState::Idle;
    // Times are kept as text, and an absent one is distinct from an empty string in comparisons.
    std::optional<std::string> last_scan_started_at;
    std::optional<std::string> last_scan_finished_at;
    std::optional<std::string> last_success_at;
    std::uint64_t last_uploaded_count = 0;
    std::uint64_t last_scanned_session_count = 0;
    std::uint64_t last_scanned_file_count = 0;
    std::uint64_t last_backfill_window_days = 0;
    std::uint64_t last_backfill_file_limit = 0;
    std::uint64_t last_discovered_file_count = 0;
    std::uint64_t last_skipped_file_count_due_to_limit = 0;
    bool last_scan_cap_hit = false;
    std::optional<std::string> next_retry_at;
    std::optional<std::string> collector_version;
    std::optional<std::string> parser_version;
    // A new member joins this comparison by itself, but is stored only once it is also added to
    // the field table in collector_health.cpp.
    friend bool operator==(const LocalCollectorHealth&, const LocalCollectorHealth&) = default;
};

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::LocalCollectorHealth);
