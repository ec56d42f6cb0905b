/*
 * Tests that a machine without a console seat reports no active session, and that a program
 * started for a user runs with that user's identity and the given environment. The second test
 * builds a session, and startAndRead turns it into a shell script whose output file is the
 * evidence. The script runs as a separate process, so results travel through files in a temporary
 * directory that both sides must be able to use.
 */
#include "internal/platform/session.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/testing/testing.h"

namespace corvane::platform {
namespace {

TEST(UserSessionsTest, NoConsoleSeatMeansNoSession) {
  // With a seat the answer would depend on who is logged in, so the test has nothing fixed to
  // expect.
  if (std::filesystem::exists("/run/systemd/seats/seat0")) {
    GTEST_SKIP() << "this machine has a console seat";
  }
  auto s = NewUserSessions()->ActiveConsoleSession();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_FALSE(s->has_value());
}

// Starts a script as `who` with a session environment and reads back what it saw.
std::string startAndRead(const UserSession& who, const testing::TempDir& dir) {
  auto script = dir / "tray.sh";
  auto out = dir / "out";
  testing::WriteFile(script,
                     "#!/bin/sh\n{ echo \"uid=$(id -u)\"; echo \"display=${DISPLAY:-}\"; "
                     "echo \"secret=${CORVANE_SERVICE_ONLY:-}\"; echo \"dir=$(pwd)\"; } > " +
                         out.string() + ".tmp && mv " + out.string() + ".tmp " + out.string() +
                         "\n");
  EXPECT_EQ(::chmod(script.c_str(), 0755), 0);
  // Under root the script runs as another user, who must be able to create files here.
  EXPECT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  auto pid = NewUserSessions()->StartAs(who, script.string());
  EXPECT_TRUE(pid.ok()) << pid.error().Message();
  if (!pid.ok()) {
    return "";
  }
  // The script renames its finished .tmp file to this name, so once it exists it is complete.
  EXPECT_TRUE(testing::WaitFor([&] { return std::filesystem::exists(out); }));
  return testing::ReadFile(out);
}

TEST(UserSessionsTest, StartsAsTheSessionsUserWithItsEnvironmentOnly) {
  testing::ScopedEnv service_only("CORVANE_SERVICE_ONLY", "1");
  testing::TempDir dir;
  UserSession me{.ID = "7",
                 .UID = ::getuid(),
                 .GID = ::getgid(),
                 .User = "",
                 .Home = dir.path().string(),
                 .Environment = {"PATH=/usr/bin:/bin", "DISPLAY=:0"}};
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  me.User = pw->pw_name;
  if (::geteuid() == 0) {
    // As root the program runs as whoever the session belongs to: an unprivileged user here.
    struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    me.UID = nobody->pw_uid;
    me.GID = nobody->pw_gid;
    me.User = nobody->pw_name;
  }
  std::string got = startAndRead(me, dir);
  // The closing newline makes the match exact: uid 100 would otherwise also be found in uid=1000.
  EXPECT_NE(got.find("uid=" + std::to_string(me.UID) + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find("display=:0\n"), std::string::npos) << got;
  // The variable is set to 1 in this process, so an inherited environment would give secret=1.
  EXPECT_NE(got.find("secret=\n"), std::string::npos) << got;
  EXPECT_NE(got.find("dir=" + dir.path().string() + "\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace corvane::platform
