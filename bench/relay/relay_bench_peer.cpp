// The relay benchmark's backend: the tests' fake backend as a program that
// answers relay-token requests and OTLP exports, writes the relay device
// credentials into the support directory the daemon under test reads, and
// keeps its request log from growing with the bodies of a long run.
//
//   relay_bench_peer [--token-exp-seconds N] [--clear-ms M]
//
// Prints its base URL, serves until SIGTERM, then prints the number of
// relay-token requests it answered (counted only when --clear-ms is 0).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "krelo-core/account_store.h"
#include "krelo-core/token_store.h"
#include "service/relay/relay_harness.h"
#include "support/fake_backend.h"

int main(int argc, char** argv) {
    long exp_seconds = 3600;  // 0: a token without exp
    long clear_ms = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--token-exp-seconds") exp_seconds = std::stol(argv[i + 1]);
        else if (arg == "--clear-ms") clear_ms = std::stol(argv[i + 1]);
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    krelo::core::FileDeviceStore().save({"bench-device", std::nullopt, {"codex", "claude_code"}});
    (void)krelo::core::KeychainSecretStore(krelo::core::kRelayDeviceSecretAccount).save("bench-device-secret");

    krelo::testing::FakeBackend backend;
    const std::string token = krelo::testing::relay_token_with_exp(
        exp_seconds > 0 ? std::optional<std::int64_t>(krelo::testing::now_seconds() + exp_seconds) : std::nullopt,
        "bench");
    const std::string token_path = "/api/v1/telemetry/devices/bench-device/relay-token";
    backend.route("POST", token_path, krelo::testing::FakeReply::json(R"({"token":")" + token + "\"}"));
    for (const char* path : {"/v1/traces", "/v1/metrics", "/v1/logs"})
        backend.route("POST", path, krelo::testing::FakeReply::json(R"({"partialSuccess":{}})"));
    std::cout << backend.base_url() << std::endl;

    std::atomic<bool> done{false};
    std::thread clearer([&] {
        while (clear_ms > 0 && !done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(clear_ms));
            backend.clear_requests();
        }
    });
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    done = true;
    clearer.join();
    if (clear_ms == 0) std::cout << "token_requests " << backend.requests("POST", token_path).size() << std::endl;
    return 0;
}
