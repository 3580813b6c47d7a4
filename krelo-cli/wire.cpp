#include "krelo-cli/wire.h"

#include <charconv>

#include "protocol/codec.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"

namespace krelo::cli {

namespace {

constexpr std::array<std::uint32_t, 18> kExitStatus{10, 11, 12, 13, 14, 15, 16, 17, 20, 21,
                                                    30, 40, 50, 50, 60, 61, 2,  70};
constexpr std::array<std::string_view, 3> kSourceNames{"codex", "claude_code", "pi"};
constexpr std::array<std::string_view, 3> kClientKindNames{"cli", "companion_app", "web_ui"};
constexpr std::array<std::string_view, 3> kTelemetryNames{"enable_telemetry", "disable_telemetry", "status"};
constexpr std::array<std::string_view, 28> kTags{
    "status", "auth_status", "agent_status_refresh", "personal_meter_local_snapshot", "agent_context",
    "agent_costs", "agent_sessions", "agent_recommendations", "agent_provider_impact", "auth_start",
    "auth_complete", "auth_complete_pending", "auth_reset", "account", "detect", "setup", "setup_answer",
    "setup_action", "telemetry_control", "repair", "verify", "relay_start", "relay_stop",
    "diagnostics_collect", "update_check", "uninstall_plan", "uninstall_execute", "uninstall"};

// Compact object writer: members in the order they are written.
class Obj {
public:
    explicit Obj(std::string& out) : out_(out) { out_.push_back('{'); }
    void close() { out_.push_back('}'); }

    std::string& key(std::string_view k) {
        if (!first_) out_.push_back(',');
        first_ = false;
        json::append_escaped(out_, k);
        out_.push_back(':');
        return out_;
    }
    void str(std::string_view k, std::string_view v) { json::append_escaped(key(k), v); }
    void boolean(std::string_view k, bool v) { key(k).append(v ? "true" : "false"); }
    void u64(std::string_view k, std::uint64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        key(k).append(buf, r.ptr);
    }
    void null_or_str(std::string_view k, const std::optional<std::string>& v) {
        if (v) str(k, *v); else key(k).append("null");
    }
    void omit_or_str(std::string_view k, const std::optional<std::string>& v) {
        if (v) str(k, *v);
    }
    template <class N>
    void omit_or_num(std::string_view k, const std::optional<N>& v) {
        if (v) u64(k, *v);
    }
    void source(std::string_view k, SourceKind s) { str(k, source_name(s)); }

private:
    std::string& out_;
    bool first_ = true;
};

void write_fields(Obj& o, const cmd::Status& c) { o.boolean("refresh_agent_status", c.refresh_agent_status); }
void write_fields(Obj& o, const cmd::AgentStatusRefresh& c) {
    if (c.source) o.source("source", *c.source); else o.key("source").append("null");
}
void write_fields(Obj& o, const cmd::PersonalMeterLocalSnapshot& c) {
    if (c.source) o.source("source", *c.source);
}
void write_fields(Obj& o, const cmd::AgentContext& c) { serialize(c.query, o.key("query")); }
void write_fields(Obj& o, const cmd::AgentCosts& c) { serialize(c.query, o.key("query")); }
void write_fields(Obj& o, const cmd::AgentSessions& c) { serialize(c.query, o.key("query")); }
void write_fields(Obj& o, const cmd::AgentRecommendations&) { o.key("query").append("{}"); }
void write_fields(Obj& o, const cmd::AgentProviderImpact& c) { serialize(c.query, o.key("query")); }
void write_fields(Obj& o, const cmd::AuthComplete& c) {
    o.str("claim_code", c.claim_code);
    o.str("nonce", c.nonce);
}
void write_fields(Obj& o, const cmd::AuthCompletePending& c) { o.str("claim_code", c.claim_code); }
void write_fields(Obj& o, const cmd::AuthReset& c) { o.boolean("local_only", c.local_only); }
void write_fields(Obj& o, const cmd::Detect& c) { o.source("source", c.source); }
void write_fields(Obj& o, const cmd::Setup& c) {
    std::string& out = o.key("sources");
    out.push_back('[');
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
        if (i != 0) out.push_back(',');
        json::append_escaped(out, source_name(c.sources[i]));
    }
    out.push_back(']');
    o.null_or_str("claim_code", c.claim_code);
    o.null_or_str("setup_run_id", c.setup_run_id);
    o.null_or_str("api_base_url", c.api_base_url);
}
void write_fields(Obj& o, const cmd::SetupAnswer& c) {
    o.source("source", c.source);
    o.str("answer_type", c.answer_type);
    o.null_or_str("api_base_url", c.api_base_url);
}
void write_fields(Obj& o, const cmd::SetupAction& c) {
    o.source("source", c.source);
    o.str("action_type", c.action_type);
    o.null_or_str("api_base_url", c.api_base_url);
}
void write_fields(Obj& o, const cmd::TelemetryControl& c) {
    o.str("action", kTelemetryNames[static_cast<std::size_t>(c.action)]);
    o.source("source", c.source);
    o.str("control_token", c.control_token);
    o.omit_or_str("api_base_url", c.api_base_url);
    o.null_or_str("key_id", c.key_id);
    o.null_or_str("organization_id", c.organization_id);
    o.null_or_str("otlp_endpoint", c.otlp_endpoint);
    o.null_or_str("ingest_key", c.ingest_key);
}
void write_fields(Obj& o, const cmd::Repair& c) {
    o.source("source", c.source);
    o.boolean("dry_run", c.dry_run);
}
void write_fields(Obj& o, const cmd::Verify& c) {
    o.source("source", c.source);
    o.boolean("repair", c.repair);
}
void write_fields(Obj& o, const cmd::DiagnosticsCollect& c) {
    o.boolean("upload", c.upload);
    if (c.upload_approval) {
        Obj a(o.key("upload_approval"));
        a.boolean("approved", c.upload_approval->approved);
        a.boolean("retention_disclosure_accepted", c.upload_approval->retention_disclosure_accepted);
        a.omit_or_str("support_claim", c.upload_approval->support_claim);
        a.close();
    }
    o.omit_or_str("api_base_url", c.api_base_url);
}
void write_fields(Obj& o, const cmd::UninstallExecute& c) { o.boolean("confirm", c.confirm); }
template <class C>
void write_fields(Obj&, const C&) {}  // commands without fields

}  // namespace

