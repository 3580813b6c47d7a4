// What the user and group records must show before the trust rule lets a
// group write to what it trusts, asked of made-up records: a group is
// private only on proof, the administrators' groups go by every system's
// names, and one walk of the accounts answers every group a path asks about
// for a while, until the records change.
#include "krelo-core/platform/user_groups.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/core_fixture.h"
#include "krelo-core/path_trust.h"
#include "support/fake_account_records.h"

namespace krelo::platform {
namespace {

namespace fs = std::filesystem;
using krelo::testing::AccountWalkKind;
using krelo::testing::FakeAccountRecords;
using krelo::testing::ScopedAccountRecords;

constexpr uid_t kAda = 1000;  // the user the rows ask for
constexpr uid_t kBob = 1001;

// Ada's own group (1000, named "ada"), another account's own group, groups
// that list members, the administrators' groups by their names, and a
// group named as Ada that is not hers.
void fill_records(FakeAccountRecords& records) {
    records.accounts = {
        {"root", 0, 0},         {"ada", kAda, 1000},      {"bob", kBob, 1001},
        {"carol", 1002, 1002},  // listed in `wheel`
        {"erin", 1003, 80},     // her own group is `admin`
        {"eve", 1004, 4000},    // her own group is "stranger"
    };
    records.groups = {
        {"root", 0, {}},
        {"ada", 1000, {}},
        {"bob", 1001, {}},
        {"team", 2000, {"ada"}},
        {"with-root", 2001, {"ada", "root"}},
        {"with-carol", 2002, {"ada", "carol"}},
        {"with-bob", 2003, {"ada", "bob"}},
        {"with-nobody-known", 2004, {"ada", "ghost"}},
        {"ada", 3000, {}},
        {"stranger", 4000, {}},
        {"sudo", 27, {}},
        {"wheel", 10, {"carol"}},
        {"admin", 80, {}},
        {"staff", 50, {"ada", "bob"}},
    };
}

class AccountRecordsTest : public ::testing::Test {
protected:
    AccountRecordsTest() { fill_records(records); }
    FakeAccountRecords records;
    ScopedAccountRecords scoped{records};
};

TEST_F(AccountRecordsTest, AGroupIsPrivateOnlyOnProof) {
    struct Row {
        const char* name;
        gid_t gid;
        AccountWalkKind walk;
        bool is_private;
    };
    const Row rows[] = {
        {"the user's own group", 1000, AccountWalkKind::Whole, true},
        {"the user's own group, the accounts not walkable", 1000, AccountWalkKind::Fails, true},
        {"the user's own group, a walk that ends at once", 1000, AccountWalkKind::EndsAtOnce, true},
        {"another account's own group, a whole walk", 1001, AccountWalkKind::Whole, false},
        {"another account's own group, named as no one, a whole walk", 4000, AccountWalkKind::Whole, false},
        {"another account's own group, a walk that ends at once", 4000, AccountWalkKind::EndsAtOnce, false},
        {"another account's own group, a walk that fails", 4000, AccountWalkKind::Fails, false},
        {"a group listing only the user, a whole walk", 2000, AccountWalkKind::Whole, true},
        {"a group listing only the user, a walk that never meets the user", 2000, AccountWalkKind::WithoutOne, false},
        {"a group listing only the user, a walk that ends at once", 2000, AccountWalkKind::EndsAtOnce, false},
        {"a group listing only the user, a walk that fails", 2000, AccountWalkKind::Fails, false},
        {"a group listing root beside the user", 2001, AccountWalkKind::Whole, true},
        {"a group listing an administrator beside the user", 2002, AccountWalkKind::Whole, true},
        {"a group listing another account beside the user", 2003, AccountWalkKind::Whole, false},
        {"a group listing a name no account has", 2004, AccountWalkKind::Whole, false},
        {"a group named as the user that is not her own, a whole walk", 3000, AccountWalkKind::Whole, true},
        {"a group named as the user that is not her own, a walk that ends at once", 3000, AccountWalkKind::EndsAtOnce,
         false},
        {"a group with no record", 9999, AccountWalkKind::Whole, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        records.walk = row.walk;
        records.skipped = kAda;
        forget_account_verdicts();
        EXPECT_EQ(group_is_private_to(row.gid, kAda), row.is_private);
    }
}

TEST_F(AccountRecordsTest, TheAdministratorsGroupsGoByEverySystemsNames) {
    struct Row {
        const char* name;
        gid_t gid;
        bool administrators;
    };
    const Row groups[] = {
        {"root's group", 0, true}, {"sudo", 27, true},   {"wheel", 10, true},
        {"admin", 80, true},       {"staff", 50, false}, {"no record", 9999, false},
    };
    for (const auto& row : groups) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_administrators_group(row.gid), row.administrators);
    }
    struct Account {
        const char* name;
        uid_t uid;
        bool administrator;
    };
    const Account accounts[] = {
        {"root", 0, true},
        {"listed in wheel", 1002, true},
        {"her own group is admin", 1003, true},
        {"in no administrators' group", kBob, false},
        {"no record", 4242, false},
    };
    for (const auto& row : accounts) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_administrator(row.uid), row.administrator);
    }
}

