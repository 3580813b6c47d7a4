// The descriptors every source health record carries, derived from the
// built-in connector registry.
#pragma once

#include <string>

#include "krelo-service/health/connector_registry.h"
#include "protocol/descriptors.h"
#include "protocol/result.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

protocol::SourceOperationDescriptor source_operation(protocol::SourceOperation operation);
protocol::CollectorDescriptor collector_descriptor(const RegistryCollectorEntry& entry);

// Fails with the consistency message when the registry lacks the source or
// one of its required local operations.
protocol::Result<protocol::SourceDescriptor> source_descriptor_in(const ConnectorRegistry& registry,
                                                                  protocol::SourceKind source);
protocol::Result<std::string> source_display_name_in(const ConnectorRegistry& registry, protocol::SourceKind source);

// From the built-in registry; a registry without the source is a build
// defect and stops the process with the message.
protocol::SourceDescriptor source_descriptor(protocol::SourceKind source);
std::string source_display_name(protocol::SourceKind source);

}  // namespace krelo::service
