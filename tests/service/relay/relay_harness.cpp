/*
 * Gives the relay tests a plain socket client, gzip and token helpers, a server for page origins,
 * and a harness that runs a real relay inside the test process. The client works on raw bytes: a
 * request is built as text, sent over loopback and the reply parsed without an HTTP library, so
 * tests can send malformed or partial input. The harness first points the environment at a fresh
 * directory and a backend, then starts the relay with a control callback that records requests and
 * returns a canned answer. Relay threads call that callback, so the data it shares with the test
 * is behind a mutex, and the relay must be stopped before the harness goes away.
 */
#include "relay_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "krelo-core/account_store.h"
#include "krelo-core/token_store.h"
#include "krelo-service/relay/relay_forward.h"
#include "protocol/json/reader.h"
#include "protocol/text.h"

namespace krelo::testing {

namespace fs = std::filesystem;

// Finds the first header of that name, ignoring case. The pointer leads into this reply and is
// valid only as long as it is; null means the header was absent, while an empty value gives a
// pointer to "".
const std::string* RelayReply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (protocol::text::ascii_iequals(n, name)) return &v;
    return nullptr;
}

// Keeps the order and any duplicates as received, so tests can compare the exact header list.
std::vector<std::string> RelayReply::header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
}

// A body that isn't JSON gives a null Value, which is why `error` and `message` test for an object
// before they look up a field.
protocol::json::Value RelayReply::json() const {
    auto v = protocol::json::parse(body);
    return v ? *v : protocol::json::Value();
}

std::string RelayReply::error() const {
    auto v = json();
    const auto* e = v.is_object() ? v.find("error") : nullptr;
    // The placeholder makes a failed comparison readable and can't be mistaken for an empty error
    // string.
    return e && e->is_string() ? e->as_string() : std::string("<no error>");
}

std::string RelayReply::message() const {
    auto v = json();
    const auto* m = v.is_object() ? v.find("message") : nullptr;
    return m && m->is_string() ? m->as_string() : std::string("<no message>");
}

// Splits a complete raw reply into status line, headers and body. Without a blank line after the
// head the default reply is returned. The body is everything after the head as it came, with no
// chunk decoding.
RelayReply parse_reply(const std::string& raw) {
    RelayReply reply;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return reply;
    std::string_view head(raw.data(), head_end);
    auto line_end = head.find("\r\n");
    reply.status_line = std::string(head.substr(0, line_end));
    // "HTTP/1.1 " takes nine characters and the status three more, hence the minimum of 12 and the
    // offset of 9.
    if (reply.status_line.size() >= 12) reply.status = std::atoi(reply.status_line.c_str() + 9);
    // The final header has no line end within `head`, so `line_end` becomes npos while that line
    // is still handled, and the loop ends after it. `substr` with npos takes the rest.
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        auto colon = line.find(": ");
        if (colon != std::string_view::npos)
            reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    reply.body = raw.substr(head_end + 4);
    return reply;
}

