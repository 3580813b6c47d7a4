/*
 * Converts local control requests between JSON text and LocalControlRequest, in which the
 * command's keys lie beside the envelope's in one flat object. Reading walks that object once,
 * decoding the envelope's members at once and noting only the byte ranges of members that a
 * command may use. The command is then chosen by its tag and read from those ranges, since the tag
 * may come after the keys it governs. Field tables drive both directions, and the order of
 * kCommandNames must match that of the LocalControlCommand alternatives. The printers at the end
 * keep secrets out of logs.
 */
#include "protocol/control_request.h"

#include "protocol/record_codec.h"

#include <ostream>

namespace krelo::protocol {
namespace c = command;
}

// Command field tables; only this file reads and writes commands.
#define KRELO_FIELDLESS(Name)                                              \
    KRELO_RECORD(krelo::protocol::command::Name);                          \
    template <>                                                            \
    struct krelo::protocol::Record<krelo::protocol::command::Name> {       \
        static constexpr std::string_view name = #Name;                    \
        static constexpr auto fields = std::tuple{};                       \
    }

// An empty table makes the writer's fold expand to nothing, so such a command goes out as its tag
// alone, next to the envelope's members.
KRELO_FIELDLESS(AuthStatus);
KRELO_FIELDLESS(AuthStart);
KRELO_FIELDLESS(Account);
KRELO_FIELDLESS(RelayStart);
KRELO_FIELDLESS(RelayStop);
KRELO_FIELDLESS(UpdateCheck);
KRELO_FIELDLESS(UninstallPlan);
KRELO_FIELDLESS(Uninstall);
#undef KRELO_FIELDLESS

// `query` is written each time but may be missing on reading; the value then stays as `C out{}` in
// read_alternative set it up.
#define KRELO_QUERY_COMMAND(Name)                                                                \
    KRELO_RECORD(krelo::protocol::command::Name);                                                \
    template <>                                                                                  \
    struct krelo::protocol::Record<krelo::protocol::command::Name> {                             \
        using T = krelo::protocol::command::Name;                                                \
        static constexpr std::string_view name = #Name;                                          \
        static constexpr auto fields = std::tuple{field("query", &T::query, Write::Always, Read::Defaulted)}; \
    }

KRELO_QUERY_COMMAND(AgentContext);
KRELO_QUERY_COMMAND(AgentCosts);
KRELO_QUERY_COMMAND(AgentSessions);
KRELO_QUERY_COMMAND(AgentRecommendations);
KRELO_QUERY_COMMAND(AgentProviderImpact);
#undef KRELO_QUERY_COMMAND

KRELO_RECORD(krelo::protocol::command::Status);
template <>
struct krelo::protocol::Record<krelo::protocol::command::Status> {
    using T = krelo::protocol::command::Status;
    static constexpr std::string_view name = "Status";
    // A request without this key is accepted and leaves the member at its default.
    static constexpr auto fields =
        std::tuple{field("refresh_agent_status", &T::refresh_agent_status, Write::Always, Read::Defaulted)};
};

KRELO_RECORD(krelo::protocol::command::AgentStatusRefresh);
template <>
struct krelo::protocol::Record<krelo::protocol::command::AgentStatusRefresh> {
    using T = krelo::protocol::command::AgentStatusRefresh;
    static constexpr std::string_view name = "AgentStatusRefresh";
    static constexpr auto fields = std::tuple{field("source", &T::source, Write::NullWhenAbsent, Read::Optional)};
};

KRELO_RECORD(krelo::protocol::command::PersonalMeterLocalSnapshot);
template <>
struct krelo::protocol::Record<krelo::protocol::command::PersonalMeterLocalSnapshot> {
    using T = krelo::protocol::command::PersonalMeterLocalSnapshot;
    static constexpr std::string_view name = "PersonalMeterLocalSnapshot";
    // With no source this command has no `source` key, whereas AgentStatusRefresh above writes
    // `"source":null` for the same state.
    static constexpr auto fields = std::tuple{field("source", &T::source, Write::OmitWhenAbsent, Read::Optional)};
};

