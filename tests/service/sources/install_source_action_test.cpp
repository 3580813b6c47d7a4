// The install-source setup action end to end against the fake backend, with
// the real configuration writers in a private home and a listener standing
// for the relay: the steps and their events, the files and secrets it
// leaves, every outcome, and the two probes.
#include "krelo-service/sources/install_source_action.h"

#include <atomic>
#include <chrono>

#include <gmock/gmock.h>

#include "krelo-core/token_store.h"
#include "krelo-service/backend/one_shot_sync.h"
#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/config_state.h"
#include "krelo-service/sources/verification_marker.h"
#include "service/sources/install_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service::testing {
namespace {

namespace json = protocol::json;
using protocol::SourceKind;

// The install tests go through run(), which hands one setup action to run_install_source_action,
// and then compare the returned outcome with what is left behind: the events posted in order, the
// marker sent to /v1/metrics, and the files and secrets in the private home. The fixture's
// constructor prepares a successful install, so a failure case changes only the route or state it
// is about. The is_1 in the events path is the session id that the routed session answer hands
// out, so the two must agree. The probe tests at the end call the two checks directly, without
// running an action.
const std::string kEventsPath = "/api/v1/telemetry/devices/install-sessions/is_1/events";
const std::string kRegisterPath = "/api/v1/telemetry/devices/register";

class InstallSourceAction : public InstallHome {
protected:
    InstallSourceAction() {
        // Replaces the sync by a counter, so tests can tell whether the action got as far as
        // asking for one: 1 after a Codex install, 0 when the device secret cannot be saved.
        register_one_shot_sync([this](const LocalDaemon&) -> protocol::Status {
            ++syncs;
            return {};
        });
        // The token ist-secret is a distinctive text so that a test can search the event bodies
        // for it.
        backend.route("POST", kSessionPath,
                      FakeReply::json(R"({"install_session_id":"is_1","install_session_token":"ist-secret"})"));
        backend.route("POST", kEventsPath, FakeReply::json(R"({"ok":true})"));
        register_answer(R"({"id":"dev_1","machine_id":"krm_backend","sources":["codex","claude_code"]})");
        route_relay_token();
        backend.route("POST", "/v1/metrics", FakeReply::json("{}"));
        // The relay member is already listening here, since members are constructed before the
        // constructor's body runs.
        set_relay_port(relay.port());
    }
    // The callback captures this and is registered through a free function, not owned by the
    // fixture, so it has to be cleared here; otherwise a later sync could call into a destroyed
    // object.
    ~InstallSourceAction() override { register_one_shot_sync({}); }

    // Takes the device as raw JSON text and splices it in, so it must be a complete JSON object.
    // The secret sits beside the device, not inside it, and stays the same for every answer. A
    // later call takes over from the constructor's answer.
    void register_answer(const std::string& device) {
        backend.route("POST", kRegisterPath, FakeReply::json(R"({"device":)" + device + R"(,"device_secret":"dev-secret"})"));
    }

    // Passes the creds member itself, so a token refreshed during the action can be seen by the
    // test afterwards. An install that fails in an expected way is still a value, with status
    // "failed"; the error side appears when, for example, an event cannot be posted or a secret
    // cannot be saved.
    std::expected<SetupActionOutcome, LocalApiError> run(std::optional<std::string> source) {
        return run_install_source_action(daemon, backend.base_url(), creds, {"act_1", "install_source", std::move(source)},
                                         install_machine());
    }
    // Read afresh from the backend's request log at each call, so after clear_requests() it holds
    // only the events of the next run.
    std::vector<json::Value> events() const {
        std::vector<json::Value> out;
        for (const auto& r : backend.requests("POST", kEventsPath)) out.push_back(body_of(r));
        return out;
    }
    std::vector<std::string> event_types() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.find("event_type")->as_string());
        return out;
    }
    static std::string compact(const json::Value& v) { return json::to_compact(v); }

    LoopbackListener relay;
    // credentials() can be used here because the InstallHome base, with its backend and base URL,
    // is complete before this member is initialised.
    SetupRunCredentials creds = credentials();
    std::atomic<int> syncs{0};
};

