/*
 * Checks group lookup, sharing and creation with real files but a fake command runner, so no group
 * is added to the machine. The process's own primary group stands for one that exists, and
 * kMissing for one that does not. Modes are set explicitly before sharing, which makes the
 * starting point independent of the umask.
 */
#include "internal/platform/group.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/fake/fake_exec.h"
#include "internal/testing/testing.h"

namespace corvane::platform {
namespace {

// A group this machine has that the test process may hand its files to: its own primary group.
std::string ownGroup() {
  // An id without an entry in the group database gives an empty name, which the lookup test
  // rejects first.
  struct group* g = ::getgrgid(::getegid());
  return g != nullptr ? g->gr_name : "";
}

constexpr std::string_view kMissing = "corvane-test-no-such-group";

// Uses lstat, so a link is described itself. A failed call marks the test as failed but does not
// stop it, and the zeroed struct is returned.
struct stat statOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(Group, LookupFindsExistingGroupsOnly) {
  std::string own = ownGroup();
  ASSERT_FALSE(own.empty());
  auto gid = LookupGroup(own);
  ASSERT_TRUE(gid.ok()) << gid.error().Message();
  EXPECT_EQ(*gid, ::getegid());
  auto missing = LookupGroup(kMissing);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::Code::kNotFound));
}

TEST(Group, SharedFilesAndFoldersGetTheGroupAndTheMode) {
  testing::TempDir dir;
  testing::WriteFile(dir / "f", "x");
  ::chmod((dir / "f").c_str(), 0600);
  std::filesystem::create_directory(dir / "d");
  ::chmod((dir / "d").c_str(), 0700);
  std::string own = ownGroup();

  ASSERT_TRUE(ShareWithGroup(dir / "f", own, 0640).ok());
  ASSERT_TRUE(ShareWithGroup(dir / "d", own, 0750).ok());
  EXPECT_EQ(statOf(dir / "f").st_mode & 07777, 0640u);
  EXPECT_EQ(statOf(dir / "f").st_gid, ::getegid());
  // The execute bits matter for the folder: group members need them to enter it.
  EXPECT_EQ(statOf(dir / "d").st_mode & 07777, 0750u);
}

TEST(Group, WithoutTheGroupOnlyTheOwnerKeepsAccess) {
  testing::TempDir dir;
  testing::WriteFile(dir / "f", "x");
  ::chmod((dir / "f").c_str(), 0644);
  // A missing group still counts as success. The requested 0640 is cut to 0600, which also takes
  // away the read access others had under 0644.
  ASSERT_TRUE(ShareWithGroup(dir / "f", kMissing, 0640).ok());
  EXPECT_EQ(statOf(dir / "f").st_mode & 07777, 0600u);
}

TEST(Group, LinksAreNotFollowedAndMissingFilesFail) {
  testing::TempDir dir;
  testing::WriteFile(dir / "target", "x");
  ::chmod((dir / "target").c_str(), 0600);
  std::filesystem::create_symlink(dir / "target", dir / "link");
  // The requested 0644 differs from the target's 0600, so following the link would show in the
  // next check.
  EXPECT_FALSE(ShareWithGroup(dir / "link", ownGroup(), 0644).ok());
  EXPECT_EQ(statOf(dir / "target").st_mode & 07777, 0600u);
  EXPECT_FALSE(ShareWithGroup(dir / "absent", ownGroup(), 0640).ok());
}

TEST(Group, EnsureCreatesOnlyAMissingGroup) {
  fake::FakeCommandRunner runner;
  ASSERT_TRUE(EnsureSystemGroup(runner, ownGroup()).ok());
  EXPECT_TRUE(runner.Commands().empty()) << "an existing group is left alone";

  // The group is still missing afterwards: success rests on the command's result, with no second
  // lookup.
  ASSERT_TRUE(EnsureSystemGroup(runner, kMissing).ok());
  ASSERT_EQ(runner.Commands().size(), 1u);
  EXPECT_EQ(runner.Commands()[0],
            (std::vector<std::string>{"groupadd", "--system", std::string(kMissing)}));

  runner.SetScript([](const std::vector<std::string>&) -> base::Result<CommandResult> {
    return CommandResult{.exit_code = 10, .out = "", .err = "groupadd: cannot lock /etc/group\n"};
  });
  // Exit code 10 is neither 0 nor the tolerated 9, so it becomes an error. The expected text also
  // shows the trailing newline being trimmed before the bracket closes.
  base::Error err = EnsureSystemGroup(runner, kMissing);
  EXPECT_EQ(err.Message(),
            "groupadd " + std::string(kMissing) + ": codi 10 (groupadd: cannot lock /etc/group)");
}

}  // namespace
}  // namespace corvane::platform
