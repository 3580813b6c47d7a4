#include <string>
#include <vector>

#include "krelo-cli/app.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return krelo::cli::krelo_main(args);
}
