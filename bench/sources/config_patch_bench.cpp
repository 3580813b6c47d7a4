// Patch and read-back of a large Codex config.toml and Claude Code
// settings.json (a user with many MCP servers), at several sizes to show the
// cost grows with the file; beside them, in the same run, the bare TOML and
// JSON parses the patch cannot do without.
#include <benchmark/benchmark.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "protocol/json/reader.h"

namespace {

namespace fs = std::filesystem;
using namespace krelo::service;

// The directory is made and the environment set once, on the first call. Later calls return the
// same path, so every benchmark shares one home and each must write its own input file before
// patching.
const fs::path& root() {
    static const fs::path dir = [] {
        // A writable array and not a string literal, because mkdtemp replaces the six X characters
        // in place.
        char pattern[] = "/tmp/krelo-config-bench-XXXXXX";
        fs::path d = ::mkdtemp(pattern);
        ::setenv("HOME", (d / "home").c_str(), 1);
        ::setenv("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (d / "support").c_str(), 1);
        ::setenv("KRELO_CONFIG_BACKUP_RETENTION", "2", 1);
        // Both folders must exist beforehand, since opening an ofstream does not create missing
        // parents.
        fs::create_directories(d / "home" / ".codex");
        fs::create_directories(d / "home" / ".claude");
        return d;
    }();
    return dir;
}

fs::path codex_path() { return root() / "home" / ".codex" / "config.toml"; }
fs::path claude_path() { return root() / "home" / ".claude" / "settings.json"; }

// The temporary stream is closed at the end of the statement, so the whole text is in the file
// before a patch opens it. Truncation drops what an earlier, larger run left.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Adds whole tables until `size` is reached, so the text overshoots by less than one table and
// stays valid TOML. CodexFencePatchRewrite searches for the `[otel]` lines exactly as spelled
// here, so change both together.
std::string big_toml(std::size_t size) {
    std::string out = "# personal Codex settings\nmodel = \"gpt-5-codex\"\n\n[otel]\nenvironment = \"dev\"\n\n";
    for (int i = 0; out.size() < size; ++i) {
        std::string n = std::to_string(i);
        out += "[mcp_servers.server_" + n + "]\ncommand = \"npx\" # launcher\nargs = [\"-y\", \"@scope/server-" + n +
               "\", \"--stdio\"]\nenv = { API_TOKEN = \"tok_" + n + "\", REGION = \"eu-west-1\" }\nstartup_timeout_sec = 20\n\n";
    }
    return out;
}

std::string big_json(std::size_t size) {
    std::string out = "{\n  \"model\": \"opus\",\n  \"statusLine\": {\"type\": \"command\", \"command\": \"~/bin/status\"},\n"
                      "  \"mcpServers\": {\n";
    // The comma goes before every entry but the first, which leaves no trailing comma for a strict
    // JSON reader to refuse.
    for (int i = 0; out.size() < size; ++i) {
        std::string n = std::to_string(i);
        out += std::string(i ? ",\n" : "") + "    \"server_" + n +
               "\": {\"command\": \"npx\", \"args\": [\"-y\", \"@scope/server-" + n +
               "\"], \"env\": {\"API_TOKEN\": \"tok_" + n + "\", \"REGION\": \"eu-west-1\"}, \"timeout\": 20}";
    }
    return out + "\n  }\n}";
}

// Alternates between two ports: 0 gives 43119, 1 gives 43120, 2 gives 43119 again. Neighbouring
// iterations thus always differ, while the URL keeps its length.
std::string base(int i) { return "http://127.0.0.1:" + std::to_string(43119 + (i & 1)); }

// Each iteration moves the relay to another port: a real rewrite of `text`.
void codex_rewrites(benchmark::State& state, const std::string& text) {
    // Written once, outside the timing. The first iteration patches the generated text, and each
    // later one patches the result of the one before.
    write(codex_path(), text);
    int i = 0;
    for (auto _ : state) {
        // A patch that fails or finds nothing to change marks the run as an error, so a cheap
        // no-op is not reported as a fast rewrite.
        auto outcome = patch_codex_config_with_relay_base(base(i++));
        if (!outcome || !outcome->changed) state.SkipWithError("patch did not write");
    }
    // Counts the generated text once per iteration: 10 iterations over 1 MiB count as 10 MiB. A
    // steady rate across sizes means the cost grows linearly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

// In place: the file's `otel` item is replaced.
void CodexPatchRewrite(benchmark::State& state) { codex_rewrites(state, big_toml(static_cast<std::size_t>(state.range(0)))); }

// Through the managed block: a file without an `otel` item.
void CodexFencePatchRewrite(benchmark::State& state) {
    std::string text = big_toml(static_cast<std::size_t>(state.range(0)));
    const std::string otel = "[otel]\nenvironment = \"dev\"\n\n";
    // Removes 28 bytes. If the literal were not found, erase would throw std::out_of_range instead
    // of measuring the wrong case.
    text.erase(text.find(otel), otel.size());
    codex_rewrites(state, text);
}

void CodexPatchAlreadyMatches(benchmark::State& state) {
    // The untimed patch below brings the file to the state the loop expects. Its result can be
    // dropped: had it not taken effect, the first timed patch would fail or report a change, and
    // the loop catches both.
    write(codex_path(), big_toml(static_cast<std::size_t>(state.range(0))));
    (void)patch_codex_config_with_relay_base(base(0));
    for (auto _ : state) {
        auto outcome = patch_codex_config_with_relay_base(base(0));
        if (!outcome || outcome->changed) state.SkipWithError("patch was not a no-op");
    }
}

void CodexReadBack(benchmark::State& state) {
    write(codex_path(), big_toml(static_cast<std::size_t>(state.range(0))));
    (void)patch_codex_config_with_relay_base(base(0));
    for (auto _ : state) {
        // Loading the file is part of the timed work, unlike in the parse floors, which start from
        // text in memory.
        std::string text = read(codex_path());
        benchmark::DoNotOptimize(codex_config_relay_port(text));
    }
}

// The floor: one toml++ parse of the same text.
void TomlParseFloor(benchmark::State& state) {
    const std::string text = big_toml(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(toml::parse(text));
}

void ClaudePatchRewrite(benchmark::State& state) {
    const std::string text = big_json(static_cast<std::size_t>(state.range(0)));
    write(claude_path(), text);
    int i = 0;
    for (auto _ : state) {
        // The machine id stays fixed, so after the first iteration only the port differs.
        auto outcome = patch_claude_code_settings_with_relay_base("krm_0123456789abcdef0123456789abcdef", base(i++));
        if (!outcome || !outcome->changed) state.SkipWithError("patch did not write");
    }
}

void ClaudePatchAlreadyMatches(benchmark::State& state) {
    write(claude_path(), big_json(static_cast<std::size_t>(state.range(0))));
    (void)patch_claude_code_settings_with_relay_base("krm_x", base(0));
    for (auto _ : state) {
        auto outcome = patch_claude_code_settings_with_relay_base("krm_x", base(0));
        if (!outcome || outcome->changed) state.SkipWithError("patch was not a no-op");
    }
}

void ClaudeReadBack(benchmark::State& state) {
    write(claude_path(), big_json(static_cast<std::size_t>(state.range(0))));
    (void)patch_claude_code_settings_with_relay_base("krm_x", base(0));
    for (auto _ : state) {
        std::string text = read(claude_path());
        benchmark::DoNotOptimize(claude_code_settings_relay_port(text));
    }
}

void JsonParseFloor(benchmark::State& state) {
    const std::string text = big_json(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(krelo::protocol::json::parse(text));
}

constexpr std::int64_t kKiB = 1024;
// Continues the registration expression that BENCHMARK ends with. Arguments are bytes and reach
// the functions as state.range(0); the last three sizes double, so linear cost should double with
// them.
#define SIZES ->Arg(256 * kKiB)->Arg(1024 * kKiB)->Arg(2048 * kKiB)->Arg(4096 * kKiB)->Unit(benchmark::kMillisecond)
BENCHMARK(CodexPatchRewrite) SIZES;
BENCHMARK(CodexFencePatchRewrite) SIZES;
BENCHMARK(CodexPatchAlreadyMatches) SIZES;
BENCHMARK(CodexReadBack) SIZES;
BENCHMARK(TomlParseFloor) SIZES;
BENCHMARK(ClaudePatchRewrite) SIZES;
BENCHMARK(ClaudePatchAlreadyMatches) SIZES;
BENCHMARK(ClaudeReadBack) SIZES;
BENCHMARK(JsonParseFloor) SIZES;

}  // namespace

int main(int argc, char** argv) {
    // Redirects HOME and the support directory before any benchmark body runs.
    root();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing. The exit status is 0 even when
    // a benchmark was skipped with an error, so look for errors in the report.
    fs::remove_all(root(), ec);
    return 0;
}
