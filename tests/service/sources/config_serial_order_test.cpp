// Changes to one source's files and key happen one at a time: a first
// operation is held, by the source-lock seam, at a point where it owns the
// source's lock and has changed only part of what it changes; a second one
// for the same source is started and must wait for it; then the first is let
// go. Both answers and what the files and the key store hold at the end must
// be those of the two run one after the other.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "krelo-core/clock.h"
#include "krelo-service/backend/one_shot_sync.h"
#include "krelo-service/control/request_handler.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/install_source_action.h"
#include "krelo-service/sources/keychain.h"
#include "krelo-service/state/source_lock.h"
#include "service/sources/install_fixture.h"
#include "service/sources/serial_steps.h"
#include "support/base64url_encode.h"

namespace krelo::service::testing::serial_order {
namespace {

namespace json = protocol::json;
using protocol::SourceKind;
using namespace std::chrono_literals;

const std::string kValidate = "/api/v1/apps/control-token/validate";
const std::string kInstallEvents = "/api/v1/telemetry/devices/install-sessions/is_1/events";

enum class Kind { Enable, Disable, Repair, VerifyRepair, Install };
struct Operation {
    Kind kind;
    std::string key_id;  // telemetry control's key
};
Operation enable(std::string key) { return {Kind::Enable, std::move(key)}; }
Operation disable(std::string key) { return {Kind::Disable, std::move(key)}; }
const Operation kRepair{Kind::Repair, {}};
const Operation kVerifyRepair{Kind::VerifyRepair, {}};
const Operation kInstall{Kind::Install, {}};

// What the source is before the two operations.
enum class Before { Nothing, Enabled, KeyOnly };

struct SerialCase {
    const char* name;
    Before before;
    Operation first;
    SourceLockPoint hold;  // where the first is held
    Operation second;
    std::string first_answer, second_answer;
    bool relayed;                       // the relay block is in config.toml at the end
    std::optional<std::string> key_id;  // the source's stored key at the end
};
void PrintTo(const SerialCase& c, std::ostream* out) { *out << c.name; }

class SerialOrder : public InstallHome, public ::testing::WithParamInterface<SerialCase> {
protected:
    SerialOrder() {
        env.set("KRELO_API_BASE_URL", backend.base_url());
        env.set("KRELO_TELEMETRY_KEY_STORE_DIR", (root() / "keys").string());
        install_agents({"codex"});
        backend.route("POST", kValidate, FakeReply::json(R"({"organization_id":"org_1"})"));
        backend.route("POST", "/v1/metrics", FakeReply::json("{}"));
        // The install action's exchanges; its one-shot sync is not started.
        register_one_shot_sync([](const LocalDaemon&) -> protocol::Status { return {}; });
        backend.route("POST", kSessionPath,
                      FakeReply::json(R"({"install_session_id":"is_1","install_session_token":"ist-secret"})"));
        backend.route("POST", kInstallEvents, FakeReply::json(R"({"ok":true})"));
        backend.route("POST", "/api/v1/telemetry/devices/register",
                      FakeReply::json(R"({"device":{"id":"dev_1","sources":["codex"]},"device_secret":"dev-secret"})"));
        route_relay_token();
        set_relay_port(relay.port());
    }
    ~SerialOrder() override { register_one_shot_sync({}); }

    // The answer as the caller learns it: a telemetry-control status, a
    // repair's plan status and detail, a verification's status and code, an
    // install outcome's status, or the error's code.
    std::string run(const Operation& op) {
        if (op.kind == Kind::Install) {
            SetupRunCredentials creds = credentials();
            auto outcome = run_install_source_action(daemon, backend.base_url(), creds,
                                                     {"act_1", "install_source", "codex"}, install_machine());
            if (!outcome) return "error " + outcome.error().debug();
            return outcome->status;
        }
        std::string request;
        if (op.kind == Kind::Repair) {
            json::Value repair = json::Value::object();
            repair.push("request_id", "r");
            repair.push("protocol_version", 15);
            repair.push("token", kInstallToken);
            repair.push("command", "repair");
            repair.push("source", "codex");
            repair.push("dry_run", false);
            request = json::to_compact(repair);
        } else if (op.kind == Kind::VerifyRepair) {
            json::Value verify = json::Value::object();
            verify.push("request_id", "v");
            verify.push("protocol_version", 15);
            verify.push("token", kInstallToken);
            verify.push("command", "verify");
            verify.push("source", "codex");
            verify.push("repair", true);
            request = json::to_compact(verify);
        } else {
            request = codex_telemetry_control_request(op.kind == Kind::Enable, op.key_id, backend.base_url());
        }
        auto answer = parsed_json(
            handle_request_json_with_peer(daemon, request, std::nullopt, "req_socket_invalid"));
        if (!answer.find("ok") || !answer.find("ok")->as_bool()) return "error " + json::to_compact(answer);
        const json::Value& payload = *answer.find("payload");
        std::string status = payload.find("status")->as_string();
        if (op.kind == Kind::Repair)
            status += ": " + payload.find("actions")->as_array().front().find("detail")->as_string();
        if (op.kind == Kind::VerifyRepair) status += ": " + payload.find("message")->find("code")->as_string();
        return status;
    }

