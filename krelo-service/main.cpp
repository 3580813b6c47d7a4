// krelo-service: the per-user local daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "krelo-service/control/local_api_error.h"
#include "krelo-service/control/request_handler.h"
#include "krelo-service/daemon_state.h"
#include "krelo-service/unix_socket.h"
#include "protocol/result.h"
#include "protocol/text.h"

namespace {

namespace fs = std::filesystem;
using krelo::protocol::Error;
using krelo::protocol::Result;
using krelo::protocol::fail;
using namespace krelo::service;

int report_fatal(const Error& error) {
    const auto& chain = error.chain();
    std::cerr << "Error: " << chain.front() << "\n";
    if (chain.size() > 1) {
        std::cerr << "\nCaused by:\n";
        for (std::size_t i = 1; i < chain.size(); ++i) std::cerr << "    " << chain[i] << "\n";
    }
    return 1;
}

Result<fs::path> support_dir() {
    if (const char* dir = std::getenv("KRELO_LOCAL_PLATFORM_SUPPORT_DIR"); dir && *dir) return fs::path(dir);
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("HOME is not set");
    return fs::path(home) / "Library" / "Application Support" / "Krelo";
}

// The token from the environment, or the 0600 token file, created on first run.
Result<std::string> load_or_create_control_token(const fs::path& dir) {
    if (const char* token = std::getenv("KRELO_SERVICE_CONTROL_TOKEN")) return std::string(token);
    fs::path path = dir / "control-token";
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        return std::string(krelo::protocol::text::trim(text.str()));
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("control token store failed: " + ec.message());
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return fail("control token store failed: no random bytes");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("control token store failed: cannot create the token file");
    bool written = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
    ::fsync(fd);
    ::close(fd);
    if (!written) return fail("control token store failed: cannot write the token file");
    return token;
}

Result<LocalDaemon> start_up() {
    KRELO_TRY(fs::path dir, support_dir());
    KRELO_TRY(std::string token, load_or_create_control_token(dir));
    if (krelo::protocol::text::trim(token).empty())
        return fail(LocalApiError(LocalApiErrorKind::EmptyControlToken).to_string());
    return LocalDaemon(std::move(token));
}

SocketRequestHandler socket_handler(const LocalDaemon& daemon) {
    return SocketRequestHandler{
        [daemon](std::string_view text, const std::optional<PeerCredentials>& peer) {
            return handle_request_json_with_peer(daemon, text, peer, "req_socket_invalid");
        },
        [](std::string_view reason) { return invalid_request_response("req_socket_invalid", reason); },
    };
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"Krelo per-user local service", "krelo-service"};
    app.require_subcommand(0, 1);
    bool json = false;
    auto* status = app.add_subcommand("status");
    status->add_flag("--json", json);
    std::string socket;
    bool once = false;
    auto* serve = app.add_subcommand("serve");
    serve->add_option("--socket", socket)->type_name("SOCKET")->required();
    serve->add_flag("--once", once);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return e.get_exit_code() == 0 ? app.exit(e) : (app.exit(e), 2);
    }

    auto daemon = start_up();
    if (!daemon) return report_fatal(daemon.error());

    if (serve->parsed()) {
        fs::path path(socket);
        auto served = once ? serve_unix_socket_once(path, socket_handler(*daemon))
                           : (std::fprintf(stderr, "serving local control socket %s\n", path.c_str()),
                              serve_unix_socket(path, socket_handler(*daemon)));
        if (!served) return report_fatal(served.error());
        return 0;
    }
    (void)json;
    return report_fatal(Error("the status report is not available in this build"));
}
