// A relay started in-process on a free loopback port, with its own support
// directory (device binding, device secret) and, when asked, a fake backend
// behind it; raw-socket clients and a reader of the relay's replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krelo-service/relay/otlp_relay.h"
#include "protocol/json/value.h"
#include "support/base64url_encode.h"
#include "support/eventually.h"
#include "support/fake_backend.h"
#include "support/scoped_env.h"

namespace krelo::testing {

struct RelayReply {
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;

    const std::string* header(std::string_view name) const;  // ASCII case-insensitive
    std::vector<std::string> header_names() const;
    protocol::json::Value json() const;  // null when the body is not JSON
    // The relay error body's "error" and "message".
    std::string error() const;
    std::string message() const;
};

// Splits raw reply bytes; status 0 when there is no head.
RelayReply parse_reply(const std::string& raw);

int connect_loopback(std::uint16_t port);
bool send_all(int fd, std::string_view bytes);
// Reads until the peer closes (or a read fails).
std::string read_until_close(int fd);
// Reads one reply, head and Content-Length bytes, without waiting for the
// close; empty when the stream ends or fails first.
std::string read_one_reply(int fd);
// Applies a read time-out to a client socket, so that a test whose relay
// never answers fails instead of hanging.
void set_receive_timeout(int fd, std::chrono::milliseconds timeout);
// One exchange on a fresh connection: writes `request` (half-closing after it
// when asked) and reads the whole reply.
RelayReply relay_exchange(std::uint16_t port, std::string_view request, bool half_close = false);
// A GET/POST/... with a Host header of this relay and the extra header lines.
std::string http_request(std::string_view method, std::string_view path, std::uint16_t port,
                         const std::vector<std::string>& header_lines = {}, std::string_view body = {});

// The port of the daemon's line "serving local OTLP relay at http://127.0.0.1:PORT".
std::optional<std::uint16_t> relay_port_in(const std::string& log);

// "x.<base64url(payload)>.sig", the payload {"exp":exp} (or none: one segment).
std::string relay_token_with_exp(std::optional<std::int64_t> exp_seconds, std::string_view id = "t");
// The decoding of gzip_bytes (fake_backend.h); "<not gzip>" for anything else.
std::string gunzip(const std::string& data);
std::int64_t now_seconds();

// A socket listening on a loopback port, standing for the server of a page in
// the user's browser: this user's, or one of another account's (uid 65534: a
// child process that drops to it, listens, and reports its port through a
// pipe; it ends with this object).
class PageServer {
public:
    enum class Owner { ThisUser, OtherUser };
    // `address`: "127.0.0.1", "0.0.0.0", "::1" or "::" (which also takes IPv4
    // connections unless `v6_only`: IPV6_V6ONLY); port 0: a free one.
    explicit PageServer(Owner owner = Owner::ThisUser, std::string address = "127.0.0.1", std::uint16_t port = 0,
                        bool v6_only = false);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // 0 when it could not listen.
    std::uint16_t port() const { return port_; }
    // "{scheme}://{host}:{port}"
    std::string origin(std::string_view scheme = "http", std::string_view host = "localhost") const;

private:
    int fd_ = -1;
    pid_t child_ = -1;
    int hold_ = -1;  // the child lives until this pipe closes
    std::uint16_t port_ = 0;
};

class RelayHarness {
public:
    struct Options {
        bool backend = true;
        std::chrono::milliseconds io_timeout = service::kRelayIoTimeout;
        std::chrono::milliseconds request_timeout = service::kRelayRequestTimeout;
        std::chrono::milliseconds answer_timeout = service::kRelayAnswerTimeout;
        std::uint64_t min_transfer_rate = service::kRelayMinTransferRate;
        std::chrono::milliseconds linger_budget = service::kRelayLingerBudget;
        std::chrono::milliseconds spare_window{0};
        std::vector<std::uint16_t> candidate_ports{0};
        std::function<int(int)> accept = nullptr;
        std::function<protocol::Result<uid_t>(int)> peer_owner = nullptr;
        service::ListenerOwnersLookup listener_owners = nullptr;
    };
    RelayHarness() : RelayHarness(Options{}) {}
    explicit RelayHarness(Options options);
    ~RelayHarness();

    std::uint16_t port() const { return relay->port(); }
    const std::filesystem::path& support_dir() const { return support_; }
    // device.json and the relay device secret.
    void write_device(const std::string& device_id = "dev-1", const std::string& secret = "device-s3cret");
    void remove_device();
    // The relay-token route answers these replies in turn (the last repeats).
    void script_tokens(std::vector<FakeReply> replies, const std::string& device_id = "dev-1");
    // The control requests the injected handler saw.
    std::vector<protocol::LocalControlRequest> control_requests() const;
    // What the injected handler answers, as the response's compact text.
    void set_control_answer(std::string answer);
    // Stops the listener and waits until no worker is left.
    void stop();

    ScopedEnv env;
    std::unique_ptr<FakeBackend> backend;
    service::LocalDaemon daemon;
    std::optional<service::RelayListener> relay;
    protocol::Error start_error{""};

private:
    std::filesystem::path support_;
    mutable std::mutex mutex_;
    std::vector<protocol::LocalControlRequest> control_requests_;
    protocol::LocalControlResponse control_answer_;
};

}  // namespace krelo::testing
