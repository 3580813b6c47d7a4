// Real-world configuration shapes, patched for the relay: the test works out
// for itself which bytes may change (the `otel` lines marked beside each
// TOML file, or nothing but the env and statusLine of a settings file) and
// checks that nothing else did, then that a second patch is a no-op.
#include <gmock/gmock.h>
#include <toml++/toml.h>

#include <algorithm>
#include <charconv>

#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "service/sources/sources_fixture.h"

using ::testing::HasSubstr;

namespace krelo::service::testing {
namespace {

namespace json = protocol::json;

fs::path corpus_dir() { return fs::path(KRELO_TEST_DIR) / "service" / "sources" / "corpus"; }

// Sorted because directory iteration has no fixed order. The extension includes its dot, and a
// sidecar such as a.toml.owned has the extension .owned, so it is not picked up as a config.
std::vector<fs::path> corpus(const std::string& extension) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(corpus_dir()))
        if (e.path().extension() == extension) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Expects bare line feeds: text that already has CRLF would end up with two carriage returns per
// line.
std::string to_crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Lines with their line ends.
std::vector<std::string> split_lines(const std::string& text) {
    // Joining the pieces gives back the exact text, which the byte comparison relies on. "a\nb"
    // gives "a\n" and "b"; a last line without a line end stays as it is, and empty text gives no
    // lines.
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

// "owned: 3-5,9" beside the corpus file: the 1-based lines of the otel item.
std::optional<std::set<std::size_t>> owned_lines(const fs::path& file) {
    // The suffix is appended to the whole name, so a.toml goes with a.toml.owned. Nullopt, for no
    // sidecar, tells the caller that the file has no otel item and to expect a fenced block.
    fs::path sidecar = file;
    sidecar += ".owned";
    if (!fs::exists(sidecar)) return std::nullopt;
    std::string spec = read_bytes(sidecar);
    // Drops everything up to the colon. Without a colon, npos + 1 wraps to 0 and the whole text is
    // kept.
    spec = spec.substr(spec.find(':') + 1);
    std::set<std::size_t> lines;
    std::size_t pos = 0;
    while (pos < spec.size()) {
        std::size_t comma = spec.find(',', pos);
        std::string range = spec.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        std::size_t a = 0, b = 0;
        auto dash = range.find('-');
        auto trimmed = [](std::string s) {
            s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\n'; }), s.end());
            return s;
        };
        // A range without a dash is a single line, so it serves as both ends. " 3-5,9\n" gives 3,
        // 4, 5 and then 9, with the space and the line feed removed first because from_chars does
        // not skip them.
        std::string first = trimmed(range.substr(0, dash)), last = dash == std::string::npos ? first : trimmed(range.substr(dash + 1));
        std::from_chars(first.data(), first.data() + first.size(), a);
        std::from_chars(last.data(), last.data() + last.size(), b);
        for (std::size_t i = a; i <= b; ++i) lines.insert(i);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return lines;
}

// Joins the relay lines with the given line end and adds none after the last, so callers decide
// what follows the block.
std::string block_text(std::string_view base, const std::string& newline) {
    std::string out;
    for (const auto& line : codex_relay_toml_lines(base)) {
        if (!out.empty()) out += newline;
        out += line;
    }
    return out;
}

// Each test runs many files through one fixture object, so the state has to be cleared between
// files by hand.
class ConfigCorpus : public SourcesHome {
protected:
    // Errors from the removals are ignored. The home directory is made again because the writers
    // expect one, while the support directory is left for the backup to create.
    void reset() {
        std::error_code ec;
        fs::remove_all(home(), ec);
        fs::remove_all(support(), ec);
        fs::create_directories(home());
    }
};

TEST_F(ConfigCorpus, CodexPatchChangesOnlyTheOtelItemAndThenNothing) {
    auto files = corpus(".toml");
    // Without a minimum, an empty or misplaced corpus would let the loop pass without checking
    // anything.
    ASSERT_GE(files.size(), 10u);
    for (const auto& file : files) {
        for (bool crlf : {false, true}) {
            SCOPED_TRACE(file.filename().string() + (crlf ? " (CRLF)" : ""));
            reset();
            const std::string original = crlf ? to_crlf(read_bytes(file)) : read_bytes(file);
            // The patch must follow the line ends of the file. A file without any line feed gives
            // it nothing to follow, even in the CRLF pass, and then a bare line feed is expected.
            const std::string nl = crlf && original.find('\n') != std::string::npos ? "\r\n" : "\n";
            write_bytes(codex_config(), original, 0640);

            auto outcome = patch_codex_config_with_relay_base(kBase);
            ASSERT_TRUE(outcome) << outcome.error().debug();
            EXPECT_EQ(*outcome, (ConfigPatchOutcome{true, false, true}));
            const std::string patched = read_bytes(codex_config());
            EXPECT_EQ(mode_of(codex_config()), 0640u);
            // The copy must match byte for byte, carriage returns included. Taking the first name
            // is enough, since the count of one is checked further down.
            EXPECT_EQ(read_bytes(backups("codex") / *names_in(backups("codex")).begin()), original);

            const std::string block = block_text(kBase, nl);
            if (auto owned = owned_lines(file)) {
                // In place: the patched text less the block is the original
                // less its otel lines.
                std::string rest;
                auto lines = split_lines(original);
                // The sidecar counts lines from 1 and the vector from 0, hence i + 1.
                for (std::size_t i = 0; i < lines.size(); ++i)
                    if (!owned->count(i + 1)) rest += lines[i];
                std::size_t at = patched.find(block);
                ASSERT_NE(at, std::string::npos) << patched;
                // A second block would mean that the patch added its own without replacing the old
                // item.
                EXPECT_EQ(patched.find(block, at + 1), std::string::npos);
                // The line end after the block is cut with it, as the owned lines left out of rest
                // took theirs along. If the block ends the file, compare sees an empty string,
                // finds no match and only the block is cut.
                std::size_t cut = block.size() + (patched.compare(at + block.size(), nl.size(), nl) == 0 ? nl.size() : 0);
                EXPECT_EQ(std::string(patched).erase(at, cut), rest) << patched;
            } else {
                EXPECT_EQ(patched, "# krelo:start" + nl + block + nl + "# krelo:end" + nl + original);
            }

            // As the parser sees it: the block's otel, everything else as it was.
            toml::table before = toml::parse(original), after = toml::parse(patched),
                        wanted = toml::parse(block_text(kBase, "\n"));
            // Matching bytes do not show where a key lands: in TOML, a key after a table header
            // belongs to that table. Comparing the parsed trees proves that no root key slipped
            // into the new item.
            for (const auto& [key, node] : before)
                if (key.str() != "otel") {
                    // Comparing node views lets a key that was lost count as unequal, where
                    // dereferencing the null pointer from get would crash.
                    EXPECT_TRUE(toml::node_view<const toml::node>(after.get(key.str())) ==
                                toml::node_view<const toml::node>(&node))
                        << key.str();
                }
            EXPECT_TRUE(toml::node_view<const toml::node>(after.get("otel")) ==
                        toml::node_view<const toml::node>(wanted.get("otel")));
            EXPECT_EQ(codex_config_relay_port(patched), 43119);

            // Sets an old modification time, so that even a rewrite with identical bytes would
            // show in the check for 1000000000 seconds below.
            age(codex_config());
            auto again = patch_codex_config_with_relay_base(kBase);
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, ConfigPatchOutcome{});
            EXPECT_EQ(read_bytes(codex_config()), patched);
            EXPECT_TRUE(same_time(mtime_of(codex_config()), timespec{1000000000, 0}));
            EXPECT_EQ(count_in(backups("codex")), 1u);

            // Another port: only the block's lines change, in place.
            ASSERT_TRUE(patch_codex_config_with_relay_base("http://127.0.0.1:43120/"));
            // The expected text is built from the base without a trailing slash, while the patch
            // was given one, so the slash must make no difference to the file.
            std::string moved = patched;
            std::size_t at = moved.find(block);
            moved.replace(at, block.size(), block_text("http://127.0.0.1:43120", nl));
            EXPECT_EQ(read_bytes(codex_config()), moved);
            EXPECT_EQ(names_in(codex_config().parent_path()), std::set<std::string>{"config.toml"});
        }
    }
}

// Object keys come out in sorted order, so two values that differ only in key order compare as
// equal.
std::string sorted(const json::Value& v) { return json::to_sorted(v); }

TEST_F(ConfigCorpus, ClaudeSettingsPatchChangesOnlyEnvAndStatusLineAndThenNothing) {
    auto files = corpus(".json");
    ASSERT_GE(files.size(), 4u);
    const std::string machine = "krm_0123456789abcdef0123456789abcdef";
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        reset();
        const std::string original = read_bytes(file);
        write_bytes(claude_settings(), original, 0600);
        auto outcome = patch_claude_code_settings_with_relay_base(machine, kBase);
        ASSERT_TRUE(outcome) << outcome.error().debug();
        EXPECT_EQ(*outcome, (ConfigPatchOutcome{true, false, true}));
        EXPECT_EQ(mode_of(claude_settings()), 0600u);
        EXPECT_EQ(mode_of(wrapper()), 0700u);

        const std::string text = read_bytes(claude_settings());
        auto before = json::parse(original).value();
        auto after = json::parse(text).value();
        // Unlike the TOML patch, this one writes the whole document anew, sorted and indented. The
        // original layout is not kept, so the checks below compare values and not bytes.
        EXPECT_EQ(text, json::to_sorted_pretty(after));
        for (const auto& [key, value] : before.as_object())
            if (key != "env" && key != "statusLine") {
                EXPECT_EQ(sorted(*after.find(key)), sorted(*before.find(key))) << key;
            }
        const json::Value* env = after.find("env");
        ASSERT_TRUE(env && env->is_object());
        const auto expected = claude_code_relay_env_with_base(machine, kBase);
        for (const auto& [name, value] : expected) EXPECT_EQ(env->find(name)->as_string(), value);
        // An env that is missing or not an object has nothing to carry over. Otherwise, names the
        // relay sets take its values and every other name must keep its old one.
        if (const json::Value* old_env = before.find("env"); old_env && old_env->is_object())
            for (const auto& [name, value] : old_env->as_object())
                if (std::none_of(expected.begin(), expected.end(), [&](const auto& e) { return e.first == name; })) {
                    EXPECT_EQ(sorted(*env->find(name)), sorted(value)) << name;
                }
        const json::Value* status_line = after.find("statusLine");
        EXPECT_EQ(status_line->find("type")->as_string(), "command");
        // The command is a shell line, so the wrapper's path has to be quoted to survive spaces
        // and other special characters.
        EXPECT_EQ(status_line->find("command")->as_string(), shell_single_quote(wrapper().string()));
        if (const json::Value* old = before.find("statusLine"); old && old->is_object())
            for (const auto& [key, value] : old->as_object())
                if (key != "type" && key != "command") {
                    // Only type and command are replaced; further settings of an existing status
                    // line stay.
                    EXPECT_EQ(sorted(*status_line->find(key)), sorted(value));
                }
        EXPECT_EQ(claude_code_settings_relay_port(text), 43119);

        const std::string script = read_bytes(wrapper());
        age(claude_settings());
        age(wrapper());
        // The status line now points at the wrapper itself. That the script stays the same shows
        // that the patch does not take its own wrapper for a previous command to chain.
        auto again = patch_claude_code_settings_with_relay_base(machine, kBase);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, ConfigPatchOutcome{});
        EXPECT_EQ(read_bytes(claude_settings()), text);
        EXPECT_EQ(read_bytes(wrapper()), script);
        EXPECT_TRUE(same_time(mtime_of(claude_settings()), timespec{1000000000, 0}));
        EXPECT_TRUE(same_time(mtime_of(wrapper()), timespec{1000000000, 0}));
        // A patch that changes nothing must not take a backup either, or repeated runs would push
        // the real copies out of the retention.
        EXPECT_EQ(count_in(backups("claude_code")), 1u);
        EXPECT_EQ(names_in(claude_settings().parent_path()), std::set<std::string>{"settings.json"});
    }
}

