#include "internal/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/testing/testing.h"

namespace corvane::base {
namespace {

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(FileTest, ReadMissingFileIsNotFound) {
  testing::TempDir dir;
  auto r = ReadFile(dir / "nope");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Code::kNotFound));
  EXPECT_NE(r.error().Message().find("nope"), std::string::npos);
}

// Whatever sits at the path instead of a file (a FIFO nobody writes to, a device that never
// ends, a directory) is refused at once with a clear error instead of hanging or exhausting
// memory; a size limit refuses a longer file before reading it.
TEST(FileTest, ReadRefusesWhatIsNotARegularFileAndFilesOverTheLimit) {
  testing::TempDir dir;
  std::filesystem::path fifo = dir / "agent.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::WriteFile(dir / "big", std::string(1000, 'x'));
  struct Case {
    std::string name;
    std::filesystem::path path;
    int64_t max;
    Code code;
    std::string message;
  };
  const Case cases[] = {
      {"fifo",
       fifo,
       -1,
       Code::kInvalidArgument,
       "open " + fifo.string() + ": no és un fitxer normal"},
      {"device", "/dev/zero", -1, Code::kInvalidArgument, "open /dev/zero: no és un fitxer normal"},
      {"directory",
       dir.path(),
       -1,
       Code::kInvalidArgument,
       "open " + dir.path().string() + ": no és un fitxer normal"},
      {"over the limit",
       dir / "big",
       999,
       Code::kResourceExhausted,
       (dir / "big").string() + ": el fitxer passa de 999 bytes"},
      {"growing /proc file over the limit",
       "/proc/self/status",
       10,
       Code::kResourceExhausted,
       "/proc/self/status: el fitxer passa de 10 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadFile(c.path, c.max);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(c.code)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), c.message);
  }
  auto fine = ReadFile(dir / "big", 1000);
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->size(), 1000U);
}

TEST(FileTest, AtomicWriteReplacesContentWithModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  auto path = dir / "agent.json";
  testing::WriteFile(path, "old");
  ASSERT_TRUE(WriteFileAtomic(path, "new content", 0600).ok());
  EXPECT_EQ(*ReadFile(path), "new content");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.json.tmp"));
}

TEST(FileTest, AtomicWriteFailureKeepsOldFileAndRemovesTemporary) {
  testing::TempDir dir;
  auto path = dir / "agent.json";
  testing::WriteFile(path, "old");
  // A directory in the way of the rename makes the last step fail.
  auto blocked = dir / "blocked";
  std::filesystem::create_directories(blocked / "inner");
  AtomicStep step = AtomicStep::kWrite;
  Error err = WriteFileAtomic(blocked, "x", 0600, &step);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(step, AtomicStep::kRename);
  EXPECT_FALSE(std::filesystem::exists(dir / "blocked.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inner"));

  // A missing directory makes the first step fail.
  err = WriteFileAtomic(dir / "missing" / "f", "x", 0600, &step);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(step, AtomicStep::kWrite);
  EXPECT_EQ(*ReadFile(path), "old");
}

TEST(FileTest, MkdirAllCreatesParentsAndAcceptsExisting) {
  testing::TempDir dir;
  auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(MkdirAll(deep, 0750).ok());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(MkdirAll(deep, 0750).ok());
  testing::WriteFile(dir / "file", "x");
  EXPECT_FALSE(MkdirAll(dir / "file", 0750).ok());
}

}  // namespace
}  // namespace corvane::base
