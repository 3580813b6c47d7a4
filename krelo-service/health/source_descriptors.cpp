/*
 * Builds source descriptors from the connector registry and adds what its entries don't state,
 * such as approval rules and local ownership. The functions ending in _in take a registry and
 * return an error the caller can handle; the forms without it use registry() and abort on the same
 * error. Every source lookup goes through find_entry, which matches the wire name.
 */
#include "krelo-service/health/source_descriptors.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace krelo::service {
namespace {

using protocol::Result;
using protocol::SourceOperation;
using protocol::fail;

// UninstallRestore is not required here, because source_descriptor_in adds it when an entry
// doesn't list it.
constexpr std::array<SourceOperation, 7> kRequiredOperations{
    SourceOperation::Detect,       SourceOperation::Verify,         SourceOperation::Repair,
    SourceOperation::CollectUsage, SourceOperation::MonitorQuota,   SourceOperation::UploadSnapshot,
    SourceOperation::Diagnostics};

// The pointer refers into the given registry and is valid only while that registry lives and its
// sources stay unchanged.
Result<const RegistrySourceEntry*> find_entry(const ConnectorRegistry& registry, protocol::SourceKind source) {
    std::string_view wire = protocol::wire_name(source);
    for (const auto& entry : registry.sources)
        if (entry.source_id == wire) return &entry;
    return fail("generated connector registry is missing source " + std::string(wire));
}

// Prints the error before aborting, so a registry that lacks a wanted source stops the process
// with the reason on stderr.
template <class T>
T or_die(Result<T> value) {
    if (!value) {
        std::fprintf(stderr, "%s\n", value.error().message().c_str());
        std::abort();
    }
    return std::move(*value);
}

}  // namespace

protocol::SourceOperationDescriptor source_operation(SourceOperation operation) {
    protocol::SourceOperationDescriptor d;
    d.operation = operation;
    d.supported = true;
    d.state = protocol::SourceOperationState::Available;
    d.destructive = false;
    // Approval depends on the operation alone, not on the source.
    d.requires_approval = operation == SourceOperation::Repair || operation == SourceOperation::UninstallRestore;
    if (operation == SourceOperation::MonitorQuota)
        d.reason = "Quota windows are display-only plan facts and never imply spend.";
    if (operation == SourceOperation::UninstallRestore)
        d.reason = "Restore uses daemon-owned backups and avoids revoke, delete, or disconnect actions.";
    return d;
}

protocol::CollectorDescriptor collector_descriptor(const RegistryCollectorEntry& e) {
    // The values fill the descriptor by position, so their order must follow its fields.
    return protocol::CollectorDescriptor{e.collector_id, e.display_name, e.operations, e.data_source_kind,
                                         e.default_state, e.review_tier,  e.maturity,   e.risk_classes,
                                         e.uploads_raw_content, e.emits};
}

Result<protocol::SourceDescriptor> source_descriptor_in(const ConnectorRegistry& registry,
                                                        protocol::SourceKind source) {
    KRELO_TRY(const RegistrySourceEntry* entry, find_entry(registry, source));
    // All required operations are checked before anything is built, so a caller gets a full
    // descriptor or an error naming the first one missing.
    for (SourceOperation required : kRequiredOperations)
        if (std::find(entry->operations.begin(), entry->operations.end(), required) == entry->operations.end())
            return fail("generated connector registry source " + entry->source_id +
                        " is missing required local operation " + std::string(protocol::text_form(required)));
    protocol::SourceDescriptor d;
    d.source = source;
    d.display_name = entry->display_name;
    bool restore_listed = false;
    for (SourceOperation op : entry->operations) {
        d.operations.push_back(source_operation(op));
        restore_listed = restore_listed || op == SourceOperation::UninstallRestore;
    }
    // With just the seven required operations listed, the descriptor ends up with eight; a listed
    // UninstallRestore keeps its place and isn't added again.
    if (!restore_listed) d.operations.push_back(source_operation(SourceOperation::UninstallRestore));
    d.review_tier = entry->review_tier;
    d.maturity = entry->maturity;
    for (const auto& c : entry->collectors) d.collectors.push_back(collector_descriptor(c));
    d.local_state_owner = d.telemetry_owner = d.repair_owner = protocol::SourceStateOwner::LocalDaemon;
    return d;
}

Result<std::string> source_display_name_in(const ConnectorRegistry& registry, protocol::SourceKind source) {
    KRELO_TRY(const RegistrySourceEntry* entry, find_entry(registry, source));
    return entry->display_name;
}

protocol::SourceDescriptor source_descriptor(protocol::SourceKind source) {
    return or_die(source_descriptor_in(registry(), source));
}

std::string source_display_name(protocol::SourceKind source) {
    return or_die(source_display_name_in(registry(), source));
}

}  // namespace krelo::service
