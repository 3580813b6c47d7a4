/*
 * Turns a JSON text compiled into the program into a typed registry. registry() passes the
 * built-in text to read_connector_registry, which parses it, checks the keys of the root, the
 * sources and the collectors, and then decodes it; the result is kept for the life of the process.
 * The Record specialisations at the end supply the key names for both the decoding and the key
 * check, so one edit there changes both. The text, those specialisations and the structs have to
 * change together, because a built-in text that cannot be read aborts the process on first use.
 */
#include "krelo-service/health/connector_registry.h"

#include <cstdio>
#include <cstdlib>

#include "protocol/json/reader.h"
#include "protocol/record_codec.h"

namespace krelo::service {
namespace {

using protocol::Result;
using protocol::Status;
using protocol::json::Value;

// Everything between the DOC delimiters is data, so notes on an entry cannot go inside it. Each
// key is required, which is why an empty risk_classes is written as [] and not left out. A
// collector_id is unique only within its source: local_sessions appears under all three, so a
// lookup needs the source_id as well. A source's operations are not derived from its collectors:
// pi lists repair although none of its collectors does, so both lists are edited by hand.
constexpr std::string_view kDocument = R"DOC(
{
  "schema_version": "connector_registry.v1",
  "sources": [
    {
      "source_id": "claude_code",
      "app_slug": "claude_code",
      "display_name": "Claude Code",
      "publisher": "krelo",
      "review_tier": "official",
      "maturity": "stable",
      "operations": [
        "detect",
        "verify",
        "repair",
        "collect_usage",
        "monitor_quota",
        "upload_snapshot",
        "diagnostics"
      ],
      "manifest_path": "connectors/sources/claude-code/source.toml",
      "collectors": [
        {
          "collector_id": "local_sessions",
          "display_name": "Local sessions",
          "operations": [
            "collect_usage",
            "upload_snapshot",
            "diagnostics"
          ],
          "data_source_kind": "local_enriched",
          "default_state": "enabled",
          "review_tier": "official",
          "maturity": "stable",
          "risk_classes": [],
          "uploads_raw_content": false,
          "emits": [
            "local_usage_snapshots",
            "local_usage_collector_statuses",
            "local_usage_session_titles",
            "local_usage_workspace_labels"
          ],
          "manifest_path": "connectors/sources/claude-code/collectors/local_sessions/collector.toml"
        },
        {
          "collector_id": "otel_config",
          "display_name": "Live telemetry config",
          "operations": [
            "detect",
            "verify",
            "repair",
            "diagnostics"
          ],
          "data_source_kind": "live_telemetry",
          "default_state": "requires_setup",
          "review_tier": "official",
          "maturity": "writes_config",
          "risk_classes": [
            "network_calls"
          ],
          "uploads_raw_content": false,
          "emits": [
            "source_descriptors",
            "telemetry_records"
          ],
          "manifest_path": "connectors/sources/claude-code/collectors/otel_config/collector.toml"
        },
        {
          "collector_id": "quota_status",
          "display_name": "Status-line quota",
          "operations": [
            "detect",
            "monitor_quota",
            "diagnostics"
          ],
          "data_source_kind": "local_enriched",
          "default_state": "enabled",
          "review_tier": "official",
          "maturity": "stable",
          "risk_classes": [
            "auth_adjacent"
          ],
          "uploads_raw_content": false,
          "emits": [
            "agent_status_snapshots",
            "source_plan_profiles"
          ],
          "manifest_path": "connectors/sources/claude-code/collectors/quota_status/collector.toml"
        }
      ]
    },
    {
      "source_id": "codex",
      "app_slug": "codex",
      "display_name": "Codex",
      "publisher": "krelo",
      "review_tier": "official",
      "maturity": "stable",
      "operations": [
        "detect",
        "verify",
        "repair",
        "collect_usage",
        "monitor_quota",
        "upload_snapshot",
        "diagnostics"
      ],
      "manifest_path": "connectors/sources/codex/source.toml",
      "collectors": [
        {
          "collector_id": "local_sessions",
          "display_name": "Local sessions",
          "operations": [
            "collect_usage",
            "upload_snapshot",
            "diagnostics"
          ],
          "data_source_kind": "local_enriched",
          "default_state": "enabled",
          "review_tier": "official",
          "maturity": "stable",
          "risk_classes": [],
          "uploads_raw_content": false,
          "emits": [
            "local_usage_snapshots",
            "local_usage_collector_statuses",
            "local_usage_session_titles",
            "local_usage_workspace_labels"
          ],
          "manifest_path": "connectors/sources/codex/collectors/local_sessions/collector.toml"
        },
        {
          "collector_id": "otel_config",
          "display_name": "Live telemetry config",
          "operations": [
            "detect",
            "verify",
            "repair",
            "diagnostics"
          ],
          "data_source_kind": "live_telemetry",
          "default_state": "requires_setup",
          "review_tier": "official",
          "maturity": "writes_config",
          "risk_classes": [
            "network_calls"
          ],
          "uploads_raw_content": false,
          "emits": [
            "source_descriptors",
            "telemetry_records"
          ],
          "manifest_path": "connectors/sources/codex/collectors/otel_config/collector.toml"
        },
        {
          "collector_id": "quota_status",
          "display_name": "Quota and status",
          "operations": [
            "detect",
            "monitor_quota",
            "diagnostics"
          ],
          "data_source_kind": "local_enriched",
          "default_state": "requires_setup",
          "review_tier": "official",
          "maturity": "undocumented_surface",
          "risk_classes": [
            "auth_adjacent",
            "network_calls",
            "hidden_credential_read"
          ],
          "uploads_raw_content": false,
          "emits": [
            "agent_status_snapshots",
            "source_plan_profiles"
          ],
          "manifest_path": "connectors/sources/codex/collectors/quota_status/collector.toml"
        }
      ]
    },
    {
      "source_id": "pi",
      "app_slug": "pi",
      "display_name": "Pi",
      "publisher": "krelo",
      "review_tier": "official",
      "maturity": "beta",
      "operations": [
        "detect",
        "verify",
        "repair",
        "collect_usage",
        "monitor_quota",
        "upload_snapshot",
        "diagnostics"
      ],
      "manifest_path": "connectors/sources/pi/source.toml",
      "collectors": [
        {
          "collector_id": "live_batches",
          "display_name": "Live usage batches",
          "operations": [
            "collect_usage",
            "verify",
            "diagnostics"
          ],
          "data_source_kind": "live_telemetry",
          "default_state": "requires_setup",
          "review_tier": "official",
          "maturity": "beta",
          "risk_classes": [
            "network_calls"
          ],
          "uploads_raw_content": false,
          "emits": [
            "telemetry_records",
            "source_plan_profiles"
          ],
          "manifest_path": "connectors/sources/pi/collectors/live_batches/collector.toml"
        },
        {
          "collector_id": "local_sessions",
          "display_name": "Local sessions",
          "operations": [
            "collect_usage",
            "upload_snapshot",
            "diagnostics"
          ],
          "data_source_kind": "local_enriched",
          "default_state": "enabled",
          "review_tier": "official",
          "maturity": "beta",
          "risk_classes": [],
          "uploads_raw_content": false,
          "emits": [
            "local_usage_snapshots",
            "local_usage_collector_statuses",
            "local_usage_session_titles",
            "local_usage_workspace_labels"
          ],
          "manifest_path": "connectors/sources/pi/collectors/local_sessions/collector.toml"
        },
        {
          "collector_id": "route_status",
          "display_name": "Route status",
          "operations": [
            "detect",
            "verify",
            "monitor_quota",
            "diagnostics"
          ],
          "data_source_kind": "local_enriched",
          "default_state": "enabled",
          "review_tier": "official",
          "maturity": "beta",
          "risk_classes": [
            "auth_adjacent"
          ],
          "uploads_raw_content": false,
          "emits": [
            "agent_status_snapshots",
            "source_plan_profiles"
          ],
          "manifest_path": "connectors/sources/pi/collectors/route_status/collector.toml"
        }
      ]
    }
  ]
}
)DOC";

// Joins the record's keys in declaration order for the error message. The fold over the comma
// operator runs left to right, and the empty test picks the separator before each append:
// ConnectorRegistry gives "`schema_version`, `sources`".
template <class R>
std::string key_list() {
    std::string out;
    std::apply([&](const auto&... f) { ((out += (out.empty() ? "`" : ", `") + std::string(f.key) + "`"), ...); },
               protocol::Record<R>::fields);
    return out;
}

// Checks one object's own keys and does not descend into its values. Missing keys, repeated keys
// and wrong value types pass here and are left to the other reading steps.
template <class R>
Status known_keys_only(const Value& object) {
    if (!object.is_object()) return {};  // the record reader reports the type
    for (const auto& [key, value] : object.as_object()) {
        bool known = false;
        // The fold compares the key with each field's key, and the || skips further comparisons
        // once one has matched. The match is exact, including case.
        std::apply([&](const auto&... f) { ((known = known || f.key == key), ...); }, protocol::Record<R>::fields);
        // The first unknown key ends the check. A root key "extra" gives "unknown field `extra`,
        // expected one of `schema_version`, `sources`".
        if (!known) return protocol::fail("unknown field `" + key + "`, expected one of " + key_list<R>());
    }
    return {};
}

// The record readers skip keys they do not know; the registry refuses them.
Status refuse_unknown_keys(const Value& root) {
    // The levels are walked by hand, parent before children, so an unknown root key is reported
    // ahead of one in a collector. A new record type nested in the registry needs its own check
    // here, or its unknown keys are skipped silently.
    KRELO_TRY_VOID(known_keys_only<ConnectorRegistry>(root));
    const Value* sources = root.is_object() ? root.find("sources") : nullptr;
    // A missing or mistyped "sources" counts as success here, because the decoding step that
    // follows requires the field and reports the problem in its own words. It also keeps
    // as_array() from being called on something that is not an array.
    if (sources == nullptr || !sources->is_array()) return {};
    for (const Value& source : sources->as_array()) {
        KRELO_TRY_VOID(known_keys_only<RegistrySourceEntry>(source));
        const Value* collectors = source.is_object() ? source.find("collectors") : nullptr;
        // Moves on instead of returning, so the sources after a malformed one still have their
        // keys checked.
        if (collectors == nullptr || !collectors->is_array()) continue;
        for (const Value& collector : collectors->as_array()) {
            KRELO_TRY_VOID(known_keys_only<RegistryCollectorEntry>(collector));
        }
    }
    return {};
}

}  // namespace