std::string_view code_name(CliErrorCode code) { return protocol::wire_name(code); }
std::optional<CliErrorCode> code_from_name(std::string_view name) { return protocol::from_wire<CliErrorCode>(name); }
std::uint32_t exit_status(CliErrorCode code) { return kExitStatus[static_cast<std::size_t>(code)]; }
std::string_view source_name(SourceKind kind) { return kSourceNames[static_cast<std::size_t>(kind)]; }
std::string_view install_owner_name(InstallOwner owner) { return protocol::wire_name(owner); }
std::string_view command_tag(const LocalControlCommand& command) { return kTags[command.index()]; }

json::Value cli_error_value(const CliError& error) {
    json::Value details = json::Value::object();
    for (const auto& [k, v] : error.details) details.push(k, v);
    json::Value out = json::Value::object();
    out.push("code", json::Value(code_name(error.code)));
    out.push("message", json::Value(error.message));
    out.push("retryable", json::Value(error.retryable));
    out.push("details", std::move(details));
    return out;
}

std::string cli_error_response_pretty(const CliError& error) {
    // Record order for the error's own members; details by key (std::map).
    std::string out;
    json::TextWriter w(out, json::Style::Pretty, true);
    w.begin_object();
    w.key("error");
    w.begin_object();
    w.key("code");
    w.string(code_name(error.code));
    w.key("message");
    w.string(error.message);
    w.key("retryable");
    w.boolean(error.retryable);
    w.key("details");
    w.begin_object();
    for (const auto& [k, v] : error.details) {
        w.key(k);
        w.value(v);
    }
    w.end_object();
    w.end_object();
    w.end_object();
    return out;
}

