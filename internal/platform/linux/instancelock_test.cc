// The machine-wide lock as separate processes see it: a holder blocks others, a holder that is
// killed leaves nothing behind.
#include "internal/platform/instancelock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/testing/testing.h"

namespace corvane::platform {
namespace {

// Takes the lock in a child process and reports through a pipe once it holds it; the child then
// waits until killed.
pid_t holdInChild(const std::filesystem::path& path) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto lock = TryInstanceLock(path);
    char c = lock.ok() ? 'y' : 'n';
    (void)!::write(fds[1], &c, 1);
    for (;;) {
      ::pause();
    }
  }
  ::close(fds[1]);
  char c = 0;
  bool held = ::read(fds[0], &c, 1) == 1 && c == 'y';
  ::close(fds[0]);
  if (!held) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(InstanceLockTest, OneHolderAtATime) {
  testing::TempDir dir;
  auto first = TryInstanceLock(dir / "tray.lock");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = TryInstanceLock(dir / "tray.lock");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(base::Code::kAlreadyExists)) << second.error().Message();

  first->reset();
  auto third = TryInstanceLock(dir / "tray.lock");
  EXPECT_TRUE(third.ok()) << third.error().Message();
}

TEST(InstanceLockTest, AKilledHolderLeavesNoStaleLock) {
  testing::TempDir dir;
  pid_t pid = holdInChild(dir / "tray.lock");
  ASSERT_GT(pid, 0);
  auto blocked = TryInstanceLock(dir / "tray.lock");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().Is(base::Code::kAlreadyExists));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  // The file is still there, but its lock went with the process.
  EXPECT_TRUE(std::filesystem::exists(dir / "tray.lock"));
  auto next = TryInstanceLock(dir / "tray.lock");
  EXPECT_TRUE(next.ok()) << next.error().Message();
}

TEST(InstanceLockTest, FileIsLeftReadableByEveryUser) {
  testing::TempDir dir;
  mode_t old = ::umask(077);
  auto lock = TryInstanceLock(dir / "tray.lock");
  ::umask(old);
  ASSERT_TRUE(lock.ok()) << lock.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "tray.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(InstanceLockTest, RefusesALinkOrAFolder) {
  testing::TempDir dir;
  testing::WriteFile(dir / "target", "x");
  std::filesystem::create_symlink(dir / "target", dir / "link.lock");
  std::filesystem::create_directory(dir / "dir.lock");
  for (const char* name : {"link.lock", "dir.lock"}) {
    auto lock = TryInstanceLock(dir / name);
    ASSERT_FALSE(lock.ok()) << name;
    EXPECT_FALSE(lock.error().Is(base::Code::kAlreadyExists)) << name;
  }
}

}  // namespace
}  // namespace corvane::platform