// The raw string starts with the line break that follows its opening delimiter; substr(1) drops
// that one character, so the text begins at "{". The view points into static storage and stays
// valid for the whole run.
std::string_view builtin_connector_registry_document() { return kDocument.substr(1); }

Result<ConnectorRegistry> read_connector_registry(std::string_view text) {
    // This tree serves only the key check; the decoding below starts again from the text. The text
    // is therefore parsed twice, which costs little for a document read once per process.
    KRELO_TRY(Value root, protocol::json::parse(text));
    KRELO_TRY_VOID(refuse_unknown_keys(root));
    // Runs after the key check, so a text with both an unknown and a missing key is refused for
    // the unknown one: {"extra": 1} reports "extra", not the absent "schema_version".
    return protocol::from_json<ConnectorRegistry>(text);
}

const ConnectorRegistry& registry() {
    // The language runs this initialiser once, even when several threads arrive together; the
    // others wait for it to finish. Later calls return the same object, which is const and so can
    // be read without a lock.
    static const ConnectorRegistry parsed = [] {
        auto read = read_connector_registry(builtin_connector_registry_document());
        // The text is fixed at build time, so a failure would repeat on each run and no caller
        // could recover from it. The message goes to standard error before the abort, since
        // nothing is returned to carry it.
        if (!read) {
            std::fprintf(stderr, "generated connector registry should match the local protocol: %s\n",
                         read.error().message().c_str());
            std::abort();
        }
        // A text can decode well and still carry another version string, as the field is a plain
        // string to the reader. A new version therefore has to be set both in the built-in text
        // and in kConnectorRegistrySchemaVersion.
        if (read->schema_version != kConnectorRegistrySchemaVersion) {
            std::fprintf(stderr, "unsupported generated connector registry schema version: %s\n",
                         read->schema_version.c_str());
            std::abort();
        }
        // *read is an lvalue, so without the move the whole registry would be copied.
        return std::move(*read);
    }();
    return parsed;
}

}  // namespace krelo::service

// Each entry ties a JSON key to a struct member. Adding a Required field here means adding its key
// to all nine collectors in the built-in text, or registry() aborts on first use.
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
// The order of the fields is also the order in which key_list names them in an error. The nested
// collectors are decoded through the collector record above.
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
// Both fields are Required, so a root without "schema_version" fails while being decoded, whereas
// one with a wrong version is decoded and then stopped in registry().
template <>
struct krelo::protocol::Record<krelo::service::ConnectorRegistry> {
    using R = krelo::service::ConnectorRegistry;
    static constexpr std::string_view name = "ConnectorRegistry";
    static constexpr auto fields = std::tuple{field("schema_version", &R::schema_version, Write::Always, Read::Required),
                                              field("sources", &R::sources, Write::Always, Read::Required)};
};

// These lines mirror the KRELO_RECORD lines at the end of the header, one for each record type,
// and follow the specialisations they name.
KRELO_RECORD_CODEC(krelo::service::RegistryCollectorEntry);
KRELO_RECORD_CODEC(krelo::service::RegistrySourceEntry);
KRELO_RECORD_CODEC(krelo::service::ConnectorRegistry);
