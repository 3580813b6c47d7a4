// What the machine knows of the account it is bound to, and the small
// account states the source health and the health projection hold.
#pragma once

#include <optional>
#include <string>

#include "protocol/codec.h"
#include "protocol/stable_message.h"

namespace krelo::protocol {

enum class LocalAccountState { NotConnected, ClaimPending, Connected, ResetRequired, Error };
template <>
struct Enum<LocalAccountState> {
    // The texts stand in enumerator order, so ClaimPending, the second, is "claim_pending". Change
    // both lists together: with too few texts the array still compiles and its last entries are
    // empty.
    static constexpr std::array<std::string_view, 5> wire{"not_connected", "claim_pending", "connected",
                                                          "reset_required", "error"};
};

// A value-initialised LocalDeviceState is Active, not Unknown, so code that holds one should name
// its starting state.
enum class LocalDeviceState { Active, Inactive, StaleHeartbeat, CollisionSuspected, Unknown };
template <>
struct Enum<LocalDeviceState> {
    static constexpr std::array<std::string_view, 5> wire{"active", "inactive", "stale_heartbeat",
                                                          "collision_suspected", "unknown"};
};

enum class LocalSetupRunState { Complete, Pending, RefreshRequired, RebindRequired, Rejected, Unknown };
template <>
struct Enum<LocalSetupRunState> {
    // The array size is written by hand and has to grow with the enum; one text too many does not
    // compile.
    static constexpr std::array<std::string_view, 6> wire{"complete", "pending", "refresh_required",
                                                          "rebind_required", "rejected", "unknown"};
};

// "refresh_required" and "unknown" are also texts of LocalSetupRunState, so a text can be decoded
// only when the field's type is known.
enum class LocalSetupTokenState { Valid, Expired, RefreshRequired, Rebound, Missing, Unknown };
template <>
struct Enum<LocalSetupTokenState> {
    static constexpr std::array<std::string_view, 6> wire{"valid", "expired", "refresh_required",
                                                          "rebound", "missing", "unknown"};
};

struct LocalAccountUser {
    std::string id;
    std::string email;
    // Absent and empty are different values here, and the comparison below tells them apart.
    std::optional<std::string> display_name;
    friend bool operator==(const LocalAccountUser&, const LocalAccountUser&) = default;
};

struct LocalAccountOrganization {
    std::string id;
    std::string name;
    friend bool operator==(const LocalAccountOrganization&, const LocalAccountOrganization&) = default;
};

// The default value is the empty binding: not connected, nothing else known.
struct LocalAccountBinding {
    // Nothing ties the state to the members below: setting Connected fills no `user`, and going
    // back to NotConnected clears none. Assigning a fresh LocalAccountBinding resets them all at
    // once.
    LocalAccountState state = LocalAccountState::NotConnected;
    std::optional<LocalAccountUser> user;
    std::optional<LocalAccountOrganization> organization;
    // Times are kept and compared as text, so one instant spelled in two ways makes two bindings
    // unequal.
    std::optional<std::string> connected_at;
    std::optional<std::string> last_refreshed_at;
    std::optional<StableMessage> message;
    friend bool operator==(const LocalAccountBinding&, const LocalAccountBinding&) = default;
};

struct AccountBindingState {
    std::optional<std::string> expected_account_id;
    std::optional<std::string> observed_account_id;
    // Set by whoever fills the record, not computed from the two ids. Test for presence first,
    // since an optional that holds false still counts as true in a condition.
    std::optional<bool> matched;
    friend bool operator==(const AccountBindingState&, const AccountBindingState&) = default;
};

// The defaults grant nothing, yet `read_only` starts false too, so test the permission flags
// themselves and do not infer them from it.
struct OrgTelemetryControlState {
    bool read_only = false;
    bool can_mutate_sources = false;
    bool can_enable_telemetry = false;
    bool can_disable_telemetry = false;
    friend bool operator==(const OrgTelemetryControlState&, const OrgTelemetryControlState&) = default;
};

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::LocalAccountUser);
KRELO_RECORD(krelo::protocol::LocalAccountOrganization);
KRELO_RECORD(krelo::protocol::LocalAccountBinding);
KRELO_RECORD(krelo::protocol::AccountBindingState);
KRELO_RECORD(krelo::protocol::OrgTelemetryControlState);
