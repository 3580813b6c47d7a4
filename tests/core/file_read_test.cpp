// Reading files others control: only regular files, without blocking, capped.
#include "krelo-core/file_read.h"

#include <sys/stat.h>

#include "core/core_fixture.h"

namespace krelo::core {
namespace {

TEST(FileRead, OnlyRegularFilesWithinTheCap) {
    test::TempDir dir;
    const auto ok = dir.path() / "ok";
    std::ofstream(ok) << "hello";
    // The cap is inclusive: five bytes pass a cap of 5, and a cap of 4 refuses the file instead of
    // cutting it short.
    EXPECT_EQ(read_regular_file(ok, 5).value(), "hello");
    EXPECT_EQ(read_regular_file(ok, 4).error().message, "file is larger than 4 bytes");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_regular_file(dir.path() / "fifo", 100).error().message, "not a regular file");  // no wait for a writer
    // A directory gets the system's own error text, unlike the FIFO above.
    EXPECT_EQ(read_regular_file(dir.path(), 100).error().message, "Is a directory (os error 21)");
    EXPECT_EQ(read_regular_file(dir.path() / "missing", 100).error().message, "No such file or directory (os error 2)");
    std::filesystem::create_symlink(ok, dir.path() / "link");
    EXPECT_EQ(read_regular_file(dir.path() / "link", 100).value(), "hello");
    // Links are followed by default, as the line before shows; Refuse turns a link as the last
    // path component into ELOOP, 40 on Linux.
    EXPECT_EQ(read_regular_file(dir.path() / "link", 100, nullptr, FinalLink::Refuse).error().message,
              "Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace krelo::core
