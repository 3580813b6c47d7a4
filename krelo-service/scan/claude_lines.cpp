/*
 * Turns the lines of a Claude Code session into a snapshot: each line's ids, title, model, token
 * usage and origin go into one SnapshotAccumulator, and pull request, issue and commit references
 * are picked out of tool output. The accumulator carries the state between lines (first values
 * seen, responses already counted, artifacts so far), so the result depends on applying lines in
 * order. One template handles both a parsed JsonValue and a LineNode; overloaded helpers hide the
 * difference, the LineNode ones walking tool output as text, and both paths are meant to find the
 * same things. The schema at the end names the members the template reads and has to be kept in
 * step with it.
 */
#include <algorithm>
#include <array>

#include "krelo-service/scan/line_values.h"
#include "krelo-service/scan/session_titles.h"
#include "krelo-service/scan/snapshot_lines.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

using Kind = protocol::json::Kind;

namespace text = protocol::text;

// Bounds each artifact list, both those of one text or line and the accumulator's. What comes
// after the fiftieth is dropped silently, so the earliest ones are kept.
constexpr std::size_t kMaxArtifacts = 50;

// What ends a link in running text. A colon is not here because links contain one; each_link
// strips it from the end instead. A backslash is, so a link followed by a literal \n in escaped
// text ends before it.
bool is_separator(char32_t c) {
    if (text::is_white_space(c)) return true;
    switch (c) {
        case '"': case '\'': case '(': case ')': case ',': case '<': case '>': case '[': case ']':
        case '\\': case '`': case '{': case '}': case '|': return true;
        default: return false;
    }
}

// Spelled out in ranges because std::isalnum depends on the locale and is undefined for negative
// char values, which UTF-8 bytes can be.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Empty text is no number, so an authority such as "host:" with nothing after the colon is
// refused.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The non-empty segments of a path, one at a time.
class PathSegments {
public:
    // The segments handed out are views into this path, whose text must outlive them.
    explicit PathSegments(std::string_view path) : path_(path) {}
    // Skips empty segments, so "/o//r/" gives "o" and then "r". On false, `segment` has been
    // overwritten as well and holds nothing of use.
    bool next(std::string_view& segment) {
        while (!done_) {
            const auto slash = path_.find('/', at_);
            segment = path_.substr(at_, slash == std::string_view::npos ? std::string_view::npos : slash - at_);
            if (slash == std::string_view::npos) done_ = true;
            else at_ = slash + 1;
            if (!segment.empty()) return true;
        }
        return false;
    }

private:
    std::string_view path_;
    // Where the next segment starts. It is at most the path's size, which a trailing slash
    // reaches, so substr never throws.
    std::size_t at_ = 0;
    bool done_ = false;
};

