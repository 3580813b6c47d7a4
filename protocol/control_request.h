// The local control request: one JSON object holding the envelope (request
// id, protocol version, optional token, client kind and install owner) and,
// in the same object, the command tagged by "command" with its own keys.
// The reader checks the protocol version the moment it is read, so an
// unsupported version wins over every later fault in the request.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/codec.h"
#include "protocol/shared_enums.h"

namespace krelo::protocol {

// A default-built LocalControlRequest carries this number, so raising it changes what a client
// sends unless that client sets the field itself.
inline constexpr std::uint16_t LOCAL_CONTROL_PROTOCOL_VERSION = 15;

// Enumerator order matters: the wire names in the Enum specialisation that follows are listed in
// the same order.
enum class LocalClientKind { Cli, CompanionApp, WebUi };
template <>
struct Enum<LocalClientKind> {
    // One name per enumerator, by value: CompanionApp is 1 and wire[1] is "companion_app". An
    // enumerator that is added or moved needs the same change here, along with the array size.
    static constexpr std::array<std::string_view, 3> wire{"cli", "companion_app", "web_ui"};
};

// How an executable was installed; "unknown" is a value of its own.
enum class InstallOwner { Homebrew, HostedInstaller, AppBundle, Dev, Unknown };
template <>
struct Enum<InstallOwner> {
    // Unknown is the last enumerator, value 4, and wire[4] is "unknown". A request that names no
    // owner at all is a different case: its optional client_install_owner is empty.
    static constexpr std::array<std::string_view, 5> wire{"homebrew", "hosted_installer", "app_bundle", "dev",
                                                          "unknown"};
};

// Status has the value 2, so a zero-initialised action would mean EnableTelemetry.
// TelemetryControl therefore names Status in its own initialiser.
enum class TelemetryControlAction { EnableTelemetry, DisableTelemetry, Status };
template <>
struct Enum<TelemetryControlAction> {
    static constexpr std::array<std::string_view, 3> wire{"enable_telemetry", "disable_telemetry", "status"};
};

// Both flags start false, so a default-built approval grants nothing. The field table marks both
// as required on reading, so a sender has to state each of them, even when it is false.
struct DiagnosticsUploadApproval {
    bool approved = false;
    bool retention_disclosure_accepted = false;
    std::optional<std::string> support_claim;
    friend bool operator==(const DiagnosticsUploadApproval&, const DiagnosticsUploadApproval&) = default;
};

// ---- read queries: free strings, passed on to the backend unchanged ----

struct AgentCostsQuery {
    // The days, range and start/end date members are independent optionals. The struct neither
    // excludes nor ranks them, so one query can carry several at once.
    std::optional<std::uint16_t> days;
    std::optional<std::string> range;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    std::optional<std::string> timezone;
    // A free string here, unlike the SourceKind member of the commands, so a name that SourceKind
    // does not know can still be carried.
    std::optional<std::string> source;
    std::optional<std::string> machine_id;
    std::optional<std::string> source_plan_profile_id;
    std::optional<std::string> bucket;
    std::optional<std::string> mode;
    // A plain bool rather than an optional: a missing key and an explicit false give the same
    // query, and comparison cannot tell them apart.
    bool all_machines = false;
    friend bool operator==(const AgentCostsQuery&, const AgentCostsQuery&) = default;
};

// Takes the same selection keys as AgentCostsQuery, but has max_tokens where that one has bucket
// and mode.
struct AgentContextQuery {
    std::optional<std::uint16_t> days;
    std::optional<std::string> range;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    std::optional<std::string> timezone;
    std::optional<std::string> source;
    std::optional<std::string> machine_id;
    std::optional<std::string> source_plan_profile_id;
    // 32 bits wide, unlike days: a 16-bit member would stop at 65535.
    std::optional<std::uint32_t> max_tokens;
    bool all_machines = false;
    friend bool operator==(const AgentContextQuery&, const AgentContextQuery&) = default;
};

// The paged query: limit and cursor take the place of days, so a period is given by range or by
// dates only.
struct AgentSessionsQuery {
    std::optional<std::uint16_t> limit;
    std::optional<std::string> cursor;
    std::optional<std::string> range;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    std::optional<std::string> timezone;
    std::optional<std::string> source;
    std::optional<std::string> model;
    std::optional<std::string> billing_provider;
    std::optional<std::string> billing_channel;
    std::optional<std::string> machine_id;
    std::optional<std::string> source_plan_profile_id;
    // Cost bounds stay text, so an amount such as "0.10" is carried digit for digit instead of
    // going through a binary floating-point number.
    std::optional<std::string> min_cost;
    std::optional<std::string> max_cost;
    std::optional<std::string> sort_by;
    std::optional<std::string> sort_dir;
    std::optional<std::string> search;
    bool all_machines = false;
    friend bool operator==(const AgentSessionsQuery&, const AgentSessionsQuery&) = default;
};

// Has no members, but gives AgentRecommendations a query member of the same shape as its siblings
// and lets it have a field table, which is empty.
struct AgentRecommendationsQuery {
    friend bool operator==(const AgentRecommendationsQuery&, const AgentRecommendationsQuery&) = default;
};

// The date keys are date_from and date_to here, not start_date and end_date as in the other
// queries, and there is no all_machines flag.
struct AgentProviderImpactQuery {
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
    std::optional<std::string> provider;
    std::optional<std::string> app;
    std::optional<std::string> kind;
    std::optional<std::string> confidence;
    std::optional<std::string> impact_priority;
    std::optional<std::string> status;
    std::optional<std::string> q;
    std::optional<std::uint16_t> limit;
    friend bool operator==(const AgentProviderImpactQuery&, const AgentProviderImpactQuery&) = default;
};

// ---- the commands, one struct per alternative ----

namespace command {

// Makes a command without members. The defaulted operator== makes any two values equal, and the
// variant needs it: comparing two LocalControlCommand values requires every alternative to be
// comparable. The macro leaves off the final semicolon, so each use supplies it.
#define KRELO_EMPTY_COMMAND(Name) \
    struct Name {                 \
        friend bool operator==(const Name&, const Name&) = default; \
    }

// The first alternative of LocalControlCommand, hence also what a default-constructed variant
// holds. Inside this namespace the name hides krelo::protocol::Status, the result type that codec
// reads return.
struct Status {
    bool refresh_agent_status = false;
    friend bool operator==(const Status&, const Status&) = default;
};
KRELO_EMPTY_COMMAND(AuthStatus);
// The optional keeps "no source named" apart from every real source. Detect and its like have a
// plain SourceKind and cannot express that.
struct AgentStatusRefresh {
    std::optional<SourceKind> source;
    friend bool operator==(const AgentStatusRefresh&, const AgentStatusRefresh&) = default;
};
struct PersonalMeterLocalSnapshot {
    std::optional<SourceKind> source;
    friend bool operator==(const PersonalMeterLocalSnapshot&, const PersonalMeterLocalSnapshot&) = default;
};
struct AgentContext {
    AgentContextQuery query;
    friend bool operator==(const AgentContext&, const AgentContext&) = default;
};
struct AgentCosts {
    AgentCostsQuery query;
    friend bool operator==(const AgentCosts&, const AgentCosts&) = default;
};
struct AgentSessions {
    AgentSessionsQuery query;
    friend bool operator==(const AgentSessions&, const AgentSessions&) = default;
};
struct AgentRecommendations {
    AgentRecommendationsQuery query;
    friend bool operator==(const AgentRecommendations&, const AgentRecommendations&) = default;
};
struct AgentProviderImpact {
    AgentProviderImpactQuery query;
    friend bool operator==(const AgentProviderImpact&, const AgentProviderImpact&) = default;
};
KRELO_EMPTY_COMMAND(AuthStart);
// Both members are plain strings, so one left unset is empty rather than absent.
struct AuthComplete {
    std::string claim_code;  // secret
    std::string nonce;       // secret
    friend bool operator==(const AuthComplete&, const AuthComplete&) = default;
};
// Carries the claim code without a nonce. Being an alternative of its own, it is told apart from
// AuthComplete by the command name, not by looking for a missing nonce.
struct AuthCompletePending {
    std::string claim_code;  // secret
    friend bool operator==(const AuthCompletePending&, const AuthCompletePending&) = default;
};
struct AuthReset {
    bool local_only = false;
    friend bool operator==(const AuthReset&, const AuthReset&) = default;
};
KRELO_EMPTY_COMMAND(Account);
struct Detect {
    // The initialiser only gives a default-built command a defined value. Code that forgets to set
    // the source ends up naming Codex.
    SourceKind source = SourceKind::Codex;
    friend bool operator==(const Detect&, const Detect&) = default;
};
// Equality compares sources as a sequence: the same kinds in another order are unequal, and an
// empty list differs from one that spells out all three, although both ask for the same sources.
struct Setup {
    std::vector<SourceKind> sources;  // empty: all three
    std::optional<std::string> claim_code;  // secret
    std::optional<std::string> setup_run_id;
    std::optional<std::string> api_base_url;
    friend bool operator==(const Setup&, const Setup&) = default;
};
struct SetupAnswer {
    SourceKind source = SourceKind::Codex;
    std::string answer_type;
    std::optional<std::string> api_base_url;
    friend bool operator==(const SetupAnswer&, const SetupAnswer&) = default;
};
struct SetupAction {
    SourceKind source = SourceKind::Codex;
    std::string action_type;
    std::optional<std::string> api_base_url;
    friend bool operator==(const SetupAction&, const SetupAction&) = default;
};
// Holds two secrets, control_token and ingest_key, which is why it has a printer of its own below.
// An unset control_token is an empty string, while ingest_key can be truly absent.
struct TelemetryControl {
    TelemetryControlAction action = TelemetryControlAction::Status;
    SourceKind source = SourceKind::Codex;
    std::string control_token;  // secret
    std::optional<std::string> api_base_url;
    std::optional<std::string> key_id;
    std::optional<std::string> organization_id;
    std::optional<std::string> otlp_endpoint;
    std::optional<std::string> ingest_key;  // secret
    friend bool operator==(const TelemetryControl&, const TelemetryControl&) = default;
};
struct Repair {
    SourceKind source = SourceKind::Codex;
    bool dry_run = false;
    friend bool operator==(const Repair&, const Repair&) = default;
};
struct Verify {
    SourceKind source = SourceKind::Codex;
    bool repair = false;
    friend bool operator==(const Verify&, const Verify&) = default;
};
KRELO_EMPTY_COMMAND(RelayStart);
KRELO_EMPTY_COMMAND(RelayStop);
// The upload flag and the approval are set separately. An approval that is present can still hold
// approved == false, so having a value is not the same as being granted.
struct DiagnosticsCollect {
    bool upload = false;
    std::optional<DiagnosticsUploadApproval> upload_approval;
    std::optional<std::string> api_base_url;
    friend bool operator==(const DiagnosticsCollect&, const DiagnosticsCollect&) = default;
};
KRELO_EMPTY_COMMAND(UpdateCheck);
KRELO_EMPTY_COMMAND(UninstallPlan);
// confirm starts false, so a default-built command does not carry a confirmation; the sender has
// to set it.
struct UninstallExecute {
    bool confirm = false;
    friend bool operator==(const UninstallExecute&, const UninstallExecute&) = default;
};
KRELO_EMPTY_COMMAND(Uninstall);

#undef KRELO_EMPTY_COMMAND

// Printers of the commands that carry secrets: the command name only.
std::ostream& operator<<(std::ostream& os, const AuthComplete& c);
std::ostream& operator<<(std::ostream& os, const AuthCompletePending& c);
std::ostream& operator<<(std::ostream& os, const Setup& c);
// A command that gains a secret member needs a printer in this group as well.
std::ostream& operator<<(std::ostream& os, const TelemetryControl& c);

}  // namespace command

// The alternatives in wire order; index() is the position in kCommandNames.
using LocalControlCommand =
    std::variant<command::Status, command::AuthStatus, command::AgentStatusRefresh,
                 command::PersonalMeterLocalSnapshot, command::AgentContext, command::AgentCosts,
                 command::AgentSessions, command::AgentRecommendations, command::AgentProviderImpact,
                 command::AuthStart, command::AuthComplete, command::AuthCompletePending, command::AuthReset,
                 command::Account, command::Detect, command::Setup, command::SetupAnswer, command::SetupAction,
                 command::TelemetryControl, command::Repair, command::Verify, command::RelayStart,
                 command::RelayStop, command::DiagnosticsCollect, command::UpdateCheck, command::UninstallPlan,
                 command::UninstallExecute, command::Uninstall>;

// Each name must stand at its alternative's index in the variant: AuthComplete is alternative 10
// and kCommandNames[10] is "auth_complete". Insert a new command at the same place in both lists.
inline constexpr std::array<std::string_view, 28> kCommandNames{
    "status",          "auth_status",       "agent_status_refresh", "personal_meter_local_snapshot",
    "agent_context",   "agent_costs",       "agent_sessions",       "agent_recommendations",
    "agent_provider_impact", "auth_start",  "auth_complete",        "auth_complete_pending",
    "auth_reset",      "account",           "detect",               "setup",
    "setup_answer",    "setup_action",      "telemetry_control",    "repair",
    "verify",          "relay_start",       "relay_stop",           "diagnostics_collect",
    "update_check",    "uninstall_plan",    "uninstall_execute",    "uninstall"};
// Compares the counts only. Two swapped names still compile and would label both commands wrongly,
// so the order has to be checked by eye.
static_assert(kCommandNames.size() == std::variant_size_v<LocalControlCommand>);

// The wire name of a command ("status", "auth_complete", ...).
std::string_view command_name(const LocalControlCommand& command);

// Built by default, this is a Status command at the current version with an empty request id.
// Equality covers every member, the token included.
struct LocalControlRequest {
    std::string request_id;
    // Holds 16 bits, while unsupported_protocol_version_message takes 64, so a version too large
    // for this member, such as 70000, can still be reported with its real number.
    std::uint16_t protocol_version = LOCAL_CONTROL_PROTOCOL_VERSION;
    // An absent token and an empty one are different values and compare unequal.
    std::optional<std::string> token;  // secret
    std::optional<LocalClientKind> client_kind;
    std::optional<InstallOwner> client_install_owner;
    LocalControlCommand command = command::Status{};
    friend bool operator==(const LocalControlRequest&, const LocalControlRequest&) = default;
};

// "unsupported local control protocol_version {found}; expected 15".
std::string unsupported_protocol_version_message(std::uint64_t found);

// The client-side writer: compact, envelope keys first, then the command.
std::string write_local_control_request(const LocalControlRequest& request);

// The daemon-side readers: the whole text (XPC) or the received bytes
// (socket, relay). Both give the same requests and the same messages. The
// whole text is validated, but members that no command reads are never
// kept, so they cost nothing beyond their own bytes in the input.
Result<LocalControlRequest> read_local_control_request(std::string_view text);
Result<LocalControlRequest> read_local_control_request(std::span<const std::uint8_t> bytes);

// Printers show the command and whether a token is present, never a secret.
std::ostream& operator<<(std::ostream& os, const LocalControlRequest& request);
// LocalControlCommand is an alias for a std::variant, so argument-dependent lookup searches std
// and the command namespace, not krelo::protocol. Code outside krelo::protocol has to make this
// operator visible, for example with a using-declaration.
std::ostream& operator<<(std::ostream& os, const LocalControlCommand& command);

}  // namespace krelo::protocol

// ---- field tables ----

KRELO_RECORD(krelo::protocol::DiagnosticsUploadApproval);
// The matching Record specialisations and KRELO_RECORD_CODEC lines are in
// control_request_queries.cpp. A new query record needs an entry in all three places.
KRELO_RECORD(krelo::protocol::AgentCostsQuery);
KRELO_RECORD(krelo::protocol::AgentContextQuery);
KRELO_RECORD(krelo::protocol::AgentSessionsQuery);
KRELO_RECORD(krelo::protocol::AgentRecommendationsQuery);
KRELO_RECORD(krelo::protocol::AgentProviderImpactQuery);
