// The `krelo` program's own standard streams, seen from outside the process.
#include <signal.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "cli/program_run.h"
#include "protocol/json/reader.h"
#include "support/eventually.h"

using ::testing::HasSubstr;

namespace krelo::cli::testing {
namespace {

namespace fs = std::filesystem;

const std::string kOk = R"({"request_id":"r","ok":true,"payload":{"daemon":"running"}})";

std::map<std::string, std::string> env_in(const TempDir& dir) {
    return {{"HOME", dir.path().string()}, {"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}};
}

// Output that never reached standard output is a failure of the run, and
// a reader that went away does not kill the client.
TEST(ProgramStreams, UnwritableStandardOutputEndsAsInternal) {
    for (StdoutTo to : {StdoutTo::DevFull, StdoutTo::ClosedPipe}) {
        SCOPED_TRACE(to == StdoutTo::DevFull ? "/dev/full" : "closed pipe");
        TempDir dir;
        FakeDaemon daemon(dir.path() / "d.sock", {kOk});
        auto r = run_program(dir.path(), {"status", "--json", "--socket", daemon.path().string()}, env_in(dir), to);
        EXPECT_EQ(r.status, 70);
        EXPECT_EQ(r.err, "failed to write standard output\n");
        EXPECT_EQ(daemon.requests().size(), 1u);
    }
    // Written out whole, the same run succeeds.
    TempDir dir;
    FakeDaemon daemon(dir.path() / "d.sock", {kOk});
    auto r = run_program(dir.path(), {"status", "--json", "--socket", daemon.path().string()}, env_in(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"daemon\": \"running\"\n}\n");
}

// Ctrl-C ends the client at once, by the signal itself: the shell shows
// 130 (128 + SIGINT), the status the README's table gives, and nothing is
// printed as if a command had failed.
TEST(ProgramStreams, AnInterruptEndsTheClientByTheSignal) {
    TempDir dir;
    FakeDaemon daemon(dir.path() / "d.sock", {std::nullopt});  // never answers
    // The client gets SIGINT's default action, as a terminal's foreground
    // job does, even where this runner was started with it ignored.
    struct sigaction previous{};
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGINT, &fallback, &previous);
    auto started = krelo::testing::start_program(krelo_program(), {"status", "--socket", daemon.path().string()},
                                                 env_in(dir), dir.path(), "interrupted");
    ::sigaction(SIGINT, &previous, nullptr);
    ASSERT_GT(started.pid, 0);
    // Once its request is in, it waits for the answer.
    EXPECT_TRUE(krelo::testing::eventually([&] { return daemon.requests().size() == 1; }));
    ::kill(started.pid, SIGINT);
    const auto run = krelo::testing::finish_program(started);
    EXPECT_EQ(run.status, 130);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

// The browser opener's own chatter never mixes into the one JSON document
// or the NDJSON stream; in Human mode it shares the terminal as usual.
TEST(ProgramStreams, BrowserOpenerWritesBesideTheJsonOutput) {
    const std::string needs = R"({"request_id":"r","ok":false,"error":{"code":"needs_user_action","message":"sign in","retryable":true,"details":{}}})";
    const std::string claim =
        R"({"request_id":"r","ok":true,"payload":{"claim_code":"C","claim_url":"https://krelo.example/c","nonce":"n"}})";
    struct Case {
        std::vector<std::string> mode;
        bool opener_on_stdout;
    };
    for (const Case& c : {Case{{"--json"}, false}, Case{{"--json", "--watch"}, false}, Case{{}, true}}) {
        SCOPED_TRACE(c.mode.empty() ? "human" : c.mode.back());
        TempDir dir;
        fs::create_directories(dir.path() / "bin");
        write_script(dir.path() / "bin" / "xdg-open", "echo \"opener says $1\"\necho 'opener warns' >&2\n");
        FakeDaemon daemon(dir.path() / "d.sock", {needs, claim});
        std::vector<std::string> args{"setup", "--no-wait", "--socket", daemon.path().string()};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        auto r = run_program(dir.path(), args, env_in(dir));
        EXPECT_EQ(r.status, 60) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr("opener warns")) << r.err;
        const auto opener_line = ::testing::HasSubstr("opener says https://krelo.example/c");
        EXPECT_THAT(c.opener_on_stdout ? r.out : r.err, opener_line);
        EXPECT_THAT(c.opener_on_stdout ? r.err : r.out, ::testing::Not(opener_line));
        if (c.opener_on_stdout) continue;
        // Every line of standard output is one JSON value (one document in Json mode).
        std::istringstream lines(r.out);
        std::size_t values = 0;
        if (c.mode.size() == 1) {
            EXPECT_TRUE(protocol::json::parse(r.out)) << r.out;
        } else {
            for (std::string line; std::getline(lines, line); ++values)
                EXPECT_TRUE(protocol::json::parse(line)) << line;
            EXPECT_EQ(values, 4u) << r.out;  // two progress events, the claim, the final event
        }
    }
}

}  // namespace
}  // namespace krelo::cli::testing