TEST_F(InstallSourceAction, CodexIsRegisteredPatchedCheckedAndMarked) {
    auto outcome = run("codex");
    // The streamed text is evaluated only when the assertion fails, which is just when the outcome
    // holds an error to read.
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, "succeeded");
    EXPECT_EQ(outcome->message, "Codex telemetry setup installed");
    // Comparing the compact text pins the whole object, so an added, missing or renamed field
    // fails the test, as would a change in key order.
    EXPECT_EQ(compact(outcome->result),
              R"({"config_patched":true,"device_id":"dev_1","install_session_id":"is_1","local_changes":"installed",)"
              R"("relay_port":)" + std::to_string(relay.port()) + R"(,"relay_running":true,"relay_source":"codex","source":"codex"})");

    // The order matters: the secret is stored before the configuration is written, and the relay
    // is looked for only after that, so each event reports a step already done when the next one
    // starts.
    EXPECT_EQ(event_types(), (std::vector<std::string>{"device.registration.started", "device.registration.completed",
                                                        "secure_store.saved", "config.patched", "relay.started",
                                                        "verification.succeeded"}));
    const auto e = events();
    // The device id is null here because it is the registration's answer that supplies it; later
    // events carry dev_1.
    EXPECT_EQ(compact(e[0]),
              R"({"device_id":null,"event_type":"device.registration.started","message":"Registering local Codex telemetry device",)"
              R"("metadata":{"source":"codex"},"status":"running"})");
    EXPECT_EQ(compact(e[2]),
              R"({"device_id":"dev_1","event_type":"secure_store.saved","message":"Saved local relay device secret",)"
              R"("metadata":{"source":"codex","store":"keychain"},"status":"succeeded"})");
    // The private home starts without a Codex configuration, so the file is created and there is
    // nothing to back up.
    EXPECT_EQ(compact(*e[3].find("metadata")),
              R"({"backup_created":false,"backup_scope":"source_config","changed":true,"created":true,)"
              R"("restore_operation":"uninstall_restore","settings":"codex_config","source":"codex"})");
    EXPECT_EQ(compact(*e[4].find("metadata")), R"({"port":)" + std::to_string(relay.port()) + R"(,"source":"codex"})");
    // The id is not known in advance, so only its prefix is checked, and the value is then used to
    // build the expected marker body.
    const std::string marker_id = e[5].find("metadata")->find("marker_id")->as_string();
    EXPECT_TRUE(marker_id.starts_with("m3-codex-")) << marker_id;

    // The marker names the run and the machine; its id is the event's.
    auto markers = backend.requests("POST", "/v1/metrics");
    ASSERT_EQ(markers.size(), 1u);
    // The machine id here is that of the identity passed to the action, not the krm_backend of the
    // registration answer, which goes into the device binding below.
    EXPECT_EQ(markers[0].body, compact(verification_marker_body(SourceKind::Codex, "run_1", install_machine().machine_id,
                                                                marker_id, std::nullopt, std::nullopt)));
    // The device binding and its secret, and the relay block at the relay's port.
    EXPECT_EQ(parsed_json(read_bytes(device_json())),
              parsed_json(R"({"device_id":"dev_1","machine_id":"krm_backend","sources":["codex","claude_code"]})"));
    EXPECT_EQ(mode_of(device_json()), 0600u);
    // The secret is read from the secret store; the exact comparison of device.json above shows
    // that it is not written there.
    EXPECT_EQ(*core::KeychainSecretStore(core::kRelayDeviceSecretAccount).load(), "dev-secret");
    EXPECT_EQ(codex_config_relay_port(read_bytes(codex_config())), relay.port());
    EXPECT_EQ(syncs.load(), 1);
    // No secret in any event.
    for (const auto& r : backend.requests("POST", kEventsPath)) {
        // Searches the raw body, so a secret would be found in any field, however deeply nested.
        EXPECT_THAT(r.body, Not(HasSubstr("dev-secret")));
        EXPECT_THAT(r.body, Not(HasSubstr("ist-secret")));
    }
}

TEST_F(InstallSourceAction, ClaudeCodeTextTravelsAsReceivedAndTheMarkerUsesTheWireName) {
    auto outcome = run("claude-code");
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->message, "Claude Code telemetry setup installed");
    EXPECT_EQ(outcome->result.find("source")->as_string(), "claude-code");
    EXPECT_EQ(outcome->result.find("relay_source")->as_string(), "claude-code");
    EXPECT_EQ(body_of(backend.requests("POST", kSessionPath)[0]).find("source")->as_string(), "claude-code");
    for (const auto& e : events()) EXPECT_EQ(e.find("metadata")->find("source")->as_string(), "claude-code");
    // Index 3 is the configuration event, after the two registration events and the saved secret.
    EXPECT_EQ(events()[3].find("metadata")->find("settings")->as_string(), "claude_settings");
    // Looks for the marker's attribute value as it stands in the compact JSON: the marker has an
    // underscore where the action's text has a hyphen.
    EXPECT_THAT(backend.requests("POST", "/v1/metrics")[0].body, HasSubstr(R"({"stringValue":"claude_code"})"));
    EXPECT_EQ(claude_code_settings_relay_port(read_bytes(claude_settings())), relay.port());
    // The environment file a shell loads names the relay as well.
    auto state = source_config_state_for_daemon(daemon, SourceKind::ClaudeCode);
    ASSERT_TRUE(state);
    // Collecting the keys, instead of only asking whether there is drift, makes a failure name the
    // settings that disagree.
    std::vector<std::string> drifted;
    for (const auto& d : state->drift) drifted.push_back(d.key);
    EXPECT_THAT(drifted, ::testing::IsEmpty());
}

