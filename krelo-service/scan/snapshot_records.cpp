/*
 * Turns snapshot records into JSON text in two forms and hashes one of them. The wire form nests
 * items, buckets and model rows in a fixed member order. The fingerprint form takes only a chosen
 * part of an item, with members in byte order of name, and its SHA-256 becomes the item's
 * fingerprint. Rows and origins share one member table between the forms, while items and buckets
 * are spelled out in each, so a new field there has to be placed by hand. Text is appended to one
 * string passed down by reference; the digest and the per-thread hashing buffers outlive a call.
 */
#include "krelo-service/scan/snapshot_records.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <span>

#include "protocol/json/writer.h"

namespace krelo::service {
namespace {

using protocol::json::append_escaped;

// A tiny compact writer: the record layouts are fixed, so hand-written
// emission keeps the exact member order without a generic codec pass.
struct Out {
    // Borrowed, not owned: nested writers hold the same string, so an inner object lands right
    // after the key the outer writer has just written.
    std::string& s;
    // Belongs to this writer alone, so an inner object written through its own Out leaves the
    // outer comma state untouched.
    bool first = true;
    void open() { s += '{'; first = true; }
    void close() { s += '}'; first = false; }
    // The comma goes before a member, not after it, so a member that is left out leaves no stray
    // comma. The name is copied unescaped; callers pass fixed names that need no escaping.
    void key(std::string_view k) {
        if (!first) s += ',';
        first = false;
        s += '"';
        s += k;
        s += "\":";
    }
    void str(std::string_view k, std::string_view v) {
        key(k);
        quoted(v);
    }
    void quoted(std::string_view v) { append_escaped(s, v); }
    void num(std::string_view k, std::uint64_t v) {
        key(k);
        s += std::to_string(v);
    }
    void boolean(std::string_view k, bool v) {
        key(k);
        s += v ? "true" : "false";
    }
    // An absent value still produces the member, as null, where opt_str_omit drops it. Swapping
    // one for the other changes the output bytes and, in the fingerprint rendering, the hash.
    void opt_str_null(std::string_view k, const std::optional<std::string>& v) {
        key(k);
        if (v) quoted(*v); else s += "null";
    }
    void opt_str_omit(std::string_view k, const std::optional<std::string>& v) {
        if (v) str(k, *v);
    }
    void opt_num_omit(std::string_view k, const std::optional<std::uint64_t>& v) {
        if (v) num(k, *v);
    }
    // A present false is written as false; only an absent value drops the member, so "no" and "not
    // known" stay distinct.
    void opt_bool_omit(std::string_view k, const std::optional<bool>& v) {
        if (v) boolean(k, *v);
    }
    // std::map iterates in key order, so equal maps give equal text whatever the insertion order,
    // and one form serves wire and fingerprint. An empty map gives {}.
    void map(std::string_view k, const std::map<std::string, std::string>& m) {
        key(k);
        s += '{';
        // Entries need their own comma flag because they bypass key(): their names are data and
        // must be escaped by quoted().
        bool f = true;
        for (const auto& [mk, mv] : m) {
            if (!f) s += ',';
            f = false;
            quoted(mk);
            s += ':';
            quoted(mv);
        }
        s += '}';
    }
};

// One table per record that is written both ways: members in wire order, each
// with its writer (which also decides whether the member is written at all).
// The wire form follows the table; the fingerprint rendering takes the same
// members in byte order of their names.
template <class T>
struct Member {
    std::string_view name;
    // A plain function pointer, which a lambda without captures converts to; this is what lets the
    // tables below be constexpr.
    void (*write)(Out&, std::string_view name, const T&);
};

// Sorts positions instead of members, so the table keeps its wire order and the second order is
// worked out at compile time.
template <class T, std::size_t N>
constexpr std::array<std::size_t, N> by_name(const std::array<Member<T>, N>& members) {
    std::array<std::size_t, N> order{};
    for (std::size_t i = 0; i < N; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return members[a].name < members[b].name; });
    return order;
}

template <class T, std::size_t N>
void write_members(std::string& s, const std::array<Member<T>, N>& members, const T& value) {
    Out w{s};
    w.open();
    for (const auto& m : members) m.write(w, m.name, value);
    w.close();
}

// The order must come from by_name on this same table, since its entries are used as unchecked
// indexes into members.
template <class T, std::size_t N>
void write_members_sorted(std::string& s, const std::array<Member<T>, N>& members,
                          const std::array<std::size_t, N>& order, const T& value) {
    Out w{s};
    w.open();
    for (std::size_t i : order) members[i].write(w, members[i].name, value);
    w.close();
}

using Row = SnapshotModelUsage;
// Reordering entries changes the wire text but not the fingerprint; adding or renaming one changes
// both. The stated size must equal the number of entries, because a larger one would leave a
// member with a null writer.
constexpr std::array<Member<Row>, 17> kRowMembers{{
    {"model", [](Out& w, std::string_view k, const Row& r) { w.str(k, r.model); }},
    {"input_tokens", [](Out& w, std::string_view k, const Row& r) { w.num(k, r.input_tokens); }},
    {"output_tokens", [](Out& w, std::string_view k, const Row& r) { w.num(k, r.output_tokens); }},
    {"cache_read_tokens", [](Out& w, std::string_view k, const Row& r) { w.num(k, r.cache_read_tokens); }},
    {"cache_creation_5m_tokens", [](Out& w, std::string_view k, const Row& r) { w.num(k, r.cache_creation_5m_tokens); }},
    {"cache_creation_1h_tokens", [](Out& w, std::string_view k, const Row& r) { w.num(k, r.cache_creation_1h_tokens); }},
    {"reasoning_output_tokens", [](Out& w, std::string_view k, const Row& r) { w.num(k, r.reasoning_output_tokens); }},
    {"unattributed_total_tokens",
     [](Out& w, std::string_view k, const Row& r) {
         // A row leaves out a zero here in both forms, whereas fingerprint_rendering writes the
         // item's own total even when it is zero.
         if (r.unattributed_total_tokens != 0) w.num(k, r.unattributed_total_tokens);
     }},
    {"request_count", [](Out& w, std::string_view k, const Row& r) { w.num(k, r.request_count); }},
    {"selector_context", [](Out& w, std::string_view k, const Row& r) { w.map(k, r.selector_context); }},
    {"selector_sources", [](Out& w, std::string_view k, const Row& r) { w.map(k, r.selector_sources); }},
    {"auth_mode", [](Out& w, std::string_view k, const Row& r) { w.opt_str_omit(k, r.auth_mode); }},
    {"billing_channel", [](Out& w, std::string_view k, const Row& r) { w.opt_str_omit(k, r.billing_channel); }},
    {"billing_provider", [](Out& w, std::string_view k, const Row& r) { w.opt_str_omit(k, r.billing_provider); }},
    {"gateway_provider", [](Out& w, std::string_view k, const Row& r) { w.opt_str_omit(k, r.gateway_provider); }},
    {"model_provider", [](Out& w, std::string_view k, const Row& r) { w.opt_str_omit(k, r.model_provider); }},
    {"subscription_product", [](Out& w, std::string_view k, const Row& r) { w.opt_str_omit(k, r.subscription_product); }},
}};
constexpr auto kRowOrder = by_name(kRowMembers);

using Origin = SnapshotOrigin;
constexpr std::array<Member<Origin>, 8> kOriginMembers{{
    {"thread_source", [](Out& w, std::string_view k, const Origin& o) { w.opt_str_omit(k, o.thread_source); }},
    {"source", [](Out& w, std::string_view k, const Origin& o) { w.opt_str_omit(k, o.source); }},
    {"source_subagent", [](Out& w, std::string_view k, const Origin& o) { w.opt_bool_omit(k, o.source_subagent); }},
    {"originator", [](Out& w, std::string_view k, const Origin& o) { w.opt_str_omit(k, o.originator); }},
    {"agent_role", [](Out& w, std::string_view k, const Origin& o) { w.opt_str_omit(k, o.agent_role); }},
    {"entrypoint", [](Out& w, std::string_view k, const Origin& o) { w.opt_str_omit(k, o.entrypoint); }},
    {"is_sidechain", [](Out& w, std::string_view k, const Origin& o) { w.opt_bool_omit(k, o.is_sidechain); }},
    {"session_kind", [](Out& w, std::string_view k, const Origin& o) { w.opt_str_omit(k, o.session_kind); }},
}};
// Works out to 4, 5, 6, 3, 7, 1, 2, 0: agent_role comes first and thread_source last, with
// "source" ahead of the longer "source_subagent".
constexpr auto kOriginOrder = by_name(kOriginMembers);

void wire_origin(std::string& s, const SnapshotOrigin& o) { write_members(s, kOriginMembers, o); }
void sorted_origin(std::string& s, const SnapshotOrigin& o) { write_members_sorted(s, kOriginMembers, kOriginOrder, o); }
void sorted_row(std::string& s, const SnapshotModelUsage& r) { write_members_sorted(s, kRowMembers, kRowOrder, r); }

// An artifact's two members are in byte order already: one form serves both.
void artifact_list(std::string& s, const std::vector<SessionArtifact>& artifacts) {
    s += '[';
    for (std::size_t i = 0; i < artifacts.size(); ++i) {
        if (i) s += ',';
        Out a{s};
        a.open();
        a.str("kind", artifacts[i].kind);
        a.str("value", artifacts[i].value);
        a.close();
    }
    s += ']';
}

// Only the members inside a row are sorted. The rows keep the order of the vector, so the same
// rows in another order give another fingerprint.
void sorted_rows(std::string& s, const std::vector<SnapshotModelUsage>& rows) {
    s += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) s += ',';
        sorted_row(s, rows[i]);
    }
    s += ']';
}

