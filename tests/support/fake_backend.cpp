#include "support/fake_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "protocol/text.h"

namespace krelo::testing {
namespace {

using protocol::json::Value;

std::string lower(std::string_view s) { return protocol::text::ascii_lower(s); }

// One accepted connection as httplib reads and writes it. It keeps the bytes
// of the request being read, so the log can show headers exactly as sent, and
// it can be dropped: writes then fail and the socket is closed with a reset.
class ConnectionStream final : public httplib::Stream {
public:
    // The descriptor is borrowed: the stream does not close it, process_and_close_socket does.
    ConnectionStream(int fd, std::size_t number) : fd_(fd), number_(number) {}

    bool is_readable() const override { return !buffer_.empty() || wait(POLLIN, kTimeoutMs); }
    bool is_writable() const override { return !dropped && wait(POLLOUT, kTimeoutMs); }
    // Refills the buffer with one recv only when it is empty, then hands out at most `size` bytes.
    // Only bytes handed out enter `raw`, so the start of a following request that came in the same
    // recv stays in the buffer and out of the current request's log. Returns -1 on timeout and 0
    // when the peer has closed.
    ssize_t read(char* ptr, size_t size) override {
        if (buffer_.empty()) {
            if (!wait(POLLIN, kTimeoutMs)) return -1;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return n;
            buffer_.assign(chunk, static_cast<std::size_t>(n));
        }
        std::size_t n = std::min(size, buffer_.size());
        std::copy_n(buffer_.data(), n, ptr);
        raw.append(buffer_, 0, n);
        buffer_.erase(0, n);
        return static_cast<ssize_t>(n);
    }
    // May send fewer than `size` bytes and returns the count. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; without it SIGPIPE would end the test process.
    ssize_t write(const char* ptr, size_t size) override {
        if (dropped || !wait(POLLOUT, kTimeoutMs)) return -1;
        return ::send(fd_, ptr, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

    bool has_buffered() const { return !buffer_.empty(); }
    std::size_t number() const { return number_; }

    std::string raw;  // what httplib has read of the current request
    // Set by the answering code through current_connection. From then on nothing more is written,
    // and the connection loop closes with a reset instead of an orderly shutdown.
    bool dropped = false;

private:
    static constexpr int kTimeoutMs = 5000;
    // True only when the requested event itself is reported: a timeout, a poll error, or a hangup
    // or error flag alone gives false.
    bool wait(short events, int timeout_ms) const {
        pollfd p{fd_, events, 0};
        int n = ::poll(&p, 1, timeout_ms);
        return n > 0 && (p.revents & events) != 0;
    }
    // `get` is getpeername or getsockname, which share a signature. When it fails, `ip` and `port`
    // keep what the caller put there. The IPv4 address type fits because the server binds to
    // 127.0.0.1.
    template <class F>
    void address(F get, std::string& ip, int& port) const {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
        ip = text;
        port = ntohs(a.sin_port);
    }
    int fd_;
    std::size_t number_;
    std::string buffer_;
};

// The connection whose request the current thread is answering.
thread_local ConnectionStream* current_connection = nullptr;

// httplib's own connection loop cannot drop a connection without answering
// or log headers in their order; this one runs httplib's request handling on
// a stream of our own.
class Server final : public httplib::Server {
public:
    // Points at the flag in FakeBackend::Impl. It must be set before the server listens, since
    // wait_for_request reads through it without a null check.
    std::atomic<bool>* stopping = nullptr;
    // httplib listens with a backlog of 5: sixteen clients connecting at once
    // would see dropped SYNs and a second's retry.
    void widen_backlog() { ::listen(svr_sock_, 128); }

private:
    // Atomic because pool threads count their connections concurrently; the pre-increment makes
    // the first number 1.
    std::atomic<std::size_t> connections_{0};

    // Buffered bytes are checked first: they have already left the kernel, so poll would not
    // report them and a pipelined request would sit unanswered. The idle wait of 5000 ms is cut
    // into 50 ms polls, so a stop is noticed after about one slice. A peer's close also ends the
    // wait with true; the read that follows then returns 0.
    bool wait_for_request(int fd, const ConnectionStream& stream) const {
        if (stream.has_buffered()) return true;
        for (int waited = 0; waited < 5000 && !stopping->load(); waited += 50) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    // Runs on one pool thread for the connection's whole life, answering up to 100 requests in
    // turn. It ends early when no request comes, when httplib fails or asks to close, or when the
    // reply dropped the connection.
    bool process_and_close_socket(socket_t fd) override {
        // The head and the body go out as separate writes: without this each
        // answer would wait for the client's delayed acknowledgement.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ConnectionStream stream(fd, ++connections_);
        current_connection = &stream;
        for (int served = 0; served < 100 && wait_for_request(fd, stream); ++served) {
            // `raw` must hold one request only, or head_lines would find the first request's
            // headers again on a reused connection.
            stream.raw.clear();
            bool closed = false;
            bool ok = process_request(stream, false, closed, nullptr);
            if (!ok || closed || stream.dropped) break;
        }
        // The stream lives on this stack frame and the pool thread goes on to other connections,
        // so the pointer must not outlast it.
        current_connection = nullptr;
        if (stream.dropped) {
            // Linger switched on with zero seconds makes close discard unsent data and send RST,
            // so the client sees a reset and not a normal end of stream.
            linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        } else {
            ::shutdown(fd, SHUT_WR);
        }
        ::close(fd);
        return true;
    }
};

// Splits a request head into name and value pairs, keeping order, spelling and duplicates. For
// "GET / HTTP/1.1\r\nHost: a:80\r\n\r\n" the text is cut at the blank line, the first line break
// is found at 14, and the header starts at 16. Only the first colon splits, so the value is
// "a:80". Lines without a colon are skipped.
std::vector<std::pair<std::string, std::string>> head_lines(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    raw = raw.substr(0, raw.find("\r\n\r\n"));
    std::size_t at = raw.find("\r\n");  // past the request line
    while (at != std::string_view::npos) {
        at += 2;
        std::size_t end = raw.find("\r\n", at);
        std::string_view line = raw.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            out.emplace_back(std::string(line.substr(0, colon)), std::string(protocol::text::trim(line.substr(colon + 1))));
        at = end;
    }
    return out;
}

// A JSON null counts as an absent key, so a script can write null to keep a default.
const Value* member(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
}

// Values of the wrong type are mostly ignored and leave the default; only a non-object reply or an
// unknown `drop` text is an error. The body keys are applied in sequence, so body_size overrides
// body_json, which overrides body.
protocol::Result<FakeReply> reply_from(const Value& v) {
    if (!v.is_object()) return protocol::fail("a reply must be an object");
    FakeReply r;
    // Gives 0, meaning no wait, when the key is missing or is not an unsigned integer.
    auto ms = [](const Value* x) { return std::chrono::milliseconds(x && x->is_u64() ? x->as_u64() : 0); };
    if (const Value* x = member(v, "status"); x && x->is_u64()) r.status = static_cast<int>(x->as_u64());
    if (const Value* x = member(v, "body"); x && x->is_string()) r.body = x->as_string();
    if (const Value* x = member(v, "body_json")) r.body = protocol::json::to_compact(*x);
    if (const Value* x = member(v, "body_size"); x && x->is_u64()) r.body.assign(x->as_u64(), 'x');
    if (const Value* x = member(v, "content_type"); x && x->is_string()) r.content_type = x->as_string();
    if (const Value* x = member(v, "headers"); x && x->is_object())
        for (const auto& [name, value] : x->as_object())
            if (value.is_string()) r.headers.emplace_back(name, value.as_string());
    if (const Value* x = member(v, "redirect"); x && x->is_string()) {
        r.headers.emplace_back("Location", x->as_string());
        if (!member(v, "status")) r.status = 302;
    }
    if (const Value* x = member(v, "gzip"); x && x->is_bool()) r.gzip = x->as_bool();
    r.stall_before_headers = ms(member(v, "stall_before_headers_ms"));
    if (const Value* x = member(v, "stall_after_bytes"); x && x->is_u64()) r.stall_after_bytes = x->as_u64();
    r.stall = ms(member(v, "stall_ms"));
    r.trickle = ms(member(v, "trickle_ms"));
    if (const Value* x = member(v, "drop"); x && x->is_string()) {
        if (x->as_string() == "before_headers") r.drop = FakeReply::Drop::BeforeHeaders;
        else if (x->as_string() == "mid_body") r.drop = FakeReply::Drop::MidBody;
        else return protocol::fail("drop is \"before_headers\" or \"mid_body\"");
    }
    return r;
}

}  // namespace

// Binding with port 0 lets the kernel pick a free port, and getsockname reads back which one. The
// socket never listens and is closed before the number is returned.
int closed_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

FakeReply FakeReply::json(std::string body, int status) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

FakeReply FakeReply::text(std::string body, int status) {
    FakeReply r = json(std::move(body), status);
    r.content_type = "text/plain";
    return r;
}

FakeReply FakeReply::redirect(std::string location, int status) {
    FakeReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    r.content_type = "text/plain";
    return r;
}

FakeReply FakeReply::sized(std::size_t bytes, int status, char fill) {
    return text(std::string(bytes, fill), status);
}

// Changes only the delay of the reply it is given, so a stall can be combined with a drop, a
// trickle or another status.
FakeReply FakeReply::stalled(std::chrono::milliseconds before_headers, FakeReply then) {
    then.stall_before_headers = before_headers;
    return then;
}

// The body must not be empty, because answer() returns before the cut logic for an empty one. With
// MidBody, 24 of these 49 bytes go out before the reset.
FakeReply FakeReply::dropped(Drop where) {
    FakeReply r = json(R"({"dropped":"this body is cut off before its end"})");
    r.drop = where;
    return r;
}

// Adding 16 to the window bits of 15 makes zlib write a gzip wrapper instead of its own. The
// output is sized from deflateBound up front so that a single deflate call with Z_FINISH can
// complete, and is then trimmed to the bytes produced. The input length must fit zlib's uInt.
std::string gzip_bytes(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The pointer refers into this entry's headers, so it is valid only while the entry lives and its
// headers are unchanged. Keep the vector from requests() in a variable before using it.
const std::string* LoggedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (protocol::text::ascii_iequals(n, name)) return &v;
    return nullptr;
}

std::vector<std::string> LoggedRequest::header_names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(lower(h.first));
    return out;
}

// Headers become an array of pairs, since an object would not suit repeated names. The body is
// made valid UTF-8 for the JSON text, which can alter binary data; the in-memory entry keeps the
// exact bytes.
Value LoggedRequest::to_value() const {
    Value v = Value::object();
    v.push("method", method);
    v.push("path", path);
    v.push("query", query);
    Value list = Value::array();
    for (const auto& [name, value] : headers) list.as_array().push_back(Value(protocol::json::Array{name, value}));
    v.push("headers", std::move(list));
    v.push("body", protocol::text::lossy_utf8(body));
    v.push("connection", std::uint64_t{connection});
    return v;
}

// `mutex` guards the routes, the log and the log file. `stopping` is atomic because the connection
// loop reads it without that lock.
struct FakeBackend::Impl {
    Server server;
    std::thread thread;
    int port = 0;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Method and path map to the list of replies and the index of the next one to give.
    std::map<std::pair<std::string, std::string>, std::pair<std::vector<FakeReply>, std::size_t>> routes;
    std::vector<LoggedRequest> log;
    std::optional<std::ofstream> log_file;