KRELO_RECORD(krelo::protocol::command::AuthComplete);
template <>
struct krelo::protocol::Record<krelo::protocol::command::AuthComplete> {
    using T = krelo::protocol::command::AuthComplete;
    static constexpr std::string_view name = "AuthComplete";
    static constexpr auto fields = std::tuple{field("claim_code", &T::claim_code, Write::Always, Read::Required),
                                              field("nonce", &T::nonce, Write::Always, Read::Required)};
};

KRELO_RECORD(krelo::protocol::command::AuthCompletePending);
template <>
struct krelo::protocol::Record<krelo::protocol::command::AuthCompletePending> {
    using T = krelo::protocol::command::AuthCompletePending;
    static constexpr std::string_view name = "AuthCompletePending";
    static constexpr auto fields = std::tuple{field("claim_code", &T::claim_code, Write::Always, Read::Required)};
};

KRELO_RECORD(krelo::protocol::command::AuthReset);
template <>
struct krelo::protocol::Record<krelo::protocol::command::AuthReset> {
    using T = krelo::protocol::command::AuthReset;
    static constexpr std::string_view name = "AuthReset";
    static constexpr auto fields = std::tuple{field("local_only", &T::local_only, Write::Always, Read::Defaulted)};
};

KRELO_RECORD(krelo::protocol::command::Detect);
template <>
struct krelo::protocol::Record<krelo::protocol::command::Detect> {
    using T = krelo::protocol::command::Detect;
    static constexpr std::string_view name = "Detect";
    static constexpr auto fields = std::tuple{field("source", &T::source, Write::Always, Read::Required)};
};

KRELO_RECORD(krelo::protocol::command::Setup);
template <>
struct krelo::protocol::Record<krelo::protocol::command::Setup> {
    using T = krelo::protocol::command::Setup;
    static constexpr std::string_view name = "Setup";
    // An absent claim code, run id or base URL is written as null, so these keys are present in
    // each setup request written here.
    static constexpr auto fields = std::tuple{
        field("sources", &T::sources, Write::Always, Read::Required),
        field("claim_code", &T::claim_code, Write::NullWhenAbsent, Read::Optional),
        field("setup_run_id", &T::setup_run_id, Write::NullWhenAbsent, Read::Optional),
        field("api_base_url", &T::api_base_url, Write::NullWhenAbsent, Read::Optional)};
};

KRELO_RECORD(krelo::protocol::command::SetupAnswer);
template <>
struct krelo::protocol::Record<krelo::protocol::command::SetupAnswer> {
    using T = krelo::protocol::command::SetupAnswer;
    static constexpr std::string_view name = "SetupAnswer";
    static constexpr auto fields = std::tuple{
        field("source", &T::source, Write::Always, Read::Required),
        field("answer_type", &T::answer_type, Write::Always, Read::Required),
        field("api_base_url", &T::api_base_url, Write::NullWhenAbsent, Read::Optional)};
};

KRELO_RECORD(krelo::protocol::command::SetupAction);
template <>
struct krelo::protocol::Record<krelo::protocol::command::SetupAction> {
    using T = krelo::protocol::command::SetupAction;
    static constexpr std::string_view name = "SetupAction";
    static constexpr auto fields = std::tuple{
        field("source", &T::source, Write::Always, Read::Required),
        field("action_type", &T::action_type, Write::Always, Read::Required),
        field("api_base_url", &T::api_base_url, Write::NullWhenAbsent, Read::Optional)};
};

