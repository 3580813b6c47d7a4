// Settings a newcomer mistypes in the daemon's terminal: the real daemon
// names each one it will not act on in one line at start, and answers as it
// always has.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "cli/program_run.h"
#include "support/daemon_process.h"
#include "support/fake_backend.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::cli::testing {
namespace {

namespace fs = std::filesystem;
using krelo::testing::DaemonProcess;

void start_without_agents(DaemonProcess& daemon) {
    fs::create_directories(daemon.root() / "no-agents");
    daemon.env()["KRELO_COMMAND_SEARCH_PATH"] = (daemon.root() / "no-agents").string();
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
}

// A backend URL the control paths refuse: the daemon says so at start; the
// sign-in still answers "network unavailable" (40) and asks the backend
// nothing. One they accept gets no line and signs in.
TEST(DaemonStartSettings, ARefusedBackendUrlIsNamedAtStart) {
    krelo::testing::FakeBackend backend;
    ASSERT_TRUE(backend.load_script(read_text(fs::path(KRELO_TEST_DIR) / "tools" / "approve-sign-in.json")));
    const std::string port = std::to_string(backend.port());
    const std::string accepted =
        "accepted are https://app.krelo.dev/backend, https://api.krelo.dev, or an http URL of localhost or 127.0.0.1 "
        "(such as http://127.0.0.1:PORT), with no user, query or fragment\n";
    struct Case {
        std::string value;
        std::optional<std::string> shown;  // as the line quotes it; none: no line
    };
    const Case cases[] = {
        {"127.0.0.1:" + port, "\"127.0.0.1:" + port + "\""},
        {"htp://127.0.0.1:" + port, "\"htp://127.0.0.1:" + port + "\""},
        {"ftp://127.0.0.1:" + port, "\"ftp://127.0.0.1:" + port + "\""},
        {" http://127.0.0.1:" + port, "\" http://127.0.0.1:" + port + "\""},
        // What could be a credential is not shown.
        {"http://me:hunter2@127.0.0.1:" + port + "/x?key=k3y", "\"http://[redacted]@127.0.0.1:" + port + "/x?[redacted]\""},
        {"http://127.0.0.1:" + port, std::nullopt},
        {"http://127.0.0.1:" + port + "/", std::nullopt},
    };
    for (const auto& c : cases) {
        // The shown form: the value itself may hold a (fake) credential.
        SCOPED_TRACE(c.shown.value_or("accepted: [" + c.value + "]"));
        backend.clear_requests();
        DaemonProcess daemon;
        daemon.env()["KRELO_API_BASE_URL"] = c.value;
        start_without_agents(daemon);
        const std::string log = daemon.stderr_text();
        const auto login = run_program(daemon.root(), {"login", "--no-browser"}, client_env_for(daemon));
        if (c.shown) {
            EXPECT_THAT(log, HasSubstr("warning: KRELO_API_BASE_URL " + *c.shown +
                                       " is refused: sign-in and the other backend commands will answer \"network "
                                       "unavailable\"; " + accepted));
            EXPECT_EQ(login.status, 40) << login.out << login.err;
            EXPECT_EQ(login.err, "network unavailable\n");
            EXPECT_TRUE(backend.requests().empty());
        } else {
            EXPECT_THAT(log, Not(HasSubstr("KRELO_API_BASE_URL")));
            EXPECT_EQ(login.status, 0) << login.out << login.err;
        }
        EXPECT_THAT(log, Not(HasSubstr("hunter2")));
        EXPECT_THAT(log, Not(HasSubstr("k3y")));
    }
}

// KRELO_DISABLE_PERIODIC_SYNC: the words that stop the sync, the words that
// keep it, and any other value, which keeps it and is named at start.
TEST(DaemonStartSettings, ThePeriodicSyncSettingIsReadOrNamed) {
    constexpr const char* kStopped =
        "local snapshot sync unavailable: periodic sync is disabled by KRELO_DISABLE_PERIODIC_SYNC\n";
    constexpr const char* kServing = "serving local snapshot sync\n";
    struct Case {
        std::optional<std::string> value;  // none: unset
        bool stopped;
        bool named;
    };
    const Case cases[] = {
        {"1", true, false},      {"true", true, false},  {"yes", true, false},   {"on", true, false},
        {"TRUE", true, false},   {"Yes", true, false},   {"0", false, false},    {"false", false, false},
        {"no", false, false},    {"off", false, false},  {"", false, false},     {std::nullopt, false, false},
        {"maybe", false, true},  {"2", false, true},     {" 1", false, true},    {"disable", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? "[" + *c.value + "]" : "unset");
        DaemonProcess daemon;
        if (c.value) daemon.env()["KRELO_DISABLE_PERIODIC_SYNC"] = *c.value;
        else daemon.env().erase("KRELO_DISABLE_PERIODIC_SYNC");
        start_without_agents(daemon);
        const std::string log = daemon.stderr_text();
        EXPECT_THAT(log, HasSubstr(c.stopped ? kStopped : kServing));
        EXPECT_THAT(log, Not(HasSubstr(c.stopped ? kServing : kStopped)));
        const std::string named = "warning: ignoring KRELO_DISABLE_PERIODIC_SYNC \"" + c.value.value_or("") +
                                  "\": not one of 1, true, yes, on (stop the periodic sync) or 0, false, no, off "
                                  "(keep it); the periodic sync stays on\n";
        if (c.named) EXPECT_THAT(log, HasSubstr(named));
        else EXPECT_THAT(log, Not(HasSubstr("KRELO_DISABLE_PERIODIC_SYNC \"")));
        // A status answer as ever.
        const auto status = run_program(daemon.root(), {"status"}, client_env_for(daemon));
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_EQ(status.out, "Krelo local daemon: running\n");
    }
}

}  // namespace
}  // namespace krelo::cli::testing
