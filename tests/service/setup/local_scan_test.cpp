// The local scan over a temporary home: executables on the search path,
// the agents' marker files, the relay probe against a real listening socket,
// the relay device credentials, and the publication's terminal test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "krelo-service/setup/local_scan.h"
#include "service/setup/setup_fixture.h"

namespace krelo::service::testing {
namespace {

using protocol::SourceKind;

// A socket listening on 127.0.0.1 for as long as it lives.
class Listener {
public:
    // The port is left at zero in the address, so the kernel picks a free one and tests running
    // side by side do not collide. Nothing ever calls accept: the kernel completes the handshake
    // for connections waiting in the listen queue, which is enough for a probe that connects.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(fd_, 8);
        // getsockname reads this length as the buffer size and then overwrites it, so it has to be
        // set before the call.
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // The kernel's choice comes back in network byte order, while the probes work with a plain
        // number.
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class LocalScan : public SetupFixture {
protected:
    // Creates the parent directories first, because the home starts out empty. The stream is a
    // temporary, so the file is flushed and closed before the next statement scans it; an existing
    // file is overwritten.
    void write_home(const std::string& relative, const std::string& text) const {
        fs::create_directories((home() / relative).parent_path());
        std::ofstream(home() / relative) << text;
    }
    // Puts a script into bin(), the directory that KRELO_COMMAND_SEARCH_PATH names. The mode is
    // set explicitly because a file made by ofstream has no execute bit.
    void executable(const std::string& name) const {
        std::ofstream(bin() / name) << "#!/bin/sh\n";
        ::chmod((bin() / name).c_str(), 0755);
    }
    // Readers that find `port` in any text naming "relay".
    LocalScanProbes probes(std::uint16_t port) const {
        auto reader = [port](std::string_view text) -> std::optional<std::uint16_t> {
            if (text.find("relay") == std::string_view::npos) return std::nullopt;
            return port;
        };
        // The two configuration readers come first and the agent status callback third. With that
        // one null, a scan carries no agent status, which the table test checks in every row.
        return {reader, reader, nullptr};
    }
    // Meets both conditions for Claude Code: a text in which the reader finds a port, and a status
    // line command naming the expected script. One row below changes the command alone and loses
    // the telemetry.
    const std::string wired_claude = R"({"env":{"relay":1},"statusLine":{"command":"/x/claude-code-statusline.sh"}})";
};

// Each row arranges a home, scans one source and compares the flags and the health. In these rows
// "healthy" goes with installed telemetry even if the executable is missing, and a source with
// nothing at all is "needs_repair" for Codex but "not_found" for Pi.
TEST_F(LocalScan, WhatEachSourceReports) {
    Listener relay;
    struct Case {
        const char* name;
        // Kept as a function and run inside the loop, since the directories are wiped just before
        // each row. Arranging while the table is built would lose the files.
        std::function<void()> arrange;
        SourceKind source;
        bool detected, installed, telemetry;
        std::string health;
    };
    const std::vector<Case> cases{
        {"nothing of codex", [] {}, SourceKind::Codex, false, false, false, "needs_repair"},
        {"codex config without the executable", [&] { write_home(".codex/config.toml", "model = \"x\"\n"); },
         SourceKind::Codex, true, false, false, "needs_repair"},
        {"codex executable only", [&] { executable("codex"); }, SourceKind::Codex, true, true, false, "needs_repair"},
        {"codex wired, relay listening, device lists codex",
         [&] {
             write_home(".codex/config.toml", "relay");
             store_device(R"(["codex"])");
         },
         SourceKind::Codex, true, false, true, "healthy"},
        {"codex wired but the device lists only claude_code",
         [&] {
             // The same configuration as the healthy row above, so the device's source list is the
             // one difference that turns telemetry off.
             write_home(".codex/config.toml", "relay");
             store_device(R"(["claude_code"])");
         },
         SourceKind::Codex, true, false, false, "needs_repair"},
        {"claude wired with its status line", [&] {
             write_home(".claude/settings.json", wired_claude);
             store_device(R"(["claude_code"])");
         },
         SourceKind::ClaudeCode, true, false, true, "healthy"},
        {"claude with a relay port but another status line",
         [&] {
             write_home(".claude/settings.json", R"({"env":{"relay":1},"statusLine":{"command":"other.sh"}})");
             store_device(R"(["claude_code"])");
         },
         SourceKind::ClaudeCode, true, false, false, "needs_repair"},
        {"claude settings that are not JSON",
         [&] {
             // The word "relay" still gives the reader a port, and the next line lists the source
             // on the device. What is missing is JSON from which a status line could be read, and
             // that alone denies the telemetry.
             write_home(".claude/settings.json", "relay {");
             store_device(R"(["claude_code"])");
         },
         SourceKind::ClaudeCode, true, false, false, "needs_repair"},
        {"pi with nothing", [] {}, SourceKind::Pi, false, false, false, "not_found"},
        {"pi sessions only", [&] { fs::create_directories(home() / ".pi/agent/sessions"); }, SourceKind::Pi, true,
         false, false, "needs_repair"},
        {"pi credentials without pi itself", [&] { store_device(R"(["pi"])"); }, SourceKind::Pi, false, false, true,
         "healthy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::remove_all(bin());
        fs::create_directories(home());
        fs::create_directories(bin());
        // The device file lies in the support directory, which the wipes above do not touch. If it
        // stayed, the "pi sessions only" row would inherit a device list from an earlier row. The
        // device secret is left in place between rows.
        fs::remove(support() / "device.json");
        c.arrange();
        // All rows share the one listener opened before the loop, so a row without telemetry fails
        // for its own arrangement and not for a closed port.
        SetupScanSource s = scan_source(c.source, probes(relay.port()));
        EXPECT_EQ(s.source, protocol::wire_name(c.source));
        EXPECT_EQ(s.detected, c.detected);
        EXPECT_EQ(s.installed, c.installed);
        EXPECT_EQ(s.telemetry_installed, c.telemetry);
        EXPECT_EQ(s.local_health, c.health);
        EXPECT_FALSE(s.agent_status);
    }
}

// Starts from the wiring that the table reports as healthy, then spoils one part at a time: the
// listening port, the reader, and the readable file.
TEST_F(LocalScan, TheRelayProbeAndOddMarkers) {
    store_device(R"(["codex"])");
    write_home(".codex/config.toml", "relay");
    // Nothing listens on that port.
    const int closed = krelo::testing::closed_loopback_port();
    EXPECT_FALSE(scan_source(SourceKind::Codex, probes(static_cast<std::uint16_t>(closed))).telemetry_installed);
    // Without a configuration reader no port is found at all.
    Listener relay;
    // The listener is open by now and the configuration still says "relay", so the absent reader
    // is the single reason for the result.
    EXPECT_FALSE(scan_source(SourceKind::Codex, LocalScanProbes{}).telemetry_installed);
    // A FIFO in the place of the configuration is not waited on.
    fs::remove(home() / ".codex/config.toml");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a scan that opened it plainly would hang the test. The regular file is removed first
    // because mkfifo fails on an existing path.
    ASSERT_EQ(::mkfifo((home() / ".codex/config.toml").c_str(), 0600), 0);
    SetupScanSource s = scan_source(SourceKind::Codex, probes(relay.port()));
    // The path exists, which is enough for detection, but its contents never reach the reader.
    EXPECT_TRUE(s.detected);
    EXPECT_FALSE(s.telemetry_installed);
}

TEST_F(LocalScan, ThePayloadInItsOrder) {
    // Supplies the status callback alone and returns its arguments unchanged, so the snapshot
    // shows which source and which two times the scan passed in.
    LocalScanProbes with_status{nullptr, nullptr,
                                [](SourceKind source, std::string captured, std::string expires) {
                                    protocol::AgentStatusSnapshot snapshot;
                                    snapshot.source = source;
                                    snapshot.captured_at = std::move(captured);
                                    snapshot.expires_at = std::move(expires);
                                    return snapshot;
                                }};
    // An empty source list stands for all three sources, in the fixed order checked below.
    SetupScanPayload all = build_local_scan(test_machine(), {}, with_status);
    ASSERT_EQ(all.sources.size(), 3u);
    EXPECT_EQ(all.sources[0].source, "codex");
    EXPECT_EQ(all.sources[1].source, "claude_code");
    EXPECT_EQ(all.sources[2].source, "pi");
    ASSERT_TRUE(all.sources[2].agent_status);
    EXPECT_EQ(all.sources[2].agent_status->source, SourceKind::Pi);
    EXPECT_NE(all.sources[2].agent_status->captured_at, all.sources[2].agent_status->expires_at);

    // A list that is given is followed literally: Pi named twice gives two equal entries, without
    // merging.
    SetupScanPayload twice = build_local_scan(test_machine(), {SourceKind::Pi, SourceKind::Pi}, LocalScanProbes{});
    ASSERT_EQ(twice.sources.size(), 2u);
    // Pins the exact text, including the field order. The machine's installation id, host name and
    // hardware UUID do not appear in it, and agent_status is left out entirely when there is no
    // snapshot.
    EXPECT_EQ(protocol::to_compact_json(twice),
              R"({"machine":{"arch":"arm64","id":"krm_0123456789abcdef0123456789abcdef","name":"Test Mac","platform":"macos"},)"
              R"("companion":{"capabilities":{"deeplink":{"registered":true},"setup_run":true,"smoke_verification":true},)"
              R"("client_name":"krelo-service","local_platform_version":"0.1.42","protocol_version":15},)"
              R"("relay_runtime":{"state":"unknown"},"service":{"socket":"available","state":"running"},"sources":[)"
              R"({"source":"pi","detected":false,"installed":false,"telemetry_installed":false,"local_health":"not_found",)"
              R"("missing_fields":[],"attribution_guess":{}},)"
              R"({"source":"pi","detected":false,"installed":false,"telemetry_installed":false,"local_health":"not_found",)"
              R"("missing_fields":[],"attribution_guess":{}}],"missing_fields":[]})");
    // Codex gets this guess even with an empty home and no readers, whereas Pi's guess above is an
    // empty object.
    EXPECT_EQ(protocol::json::to_compact(scan_source(SourceKind::Codex, {}).attribution_guess),
              R"({"auth_mode":"oauth","billing_channel":"subscription","billing_provider":"openai","model_provider":"openai"})");
}

TEST(SetupScanTerminal, OnlyAGoneRunIsTerminal) {
    // Builds a rejected backend error. The endpoint defaults to the scan-result route, because the
    // same status can mean something else on another route, as the heartbeat row shows.
    auto backend = [](std::optional<std::uint16_t> status, std::optional<std::string> excerpt,
                      std::string endpoint = "http://h/api/v1/setup-runs/r/local-client/scan-result") {
        return LocalApiError::backend({BackendErrorKind::Rejected, status, std::move(excerpt), std::move(endpoint)});
    };
    struct Case {
        const char* name;
        LocalApiError error;
        bool terminal;
    };
    // A 404 on the scan route or a 410 is terminal by status alone. A 401 or 403 also needs a body
    // saying that the run is over, matched without regard to case. A 500 stays retryable even with
    // such words, and so does an error without a status.
    const std::vector<Case> cases{
        {"404", backend(404, std::nullopt), true},
        {"410 whatever the body", backend(410, "fine"), true},
        {"401 saying the run expired in capitals", backend(401, "SETUP RUN EXPIRED"), true},
        {"403 naming a cancelled run", backend(403, "setup_run_cancelled"), true},
        {"401 with other words", backend(401, "unauthorized"), false},
        {"401 without a body", backend(401, std::nullopt), false},
        {"500", backend(500, "setup run not found"), false},
        {"404 of another endpoint", backend(404, std::nullopt, "http://h/api/v1/setup-runs/r/local-client/heartbeat"),
         false},
        {"a transport failure", backend(std::nullopt, "connection refused"), false},
        {"a time-out", LocalApiError::timed_out("backend request timed out"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_terminal_setup_run_scan_error(c.error), c.terminal) << c.name;
}

}  // namespace
}  // namespace krelo::service::testing
