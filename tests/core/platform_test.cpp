#include <sys/socket.h>
#include <unistd.h>

#include "core/core_fixture.h"
#include "krelo-core/platform/hardware_uuid.h"
#include "krelo-core/platform/peer_credentials.h"
#include "krelo-core/platform/url_opener.h"
#include "krelo-core/tool_paths.h"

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

}  // namespace
}  // namespace krelo::platform
