// The connector registry built into the daemon and its strict reader.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "krelo-service/health/connector_registry.h"

namespace {

using krelo::service::read_connector_registry;

// Pins the connector registry that is compiled in, and the way its reader refuses malformed text.
// The refusal cases start from the built-in document and change one spot with replaced(), so each
// error can come only from that edit. The remaining test calls registry() from several threads and
// expects the same object everywhere.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Only the first match is changed. A pattern that is absent fails the test here, so a case
    // cannot quietly run on the unmodified document.
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(DaemonConnectorRegistry, BuiltInDocument) {
    auto doc = krelo::service::builtin_connector_registry_document();
    // The exact byte count and the final newline pin the embedded text, so an edit to the document
    // means updating this number too.
    EXPECT_EQ(doc.size(), 8035u);
    EXPECT_EQ(doc.back(), '\n');
    const auto& reg = krelo::service::registry();
    EXPECT_EQ(reg.schema_version, "connector_registry.v1");
    std::vector<std::string> sources, collectors;
    for (const auto& s : reg.sources) {
        sources.push_back(s.source_id);
        EXPECT_EQ(s.operations.size(), 7u);
        for (const auto& c : s.collectors) collectors.push_back(s.source_id + "/" + c.collector_id);
    }
    // Whole vectors are compared, so the order of sources and collectors is checked along with
    // their names. The indexes used further down rely on that order: sources[1].collectors[2] is
    // codex/quota_status.
    EXPECT_EQ(sources, (std::vector<std::string>{"claude_code", "codex", "pi"}));
    EXPECT_EQ(collectors, (std::vector<std::string>{"claude_code/local_sessions", "claude_code/otel_config",
                                                    "claude_code/quota_status", "codex/local_sessions",
                                                    "codex/otel_config", "codex/quota_status", "pi/live_batches",
                                                    "pi/local_sessions", "pi/route_status"}));
    EXPECT_EQ(reg.sources[0].collectors[0].manifest_path,
              "connectors/sources/claude-code/collectors/local_sessions/collector.toml");
    EXPECT_EQ(reg.sources[1].collectors[2].risk_classes.size(), 3u);
}

TEST(DaemonConnectorRegistry, ReaderRefusals) {
    const std::string doc(krelo::service::builtin_connector_registry_document());
    struct Case {
        const char* name;
        std::string text;
        std::string message_start;
    };
    // Extra keys are tried at three depths (top level, source, collector), because strictness at
    // one level would not prove it at the others.
    const std::vector<Case> cases = {
        {"extra top-level key", replaced(doc, "\"sources\": [", "\"extra\": 1,\n  \"sources\": ["),
         "unknown field `extra`"},
        {"extra source key", replaced(doc, "\"app_slug\": \"codex\",", "\"app_slug\": \"codex\", \"x\": 1,"),
         "unknown field `x`"},
        {"extra collector key", replaced(doc, "\"collector_id\": \"route_status\",",
                                         "\"collector_id\": \"route_status\", \"y\": true,"),
         "unknown field `y`"},
        {"missing key", replaced(doc, "\"publisher\": \"krelo\",", ""), "missing field `publisher`"},
        {"duplicate key", replaced(doc, "\"publisher\": \"krelo\",", "\"publisher\": \"krelo\", \"publisher\": \"k\","),
         "duplicate field `publisher`"},
        {"unknown enumeration value", replaced(doc, "\"maturity\": \"beta\"", "\"maturity\": \"alpha\""),
         "unknown variant `alpha`"},
        {"flag as text", replaced(doc, "\"uploads_raw_content\": false", "\"uploads_raw_content\": \"no\""),
         "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_connector_registry(c.text);
        // Stops before error() is read, which is valid only when the result holds no value.
        ASSERT_FALSE(read.has_value());
        // rfind with position 0 can match only at the start, so this is a prefix test; text after
        // the prefix may vary.
        EXPECT_EQ(read.error().message().rfind(c.message_start, 0), 0u) << read.error().message();
    }
    // Another schema version reads; only the built-in initialisation refuses it.
    auto other = read_connector_registry(replaced(doc, "connector_registry.v1", "connector_registry.v2"));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->schema_version, "connector_registry.v2");
}

TEST(DaemonConnectorRegistry, FirstUseFromManyThreadsParsesOnce) {
    // The vector is sized up front and each thread writes only its own slot, so the writes need no
    // lock. All threads are joined before the slots are read.
    std::vector<const krelo::service::ConnectorRegistry*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = &krelo::service::registry(); });
    for (auto& t : threads) t.join();
    // Comparing addresses, not contents, shows that every caller got one shared object.
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
