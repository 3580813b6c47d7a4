#include "krelo-core/atomic_file.h"

#include <unistd.h>

#include "core/core_fixture.h"
#include "krelo-core/clock.h"

namespace krelo::core {
namespace {

using test::file_mode;
using test::read_text;
using test::TempDir;

std::size_t entries(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(AtomicFile, ReplacesTargetWithOwnerOnlyMode) {
    TempDir dir;
    auto target = dir.path() / "control-token";
    test::write_text(target, "old", 0644);
    ASSERT_TRUE(write_secret_file_0600(target, "new"));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(file_mode(target), 0600u);
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, KeepsExistingModeUnlessGiven) {
    TempDir dir;
    auto target = dir.path() / "config.toml";
    test::write_text(target, "a", 0640);
    ASSERT_TRUE(write_file_atomic(target, "b"));
    EXPECT_EQ(file_mode(target), 0640u);
    ASSERT_TRUE(write_file_atomic(target, "c", 0600));
    EXPECT_EQ(file_mode(target), 0600u);
}

TEST(AtomicFile, TempNameFollowsThePattern) {
    EXPECT_EQ(atomic_temp_path("/d/device.json", 42, 7, 3), std::filesystem::path("/d/.device.json.tmp.42.7.3"));
    EXPECT_EQ(atomic_temp_path("/d/", 1, 2, 0), std::filesystem::path("/d/.secret.tmp.1.2.0"));
}

TEST(AtomicFile, RetriesCollisionsAndGivesUpAfterSeventeenAttempts) {
    TempDir dir;
    auto target = dir.path() / "s";
    ScopedClock clock([] { return std::int64_t{1000}; });
    // One taken name costs one retry.
    test::write_text(atomic_temp_path(target, ::getpid(), 1000, 0), "");
    ASSERT_TRUE(write_secret_file_0600(target, "x"));
    EXPECT_EQ(read_text(target), "x");
    for (unsigned a = 1; a < 17; ++a) test::write_text(atomic_temp_path(target, ::getpid(), 1000, a), "");
    auto r = write_secret_file_0600(target, "y");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("File exists"), std::string::npos);
    EXPECT_EQ(read_text(target), "x");
}

TEST(AtomicFile, FailedRenameLeavesNoTempAndTargetUntouched) {
    TempDir dir;
    auto target = dir.path() / "t";
    std::filesystem::create_directories(target / "child");  // a non-empty directory cannot be replaced
    EXPECT_FALSE(write_secret_file_0600(target, "data"));
    EXPECT_TRUE(std::filesystem::is_directory(target / "child"));
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, MissingDirectoryIsAnError) {
    TempDir dir;
    auto r = write_secret_file_0600(dir.path() / "no" / "file", "x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("os error 2"), std::string::npos);
}

}  // namespace
}  // namespace krelo::core
