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
constexpr std::string_view text_form(SourceOperation op) {
    return Enum<SourceOperation>::names[static_cast<std::size_t>(op)];
}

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

enum class CollectorRiskClass { AuthAdjacent, NetworkCalls, HiddenCredentialRead, RawPromptOrOutput };
template <>
struct Enum<CollectorRiskClass> {
    static constexpr std::array<std::string_view, 4> wire{"auth_adjacent", "network_calls", "hidden_credential_read",
                                                          "raw_prompt_or_output"};
};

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
    std::vector<SourceOperation> operations;
    CollectorDataSourceKind data_source_kind = CollectorDataSourceKind::LocalEnriched;
    CollectorDefaultState default_state = CollectorDefaultState::Enabled;
    ConnectorReviewTier review_tier = ConnectorReviewTier::Official;
    ConnectorMaturity maturity = ConnectorMaturity::Stable;
    std::vector<CollectorRiskClass> risk_classes;
    bool uploads_raw_content = false;
    std::vector<std::string> emits;
    friend bool operator==(const CollectorDescriptor&, const CollectorDescriptor&) = default;
};

struct SourceOperationDescriptor {
    SourceOperation operation = SourceOperation::Detect;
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
    std::vector<SourceOperationDescriptor> operations;
    ConnectorReviewTier review_tier = ConnectorReviewTier::Official;
    ConnectorMaturity maturity = ConnectorMaturity::Stable;
    std::vector<CollectorDescriptor> collectors;
    SourceStateOwner local_state_owner = SourceStateOwner::LocalDaemon;
    SourceStateOwner telemetry_owner = SourceStateOwner::LocalDaemon;
    SourceStateOwner repair_owner = SourceStateOwner::LocalDaemon;
    friend bool operator==(const SourceDescriptor&, const SourceDescriptor&) = default;
};

template <>
struct Record<CollectorDescriptor> {
    using R = CollectorDescriptor;
    static constexpr std::string_view name = "CollectorDescriptor";
    static constexpr auto fields = std::tuple{
        field("collector_id", &R::collector_id, Write::Always, Read::Required),
        field("display_name", &R::display_name, Write::Always, Read::Required),
        field("operations", &R::operations, Write::Always, Read::Required),
        field("data_source_kind", &R::data_source_kind, Write::Always, Read::Required),
        field("default_state", &R::default_state, Write::Always, Read::Required),
        field("review_tier", &R::review_tier, Write::Always, Read::Required),
        field("maturity", &R::maturity, Write::Always, Read::Required),
        field("risk_classes", &R::risk_classes, Write::Always, Read::Required),
        field("uploads_raw_content", &R::uploads_raw_content, Write::Always, Read::Required),
        field("emits", &R::emits, Write::Always, Read::Required)};
};

template <>
struct Record<SourceOperationDescriptor> {
    using R = SourceOperationDescriptor;
    static constexpr std::string_view name = "SourceOperationDescriptor";
    static constexpr auto fields = std::tuple{
        field("operation", &R::operation, Write::Always, Read::Required),
        field("supported", &R::supported, Write::Always, Read::Required),
        field("state", &R::state, Write::Always, Read::Required),
        field("requires_approval", &R::requires_approval, Write::Always, Read::Required),
        field("destructive", &R::destructive, Write::Always, Read::Required),
        field("reason", &R::reason, Write::NullWhenAbsent, Read::Optional)};
};

template <>
struct Record<SourceDescriptor> {
    using R = SourceDescriptor;
    static constexpr std::string_view name = "SourceDescriptor";
    static constexpr auto fields = std::tuple{
        field("source", &R::source, Write::Always, Read::Required),
        field("display_name", &R::display_name, Write::Always, Read::Required),
        field("operations", &R::operations, Write::Always, Read::Required),
        field("review_tier", &R::review_tier, Write::Always, Read::Required),
        field("maturity", &R::maturity, Write::Always, Read::Required),
        field("collectors", &R::collectors, Write::Always, Read::Required),
        field("local_state_owner", &R::local_state_owner, Write::Always, Read::Required),
        field("telemetry_owner", &R::telemetry_owner, Write::Always, Read::Required),
        field("repair_owner", &R::repair_owner, Write::Always, Read::Required)};
};

}  // namespace krelo::protocol
