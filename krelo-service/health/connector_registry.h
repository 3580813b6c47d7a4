// The connector registry built into the daemon: each source it observes with
// its collectors. Parsed once, strictly, on first use; never read from disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec.h"
#include "protocol/descriptors.h"
#include "protocol/result.h"

namespace krelo::service {

struct RegistryCollectorEntry {
    std::string collector_id;
    std::string display_name;
    std::vector<protocol::SourceOperation> operations;
    protocol::CollectorDataSourceKind data_source_kind{};
    protocol::CollectorDefaultState default_state{};
    protocol::ConnectorReviewTier review_tier{};
    protocol::ConnectorMaturity maturity{};
    std::vector<protocol::CollectorRiskClass> risk_classes;
    bool uploads_raw_content = false;
    std::vector<std::string> emits;
    std::string manifest_path;
    friend bool operator==(const RegistryCollectorEntry&, const RegistryCollectorEntry&) = default;
};

struct RegistrySourceEntry {
    std::string source_id;
    std::string app_slug;
    std::string display_name;
    std::string publisher;
    protocol::ConnectorReviewTier review_tier{};
    protocol::ConnectorMaturity maturity{};
    std::vector<protocol::SourceOperation> operations;
    std::string manifest_path;
    std::vector<RegistryCollectorEntry> collectors;
    friend bool operator==(const RegistrySourceEntry&, const RegistrySourceEntry&) = default;
};

struct ConnectorRegistry {
    std::string schema_version;
    std::vector<RegistrySourceEntry> sources;
    friend bool operator==(const ConnectorRegistry&, const ConnectorRegistry&) = default;
};

inline constexpr std::string_view kConnectorRegistrySchemaVersion = "connector_registry.v1";

// The document as built into the program.
std::string_view builtin_connector_registry_document();

// Strict at every level: unknown, missing and repeated keys and unknown
// enumeration values are refused. The schema version is not checked here.
protocol::Result<ConnectorRegistry> read_connector_registry(std::string_view text);

// The built-in registry, parsed on first use by whichever thread comes first.
// A defective build stops the process with the fatal message.
const ConnectorRegistry& registry();

}  // namespace krelo::service

template <>
struct krelo::protocol::Record<krelo::service::RegistryCollectorEntry> {
    using R = krelo::service::RegistryCollectorEntry;
    static constexpr std::string_view name = "RegistryCollectorEntry";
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
        field("emits", &R::emits, Write::Always, Read::Required),
        field("manifest_path", &R::manifest_path, Write::Always, Read::Required)};
};

template <>
struct krelo::protocol::Record<krelo::service::RegistrySourceEntry> {
    using R = krelo::service::RegistrySourceEntry;
    static constexpr std::string_view name = "RegistrySourceEntry";
    static constexpr auto fields = std::tuple{
        field("source_id", &R::source_id, Write::Always, Read::Required),
        field("app_slug", &R::app_slug, Write::Always, Read::Required),
        field("display_name", &R::display_name, Write::Always, Read::Required),
        field("publisher", &R::publisher, Write::Always, Read::Required),
        field("review_tier", &R::review_tier, Write::Always, Read::Required),
        field("maturity", &R::maturity, Write::Always, Read::Required),
        field("operations", &R::operations, Write::Always, Read::Required),
        field("manifest_path", &R::manifest_path, Write::Always, Read::Required),
        field("collectors", &R::collectors, Write::Always, Read::Required)};
};

template <>
struct krelo::protocol::Record<krelo::service::ConnectorRegistry> {
    using R = krelo::service::ConnectorRegistry;
    static constexpr std::string_view name = "ConnectorRegistry";
    static constexpr auto fields = std::tuple{field("schema_version", &R::schema_version, Write::Always, Read::Required),
                                              field("sources", &R::sources, Write::Always, Read::Required)};
};
