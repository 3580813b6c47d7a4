// The agents' programs as the collectors meet them: fake codex, claude and
// pi scripts on KRELO_COMMAND_SEARCH_PATH whose answers the test writes, and
// a HOME and support directory of the test's own.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/agent_status_snapshot.h"
#include "support/base64url_encode.h"
#include "support/scoped_env.h"

namespace krelo::testing {

// The capture time the collection tests pass.
inline constexpr const char* kCaptured = "2026-03-01T12:00:00Z";

class FakeAgents {
public:
    FakeAgents() {
        char pattern[] = "/tmp/krelo-agents-XXXXXX";
        root_ = ::mkdtemp(pattern);
        for (const char* dir : {"bin", "answers", "home", "support"}) std::filesystem::create_directories(root_ / dir);
        env_.set("KRELO_COMMAND_SEARCH_PATH", (root_ / "bin").string());
        env_.set("FAKE_AGENT_DIR", answers().string());
        env_.set("HOME", home().string());
        env_.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", support().string());
        env_.set("PI_CODING_AGENT_DIR", std::nullopt);
        env_.set("KRELO_CODEX_LEGACY_OAUTH_USAGE", std::nullopt);
    }
    ~FakeAgents() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    FakeAgents(const FakeAgents&) = delete;

    static std::filesystem::path tools_dir() { return std::filesystem::path(KRELO_TEST_DIR) / "service/collect/tools"; }

    // Puts the fake program on the search path under this name.
    void install(const std::string& name) {
        std::error_code ec;
        std::filesystem::create_symlink(tools_dir() / "fake-agent", root_ / "bin" / name, ec);
    }
    void install_all() {
        for (const char* name : {"codex", "claude", "pi"}) install(name);
    }
    // What `name args` prints and how it ends; `key` is the arguments joined by "_".
    void answer(const std::string& name, const std::string& key, const std::string& out, int exit_code = 0,
                const std::string& err = "") {
        write(answers() / (name + "." + key + ".out"), out);
        write(answers() / (name + "." + key + ".exit"), std::to_string(exit_code));
        if (!err.empty()) write(answers() / (name + "." + key + ".err"), err);
    }
    void mode(const std::string& name, const std::string& key, const std::string& mode) {
        write(answers() / (name + "." + key + ".mode"), mode);
    }
    // The app-server's rate-limit result and its mode.
    void app_server(const std::string& result, const std::string& mode = "") {
        write(answers() / "codex.app-server.result", result);
        if (!mode.empty()) write(answers() / "codex.app-server.mode", mode);
    }
    // What the real tools printed in one captured case (tools/fixtures/<set>,
    // files named as the answers above), for the fakes to replay.
    void replay(const std::string& set) {
        for (const auto& entry : std::filesystem::directory_iterator(tools_dir() / "fixtures" / set))
            std::filesystem::copy_file(entry.path(), answers() / entry.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
    }
    std::string calls() const { return read(answers() / "calls"); }
    std::string app_server_mismatch() const { return read(answers() / "app-server.mismatch"); }

    // A file under HOME (directories created).
    void home_file(const std::string& relative, const std::string& text) {
        std::filesystem::create_directories((home() / relative).parent_path());
        write(home() / relative, text);
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path support() const { return root_ / "support"; }
    std::filesystem::path answers() const { return root_ / "answers"; }
    std::filesystem::path bin() const { return root_ / "bin"; }
    ScopedEnv& env() { return env_; }

    static void write(const std::filesystem::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::filesystem::path root_;
    ScopedEnv env_;
};

// The codes of a snapshot's diagnostics, in order.
inline std::vector<std::string> diagnostic_codes(const protocol::AgentStatusSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& d : s.diagnostics) out.push_back(d.code);
    return out;
}

// An unsigned JWT-shaped token whose payload is `claims_json` (base64url,
// unpadded). The header and signature are placeholders: claims are never
// checked as proof.
inline std::string fake_id_token(const std::string& claims_json) {
    return "eyJhbGciOiJub25lIn0." + base64url_unpadded(claims_json) + ".sig";
}

}  // namespace krelo::testing
