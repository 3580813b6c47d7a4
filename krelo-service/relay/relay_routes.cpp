#include "krelo-service/relay/relay_routes.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <variant>

#include "krelo-core/platform/peer_credentials.h"
#include "krelo-service/health/relay_device_credentials.h"
#include "krelo-service/health/relay_endpoint.h"
#include "krelo-service/relay/relay_forward.h"
#include "protocol/control_request.h"
#include "protocol/json/reader.h"
#include "protocol/text.h"

#ifndef KRELO_WEB_HOST
#define KRELO_WEB_HOST "app.krelo.dev"
#endif

namespace krelo::service {
namespace {

namespace text = protocol::text;
using protocol::Status;
using protocol::json::Value;

struct BrowserRoute {
    std::string_view methods;
    std::string_view handler_method;
    std::string_view forbidden;
    std::string_view unsupported;
    Status (*handler)(RelayConnection&, const RelayHttpRequest&, const RelayContext&, const RelayHeaders&);
    bool takes_body;  // the handler reads the request's body
};

// The body, for a route that takes it, once every check that can refuse the
// request without its body has passed. Read before routing already, unless
// the client waits for "100 Continue": then it is told so now, and the body
// read after. A body that cannot be read is answered 400, as any failure of
// the reader. Nullopt when the body is in; otherwise the exchange's outcome.
std::optional<Status> take_body(RelayConnection& connection, RelayHttpRequest& request) {
    if (!request.body_pending()) return std::nullopt;
    if (request.expects_continue) {
        if (Status sent = write_continue(connection); !sent) return sent;
    }
    if (auto read = read_relay_request_body(connection, request); !read)
        return write_relay_error(connection, 400, "bad_request", read.error().message);
    return std::nullopt;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool name_with_port(std::string_view value, std::string_view name) {
    if (value == name) return true;
    return value.size() > name.size() + 1 && value.starts_with(name) && value[name.size()] == ':' &&
           all_digits(value.substr(name.size() + 1));
}

// Agents' exporters, the daemon's own checks and the pages the browser routes
// admit all name the relay by its loopback address. Any other Host (or none)
// is a page that reached the relay under a name of its own (DNS rebinding).
bool names_loopback_host(const RelayHttpRequest& request) {
    const std::string* host = request.header("host");
    return host != nullptr && is_loopback_host_header(*host);
}

// How long a listener lookup that meets a shortage is asked again: 200
// pauses of 100 ms, the relay's read time-out.
constexpr int kListenerLookupPauses = 200;

constexpr std::string_view kHealthForbidden = "Origin is not allowed for local Krelo health";
constexpr std::string_view kTelemetryForbidden = "Origin is not allowed for local Krelo telemetry";

Status control_route(RelayConnection& connection, const RelayHttpRequest& request, const RelayContext& context,
                     const RelayHeaders& cors) {
    // The request id stays in the body, which outlives the answer.
    auto parsed = protocol::read_local_control_request_in_place(request.body);
    if (!parsed)
        return write_relay_error(connection, 400, "bad_request",
                                 "Invalid local control request: " + parsed.error().message(), cors);
    if (!std::holds_alternative<protocol::command::TelemetryControl>(parsed->request.command))
        return write_relay_error(connection, 400, "unsupported_command",
                                 "Browser local control only accepts telemetry_control", cors);
    if (!context.control)
        return write_relay_error(connection, 503, "unavailable", "Local control is not available", cors);
    // The request read above is the one handled; the answer is written once,
    // in sorted order, its id straight from the body.
    const protocol::LocalControlResponse answer = context.control(std::move(parsed->request));
    return write_raw_response_with_headers(
        connection, 200, "application/json",
        protocol::local_control_response_text(answer, protocol::ResponseForm::Sorted, parsed->request_id_token).str(),
        cors);
}

Status whoami_route(RelayConnection& connection, const RelayHttpRequest&, const RelayContext& context,
                    const RelayHeaders& cors) {
    auto machine = context.daemon.machine_for_trusted_client();
    if (!machine) return write_relay_error(connection, 503, "unavailable", "Machine identity is not available", cors);
    Value body = Value::object();
    body.push("machine_id", machine->machine_id);
    body.push("machine_name", machine->display_name);
    return write_json_response_with_headers(connection, 200, body, cors);
}

Status local_health_route(RelayConnection& connection, const RelayHttpRequest&, const RelayContext& context,
                          const RelayHeaders& cors) {
    auto status = context.daemon.status_for_authorized_client();
    if (!status || !status->canonical_health)
        return write_relay_error(connection, 503, "unavailable", "Local health is not available", cors);
    protocol::LocalMachineHealthV1& health = *status->canonical_health;
    health.org_id.reset();
    health.user_id.reset();
    Value body = Value::object();
    body.push("health", protocol::to_value(health));
    body.push("machine_id", status->machine.machine_id);
    body.push("machine_name", status->machine.display_name);
    return write_json_response_with_headers(connection, 200, body, cors);
}

Status healthz_route(RelayConnection& connection, const RelayHttpRequest& request, const RelayContext& context) {
    // It tells whether Krelo runs here, and its fingerprint is the same for
    // the device on every site: a rebinding page gets the refusal.
    if (!names_loopback_host(request)) return write_relay_error(connection, 403, "origin_forbidden", kHealthForbidden);
    std::string base_url = snapshot_api_base_url();
    auto credentials = load_snapshot_device_credentials();
    std::string device_id = credentials ? credentials->binding.device_id : "missing";
    std::string_view source = protocol::wire_name(context.default_source);
    Value body = Value::object();
    body.push("ok", device_id != "missing");
    body.push("source", source);
    body.push("state_fingerprint", relay_state_fingerprint(source, base_url, device_id));
    return write_json_response_with_headers(connection, 200, body, {});
}

constexpr BrowserRoute kControlRoute{"POST, OPTIONS", "POST", "Origin is not allowed for local Krelo control",
                                     "Unsupported local control endpoint", control_route, true};
constexpr BrowserRoute kHealthRoute{"GET, OPTIONS", "GET", kHealthForbidden, "Unsupported local health endpoint",
                                    local_health_route, false};
constexpr BrowserRoute kIdentityRoute{"GET, OPTIONS", "GET", "Origin is not allowed for local Krelo identity",
                                      "Unsupported local identity endpoint", whoami_route, false};

Status browser_route(RelayConnection& connection, RelayHttpRequest& request, const RelayContext& context,
                     const BrowserRoute& route) {
    std::optional<std::string> origin;
    if (const std::string* o = request.header("origin")) origin = *o;
    if ((origin && !is_this_users_control_origin(*origin, context.listener_owners, context.shortage.get())) ||
        !names_loopback_host(request))
        return write_relay_error(connection, 403, "origin_forbidden", route.forbidden);
    RelayHeaders cors = cors_headers(origin, route.methods);
    if (request.method == "OPTIONS") return write_raw_response_with_headers(connection, 204, "application/json", "", cors);
    if (request.method == route.handler_method) {
        if (route.takes_body) {
            if (auto refused = take_body(connection, request)) return *refused;
        }
        return route.handler(connection, request, context, cors);
    }
    return write_relay_error(connection, 404, "not_found", route.unsupported, cors);
}

Status otlp_route(RelayConnection& connection, RelayHttpRequest request, const RelayContext& context) {
    // A page's post would go out under the user's relay token.
    if (const std::string* origin = request.header("origin");
        (origin && !is_this_users_control_origin(*origin, context.listener_owners, context.shortage.get())) ||
        !names_loopback_host(request))
        return write_relay_error(connection, 403, "origin_forbidden", kTelemetryForbidden);
    if (auto refused = take_body(connection, request)) return *refused;
    protocol::SourceKind source = source_from_request(request).value_or(context.default_source);
    auto forwarded = forward_otlp_request(source, std::move(request));
    if (!forwarded) return write_relay_error(connection, 502, "relay_forward_failed", forwarded.error().chain().front());
    return write_raw_response_with_headers(connection, forwarded->status, forwarded->content_type, forwarded->body, {});
}

bool is_otlp_path(std::string_view path) { return path == "/v1/traces" || path == "/v1/metrics" || path == "/v1/logs"; }

}  // namespace

Status handle_client(RelayConnection& connection, const RelayContext& context) {
    auto request = read_relay_request_head(connection);
    if (!request) return write_relay_error(connection, 400, "bad_request", request.error().message);
    // A client that does not wait for "100 Continue" sends its body anyway:
    // it is read before routing, and a body that cannot be read is answered
    // 400 whatever the route. One that waits is sent the 100 by the route
    // that takes the body (take_body), and any other answer comes at once,
    // its body never read.
    if (!request->expects_continue) {
        if (auto read = read_relay_request_body(connection, *request); !read)
            return write_relay_error(connection, 400, "bad_request", read.error().message);
    }
    const std::string& path = request->path;
    if (path == "/control") return browser_route(connection, *request, context, kControlRoute);
    if (path == "/local-health") return browser_route(connection, *request, context, kHealthRoute);
    if (path == "/whoami") return browser_route(connection, *request, context, kIdentityRoute);
    if (request->method == "GET" && path == "/healthz") return healthz_route(connection, *request, context);
    if (request->method == "POST" && is_otlp_path(path)) return otlp_route(connection, std::move(*request), context);
    return write_relay_error(connection, 404, "not_found", "Unsupported local relay endpoint");
}

RelayHeaders cors_headers(const std::optional<std::string>& origin, std::string_view methods) {
    RelayHeaders headers{{"Access-Control-Allow-Methods", std::string(methods)},
                         {"Access-Control-Allow-Headers", "Content-Type"},
                         {"Access-Control-Allow-Private-Network", "true"},
                         {"Access-Control-Max-Age", "300"},
                         {"Vary", "Origin, Access-Control-Request-Private-Network"}};
    if (origin) headers.emplace_back("Access-Control-Allow-Origin", *origin);
    return headers;
}

bool is_allowed_control_origin(std::string_view origin) {
    static const std::string web = std::string("https://") + KRELO_WEB_HOST;
    static const std::string www = std::string("https://www.") + KRELO_WEB_HOST;
    return origin == web || origin == www || is_loopback_origin(origin, "http", "localhost") ||
           is_loopback_origin(origin, "http", "127.0.0.1") || is_loopback_origin(origin, "https", "localhost") ||
           is_loopback_origin(origin, "https", "127.0.0.1");
}

std::optional<LoopbackOrigin> loopback_origin(std::string_view origin) {
    struct Form {
        std::string_view scheme, host;
        std::uint16_t default_port;
        bool ipv6_loopback;
    };
    static constexpr Form kForms[] = {{"http", "localhost", 80, true},
                                      {"http", "127.0.0.1", 80, false},
                                      {"https", "localhost", 443, true},
                                      {"https", "127.0.0.1", 443, false}};
    for (const Form& form : kForms) {
        if (!is_loopback_origin(origin, form.scheme, form.host)) continue;
        const std::size_t base = form.scheme.size() + 3 + form.host.size();
        if (origin.size() == base) return LoopbackOrigin{form.default_port, form.ipv6_loopback};
        // No listener can have a port beyond 65535: such an origin is nobody's.
        auto port = parse_port(origin.substr(base + 1), false);
        if (!port) return LoopbackOrigin{std::nullopt, form.ipv6_loopback};
        return LoopbackOrigin{*port, form.ipv6_loopback};
    }
    return std::nullopt;
}

bool is_this_users_control_origin(std::string_view origin, const ListenerOwnersLookup& lookup,
                                  RelayShortageWait* shortage) {
    if (!is_allowed_control_origin(origin)) return false;
    const auto loopback = loopback_origin(origin);
    if (!loopback) return true;  // the product's web origin
    if (!loopback->port) return false;
    static RelayShortageWait own_wait;
    // As accept does, a shortage is waited out rather than taken for an
    // answer: as long as one read of the request may take at most.
    auto owners = (shortage ? *shortage : own_wait).ask("origin check", kListenerLookupPauses, [&] {
        return lookup ? lookup(*loopback->port, loopback->ipv6_loopback)
                      : platform::loopback_listener_owners(*loopback->port, loopback->ipv6_loopback);
    });
    if (!owners || owners->empty()) return false;
    const uid_t own = ::geteuid();
    for (uid_t owner : *owners)
        if (owner != own) return false;
    return true;
}

bool is_loopback_origin(std::string_view origin, std::string_view scheme, std::string_view host) {
    std::string base = std::string(scheme) + "://" + std::string(host);
    return name_with_port(origin, base);
}

bool is_loopback_host_header(std::string_view host) {
    std::string lower = text::ascii_lower(host);
    return name_with_port(lower, "127.0.0.1") || name_with_port(lower, "localhost");
}

std::optional<protocol::SourceKind> source_from_request(const RelayHttpRequest& request) {
    const std::string* value = request.header("x-krelo-local-relay");
    if (value == nullptr) return std::nullopt;
    std::string name = text::ascii_lower(text::trim(*value));
    for (char& c : name)
        if (c == '-') c = '_';
    if (name == "codex") return protocol::SourceKind::Codex;
    if (name == "claude_code") return protocol::SourceKind::ClaudeCode;
    return std::nullopt;
}

std::string relay_state_fingerprint(std::string_view source, std::string_view base_url, std::string_view device_id) {
    std::string message;
    message.reserve(source.size() + base_url.size() + device_id.size() + 2);
    message.append(source).push_back('\0');
    message.append(base_url).push_back('\0');
    message.append(device_id);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

}  // namespace krelo::service