    // False when the backend stops during the wait.
    bool pause(std::chrono::milliseconds d) {
        if (d.count() <= 0) return !stopping;
        std::unique_lock lock(mutex);
        // record() notifies the same condition variable, so the predicate is needed to keep a
        // stalled reply asleep when another request arrives. wait_for returns the predicate's
        // value: true means stopping, hence the negation.
        return !changed.wait_for(lock, d, [&] { return stopping.load(); });
    }

    // Returns a copy, so the lock is not held while the reply stalls and the route can be replaced
    // meanwhile. An empty list is treated as no route, which also keeps size() - 1 from wrapping
    // around.
    FakeReply next_reply(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = routes.find({method, path});
        if (it == routes.end() || it->second.first.empty())
            return FakeReply::json(R"({"error":"not_found","message":"no scripted route"})", 404);
        auto& [replies, next] = it->second;
        // With two replies, `next` goes 0, 1, 2 and then stays at 2, while the index used is 0, 1,
        // 1, 1: the last reply repeats.
        FakeReply r = replies[std::min(next, replies.size() - 1)];
        if (next < replies.size()) ++next;
        return r;
    }

    // The path as sent: percent-encoding is kept, so tests see the wire form.
    static std::string raw_path(const httplib::Request& req) { return req.target.substr(0, req.target.find('?')); }

