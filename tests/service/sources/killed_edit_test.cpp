// The real daemon killed in the middle of rewriting a user's file: each kill
// is timed by the temporary file appearing beside the file, or by the swap
// that moves the file's old bytes to that name, not by a random delay that
// rarely lands inside a write. The file holds its old bytes or its new ones
// (only the new once swapped), its link and mode stay, the restarted daemon
// answers, and a copy left beside the file is ours by name and swept once it
// is stale, into the backups when nothing else holds its bytes.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>

#include <gmock/gmock.h>

#include "krelo-core/stale_temp_files.h"
#include "krelo-service/sources/codex_toml.h"
#include "protocol/json/reader.h"
#include "service/sources/sources_fixture.h"
#include "support/daemon_process.h"
#include "support/fake_backend.h"

namespace krelo::service::testing {
namespace {

using krelo::testing::DaemonProcess;

// A Codex configuration of about 2 MB: a user with many MCP servers.
std::string large_config() {
    std::string out = "model = \"gpt-5-codex\"\n\n";
    for (int i = 0; out.size() < 2'000'000; ++i) {
        const std::string n = std::to_string(i);
        out += "[mcp_servers.server_" + n + "]\ncommand = \"npx\"\nargs = [\"-y\", \"@scope/server-" + n +
               "\"]\nenv = { API_TOKEN = \"tok_" + n + "\" }\n\n";
    }
    return out;
}

// Waits until an event of `mask` for a name holding `part` is seen in the
// watched folder; false after `bound`.
bool wait_for_event(int inotify_fd, std::uint32_t mask, std::string_view part, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{inotify_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & mask) != 0 && event->len > 0 &&
                std::string_view(event->name).find(part) != std::string_view::npos)
                return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// Reads away what the watch saw so far: a round waits only for its own events.
void drain(int inotify_fd) {
    alignas(inotify_event) char buffer[4096];
    while (::read(inotify_fd, buffer, sizeof buffer) > 0) {
    }
}

// Whether the daemon answers "status" with success.
bool answers_status(const DaemonProcess& daemon) {
    auto answer = protocol::json::parse(daemon.request(R"({"request_id":"s","protocol_version":15,"token":")" +
                                                       daemon.control_token() + R"(","command":"status"})"));
    const protocol::json::Value* ok = answer && answer->is_object() ? answer->find("ok") : nullptr;
    return ok != nullptr && ok->is_bool() && ok->as_bool();
}

TEST(KilledEdit, AKillDuringARepairLeavesTheOldFileOrTheNewAndNoCopyForGood) {
    DaemonProcess daemon;
    const int relay_port = krelo::testing::closed_loopback_port();
    daemon.env()["KRELO_RELAY_PORTS"] = std::to_string(relay_port);
    // Every round's backup stays, for the copies to be compared with.
    daemon.env()["KRELO_CONFIG_BACKUP_RETENTION"] = "1000";
    const fs::path home = daemon.root() / "home";
    const fs::path folder = daemon.root() / "dotfiles" / "codex";
    const fs::path file = folder / "config.toml";
    const fs::path link = home / ".codex" / "config.toml";
    const std::string old_text = large_config();
    write_bytes(file, old_text, 0640);
    fs::create_directories(link.parent_path());
    fs::create_symlink(file, link);
    const std::map<std::string, std::string> client_env{{"HOME", home.string()},
                                                        {"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", daemon.support_dir().string()},
                                                        {"KRELO_SERVICE_SOCKET", daemon.socket_path().string()},
                                                        {"PATH", "/usr/bin:/bin"}};
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);

    struct Moment {
        const char* name;
        std::uint32_t event;  // for the temporary file's name
        int rounds;
        bool swapped;  // the new file is in place by then
    };
    // The exchange that swaps the new file in moves the old one to the
    // temporary name, which a copy still holds until it is removed.
    const Moment moments[] = {{"the temporary file made", IN_CREATE, 8, false},
                              {"the new file swapped in", IN_MOVED_TO, 4, true}};
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        int killed_inside = 0;
        for (int round = 0; round < moment.rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
            EXPECT_TRUE(answers_status(daemon));
            const auto left_before = names_in(folder);
            drain(watch);
            auto client = krelo::testing::start_program(krelo::testing::krelo_client_program(),
                                                        {"fix", "--app", "codex", "--json"}, client_env, daemon.root(),
                                                        "fix-" + std::to_string(round));
            if (wait_for_event(watch, moment.event, ".krelo-tmp-", std::chrono::seconds(60))) {
                daemon.send_signal(SIGKILL);
                ++killed_inside;
            }
            krelo::testing::finish_program(client);
            daemon.stop();

            const std::string text = read_bytes(file);
            const bool old_bytes = text == old_text;
            const bool new_bytes = codex_config_relay_port(text) == relay_port && text.ends_with(old_text);
            EXPECT_TRUE(moment.swapped ? new_bytes : old_bytes || new_bytes) << "a file of " << text.size() << " bytes";
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(mode_of(file), 0640u);
            // Anything left beside the file is a temporary file of its own;
            // once swapped, a copy of the old bytes.
            for (const auto& name : names_in(folder)) {
                if (name == "config.toml") continue;
                auto ours = core::parse_atomic_temp_name(name);
                EXPECT_TRUE(ours && ours->target == "config.toml") << name;
                if (moment.swapped && !left_before.contains(name)) {
                    EXPECT_TRUE(read_bytes(folder / name) == old_text) << name;
                }
            }
            // The next round rewrites again.
            write_bytes(file, old_text, 0640);
        }
        EXPECT_GT(killed_inside, 0) << "no kill landed while a temporary file stood";
    }
    ::close(watch);

    // Once stale, the copies go from beside the file at the next start; the
    // file stays. None is deleted unread: one whose bytes no file or backup
    // held (a killed writer's new text, or part of it) is kept as a backup,
    // with a line naming it.
    const fs::path backups = daemon.support_dir() / "config-backups" / "codex";
    const auto held = [&](const std::string& bytes) {
        if (read_bytes(file) == bytes) return true;
        for (const auto& name : names_in(backups))
            if (read_bytes(backups / name) == bytes) return true;
        return false;
    };
    std::map<std::string, std::string> copies;                  // name, bytes
    std::map<std::string, std::set<std::string>> found_nowhere;  // bytes, the copies holding them
    for (const auto& name : names_in(folder)) {
        if (name == "config.toml") continue;
        timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), old, 0), 0);
        copies[name] = read_bytes(folder / name);
        if (!held(copies[name])) found_nowhere[copies[name]].insert(name);
    }
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    EXPECT_TRUE(answers_status(daemon));
    daemon.stop();
    EXPECT_EQ(names_in(folder), std::set<std::string>{"config.toml"});
    for (const auto& [name, bytes] : copies) EXPECT_TRUE(held(bytes)) << name << " was deleted unread";
    // The first copy of each text no other file held is the one kept, and
    // named; the copies after it are then held by its backup.
    const std::string log = daemon.stderr_text();
    for (const auto& [bytes, names] : found_nowhere) {
        std::size_t lines = 0;
        for (const auto& name : names)
            if (log.find("kept " + (folder / name).string() + ", a copy of " + link.string() +
                         " left by a writer that is gone, as the backup ") != std::string::npos)
                ++lines;
        EXPECT_EQ(lines, 1u) << "copies of " << bytes.size() << " bytes found nowhere else";
    }
}

}  // namespace
}  // namespace krelo::service::testing
