/*
 * Turns results, errors and progress into what the user or a calling program reads. JSON values
 * are built here as events or taken from replies, then written as sorted text; in Human mode a
 * payload is reduced to one summary and text from outside is stripped of control characters. All
 * printing goes through the shared pair of stream pointers in streams(), so replacing a pointer
 * redirects every later print. Errors also get their exit status here, from their code.
 */
#include "krelo-cli/output.h"

#include <iostream>

#include "protocol/json/writer.h"
#include "protocol/text.h"

namespace krelo::cli {

Streams& streams() {
    static Streams s{&std::cout, &std::cerr};
    return s;
}

std::string pretty_json(const json::Value& value) { return json::to_sorted_pretty(value); }
std::string compact_json(const json::Value& value) { return json::to_sorted(value); }

// Works on decoded scalars rather than bytes, because bytes 0x80 to 0x9F also occur inside
// ordinary UTF-8 characters: U+00C0 is C3 80 and must survive, while U+0080 is C2 80 and is
// dropped. Only the control itself goes, so ESC followed by "[31m" leaves "[31m" as harmless text.
std::string printable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto d = protocol::text::decode_at(text, pos);
        char32_t c = d.scalar;
        bool control = (c <= 0x1F && c != 0x09 && c != 0x0A) || (c >= 0x7F && c <= 0x9F);
        if (!control) out.append(text.substr(pos, d.length));
        pos += d.length;
    }
    return out;
}

namespace {

// Lets callers probe any payload, null included, without checking its type first. The pointer
// leads into v and lasts no longer than v does.
const json::Value* member(const json::Value& v, std::string_view key) {
    return v.is_object() ? v.find(key) : nullptr;
}
const std::string* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = member(v, key);
    return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

// The first key present decides, even with a value that is not text: a status of 3 beside a state
// of "ready" gives "ok".
std::string status_text(const json::Value& payload) {
    if (const json::Value* s = member(payload, "status")) return s->is_string() ? s->as_string() : "ok";
    if (const json::Value* s = member(payload, "state")) return s->is_string() ? s->as_string() : "ok";
    return "ok";
}

}  // namespace

// Tries the known payload shapes from the most specific to the least, and the first match wins. A
// source of "mail" with status "ready" gives "Krelo mail: ready". A shape whose inner text is
// missing falls through to the next test, and a null payload ends as "ok".
std::string human_summary(const json::Value& payload) {
    if (const json::Value* message = member(payload, "message"))
        if (const std::string* text = string_member(*message, "text")) return printable_text(*text);
    if (const std::string* daemon = string_member(payload, "daemon"))
        return "Krelo local daemon: " + printable_text(*daemon);
    if (const std::string* source = string_member(payload, "source"))
        return "Krelo " + printable_text(*source) + ": " + printable_text(status_text(payload));
    if (const json::Value* account = member(payload, "account"))
        if (const std::string* state = string_member(*account, "state"))
            return "Krelo account: " + printable_text(*state);
    if (const std::string* schema = string_member(payload, "schema_version"); schema && *schema == "agent_context.v1")
        return "Krelo context: ok";
    return printable_text(status_text(payload));
}

json::Value progress_event(std::string_view request_id, std::string_view command) {
    json::Value e = json::Value::object();
    e.push("command", json::Value(command));
    e.push("event", json::Value("progress"));
    e.push("protocol_version", json::Value(unsigned{kProtocolVersion}));
    e.push("request_id", json::Value(request_id));
    e.push("stage", json::Value("request_started"));
    return e;
}

// ok follows the exit code, not the presence of a payload: a setup still waiting is sent with code
// 60, so its event has ok false and a payload but no error key.
json::Value final_payload_event(std::string_view request_id, std::uint32_t exit_code, json::Value payload) {
    json::Value e = json::Value::object();
    e.push("event", json::Value("final"));
    e.push("exit_code", json::Value(std::uint64_t{exit_code}));
    e.push("ok", json::Value(exit_code == 0));
    e.push("payload", std::move(payload));
    e.push("request_id", json::Value(request_id));
    return e;
}

json::Value final_error_event(std::string_view request_id, std::uint32_t exit_code, const CliError& error) {
    json::Value e = json::Value::object();
    e.push("error", cli_error_value(error));
    e.push("event", json::Value("final"));
    e.push("exit_code", json::Value(std::uint64_t{exit_code}));
    e.push("ok", json::Value(false));
    e.push("request_id", json::Value(request_id));
    return e;
}

void print_progress(const LocalControlRequest& request, OutputMode mode) {
    if (mode != OutputMode::Watch) return;
    *streams().out << compact_json(progress_event(request.request_id, protocol::command_name(request.command))) << '\n';
}

// Returns the status to exit with, so callers can print and return in one step. Json and Watch
// errors go to standard output, where a program reads its results. Only Watch output carries the
// request id, with a fixed one for errors raised before a request exists.
std::uint32_t print_error(CliError error, OutputMode mode, std::optional<std::string_view> request_id) {
    std::uint32_t status = exit_status(error.code);
    switch (mode) {
        case OutputMode::Human: *streams().err << printable_text(error.message) << '\n'; break;
        case OutputMode::Json: *streams().out << cli_error_response_pretty(error) << '\n'; break;
        case OutputMode::Watch:
            *streams().out << compact_json(final_error_event(request_id.value_or("req_cli_error"), status, error))
                           << '\n';
            break;
    }
    streams().out->flush();
    streams().err->flush();
    return status;
}

}  // namespace krelo::cli
