#include "krelo-core/platform/user_groups.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace krelo::platform {
namespace {

// ---- the C library's records ----

constexpr std::size_t kFirstBuffer = 16 * 1024;
constexpr std::size_t kLargestBuffer = 16u << 20;

// The reentrant lookups need a buffer; a large record may need more than the
// first size, so it grows on ERANGE. `lookup` returns the C library's error
// and sets its result pointer when a record was found.
template <class Record, class Lookup>
std::optional<Record> looked_up(Lookup lookup) {
    std::vector<char> buffer(kFirstBuffer);
    for (;;) {
        std::optional<Record> out;
        const int err = lookup(buffer, out);
        if (err == ERANGE && buffer.size() < kLargestBuffer) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (err != 0) return std::nullopt;
        return out;
    }
}

AccountRecord account_of(const struct passwd& p) { return {p.pw_name, p.pw_uid, p.pw_gid}; }

GroupRecord group_of(const struct group& g) {
    GroupRecord out{g.gr_name, g.gr_gid, {}};
    for (char** m = g.gr_mem; m != nullptr && *m != nullptr; ++m) out.members.emplace_back(*m);
    return out;
}

template <class Call>
std::optional<AccountRecord> account_lookup(Call call) {
    return looked_up<AccountRecord>([&](std::vector<char>& buffer, std::optional<AccountRecord>& out) {
        struct passwd p {};
        struct passwd* found = nullptr;
        const int err = call(&p, buffer.data(), buffer.size(), &found);
        if (err == 0 && found != nullptr) out = account_of(*found);
        return err;
    });
}

template <class Call>
std::optional<GroupRecord> group_lookup(Call call) {
    return looked_up<GroupRecord>([&](std::vector<char>& buffer, std::optional<GroupRecord>& out) {
        struct group g {};
        struct group* found = nullptr;
        const int err = call(&g, buffer.data(), buffer.size(), &found);
        if (err == 0 && found != nullptr) out = group_of(*found);
        return err;
    });
}

class SystemAccountRecords final : public AccountRecords {
public:
    std::optional<AccountRecord> account_by_uid(uid_t uid) const override {
        return account_lookup([uid](struct passwd* p, char* b, std::size_t n, struct passwd** r) {
            return ::getpwuid_r(uid, p, b, n, r);
        });
    }
    std::optional<AccountRecord> account_by_name(const std::string& name) const override {
        return account_lookup([&name](struct passwd* p, char* b, std::size_t n, struct passwd** r) {
            return ::getpwnam_r(name.c_str(), p, b, n, r);
        });
    }
    std::optional<GroupRecord> group_by_gid(gid_t gid) const override {
        return group_lookup([gid](struct group* g, char* b, std::size_t n, struct group** r) {
            return ::getgrgid_r(gid, g, b, n, r);
        });
    }
    std::optional<GroupRecord> group_by_name(const std::string& name) const override {
        return group_lookup([&name](struct group* g, char* b, std::size_t n, struct group** r) {
            return ::getgrnam_r(name.c_str(), g, b, n, r);
        });
    }

    bool walk_accounts(const std::function<void(const AccountRecord&)>& each) const override {
        // The enumeration shares one cursor in the C library.
        std::lock_guard lock(walk_mutex_);
        ::setpwent();
        std::vector<char> buffer(kFirstBuffer);
        bool whole = false;
        for (;;) {
            struct passwd p {};
            struct passwd* next = nullptr;
            const int err = ::getpwent_r(&p, buffer.data(), buffer.size(), &next);
            if (err == ERANGE && buffer.size() < kLargestBuffer) {
                buffer.resize(buffer.size() * 4);
                continue;
            }
            if (err == ENOENT || (err == 0 && next == nullptr)) {
                whole = true;
                break;
            }
            if (err != 0) break;
            each(account_of(*next));
        }
        ::endpwent();
        return whole;
    }

