#include <sys/socket.h>
#include <unistd.h>

#include "core/core_fixture.h"
#include "krelo-core/platform/hardware_uuid.h"
#include "krelo-core/platform/peer_credentials.h"
#include "krelo-core/platform/url_opener.h"
#include "krelo-core/tool_paths.h"
#include "support/process_watch.h"

namespace krelo::platform {
namespace {

TEST(HardwareUuid, FirstUsableCandidateFormatted) {
    test::TempDir dir;
    auto zeros = dir.path() / "zeros", id = dir.path() / "machine-id", bad = dir.path() / "bad";
    test::write_text(zeros, "00000000-0000-0000-0000-000000000000\n");
    test::write_text(bad, "not a uuid\n");
    test::write_text(id, "0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(hardware_uuid_from({dir.path() / "missing", zeros, bad, id}), "01234567-89AB-CDEF-0123-456789ABCDEF");
    EXPECT_EQ(hardware_uuid_from({bad}), std::nullopt);
}

TEST(HardwareUuid, IoregPlatformUuidLine) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"quoted key and value, indented",
         "+-o J316sAP  <class IOPlatformExpertDevice>\n    {\n      \"IOPlatformSerialNumber\" = \"C02X\"\n"
         "      \"IOPlatformUUID\" = \"1A2B3C4D-0000-4E5F-8A9B-0C1D2E3F4A5B\"\n    }\n",
         "1A2B3C4D-0000-4E5F-8A9B-0C1D2E3F4A5B"},
        {"case kept as reported", "\"IOPlatformUUID\" = \"abc-def\"", "abc-def"},
        {"carriage return dropped", "  \"IOPlatformUUID\" = \"U-1\"\r\n", "U-1"},
        {"empty value skipped, search goes on", "\"IOPlatformUUID\" = \"\"\n\"IOPlatformUUID\" = \"U-2\"\n", "U-2"},
        {"line without = skipped", "IOPlatformUUID\n\"IOPlatformUUID\" = U-3\n", "U-3"},
        {"text after the first = kept", "\"IOPlatformUUID\" = a=b", "a=b"},
        {"no such line", "\"IOPlatformSerialNumber\" = \"C02X\"\n", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ioplatform_uuid_from_output(c.output), c.expected) << c.name;
}

TEST(HardwareUuid, IoregWhereItExistsMachineIdWhereItDoesNot) {
    test::TempDir dir;
    auto args = dir.path() / "args";
    auto ioreg = test::write_script(dir.path() / "ioreg", "echo \"$*\" > '" + args.string() +
                                                              "'; echo '  \"IOPlatformUUID\" = \"AB-CD\"'");
    {
        core::ScopedToolPath tool(core::Tool::Ioreg, ioreg.string());
        EXPECT_EQ(hardware_uuid(), "AB-CD");
        EXPECT_EQ(test::read_text(args), "-rd1 -c IOPlatformExpertDevice\n");
    }
    struct Case {
        const char* name;
        std::string body;
    };
    const Case failing[] = {{"non-zero exit", "echo '\"IOPlatformUUID\" = \"AB\"'; exit 1"},
                            {"not UTF-8", "printf '\"IOPlatformUUID\" = \"\\377\"'"}};
    for (const auto& c : failing) {
        core::ScopedToolPath tool(core::Tool::Ioreg, test::write_script(dir.path() / "ioreg2", c.body).string());
        EXPECT_EQ(hardware_uuid(), std::nullopt) << c.name;
    }
    // No tool at its path: the machine's own identifier stands in.
    core::ScopedToolPath missing(core::Tool::Ioreg, (dir.path() / "no-ioreg").string());
    EXPECT_EQ(hardware_uuid(), hardware_uuid_from({"/sys/class/dmi/id/product_uuid", "/etc/machine-id"}));
}

TEST(PeerCredentials, SocketPairPeerIsThisProcess) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto cred = peer_credentials(fds[0]);
    ASSERT_TRUE(cred);
    EXPECT_EQ(cred->uid, ::geteuid());
    EXPECT_EQ(cred->pid, ::getpid());
    EXPECT_EQ(peer_executable(cred->pid).value(), std::filesystem::read_symlink("/proc/self/exe"));
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(peer_credentials(-1));
}

TEST(UrlOpener, OpensWithToolOrPrints) {
    test::TempDir dir;
    auto args = dir.path() / "args";
    auto opener = test::write_script(dir.path() / "open", "printf '%s' \"$1\" > '" + args.string() + "'");
    const std::string url = "https://example.test/a?b=1&c=$(x)";
    {
        core::ScopedToolPath p(core::Tool::Open, opener.string());
        EXPECT_EQ(open_url(url), UrlOpened::Opened);
        EXPECT_EQ(test::read_text(args), url);
    }
    core::ScopedToolPath p(core::Tool::Open, (dir.path() / "none").string());
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(open_url(url, out), UrlOpened::Printed);
    std::rewind(out);
    char buf[256] = {};
    std::fread(buf, 1, sizeof buf - 1, out);
    std::fclose(out);
    EXPECT_NE(std::string(buf).find(url), std::string::npos);
}

// An opener still running when the wait ends (xdg-open keeps the browser it
// started in the foreground) has opened the URL: the caller goes on and the
// opener's group, the browser with it, is left running.
TEST(UrlOpener, AnOpenerStillRunningAtTheBoundIsLeftRunning) {
    test::TempDir dir;
    test::EnvGuard env;
    krelo::testing::ToolProcesses watch(dir.path() / "pids");
    env.set("KRELO_FAKE_WRAPPED_PIDS", watch.file().string());
    auto opener = test::write_script(dir.path() / "open",
                                     "sleep 1000 & echo browser $! >> \"$KRELO_FAKE_WRAPPED_PIDS\"\n"
                                     "echo opener $$ >> \"$KRELO_FAKE_WRAPPED_PIDS\"\nexec sleep 1000");
    core::ScopedToolPath tool(core::Tool::Open, opener.string());
    ScopedUrlOpenerTimeout wait(std::chrono::milliseconds(300));
    auto run = run_url_opener("https://example.test/claim");
    ASSERT_TRUE(run);
    EXPECT_TRUE(url_opener_opened(*run)) << run->describe();
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(open_url("https://example.test/claim", out), UrlOpened::Opened);
    EXPECT_EQ(std::ftell(out), 0);  // nothing printed
    std::fclose(out);
    // Two runs, each an opener and its browser, report themselves.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (watch.started().size() < 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto started = watch.started();
    ASSERT_EQ(started.size(), 4u);
    for (const auto& [role, pid] : started) {
        SCOPED_TRACE(role);
        EXPECT_TRUE(watch.running(pid));
    }
    for (const auto& [role, pid] : started)
        if (role == "opener") ::kill(-pid, SIGKILL);
    EXPECT_EQ(watch.still_running(), std::vector<std::string>{});
}

}  // namespace
}  // namespace krelo::platform
