/* The floor of a refresh: the same six tool runs a full refresh makes
 * (codex login status, debug models, app-server; claude auth status,
 * --version; pi --list-models), started with posix_spawn, both output pipes
 * drained with poll, the app-server given the same three lines, and reaped.
 * Usage: spawn_floor TOOLS_DIR ITERATIONS; prints one time per iteration in
 * milliseconds. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Times a batch of six tool runs per iteration, strictly one after the other, on the monotonic
   clock. main lists the commands and run() carries one through from pipes to reaping before the
   next begins, so the printed time is the sum of six full process lives. The tools' output and
   exit status are dropped. A failed pipe, spawn, write or poll ends the program with its own exit
   code, 2 to 5. */
extern char** environ;

static const char* kLines =
    "{\"id\":1,\"method\":\"initialize\",\"params\":{\"capabilities\":{\"experimentalApi\":true,"
    "\"optOutNotificationMethods\":[\"account/rateLimits/updated\"]},\"clientInfo\":{\"name\":"
    "\"krelo_local_platform\",\"title\":\"Krelo Local Platform\",\"version\":\"0.1.0\"}}}\n"
    "{\"method\":\"initialized\"}\n{\"id\":\"krelo_rate_limits\",\"method\":\"account/rateLimits/read\"}\n";

/* args must end with NULL and hold at most three entries: argv has five slots, for the path, those
   three and the closing NULL. */
static void run(const char* dir, const char* tool, char* const args[], int with_input) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, tool);
    int out[2], err[2], in[2] = {-1, -1};
    /* Close-on-exec keeps the original pipe ends out of the tool; the copies made by dup2 below
       lose that flag and so survive as its standard streams. */
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || (with_input && pipe2(in, O_CLOEXEC))) exit(2);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (with_input) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    char* argv[5] = {path};
    for (int i = 0; args[i]; ++i) argv[i + 1] = args[i];
    pid_t pid;
    if (posix_spawn(&pid, path, &fa, NULL, argv, environ) != 0) exit(3);
    posix_spawn_file_actions_destroy(&fa);
    /* The parent has to drop its write ends, or the reads below would never see end of file and
       the loop would not finish. */
    close(out[1]);
    close(err[1]);
    if (with_input) {
        close(in[0]);
        if (write(in[1], kLines, strlen(kLines)) < 0) exit(4);
        /* Closing the pipe gives the tool end of input after the three lines. */
        close(in[1]);
    }
    /* Both pipes are watched together, since a tool blocked on one full pipe would never close the
       other. */
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    char buf[8192];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) exit(5);
        for (int i = 0; i < 2; ++i)
            if (fds[i].fd >= 0 && fds[i].revents) {
                if (read(fds[i].fd, buf, sizeof buf) <= 0) {
                    close(fds[i].fd);
                    /* poll ignores a negative descriptor, so -1 retires this entry while the other
                       is still drained. */
                    fds[i].fd = -1;
                    --open_count;
                }
            }
    }
    waitpid(pid, NULL, 0);
}

int main(int argc, char** argv) {
    if (argc < 3) return 1;
    const char* dir = argv[1];
    int n = atoi(argv[2]);
    for (int i = 0; i < n; ++i) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        run(dir, "codex", (char*[]){"login", "status", NULL}, 0);
        run(dir, "codex", (char*[]){"debug", "models", "--bundled", NULL}, 0);
        run(dir, "codex", (char*[]){"app-server", "--stdio", NULL}, 1);
        run(dir, "claude", (char*[]){"auth", "status", "--json", NULL}, 0);
        run(dir, "claude", (char*[]){"--version", NULL}, 0);
        run(dir, "pi", (char*[]){"--list-models", NULL}, 0);
        clock_gettime(CLOCK_MONOTONIC, &b);
        /* The nanosecond part may be negative and still comes out right: from 1.9 s to 2.1 s gives
           1000 - 800 = 200 ms. */
        printf("%.4f\n", (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6);
    }
    return 0;
}
