// The one trust rule and the walk that applies it to the whole way to a
// program, a search folder, or a user's file behind links.
#include "krelo-core/path_trust.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <functional>

#include "core/core_fixture.h"
#include "support/group_records.h"
#include "support/posix_acl.h"

namespace krelo::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The refusal texts below spell this number out as "uid 65534", so the two have to change
// together.
constexpr uid_t kOther = 65534;  // nobody: no administrator

// What a row builds under the test's folder, as root can (another account's
// entries are given away with chown).
class Layout {
public:
    // The root should already be canonical, because the expected paths are built from it and
    // compared with resolved ones.
    explicit Layout(const fs::path& root) : root_(root) {}
    // Only the last folder of `rel` gets the mode and owner; missing parents are created with
    // default permissions under the umask. A parent whose mode matters therefore needs its own
    // call. Calling this for an existing folder just resets its mode and, if given, its owner.
    fs::path folder(const std::string& rel, mode_t mode, std::optional<uid_t> owner = std::nullopt,
                    std::optional<gid_t> group = std::nullopt) {
        fs::create_directories(root_ / rel);
        give(root_ / rel, mode, owner, group);
        return root_ / rel;
    }
    // The parent folder must exist already. The stream would fail silently without it, and the
    // failure would first show in the chmod check.
    fs::path file(const std::string& rel, mode_t mode = 0755, std::optional<uid_t> owner = std::nullopt,
                  std::optional<gid_t> group = std::nullopt) {
        std::ofstream(root_ / rel) << "#!/bin/sh\n";
        give(root_ / rel, mode, owner, group);
        return root_ / rel;
    }
    // `to` is stored as given, so a relative target is resolved from the folder holding the link,
    // not from the root.
    fs::path link(const std::string& rel, const fs::path& to, std::optional<uid_t> owner = std::nullopt) {
        fs::create_symlink(to, root_ / rel);
        if (owner) {
            // lchown changes the link itself, where chown would follow it and give away the
            // target. The group value -1 leaves the group as it is.
            EXPECT_EQ(::lchown((root_ / rel).c_str(), *owner, static_cast<gid_t>(-1)), 0);
        }
        return root_ / rel;
    }

    // Gives the entry an access ACL with `grants` beside its mode (the mode's
    // group bits become the mask).
    fs::path acl(const fs::path& at, const std::vector<krelo::testing::AclGrant>& grants,
                 std::optional<unsigned> mask = std::nullopt) {
        // The ACL is built from the mode the entry has now, so folder() or file() must come first.
        // A chmod afterwards would overwrite the ACL's mask through the group bits. `& 0777` drops
        // the file type and the sticky bit, which an ACL does not hold.
        struct stat st {};
        EXPECT_EQ(::lstat(at.c_str(), &st), 0);
        EXPECT_TRUE(krelo::testing::set_file_attribute(
            at, "system.posix_acl_access", krelo::testing::posix_acl_bytes_granting(st.st_mode & 0777, grants, mask)))
            << at;
        return at;
    }

private:
    // An owner or group left out is passed as -1, which chown takes as "leave unchanged". The mode
    // is set last because chown may clear set-ID bits, and it goes through chmod because the umask
    // does not cut that down.
    static void give(const fs::path& at, mode_t mode, std::optional<uid_t> owner, std::optional<gid_t> group) {
        if (owner || group) {
            EXPECT_EQ(::chown(at.c_str(), owner.value_or(static_cast<uid_t>(-1)), group.value_or(static_cast<gid_t>(-1))), 0);
        }
        EXPECT_EQ(::chmod(at.c_str(), mode), 0);
    }
    fs::path root_;
};

// Another account's entries and groups need root to set up.
bool can_give_away() { return ::geteuid() == 0; }

// One case of a table: a layout to build and the single outcome expected from it. The trailing
// fields have defaults, so a row that expects an answer can stop after `answer`.
struct Row {
    const char* name;
    // Builds the row and returns the path asked about.
    std::function<fs::path(Layout&)> build;
    // The real path answered (relative to the root), or none for a refusal.
    std::optional<std::string> answer;
    // What the refusal names (relative to the root) and says.
    std::string refused_at = {};
    // Has to follow the refused path and ": " directly in the message, so it gives the start of
    // the reason and may leave out what comes after it.
    std::string reason = {};
    // The link a refusal is about, when that is not where the fault is.
    std::string about = {};
};

