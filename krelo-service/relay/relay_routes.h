// One exchange on a relay connection: read one request, route it, write one
// reply. The routes:
//   POST /v1/traces, /v1/metrics, /v1/logs   OTLP, forwarded to the backend
//   /control        (POST, OPTIONS)   one "telemetry_control" request
//   /local-health   (GET, OPTIONS)    the canonical health, account ids cleared
//   /whoami         (GET, OPTIONS)    which machine this is
//   GET /healthz                      credentials present, source, fingerprint
// The three browser routes pass a gate first: a refused Origin (a loopback
// one counts only when this user's socket listens on its port:
// is_this_users_control_origin), or a Host that is not this machine's
// loopback name (a rebinding site), gets 403; the replies carry the CORS
// headers; OPTIONS is the preflight. /healthz and the OTLP posts answer only
// a loopback Host as well (403 "origin_forbidden" otherwise, with the health
// and the telemetry text), and OTLP posts that carry a refused Origin are
// refused too: agents send none.
//
// A body is read before routing, except when the client sends "Expect:
// 100-continue" and waits (RFC 9110, section 10.1.1). Then the checks come
// first, in the order above: the head's own (a Content-Length beyond the
// path's cap, relay_request.h: 64 KiB for /control, 25 MiB otherwise), the
// route, the gate (Origin, Host) and the method for a browser route, the
// Host for /healthz, the Origin and the Host for an OTLP post. Only a request that passed them all, on a route
// that takes its body (POST /control, the OTLP posts), is told "HTTP/1.1 100
// Continue" before its body is read; every other request gets its final
// answer at once, its body unread, and a request without a body (a
// Content-Length of 0, or none) gets no 100. A chunked body can pass the cap
// only after the 100; it is then refused 400 as it does. Other expectations
// are ignored (no 417): the request is served as if it had none. The 100 is
// written within the request's deadline, which it does not change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "krelo-service/relay/relay_connection.h"
#include "krelo-service/relay/relay_request.h"
#include "krelo-service/relay/relay_response.h"
#include "krelo-service/relay/relay_shortage_wait.h"
#include "krelo-service/state/daemon_state.h"
#include "protocol/control_request.h"
#include "protocol/control_response.h"
#include "protocol/result.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

// The daemon's control request handler, reached without a peer: the request
// the route has read in, the response record out (the route writes it with
// every key sorted). The request id stays in the body: the handler gets it
// empty, and the answer's id is written from the body. Injected by the
// daemon's start-up, which owns it.
using RelayControlHandler = std::function<protocol::LocalControlResponse(protocol::LocalControlRequest request)>;

// The owners of the sockets listening on a loopback port
// (platform::loopback_listener_owners); tests stand in for it.
using ListenerOwnersLookup =
    std::function<protocol::Result<std::vector<uid_t>>(std::uint16_t port, bool ipv6_loopback)>;

// What every connection of one relay shares.
struct RelayContext {
    LocalDaemon daemon;
    // Exports that name no known source, and what /healthz reports.
    protocol::SourceKind default_source = protocol::SourceKind::ClaudeCode;
    RelayControlHandler control;
    // Empty: platform::loopback_listener_owners.
    ListenerOwnersLookup listener_owners;
    // The relay's wait through shortages (otlp_relay.h), which the lookup of
    // a page's listeners shares; none: a wait of its own.
    std::shared_ptr<RelayShortageWait> shortage;
};

// Serves one exchange. Failures to read the request are answered with 400
// and not returned; the error is that of writing the reply. The caller
// closes the connection (otlp_relay.h: after a reply it lingers).
protocol::Status handle_client(RelayConnection& connection, const RelayContext& context);

// Access-Control-Allow-Methods, -Allow-Headers, -Allow-Private-Network,
// -Max-Age, Vary, and -Allow-Origin when an origin is given, in this order.
RelayHeaders cors_headers(const std::optional<std::string>& origin, std::string_view methods);

// The product's web origin (with or without "www."), or http/https on
// localhost or 127.0.0.1 with at most a numeric port.
bool is_allowed_control_origin(std::string_view origin);
// "{scheme}://{host}", optionally followed by ":" and digits; exact case.
bool is_loopback_origin(std::string_view origin, std::string_view scheme, std::string_view host);

// Where the browser fetched a page of a loopback origin from: the origin's
// port, or its scheme's (80 for http, 443 for https); none when the digits
// name no port (above 65535). For "localhost" the browser may connect to
// ::1 as well as to 127.0.0.1.
struct LoopbackOrigin {
    std::optional<std::uint16_t> port;
    bool ipv6_loopback = false;
};
// None for an origin that is not a loopback one of is_allowed_control_origin.
std::optional<LoopbackOrigin> loopback_origin(std::string_view origin);

// What the gates admit: is_allowed_control_origin, where a loopback origin
// counts only when this user serves its pages. Every socket listening on its
// port that the browser could have reached must belong to this user (the
// effective uid), and at least one must exist
// (platform::loopback_listener_owners): for 127.0.0.1, those on 127.0.0.1,
// on 0.0.0.0 and on a :: that takes IPv4 too; for "localhost", also those on
// ::1 and every one on ::. Any account can listen on a loopback port:
// another user's page there would otherwise read this machine's identity and
// health, steer its telemetry, and post exports under this user's relay
// token. A lookup that meets a shortage of descriptors, buffers or memory is
// asked again through `shortage` (relay_shortage_wait.h; step "origin
// check"), 200 pauses (20 seconds) at most; any other failure counts as
// another user's page. The product's web origins need no listener.
// `lookup`: empty, platform::loopback_listener_owners; `shortage`: none, a
// wait of this process's own.
bool is_this_users_control_origin(std::string_view origin, const ListenerOwnersLookup& lookup = {},
                                  RelayShortageWait* shortage = nullptr);

// "127.0.0.1" or "localhost" (any letter case), optionally ":" and digits.
bool is_loopback_host_header(std::string_view host);

// X-Krelo-Local-Relay: "codex" or "claude_code" after trimming, lower-casing
// and "-" to "_"; anything else (Pi included) names no source.
std::optional<protocol::SourceKind> source_from_request(const RelayHttpRequest& request);

// The first 16 hex digits of SHA-256 over source, NUL, base URL, NUL, device id.
std::string relay_state_fingerprint(std::string_view source, std::string_view base_url, std::string_view device_id);

}  // namespace krelo::service