void wire_rows(std::string& s, const std::vector<SnapshotModelUsage>& rows) {
    s += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) s += ',';
        append_wire_json(s, rows[i]);
    }
    s += ']';
}

}  // namespace

namespace {

// One row per source, in declaration order: wire name, parser version, collector.
struct SourceNames {
    std::string_view wire, parser_version, collector;
};
// The position of a row is the value of its enumerator, so both must change together. The wire
// name is also part of the fingerprint rendering: renaming it changes the fingerprint of every
// item from that source, while a new parser version does not.
constexpr SourceNames kSourceNames[] = {
    {"codex", "codex_jsonl:v16", "codex_jsonl"},
    {"claude_code", "claude_code_jsonl:v8", "claude_code_jsonl"},
    {"pi", "pi_jsonl:v7", "pi_jsonl"},
};

// The index is not checked, so each enumerator needs its row in the table.
const SourceNames& names(SnapshotSource source) { return kSourceNames[static_cast<std::size_t>(source)]; }

}  // namespace

std::string_view wire_name(SnapshotSource source) { return names(source).wire; }
std::string_view parser_version(SnapshotSource source) { return names(source).parser_version; }
std::string_view collector_name(SnapshotSource source) { return names(source).collector; }

// The inverse of wire_name: the match is exact, so "pi" gives the source at index 2, while "Pi"
// gives none.
std::optional<SnapshotSource> snapshot_source_from_wire(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kSourceNames); ++i)
        if (kSourceNames[i].wire == text) return static_cast<SnapshotSource>(i);
    return std::nullopt;
}

