/*
 * Describes a collector's health as a single field table that ties each struct member to a key and
 * to its rule for being absent, so that the record codec at the end can write and read it.
 */
#include "protocol/collector_health.h"

#include "protocol/record_codec.h"

// `#key` makes the member's own name the stored key, so renaming a member also changes the format
// of files already written.
#define KRELO_REQ(key) field(#key, &T::key, Write::Always, Read::Required)
#define KRELO_NULLABLE(key) field(#key, &T::key, Write::NullWhenAbsent, Read::Optional)
template <>
struct krelo::protocol::Record<krelo::protocol::LocalCollectorHealth> {
    using T = krelo::protocol::LocalCollectorHealth;
    static constexpr std::string_view name = "LocalCollectorHealth";
    static constexpr auto fields = std::tuple{
        KRELO_REQ(state),
        KRELO_NULLABLE(last_scan_started_at),
        KRELO_NULLABLE(last_scan_finished_at),
        KRELO_NULLABLE(last_success_at),
        KRELO_REQ(last_uploaded_count),
        KRELO_REQ(last_scanned_session_count),
        KRELO_REQ(last_scanned_file_count),
        KRELO_REQ(last_backfill_window_days),
        KRELO_REQ(last_backfill_file_limit),
        KRELO_REQ(last_discovered_file_count),
        KRELO_REQ(last_skipped_file_count_due_to_limit),
        KRELO_REQ(last_scan_cap_hit),
        KRELO_NULLABLE(next_retry_at),
        KRELO_NULLABLE(collector_version),
        KRELO_NULLABLE(parser_version)};
};

#undef KRELO_REQ
#undef KRELO_NULLABLE

KRELO_RECORD_CODEC(krelo::protocol::LocalCollectorHealth);