KRELO_RECORD(krelo::protocol::command::TelemetryControl);
template <>
struct krelo::protocol::Record<krelo::protocol::command::TelemetryControl> {
    using T = krelo::protocol::command::TelemetryControl;
    static constexpr std::string_view name = "TelemetryControl";
    // `control_token` and `ingest_key` are both listed in is_secret_key, which matches by key
    // text; renaming either here means renaming it there too. An absent `api_base_url` is left
    // out, while the other optional members are written as null.
    static constexpr auto fields = std::tuple{
        field("action", &T::action, Write::Always, Read::Required),
        field("source", &T::source, Write::Always, Read::Required),
        field("control_token", &T::control_token, Write::Always, Read::Required),
        field("api_base_url", &T::api_base_url, Write::OmitWhenAbsent, Read::Optional),
        field("key_id", &T::key_id, Write::NullWhenAbsent, Read::Optional),
        field("organization_id", &T::organization_id, Write::NullWhenAbsent, Read::Optional),
        field("otlp_endpoint", &T::otlp_endpoint, Write::NullWhenAbsent, Read::Optional),
        field("ingest_key", &T::ingest_key, Write::NullWhenAbsent, Read::Optional)};
};

KRELO_RECORD(krelo::protocol::command::Repair);
template <>
struct krelo::protocol::Record<krelo::protocol::command::Repair> {
    using T = krelo::protocol::command::Repair;
    static constexpr std::string_view name = "Repair";
    // `dry_run` is required, so a sender must say whether the repair is real; leaving it out is an
    // error, not a silent default.
    static constexpr auto fields = std::tuple{field("source", &T::source, Write::Always, Read::Required),
                                              field("dry_run", &T::dry_run, Write::Always, Read::Required)};
};

KRELO_RECORD(krelo::protocol::command::Verify);
template <>
struct krelo::protocol::Record<krelo::protocol::command::Verify> {
    using T = krelo::protocol::command::Verify;
    static constexpr std::string_view name = "Verify";
    // Unlike `dry_run` above, `repair` may be left out and then keeps the member's default.
    static constexpr auto fields = std::tuple{field("source", &T::source, Write::Always, Read::Required),
                                              field("repair", &T::repair, Write::Always, Read::Defaulted)};
};

KRELO_RECORD(krelo::protocol::command::DiagnosticsCollect);
template <>
struct krelo::protocol::Record<krelo::protocol::command::DiagnosticsCollect> {
    using T = krelo::protocol::command::DiagnosticsCollect;
    static constexpr std::string_view name = "DiagnosticsCollect";
    static constexpr auto fields = std::tuple{
        field("upload", &T::upload, Write::Always, Read::Defaulted),
        field("upload_approval", &T::upload_approval, Write::OmitWhenAbsent, Read::Optional),
        field("api_base_url", &T::api_base_url, Write::OmitWhenAbsent, Read::Optional)};
};

KRELO_RECORD(krelo::protocol::command::UninstallExecute);
template <>
struct krelo::protocol::Record<krelo::protocol::command::UninstallExecute> {
    using T = krelo::protocol::command::UninstallExecute;
    static constexpr std::string_view name = "UninstallExecute";
    // Required, so a request that doesn't mention `confirm` fails while being read and never
    // becomes a command.
    static constexpr auto fields = std::tuple{field("confirm", &T::confirm, Write::Always, Read::Required)};
};

namespace krelo::protocol {

namespace {

// Matches the exact key whichever command is being read. A new secret field in a table must be
// added here as well, or a wrongly typed value for it is no longer reported by kind alone. The
// envelope's `token` isn't listed because read_request checks it itself, without this guard.
bool is_secret_key(std::string_view key) {
    return key == "claim_code" || key == "nonce" || key == "control_token" || key == "ingest_key";
}

// What a value is, without the value itself.
std::string kind_only(json::Next next) {
    // There is no default label, so a compiler can warn when json::Next gains an enumerator; the
    // return below the switch covers a value that matches no case.
    switch (next) {
    case json::Next::Null: return "null";
    case json::Next::Bool: return "boolean";
    case json::Next::Number: return "number";
    case json::Next::String: return "string";
    case json::Next::Array: return "sequence";
    case json::Next::Object: return "map";
    }
    return "value";
}

// Forwards to the command's source, but a wrongly typed value under a
// secret key is reported by its kind only, so the error never echoes it.
class SecretGuardSource final : public json::Source {
public:
    // Holds a reference only, so the inner source must outlive the guard; read_alternative keeps
    // the guard local to one read.
    explicit SecretGuardSource(json::Source& inner) : inner_(inner) {}