// Builds one row in a temporary folder of its own and holds the judge's result against it. An
// ASSERT here leaves only this function, so the caller's loop goes on to the remaining rows.
void check(const Row& row, const std::function<protocol::Result<fs::path>(const fs::path&)>& judge) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    // The temporary folder may itself lie behind a link, while the judge answers with real paths;
    // without this step the comparison could fail on the prefix alone.
    const fs::path root = fs::canonical(dir.path());
    Layout layout(root);
    const fs::path asked = row.build(layout);
    auto judged = judge(asked);
    if (row.answer) {
        ASSERT_TRUE(judged) << judged.error().message();
        EXPECT_EQ(*judged, root / *row.answer);
    } else {
        ASSERT_FALSE(judged) << "answered " << judged->string();
        EXPECT_TRUE(judged.error().is(PathTrustError::Untrusted)) << judged.error().message();
        // For a row refused at "open" this looks for "<root>/open: writable by other users", so
        // both the place blamed and the reason are checked.
        EXPECT_THAT(judged.error().message(), HasSubstr((root / row.refused_at).string() + ": " + row.reason));
        if (!row.about.empty()) {
            // A refusal about a link opens with the link's path and names the faulty folder later
            // in the same message.
            EXPECT_THAT(judged.error().message(), ::testing::StartsWith((root / row.about).string() + ": "));
        }
    }
}

TEST(PathTrust, AProgramIsTrustedOnlyWhereNothingOnTheWayCanBeChanged) {
    if (!can_give_away()) GTEST_SKIP() << "only root can give entries away";
    const auto private_group = krelo::testing::group_with_no_member_but_us();
    const auto shared_group = krelo::testing::group_with_another_member();
    // Both groups are optionals that are dereferenced or passed on below, so a machine without
    // suitable groups has to stop here.
    ASSERT_TRUE(private_group && shared_group) << "no suitable groups in /etc/group";
    const std::string shared = "writable by its group (gid " + std::to_string(*shared_group) + "), which has other members";
    const Row rows[] = {
        {"a program in the user's folder", [](Layout& l) { l.folder("bin", 0755); return l.file("bin/codex"); },
         "bin/codex"},
        {"a link into a folder open to all",
         [](Layout& l) {
             l.folder("bin", 0755);
             // The link and its own folder are fine here; the fault lies only where the link
             // leads. This fails if the walk stops at the path as written.
             l.folder("open", 0777);
             l.file("open/codex");
             return l.link("bin/codex", "../open/codex");
         },
         std::nullopt, "open", "writable by other users"},
        {"the user's folder under a folder open to all",
         [](Layout& l) {
             // The program's own folder is 0755, but whoever can write its parent can rename that
             // folder and put another in its place.
             l.folder("open", 0777);
             l.folder("open/bin", 0755);
             return l.file("open/bin/codex");
         },
         std::nullopt, "open", "writable by other users"},
        {"a sticky folder open to all holding the user's folder",
         [](Layout& l) {
             // The sticky bit stops other users from renaming or removing entries they do not own,
             // so the user's folder stays put even though anyone may write to its parent.
             l.folder("tmp", 01777);
             l.folder("tmp/bin", 0755);
             return l.file("tmp/bin/codex");
         },
         "tmp/bin/codex"},
        {"a sticky folder open to all holding another user's folder",
         [](Layout& l) {
             l.folder("tmp", 01777);
             // The sticky bit protects an entry from everyone but its owner, and here that is
             // another account. The blame falls on "tmp", the open folder, rather than on
             // "tmp/bin".
             l.folder("tmp/bin", 0755, kOther);
             return l.file("tmp/bin/codex");
         },
         std::nullopt, "tmp", "writable by other users"},
        {"Homebrew's layout: 0775 folders of the administrators' group",
         [](Layout& l) {
             // Group 0 passes in spite of the group write bit in 0775, on the folders and on the
             // program file alike.
             l.folder("homebrew", 0775, std::nullopt, 0);
             l.folder("homebrew/bin", 0775, std::nullopt, 0);
             return l.file("homebrew/bin/codex", 0775, std::nullopt, 0);
         },
         "homebrew/bin/codex"},
        {"0775 folders of a group with no member but the user",
         [&](Layout& l) {
             // Group write alone is no ground for refusal: with no other member in the group, it
             // lets nobody else in.
             l.folder("home", 0775, std::nullopt, private_group);
             l.folder("home/bin", 0775, std::nullopt, private_group);
             return l.file("home/bin/codex");
         },
         "home/bin/codex"},
        {"a 0775 folder of a group another account is in",
         [&](Layout& l) {
             l.folder("home", 0755);
             l.folder("home/bin", 0775, std::nullopt, shared_group);
             return l.file("home/bin/codex");
         },
         std::nullopt, "home/bin", shared},
        {"a parent folder another account owns",
         [](Layout& l) {
             // Mode 0755 gives others no write access, but an owner can change the mode of a
             // folder at will, so ownership is judged separately.
             l.folder("theirs", 0755, kOther);
             l.folder("theirs/bin", 0755);
             return l.file("theirs/bin/codex");
         },
         std::nullopt, "theirs", "owned by another user (uid 65534)"},
        {"a program its group may rewrite",
         [&](Layout& l) {
             l.folder("bin", 0755);
             // The folder passes and the file is at fault, which shows that the rule also covers
             // the last entry of the path.
             return l.file("bin/codex", 0775, std::nullopt, shared_group);
         },
         std::nullopt, "bin/codex", shared},
        {"another user's link in the user's folder",
         [](Layout& l) {
             l.folder("bin", 0755);
             l.folder("lib", 0755);
             l.file("lib/codex");
             // Link, folder and target are judged apart: everything but the link's owner would
             // pass here.
             return l.link("bin/codex", "../lib/codex", kOther);
         },
         std::nullopt, "bin/codex", "a link owned by another user (uid 65534)"},
        {"links through a linked folder and '..', as npm leaves them",
         [](Layout& l) {
             l.folder("prefix/lib/node_modules/codex/bin", 0755);
             l.file("prefix/lib/node_modules/codex/bin/codex.js");
             l.folder("prefix/bin", 0755);
             l.link("modules", "prefix/lib/node_modules");
             // From prefix/bin the two ".." reach the root, where "modules" leads to
             // prefix/lib/node_modules, and codex/bin/codex.js is looked up from there. The answer
             // holds neither link nor "..".
             return l.link("prefix/bin/codex", "../../modules/codex/bin/codex.js");
         },
         "prefix/lib/node_modules/codex/bin/codex.js"},
    };
    for (const auto& row : rows) check(row, trusted_program_path);
}