TEST_F(InstallSourceAction, PiEndsAfterTheRegistration) {
    auto outcome = run("pi");
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, "succeeded");
    EXPECT_EQ(outcome->message, "Pi local session import prepared");
    // Pi shares the session and registration steps with the other sources, so there is a device
    // id, but the result has no relay port or running state, because the relay is never looked at.
    EXPECT_EQ(compact(outcome->result),
              R"({"config_patched":false,"device_id":"dev_1","install_session_id":"is_1","local_changes":"registered",)"
              R"("message":"Pi local session import prepared","relay_required":false,"source":"pi"})");
    // The skip event stands where config.patched would be and ends the list: no relay.started and
    // no verification event follow.
    EXPECT_EQ(event_types(), (std::vector<std::string>{"device.registration.started", "device.registration.completed",
                                                        "secure_store.saved", "config.patch.skipped"}));
    EXPECT_EQ(compact(*events()[3].find("metadata")), R"({"reason":"not_required","source":"pi"})");
    EXPECT_EQ(events()[3].find("message")->as_string(), "Pi does not require local OTLP config patching");
    EXPECT_TRUE(backend.requests("POST", "/v1/metrics").empty());
    EXPECT_FALSE(fs::exists(home() / ".codex"));
    EXPECT_FALSE(fs::exists(home() / ".claude"));
}

TEST_F(InstallSourceAction, ThePatchSwitchStopsAfterTheRegistration) {
    // The switch is read when the action runs, so it is set before run() and leaves the
    // registration steps untouched.
    env.set("KRELO_PATCH_CODEX_DISABLED", "1");
    auto outcome = run("codex");
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, "succeeded");
    EXPECT_EQ(outcome->message, "Codex telemetry config patching skipped by environment");
    EXPECT_EQ(outcome->result.find("local_changes")->as_string(), "patch_disabled");
    // Unlike Pi, Codex still needs the relay although nothing was patched; the event's reason,
    // disabled_by_env instead of not_required, keeps the two skips apart.
    EXPECT_TRUE(outcome->result.find("relay_required")->as_bool());
    EXPECT_EQ(compact(*events().back().find("metadata")), R"({"reason":"disabled_by_env","source":"codex"})");
    // The binding exists while the configuration does not, which places the switch between
    // registration and patching.
    EXPECT_TRUE(fs::exists(device_json()));
    EXPECT_FALSE(fs::exists(codex_config()));
}

TEST_F(InstallSourceAction, ARelayThatDoesNotListenFailsAfterTheWrite) {
    // Overrides the port set by the constructor. The relay member goes on listening, but the
    // daemon now names a port where nothing does.
    set_relay_port(static_cast<std::uint16_t>(krelo::testing::closed_loopback_port()));
    auto first = run("codex");
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->status, "failed");
    EXPECT_EQ(first->message, "Codex telemetry config was written, but the local OTLP relay is not listening");
    // The failure is reported through the result's error_code; no event of its own is posted, so
    // config.patched stays the last one.
    EXPECT_EQ(first->result.find("error_code")->as_string(), "relay_unavailable");
    EXPECT_EQ(first->result.find("error_message")->as_string(), first->message);
    EXPECT_FALSE(first->result.find("relay_running")->as_bool());
    EXPECT_TRUE(first->result.find("config_patched")->as_bool());
    EXPECT_EQ(event_types().back(), "config.patched");
    EXPECT_TRUE(fs::exists(codex_config()));

    // Drops the first run's requests but not the routes, so the checks below see only the second
    // run.
    backend.clear_requests();
    auto again = run("codex");
    ASSERT_TRUE(again);
    // The first run left the configuration in place with the same port, so this one has nothing to
    // change: the message, config_patched and the event all switch from written to unchanged,
    // while the relay failure stays.
    EXPECT_EQ(again->message, "Codex telemetry config is unchanged, but the local OTLP relay is not listening");
    EXPECT_FALSE(again->result.find("config_patched")->as_bool());
    EXPECT_EQ(event_types().back(), "config.unchanged");
    EXPECT_TRUE(backend.requests("POST", "/v1/metrics").empty());
}

