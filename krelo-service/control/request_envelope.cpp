/*
 * Parses one control request and checks its envelope, stopping at the first fault with a message
 * that names it. A first pass over the members reads the identity fields in the order they were
 * sent; the missing-field checks follow, and a second pass reads the command. The whole object
 * then moves into the envelope, so keys that neither pass knows aren't refused here but stay
 * available to the command's handler.
 */
#include "krelo-service/control/request_envelope.h"

#include <array>

#include "krelo-service/control/command_table.h"
#include "protocol/json/reader.h"

namespace krelo::service {
namespace {

using protocol::Result;
using protocol::fail;
using protocol::json::Value;

constexpr std::array<std::string_view, 3> kClientKinds{"cli", "companion_app", "web_ui"};
constexpr std::array<std::string_view, 5> kInstallOwners{"homebrew", "hosted_installer", "app_bundle", "dev",
                                                         "unknown"};

// Puts each name in backquotes with a comma and a space between them, so the client kinds read as
// cli, companion_app, web_ui, each quoted. An empty array gives an empty string.
template <std::size_t N>
std::string expected_list(const std::array<std::string_view, N>& names) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i != 0) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

Result<std::string> read_text(const Value& v) {
    if (!v.is_string()) return fail("invalid type: " + protocol::json::describe_unexpected(v) + ", expected a string");
    return v.as_string();
}

// The match is exact, so "CLI" is refused where "cli" passes, and the error lists the accepted
// names.
template <std::size_t N>
Result<std::string> read_variant(const Value& v, const std::array<std::string_view, N>& names) {
    KRELO_TRY(std::string text, read_text(v));
    for (auto name : names)
        if (name == text) return text;
    return fail("unknown variant `" + text + "`, expected one of " + expected_list(names));
}

}  // namespace

Result<RequestEnvelope> read_request_envelope(std::string_view text) {
    KRELO_TRY(Value root, protocol::json::parse(text));
    if (!root.is_object())
        return fail("invalid type: " + protocol::json::describe_unexpected(root) +
                    ", expected struct LocalControlRequest");
    RequestEnvelope out;
    bool seen_id = false, seen_version = false, seen_token = false, seen_kind = false, seen_owner = false,
         seen_command = false;
    auto duplicate = [](std::string_view key) { return fail("duplicate field `" + std::string(key) + "`"); };
    // Walks the members instead of looking keys up by name, so that a repeated key is met a second
    // time and refused. The seen flags are needed because a field's value alone can't tell whether
    // its key has already come.
    for (const auto& [key, value] : root.as_object()) {
        if (key == "request_id") {
            if (seen_id) return duplicate(key);
            seen_id = true;
            KRELO_TRY(out.request_id, read_text(value));
        } else if (key == "protocol_version") {
            if (seen_version) return duplicate(key);
            seen_version = true;
            if (!value.is_number() || value.is_f64())
                return fail("invalid type: " + protocol::json::describe_unexpected(value) + ", expected u16");
            // The range is checked before the cast, which would otherwise wrap: 65551 would become
            // 15 and pass as the supported version. A number held as i64 is refused before as_u64
            // is called on it.
            if (value.is_i64() || value.as_u64() > 0xffff)
                return fail("invalid value: " + protocol::json::describe_unexpected(value) + ", expected u16");
            out.protocol_version = static_cast<std::uint16_t>(value.as_u64());
            if (out.protocol_version != kLocalControlProtocolVersion)
                return fail("unsupported local control protocol_version " + std::to_string(out.protocol_version) +
                            "; expected " + std::to_string(kLocalControlProtocolVersion));
        } else if (key == "token") {
            if (seen_token) return duplicate(key);
            seen_token = true;
            // Null means the same as leaving the key out, but it still counts as seen, so a null
            // token followed by a second token is a duplicate.
            if (!value.is_null()) { KRELO_TRY(out.token, read_text(value)); }
        } else if (key == "client_kind") {
            if (seen_kind) return duplicate(key);
            seen_kind = true;
            if (!value.is_null()) { KRELO_TRY(out.client_kind, read_variant(value, kClientKinds)); }
        } else if (key == "client_install_owner") {
            if (seen_owner) return duplicate(key);
            seen_owner = true;
            if (!value.is_null()) { KRELO_TRY(out.client_install_owner, read_variant(value, kInstallOwners)); }
        }
    }
    if (!seen_id) return fail("missing field `request_id`");
    if (!seen_version) return fail("missing field `protocol_version`");
    // The command waits for its own pass so that a wrong protocol version is reported first even
    // when the command key precedes it. A client of another version may send a command name
    // unknown here, and the version is then the more useful answer.
    for (const auto& [key, value] : root.as_object()) {
        if (key != "command") continue;
        if (seen_command) return duplicate(key);
        seen_command = true;
        KRELO_TRY(std::string name, read_text(value));
        if (!find_command(name)) return fail("unknown variant `" + name + "`, expected one of " + command_wire_list());
        out.command = std::move(name);
    }
    if (!seen_command) return fail("missing field `command`");
    // Moved only after both passes, since their keys and values refer into root.
    out.object = std::move(root);
    return out;
}

}  // namespace krelo::service
