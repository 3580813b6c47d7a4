#include <gmock/gmock.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "core/core_fixture.h"
#include "krelo-core/platform/hardware_uuid.h"
#include "krelo-core/platform/peer_credentials.h"
#include "krelo-core/platform/url_opener.h"
#include "krelo-core/tool_paths.h"
#include "support/process_watch.h"

using ::testing::HasSubstr;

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

// Who made the other end of a loopback connection, and what became of it.
enum class PeerOwnerClient {
    Connected,             // this process, still connected
    WriteSideShut,         // this process, after shutdown(SHUT_WR)
    MappedAddress,         // this process, an IPv6 socket to ::ffff:127.0.0.1
    Closed,                // this process, closed before the lookup
    Reset,                 // this process, reset after the accept
    ResetPortListened,     // reset, and a listener of this process took its port
    OtherUserConnected,    // a child running as 65534 that holds it open
    OtherUserClosed,       // a child running as 65534 that closed it and exited
};

constexpr uid_t kPeerOwnerOtherUid = 65534;

// A listener on a free loopback port, accepts bounded by a receive time-out.
struct PeerOwnerListener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    PeerOwnerListener() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        timeval wait{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no loopback listener";
    }
    ~PeerOwnerListener() { ::close(fd); }
    // A client socket connected to the listener; SO_REUSEADDR lets another
    // socket take its port later.
    int connect_from(int family) const {
        int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (family == AF_INET6) {
            sockaddr_in6 mapped{};
            mapped.sin6_family = AF_INET6;
            mapped.sin6_port = address.sin_port;
            ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
            if (::connect(client, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped) == 0) return client;
        } else if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return client;
        }
        ::close(client);
        return -1;
    }
    // The next connection, and its peer's address as accept gives it.
    int accept_one(sockaddr_in& peer) const {
        socklen_t length = sizeof peer;
        return ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    }
};

// A listener on 127.0.0.1:`port`, for as long as it lives; -1 when the port
// cannot be taken.
int listen_on_port(in_port_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = port;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0) return fd;
    ::close(fd);
    return -1;
}

// The accepted end of a connection whose other end a child made as another
// user; the child holds it until `hold` is closed, or closes it and exits.
// Closes a client socket so that the kernel keeps it whole for two minutes
// (TCP_LINGER2) instead of reducing it, as soon as our side acknowledges the close, to
// its time-wait form, which has no owner: the lookup meets the closed socket
// as it does right after the close.
void close_kept_whole(int fd) {
    int seconds = 120;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &seconds, sizeof seconds);
    ::close(fd);
}

int accept_from_other_user(const PeerOwnerListener& listener, bool keep_open, sockaddr_in& peer, pid_t& child,
                           int& hold) {
    int ready[2], held[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(held, O_CLOEXEC) != 0) return -1;
    child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(held[1]);
        if (::setgid(kPeerOwnerOtherUid) != 0 || ::setuid(kPeerOwnerOtherUid) != 0) ::_exit(3);
        int client = listener.connect_from(AF_INET);
        if (client < 0) ::_exit(4);
        if (!keep_open) close_kept_whole(client);
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
        (void)!::read(held[0], &byte, 1);  // until the parent closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(held[0]);
    hold = held[1];
    char byte = 0;
    const bool connected = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!connected) return -1;
    if (!keep_open) {
        ::close(std::exchange(hold, -1));  // the child exits: nothing holds its socket
        int status = 0;
        ::waitpid(std::exchange(child, -1), &status, 0);
    }
    return listener.accept_one(peer);
}