TEST_F(ConfigCorpus, PreviousStatusLineCommandIsKeptThroughRepeatedPatches) {
    reset();
    write_bytes(claude_settings(), read_bytes(corpus_dir() / "hooks_permissions.json"));
    ASSERT_TRUE(patch_claude_code_settings_with_relay_base("krm_x", kBase));
    // Reading the command back from the script has to undo the shell quoting exactly.
    EXPECT_EQ(previous_statusline_from_script(read_bytes(wrapper())), "~/.claude/statusline.sh --theme 'dark'");
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds a
    // quote in double quotes and opens the string again. The final pair of quotes is the empty
    // string left after the last of them.
    EXPECT_THAT(read_bytes(wrapper()), HasSubstr("ORIGINAL_STATUSLINE='~/.claude/statusline.sh --theme '\"'\"'dark'\"'\"''\n"));
    // A relay on another port rewrites the settings; the chain survives.
    ASSERT_TRUE(patch_claude_code_settings_with_relay_base("krm_x", "http://127.0.0.1:5000"));
    // By the second patch the settings name only the wrapper, so the original command has to be
    // recovered from the old script before that is replaced.
    EXPECT_EQ(previous_statusline_from_script(read_bytes(wrapper())), "~/.claude/statusline.sh --theme 'dark'");
}

}  // namespace
}  // namespace krelo::service::testing
