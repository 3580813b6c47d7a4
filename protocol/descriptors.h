// What the daemon offers for each source and each of its collectors: the
// connector vocabulary, collector descriptors and source descriptors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec.h"
#include "protocol/shared_enums.h"

namespace krelo::protocol {

// Models a source as a list of operations, each with a state and flags, and a list of collectors,
// each with the operations it serves, its risk classes and what it emits. The enums supply the
// vocabulary, with JSON texts in enumerator order, and sources and collectors share the same
// review tiers and maturities. The structs only hold and compare values: they do not check that a
// collector's operations agree with those of its source. Enum defaults are ordinary values, not
// markers for unknown, so a builder should set each one.
enum class SourceOperation {
    Detect,
    Verify,
    Repair,
    CollectUsage,
    MonitorQuota,
    UploadSnapshot,
    Diagnostics,
    UninstallRestore
};
template <>
struct Enum<SourceOperation> {
    static constexpr std::array<std::string_view, 8> wire{"detect",        "verify",          "repair",
                                                          "collect_usage", "monitor_quota",   "upload_snapshot",
                                                          "diagnostics",   "uninstall_restore"};
    // The names messages show ("CollectUsage").
    static constexpr std::array<std::string_view, 8> names{"Detect",       "Verify",         "Repair",
                                                           "CollectUsage", "MonitorQuota",   "UploadSnapshot",
                                                           "Diagnostics",  "UninstallRestore"};
};
// Both tables are indexed by position: UploadSnapshot is 5, so names[5] gives "UploadSnapshot"
// where wire[5] holds "upload_snapshot". A new operation must go into both tables at its own
// position.
constexpr std::string_view text_form(SourceOperation op) {
    return Enum<SourceOperation>::names[static_cast<std::size_t>(op)];
}

// WritesConfig and LocalOnly are values beside Stable and Beta, not extra flags, so a descriptor
// carries exactly one of them: it cannot say both Beta and WritesConfig.
enum class ConnectorMaturity { Stable, Beta, Experimental, UndocumentedSurface, WritesConfig, LocalOnly };
template <>
struct Enum<ConnectorMaturity> {
    static constexpr std::array<std::string_view, 6> wire{"stable",        "beta",          "experimental",
                                                          "undocumented_surface", "writes_config", "local_only"};
};

enum class ConnectorReviewTier { Official, KreloLabs, ReviewedCommunity, Community, CustomLocal };
template <>
struct Enum<ConnectorReviewTier> {
    static constexpr std::array<std::string_view, 5> wire{"official", "krelo_labs", "reviewed_community", "community",
                                                          "custom_local"};
};

// Unlike maturity, these are held in a list, so one collector can carry several at once.
enum class CollectorRiskClass { AuthAdjacent, NetworkCalls, HiddenCredentialRead, RawPromptOrOutput };
template <>
struct Enum<CollectorRiskClass> {
    static constexpr std::array<std::string_view, 4> wire{"auth_adjacent", "network_calls", "hidden_credential_read",
                                                          "raw_prompt_or_output"};
};

// Shares the texts "requires_setup" and "disabled" with SourceOperationState but not the
// positions: Disabled is 2 here and 4 there. Casting one type to the other would therefore change
// the meaning.
enum class CollectorDefaultState { Enabled, RequiresSetup, Disabled };
template <>
struct Enum<CollectorDefaultState> {
    static constexpr std::array<std::string_view, 3> wire{"enabled", "requires_setup", "disabled"};
};

enum class CollectorDataSourceKind { LocalEnriched, LiveTelemetry, IntegrationConnector, CloudBillingConnector };
template <>
struct Enum<CollectorDataSourceKind> {
    static constexpr std::array<std::string_view, 4> wire{"local_enriched", "live_telemetry", "integration_connector",
                                                          "cloud_billing_connector"};
};

enum class SourceStateOwner { LocalDaemon, Backend, CompanionClient, ExternalApp, Unsupported };
template <>
struct Enum<SourceStateOwner> {
    static constexpr std::array<std::string_view, 5> wire{"local_daemon", "backend", "companion_client",
                                                          "external_app", "unsupported"};
};

enum class SourceOperationState { Available, RequiresSetup, Degraded, Unsupported, Disabled };
template <>
struct Enum<SourceOperationState> {
    static constexpr std::array<std::string_view, 5> wire{"available", "requires_setup", "degraded", "unsupported",
                                                          "disabled"};
};

// Lists keep order and repetitions; texts are taken as they stand.
struct CollectorDescriptor {
    std::string collector_id;
    std::string display_name;
    // Only names the operations. Whether one is supported, needs approval or is destructive is
    // held by the SourceOperationDescriptor in the source's own list.
    std::vector<SourceOperation> operations;
    CollectorDataSourceKind data_source_kind = CollectorDataSourceKind::LocalEnriched;
    CollectorDefaultState default_state = CollectorDefaultState::Enabled;
    ConnectorReviewTier review_tier = ConnectorReviewTier::Official;
    ConnectorMaturity maturity = ConnectorMaturity::Stable;
    std::vector<CollectorRiskClass> risk_classes;
    bool uploads_raw_content = false;
    std::vector<std::string> emits;
    // Lists compare element by element, so the same risk classes in another order make two
    // descriptors unequal.
    friend bool operator==(const CollectorDescriptor&, const CollectorDescriptor&) = default;
};

struct SourceOperationDescriptor {
    SourceOperation operation = SourceOperation::Detect;
    // Nothing ties this flag to state: a default descriptor pairs false with Available, so a
    // builder must set both to keep them consistent.
    bool supported = false;
    SourceOperationState state = SourceOperationState::Available;
    bool requires_approval = false;
    bool destructive = false;
    std::optional<std::string> reason;
    friend bool operator==(const SourceOperationDescriptor&, const SourceOperationDescriptor&) = default;
};

struct SourceDescriptor {
    SourceKind source = SourceKind::Codex;
    std::string display_name;
    // A vector, not a map keyed by operation: finding one takes a scan, and nothing here stops the
    // same operation from appearing twice.
    std::vector<SourceOperationDescriptor> operations;
    ConnectorReviewTier review_tier = ConnectorReviewTier::Official;
    ConnectorMaturity maturity = ConnectorMaturity::Stable;
    std::vector<CollectorDescriptor> collectors;
    // Three separate owners, so that local state, telemetry and repair of one source can lie with
    // different parties, for example telemetry with Backend and repair with LocalDaemon.
    SourceStateOwner local_state_owner = SourceStateOwner::LocalDaemon;
    SourceStateOwner telemetry_owner = SourceStateOwner::LocalDaemon;
    SourceStateOwner repair_owner = SourceStateOwner::LocalDaemon;
    friend bool operator==(const SourceDescriptor&, const SourceDescriptor&) = default;
};

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::CollectorDescriptor);
KRELO_RECORD(krelo::protocol::SourceOperationDescriptor);
KRELO_RECORD(krelo::protocol::SourceDescriptor);