std::optional<SessionArtifact> link_artifact(std::string_view token) {
    std::string_view scheme;
    if (token.starts_with("https://")) scheme = "https";
    else if (token.starts_with("http://")) scheme = "http";
    else return std::nullopt;
    // The 3 skips "://".
    std::string_view rest = token.substr(scheme.size() + 3);
    auto slash = rest.find('/');
    // A link without a path names no item, and a slash at the very start means there is no host.
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    std::string_view host = authority;
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        if (!all_digits(authority.substr(colon + 1))) return std::nullopt;
        host = authority.substr(0, colon);
    }
    // This also refuses an authority with user information, since "@" is not among the characters
    // allowed.
    for (char c : host)
        if (!(ascii_alnum(c) || c == '-' || c == '.')) return std::nullopt;
    std::string_view path = rest.substr(slash);
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    // The first place among the path's segments that names a pull request
    // or an issue, found with the three segments there in view, and then
    // the segments up to it: a path of many segments costs no list of them.
    std::array<std::string_view, 3> window;
    // `seen` counts the segments read, `decided` those already tested as the start of an item, and
    // `end` is the index of the item's number, the last segment to keep.
    std::size_t seen = 0, decided = 0, end = 0;
    std::string_view kind;
    // Tests whether an item starts at segment i, setting `kind` and `end` if so. Segment i must
    // still be in the window, and the comparisons with `seen` keep it from reading slots that were
    // not filled or belong to earlier segments.
    auto names_one = [&](std::size_t i) {
        const auto at = [&](std::size_t k) { return window[k % window.size()]; };
        if (at(i) == "-" && i + 2 < seen && at(i + 1) == "merge_requests" && all_digits(at(i + 2))) {
            kind = "pull_request";
            end = i + 2;
        } else if ((at(i) == "pull" || at(i) == "pull-requests") && i + 1 < seen && all_digits(at(i + 1))) {
            kind = "pull_request";
            end = i + 1;
        } else if (at(i) == "issues" && i + 1 < seen && all_digits(at(i + 1))) {
            kind = "issue";
            end = i + 1;
        }
        return !kind.empty();
    };
    PathSegments segments(path);
    std::string_view seg;
    bool found = false;
    while (!found && segments.next(seg)) {
        window[seen++ % window.size()] = seg;
        // A segment is tested once the two after it are in view. For /o/r/pull/12/files, the third
        // segment read decides "o", the fourth "r" and the fifth "pull", which matches with end =
        // 3. When the path stops at 12, the loop below decides "pull" instead, with fewer segments
        // to look ahead to.
        if (seen >= window.size()) found = names_one(decided++);
    }
    while (!found && decided < seen) found = names_one(decided++);
    if (!found) return std::nullopt;
    std::string value(scheme);
    value += "://";
    value += authority;
    // The window has lost the earlier segments by now, so the path is read a second time. Joining
    // its segments with single slashes also drops doubled ones. Only the part that is kept has its
    // characters checked; whatever follows the number may contain anything.
    PathSegments again(path);
    for (std::size_t i = 0; i <= end && again.next(seg); ++i) {
        for (char c : seg)
            if (!(ascii_alnum(c) || c == '-' || c == '.' || c == '_')) return std::nullopt;
        value += '/';
        value += seg;
    }
    return SessionArtifact{std::string(kind), std::move(value)};
}

// Finds the hash in a line like the one git prints after a commit: "[main 1a2b3c4] Fix typo" gives
// "1a2b3c4", and "[main (root-commit) 1a2b3c4]" gives the same. The bracket must be the first
// thing on the line after white space. The result is a view into the line.
std::optional<std::string_view> commit_word(std::string_view line) {
    line = text::trim_start(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    auto close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The last word in the brackets.
    text::WhiteSpaceWords words(line.substr(1, close - 1));
    std::string_view w;
    for (std::string_view word; words.next(word);) w = word;
    if (w.empty()) return std::nullopt;
    // Both bounds are included.
    if (w.size() < 7 || w.size() > 40) return std::nullopt;
    bool letter = false;
    for (char c : w) {
        if (c >= 'a' && c <= 'f') letter = true;
        else if (c < '0' || c > '9') return std::nullopt;
    }
    // A word of digits alone is more likely a number or a date, as in "[20240131]", so it is
    // refused, at the price of missing the rare hash without a letter. Capital letters were
    // refused above.
    if (!letter) return std::nullopt;
    return w;
}

}  // namespace

// Keeps the first occurrence and its place in the list. The search is linear, which the cap keeps
// short.
void push_unique_artifact(std::vector<SessionArtifact>& list, SessionArtifact artifact) {
    if (list.size() >= kMaxArtifacts) return;
    for (const auto& a : list)
        if (a == artifact) return;
    list.push_back(std::move(artifact));
}

namespace {

// The links of a text, in order: each word between separators, without the
// punctuation that ends a sentence.
template <class F>
void each_link(std::string_view t, F&& found) {
    std::size_t pos = 0, start = 0;
    auto flush = [&](std::size_t end) {
        std::string_view token = t.substr(start, end - start);
        while (!token.empty() && (token.back() == '!' || token.back() == '.' || token.back() == ':' ||
                                  token.back() == ';' || token.back() == '?'))
            token.remove_suffix(1);
        if (!token.empty())
            if (auto a = link_artifact(token)) found(std::move(*a));
    };
    while (pos < t.size()) {
        // Decoding whole characters lets white space beyond ASCII separate links too. Bytes that
        // are not valid UTF-8 separate nothing and stay in the token.
        auto d = text::decode_at(t, pos);
        if (d.valid && is_separator(d.scalar)) {
            flush(pos);
            start = pos + d.length;
        }
        pos += d.length;
    }
    // The last token has no separator after it.
    flush(t.size());
}

// The commits of a text, in order: one a line at most.
template <class F>
void each_commit(std::string_view t, F&& found) {
    std::size_t p = 0;
    // With a final newline, p reaches t.size() and one empty line is read, which yields nothing;
    // find then returns npos and ends the loop.
    while (p <= t.size()) {
        auto nl = t.find('\n', p);
        auto line = t.substr(p, nl == std::string_view::npos ? std::string_view::npos : nl - p);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto w = commit_word(line)) found(SessionArtifact{"commit", std::string(*w)});
        if (nl == std::string_view::npos) break;
        p = nl + 1;
    }
}

}  // namespace