TEST_F(InstallSourceAction, AFailedMarkerSaysTheConfigWasWrittenEvenWhenItWasUpToDate) {
    // Writes the very configuration the action would write, with the same relay port, so that the
    // action finds it up to date.
    ASSERT_TRUE(patch_codex_config_with_relay_base("http://127.0.0.1:" + std::to_string(relay.port())));
    backend.route("POST", "/v1/metrics", FakeReply::json(R"({"error":"nope"})", 500));
    auto outcome = run("codex");
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, "failed");
    EXPECT_EQ(outcome->message, "Codex telemetry config was written, but verification marker failed");
    // True although nothing was changed in this run, unlike the relay failure, where an unchanged
    // configuration gives false. Only the event at index 3 tells that the file was left as it was.
    EXPECT_TRUE(outcome->result.find("config_patched")->as_bool());
    EXPECT_EQ(outcome->result.find("error_code")->as_string(), "verification_marker_failed");
    EXPECT_EQ(outcome->result.find("error_message")->as_string(), "Synthetic telemetry verification marker failed");
    EXPECT_EQ(event_types()[3], "config.unchanged");
    const json::Value failed = events().back();
    EXPECT_EQ(failed.find("event_type")->as_string(), "verification.failed");
    EXPECT_EQ(failed.find("status")->as_string(), "failed");
    // The event carries the backend's error in detail, including the status 500, while the outcome
    // has just the fixed text checked above.
    const std::string text = failed.find("metadata")->find("error_message")->as_string();
    EXPECT_TRUE(text.starts_with("backend request failed: ")) << text;
    EXPECT_THAT(text, HasSubstr("Some(500)")) << text;
}

TEST_F(InstallSourceAction, NoSourceMakesNoCallAndUnknownSourcesOpenASessionOnly) {
    auto missing = run(std::nullopt);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, "failed");
    EXPECT_EQ(compact(missing->result),
              R"({"error_code":"source_missing","error_message":"Install source action did not include a source"})");
    // A missing source is turned down before the session is opened, so not even the session
    // request is made.
    EXPECT_TRUE(backend.requests().empty());

    // The source has to match exactly: neither a capital letter nor a leading space is forgiven.
    for (const std::string source : {"Codex", " codex", "gemini", ""}) {
        backend.clear_requests();
        auto unsupported = run(source);
        ASSERT_TRUE(unsupported) << source;
        EXPECT_EQ(unsupported->message, "Unsupported local source: " + source);
        // Going through json::Value quotes and escapes the text, so the expected string stays
        // valid JSON whatever the source contains.
        EXPECT_EQ(compact(unsupported->result),
                  R"({"error_code":"source_unsupported","error_message":)" + compact(json::Value(unsupported->message)) +
                      R"(,"install_session_id":"is_1","source":)" + compact(json::Value(source)) + "}");
        // The single request is the one that opens the session, since the result carries its id;
        // no event is posted and no device is registered.
        EXPECT_EQ(backend.requests().size(), 1u) << source;
    }
    EXPECT_FALSE(fs::exists(device_json()));
}

TEST_F(InstallSourceAction, AFailedEventEndsTheActionWithItsError) {
    // The replies are used in order, one for each event. The first five events succeed and the
    // sixth, verification.succeeded, gets the 503.
    backend.route("POST", kEventsPath,
                  {FakeReply::json("{}"), FakeReply::json("{}"), FakeReply::json("{}"), FakeReply::json("{}"),
                   FakeReply::json("{}"), FakeReply::json(R"({"error":"down"})", 503)});
    auto outcome = run("codex");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().backend_details()->status, 503);
    // The marker had already been sent and the configuration written when the last event failed,
    // and neither is undone: the caller gets an error although the install is in place.
    EXPECT_EQ(backend.requests("POST", "/v1/metrics").size(), 1u);
    EXPECT_EQ(codex_config_relay_port(read_bytes(codex_config())), relay.port());
}