// Who can write to an entry includes whoever its access ACL names: each such
// account or group must pass as the owner and the group do.
TEST(PathTrust, WhomAnAclLetsWriteIsJudgedAsTheOwnerAndTheGroupAre) {
    if (!can_give_away()) GTEST_SKIP() << "only root can give entries away";
    const auto private_group = krelo::testing::group_with_no_member_but_us();
    const auto shared_group = krelo::testing::group_with_another_member();
    ASSERT_TRUE(private_group && shared_group) << "no suitable groups in /etc/group";
    using krelo::testing::kAclGroup;
    using krelo::testing::kAclUser;
    // npm's prefix in the user's private group with umask 002.
    const auto prefix = [&](Layout& l) {
        // Returns home/bin so that a row can put an ACL straight on it. The folder passes without
        // one, as the first row shows, so a refusal in the later rows comes from the grant.
        l.folder("home", 0755);
        return l.folder("home/bin", 0775, std::nullopt, private_group);
    };
    const Row rows[] = {
        {"a 0775 folder of the user's private group, no ACL",
         [&](Layout& l) {
             prefix(l);
             return l.file("home/bin/codex");
         },
         "home/bin/codex"},
        {"the same with u:other:rwx",
         [&](Layout& l) {
             // A grant is a kind, an id and permission bits: 7 is rwx, 6 is rw- and 5 is r-x.
             l.acl(prefix(l), {{kAclUser, kOther, 7}});
             return l.file("home/bin/codex");
         },
         std::nullopt, "home/bin", "writable by another user (uid 65534) through its ACL"},
        {"u:other:rwx with the mask at r-x",
         [&](Layout& l) {
             // The mask caps what a named user gets: 7 & 5 is 5, which has no write bit, so the
             // grant that was refused in the row before does no harm here.
             l.acl(prefix(l), {{kAclUser, kOther, 7}}, 5);
             return l.file("home/bin/codex");
         },
         "home/bin/codex"},
        {"g:shared:rwx",
         [&](Layout& l) {
             // A named group is judged by its members, like the owning group, but the message
             // words it differently: "a group (gid ...) through its ACL".
             l.acl(prefix(l), {{kAclGroup, *shared_group, 7}});
             return l.file("home/bin/codex");
         },
         std::nullopt, "home/bin",
         "writable by a group (gid " + std::to_string(*shared_group) + ") through its ACL, which has other members"},
        {"u:root:rwx and g:root:rwx",
         [&](Layout& l) {
             // Grants to uid 0 and gid 0 pass, just as group 0 does when it owns a folder.
             l.acl(prefix(l), {{kAclUser, 0, 7}, {kAclGroup, 0, 7}});
             return l.file("home/bin/codex");
         },
         "home/bin/codex"},
        {"the tool file with u:other:rw-",
         [&](Layout& l) {
             prefix(l);
             // The grant sits on the file while its folder passes, so the refusal has to name the
             // file. Bits 6 include write, and execute plays no part in the decision.
             return l.acl(l.file("home/bin/codex", 0755), {{kAclUser, kOther, 6}});
         },
         std::nullopt, "home/bin/codex", "writable by another user (uid 65534) through its ACL"},
        // With an ACL the group bits are the mask: the group itself may
        // still be unable to write.
        {"a folder of a shared group whose ACL lets only the user write",
         [&](Layout& l) {
             l.folder("home", 0755);
             // The write grant goes to the account running the test. The owning group has another
             // member, so the row would be refused if group write were read from the mode bits,
             // which show the mask once an ACL is set.
             l.acl(l.folder("home/bin", 0755, std::nullopt, shared_group), {{kAclUser, ::geteuid(), 7}});
             return l.file("home/bin/codex");
         },
         "home/bin/codex"},
    };
    for (const auto& row : rows) check(row, trusted_program_path);
}

