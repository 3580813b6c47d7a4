// User and group records made up for a test, in place of the system's
// (platform::set_account_records_for_testing), counting what is asked of
// them, with a walk of the accounts that can end early or fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "krelo-core/platform/user_groups.h"

namespace krelo::testing {

// How a walk of the accounts goes: over every account; over every account
// but the one `skipped` names (a directory service that lists only some);
// to an end reported at once (passwd unreadable); to an error halfway.
enum class AccountWalkKind { Whole, WithoutOne, EndsAtOnce, Fails };

class FakeAccountRecords final : public platform::AccountRecords {
public:
    std::vector<platform::AccountRecord> accounts;
    std::vector<platform::GroupRecord> groups;
    AccountWalkKind walk = AccountWalkKind::Whole;
    uid_t skipped = 0;
    // Changing it is a change of the records.
    std::atomic<std::uint64_t> generation{0};

    mutable std::atomic<int> lookups{0};
    mutable std::atomic<int> walks{0};

    int questions() const { return lookups.load() + walks.load(); }

    std::optional<platform::AccountRecord> account_by_uid(uid_t uid) const override {
        ++lookups;
        for (const auto& a : accounts)
            if (a.uid == uid) return a;
        return std::nullopt;
    }
    std::optional<platform::AccountRecord> account_by_name(const std::string& name) const override {
        ++lookups;
        for (const auto& a : accounts)
            if (a.name == name) return a;
        return std::nullopt;
    }
    std::optional<platform::GroupRecord> group_by_gid(gid_t gid) const override {
        ++lookups;
        for (const auto& g : groups)
            if (g.gid == gid) return g;
        return std::nullopt;
    }
    std::optional<platform::GroupRecord> group_by_name(const std::string& name) const override {
        ++lookups;
        for (const auto& g : groups)
            if (g.name == name) return g;
        return std::nullopt;
    }
    bool walk_accounts(const std::function<void(const platform::AccountRecord&)>& each) const override {
        ++walks;
        switch (walk) {
        case AccountWalkKind::EndsAtOnce: return true;
        case AccountWalkKind::Fails:
            for (std::size_t i = 0; i < accounts.size() / 2; ++i) each(accounts[i]);
            return false;
        case AccountWalkKind::WithoutOne:
        case AccountWalkKind::Whole:
            for (const auto& a : accounts)
                if (walk == AccountWalkKind::Whole || a.uid != skipped) each(a);
            return true;
        }
        return false;
    }
    platform::RecordsVersion version() const override {
        platform::RecordsVersion v;
        v.words[0] = generation.load();
        return v;
    }
};

// Puts the records in place for one scope, and the system's back after it.
class ScopedAccountRecords {
public:
    explicit ScopedAccountRecords(const platform::AccountRecords& records)
        : previous_(platform::set_account_records_for_testing(&records)) {}
    ~ScopedAccountRecords() { platform::set_account_records_for_testing(previous_); }
    ScopedAccountRecords(const ScopedAccountRecords&) = delete;
    ScopedAccountRecords& operator=(const ScopedAccountRecords&) = delete;

private:
    const platform::AccountRecords* previous_;
};

}  // namespace krelo::testing