void serialize(const AgentContextQuery& q, std::string& out) {
    Obj o(out);
    o.omit_or_num("days", q.days);
    o.omit_or_str("range", q.range);
    o.omit_or_str("start_date", q.start_date);
    o.omit_or_str("end_date", q.end_date);
    o.omit_or_str("timezone", q.timezone);
    o.omit_or_str("source", q.source);
    o.omit_or_str("machine_id", q.machine_id);
    o.omit_or_str("source_plan_profile_id", q.source_plan_profile_id);
    o.omit_or_num("max_tokens", q.max_tokens);
    o.boolean("all_machines", q.all_machines);
    o.close();
}

void serialize(const AgentCostsQuery& q, std::string& out) {
    Obj o(out);
    o.omit_or_num("days", q.days);
    o.omit_or_str("range", q.range);
    o.omit_or_str("start_date", q.start_date);
    o.omit_or_str("end_date", q.end_date);
    o.omit_or_str("timezone", q.timezone);
    o.omit_or_str("source", q.source);
    o.omit_or_str("machine_id", q.machine_id);
    o.omit_or_str("source_plan_profile_id", q.source_plan_profile_id);
    o.omit_or_str("bucket", q.bucket);
    o.omit_or_str("mode", q.mode);
    o.boolean("all_machines", q.all_machines);
    o.close();
}

void serialize(const AgentSessionsQuery& q, std::string& out) {
    Obj o(out);
    o.omit_or_num("limit", q.limit);
    o.omit_or_str("cursor", q.cursor);
    o.omit_or_str("range", q.range);
    o.omit_or_str("start_date", q.start_date);
    o.omit_or_str("end_date", q.end_date);
    o.omit_or_str("timezone", q.timezone);
    o.omit_or_str("source", q.source);
    o.omit_or_str("model", q.model);
    o.omit_or_str("billing_provider", q.billing_provider);
    o.omit_or_str("billing_channel", q.billing_channel);
    o.omit_or_str("machine_id", q.machine_id);
    o.omit_or_str("source_plan_profile_id", q.source_plan_profile_id);
    o.omit_or_str("min_cost", q.min_cost);
    o.omit_or_str("max_cost", q.max_cost);
    o.omit_or_str("sort_by", q.sort_by);
    o.omit_or_str("sort_dir", q.sort_dir);
    o.omit_or_str("search", q.search);
    o.boolean("all_machines", q.all_machines);
    o.close();
}

void serialize(const AgentProviderImpactQuery& q, std::string& out) {
    Obj o(out);
    o.omit_or_str("date_from", q.date_from);
    o.omit_or_str("date_to", q.date_to);
    o.omit_or_str("provider", q.provider);
    o.omit_or_str("app", q.app);
    o.omit_or_str("kind", q.kind);
    o.omit_or_str("confidence", q.confidence);
    o.omit_or_str("impact_priority", q.impact_priority);
    o.omit_or_str("status", q.status);
    o.omit_or_str("q", q.q);
    o.omit_or_num("limit", q.limit);
    o.close();
}

void serialize(const LocalControlRequest& r, std::string& out) {
    Obj o(out);
    o.str("request_id", r.request_id);
    o.u64("protocol_version", r.protocol_version);
    o.omit_or_str("token", r.token);
    if (r.client_kind) o.str("client_kind", kClientKindNames[static_cast<std::size_t>(*r.client_kind)]);
    if (r.client_install_owner) o.str("client_install_owner", install_owner_name(*r.client_install_owner));
    o.str("command", command_tag(r.command));
    std::visit([&](const auto& c) { write_fields(o, c); }, r.command);
    o.close();
}

std::string request_json(const LocalControlRequest& request) {
    std::string out;
    serialize(request, out);
    return out;
}

namespace {

using protocol::Error;
using protocol::Result;
using protocol::Status;

// The next member name into `key`, which lives outside the loop so no
// string is ever copied out of a moved-from expected<optional<string>>;
// false at the end of the object.
Result<bool> next_member(json::TextSource& src, std::string& key) {
    auto next = src.next_key();
    if (!next) return std::unexpected(std::move(next).error());
    if (!next->has_value()) return false;
    key.swap(**next);
    return true;
}

// Detail values: string, bool, i64, array, object or null, recursively.
bool redacted_shape(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::F64: return false;
        case json::Kind::U64: return v.as_u64() <= static_cast<std::uint64_t>(INT64_MAX);
        case json::Kind::Array:
            for (const auto& e : v.as_array())
                if (!redacted_shape(e)) return false;
            return true;
        case json::Kind::Object:
            for (const auto& [k, e] : v.as_object())
                if (!redacted_shape(e)) return false;
            return true;
        default: return true;
    }
}

