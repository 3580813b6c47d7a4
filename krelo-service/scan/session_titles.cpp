/*
 * Reduces raw text to a one-line session name and rejects text that would make a poor one.
 * normalize_title does the white space and length work, copying text that is already clean and
 * sending the rest through JoinedTitle; normalize_display_title runs on top of it and applies the
 * word lists and shape tests. Two SnapshotAccumulator methods store the outcome: the first
 * acceptable prompt stays, while a later accepted title replaces an earlier one together with its
 * source. A rejected text leaves the stored names as they were.
 */
#include "krelo-service/scan/session_titles.h"

#include <array>

#include "krelo-service/scan/snapshot_accumulator.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

namespace text = protocol::text;

// Compared with the whole lower-cased title, so entries must be lower case: "New Chat" is
// rejected, "new chat about parsing" is not.
constexpr std::array<std::string_view, 10> kGeneric{"chat",      "codex",       "session",       "new chat",
                                                     "untitled",  "assistant",   "new session",   "codex session",
                                                     "untitled session", "conversation"};
constexpr std::array<std::string_view, 24> kToolNames{
    "apply_patch",   "close_agent",        "create_goal",        "spawn_agent",
    "exec_command",  "resume_agent",       "find",               "open",
    "get_goal",      "imagegen",           "parallel",           "read_mcp_resource",
    "list_mcp_resources", "list_mcp_resource_templates", "request_user_input", "screenshot",
    "send_input",    "tool_search_tool",   "update_goal",        "update_plan",
    "write_stdin",   "view_image",         "wait_agent",         "weather"};
constexpr std::array<std::string_view, 5> kToolNamespaces{"functions.", "image_gen.", "multi_tool_use.",
                                                          "tool_search.", "web."};
// Matched at the start of the lower-cased title. The trailing space makes the command a whole
// word: "git " rejects "git status" but lets "github actions" through. "<environment_context" has
// no closing bracket, so a tag with attributes matches as well.
constexpr std::array<std::string_view, 29> kCommandPrefixes{
    "$ ",      "cargo ",   "cat ",       "cd ",         "curl ",       "docker ",       "gcloud ",       "git ",
    "jq ",     "kubectl ", "ls ",        "npm ",        "pnpm ",       "python ",       "python3 ",      "rg ",
    "sed ",    "sqlite3 ", "uv ",        "wt ",         "yarn ",       "you are ",      "system:",       "developer:",
    "assistant:", "tool:", "environment_context", "<environment_context", "<instructions"};
// Applied to titles whose source is "first_prompt"; from another source "Help" may stand.
constexpr std::array<std::string_view, 5> kShortPrompts{"fix", "help", "fix it", "help me", "question"};
// Searched for anywhere in the lower-cased text, not just at its start, so entries must be lower
// case.
constexpr std::array<std::string_view, 6> kBlocked{"<instructions>",
                                                   "<environment_context>",
                                                   "agents.md instructions",
                                                   "a previous agent produced the plan below",
                                                   "knowledge cutoff:",
                                                   "current date:"};

template <std::size_t N>
bool equals_any(std::string_view s, const std::array<std::string_view, N>& list) {
    for (auto w : list)
        if (s == w) return true;
    return false;
}

template <std::size_t N>
bool starts_any(std::string_view s, const std::array<std::string_view, N>& list) {
    for (auto w : list)
        if (s.starts_with(w)) return true;
    return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Hex digits of either case in groups of 8-4-4-4-12, with hyphens at offsets 8, 13, 18 and 23.
bool uuid_like(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!is_hex(s[i])) {
            return false;
        }
    }
    return true;
}

// One unbroken token of 24 or more ASCII letters, digits, '-', ':' or '_' with at least one digit.
// A space ends the match, so ordinary sentences pass, and so does a long hyphenated phrase without
// a digit.
bool identifier_like(std::string_view s) {
    if (s.size() < 24) return false;
    bool digit = false;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == ':' || c == '_')) {
            return false;
        }
    }
    return digit;
}

}  // namespace

namespace {

// Printable ASCII with single inner spaces is its own clean-up: model names
// and most titles are, and are read on every line.
bool already_clean(std::string_view input) {
    // The empty test must come first, as front() and back() need a character. Counting bytes is
    // enough for the limit of 255, since text accepted below is ASCII, one byte per character.
    if (input.empty() || input.size() > 255 || input.front() == ' ' || input.back() == ' ') return false;
    char previous = 0;
    for (char c : input) {
        // Bytes from 0x80 up fail whether char is signed (negative, so below 0x20) or unsigned
        // (above 0x7E). Tabs and newlines fail too and take the slower path.
        if (c < 0x20 || c > 0x7E || (c == ' ' && previous == ' ')) return false;
        previous = c;
    }
    return true;
}

}  // namespace

std::optional<std::string> normalize_title(std::string_view input) {
    if (already_clean(input)) return std::string(input);
    // The first 255 characters of the collapsed text, without collapsing
    // (and listing the words of) the rest.
    JoinedTitle title;
    title.add(input);
    return std::move(title).take();
}

