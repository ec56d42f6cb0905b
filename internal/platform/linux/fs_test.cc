/*
 * Runs the real file system object against a temporary directory and checks its results by looking
 * at the disk again. The cases centre on what happens with links, pipes and names already taken,
 * where a plain open would follow, block or overwrite. A last test covers the program folder
 * variable, which needs no directory.
 */
#include "internal/platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/platform/system.h"
#include "internal/testing/testing.h"

namespace corvane::platform {
namespace {

class FileSystemTest : public ::testing::Test {
 protected:
  FileSystem& fs_ = RealFileSystem();
  testing::TempDir dir_;
};

TEST_F(FileSystemTest, LstatDescribesTheLinkStatFollowsIt) {
  testing::WriteFile(dir_ / "target", "12345");
  std::filesystem::create_symlink(dir_ / "target", dir_ / "link");

  auto target = fs_.Lstat(dir_ / "target");
  auto link = fs_.Lstat(dir_ / "link");
  auto followed = fs_.Stat(dir_ / "link");
  ASSERT_TRUE(target.ok() && link.ok() && followed.ok());
  EXPECT_TRUE(target->is_regular);
  EXPECT_FALSE(target->is_symlink);
  EXPECT_EQ(target->size, 5);
  EXPECT_TRUE(link->is_symlink);
  EXPECT_FALSE(link->is_regular);
  // A symbolic link has an inode of its own, so the ids differ; Stat on the same path reports the
  // target's.
  EXPECT_NE(link->id, target->id);
  EXPECT_EQ(followed->id, target->id);
  EXPECT_TRUE(followed->is_regular);

  auto missing = fs_.Lstat(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::Code::kNotFound));
}

TEST_F(FileSystemTest, CreateNewNeverReplacesAnything) {
  testing::WriteFile(dir_ / "there", "keep");
  // A link to a missing file looks free to a check that follows it, and a create without O_EXCL
  // would make "nowhere" through it.
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const char* name : {"there", "dangling"}) {
    auto f = fs_.CreateNew(dir_ / name, 0600);
    ASSERT_FALSE(f.ok()) << name;
    EXPECT_TRUE(f.error().Is(base::Code::kAlreadyExists)) << f.error().Message();
  }
  EXPECT_EQ(testing::ReadFile(dir_ / "there"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));

  auto f = fs_.CreateNew(dir_ / "fresh", 0640);
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE((*f)->Append("new"));
  ASSERT_FALSE((*f)->Close());
  EXPECT_EQ(testing::ReadFile(dir_ / "fresh"), "new");
  auto info = fs_.Lstat(dir_ / "fresh");
  ASSERT_TRUE(info.ok());
  // The mask 0077 & ~0640 is 0037: group write and execute and all access for others must be off.
  // Group read is left out because the umask may remove it.
  EXPECT_EQ(info->mode & 0077 & ~0640, 0u);
}

TEST_F(FileSystemTest, OpenRegularRefusesLinksPipesAndDirectories) {
  testing::WriteFile(dir_ / "plain", "content");
  std::filesystem::create_symlink(dir_ / "plain", dir_ / "link");
  // Nothing writes to this pipe, so a blocking open would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "sub");

  for (const char* name : {"link", "pipe", "sub"}) {
    auto f = fs_.OpenRegular(dir_ / name);
    ASSERT_FALSE(f.ok()) << name;
    EXPECT_TRUE(f.error().Is(base::Code::kInvalidArgument)) << f.error().Message();
  }

  auto f = fs_.OpenRegular(dir_ / "plain");
  ASSERT_TRUE(f.ok());
  auto opened = (*f)->Stat();
  auto named = fs_.Lstat(dir_ / "plain");
  ASSERT_TRUE(opened.ok() && named.ok());
  // Equal ids show that the descriptor belongs to the file the path names.
  EXPECT_EQ(opened->id, named->id);
  char buf[16];
  auto n = (*f)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "content");
}

TEST_F(FileSystemTest, DeleteAtRebootIsNotAvailable) {
  testing::WriteFile(dir_ / "busy", "x");
  base::Error err = fs_.ScheduleDeleteOnReboot(dir_ / "busy");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(base::Code::kUnimplemented)) << err.Message();
  // The refusal must leave the file in place.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "busy"));
}

TEST_F(FileSystemTest, ChmodAndChownSetWhatLstatReports) {
  std::filesystem::create_directory(dir_ / "box");
  ASSERT_FALSE(fs_.Chmod(dir_ / "box", 0700));
  // Handing the directory to the process's own user and group needs no privilege.
  ASSERT_FALSE(fs_.Chown(dir_ / "box", ::geteuid(), ::getegid()));
  auto info = fs_.Lstat(dir_ / "box");
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->is_dir);
  // Exact equality works because the directory type bits are stripped: 040700 is reported as 0700.
  EXPECT_EQ(info->mode, 0700u);
  EXPECT_EQ(info->uid, ::geteuid());
}

TEST(SystemTest, ProgramFilesFollowsTheVariable) {
  {
    // This override ends with its block, before the loop sets the variable again.
    testing::ScopedEnv set("ProgramFiles", "/srv/programs");
    EXPECT_EQ(ProgramFilesDir(), "/srv/programs");
  }
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    testing::ScopedEnv unset("ProgramFiles", value);
    EXPECT_EQ(ProgramFilesDir(), "/opt");
  }
}

}  // namespace
}  // namespace corvane::platform