    void record(const httplib::Request& req) {
        LoggedRequest entry;
        entry.method = req.method;
        auto q = req.target.find('?');
        entry.path = raw_path(req);
        if (q != std::string::npos) entry.query = req.target.substr(q + 1);
        entry.body = req.body;
        if (current_connection != nullptr) {
            entry.headers = head_lines(current_connection->raw);
            entry.connection = current_connection->number();
            // httplib takes a multipart body apart into its parts: the log
            // keeps the bytes as they came.
            const std::string& raw = current_connection->raw;
            if (req.is_multipart_form_data() && entry.body.empty())
                if (auto head_end = raw.find("\r\n\r\n"); head_end != std::string::npos) entry.body = raw.substr(head_end + 4);
        }
        // The file line and the memory entry are written under one lock, so both logs have the
        // same order. The line is written before the entry is moved away, and flushed so that
        // another process can read it at once.
        std::lock_guard lock(mutex);
        if (log_file) {
            *log_file << protocol::json::to_compact(entry.to_value()) << '\n';
            log_file->flush();
        }
        log.push_back(std::move(entry));
        changed.notify_all();
    }

    // Recording comes first, so a request that is then stalled or dropped is already visible to
    // wait_for_requests.
    void answer(const httplib::Request& req, httplib::Response& res) {
        record(req);
        FakeReply reply = next_reply(req.method, raw_path(req));
        if (!pause(reply.stall_before_headers)) return;
        if (reply.drop == FakeReply::Drop::BeforeHeaders) {
            // httplib will still try to send a response after this handler returns; the mark makes
            // those writes fail, so no byte of the answer leaves.
            if (current_connection != nullptr) current_connection->dropped = true;
            return;
        }
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        // Shared ownership, because httplib calls the content provider after this function has
        // returned.
        auto body = std::make_shared<std::string>(reply.gzip ? gzip_bytes(reply.body) : reply.body);
        if (reply.gzip) res.set_header("Content-Encoding", "gzip");
        if (body->empty()) {
            // httplib sends no length for an empty provider; an empty body has nothing to misbehave with.
            res.set_content("", reply.content_type);
            return;
        }
        // The default is the end of the body, an offset at which httplib no longer asks for data,
        // so there is no pause. An explicit stall_after_bytes also moves the point of a mid-body
        // drop, and is capped at the body size.
        std::size_t pause_at = body->size();
        if (reply.stall_after_bytes) pause_at = std::min(*reply.stall_after_bytes, body->size());
        else if (reply.drop == FakeReply::Drop::MidBody) pause_at = body->size() / 2;
        // Held through a pointer because the lambda's own captures are const, while this flag must
        // change between calls.
        auto paused = std::make_shared<bool>(false);
        res.set_content_provider(
            body->size(), reply.content_type,
            [this, body, reply, pause_at, paused](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // Reached at exactly `pause_at`, since no earlier chunk crosses it. A drop wins
                // over a stall, and returning false ends the response.
                if (offset == pause_at && !*paused) {
                    *paused = true;
                    if (reply.drop == FakeReply::Drop::MidBody) {
                        if (current_connection != nullptr) current_connection->dropped = true;
                        return false;
                    }
                    if (!pause(reply.stall)) return false;
                }
                // Before the pause a chunk ends at `pause_at` at the latest. For a body of 100000
                // bytes and a pause at 70000, the chunks are 65536 and 4464, then comes the pause,
                // then 30000.
                std::size_t end = offset < pause_at && !*paused ? pause_at : body->size();
                std::size_t n = std::min<std::size_t>(end - offset, 64 * 1024);
                // The wait comes before each byte, the first included: 3 bytes at 200 ms take at
                // least 600 ms.
                if (reply.trickle.count() > 0) {
                    if (!pause(reply.trickle)) return false;
                    n = 1;
                }
                return sink.write(body->data() + offset, n);
            });
    }
};

// The order matters: the stop flag, thread pool and handlers are set before serving begins, and
// the port is bound before the thread starts so port() is known. The final loop returns only once
// the server is running, so callers can connect straight away.
FakeBackend::FakeBackend(std::optional<std::filesystem::path> log_path) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    // Append mode keeps the lines of earlier runs.
    if (log_path) d.log_file.emplace(*log_path, std::ios::app);
    d.server.stopping = &d.stopping;
    // The relay runs up to 16 connections at once; some of them may stall.
    d.server.new_task_queue = [] { return new httplib::ThreadPool(40); };
    // Capturing the Impl by reference works because it stays at one heap address and the
    // destructor joins the server thread before it is freed.
    auto handler = [&d](const httplib::Request& req, httplib::Response& res) { d.answer(req, res); };
    d.server.Get(".*", handler);
    d.server.Post(".*", handler);
    d.server.Put(".*", handler);
    d.server.Patch(".*", handler);
    d.server.Delete(".*", handler);
    d.server.Options(".*", handler);
    // Answers go out at once, as a real server's do: without this, a client
    // that keeps its connection open waits on Nagle and delayed ACKs.
    d.server.set_tcp_nodelay(true);
    d.port = d.server.bind_to_any_port("127.0.0.1");
    d.server.widen_backlog();
    d.thread = std::thread([&d] { d.server.listen_after_bind(); });
    while (!d.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBackend::~FakeBackend() {
    {
        // The flag is set under the mutex so that a pause() between testing it and going to sleep
        // cannot miss the notification. Waking the stalled replies before stop() and join() keeps
        // shutdown from waiting out their full delays.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server.stop();
    impl_->thread.join();
}

int FakeBackend::port() const { return impl_->port; }
std::string FakeBackend::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string FakeBackend::url(std::string_view path_and_query) const { return base_url() + std::string(path_and_query); }

void FakeBackend::route(std::string method, std::string path, FakeReply reply) {
    route(std::move(method), std::move(path), std::vector<FakeReply>{std::move(reply)});
}

// Also sets the position back to the first reply. An answer already in progress keeps its own copy
// of the old reply.
void FakeBackend::route(std::string method, std::string path, std::vector<FakeReply> replies) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{std::move(method), std::move(path)}] = {std::move(replies), 0};
}

// Keys of a reply: status, body (text), body_json (any value, sent compact),
// body_size (that many "x"), content_type, headers (object of texts),
// redirect (a Location; status 302 unless given), gzip, stall_before_headers_ms,
// drop ("before_headers" or "mid_body"), stall_after_bytes, stall_ms, trickle_ms.
protocol::Status FakeBackend::load_script(std::string_view json_text) {
    KRELO_TRY(Value script, protocol::json::parse(json_text));
    const Value* routes = script.is_object() ? script.find("routes") : nullptr;
    if (routes == nullptr || !routes->is_array()) return protocol::fail("a script is {\"routes\":[...]}");
    // Routes take effect as they are read, so an error leaves the earlier ones installed; the
    // failing route itself is not touched. An empty reply list is accepted and is answered like a
    // missing route.
    for (const Value& r : routes->as_array()) {
        const Value* method = r.is_object() ? r.find("method") : nullptr;
        const Value* path = r.is_object() ? r.find("path") : nullptr;
        const Value* replies = r.is_object() ? r.find("replies") : nullptr;
        if (!method || !method->is_string() || !path || !path->is_string() || !replies || !replies->is_array())
            return protocol::fail("a route has a method, a path and a list of replies");
        std::vector<FakeReply> list;
        for (const Value& reply : replies->as_array()) {
            KRELO_TRY(FakeReply parsed, reply_from(reply));
            list.push_back(std::move(parsed));
        }
        route(method->as_string(), path->as_string(), std::move(list));
    }
    return {};
}

// Returns a copy taken under the lock, so callers can walk it while more requests arrive.
std::vector<LoggedRequest> FakeBackend::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Takes no lock itself: requests() does, and the mutex is not recursive. Entries are moved out of
// that temporary copy, leaving the log intact.
std::vector<LoggedRequest> FakeBackend::requests(std::string_view method, std::string_view path) const {
    std::vector<LoggedRequest> out;
    for (auto& r : requests())
        if (r.method == method && r.path == path) out.push_back(std::move(r));
    return out;
}

// Counts what the log holds now, so clear_requests() starts the count again. An entry appears
// before its reply is sent, so true does not mean the answers have gone out. False means the
// timeout passed first.
bool FakeBackend::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

// Empties only the memory log; the log file, the connection numbers and each route's position stay
// as they are.
void FakeBackend::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

}  // namespace krelo::testing
