// The fake backend as a program, for end-to-end scripts:
//   fake_backend [--script routes.json] [--log requests.jsonl]
// Prints its base URL ("http://127.0.0.1:PORT") as one line on standard
// output, then serves until SIGINT or SIGTERM. The script and the log lines
// are those of tests/support/fake_backend.h. approve-sign-in.json beside this
// file is a script that answers as a backend that approved the device: every
// sign-in claim at once (claim code FAKE-CLAIM), with a relay device and its
// secret; the setup run it hands out completed; relay tokens; the relayed
// OTLP exports; the verification (always 3 records seen); the health and
// snapshot uploads; the disconnect. stand-in-agents/codex runs the smoke
// prompt against it.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "support/fake_backend.h"

int main(int argc, char** argv) {
    std::optional<std::string> script, log;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--script" || arg == "--log") && i + 1 < argc) {
            (arg == "--script" ? script : log) = argv[++i];
        } else {
            std::cerr << "usage: fake_backend [--script routes.json] [--log requests.jsonl]\n";
            return 2;
        }
    }
    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    krelo::testing::FakeBackend backend(log ? std::optional<std::filesystem::path>(*log) : std::nullopt);
    if (script) {
        std::ifstream in(*script);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) {
            std::cerr << "fake_backend: cannot read " << *script << "\n";
            return 1;
        }
        if (auto loaded = backend.load_script(text.str()); !loaded) {
            std::cerr << "fake_backend: " << *script << ": " << loaded.error().message() << "\n";
            return 1;
        }
    }
    std::cout << backend.base_url() << std::endl;
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    return 0;
}