// One walk answers every group's question, and the answers are kept until
// the records change (or are forgotten).
TEST_F(AccountRecordsTest, OneWalkAnswersEveryGroupUntilTheRecordsChange) {
    const gid_t asked_about[] = {2000, 3000, 4000, 1001, 2001};
    for (gid_t gid : asked_about) group_is_private_to(gid, kAda);
    EXPECT_TRUE(is_administrator(1002));
    EXPECT_TRUE(is_administrators_group(10));
    EXPECT_EQ(records.walks.load(), 1);
    const int asked = records.questions();
    for (gid_t gid : asked_about) group_is_private_to(gid, kAda);
    EXPECT_TRUE(is_administrator(1002));
    EXPECT_TRUE(is_administrators_group(10));
    EXPECT_EQ(records.questions(), asked) << "kept answers ask the records nothing";

    // The records change: the user's group is now another account's own too.
    records.accounts.push_back({"frank", 1005, 2000});
    ++records.generation;
    EXPECT_FALSE(group_is_private_to(2000, kAda));
    EXPECT_EQ(records.walks.load(), 2);
    forget_account_verdicts();
    EXPECT_TRUE(group_is_private_to(3000, kAda));
    EXPECT_EQ(records.walks.load(), 3);
}

TEST_F(AccountRecordsTest, CallersAtOnceShareOneWalk) {
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const gid_t gid = (t + i) % 2 == 0 ? 2000 : 4000;
                if (group_is_private_to(gid, kAda) != (gid == 2000)) ++wrong;
            }
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(records.walks.load(), 1);
}

// ---- through the trust rule ----

constexpr gid_t kTeam = 6000;      // lists only the user
constexpr gid_t kCrew = 6001;      // lists only the user
constexpr gid_t kOutsiders = 6002; // another account's own group

// Records around this process's own account, for paths the rule judges.
void fill_records_for_this_user(FakeAccountRecords& records) {
    const uid_t me = ::geteuid();
    records.accounts = {{"me", me, 7000}, {"outsider", me + 1, kOutsiders}};
    if (me != 0) records.accounts.push_back({"root", 0, 0});
    records.groups = {{"root", 0, {}}, {"me", 7000, {}}, {"team", kTeam, {"me"}}, {"crew", kCrew, {"me"}},
                      {"outsiders", kOutsiders, {}}};
}

class TrustRuleRecords : public ::testing::Test {
protected:
    TrustRuleRecords() { fill_records_for_this_user(records); }
    // A 0775 folder of `gid` under the test's folder.
    fs::path group_folder(const fs::path& at, gid_t gid) {
        fs::create_directories(at);
        EXPECT_EQ(::chown(at.c_str(), static_cast<uid_t>(-1), gid), 0);
        EXPECT_EQ(::chmod(at.c_str(), 0775), 0);
        return at;
    }
    FakeAccountRecords records;
    ScopedAccountRecords scoped{records};
    test::TempDir dir;
    fs::path root = fs::canonical(dir.path());
};

TEST_F(TrustRuleRecords, FollowingAUsersLinkFreePathAsksTheRecordsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder any group";
    // A home in a shared group with umask 002: nothing here is judged.
    const fs::path sessions = group_folder(group_folder(root / "home", kOutsiders) / ".pi", kOutsiders) / "sessions";
    group_folder(sessions, kOutsiders);
    std::ofstream(sessions / "one.jsonl") << "{}\n";
    auto followed = core::follow_trusted_links(sessions / "one.jsonl");
    ASSERT_TRUE(followed) << followed.error().message();
    EXPECT_EQ(*followed, sessions / "one.jsonl");
    EXPECT_EQ(records.questions(), 0);
    // A link there is judged, and the folders above it with it.
    fs::create_symlink("one.jsonl", sessions / "link.jsonl");
    auto refused = core::follow_trusted_links(sessions / "link.jsonl");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(),
                ::testing::HasSubstr((root / "home").string() + ": writable by its group (gid " +
                                     std::to_string(kOutsiders) + "), which has other members"));
    EXPECT_GT(records.questions(), 0);
}

TEST_F(TrustRuleRecords, ATreeOfGroupFoldersWalksTheAccountsOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder any group";
    const fs::path bin = group_folder(group_folder(group_folder(root / "a", kTeam) / "b", kCrew) / "bin", kTeam);
    std::ofstream(bin / "codex") << "#!/bin/sh\n";
    ASSERT_EQ(::chmod((bin / "codex").c_str(), 0775), 0);
    ASSERT_EQ(::chown((bin / "codex").c_str(), static_cast<uid_t>(-1), kCrew), 0);
    // As a tool start asks: the folder, then the program in it.
    for (int start = 0; start < 3; ++start) {
        ASSERT_TRUE(core::trusted_folder_path(bin)) << core::trusted_folder_path(bin).error().message();
        ASSERT_TRUE(core::trusted_program_path(bin / "codex"));
    }
    EXPECT_EQ(records.walks.load(), 1);

    // Once the records say another account is in the group, the same path is refused.
    records.accounts.push_back({"newcomer", ::geteuid() + 2, kCrew});
    ++records.generation;
    auto refused = core::trusted_program_path(bin / "codex");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(),
                ::testing::HasSubstr((root / "a/b").string() + ": writable by its group (gid " + std::to_string(kCrew) +
                                     "), which has other members"));
    EXPECT_EQ(records.walks.load(), 2);
}

}  // namespace
}  // namespace krelo::platform
