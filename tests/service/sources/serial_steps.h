// What the tests of one source's changes in a serial order share: where a
// test stands while one operation holds the source and another waits, and
// the Codex telemetry-control requests they send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "krelo-core/clock.h"
#include "krelo-service/sources/keychain.h"
#include "protocol/json/writer.h"
#include "support/base64url_encode.h"

namespace krelo::service::testing {

// Where the test stands; the probe and the operations' threads report here.
struct SerialFlags {
    bool first_held = false, released = false, second_waiting = false, second_done = false;
};
class SerialProgress {
public:
    void mark(bool SerialFlags::*flag) {
        {
            std::lock_guard lock(mutex_);
            flags_.*flag = true;
        }
        changed_.notify_all();
    }
    // Bounded far beyond need: only a fault makes it wait that long. The
    // flags as they stand when it returns.
    template <class Condition>
    SerialFlags wait(Condition condition) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return condition(flags_); });
        return flags_;
    }

    // Runs `first` on a thread; once it is held, `second` on another, until
    // that one waits for the source or ends; then lets the first go and
    // joins both. The flags as they stood while the first was held.
    template <class First, class Second>
    SerialFlags take_turns(First first, Second second) {
        std::thread one(first);
        SerialFlags meanwhile = wait([](const SerialFlags& f) { return f.first_held; });
        std::thread two;
        if (meanwhile.first_held) {
            two = std::thread([&] {
                second();
                mark(&SerialFlags::second_done);
            });
            meanwhile = wait([](const SerialFlags& f) { return f.second_waiting || f.second_done; });
        }
        mark(&SerialFlags::released);
        one.join();
        if (two.joinable()) two.join();
        return meanwhile;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    SerialFlags flags_;
};

// An apps-control token for Codex and `action`, a day from expiring.
inline std::string codex_control_token(std::string_view action) {
    const std::int64_t expires = core::now_epoch_nanos() / 1'000'000'000 + 86'400;
    return "eyJhbGciOiJub25lIn0." +
           krelo::testing::base64url_unpadded(R"({"type":"apps_control","source":"codex","action":")" +
                                              std::string(action) + R"(","exp":)" + std::to_string(expires) + "}") +
           ".sig";
}

// Telemetry control's enable or disable of Codex with `key_id`, as a control
// request's text; an enable sends its marker to `otlp_endpoint`.
inline std::string codex_telemetry_control_request(bool enable, const std::string& key_id,
                                                   const std::string& otlp_endpoint) {
    const char* action = enable ? "enable_telemetry" : "disable_telemetry";
    protocol::json::Value request = protocol::json::Value::object();
    request.push("request_id", "r");
    request.push("protocol_version", 15);
    request.push("command", "telemetry_control");
    request.push("action", action);
    request.push("source", "codex");
    request.push("control_token", codex_control_token(action));
    request.push("key_id", key_id);
    if (enable) {
        request.push("organization_id", "org_1");
        request.push("otlp_endpoint", otlp_endpoint);
        request.push("ingest_key", "ingest-" + key_id);
    }
    return protocol::json::to_compact(request);
}

// The telemetry key the store holds for Codex, if any.
inline std::optional<std::string> stored_codex_key() {
    auto latest = TelemetryKeyStore::production().latest_key_id(protocol::SourceKind::Codex);
    return std::get<std::optional<std::string>>(latest);
}

}  // namespace krelo::service::testing
