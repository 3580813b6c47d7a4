// Real clients of the relay: the OpenTelemetry JavaScript exporters (traces,
// metrics, logs; protobuf and JSON; gzip on and off) posting through the
// relay to the fake backend, and headless Chromium loading pages from an
// allowed and a refused origin that call the browser routes.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <httplib.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "krelo-core/process_runner.h"
#include "protocol/json/reader.h"
#include "relay_harness.h"
#include "support/daemon_process.h"

using ::testing::HasSubstr;

namespace {

using krelo::testing::DaemonProcess;
using krelo::testing::FakeReply;
using krelo::testing::RelayHarness;
using krelo::testing::eventually;
using krelo::testing::gunzip;
namespace fs = std::filesystem;
namespace json = krelo::protocol::json;

const fs::path kClients = fs::path(KRELO_TEST_DIR) / "service" / "relay" / "clients";

std::string read_file(const fs::path& p) { return krelo::testing::read_text(p); }

// EVP_DecodeBlock turns each four characters into three bytes and counts padding as zero bytes, so
// those are cut off afterwards. "TQ==" decodes to 3 bytes, of which 2 are padding, which leaves
// "M". Malformed input gives an empty string.
std::string base64_decode(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// Takes the result of find as it is: a null pointer or a value that is not a string reads as
// empty, so callers cannot tell a missing field from an empty one.
std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

// The exporters, installed once per build tree; none when the registry
// cannot be reached, which fails the test under CI (CI set), where the
// registry is always reachable, and skips it elsewhere.
std::optional<fs::path> exporters(std::string& why) {
    const fs::path dest = fs::path(KRELO_BINARY_DIR) / "tests" / "relay-otel-exporters";
    const bool under_ci = std::getenv("CI") != nullptr;
    krelo::core::ProcessOptions options;
    options.timeout = std::chrono::seconds(330);
    auto run = krelo::core::run_process({"bash", (kClients / "install-otel-exporters.sh").string(), dest.string()},
                                        options);
    // No result from the process at all is treated like an unreachable registry: a failure under
    // CI, otherwise a reason to skip.
    if (!run) {
        why = run.error().message();
        if (under_ci) ADD_FAILURE() << "installing the exporters: " << why;
        return std::nullopt;
    }
    // Exit code 3 is how the script says that the registry is out of reach; any other bad exit
    // fails the test everywhere.
    if (run->status.exited && run->status.code == 3) {
        why = "the npm registry cannot be reached: " + run->stderr_bytes;
        if (under_ci) ADD_FAILURE() << "CI is set, so the exporters must install: " << why;
        return std::nullopt;
    }
    // The failure is recorded here and the reason stays empty, so the caller has to look at
    // HasFailure and not at the reason.
    if (!run->status.success()) {
        ADD_FAILURE() << "installing the exporters: " << run->describe() << "\n" << run->stderr_bytes;
        return std::nullopt;
    }
    return dest;
}

TEST(RelayRealClients, OpenTelemetryExportersPostThroughTheRelay) {
    std::string why;
    auto modules = exporters(why);
    if (!modules) {
        // Skips only when exporters recorded no failure; otherwise the test just returns and that
        // failure stands.
        if (!HasFailure()) GTEST_SKIP() << "OpenTelemetry exporters not installed: " << why;
        return;
    }
    RelayHarness h;
    ASSERT_TRUE(h.relay);
    h.write_device();
    // Valid for an hour, longer than the four exporter runs may take at 60 seconds each. One token
    // reply is scripted, and all twelve posts are expected to carry that token.
    const std::string token = krelo::testing::relay_token_with_exp(krelo::testing::now_seconds() + 3600, "otel");
    h.script_tokens({FakeReply::json(R"({"token":")" + token + "\"}")});
    // Set before node is started, since a child process takes its environment at its start.
    h.env.set("KRELO_OTEL_MODULES", modules->string());
    const fs::path capture = h.support_dir() / "capture.json";

    for (const std::string encoding : {"proto", "json"}) {
        // An empty body is a valid protobuf message with all fields at their defaults; "{}" says
        // the same in JSON. The content type has to agree with the encoding the exporter used.
        FakeReply accepted = encoding == "proto" ? FakeReply::text("", 200) : FakeReply::json("{}");
        if (encoding == "proto") accepted.content_type = "application/x-protobuf";
        for (const char* path : {"/v1/traces", "/v1/metrics", "/v1/logs"}) h.backend->route("POST", path, accepted);
        for (const std::string compression : {"none", "gzip"}) {
            SCOPED_TRACE(encoding + ", " + compression);
            // Both compression rounds post to the same three paths, so requests left from the
            // first would break the count of one per path below.
            h.backend->clear_requests();
            krelo::core::ProcessOptions options;
            options.timeout = std::chrono::seconds(60);
            auto run = krelo::core::run_process({"node", (kClients / "export.mjs").string(),
                                                 "http://127.0.0.1:" + std::to_string(h.port()), encoding, compression,
                                                 capture.string()},
                                                options);
            ASSERT_TRUE(run) << run.error().message();
            ASSERT_TRUE(run->status.success()) << run->describe() << "\n" << run->stderr_bytes;

            auto captured = json::parse(read_file(capture));
            ASSERT_TRUE(captured && captured->find("requests"));
            const auto& sent = captured->find("requests")->as_array();
            // One request for each of the three signals. The failure message is cut to 2000
            // characters because the capture holds whole bodies.
            ASSERT_EQ(sent.size(), 3u) << read_file(capture).substr(0, 2000);
            // The capture holds what the exporter sent and the backend holds what came out of the
            // relay; the two are matched by path.
            for (const auto& request : sent) {
                const std::string path = text_of(request.find("path"));
                SCOPED_TRACE(path);
                const json::Value& headers = *request.find("headers");
                // The exporters stream their bodies: no Content-Length, so
                // they reach the relay chunked.
                EXPECT_EQ(headers.find("content-length"), nullptr);
                std::string body = base64_decode(text_of(request.find("body_base64")));
                // A failed decode also gives an empty string, so this keeps the body comparison
                // below from passing on nothing.
                ASSERT_FALSE(body.empty());
                auto seen = h.backend->requests("POST", path);
                ASSERT_EQ(seen.size(), 1u);
                // The token is not among the arguments given to node, so finding it here shows
                // that the relay put it on the request.
                EXPECT_EQ(*seen[0].header("Authorization"), "Bearer " + token);
                EXPECT_EQ(*seen[0].header("Content-Type"), text_of(headers.find("content-type")));
                EXPECT_EQ(seen[0].header("X-Krelo-Local-Relay"), nullptr);
                if (compression == "gzip") {
                    ASSERT_TRUE(seen[0].header("Content-Encoding"));
                    EXPECT_EQ(*seen[0].header("Content-Encoding"), "gzip");
                    // The fake backend decodes gzip: compare the decoded bytes.
                    EXPECT_EQ(seen[0].body, gunzip(body));
                } else {
                    // An uncompressed body must arrive byte for byte, with no encoding claimed for
                    // it.
                    EXPECT_EQ(seen[0].header("Content-Encoding"), nullptr);
                    EXPECT_EQ(seen[0].body, body);
                }
            }
        }
    }
}

// A page server: GET /page is the test page, POST /report what it saw.
class PageServer {
public:
    // Routes and socket options are set before the bind, since the options act on the socket as it
    // is bound. Binding comes before the thread starts, so port() is right as soon as the
    // constructor returns and the URL can be built from it.
    PageServer(const std::string& host, int preferred_port) {
        server_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(read_file(kClients / "relay-page.html"), "text/html; charset=utf-8");
        });
        server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // Handlers run on the server's threads while the test waits on another, so the
                // report is written under the lock. The inner scope frees the lock before the
                // notify, so the woken thread need not wait for it.
                std::lock_guard lock(mutex_);
                report_ = req.body;
            }
            changed_.notify_all();
            res.set_content("{}", "application/json");
        });
        // Address reuse only: with the library's default SO_REUSEPORT a second
        // test process would bind the same port too, and the kernel would
        // hand this browser's page or report to the other process.
        server_.set_socket_options([](int fd) {
            int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // Falls back to a free port when the preferred one is 0 or already taken; callers must ask
        // port() and not assume the one they wanted.
        port_ = preferred_port > 0 && server_.bind_to_port(host, preferred_port) ? preferred_port
                                                                                 : server_.bind_to_any_port(host);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // The handlers use the members, so the listening thread is joined before those are destroyed.
    ~PageServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    // The predicate also catches a report that came before the wait began. On a timeout the result
    // is empty.
    std::optional<std::string> wait_for_report(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return report_.has_value(); });
        return report_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> report_;
};

