#include <csignal>
#include <string>
#include <vector>

#include "krelo-cli/app.h"

int main(int argc, char** argv) {
    // A reader that goes away (`krelo status --json | head -c1`) or a
    // file-size limit must not kill the client: the failed write is reported
    // instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    return krelo::cli::krelo_main(args);
}