    Result<json::Next> peek() override { return inner_.peek(); }
    Result<bool> take_null() override { return inner_.take_null(); }
    Result<std::string> string(std::string_view expected) override {
        // The check comes before the inner source sees the request for a string, as its own type
        // error might quote the value. For `"nonce":12345` the message begins `invalid type:
        // number, expected`, and 12345 doesn't appear. A real string goes on to the normal path.
        if (guarded()) {
            KRELO_TRY(json::Next next, inner_.peek());
            if (next != json::Next::String) {
                // The value is consumed before the error is built, so if skipping it fails, that
                // failure is returned instead of the type error.
                KRELO_TRY_VOID(inner_.skip());
                return std::unexpected(
                    inner_.error_here("invalid type: " + kind_only(next) + ", expected " + std::string(expected)));
            }
        }
        return inner_.string(expected);
    }
    Result<bool> boolean() override { return inner_.boolean(); }
    Result<json::Number> number(std::string_view expected) override { return inner_.number(expected); }
    Result<std::string> variant() override { return inner_.variant(); }
    Status begin_object(std::string_view expected) override {
        KRELO_TRY_VOID(inner_.begin_object(expected));
        // Counted only after the inner call succeeds, so a value that turns out not to be an
        // object leaves the depth unchanged.
        ++depth_;
        return {};
    }
    Result<std::optional<std::string>> next_key() override {
        KRELO_TRY(std::optional<std::string> key, inner_.next_key());
        // No key means the object has ended, which undoes the increment in begin_object. Only keys
        // at depth 1, the command's own, are remembered; keys of nested objects pass by without
        // replacing the last one.
        if (!key) --depth_;
        else if (depth_ == 1) last_key_ = *key;
        return key;
    }
    Status begin_array(std::string_view expected) override {
        KRELO_TRY_VOID(inner_.begin_array(expected));
        ++depth_;
        return {};
    }
    Result<bool> next_element() override {
        KRELO_TRY(bool more, inner_.next_element());
        // The end of an array is seen as the first false result, and it balances the increment in
        // begin_array. A caller has to read up to that point, or the depth stays too high and
        // later secret keys at the top level go unguarded.
        if (!more) --depth_;
        return more;
    }
    Status skip() override { return inner_.skip(); }
    Result<json::Value> value() override { return inner_.value(); }
    Error error_here(std::string message) const override { return inner_.error_here(std::move(message)); }
    Error invalid_type(std::string_view expected) override { return inner_.invalid_type(expected); }

private:
    // Depth 1 means directly inside the command object. Within an array such as `sources` the
    // depth is 2, so elements there aren't guarded, whatever key came last.
    bool guarded() const { return depth_ == 1 && is_secret_key(last_key_); }
    json::Source& inner_;
    int depth_ = 0;
    std::string last_key_;
};

// Reads alternative I from the kept members.
template <std::size_t I>
Result<LocalControlCommand> read_alternative(json::Source& src) {
    using C = std::variant_alternative_t<I, LocalControlCommand>;
    // Value-initialised, so members whose keys are missing and allowed to be missing hold their
    // defaults and not leftover memory.
    C out{};
    SecretGuardSource guarded(src);
    KRELO_TRY_VOID(read_record(guarded, out));
    return LocalControlCommand(std::in_place_index<I>, std::move(out));
}

// Turns a run-time index into a compile-time one: the table holds one read_alternative per variant
// alternative, in variant order, so index 2 calls read_alternative<2>. The index isn't checked
// here and must be below the number of alternatives; read_command takes it from a match in
// kCommandNames.
template <std::size_t... I>
Result<LocalControlCommand> read_by_index(std::size_t index, json::Source& src, std::index_sequence<I...>) {
    using Reader = Result<LocalControlCommand> (*)(json::Source&);
    static constexpr Reader readers[] = {&read_alternative<I>...};
    return readers[index](src);
}

// "command" and every key some command reads: the only members of a request
// worth keeping for the command reader. Any other key is known to no command,
// so it is validated and dropped without costing a byte.
template <std::size_t... I>
std::vector<std::string_view> command_member_keys(std::index_sequence<I...>) {
    // `command` must stay first, because kCommandKey is the constant 0 and read_command finds the
    // tag by that index.
    std::vector<std::string_view> keys{"command"};
    auto add = [&](std::string_view key) {
        // Keys such as `source` and `api_base_url` occur in several tables and are kept once, so
        // each key has a single index.
        for (auto k : keys)
            if (k == key) return;
        keys.push_back(key);
    };
    (std::apply([&](const auto&... f) { (add(f.key), ...); },
                Record<std::variant_alternative_t<I, LocalControlCommand>>::fields),
     ...);
    return keys;
}

const std::vector<std::string_view>& command_keys() {
    // Built on the first call and then shared unchanged; initialisation of a local static is
    // thread-safe. The indexes stored in kept members refer to this list, so it must not be
    // reordered or changed afterwards.
    static const std::vector<std::string_view> keys =
        command_member_keys(std::make_index_sequence<std::variant_size_v<LocalControlCommand>>{});
    return keys;
}

constexpr std::uint16_t kCommandKey = 0;

// A linear search over a short list. Nothing is returned for a key that no command table mentions,
// which tells read_request to drop the member.
std::optional<std::uint16_t> command_key_index(std::string_view key) {
    const auto& keys = command_keys();
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return static_cast<std::uint16_t>(i);
    return std::nullopt;
}

// Writes the command's keys into the object the envelope has opened.
template <class C>
void write_command_members(json::Sink& sink, const C& command) {
    // Expands to one write_field call per table entry, in table order, and opens no object of its
    // own. A command's keys therefore share a namespace with the envelope: none may be called
    // `request_id`, `protocol_version`, `token`, `client_kind`, `client_install_owner` or
    // `command`, or read_request would take the member for itself.
    std::apply([&](const auto&... f) { (detail::write_field(sink, command, f), ...); }, Record<C>::fields);
}

std::string command_variant_message(std::string_view text) {
    return "unknown variant `" + std::string(text) + "`, expected " +
           expected_one_of(kCommandNames.data(), kCommandNames.size());
}

}  // namespace

// The variant's index is used directly as an index into the names, so inserting or moving an
// alternative requires the same change in kCommandNames.
std::string_view command_name(const LocalControlCommand& command) { return kCommandNames[command.index()]; }

std::string unsupported_protocol_version_message(std::uint64_t found) {
    return "unsupported local control protocol_version " + std::to_string(found) + "; expected " +
           std::to_string(LOCAL_CONTROL_PROTOCOL_VERSION);
}

namespace {

// The command from the members the envelope kept, in document order: first
// the "command" tag (its faults in document order), then the command's own
// keys. Errors carry `position`, just past the request's closing brace.
Result<LocalControlCommand> read_command(std::string_view text, std::span<const json::SpanMember> kept,
                                         const std::string& position) {
    // Holds the variant index of the command and also serves as the mark that a tag has been seen.
    std::optional<std::size_t> chosen;
    std::vector<json::SpanMember> rest;
    for (const auto& m : kept) {
        if (m.key != kCommandKey) {
            // Keeps the other members in document order. They can't be read yet, since the tag
            // that says how to read them may still follow.
            rest.push_back(m);
            continue;
        }
        // Reads just the tag's own bytes; offsets within this small piece mean nothing to the
        // sender, hence the position text passed in.
        json::TextSource tag(text.substr(m.begin, m.end - m.begin), position);
        // Tested before the second value is looked at, so a valid tag followed by `"command":5` is
        // reported as a duplicate and not as a wrong type. An unknown first name returns before a
        // second tag is reached.
        if (chosen) return std::unexpected(tag.error_here("duplicate field `command`"));
        KRELO_TRY(json::Next next, tag.peek());
        if (next != json::Next::String) return std::unexpected(tag.invalid_type("variant identifier"));
        KRELO_TRY(std::string name, tag.string("variant identifier"));
        // The place of the name in the list is the place of the alternative in the variant, which
        // read_by_index relies on.
        for (std::size_t i = 0; i < kCommandNames.size(); ++i)
            if (kCommandNames[i] == name) chosen = i;
        if (!chosen) return std::unexpected(tag.error_here(command_variant_message(name)));
    }
    if (!chosen) return fail(json::ReadError::Invalid, "missing field `command`" + position);
    // `rest` may include keys meant for other commands, such as `confirm` sent along with a detect
    // command, since the first pass didn't know which command was coming.
    json::SpanObjectSource src(text, command_keys(), rest, position);
    return read_by_index(*chosen, src, std::make_index_sequence<std::variant_size_v<LocalControlCommand>>{});
}

Result<LocalControlRequest> read_request(std::string_view text) {
    // Member offsets are kept in 32 bits; every transport caps a request far below.
    if (text.size() > UINT32_MAX) return fail(json::ReadError::Invalid, "request is larger than 4294967295 bytes");
    json::TextSource src(text);
    // Errors come in a fixed order: faults in the envelope as they occur in the text, then a
    // missing `request_id`, a missing `protocol_version`, faults of the command, and last anything
    // wrong after the closing brace.
    KRELO_TRY_VOID(src.begin_object("struct LocalControlRequest"));
    LocalControlRequest out;
    // Separate flags are needed because a value can't show that its key was present:
    // `"token":null` leaves the token as empty as no token at all, yet a second `token` is still a
    // duplicate.
    bool seen_id = false, seen_version = false, seen_token = false, seen_kind = false, seen_owner = false;
    // Where the members that matter to the command lie; the text stays the
    // only copy of their values.
    std::vector<json::SpanMember> kept;
    // Called before the repeated value is read, so a fault inside that value can't hide the
    // duplicate.
    auto duplicate = [&](std::string_view key) {
        return std::unexpected(src.error_here("duplicate field `" + std::string(key) + "`"));
    };
    for (;;) {
        KRELO_TRY(std::optional<std::string> key, src.next_key());
        if (!key) break;
        if (*key == "request_id") {
            if (seen_id) return duplicate(*key);
            seen_id = true;
            KRELO_TRY_VOID(Codec<std::string>::read(src, out.request_id));
        } else if (*key == "protocol_version") {
            if (seen_version) return duplicate(*key);
            seen_version = true;
            KRELO_TRY_VOID(read_integer(src, out.protocol_version));
            // Checked here: this error wins over everything after it.
            if (out.protocol_version != LOCAL_CONTROL_PROTOCOL_VERSION)
                return std::unexpected(src.error_here(unsupported_protocol_version_message(out.protocol_version)));
        } else if (*key == "token") {
            if (seen_token) return duplicate(*key);
            seen_token = true;
            // The token is read straight from the text source, without SecretGuardSource, so the
            // same check is made here by hand. Null is let through because the token is optional.
            KRELO_TRY(json::Next next, src.peek());
            if (next != json::Next::String && next != json::Next::Null) {
                // Named by its kind only: the value may be a mistyped secret.
                KRELO_TRY_VOID(src.skip());
                return std::unexpected(src.error_here("invalid type: " + kind_only(next) + ", expected a string"));
            }
            KRELO_TRY_VOID(Codec<std::optional<std::string>>::read(src, out.token));
        } else if (*key == "client_kind") {
            if (seen_kind) return duplicate(*key);
            seen_kind = true;
            KRELO_TRY_VOID(Codec<std::optional<LocalClientKind>>::read(src, out.client_kind));
        } else if (*key == "client_install_owner") {
            if (seen_owner) return duplicate(*key);
            seen_owner = true;
            KRELO_TRY_VOID(Codec<std::optional<InstallOwner>>::read(src, out.client_install_owner));
        } else {
            KRELO_TRY_VOID(src.peek());  // past the colon: the value starts here
            // Taken after peek so that the range covers the value alone. In `{"nonce":"ab"}` the
            // value begins at offset 9 and ends at 13, which gives the four bytes `"ab"` with
            // their quotes.
            const std::size_t begin = src.offset();
            KRELO_TRY_VOID(src.skip());
            // Skipping has already moved past the value, so the present offset is its end. Both
            // casts are exact thanks to the size limit at the top. A repeated `command` is also
            // kept and is rejected later by read_command.
            if (auto index = command_key_index(*key))
                kept.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(src.offset()), *index});
        }
    }
    // With both keys missing, this one is reported. The token, client kind and install owner have
    // no such test and may be left out.
    if (!seen_id) return std::unexpected(src.error_here("missing field `request_id`"));
    if (!seen_version) return std::unexpected(src.error_here("missing field `protocol_version`"));
    // Computed once the closing brace has been read, and used for the command's errors, whose
    // values are read again from pieces of the text.
    const std::string position = json::position_text(text, src.offset());
    KRELO_TRY(out.command, read_command(text, kept, position));
    // Runs after the command is read, so with both a bad command and trailing text, the command's
    // error is returned.
    KRELO_TRY_VOID(src.finish());
    return out;
}

}  // namespace

