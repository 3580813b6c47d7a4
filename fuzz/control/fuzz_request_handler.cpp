// Drives the whole control request handler, and the socket framing, with
// arbitrary bytes: every input must get one well-formed answer, which echoes
// the id of a readable request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "krelo-service/control/request_handler.h"
#include "krelo-service/server/unix_socket.h"
#include "protocol/control_request.h"
#include "protocol/json/reader.h"

// A request that reaches a writer (a repair, the uninstall) must find a
// private home and support directory, never the real ones.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/krelo-fuzz-home-XXXXXX";
    const char* home = ::mkdtemp(pattern);
    if (home == nullptr) std::abort();
    ::setenv("HOME", home, 1);
    ::setenv("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (std::string(home) + "/support").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const krelo::service::LocalDaemon daemon("fuzz-control-token");
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<krelo::service::PeerCredentials> peer;
    if (size > 0 && data[0] & 1) peer = krelo::service::PeerCredentials{1, 0};
    std::string answer = krelo::service::handle_request_json_with_peer(daemon, text, peer, "req_socket_invalid");
    auto parsed = krelo::protocol::json::parse(answer);
    if (!parsed || !parsed->is_object() || parsed->find("ok") == nullptr) std::abort();
    // The answer's id is written from the request text where it stands: it
    // must be the id a reader that copies it out finds.
    if (auto request = krelo::protocol::read_local_control_request(text)) {
        const auto* id = parsed->find("request_id");
        if (id == nullptr || !id->is_string() || id->as_string() != request->request_id) std::abort();
    }

    krelo::service::JsonValueEnd framer;
    std::size_t half = size / 2;
    framer.feed(text.substr(0, half));
    framer.feed(text.substr(half));
    if (framer.complete() && framer.end_offset() > size) std::abort();
    return 0;
}