void append_wire_json(std::string& s, const SnapshotModelUsage& r) { write_members(s, kRowMembers, r); }

// The rows come second here but last in the fingerprint rendering, which is why buckets have no
// shared table.
void append_wire_json(std::string& s, const SnapshotUsageBucket& b) {
    Out w{s};
    w.open();
    w.str("bucket_start", b.bucket_start);
    w.key("model_usage");
    wire_rows(s, b.model_usage);
    w.opt_str_null("first_activity_at", b.first_activity_at);
    w.opt_str_null("last_activity_at", b.last_activity_at);
    w.close();
}

void append_wire_json(std::string& s, const SnapshotItem& it) {
    Out w{s};
    w.open();
    w.str("source_session_id", it.source_session_id);
    // Written as the item holds it; nothing here computes it, so it has to be set before the item
    // is serialized.
    w.str("snapshot_fingerprint", it.snapshot_fingerprint);
    w.str("status", it.status);
    w.num("input_tokens", it.input_tokens);
    w.num("output_tokens", it.output_tokens);
    w.num("cache_read_tokens", it.cache_read_tokens);
    w.num("cache_creation_5m_tokens", it.cache_creation_5m_tokens);
    w.num("cache_creation_1h_tokens", it.cache_creation_1h_tokens);
    w.num("reasoning_output_tokens", it.reasoning_output_tokens);
    if (it.unattributed_total_tokens != 0) w.num("unattributed_total_tokens", it.unattributed_total_tokens);
    w.num("request_count", it.request_count);
    w.opt_num_omit("avg_duration_ms", it.avg_duration_ms);
    w.opt_num_omit("avg_time_to_first_token_ms", it.avg_time_to_first_token_ms);
    w.opt_num_omit("max_duration_ms", it.max_duration_ms);
    w.opt_num_omit("max_time_to_first_token_ms", it.max_time_to_first_token_ms);
    w.key("model_usage");
    wire_rows(s, it.model_usage);
    w.key("usage_buckets");
    s += '[';
    for (std::size_t i = 0; i < it.usage_buckets.size(); ++i) {
        if (i) s += ',';
        append_wire_json(s, it.usage_buckets[i]);
    }
    s += ']';
    w.opt_str_null("session_display_name", it.session_display_name);
    w.opt_str_null("session_display_name_source", it.session_display_name_source);
    w.opt_str_null("source_started_at", it.source_started_at);
    w.opt_str_null("source_ended_at", it.source_ended_at);
    w.opt_str_null("source_last_activity_at", it.source_last_activity_at);
    w.str("collected_at", it.collected_at);
    w.opt_str_null("workspace_hash", it.workspace_hash);
    w.opt_str_omit("workspace_display_label", it.workspace_display_label);
    w.opt_str_omit("workspace_label_source", it.workspace_label_source);
    w.opt_str_null("source_file_fingerprint", it.source_file_fingerprint);
    // The wire form drops an empty list, while the fingerprint rendering writes it as [].
    if (!it.session_artifacts.empty()) {
        w.key("session_artifacts");
        artifact_list(s, it.session_artifacts);
    }
    w.key("provenance");
    {
        const auto& p = it.provenance;
        Out pw{s};
        pw.open();
        pw.str("collector", p.collector);
        pw.num("source_file_count", p.source_file_count);
        pw.opt_str_null("input_token_scope", p.input_token_scope);
        pw.opt_num_omit("state_total_tokens", p.state_total_tokens);
        pw.opt_bool_omit("state_archived", p.state_archived);
        pw.close();
    }
    if (it.origin) {
        w.key("origin");
        wire_origin(s, *it.origin);
    }
    w.close();
}