    RecordsVersion version() const override {
        RecordsVersion out;
        std::size_t at = 0;
        for (const char* file : {"/etc/passwd", "/etc/group"}) {
            struct stat st {};
            if (::stat(file, &st) == 0) {
                out.words[at] = st.st_dev;
                out.words[at + 1] = st.st_ino;
                out.words[at + 2] = static_cast<std::uint64_t>(st.st_size);
                out.words[at + 3] = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
                out.words[at + 4] = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
            }
            at += 5;
        }
        return out;
    }

private:
    mutable std::mutex walk_mutex_;
};

std::atomic<const AccountRecords*> g_records_for_testing{nullptr};

const AccountRecords& records() {
    const AccountRecords* chosen = g_records_for_testing.load();
    return chosen != nullptr ? *chosen : system_account_records();
}

// ---- the answers kept ----

// Long enough that one tool start, a detect or an upload of many session
// files asks the records once; short enough that a change made through a
// directory service (no file of ours changes) is seen soon.
constexpr auto kVerdictLifetime = std::chrono::seconds(3);

// What one walk of every account shows for one user: whether it proves
// anything (it reached the end and met the user's account), and the groups
// that are another account's own.
struct AccountWalk {
    uid_t user = 0;
    bool proves = false;
    std::vector<gid_t> others_own_groups;  // sorted
};

struct Verdicts {
    const AccountRecords* source = nullptr;
    RecordsVersion version;
    std::chrono::steady_clock::time_point taken;
    std::shared_ptr<const std::vector<GroupRecord>> administrators_groups;
    std::unordered_map<uid_t, bool> administrators;
    std::unordered_map<std::uint64_t, bool> private_groups;  // by group_and_user
    std::shared_ptr<const AccountWalk> walk;  // shared: it may list every account's group
};

std::uint64_t group_and_user(gid_t gid, uid_t uid) { return (std::uint64_t{gid} << 32) | uid; }

// Held only to look up or store an answer, never while the records are read.
std::mutex g_verdicts_mutex;
Verdicts g_verdicts;
// Held through a walk of the accounts, so that callers that need one at the
// same time share it.
std::mutex g_walk_mutex;

// The kept answers, or fresh ones when the records (or the source) changed
// or the answers are too old. Called with g_verdicts_mutex held.
Verdicts& current_verdicts(const AccountRecords& source, const RecordsVersion& version) {
    const auto now = std::chrono::steady_clock::now();
    if (g_verdicts.source != &source || !(g_verdicts.version == version) || now - g_verdicts.taken > kVerdictLifetime) {
        g_verdicts = Verdicts{};
        g_verdicts.source = &source;
        g_verdicts.version = version;
        g_verdicts.taken = now;
    }
    return g_verdicts;
}

// An answer kept in `map` under `key`, or one `compute` works out from the
// records, without the lock held, and keeps.
template <class Map, class Compute>
typename Map::mapped_type kept_answer(Map Verdicts::*map, const typename Map::key_type& key, Compute compute) {
    const AccountRecords& source = records();
    const RecordsVersion version = source.version();
    {
        std::lock_guard lock(g_verdicts_mutex);
        const Map& kept = current_verdicts(source, version).*map;
        if (auto it = kept.find(key); it != kept.end()) return it->second;
    }
    auto answer = compute(source);
    std::lock_guard lock(g_verdicts_mutex);
    (current_verdicts(source, version).*map).emplace(key, answer);
    return answer;
}

// Shared, not copied: every group-writable folder asks.
std::shared_ptr<const std::vector<GroupRecord>> administrators_groups() {
    const AccountRecords& source = records();
    const RecordsVersion version = source.version();
    {
        std::lock_guard lock(g_verdicts_mutex);
        if (auto kept = current_verdicts(source, version).administrators_groups) return kept;
    }
    auto groups = std::make_shared<std::vector<GroupRecord>>();
    if (auto root = source.group_by_gid(0)) groups->push_back(std::move(*root));
    for (std::string_view name : kAdministratorsGroupNames)
        if (auto g = source.group_by_name(std::string(name))) groups->push_back(std::move(*g));
    std::lock_guard lock(g_verdicts_mutex);
    auto& kept = current_verdicts(source, version).administrators_groups;
    if (!kept) kept = std::move(groups);
    return kept;
}

bool listed(const GroupRecord& group, const std::string& name) {
    return std::find(group.members.begin(), group.members.end(), name) != group.members.end();
}

// One walk of every account for `user`, kept with the other answers.
std::shared_ptr<const AccountWalk> account_walk(uid_t user) {
    const AccountRecords& source = records();
    const RecordsVersion version = source.version();
    auto kept = [&]() -> std::shared_ptr<const AccountWalk> {
        std::lock_guard lock(g_verdicts_mutex);
        auto& verdicts = current_verdicts(source, version);
        if (verdicts.walk && verdicts.walk->user == user) return verdicts.walk;
        return nullptr;
    };
    if (auto walk = kept()) return walk;
    std::lock_guard walking(g_walk_mutex);
    if (auto walk = kept()) return walk;  // another caller walked meanwhile
    auto walk = std::make_shared<AccountWalk>();
    walk->user = user;
    bool met_user = false;
    const bool whole = source.walk_accounts([&](const AccountRecord& account) {
        if (account.uid == user) met_user = true;
        else walk->others_own_groups.push_back(account.gid);
    });
    walk->proves = whole && met_user;
    auto& groups = walk->others_own_groups;
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    std::lock_guard lock(g_verdicts_mutex);
    current_verdicts(source, version).walk = walk;
    return walk;
}

bool administrator_by_records(const AccountRecords& source, uid_t uid) {
    auto account = source.account_by_uid(uid);
    if (!account) return false;
    for (const auto& group : *administrators_groups())
        if (account->gid == group.gid || listed(group, account->name)) return true;
    return false;
}

// A listed member that can write anywhere anyway: root or an administrator.
bool member_is_root_or_administrator(const AccountRecords& source, const std::string& name) {
    auto account = source.account_by_name(name);
    return account && (account->uid == 0 || is_administrator(account->uid));
}

bool private_by_records(const AccountRecords& source, gid_t gid, uid_t uid) {
    auto group = source.group_by_gid(gid);
    if (!group) return false;
    auto user = source.account_by_uid(uid);
    for (const auto& m : group->members)
        if (!(user && m == user->name) && !member_is_root_or_administrator(source, m)) return false;
    if (user && user->gid == gid && group->name == user->name) return true;
    const auto walk = account_walk(uid);
    return walk->proves && !std::binary_search(walk->others_own_groups.begin(), walk->others_own_groups.end(), gid);
}

}  // namespace

const AccountRecords& system_account_records() {
    static const SystemAccountRecords records;
    return records;
}

const AccountRecords* set_account_records_for_testing(const AccountRecords* chosen) {
    const AccountRecords* previous = g_records_for_testing.exchange(chosen);
    forget_account_verdicts();
    return previous;
}

void forget_account_verdicts() {
    std::lock_guard lock(g_verdicts_mutex);
    g_verdicts = Verdicts{};
}

bool is_administrators_group(gid_t gid) {
    if (gid == 0) return true;
    for (const auto& group : *administrators_groups())
        if (group.gid == gid) return true;
    return false;
}

bool is_administrator(uid_t uid) {
    if (uid == 0) return true;
    return kept_answer(&Verdicts::administrators, uid,
                       [uid](const AccountRecords& source) { return administrator_by_records(source, uid); });
}

bool group_is_private_to(gid_t gid, uid_t uid) {
    return kept_answer(&Verdicts::private_groups, group_and_user(gid, uid),
                       [gid, uid](const AccountRecords& source) { return private_by_records(source, gid, uid); });
}

bool process_in_group(gid_t gid) {
    if (gid == ::getegid()) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

}  // namespace krelo::platform
