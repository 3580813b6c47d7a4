/*
 * Checks which keys the daemon status tree writes, in which order, and when an optional one is
 * left out. The tests start from a baseline status, set one optional part after another and read
 * the key list back from the written text. Member records and the release channel, whose wire text
 * differs from its name in code, are checked the same way or by full text.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <algorithm>

#include <string>
#include <vector>

#include "protocol/daemon_status.h"

using ::testing::HasSubstr;

using namespace krelo::protocol;

namespace {

// Returns the top-level keys in the order the parser keeps them. The parse result is used without
// a check, so the text has to be a valid JSON object.
std::vector<std::string> keys_of(const std::string& text) {
    auto v = json::parse(text);
    std::vector<std::string> out;
    for (const auto& [k, _] : v->as_object()) out.push_back(k);
    return out;
}

// Fills the identifying texts and leaves all else at its defaults, so the optional parts are unset
// and the lists empty.
DaemonStatus baseline() {
    DaemonStatus s;
    s.machine.machine_id = "krm_0123456789abcdef0123456789abcdef";
    s.machine.installation_id = "kri_0123456789abcdef0123456789abcdef";
    s.machine.display_name = "Test Mac";
    s.machine.hostname = "test.local";
    s.machine.local_platform_version = "1.0.0";
    s.update.current_version = "1.0.0";
    s.generated_at = "2026-01-01T00:00:00Z";
    return s;
}

TEST(DaemonStatusTree, KeysInBothForms) {
    DaemonStatus s = baseline();
    const std::string pretty = to_pretty_json(s);
    EXPECT_EQ(keys_of(pretty), (std::vector<std::string>{"protocol_version", "daemon_version", "machine", "account",
                                                         "daemon", "service_owner", "relay", "sources", "update",
                                                         "generated_at"}));
    // An empty source list is still written, in contrast to the empty list of health events tested
    // below.
    EXPECT_THAT(pretty, HasSubstr("\"sources\": []"));
    EXPECT_THAT(pretty, HasSubstr("\"protocol_version\": 15,\n  \"daemon_version\": \"0.1.0\""));
    EXPECT_EQ(keys_of(json::to_sorted(to_value(s))),
              (std::vector<std::string>{"account", "daemon", "daemon_version", "generated_at", "machine",
                                        "protocol_version", "relay", "service_owner", "sources", "update"}));

    s.canonical_health = LocalMachineHealthV1{};
    s.runtime_heartbeat = MachineRuntimeHeartbeatV1{};
    auto keys = keys_of(to_compact_json(s));
    // The baseline has 10 keys, and the two records just set bring it to 12. The event list is
    // still empty and adds none.
    EXPECT_EQ(keys.size(), 12u);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "local_health_events"), 0);
    s.local_health_events.push_back(LocalHealthEventV1{});
    keys = keys_of(to_compact_json(s));
    // With one event there are 13 keys: the events take index 11, just before generated_at, which
    // has to stay last.
    EXPECT_EQ(keys[11], "local_health_events");
    EXPECT_EQ(keys.back(), "generated_at");
}

TEST(DaemonStatusTree, MemberRecords) {
    MachineIdentity m = baseline().machine;
    EXPECT_EQ(keys_of(to_compact_json(m)).size(), 7u);
    m.hardware_uuid = "UUID";
    EXPECT_EQ(keys_of(to_compact_json(m)).back(), "hardware_uuid");

    // These three optionals are written as null when unset, so the relay record has the same keys
    // in every state.
    EXPECT_EQ(to_compact_json(RelayState{RelayRuntimeState::Disabled, {}, {}, {}}),
              R"({"state":"disabled","endpoint":null,"last_connected_at":null,"last_error":null})");

    UpdateState u;
    u.current_version = "1.0.0";
    EXPECT_EQ(to_compact_json(u),
              R"({"current_version":"1.0.0","latest_version":null,"channel":"stable","status":"unknown",)"
              R"("gate":"unknown","install_owner":"unknown","checked_at":null})");
    // Zero is a value like any other here: the key is absent while the member is unset, as the
    // text above shows, and appears once it is set, even to 0.
    u.min_protocol_version = 0;
    u.channel = ReleaseChannel::StableCandidate;
    EXPECT_THAT(to_compact_json(u), HasSubstr(R"("channel":"stable-candidate")"));
    EXPECT_THAT(to_compact_json(u), HasSubstr(R"("min_protocol_version":0)"));

    ServiceOwnerState o;
    o.daemon_owner = InstallOwner::Homebrew;
    // The drift flag is set by hand while the other owners are still unknown, so the writer must
    // pass it on as stored.
    o.owner_drift = true;
    EXPECT_EQ(json::to_sorted(to_value(o)),
              R"({"client_owner":"unknown","daemon_owner":"homebrew","launchd_loaded":false,"loaded_owner":"unknown",)"
              R"("owner_drift":true,"plist_exists":false,"plist_owner":"unknown"})");
}

TEST(DaemonStatusTree, ReleaseChannelReaderAndTextNames) {
    EXPECT_EQ(from_json<ReleaseChannel>("\"stable-candidate\"").value(), ReleaseChannel::StableCandidate);
    // The channel uses a hyphen, so the underscore form that fits other enums, such as
    // repair_locked, is refused here. Case matters as well.
    for (const char* bad : {"\"stable_candidate\"", "\"Stable\""}) {
        auto r = from_json<ReleaseChannel>(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_THAT(r.error().message(), HasSubstr("expected one of `dev`, `preview`, `stable-candidate`, `stable`"))
            << r.error().message();
    }
    // The text form gives the enumerator's name in code and is separate from the wire text, as the
    // last two lines show for the same value.
    EXPECT_EQ(text_form(ReleaseChannel::StableCandidate), "StableCandidate");
    EXPECT_EQ(text_form(DaemonRuntimeState::RepairLocked), "RepairLocked");
    EXPECT_EQ(to_compact_json(DaemonRuntimeState::RepairLocked), "\"repair_locked\"");
}

}  // namespace