// Links come before commits whatever their order in the text, and both share one cap: a text with
// 50 different links reports no commits.
std::vector<SessionArtifact> find_artifacts(std::string_view t) {
    std::vector<SessionArtifact> found;
    each_link(t, [&](SessionArtifact a) { push_unique_artifact(found, std::move(a)); });
    each_commit(t, [&](SessionArtifact a) { push_unique_artifact(found, std::move(a)); });
    return found;
}

// Texts are searched one by one, so a link or a commit line split between two calls is not put
// together. The size checks spare a full list the search.
void ArtifactFinder::add(std::string_view t) {
    // Each list stops where the joined text's would: a link is never a
    // commit, so each is unique on its own.
    if (links_.size() < kMaxArtifacts) each_link(t, [&](SessionArtifact a) { push_unique_artifact(links_, std::move(a)); });
    if (commits_.size() < kMaxArtifacts)
        each_commit(t, [&](SessionArtifact a) { push_unique_artifact(commits_, std::move(a)); });
}

// Leaves `later` with moved-from entries, so it must not be used afterwards.
void ArtifactFinder::append(ArtifactFinder&& later) {
    // The first of the joined texts' links are the first of these and then
    // of the later ones: their lists join as their texts do.
    for (auto& a : later.links_) push_unique_artifact(links_, std::move(a));
    for (auto& c : later.commits_) push_unique_artifact(commits_, std::move(c));
}

// Joins the lists in the order of find_artifacts and under the same cap: 30 links and 40 commits
// give the 30 links and the first 20 commits. It consumes the finder, hence the && qualifier.
std::vector<SessionArtifact> ArtifactFinder::found() && {
    std::vector<SessionArtifact> all = std::move(links_);
    for (auto& c : commits_) {
        if (all.size() >= kMaxArtifacts) break;
        all.push_back(std::move(c));
    }
    return all;
}

namespace {

// The order counts: an object's texts are gathered in this order, not in the order its members
// stand, and that decides which artifacts come first and which the cap drops.
constexpr std::array<std::string_view, 5> kToolTextMembers{"stdout", "stderr", "text", "content", "output"};

}  // namespace

// Goes down through arrays and the named members to any depth. Numbers, booleans, nulls and
// members of other names contribute nothing.
void collect_tool_text(const JsonValue& value, ArtifactFinder& found) {
    if (value.is_string()) {
        found.add(value.as_string());
    } else if (value.is_array()) {
        for (const auto& e : value.as_array()) collect_tool_text(e, found);
    } else if (value.is_object()) {
        for (auto name : kToolTextMembers)
            if (const JsonValue* m = value.find(name)) collect_tool_text(*m, found);
    }
}