// Here the folder asked about is the end of the path. A sticky folder open to all passes as a
// parent of the user's own folder, but not as the search folder itself, since other users could
// still add programs to it.
TEST(PathTrust, ASearchFolderPassesTheRuleItself) {
    if (!can_give_away()) GTEST_SKIP() << "only root can give entries away";
    const Row rows[] = {
        {"the user's folder", [](Layout& l) { return l.folder("bin", 0755); }, "bin"},
        {"a folder open to all", [](Layout& l) { return l.folder("bin", 0777); }, std::nullopt, "bin",
         "writable by other users"},
        {"a sticky folder open to all", [](Layout& l) { return l.folder("bin", 01777); }, std::nullopt, "bin",
         "writable by other users"},
        {"a link to the user's folder", [](Layout& l) { l.folder("real", 0755); return l.link("bin", "real"); },
         "real"},
    };
    for (const auto& row : rows) check(row, trusted_folder_path);
}

TEST(PathTrust, AUsersFileFollowsOnlyLinksNoOtherAccountCouldHavePlanted) {
    if (!can_give_away()) GTEST_SKIP() << "only root can give entries away";
    const auto shared_group = krelo::testing::group_with_another_member();
    // The group id is dereferenced in the next line and in the rows, so an empty result must end
    // the test here.
    ASSERT_TRUE(shared_group);
    const std::string shared = "writable by its group (gid " + std::to_string(*shared_group) + "), which has other members";
    const Row rows[] = {
        {"the user's link in a private folder, into dotfiles",
         [](Layout& l) {
             l.folder("home/dotfiles/codex", 0755);
             l.file("home/dotfiles/codex/config.toml", 0644);
             l.folder("home/.codex", 0755);
             return l.link("home/.codex/config.toml", "../dotfiles/codex/config.toml");
         },
         "home/dotfiles/codex/config.toml"},
        {"the user's folded folder link, as stow leaves it",
         [](Layout& l) {
             l.folder("home/dotfiles/codex", 0755);
             l.file("home/dotfiles/codex/config.toml", 0644);
             l.link("home/.codex", "dotfiles/codex");
             // "home" came into being as a parent of the dotfiles folder, with default
             // permissions; this call sets its mode and returns its path. The path asked about
             // ends in a plain file name, so the link to follow is in the middle of it.
             return l.folder("home", 0755) / ".codex/config.toml";
         },
         "home/dotfiles/codex/config.toml"},
        {"another user's link in a private folder",
         [](Layout& l) {
             l.folder("home/.ssh", 0700);
             l.file("home/.ssh/rc", 0600);
             l.folder("home/.codex", 0755);
             // The folder is private and would pass, so the link's owner alone decides. Following
             // the link would lead from a settings file into the user's .ssh folder.
             return l.link("home/.codex/config.toml", "../.ssh/rc", kOther);
         },
         std::nullopt, "home/.codex/config.toml", "a link owned by another user (uid 65534)"},
        {"the user's link in a folder a shared group can write",
         [&](Layout& l) {
             l.folder("home/.ssh", 0700);
             l.file("home/.ssh/rc", 0600);
             l.folder("home/.codex", 0775, std::nullopt, shared_group);
             // The link belongs to the user, yet the shared group could have replaced it. The
             // fault is the folder's, so the message opens with the link and then names the
             // folder, which is why this row fills `about`.
             return l.link("home/.codex/config.toml", "../.ssh/rc");
         },
         std::nullopt, "home/.codex", shared, "home/.codex/config.toml"},
        {"no link in a folder a shared group can write: not judged",
         [&](Layout& l) {
             // Same folder mode and group as in the row before, but nothing on the way is a link,
             // so the path comes back unchanged.
             l.folder("home/.codex", 0775, std::nullopt, shared_group);
             return l.file("home/.codex/config.toml", 0644);
         },
         "home/.codex/config.toml"},
        {"a file not written yet", [](Layout& l) { return l.folder("home/.codex", 0755) / "config.toml"; },
         "home/.codex/config.toml"},
    };
    for (const auto& row : rows) check(row, follow_trusted_links);
}