// As normalize_title's collapse: a run of white space between words becomes
// one space, none is kept before the first word or after the last, and the
// title is the first 255 characters of that.
void JoinedTitle::white_space() { space_ = !out_.empty(); }

void JoinedTitle::add(std::string_view t) {
    // The joining newline counts as white space like any other, so blanks around it still collapse
    // into one space.
    if (!first_) white_space();  // the newline that joins it
    first_ = false;
    std::size_t pos = 0;
    while (pos < t.size() && !full()) {
        // A sequence that does not decode is treated as part of a word: its bytes are copied
        // unchanged and count as one character.
        const auto d = text::decode_at(t, pos);
        if (d.valid && text::is_white_space(d.scalar)) {
            white_space();
        } else {
            // The space is written when the next word arrives, which keeps trailing blanks out. It
            // counts toward the limit: after 254 characters it becomes the 255th, and the loop
            // stops before the word.
            if (space_) {
                out_ += ' ';
                space_ = false;
                if (++scalars_ == kTitleScalars) break;
            }
            out_.append(t.substr(pos, d.length));
            ++scalars_;
        }
        pos += d.length;
    }
}

std::optional<std::string> JoinedTitle::take() && {
    // A space is never written first, so an empty buffer means that no word was seen.
    if (out_.empty()) return std::nullopt;
    return std::move(out_);
}

bool contains_blocked_prompt_fragment(std::string_view t) {
    std::string lower = text::ascii_lower(t);
    for (auto f : kBlocked)
        if (lower.find(f) != std::string::npos) return true;
    // Both headings are needed, in either order; a text with just "## Summary" is not blocked by
    // this rule.
    return lower.find("## summary") != std::string::npos && lower.find("## test plan") != std::string::npos;
}

std::optional<std::string> normalize_display_title(std::string_view input, std::string_view source) {
    auto title = normalize_title(input);
    if (!title) return std::nullopt;
    // Counted in characters, not bytes, after the collapse. A longer title is dropped, not
    // shortened.
    if (text::scalar_count(*title) > 120) return std::nullopt;
    // The lower-case copy serves the comparisons; the title returned keeps its own case.
    std::string lower = text::ascii_lower(*title);
    if (equals_any(lower, kGeneric) || equals_any(lower, kToolNames) || starts_any(lower, kToolNamespaces))
        return std::nullopt;
    if (uuid_like(*title)) return std::nullopt;
    // "rollout-" is 8 bytes, so at least 36 more must follow before the name is rejected;
    // "rollout-plan" remains a valid title.
    if (lower.starts_with("session_") || lower.starts_with("sess_") ||
        (lower.starts_with("rollout-") && lower.size() > 43))
        return std::nullopt;
    if (identifier_like(*title)) return std::nullopt;
    if (starts_any(lower, kCommandPrefixes)) return std::nullopt;
    if (contains_blocked_prompt_fragment(*title)) return std::nullopt;
    if (source == "first_prompt" && equals_any(lower, kShortPrompts)) return std::nullopt;
    return title;
}

void SnapshotAccumulator::set_first_prompt_title(std::optional<std::string> prompt) {
    // The first accepted prompt wins. A prompt rejected further down leaves the field empty, so
    // the next one gets its chance.
    if (first_prompt_title || !prompt) return;
    std::string_view trimmed = text::trim(*prompt);
    // The whole prompt is tested before a line is picked, so a blocked fragment far down rejects
    // it even when its first line looks fine.
    if (trimmed.empty() || contains_blocked_prompt_fragment(trimmed)) return;
    std::string_view candidate;
    std::size_t pos = 0;
    while (pos <= trimmed.size()) {
        std::size_t nl = trimmed.find('\n', pos);
        std::string_view line = trimmed.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim(line);
        // Strips heading, list and quote marks. For "---" followed by "# Fix login", the first
        // line becomes empty and is skipped, and the second yields "Fix login".
        while (!line.empty() && (line.front() == ' ' || line.front() == '#' || line.front() == '*' ||
                                 line.front() == '-' || line.front() == '>'))
            line.remove_prefix(1);
        line = text::trim(line);
        if (!line.empty()) {
            candidate = line;
            break;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    if (candidate.empty()) return;
    auto normalized = normalize_title(candidate);
    if (!normalized) return;
    // Stricter than the display limit of 120: a first line over 80 characters or 12 words gives no
    // title.
    if (text::scalar_count(*normalized) > 80 || text::split_white_space(*normalized).size() > 12) return;
    first_prompt_title = normalize_display_title(*normalized, "first_prompt");
}

void SnapshotAccumulator::set_title(std::optional<std::string> t, std::string_view source) {
    if (!t) return;
    auto normalized = normalize_display_title(*t, source);
    if (!normalized) return;
    // Title and source change together, after the checks, so the source always belongs to the
    // title stored here.
    title = std::move(*normalized);
    title_source = std::string(source);
}

}  // namespace krelo::service
