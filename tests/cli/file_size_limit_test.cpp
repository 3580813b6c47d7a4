// Under a file-size limit, output that cannot be written is a failed write
// the client reports, never the end of the process by SIGXFSZ.
#include <gtest/gtest.h>

#include "cli/program_run.h"

namespace krelo::cli::testing {
namespace {

TEST(FileSizeLimit, OutputPastTheLimitIsAFailedWrite) {
    TempDir dir;
    // More than the 40 bytes allowed on standard output; the error line fits.
    const std::string answer = R"({"request_id":"r","ok":true,"payload":{"daemon":"running","note":")" +
                               std::string(80, 'x') + R"("}})";
    FakeDaemon daemon(dir.path() / "d.sock", {answer});
    auto run = krelo::testing::run_program(
        "/usr/bin/prlimit",
        {"--fsize=40:40", "--", krelo_program().string(), "status", "--json", "--socket", daemon.path().string()},
        {{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}}, dir.path());
    EXPECT_EQ(run.status, 70) << "153 is the end by SIGXFSZ";
    EXPECT_EQ(run.err, "failed to write standard output\n");
    EXPECT_EQ(run.out.size(), 40u);
}

}  // namespace
}  // namespace krelo::cli::testing