namespace {

// The same walk over a value's text, where it stands: an object's members
// are read as they come, and of each name the last one's texts count.
void collect_tool_text(LineTextWalk& walk, ArtifactFinder& found, std::string& scratch) {
    // Every branch must use up exactly one value, by take() or by enter() and more() until it
    // returns false; otherwise the caller's loop would lose its place. `scratch` can be shared
    // through the recursion because the finder keeps strings of its own.
    switch (walk.kind()) {
        case Kind::String: found.add(walk.take().as_string(scratch)); break;
        case Kind::Array:
            walk.enter();
            while (walk.more()) collect_tool_text(walk, found, scratch);
            break;
        case Kind::Object: {
            // One finder per name, because the texts cannot be added as they come: a repeated name
            // replaces the earlier texts, and the order must be that of kToolTextMembers. For
            // {"output": A, "stdout": B, "output": C} the result is B, then C.
            std::array<std::optional<ArtifactFinder>, kToolTextMembers.size()> members;
            walk.enter();
            while (walk.more()) {
                // The name is looked up before the value is read, since reading it moves the walk
                // on.
                const auto* named = std::find(kToolTextMembers.begin(), kToolTextMembers.end(), walk.name());
                if (named == kToolTextMembers.end()) {
                    walk.take();
                    continue;
                }
                ArtifactFinder texts;
                collect_tool_text(walk, texts, scratch);
                members[static_cast<std::size_t>(named - kToolTextMembers.begin())] = std::move(texts);
            }
            for (auto& m : members)
                if (m) found.append(std::move(*m));
            break;
        }
        default: walk.take();
    }
}

}  // namespace

// A value that is neither a string nor kept whole holds no text to search.
void collect_tool_text(const LineNode& value, ArtifactFinder& found) {
    if (value.is_string()) {
        found.add(value.as_string());
    } else if (value.is_kept_whole()) {
        std::string scratch;
        LineTextWalk walk(value.as_text());
        collect_tool_text(walk, found, scratch);
    }
}

