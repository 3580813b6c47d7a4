/*
 * Serves requests over a Mach service on the calling thread while a detached thread keeps a debug
 * socket listener running beside it. The relays start first, if a hook for them is set, and the
 * listener is started again whenever it returns.
 */
#include "krelo-service/server/serve_xpc.h"

#include <iostream>
#include <thread>

namespace krelo::service {

void debug_socket_pass(const std::filesystem::path& socket,
                       const std::function<protocol::Status(const std::filesystem::path&)>& serve, std::ostream& err) {
    auto status = serve(socket);
    // A normal return is reported too, since the listener is restarted either way.
    if (status)
        err << "debug socket listener " << socket.string() << " exited; restarting\n";
    else
        err << "debug socket listener " << socket.string() << " stopped: " << status.error().message()
            << "; restarting\n";
    err.flush();
}

protocol::Status serve_xpc(const std::string& mach_service, const std::filesystem::path& debug_socket,
                           ServeXpcHooks hooks) {
    if (hooks.start_builtin_relays) hooks.start_builtin_relays();
    // std::thread reports a failed creation by throwing; nothing here can
    // recover from it, so the program stops, as it must.
    std::thread([debug_socket, serve = hooks.serve_unix_socket] {
        // The thread works on its own copies of the path and the callback, as it may outlive this
        // call.
        for (;;) {
            debug_socket_pass(debug_socket, serve, std::cerr);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }).detach();
    std::cerr << "serving XPC Mach service " << mach_service << " with debug socket " << debug_socket.string()
              << "\n";
    return serve_xpc_mach_service(mach_service, std::move(hooks.handle_request_json));
}

}  // namespace krelo::service
