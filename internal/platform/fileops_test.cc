/*
 * Checks the whole-file operations on real temporary directories, with FaultyFileSystem over the
 * real file system where a step must fail. The write tests look at what the caller gets back and
 * at what is left on disk: the target's content, its mode and any temporary file. The read test
 * covers sizes on both sides of the limit, a missing file and a named pipe.
 */
#include "internal/platform/fileops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "internal/platform/fake/faulty_fs.h"
#include "internal/testing/testing.h"

namespace corvane::platform {
namespace {

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link left behind counts as present, where
  // exists(p) alone would miss it.
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

TEST(WriteFileAtomicTest, ReplacesTheFileWithItsMode) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "state";
  ASSERT_TRUE(WriteFileAtomic(RealFileSystem(), path, "first", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(RealFileSystem(), path, "second", 0600).ok());
  EXPECT_EQ(testing::ReadFile(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(present(dir / "state.tmp"));
}

// Whichever step fails, the error comes back with its step, the old content stays and no
// temporary is left.
TEST(WriteFileAtomicTest, AFailedStepLeavesTheOldContent) {
  struct Case {
    const char* name;
    std::function<void(fake::FaultyFileSystem&)> arm;
    base::AtomicStep step;
  };
  // Creating, writing and syncing all report kWrite; only the rename has its own step. In the
  // write case, 2 of the 11 bytes of "new content" reach state.tmp before ENOSPC, so a partly
  // written temporary must be cleaned up as well.
  const Case cases[] = {
      {"create",
       [](fake::FaultyFileSystem& fs) { fs.FailCreate(EROFS); },
       base::AtomicStep::kWrite},
      {"write",
       [](fake::FaultyFileSystem& fs) { fs.FailWritesAfter(2); },
       base::AtomicStep::kWrite},
      {"sync", [](fake::FaultyFileSystem& fs) { fs.FailSync(EIO); }, base::AtomicStep::kWrite},
      {"rename",
       [](fake::FaultyFileSystem& fs) { fs.FailRename(EXDEV); },
       base::AtomicStep::kRename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and faulty file system, so neither files nor armed failures
    // carry over to the next.
    testing::TempDir dir;
    const std::filesystem::path path = dir / "state";
    testing::WriteFile(path, "old");
    fake::FaultyFileSystem fs(RealFileSystem());
    c.arm(fs);
    // Starts at the other step, so only a step the call reports can match.
    base::AtomicStep step =
        c.step == base::AtomicStep::kWrite ? base::AtomicStep::kRename : base::AtomicStep::kWrite;
    EXPECT_FALSE(WriteFileAtomic(fs, path, "new content", 0600, &step).ok());
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(testing::ReadFile(path), "old");
    EXPECT_FALSE(present(dir / "state.tmp"));
  }
}

// A file made once: it appears whole with its mode, is never replaced, and a failure leaves
// neither it nor the temporary name.
TEST(CreateFileOnceTest, CreatesWholeAndNeverReplaces) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "key";
  // Counts entries other than the target rather than checking one name, because the temporary name
  // contains the process ID.
  auto leftovers = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      n += e.path().filename() != "key" ? 1 : 0;
    }
    return n;
  };

  ASSERT_TRUE(CreateFileOnce(RealFileSystem(), path, "first", 0600).ok());
  EXPECT_EQ(testing::ReadFile(path), "first");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second call writes its temporary file in full and fails only at the link, so this also
  // checks the cleanup after a refused link.
  base::Error again = CreateFileOnce(RealFileSystem(), path, "second", 0600);
  EXPECT_TRUE(again.Is(base::Code::kAlreadyExists)) << again.Message();
  EXPECT_EQ(testing::ReadFile(path), "first");
  EXPECT_EQ(leftovers(), 0);

  // With the target gone, the next failure can only come from the armed sync, and a file found at
  // `path` afterwards would have been made by the failed call.
  std::filesystem::remove(path);
  fake::FaultyFileSystem fs(RealFileSystem());
  fs.FailSync(EIO);
  EXPECT_FALSE(CreateFileOnce(fs, path, "half", 0600).ok());
  EXPECT_FALSE(present(path));
  EXPECT_EQ(leftovers(), 0);
}

TEST(ReadWholeFileTest, ReadsUpToTheLimitAndRefusesMore) {
  testing::TempDir dir;
  // The read buffer holds 65536 bytes, so 70000 needs at least two reads and the limit is checked
  // against a running total.
  const std::string big(70000, 'x');  // more than one read
  testing::WriteFile(dir / "big", big);
  testing::WriteFile(dir / "empty", "");

  auto whole = ReadWholeFile(RealFileSystem(), dir / "big", big.size());
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(*whole, big);
  // An empty file fits a limit of 0. The "?" fallback tells a failed read apart from empty
  // content.
  EXPECT_EQ(ReadWholeFile(RealFileSystem(), dir / "empty", 0).value_or("?"), "");

  // One byte below the size is the tightest limit that must fail; the exact size passed above. The
  // code must survive the path being added to the message.
  auto over = ReadWholeFile(RealFileSystem(), dir / "big", big.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(base::Code::kOutOfRange)) << over.error().Message();

  auto missing = ReadWholeFile(RealFileSystem(), dir / "missing", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::Code::kNotFound)) << missing.error().Message();

  // A named pipe in its place is refused at once rather than waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(ReadWholeFile(RealFileSystem(), dir / "fifo", 10).ok());
}

}  // namespace
}  // namespace corvane::platform