namespace {

// The tool output of each "tool_result" block of a message's content.
void collect_tool_results(const JsonValue& content, ArtifactFinder& found) {
    for (const auto& e : content.as_array())
        if (string_at(e, {"type"}) == "tool_result")
            if (const JsonValue* c = e.find("content")) collect_tool_text(*c, found);
}

// The content must be an array, which claude_code_line checks before calling: the walk enters it
// without asking its kind.
void collect_tool_results(const LineNode& content, ArtifactFinder& found) {
    std::string scratch;
    LineTextWalk walk(content.as_text());
    walk.enter();
    while (walk.more()) {
        if (walk.kind() != Kind::Object) {
            walk.take();
            continue;
        }
        // The output is read as it comes; the block's last type decides.
        LineText type;  // null where absent
        // The type may stand after the content, so the output is searched into a finder of its own
        // and joined only once the whole block has been read.
        std::optional<ArtifactFinder> output;
        walk.enter();
        while (walk.more()) {
            if (walk.name() == "type") {
                type = walk.take();
            } else if (walk.name() == "content") {
                ArtifactFinder texts;
                collect_tool_text(walk, texts, scratch);
                output = std::move(texts);
            } else {
                walk.take();
            }
        }
        if (output && type.is_string() && trimmed(type.as_string(scratch)) == "tool_result") found.append(std::move(*output));
    }
}

// Applies one line. A member that is absent leaves what earlier lines set. Session id, entrypoint,
// session kind and workspace keep the first value found.
template <class Node>
void claude_code_line(const Node& line, SnapshotAccumulator& acc) {
    if (!acc.session_id) acc.session_id = first_string(line, {{"sessionId"}, {"session_id"}, {"conversation_id"}});
    if (!acc.origin.entrypoint) acc.origin.entrypoint = string_at(line, {"entrypoint"});
    if (!acc.origin.session_kind) acc.origin.session_kind = string_at(line, {"sessionKind"});
    // Once a line says true it stays true; a later false does not undo it. Without any such
    // boolean the field stays as it was.
    if (const Node* side = line.find("isSidechain"); side != nullptr && side->is_bool())
        acc.origin.is_sidechain = (acc.origin.is_sidechain == true) || side->as_bool();

    std::optional<std::string> timestamp = first_string(line, {{"timestamp"}, {"created_at"}, {"message", "created_at"}});
    acc.note_time(timestamp);
    acc.set_title(first_string(line, {{"summary"}, {"title"}, {"metadata", "title"}}), "summary");
    std::optional<std::string> model = first_string(line, {{"message", "model"}, {"model"}, {"payload", "model"}});
    // current_model gets a normalised copy, while `model` itself goes on to the usage below. A
    // name that normalises to nothing leaves the previous model in place.
    if (model)
        if (auto n = normalize_title(*model)) acc.current_model = std::move(*n);
    // Only the first working directory counts: later ones are not looked up.
    if (!acc.workspace_hash) acc.set_workspace_hash(first_string(line, {{"cwd"}, {"projectPath"}, {"workspace"}}));

    // The first place that has a usage is the one counted; the others are not added to it.
    const Node* usage = value_at(line, {"message", "usage"});
    if (usage == nullptr) usage = line.find("usage");
    if (usage == nullptr) usage = value_at(line, {"payload", "usage"});
    // Claude Code writes one line per content block of a response, each
    // repeating the response's ids and its whole usage: a response counts
    // once, at its first line. Lines without both ids count every time.
    if (usage != nullptr) {
        const auto message_id = text_at(line, {"message", "id"});
        const auto request_id = text_at(line, {"requestId"});
        if (message_id && request_id) {
            std::string& key = acc.scratch_.response;
            key.assign(*message_id);
            // The NUL keeps pairs apart that would otherwise join to the same text, such as "a"
            // with "bc" and "ab" with "c".
            key += '\0';
            key += *request_id;
            // Only the usage is dropped for a repeated response. Its line still reaches the
            // artifact step, because each line carries a different content block.
            if (acc.counted_responses.contains(key)) usage = nullptr;
            else acc.counted_responses.insert(key);
        }
    }
    if (usage != nullptr) {
        UsageCounts c;
        const Node* cache = usage->find("cache_creation");
        if (cache == nullptr) cache = usage->find("cacheCreation");
        if (cache != nullptr) {
            c.cache_creation_5m_tokens = first_u64(cache, {"ephemeral_5m_input_tokens", "ephemeral5mInputTokens"});
            c.cache_creation_1h_tokens = first_u64(cache, {"ephemeral_1h_input_tokens", "ephemeral1hInputTokens"});
        }
        // The split by lifetime is preferred. Without it, or when both parts are 0, the undivided
        // total counts as 5-minute tokens. A split of 300 and 700 beside a total of 1000 is taken
        // as 300 and 700 and the total is ignored, so nothing counts twice.
        if (cache == nullptr || (c.cache_creation_5m_tokens == 0 && c.cache_creation_1h_tokens == 0)) {
            c.cache_creation_5m_tokens = first_u64(usage, {"cache_creation_input_tokens", "cache_creation_tokens"});
            c.cache_creation_1h_tokens = 0;
        }
        c.input_tokens = first_u64(usage, {"input_tokens", "inputTokens"});
        c.output_tokens = first_u64(usage, {"output_tokens", "outputTokens"});
        c.cache_read_tokens = first_u64(usage, {"cache_read_input_tokens", "cache_read_tokens"});
        c.reasoning_output_tokens = first_u64(usage, {"reasoning_output_tokens"});
        c.request_count = 1;

        SelectorCapture& capture = acc.line_capture;
        // The capture lives in the accumulator and is reused; without clearing it, selectors of an
        // earlier line would be credited to this one.
        capture.clear();
        // All the places are read here, not just the one whose tokens were counted. The last
        // argument records where a value was found.
        if (const Node* v = value_at(line, {"message", "usage"})) merge_selector_from_object(capture, *v, "message.usage");
        if (const Node* v = line.find("usage")) merge_selector_from_object(capture, *v, "usage");
        if (const Node* v = value_at(line, {"payload", "usage"})) merge_selector_from_object(capture, *v, "payload.usage");
        merge_selector_from_object(capture, line, "");

        std::optional<std::string_view> id = text_at(line, {"message", "id"});
        if (!id) id = text_at(line, {"requestId"});
        if (id) {
            std::optional<std::string_view> gateway;
            // The infixes must be tested before the prefixes: "msg_vrtx_01" also starts with
            // "msg_" and would otherwise be put down to "anthropic". An id of another shape adds
            // neither selector.
            if (id->find("_vrtx_") != std::string::npos) gateway = "vertex";
            else if (id->find("_bdrk_") != std::string::npos) gateway = "bedrock";
            else if (id->starts_with("msg_") || id->starts_with("req_")) gateway = "anthropic";
            if (gateway) {
                insert_selector_text(capture, "gateway_provider", "derived_from_message_id_prefix", *gateway);
                insert_selector_text(capture, "model_provider", "derived_from_claude_code_source", "anthropic");
            }
        }
        // Derived only when the line itself named no bucket. Input, cache reads and cache writes
        // count, output does not: 150000 + 40000 + 20000 = 210000 is "long", while exactly 200000
        // is still "short". The additions saturate so that huge counts cannot wrap round to a
        // small sum.
        if (!capture.values.contains("context_bucket")) {
            std::uint64_t effective = saturating_add(
                saturating_add(c.input_tokens, c.cache_read_tokens),
                saturating_add(c.cache_creation_5m_tokens, c.cache_creation_1h_tokens));
            capture.insert("context_bucket", effective > 200000 ? "long" : "short",
                           "derived_from_effective_input_volume");
        }
        acc.add_usage_with_selector(std::move(model), c, capture, timestamp);
    }

    if (acc.collect_artifacts) {
        // Both places are searched into one finder, so an output that stands in both is listed
        // once, and this line's links precede its commits.
        ArtifactFinder found;
        if (const Node* r = line.find("toolUseResult")) collect_tool_text(*r, found);
        if (const Node* content = value_at(line, {"message", "content"}); content && content->is_array())
            collect_tool_results(*content, found);
        for (auto& a : std::move(found).found()) {
            // push_unique_artifact would refuse the rest anyway; stopping here saves the calls.
            if (acc.artifacts.size() >= kMaxArtifacts) break;
            push_unique_artifact(acc.artifacts, std::move(a));
        }
    }
}

}  // namespace

