// The real Codex package, when KRELO_REAL_CODEX names its `codex` program
// (run it inside a loopback-only network namespace, with HOME in a temporary
// directory; skipped otherwise). Its `codex` is a node wrapper that starts
// the native program as a child: however a run of it ends, no process of it
// may be left.
#include <gmock/gmock.h>
#include <cstdlib>

#include "krelo-core/process_runner.h"
#include "krelo-service/collect/agent_command.h"
#include "krelo-service/sources/detection.h"
#include "krelo-service/sources/smoke_prompt.h"
#include "service/sources/install_fixture.h"
#include "support/process_watch.h"

using ::testing::HasSubstr;

namespace krelo::service::testing {
namespace {

using namespace std::chrono_literals;
using krelo::testing::ToolProcesses;
using protocol::SourceKind;

class RealCodex : public InstallHome {
protected:
    void SetUp() override {
        const char* real = std::getenv("KRELO_REAL_CODEX");
        if (real == nullptr || *real == '\0') GTEST_SKIP() << "KRELO_REAL_CODEX is not set";
        fs::create_symlink(real, bin() / "codex");
    }
};

std::string read_line(int fd) {
    std::string out;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
    return out;
}

TEST_F(RealCodex, NoProcessOutlivesAnyWayOfEndingIt) {
    int step = 0;
    auto watched = [&](const char* what, auto run) {
        SCOPED_TRACE(what);
        ToolProcesses watch(root() / ("step" + std::to_string(step++)));
        env.set("KRELO_FAKE_WRAPPED_PIDS", watch.file().string());
        run(watch);
        EXPECT_EQ(watch.still_running(), std::vector<std::string>{});
    };
    watched("version probe", [](auto&) { EXPECT_TRUE(detect_agent_installation(SourceKind::Codex).value().version); });
    watched("collector run", [](auto&) { EXPECT_TRUE(run_command_capture("codex", {"login", "status"}).ran); });
    watched("smoke run", [](auto&) { EXPECT_TRUE(run_smoke_prompt(SourceKind::Codex).value().command_found); });
    watched("smoke run cut at its bound", [](auto&) { run_smoke_prompt(SourceKind::Codex, {300ms, 200ms}); });
    for (bool close_first : {false, true}) {
        watched(close_first ? "app-server ended by itself" : "app-server session closed", [&](const ToolProcesses& watch) {
            auto child = core::PipedChild::start({(bin() / "codex").string(), "app-server", "--stdio"});
            ASSERT_TRUE(child);
            ASSERT_TRUE(child->write_stdin(
                R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"krelo_test","version":"0.1.0"}}})"
                "\n"));
            EXPECT_THAT(read_line(child->stdout_fd()), HasSubstr("\"id\":1"));
            if (close_first) {
                child->close_stdin();
                while (!read_line(child->stdout_fd()).empty()) {
                }
            }
            EXPECT_TRUE(child->kill_and_wait());
            // With its input still open the native program would run on
            // after its wrapper alone was ended.
            EXPECT_EQ(watch.still_running(), std::vector<std::string>{});
        });
    }
}

}  // namespace
}  // namespace krelo::service::testing