Error duplicate(json::TextSource& src, std::string_view key) {
    return src.error_here("duplicate field `" + std::string(key) + "`");
}
Error missing(json::TextSource& src, std::string_view key) {
    return src.error_here("missing field `" + std::string(key) + "`");
}

Result<CliError> read_error(json::TextSource& src) {
    KRELO_TRY_VOID(src.begin_object("struct CliError"));
    CliError e;
    std::string key;
    bool has_code = false, has_message = false, has_retryable = false, has_details = false;
    while (true) {
        KRELO_TRY(bool more, next_member(src, key));
        if (!more) break;
        if (key == "code") {
            if (has_code) return std::unexpected(duplicate(src, key));
            has_code = true;
            KRELO_TRY(auto name, src.variant());
            auto code = code_from_name(name);
            if (!code) return std::unexpected(src.error_here("unknown variant `" + name + "`"));
            e.code = *code;
        } else if (key == "message") {
            if (has_message) return std::unexpected(duplicate(src, key));
            has_message = true;
            KRELO_TRY(e.message, src.string("a string"));
        } else if (key == "retryable") {
            if (has_retryable) return std::unexpected(duplicate(src, key));
            has_retryable = true;
            KRELO_TRY(e.retryable, src.boolean());
        } else if (key == "details") {
            if (has_details) return std::unexpected(duplicate(src, key));
            has_details = true;
            KRELO_TRY_VOID(src.begin_object("a map"));
            while (true) {
                KRELO_TRY(auto name, src.next_key());
                if (!name) break;
                KRELO_TRY(auto value, src.value());
                if (!redacted_shape(value))
                    return std::unexpected(src.error_here("data did not match any variant of untagged enum RedactedValue"));
                e.details.insert_or_assign(std::move(*name), std::move(value));
            }
        } else {
            KRELO_TRY_VOID(src.skip());
        }
    }
    if (!has_code) return std::unexpected(missing(src, "code"));
    if (!has_message) return std::unexpected(missing(src, "message"));
    if (!has_retryable) return std::unexpected(missing(src, "retryable"));
    if (!has_details) return std::unexpected(missing(src, "details"));
    return e;
}

}  // namespace

Result<LocalControlResponse> read_response(std::string_view text) {
    json::TextSource src(text);
    KRELO_TRY_VOID(src.begin_object("struct LocalControlResponse"));
    LocalControlResponse r;
    std::string key;
    bool has_id = false, has_ok = false, has_payload = false, has_error = false;
    while (true) {
        KRELO_TRY(bool more, next_member(src, key));
        if (!more) break;
        if (key == "request_id") {
            if (has_id) return std::unexpected(duplicate(src, key));
            has_id = true;
            KRELO_TRY(r.request_id, src.string("a string"));
        } else if (key == "ok") {
            if (has_ok) return std::unexpected(duplicate(src, key));
            has_ok = true;
            KRELO_TRY(r.ok, src.boolean());
        } else if (key == "payload") {
            if (has_payload) return std::unexpected(duplicate(src, key));
            has_payload = true;
            KRELO_TRY(auto value, src.value());
            if (!value.is_null()) r.payload = std::move(value); else r.payload.reset();
        } else if (key == "error") {
            if (has_error) return std::unexpected(duplicate(src, key));
            has_error = true;
            KRELO_TRY(bool was_null, src.take_null());
            if (was_null) {
                r.error.reset();
            } else {
                KRELO_TRY(auto e, read_error(src));
                r.error = std::move(e);
            }
        } else {
            KRELO_TRY_VOID(src.skip());
        }
    }
    if (!has_id) return std::unexpected(missing(src, "request_id"));
    if (!has_ok) return std::unexpected(missing(src, "ok"));
    KRELO_TRY_VOID(src.finish());
    return r;
}

}  // namespace krelo::cli
