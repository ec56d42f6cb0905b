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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(present(dir / "state.tmp"));
}

// Whichever step fails, the error comes back, the old content stays and no temporary is left.
TEST(WriteFileAtomicTest, AFailedStepLeavesTheOldContent) {
  const std::pair<const char*, std::function<void(fake::FaultyFileSystem&)>> cases[] = {
      {"create", [](fake::FaultyFileSystem& fs) { fs.FailCreate(EROFS); }},
      {"write", [](fake::FaultyFileSystem& fs) { fs.FailWritesAfter(2); }},
      {"sync", [](fake::FaultyFileSystem& fs) { fs.FailSync(EIO); }},
      {"rename", [](fake::FaultyFileSystem& fs) { fs.FailRename(EXDEV); }},
  };
  for (const auto& [step, arm] : cases) {
    SCOPED_TRACE(step);
    testing::TempDir dir;
    const std::filesystem::path path = dir / "state";
    testing::WriteFile(path, "old");
    fake::FaultyFileSystem fs(RealFileSystem());
    arm(fs);
    EXPECT_FALSE(WriteFileAtomic(fs, path, "new content", 0600).ok());
    EXPECT_EQ(testing::ReadFile(path), "old");
    EXPECT_FALSE(present(dir / "state.tmp"));
  }
}

TEST(ReadWholeFileTest, ReadsUpToTheLimitAndRefusesMore) {
  testing::TempDir dir;
  const std::string big(70000, 'x');  // more than one read
  testing::WriteFile(dir / "big", big);
  testing::WriteFile(dir / "empty", "");

  auto whole = ReadWholeFile(RealFileSystem(), dir / "big", big.size());
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(*whole, big);
  EXPECT_EQ(ReadWholeFile(RealFileSystem(), dir / "empty", 0).value_or("?"), "");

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