void apply_claude_code_line(const JsonValue& line, SnapshotAccumulator& acc) { claude_code_line(line, acc); }
void apply_claude_code_line(const LineNode& line, SnapshotAccumulator& acc) { claude_code_line(line, acc); }

// The flag should agree with acc.collect_artifacts: without it, neither the message's content nor
// toolUseResult is named in the schema.
const LineSchema& claude_code_line_schema(bool collect_artifacts) {
    // The members the steps above read, by the object they stand in; tool
    // output only when artifacts are gathered.
    struct Schemas {
        // The schemas are linked by address, so this struct must stay where it was built; a copy
        // would still point into the original.
        LineSchema cache, usage, metadata, payload, message, message_with_content, line, line_with_artifacts;
        Schemas() {
            const LineSchema* selector = &selector_line_schema();
            for (auto name : {"ephemeral_5m_input_tokens", "ephemeral5mInputTokens", "ephemeral_1h_input_tokens",
                              "ephemeral1hInputTokens"})
                cache.member(name);
            usage.member("cache_creation", &cache).member("cacheCreation", &cache);
            for (auto name : {"cache_creation_input_tokens", "cache_creation_tokens", "input_tokens", "inputTokens",
                              "output_tokens", "outputTokens", "cache_read_input_tokens", "cache_read_tokens",
                              "reasoning_output_tokens"})
                usage.member(name);
            usage.selector_members(selector);
            metadata.member("title");
            payload.member("model").member("usage", &usage);
            // The two messages, like the two lines below, differ only in the tool output they
            // name; shared members belong in these loops so that the variants cannot drift apart.
            for (LineSchema* m : {&message, &message_with_content})
                m->member("created_at").member("model").member("id").member("usage", &usage);
            // Tool output is kept whole and walked as text (collect_tool_text).
            message_with_content.member("content");
            for (LineSchema* l : {&line, &line_with_artifacts}) {
                for (auto name : {"sessionId", "session_id", "conversation_id", "entrypoint", "sessionKind",
                                  "isSidechain", "timestamp", "created_at", "summary", "title", "model", "cwd",
                                  "projectPath", "workspace", "requestId"})
                    l->member(name);
                l->member("metadata", &metadata).member("payload", &payload).member("usage", &usage)
                    .selector_members(selector);
            }
            line.member("message", &message);
            line_with_artifacts.member("message", &message_with_content).member("toolUseResult");
        }
    };
    // Built once, on the first call, which the language makes safe between threads. The reference
    // returned stays valid until the program ends.
    static const Schemas schemas;
    return collect_artifacts ? schemas.line_with_artifacts : schemas.line;
}

}  // namespace krelo::service