std::string to_wire_json(const SnapshotItem& item) {
    std::string s;
    append_wire_json(s, item);
    return s;
}

// Snapshots keep the order of the request, and an empty batch still writes an empty array.
std::string to_wire_json(const SnapshotBatchRequest& b) {
    std::string s;
    Out w{s};
    w.open();
    w.num("schema_version", b.schema_version);
    w.str("source", b.source);
    w.str("machine_id", b.machine_id);
    w.opt_str_null("collector_version", b.collector_version);
    w.key("snapshots");
    s += '[';
    for (std::size_t i = 0; i < b.snapshots.size(); ++i) {
        if (i) s += ',';
        append_wire_json(s, b.snapshots[i]);
    }
    s += ']';
    w.close();
    return s;
}

namespace {

// The digest is fetched once and each thread keeps one context: an implicit
// fetch and a fresh context per call cost more than hashing a file's key.
const EVP_MD* sha256_md() {
    // A function-local static is initialized once even when threads race to it. The fetched digest
    // is kept for the life of the process.
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        // The fetch returns null on failure; the built-in digest then takes its place.
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
}

struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// The parts and their zero bytes go to the digest as one message: one update
// instead of two per part.
template <class Parts>
std::string sha256_hex_of(const Parts& parts) {
    // One context and one buffer per thread, so concurrent callers need no lock.
    thread_local DigestContext holder;
    thread_local std::string message;
    message.clear();
    for (auto p : parts) {
        message.append(p.data(), p.size());
        // The zero byte marks where a part ends: "ab","c" and "a","bc" would otherwise both hash
        // as "abc". This holds for parts that contain no zero byte themselves.
        message.push_back('\0');
    }
    EVP_MD_CTX* ctx = holder.ctx;
    // Starts the reused context afresh, so nothing of the previous hash carries over.
    EVP_DigestInit_ex(ctx, sha256_md(), nullptr);
    EVP_DigestUpdate(ctx, message.data(), message.size());
    std::array<unsigned char, 32> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md.data(), &len);
    // The buffer normally keeps its storage for the next call; after a message that grew it beyond
    // 64 KiB, the swap gives the memory back.
    if (message.capacity() > 65536) std::string().swap(message);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(64, '\0');
    for (std::size_t i = 0; i < md.size(); ++i) {
        // High half first: a byte of 0xa7 gives 'a' and then '7'.
        out[2 * i] = hex[md[i] >> 4];
        out[2 * i + 1] = hex[md[i] & 15];
    }
    return out;
}

}  // namespace