TEST_F(InstallSourceAction, ARefreshedTokenStaysWithTheCallerAndNamesTheMarkersRun) {
    store_device();
    // Run run_1 is refused with 401, which leads to the refresh. The new run id is part of the
    // session path, so run_2 needs its own route, while the events path holds only the session id
    // and works as before.
    backend.route("POST", kSessionPath, FakeReply::json("{}", 401));
    backend.route("POST", "/api/v1/setup-runs/run_1/local-client/refresh",
                  FakeReply::json(R"({"setup_run_id":"run_2","setup_run_token":"fresh","expires_at":"e"})"));
    backend.route("POST", "/api/v1/setup-runs/run_2/local-client/install-sessions",
                  FakeReply::json(R"({"install_session_id":"is_1","install_session_token":"ist-secret"})"));
    auto outcome = run("codex");
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    // The action changes the caller's credentials in place, both token and run id, so later calls
    // go on with the fresh ones.
    EXPECT_EQ(creds.token, "fresh");
    EXPECT_EQ(creds.connection.setup_run_id, "run_2");
    EXPECT_THAT(backend.requests("POST", "/v1/metrics")[0].body, HasSubstr(R"({"stringValue":"run_2"})"));
}

TEST_F(InstallSourceAction, TheBindingsMachineIdComesFromTheAnswerThenTheConnectionThenTheIdentity) {
    struct Case {
        std::string device;
        std::optional<std::string> connection_machine;
        std::string expected;
    };
    // Each row removes one source of the id. The first has all three and takes krm_backend; the
    // second answers null and falls back to krm_conn; the third has no id in the answer or the
    // connection and ends at the machine identity.
    for (const Case& c : std::vector<Case>{{R"({"id":"dev_1","machine_id":"krm_backend"})", "krm_conn", "krm_backend"},
                                           {R"({"id":"dev_1","machine_id":null})", "krm_conn", "krm_conn"},
                                           {R"({"id":"dev_1"})", std::nullopt, install_machine().machine_id}}) {
        register_answer(c.device);
        creds.connection.machine_id = c.connection_machine;
        // Pi is enough here, because the binding is written during registration and the patching
        // and relay steps add nothing to it.
        ASSERT_TRUE(run("pi"));
        auto stored = core::FileDeviceStore().load();
        // The outer check is that loading succeeded, the inner one that a binding was found.
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->machine_id, c.expected);
        // None of the answers lists sources, which is stored as an empty list and not treated as
        // an error.
        EXPECT_TRUE((*stored)->sources.empty());
    }
}

TEST_F(InstallSourceAction, ASecretThatCannotBeSavedIsStatePoisonedAfterTheBinding) {
    // A plain file under each of these names stops a directory from being used there, so the
    // secret cannot be saved in either place.
    write_bytes(support() / "keychain", "not a directory");
    write_bytes(support() / "secrets", "not a directory");
    auto outcome = run("codex");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), LocalApiErrorKind::StatePoisoned);
    // The binding is written before the secret and is not removed when saving the secret fails.
    EXPECT_TRUE(fs::exists(device_json()));
    EXPECT_EQ(syncs.load(), 0);
    // The registration itself was answered, yet device.registration.completed is absent: it is
    // sent only after the secret has been saved, so it never reports a device whose secret was
    // lost.
    EXPECT_EQ(event_types(), std::vector<std::string>{"device.registration.started"});
}

TEST(InstallProbes, LoopbackListenerAvailable) {
    LoopbackListener listener;
    EXPECT_TRUE(loopback_listener_available(listener.port()));
    // A steady clock is not moved by changes to the system time. A closed loopback port refuses at
    // once, so the limit of 100 ms shows that the probe does not sit out a long timeout.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loopback_listener_available(static_cast<std::uint16_t>(krelo::testing::closed_loopback_port())));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

// Derives from InstallHome directly, so the private home starts with no device and no secret.
class ProvisionedProbe : public InstallHome {};

TEST_F(ProvisionedProbe, NeedsBothTheBindingAndTheSecret) {
    EXPECT_FALSE(relay_device_is_provisioned());
    // Neither a machine id nor sources are given, as the probe asks only whether a binding is
    // there, not whether it is complete.
    ASSERT_TRUE(core::FileDeviceStore().save({"dev_1", std::nullopt, {}}));
    EXPECT_FALSE(relay_device_is_provisioned());
    ASSERT_TRUE(core::KeychainSecretStore(core::kRelayDeviceSecretAccount).save("s"));
    EXPECT_TRUE(relay_device_is_provisioned());
    // The secret stays stored from here on, so both remaining results come from the binding alone:
    // first missing, then unreadable. A file that does not parse counts as not provisioned.
    fs::remove(device_json());
    EXPECT_FALSE(relay_device_is_provisioned());
    write_bytes(device_json(), "{not json");
    EXPECT_FALSE(relay_device_is_provisioned());
}

}  // namespace
}  // namespace krelo::service::testing