// A path that leads nowhere is reported as Unresolved, a different kind from the Untrusted
// refusals above. No entry is given to another account here, so this test runs without root.
TEST(PathTrust, WhatDoesNotLeadToAnEntryIsUnresolved) {
    test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    // The first link points to itself and the second to a name that is never created, which gives
    // an endless chain and a dangling link.
    fs::create_symlink("loop", root / "loop");
    fs::create_symlink("missing", root / "dangling");
    std::ofstream(root / "file") << "x";
    struct Case {
        fs::path path;
        std::function<protocol::Result<fs::path>(const fs::path&)> judge;
        std::string says;
    };
    // The messages name the part of the path that failed, not the whole path: for "file/x" the
    // blame is on "file", which is no folder. For "absent/../later", dropping the ".." by text
    // alone would give "later" under the root, but the judge must refuse. The last case expects an
    // error because the name asked about as missing already exists.
    const Case cases[] = {
        {root / "loop", follow_trusted_links, "Too many levels of symbolic links"},
        {root / "dangling", follow_trusted_links, "dangling symbolic link to " + (root / "missing").string()},
        {root / "file" / "x", follow_trusted_links, (root / "file").string() + ": Not a directory"},
        {root / "absent", trusted_program_path, (root / "absent").string() + ": No such file or directory"},
        {root / "file", trusted_folder_path, (root / "file").string() + ": Not a directory"},
        {root, trusted_program_path, root.string() + ": not a regular file"},
        {"relative/codex", trusted_program_path, "not an absolute path"},
        // The kernel cannot resolve a '..' after a name that is missing.
        {root / "absent" / ".." / "later", trusted_folder_of_missing,
         (root / "absent").string() + ": No such file or directory (os error 2), and a '..' after it cannot be resolved"},
        {root / "file", trusted_folder_of_missing, (root / "file").string() + ": File exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto judged = c.judge(c.path);
        // Ends the test at the first case that succeeds, since error() is read right after it.
        ASSERT_FALSE(judged);
        EXPECT_TRUE(judged.error().is(PathTrustError::Unresolved));
        EXPECT_THAT(judged.error().message(), HasSubstr(c.says));
    }
}

}  // namespace
}  // namespace krelo::core