    bool relayed() const {
        return fs::exists(codex_config()) && codex_config_relay_port(read_bytes(codex_config())) == relay.port();
    }
    std::optional<std::string> stored_key() const { return stored_codex_key(); }

    LoopbackListener relay;
};

TEST_P(SerialOrder, TheSecondWaitsAndTheEndIsThatOfOneOrder) {
    const SerialCase& c = GetParam();
    if (c.before == Before::Enabled) {
        ASSERT_EQ(run(enable("k1")), "accepted");
        ASSERT_TRUE(relayed());
    }
    if (c.before == Before::KeyOnly) {
        ASSERT_EQ(TelemetryKeyStore::production().save(SourceKind::Codex, "k1", "ingest-k1"), std::nullopt);
    }

    SerialProgress progress;
    std::atomic<bool> held_once{false};
    ScopedSourceLockProbeForTesting probe([&](SourceLockPoint point, SourceKind source) {
        if (source != SourceKind::Codex) return;
        if (point == SourceLockPoint::Waiting) return progress.mark(&SerialFlags::second_waiting);
        // Only the first operation's first arrival is held; the second
        // passes the same point freely later.
        if (point != c.hold || held_once.exchange(true)) return;
        progress.mark(&SerialFlags::first_held);
        progress.wait([](const SerialFlags& f) { return f.released; });
    });

    std::string first_answer, second_answer;
    const SerialFlags meanwhile = progress.take_turns([&] { first_answer = run(c.first); },
                                                      [&] { second_answer = run(c.second); });
    ASSERT_TRUE(meanwhile.first_held) << "the first operation never reached its held point: " << first_answer;
    EXPECT_TRUE(meanwhile.second_waiting) << "the second never waited for the source's lock";
    EXPECT_FALSE(meanwhile.second_done) << "the second finished while the first held the source: " << second_answer;
    EXPECT_EQ(first_answer, c.first_answer);
    EXPECT_EQ(second_answer, c.second_answer);
    EXPECT_EQ(relayed(), c.relayed);
    EXPECT_EQ(stored_key(), c.key_id);
}

const std::string kRepaired = "succeeded: Codex telemetry config was repaired through krelo-service.";

INSTANTIATE_TEST_SUITE_P(
    OneSource, SerialOrder,
    ::testing::Values(
        // Told "off", and off: no relay block and no key.
        SerialCase{"EnableThenDisable", Before::Nothing, enable("k1"), SourceLockPoint::EnableKeySaved, disable("k1"),
                   "accepted", "accepted", false, std::nullopt},
        SerialCase{"DisableThenEnable", Before::Enabled, disable("k1"), SourceLockPoint::DisableConfigRemoved,
                   enable("k1"), "accepted", "accepted", true, "k1"},
        SerialCase{"EnableThenEnable", Before::Nothing, enable("k1"), SourceLockPoint::EnableKeySaved, enable("k2"),
                   "accepted", "accepted", true, "k2"},
        SerialCase{"RepairThenDisable", Before::KeyOnly, kRepair, SourceLockPoint::RepairWriting, disable("k1"),
                   kRepaired, "accepted", false, std::nullopt},
        // Written, not yet read back: what the repair reads and records is
        // still what it wrote.
        SerialCase{"RepairReadingBackThenDisable", Before::KeyOnly, kRepair, SourceLockPoint::RepairReadingBack,
                   disable("k1"), kRepaired, "accepted", false, std::nullopt},
        // Held once it has read what it plans from: the disable sent then
        // comes after the whole repair, and the user's last word stands.
        SerialCase{"RepairPlannedThenDisable", Before::KeyOnly, kRepair, SourceLockPoint::RepairPlanned, disable("k1"),
                   kRepaired, "accepted", false, std::nullopt},
        // Verify's repair, which then finds the account not signed in.
        SerialCase{"VerifyRepairPlannedThenDisable", Before::KeyOnly, kVerifyRepair, SourceLockPoint::RepairPlanned,
                   disable("k1"), "account_not_connected: account_not_connected", "accepted", false, std::nullopt},
        SerialCase{"InstallThenDisable", Before::KeyOnly, kInstall, SourceLockPoint::InstallPatching, disable("k1"),
                   "succeeded", "accepted", false, std::nullopt}),
    [](const ::testing::TestParamInfo<SerialCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krelo::service::testing::serial_order