// Headless Chromium in its own process group and profile, killed at the end.
class Browser {
public:
    Browser(const fs::path& root, const std::string& url) {
        fs::create_directories(root / "profile");
        fs::create_directories(root / "home");
        fs::create_directories(root / "tmp");
        std::vector<std::string> args{"/usr/bin/chromium",
                                      "--headless",
                                      "--no-sandbox",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--user-data-dir=" + (root / "profile").string(),
                                      url};
        // Its singleton folders go in the test's own folder, not in /tmp,
        // where a killed browser would leave them.
        std::vector<std::string> env{"HOME=" + (root / "home").string(), "PATH=/usr/bin:/bin",
                                     "TMPDIR=" + (root / "tmp").string()};
        // Collects the browser's output, which page_results prints when no report arrives.
        const std::string log = (root / "chromium.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            // execve finds the end of both lists by a null pointer.
            argv.push_back(nullptr);
            // execve replaces the whole environment, so the browser sees these three variables and
            // none of the test's own.
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    // The child's setsid made its group id equal to its pid, so the negative pid reaches the
    // browser's helper processes too, and waitpid then reaps the browser. The guard matters after
    // a failed fork: negating -1 would aim the signal at process 1.
    ~Browser() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// Serves the page, opens it in a browser and returns the parsed report, or an empty value when
// none came or it was not JSON. The browser is declared after the server and so is destroyed
// first, while the server still runs.
json::Value page_results(const std::string& host, int preferred_port, std::uint16_t relay, const fs::path& root) {
    PageServer pages(host, preferred_port);
    const std::string page_host = host == "127.0.0.1" ? "localhost" : host;
    const std::string url = "http://" + page_host + ":" + std::to_string(pages.port()) +
                            "/page?relay=http://127.0.0.1:" + std::to_string(relay);
    Browser browser(root, url);
    // A page reports within seconds, a cold browser on a loaded machine
    // within a minute; the bound only keeps a page that never reports from
    // hanging the suite.
    auto report = pages.wait_for_report(std::chrono::seconds(240));
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(report) << "no report from the page\n" << read_file(root / "chromium.log");
    if (!report) return {};
    auto parsed = json::parse(*report);
    return parsed ? *parsed : json::Value();
}

// The pointer leads into the given results, which must outlive it. Results that are not an array,
// such as the empty value of a failed page, give null, as does an unknown name.
const json::Value* result_named(const json::Value& results, std::string_view name) {
    if (!results.is_array()) return nullptr;
    for (const auto& r : results.as_array())
        if (text_of(r.find("name")) == name) return &r;
    return nullptr;
}

TEST(RelayRealClients, BrowserPagesOfAnAllowedOriginReadAndControlAndOthersCannot) {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is installed by scripts/install-deps";
    DaemonProcess d;
    ASSERT_TRUE(d.start()) << d.stderr_text();
    // The port is learned from what the daemon writes to stderr, so it stays empty until that line
    // appears, and the poll both fills and tests it.
    std::optional<std::uint16_t> relay;
    ASSERT_TRUE(eventually([&] { return (relay = krelo::testing::relay_port_in(d.stderr_text())).has_value(); }));

    // http://localhost:3000 (another port when 3000 is taken): an allowed origin.
    json::Value allowed = page_results("127.0.0.1", 3000, *relay, d.root() / "allowed");
    const json::Value* whoami = result_named(allowed, "whoami");
    ASSERT_TRUE(whoami) << json::to_compact(allowed);
    EXPECT_EQ(whoami->find("status")->as_u64(), 200u);
    auto identity = json::parse(text_of(whoami->find("body")));
    ASSERT_TRUE(identity && identity->is_object());
    EXPECT_TRUE(text_of(identity->find("machine_id")).starts_with("krm_"));
    const json::Value* health = result_named(allowed, "local-health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->find("status")->as_u64(), 200u);
    EXPECT_THAT(text_of(health->find("body")), HasSubstr("\"health\":{"));
    const json::Value* control = result_named(allowed, "control");
    ASSERT_TRUE(control);
    // Through the preflight to the daemon's handler, whose answer is 200.
    EXPECT_EQ(control->find("status")->as_u64(), 200u) << json::to_compact(*control);
    EXPECT_THAT(text_of(control->find("body")), HasSubstr("\"request_id\":\"req_page_1\""));

    // http://127.0.0.2:PORT is refused: the browser keeps every answer from the page.
    json::Value refused = page_results("127.0.0.2", 0, *relay, d.root() / "refused");
    for (const char* name : {"whoami", "local-health", "control"}) {
        const json::Value* r = result_named(refused, name);
        ASSERT_TRUE(r) << name;
        EXPECT_NE(r->find("failed"), nullptr) << name << ": " << json::to_compact(*r);
        EXPECT_EQ(r->find("status"), nullptr) << name;
    }
}

}  // namespace
