// The fake backend as a program for end-to-end scripts: it serves its JSON
// script, logs each request as one JSON line, and ends on SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "krelo-core/http_client.h"
#include "protocol/json/reader.h"
#include "support/daemon_process.h"

using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(KRELO_BINARY_DIR) / "tests" / "tools" / "fake_backend";

struct Started {
    pid_t pid = -1;
    std::string first_line;
};

// Starts the program and returns once its first output line is complete or its output ends. The
// pid is -1 if the pipe or the fork failed.
Started start(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) return {};
    std::vector<std::string> argv_text{kProgram.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers lead into argv_text, which must not change from here until the exec. The
    // closing null ends the list for execv.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end by now, so a child that dies early ends the read loop
    // instead of leaving it waiting.
    Started s{pid, {}};
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') s.first_line.push_back(c);
    ::close(out[0]);
    return s;
}

// Ends the program and waits for it. A death by signal gives 128 plus the signal number, 143 for
// SIGTERM, so 0 means the program handled the signal and exited normally.
int stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FakeBackendProgram, ServesItsScriptAndLogsEachRequest) {
    const fs::path dir = fs::path(std::getenv("HOME")) / "fake-backend-program";
    fs::create_directories(dir);
    // The two replies are used in order: the first request gets 201 and the second 503.
    std::ofstream(dir / "script.json") << R"({"routes":[{"method":"POST","path":"/api/v1/x","replies":[
        {"status":201,"body_json":{"ok":true},"headers":{"X-Answer":"1"}},{"status":503,"body":"later"}]}]})";

    Started backend = start({"--script", (dir / "script.json").string(), "--log", (dir / "log.jsonl").string()});
    ASSERT_GT(backend.pid, 0);
    ASSERT_TRUE(backend.first_line.starts_with("http://127.0.0.1:")) << backend.first_line;
    krelo::core::HttpRequest request;
    request.method = krelo::core::HttpMethod::Post;
    request.url = backend.first_line + "/api/v1/x?a=b";
    request.headers = {{"X-Token", "t"}};
    request.body = R"({"n":1})";
    auto first = krelo::core::http_send(request);
    auto second = krelo::core::http_send(request);
    // Stopping comes before the checks on the answers, because a failed ASSERT returns and would
    // leave the program running.
    EXPECT_EQ(stop(backend.pid), 0);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 201);
    EXPECT_EQ(first->body, R"({"ok":true})");
    // The script spells it X-Answer; the lookup ignores case.
    EXPECT_EQ(*first->header("x-answer"), "1");
    EXPECT_EQ(second->status, 503);

    std::ifstream log(dir / "log.jsonl");
    std::string line;
    int lines = 0;
    while (std::getline(log, line)) {
        ++lines;
        auto entry = krelo::protocol::json::parse(line);
        ASSERT_TRUE(entry && entry->is_object()) << line;
        EXPECT_EQ(entry->find("method")->as_string(), "POST");
        EXPECT_EQ(entry->find("path")->as_string(), "/api/v1/x");
        EXPECT_EQ(entry->find("query")->as_string(), "a=b");
        EXPECT_EQ(entry->find("body")->as_string(), R"({"n":1})");
        // Searches the raw line, since headers are logged as name and value pairs with their
        // spelling kept.
        EXPECT_THAT(line, HasSubstr(R"(["X-Token","t"])")) << line;
    }
    EXPECT_EQ(lines, 2);
}

// The value "sometimes" is not a valid drop. The program has to exit with 1, name the field on
// stderr and print nothing on stdout, where a caller would look for the URL.
TEST(FakeBackendProgram, RefusesABrokenScript) {
    const fs::path dir = fs::path(std::getenv("HOME")) / "fake-backend-broken";
    fs::create_directories(dir);
    std::ofstream(dir / "script.json") << R"({"routes":[{"method":"GET","path":"/x","replies":[{"drop":"sometimes"}]}]})";
    auto run = krelo::testing::run_program(kProgram, {"--script", (dir / "script.json").string()}, {}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("drop is")) << run.err;
    EXPECT_TRUE(run.out.empty());
}

}  // namespace
