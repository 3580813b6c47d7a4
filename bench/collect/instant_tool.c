/* An instant stand-in for codex, claude and pi (linked under those names):
 * canned answers, no start-up work, so that what the benchmark times is the
 * collection itself. KRELO_BENCH_FLOOD=1 makes `claude --version` write 1 MiB
 * to standard output first. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Plays three tools from one program: main takes the last part of argv[0] as the tool's name,
   matches the arguments with is() and prints a fixed text with say(). is() compares up to three
   leading arguments; a NULL pattern skips its position, arguments beyond the patterns are ignored,
   and argc is checked before each argument is read. A name or argument list that matches nothing
   prints nothing, and the exit code is 0 all the same. */
static int is(int argc, char** argv, const char* a, const char* b, const char* c) {
    if (argc < 2 || strcmp(argv[1], a) != 0) return 0;
    if (b && (argc < 3 || strcmp(argv[2], b) != 0)) return 0;
    if (c && (argc < 4 || strcmp(argv[3], c) != 0)) return 0;
    return 1;
}

/* fputs adds no newline, so each text carries its own. */
static void say(const char* text) { fputs(text, stdout); }

int main(int argc, char** argv) {
    const char* name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    if (strcmp(name, "codex") == 0) {
        if (is(argc, argv, "login", "status", NULL)) say("Logged in using ChatGPT - Pro plan (dev@example.com)\n");
        else if (is(argc, argv, "debug", "models", "--bundled"))
            say("[{\"slug\":\"gpt-5\"},{\"slug\":\"gpt-5-codex\"},{\"slug\":\"o3\"},{\"slug\":\"o4-mini\"}]\n");
        else if (is(argc, argv, "app-server", "--stdio", NULL)) {
            char line[4096];
            /* Takes in up to three lines before answering, one for each message the caller sends;
               end of input stops the wait early and the answer is still written. */
            for (int i = 0; i < 3 && fgets(line, sizeof line, stdin); ++i) {
            }
            say("{\"id\":1,\"result\":{}}\n"
                "{\"id\":\"krelo_rate_limits\",\"result\":{\"rateLimits\":{\"primary\":{\"usedPercent\":42,"
                "\"windowDurationMins\":300,\"resetsAt\":1767225600},\"secondary\":{\"usedPercent\":7,"
                "\"windowDurationMins\":10080},\"credits\":{\"balance\":120}}}}\n");
        }
    } else if (strcmp(name, "claude") == 0) {
        if (is(argc, argv, "auth", "status", "--json"))
            say("{\"loggedIn\":true,\"email\":\"dev@example.com\",\"subscriptionType\":\"max\",\"orgId\":\"org-1\"}\n");
        else if (is(argc, argv, "--version", NULL, NULL)) {
            const char* flood = getenv("KRELO_BENCH_FLOOD");
            /* Just the exact value "1" floods; an unset variable or "0" leaves the version line
               alone. */
            if (flood && strcmp(flood, "1") == 0) {
                static char block[65536];
                memset(block, 'x', sizeof block);
                /* 16 blocks of 65536 bytes make 1048576 bytes, and the version line comes after
                   them. */
                for (int i = 0; i < 16; ++i) fwrite(block, 1, sizeof block, stdout);
            }
            say("2.0.0 (Claude Code)\n");
        }
    } else if (strcmp(name, "pi") == 0) {
        if (is(argc, argv, "--list-models", NULL, NULL))
            say("provider model context max-out thinking images\n"
                "anthropic claude-sonnet-4 200k 64k yes yes\nopenai gpt-5 400k 128k yes yes\n"
                "openrouter anthropic/claude-opus-4 200k 32k yes no\n");
    }
    return 0;
}
