// The pieces of the sign-in and setup requests: the body members that
// describe this machine and this daemon (every object built with its keys in
// sorted order), and one request whose answer is read as a record.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krelo-core/http_client.h"
#include "krelo-service/backend/backend_http.h"
#include "protocol/daemon_status.h"
#include "protocol/json/value.h"

namespace krelo::service {

// {"capabilities":{"deeplink":{"registered":true},"setup_run":true,"smoke_verification":true},
//  "client_name":"krelo-service","local_platform_version":…,"protocol_version":15}
protocol::json::Value setup_client_metadata(const protocol::MachineIdentity& machine);

// hardware_uuid (null when unknown), machine_id, machine_name, platform.
protocol::json::Value machine_body(const protocol::MachineIdentity& machine, std::string_view platform);

// One request of the control paths (a POST with `body`, a GET without),
// its 2xx answer decoded into the record.
template <class Answer>
std::expected<Answer, LocalApiError> backend_request_for(std::string_view url, std::optional<std::string> body,
                                                         const std::vector<core::HttpHeader>& headers,
                                                         std::chrono::milliseconds timeout = kBackendRequestTimeout) {
    auto method = body ? core::HttpMethod::Post : core::HttpMethod::Get;
    auto text = backend_exchange(method, url, std::move(body), headers, timeout);
    if (!text) return std::unexpected(std::move(text).error());
    return decode_backend_answer<Answer>(url, *text);
}

}  // namespace krelo::service
