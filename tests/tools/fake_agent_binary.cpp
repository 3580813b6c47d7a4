// A compiled stand-in for an agent's program, for tests where the tool is a
// binary rather than a script. Whatever name it is installed under, it runs
// `node` from its PATH, as tools built on node's runtime start their
// helpers, with the script named by $FAKE_AGENT_BINARY_BODY, its own name
// (the last part of argv[0]) in $FAKE_AGENT_NAME and its arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    const char* body = std::getenv("FAKE_AGENT_BINARY_BODY");
    if (body == nullptr || argc < 1) {
        std::fputs("fake_agent_binary: FAKE_AGENT_BINARY_BODY is not set\n", stderr);
        return 70;
    }
    const char* slash = std::strrchr(argv[0], '/');
    ::setenv("FAKE_AGENT_NAME", slash != nullptr ? slash + 1 : argv[0], 1);
    std::vector<char*> args{const_cast<char*>("node"), const_cast<char*>(body)};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("node", args.data());
    std::perror("fake_agent_binary: node");
    return 127;
}