std::string sha256_hex(const std::vector<std::string_view>& parts) { return sha256_hex_of(parts); }

std::string sha256_hex_parts(std::span<const std::string_view> parts) { return sha256_hex_of(parts); }

// The closing zero byte applies here too, so the result equals that of a one-element list and not
// the plain SHA-256 of the text.
std::string sha256_hex(std::string_view single_part) { return sha256_hex_of(std::array<std::string_view, 1>{single_part}); }

// Times of collection, status, provenance, durations, the workspace hash and the source file
// fingerprint are left out, so a change in those alone keeps the fingerprint.
std::string fingerprint_rendering(SnapshotSource source, const SnapshotItem& it) {
    std::string s;
    s.reserve(512);
    Out w{s};
    w.open();
    // These calls are sorted by hand and must stay in byte order of name: '1' sorts before '5', so
    // the 1h count precedes the 5m one.
    w.num("cache_creation_1h_tokens", it.cache_creation_1h_tokens);
    w.num("cache_creation_5m_tokens", it.cache_creation_5m_tokens);
    w.num("cache_read_tokens", it.cache_read_tokens);
    w.num("input_tokens", it.input_tokens);
    w.key("model_usage");
    sorted_rows(s, it.model_usage);
    w.key("origin");
    if (it.origin) sorted_origin(s, *it.origin); else s += "null";
    w.num("output_tokens", it.output_tokens);
    w.num("reasoning_output_tokens", it.reasoning_output_tokens);
    w.num("request_count", it.request_count);
    w.key("session_artifacts");
    artifact_list(s, it.session_artifacts);
    w.str("source", wire_name(source));
    w.str("source_session_id", it.source_session_id);
    w.opt_str_null("title", it.session_display_name);
    w.opt_str_null("title_source", it.session_display_name_source);
    w.num("unattributed_total_tokens", it.unattributed_total_tokens);
    w.key("usage_buckets");
    s += '[';
    for (std::size_t i = 0; i < it.usage_buckets.size(); ++i) {
        if (i) s += ',';
        const auto& b = it.usage_buckets[i];
        Out bw{s};
        bw.open();
        bw.str("bucket_start", b.bucket_start);
        bw.opt_str_null("first_activity_at", b.first_activity_at);
        bw.opt_str_null("last_activity_at", b.last_activity_at);
        bw.key("model_usage");
        sorted_rows(s, b.model_usage);
        bw.close();
    }
    s += ']';
    // Null when absent, where the wire form omits the member.
    w.opt_str_null("workspace_display_label", it.workspace_display_label);
    w.opt_str_null("workspace_label_source", it.workspace_label_source);
    w.close();
    return s;
}

// The rendering does not read the item's own snapshot_fingerprint, so the result is the same
// before and after that field is filled.
std::string snapshot_fingerprint(SnapshotSource source, const SnapshotItem& item) {
    return sha256_hex(fingerprint_rendering(source, item));
}

}  // namespace krelo::service
