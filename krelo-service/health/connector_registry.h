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

KRELO_RECORD(krelo::service::RegistryCollectorEntry);
KRELO_RECORD(krelo::service::RegistrySourceEntry);
KRELO_RECORD(krelo::service::ConnectorRegistry);
