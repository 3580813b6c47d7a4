/*
 * Checks that a status built from just a machine identity and a timestamp carries fixed build
 * values and placeholder states, both in the struct and in its compact JSON.
 */
#include "krelo-core/status.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::core {
namespace {

TEST(StatusBaseline, BuildConstantsAndPlaceholders) {
    protocol::MachineIdentity m;
    m.machine_id = "krm_x";
    // The timestamp is free text here: "not-a-time" has to come back unchanged.
    auto s = empty_status(m, "not-a-time");
    EXPECT_EQ(s.protocol_version, 15);
    EXPECT_EQ(s.daemon_version, "0.1.0");
    EXPECT_EQ(s.machine, m);
    EXPECT_EQ(s.generated_at, "not-a-time");
    EXPECT_EQ(s.update.current_version, "0.1.42");
    EXPECT_EQ(protocol::wire_name(s.update.channel), "stable");
    EXPECT_EQ(s.update.reason, "update check has not run");
    // Asserted, because the next two lines dereference the optional.
    ASSERT_TRUE(s.update.build_id);
    EXPECT_EQ(s.update.build_id->size(), 12u);
    EXPECT_EQ(s.update.build_id->find_first_not_of("0123456789abcdef"), std::string::npos);
    auto json = protocol::to_compact_json(s);
    // Parts that have no data must be left out entirely; a key written with a null value would
    // fail too.
    for (auto key : {"\"canonical_health\"", "\"runtime_heartbeat\"", "\"local_health_events\"", "\"command_ledger\""})
        EXPECT_THAT(json, Not(HasSubstr(key))) << key;
    EXPECT_THAT(json, HasSubstr("\"daemon\":\"running\""));
    EXPECT_THAT(json, HasSubstr("\"state\":\"not_connected\""));
    EXPECT_THAT(json, HasSubstr("\"relay\":{\"state\":\"unknown\""));
    EXPECT_THAT(json, HasSubstr("\"status\":\"unknown\",\"gate\":\"unknown\",\"install_owner\":\"unknown\""));
}

}  // namespace
}  // namespace krelo::core