// Both forms of the lookup, asked of the connection and told its two ends.
TEST(PeerCredentials, LoopbackPeerOwnerIsTheUserHoldingTheOtherEnd) {
    struct Case {
        const char* name;
        PeerOwnerClient client;
        std::optional<uid_t> owner;  // none: the lookup fails
    };
    const Case cases[] = {
        {"this process, connected", PeerOwnerClient::Connected, ::geteuid()},
        {"this process, write side shut", PeerOwnerClient::WriteSideShut, ::geteuid()},
        {"this process, IPv6 socket to the mapped address", PeerOwnerClient::MappedAddress, ::geteuid()},
        // The kernel still names who made a socket nobody holds any more.
        {"this process, closed", PeerOwnerClient::Closed, ::geteuid()},
        {"this process, reset", PeerOwnerClient::Reset, std::nullopt},
        // The kernel answers with the listener, which is not the peer.
        {"reset, its port now listened on", PeerOwnerClient::ResetPortListened, std::nullopt},
        {"another user, connected", PeerOwnerClient::OtherUserConnected, kPeerOwnerOtherUid},
        {"another user, closed and gone", PeerOwnerClient::OtherUserClosed, kPeerOwnerOtherUid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool other_user =
            c.client == PeerOwnerClient::OtherUserConnected || c.client == PeerOwnerClient::OtherUserClosed;
        if (other_user && ::geteuid() != 0) {
            std::printf("skipped \"%s\": needs root to make a process of another uid\n", c.name);
            continue;
        }
        PeerOwnerListener listener;
        sockaddr_in peer{};
        int client = -1, accepted = -1, hold = -1, squatter = -1;
        pid_t child = -1;
        if (other_user) {
            accepted =
                accept_from_other_user(listener, c.client == PeerOwnerClient::OtherUserConnected, peer, child, hold);
        } else {
            // Another process's connection may share the client's ephemeral
            // port towards some other address, which keeps the squatter from
            // it: take a fresh connection then.
            for (int attempt = 0; attempt < 50; ++attempt) {
                client = listener.connect_from(c.client == PeerOwnerClient::MappedAddress ? AF_INET6 : AF_INET);
                if (client < 0) break;
                if (c.client == PeerOwnerClient::WriteSideShut) ::shutdown(client, SHUT_WR);
                if (c.client == PeerOwnerClient::Closed) close_kept_whole(std::exchange(client, -1));
                accepted = listener.accept_one(peer);
                if (c.client != PeerOwnerClient::ResetPortListened) break;
                squatter = listen_on_port(peer.sin_port);
                if (squatter >= 0) break;
                ::close(std::exchange(client, -1));
                ::close(std::exchange(accepted, -1));
            }
            if (client < 0 && c.client == PeerOwnerClient::MappedAddress) {
                std::printf("skipped \"%s\": no IPv6 here\n", c.name);
                continue;
            }
            if (c.client != PeerOwnerClient::Closed) {
                ASSERT_GE(client, 0);
            }
            if (c.client == PeerOwnerClient::ResetPortListened) {
                ASSERT_GE(squatter, 0) << "no client port could be listened on";
            }
            if (c.client == PeerOwnerClient::Reset || c.client == PeerOwnerClient::ResetPortListened) {
                linger hard{1, 0};
                ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                ::close(std::exchange(client, -1));
            }
        }
        ASSERT_GE(accepted, 0);
        for (bool told_the_ends : {false, true}) {
            SCOPED_TRACE(told_the_ends ? "told the two ends" : "asked of the connection");
            auto owner = told_the_ends ? loopback_peer_owner(listener.address, peer) : loopback_peer_owner(accepted);
            if (c.owner) {
                ASSERT_TRUE(owner) << owner.error().message();
                EXPECT_EQ(*owner, *c.owner);
            } else {
                EXPECT_FALSE(owner) << "owner " << *owner;
            }
        }
        ::close(accepted);
        for (int fd : {client, hold, squatter})
            if (fd >= 0) ::close(fd);
        if (child > 0) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        }
    }
    // Not a TCP connection.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_FALSE(loopback_peer_owner(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_FALSE(loopback_peer_owner(-1));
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
    EXPECT_THAT(std::string(buf), HasSubstr(url));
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