// The caller owns the returned descriptor and has to close it; -1 means nobody accepted the
// connection.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a closed peer into an error return; otherwise SIGPIPE would end the test process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Returns whatever arrived up to the peer's close. An error or a receive timeout ends it the same
// way, so a short result doesn't tell which it was.
std::string read_until_close(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Reads a reply on a connection that stays open, where waiting for the close would hang. It stops
// once the head and Content-Length bytes of body are there, and returns an empty string if the
// connection ends or times out earlier.
std::string read_one_reply(int fd) {
    std::string out;
    char buffer[16384];
    for (;;) {
        auto head_end = out.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            static const std::regex length("\r\nContent-Length: ([0-9]+)\r\n", std::regex::icase);
            std::smatch m;
            // The two extra characters keep the line end of the last header, which the pattern
            // needs to match a Content-Length standing last.
            std::string head = out.substr(0, head_end + 2);
            // A reply without Content-Length is taken to have no body.
            std::size_t body = std::regex_search(head, m, length) ? std::stoul(m[1]) : 0;
            if (out.size() >= head_end + 4 + body) return out;
        }
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return {};
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
    // 1500 ms becomes 1 second and 500000 microseconds. A timeout of zero would mean waiting
    // without limit.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

RelayReply relay_exchange(std::uint16_t port, std::string_view request, bool half_close) {
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    // A failed send doesn't end the exchange: the relay may answer and close before it has read
    // the whole request, and that answer is still read.
    send_all(fd, request);
    // Ends the sending side only, so the relay sees the end of input while the reply can still
    // come back.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string raw = read_until_close(fd);
    ::close(fd);
    return parse_reply(raw);
}

std::string http_request(std::string_view method, std::string_view path, std::uint16_t port,
                         const std::vector<std::string>& header_lines, std::string_view body) {
    std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\n";
    for (const auto& line : header_lines) r += line + "\r\n";
    // An empty POST states "Content-Length: 0" explicitly; other methods without a body get no
    // such line. A test that wants a wrong or missing length has to write its request itself.
    if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n";
    r += body;
    return r;
}

std::string gunzip(const std::string& data) {
    z_stream z{};
    // 31 is the largest window, 15, plus 16, which makes zlib accept the gzip format only.
    inflateInit2(&z, 31);
    std::string out;
    char buffer[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    // Each round empties the output buffer, so the result may be any size. Input that is cut short
    // ends the loop with a buffer error once no progress is possible, and bad data ends it with a
    // data error; both give the placeholder below.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : std::string("<not gzip>");
}

std::optional<std::uint16_t> relay_port_in(const std::string& log) {
    std::smatch m;
    // The newline is part of the pattern so that a half-written line doesn't match: without it
    // 43180 could be read as 431 while the log is still growing.
    static const std::regex line("serving local OTLP relay at http://127\\.0\\.0\\.1:([0-9]+)\n");
    if (!std::regex_search(log, m, line)) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

std::string relay_token_with_exp(std::optional<std::int64_t> exp_seconds, std::string_view id) {
    // Without an expiry the token has no dots, so there is no payload segment to read one from.
    if (!exp_seconds) return "opaque-" + std::string(id);
    // Three segments as in a JWT, with a signature that is only a filler. The id goes into the
    // payload, so tokens with the same expiry still differ.
    return base64url_unpadded(R"({"alg":"none"})") + "." +
           base64url_unpadded(R"({"sub":")" + std::string(id) + R"(","exp":)" + std::to_string(*exp_seconds) + "}") +
           ".sig";
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

// A listening socket on `address`:`port`; -1 when any step fails. Only
// system calls: it also runs in a forked child.
int listen_on(const char* address, std::uint16_t port, bool v6_only) {
    // One zeroed buffer large enough for both address families. IPv4 is tried first and IPv6 next;
    // text that is neither returns -1 before a socket is opened.
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return -1;
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int only_v6 = v6_only ? 1 : 0;  // otherwise "::" takes IPv4 connections too
    // The option has to be set before `bind`, which is when the socket claims its addresses.
    if (storage.ss_family == AF_INET6 &&
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6) != 0) {
        ::close(fd);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Tells which port the kernel chose when 0 was asked for; 0 as a result means the lookup failed.
std::uint16_t local_port(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
    return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

}  // namespace

// For ThisUser the socket is opened in this process. Otherwise a child gives up its identity and
// listens under user id 65534, so the port belongs to another user; this needs the right to change
// ids.
PageServer::PageServer(Owner owner, std::string address, std::uint16_t port, bool v6_only) {
    if (owner == Owner::ThisUser) {
        fd_ = listen_on(address.c_str(), port, v6_only);
        if (fd_ >= 0) port_ = local_port(fd_);
        return;
    }
    // `ready` brings the child's port to the parent. `hold` carries no data: the parent keeps its
    // write end open for as long as the child should live.
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    child_ = ::fork();
    if (child_ == 0) {
        // Nothing of the test's (the relay's socket, clients) stays open in
        // the child, which outlives them.
        const int keep_a = std::min(ready[1], hold[0]), keep_b = std::max(ready[1], hold[0]);
        ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep_a - 1), 0u);
        ::syscall(SYS_close_range, static_cast<unsigned>(keep_a + 1), static_cast<unsigned>(keep_b - 1), 0u);
        ::syscall(SYS_close_range, static_cast<unsigned>(keep_b + 1), ~0u, 0u);
        // Stays 0 if changing the ids or listening fails, and is sent all the same, so the parent
        // gets an answer either way.
        std::uint16_t bound = 0;
        // The group goes first, because after `setuid` the process would no longer be allowed to
        // change it.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            const int fd = listen_on(address.c_str(), port, v6_only);
            if (fd >= 0) bound = local_port(fd);
        }
        (void)!::write(ready[1], &bound, sizeof bound);
        char byte;
        // Nothing is ever written, so the read returns 0 when the parent closes its end or dies. A
        // signal merely restarts it. The child's own copy of the write end had to be closed above,
        // or that end would never come.
        while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    std::uint16_t bound = 0;
    // With the parent's copy of the write end closed, a child that died early makes this read
    // return 0 and not block. `port_` is then left as it was.
    if (child_ > 0 && ::read(ready[0], &bound, sizeof bound) == static_cast<ssize_t>(sizeof bound)) port_ = bound;
    ::close(ready[0]);
}

PageServer::~PageServer() {
    if (fd_ >= 0) ::close(fd_);
    // Closing `hold_` is what lets the child exit, so it must come before `waitpid`, which would
    // otherwise wait forever.
    if (hold_ >= 0) ::close(hold_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
}

std::string PageServer::origin(std::string_view scheme, std::string_view host) const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port_);
}

RelayHarness::RelayHarness(Options options)
    : daemon(
          [] {
              protocol::MachineIdentity m;
              m.machine_id = "krm_0123456789abcdef0123456789abcdef";
              m.installation_id = "kri_0123456789abcdef0123456789abcdef";
              m.display_name = "Test Mac";
              m.hostname = "test-mac";
              return m;
          }(),
          "control-t0ken", "2026-01-01T00:00:00Z") {
    std::string pattern = (fs::path(std::getenv("HOME")) / "relay-XXXXXX").string();
    // `mkdtemp` replaces the X characters in `pattern` itself, so it needs a writable string. HOME
    // must be set.
    support_ = ::mkdtemp(pattern.data());
    // The environment has to be complete before the relay is started below, as its support files,
    // secrets and backend URL are all directed through it.
    env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (support_ / "support").string());
    env.set("KRELO_SERVICE_SECRET_FALLBACK_DIR", (support_ / "secrets").string());
    fs::create_directories(support_ / "support");
    if (options.backend) {
        backend = std::make_unique<FakeBackend>();
        env.set("KRELO_API_BASE_URL", backend->base_url());
    } else {
        // Without a backend the URL points at a closed port, so a forward fails at once and can't
        // reach a real server.
        env.set("KRELO_API_BASE_URL", "http://127.0.0.1:" + std::to_string(closed_loopback_port()));
    }
    // The cache belongs to the process, and a token left by an earlier test would hide the fetch
    // this one expects.
    service::clear_relay_token_cache();
    service::RelayOptions relay_options;
    relay_options.candidate_ports = options.candidate_ports;
    relay_options.io_timeout = options.io_timeout;
    relay_options.request_timeout = options.request_timeout;
    relay_options.answer_timeout = options.answer_timeout;
    relay_options.min_transfer_rate = options.min_transfer_rate;
    relay_options.linger_budget = options.linger_budget;
    relay_options.spare_window = options.spare_window;
    relay_options.accept = std::move(options.accept);
    relay_options.peer_owner = std::move(options.peer_owner);
    relay_options.listener_owners = std::move(options.listener_owners);
    // Called on the relay's threads and bound to `this`, so the harness must stay where it is
    // while the relay runs. The lock covers both the record and the answer.
    relay_options.control = [this](protocol::LocalControlRequest request) {
        std::lock_guard lock(mutex_);
        control_requests_.push_back(std::move(request));
        return control_answer_;
    };
    auto started = service::spawn_local_otlp_relay(daemon, std::move(relay_options));
    // A failed start doesn't throw: `relay` stays empty and `start_error` says why, so tests
    // assert on `relay` first.
    if (started) relay.emplace(std::move(*started));
    else start_error = started.error();
}

// Stops the relay while the mutex and the canned answer its callback uses still exist, since
// members are destroyed only after this body.
RelayHarness::~RelayHarness() { stop(); }

// Does nothing if the relay never started. `relay` stays set afterwards, so the destructor calls
// `stop` on it again when a test has already done so.
void RelayHarness::stop() {
    if (!relay) return;
    relay->stop();
    // Until the last worker has left: one that has just accepted holds no slot
    // yet, and must not still be serving when the test's process ends.
    eventually([&] { return relay->listen_fd() < 0 && relay->active_connections() == 0; },
               std::chrono::seconds(60));
}

void RelayHarness::write_device(const std::string& device_id, const std::string& secret) {
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the secret is saved. The secret goes to the secret store and not into device.json.
    std::ofstream(support_ / "support" / "device.json")
        << R"({"device_id":")" << device_id << R"(","machine_id":"krm_0123456789abcdef0123456789abcdef",)"
        << R"("sources":["codex","claude_code"]})";
    (void)core::KeychainSecretStore(core::kRelayDeviceSecretAccount).save(secret);
}

void RelayHarness::remove_device() {
    std::error_code ec;
    // The error code form doesn't throw when the file is already gone. The stored secret is left
    // in place.
    fs::remove(support_ / "support" / "device.json", ec);
}

void RelayHarness::script_tokens(std::vector<FakeReply> replies, const std::string& device_id) {
    // Needs a harness with a backend. `device_id` must match the one given to `write_device`,
    // because it is part of the path the relay asks.
    backend->route("POST", "/api/v1/telemetry/devices/" + device_id + "/relay-token", std::move(replies));
}

std::vector<protocol::LocalControlRequest> RelayHarness::control_requests() const {
    // Returns a copy made under the lock, so the caller can look through it while relay threads
    // add more.
    std::lock_guard lock(mutex_);
    return control_requests_;
}

void RelayHarness::set_control_answer(std::string answer) {
    // Parsed before the lock is taken, so a relay thread in the callback isn't held up by it.
    auto read = protocol::read_local_control_response(answer);
    if (!read) {
        // A canned answer the daemon could never give is a fault of the test.
        std::fprintf(stderr, "set_control_answer: %s\n", read.error().message().c_str());
        std::abort();
    }
    std::lock_guard lock(mutex_);
    control_answer_ = std::move(*read);
}

}  // namespace krelo::testing
