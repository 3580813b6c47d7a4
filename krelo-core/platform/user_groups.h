// Who besides a file's owner can change it: the system's user and group
// records, behind one small interface (the stand-in reads passwd and group
// through the C library; a macOS build asks the same of Directory Services
// through the same calls), and the questions the trust rule asks of them.
//
// The answers are kept a few seconds, and only while the records' files are
// unchanged, so that judging a whole path (or a tool start, or a session
// read) walks the accounts at most once, however many folders it asks about.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krelo::platform {

struct AccountRecord {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;  // the account's own group
};

struct GroupRecord {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members;  // the group's list of member names
};

// What the records were when they were read: equal values, unchanged
// records (as far as the source can tell).
struct RecordsVersion {
    std::array<std::uint64_t, 10> words{};
    friend bool operator==(const RecordsVersion&, const RecordsVersion&) = default;
};

class AccountRecords {
public:
    virtual ~AccountRecords() = default;
    virtual std::optional<AccountRecord> account_by_uid(uid_t uid) const = 0;
    virtual std::optional<AccountRecord> account_by_name(const std::string& name) const = 0;
    virtual std::optional<GroupRecord> group_by_gid(gid_t gid) const = 0;
    virtual std::optional<GroupRecord> group_by_name(const std::string& name) const = 0;
    // Hands `each` every account in turn. True only when the walk reached
    // the records' end without an error (a source that cannot list its
    // accounts may also just end: what the walk met shows that).
    virtual bool walk_accounts(const std::function<void(const AccountRecord&)>& each) const = 0;
    virtual RecordsVersion version() const = 0;
};

// The C library's records; the version is the identity (device, inode, size,
// modification time) of /etc/passwd and /etc/group.
const AccountRecords& system_account_records();

// Test seam: the records every question below asks (none: the system's).
// Returns the previous one; the answers kept are forgotten.
const AccountRecords* set_account_records_for_testing(const AccountRecords* records);

// Forgets every answer kept, as if the records had changed.
void forget_account_verdicts();

// The names every system gives the administrators' groups, beside root's own
// group (gid 0): Debian and Ubuntu `sudo`, Fedora, RHEL and Arch `wheel`,
// macOS `admin` (Homebrew's folders are `admin`'s) and `wheel`, older
// Ubuntu `admin`. Their members can become root.
inline constexpr std::string_view kAdministratorsGroupNames[] = {"sudo", "wheel", "admin"};

// Root's group, or a group of one of the names above.
bool is_administrators_group(gid_t gid);

// Whether `uid` is root or in one of the administrators' groups, by its own
// group or by the group's list of members.
bool is_administrator(uid_t uid);

// Whether only `uid` (beside root and the administrators, who can write
// anywhere) can be in the group: its listed members are no one else, and
// either it is the user's own private group (the gid of the user's own
// account record, named as the user, as Debian and directory services make
// them) or a walk of the accounts reached its end, met the user's account on
// the way and found no other account whose own group it is. What cannot be
// shown so counts as shared: a group with no record, a walk that fails, ends
// early or never meets the user (macOS's `staff`, everyone's own group and
// named as no one, shows private only through a whole walk).
bool group_is_private_to(gid_t gid, uid_t uid);

// Whether this process is in the group: its effective group or one of its
// supplementary groups.
bool process_in_group(gid_t gid);

}  // namespace krelo::platform