Result<LocalControlRequest> read_local_control_request(std::string_view text) { return read_request(text); }

Result<LocalControlRequest> read_local_control_request(std::span<const std::uint8_t> bytes) {
    // Views the bytes in place without copying them, so they must stay valid during the call. An
    // empty span becomes empty text and fails where the opening brace is expected.
    return read_request(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The result contains the token and any secret command fields in clear, as the receiver needs
// them; for logs, stream the request instead.
std::string write_local_control_request(const LocalControlRequest& request) {
    std::string out;
    json::TextWriter w(out, json::Style::Compact);
    w.begin_object();
    w.key("request_id");
    w.string(request.request_id);
    w.key("protocol_version");
    w.u64(request.protocol_version);
    // An absent token is left out rather than written as null; the reader takes both to mean no
    // token. The two client members below follow the same rule.
    if (request.token) {
        w.key("token");
        w.string(*request.token);
    }
    if (request.client_kind) {
        w.key("client_kind");
        w.string(wire_name(*request.client_kind));
    }
    if (request.client_install_owner) {
        w.key("client_install_owner");
        w.string(wire_name(*request.client_install_owner));
    }
    w.key("command");
    // The tag goes ahead of the command's members, though the reader accepts them in any order.
    w.string(command_name(request.command));
    std::visit([&](const auto& c) { write_command_members(w, c); }, request.command);
    w.end_object();
    return out;
}

namespace command {
// The parameter is unnamed because no part of it is printed, not even which of the fields are
// filled.
std::ostream& operator<<(std::ostream& os, const AuthComplete&) { return os << "auth_complete{<redacted>}"; }
std::ostream& operator<<(std::ostream& os, const AuthCompletePending&) {
    return os << "auth_complete_pending{<redacted>}";
}
std::ostream& operator<<(std::ostream& os, const Setup& c) {
    // Shows how many sources there are and whether a claim code was given, which helps in tracing
    // a setup without exposing the code. The run id and base URL are left out.
    os << "setup{sources=" << c.sources.size() << ", claim_code=" << (c.claim_code ? "<redacted>" : "none");
    return os << "}";
}
std::ostream& operator<<(std::ostream& os, const TelemetryControl& c) {
    // The marker is fixed text that stands for all the remaining fields, so it appears even when
    // the optional ones are absent.
    return os << "telemetry_control{action=" << wire_name(c.action) << ", source=" << wire_name(c.source)
              << ", <redacted>}";
}
}  // namespace command

std::ostream& operator<<(std::ostream& os, const LocalControlCommand& command) {
    // Prints the name alone for each command, so the printers above are used only when an
    // alternative is streamed directly.
    return os << command_name(command);
}

std::ostream& operator<<(std::ostream& os, const LocalControlRequest& request) {
    // The token appears as present or `none`, enough to tell an unauthenticated request from one
    // that carries a token.
    os << "LocalControlRequest{request_id=" << request.request_id << ", protocol_version=" << request.protocol_version
       << ", token=" << (request.token ? "<redacted>" : "none");
    if (request.client_kind) os << ", client_kind=" << wire_name(*request.client_kind);
    if (request.client_install_owner) os << ", client_install_owner=" << wire_name(*request.client_install_owner);
    return os << ", command=" << request.command << "}";
}

}  // namespace krelo::protocol

// Each command with a field table has a line here, placed after the tables because the codecs
// depend on them. Adding a command takes a table, a line here, an alternative in
// LocalControlCommand and a name at the same position in kCommandNames. The order of these lines
// doesn't affect those positions.
KRELO_RECORD_CODEC(krelo::protocol::command::Status);
KRELO_RECORD_CODEC(krelo::protocol::command::AgentStatusRefresh);
KRELO_RECORD_CODEC(krelo::protocol::command::PersonalMeterLocalSnapshot);
KRELO_RECORD_CODEC(krelo::protocol::command::AuthComplete);
KRELO_RECORD_CODEC(krelo::protocol::command::AuthCompletePending);
KRELO_RECORD_CODEC(krelo::protocol::command::AuthReset);
KRELO_RECORD_CODEC(krelo::protocol::command::Detect);
KRELO_RECORD_CODEC(krelo::protocol::command::Setup);
KRELO_RECORD_CODEC(krelo::protocol::command::SetupAnswer);
KRELO_RECORD_CODEC(krelo::protocol::command::SetupAction);
KRELO_RECORD_CODEC(krelo::protocol::command::TelemetryControl);
KRELO_RECORD_CODEC(krelo::protocol::command::Repair);
KRELO_RECORD_CODEC(krelo::protocol::command::Verify);
KRELO_RECORD_CODEC(krelo::protocol::command::DiagnosticsCollect);
KRELO_RECORD_CODEC(krelo::protocol::command::UninstallExecute);
KRELO_RECORD_CODEC(krelo::protocol::command::AuthStatus);
KRELO_RECORD_CODEC(krelo::protocol::command::AuthStart);
KRELO_RECORD_CODEC(krelo::protocol::command::Account);
KRELO_RECORD_CODEC(krelo::protocol::command::RelayStart);
KRELO_RECORD_CODEC(krelo::protocol::command::RelayStop);
KRELO_RECORD_CODEC(krelo::protocol::command::UpdateCheck);
KRELO_RECORD_CODEC(krelo::protocol::command::UninstallPlan);
KRELO_RECORD_CODEC(krelo::protocol::command::Uninstall);
KRELO_RECORD_CODEC(krelo::protocol::command::AgentContext);
KRELO_RECORD_CODEC(krelo::protocol::command::AgentCosts);
KRELO_RECORD_CODEC(krelo::protocol::command::AgentSessions);
KRELO_RECORD_CODEC(krelo::protocol::command::AgentRecommendations);
KRELO_RECORD_CODEC(krelo::protocol::command::AgentProviderImpact);
