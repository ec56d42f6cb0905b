/*
 * Checks the session start against a fake session service and the markers against real files in a
 * temporary folder. The marker tests look at the file as well as the returned value, because its
 * content, permissions and removal are part of what callers rely on.
 */
#include "internal/winsession/winsession.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/platform/fake/fake_session.h"
#include "internal/testing/testing.h"

namespace corvane::winsession {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps only the permission bits, without the file type.
  return st.st_mode & 0777;
}

TEST(StartTest, NoActiveSessionStartsNothing) {
  platform::fake::FakeUserSessions sessions;
  base::Error err = Start(sessions, "/opt/Corvane/corvane-tray.exe");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no hi ha cap sessió de consola activa");
  EXPECT_TRUE(sessions.Started().empty());
}

TEST(StartTest, StartsTheProgramInTheActiveSession) {
  platform::fake::FakeUserSessions sessions;
  sessions.SetSession(platform::UserSession{.ID = "3", .UID = 1000, .User = "marta"});
  // An Error is true when it holds a failure, so false here means the program was started.
  EXPECT_FALSE(Start(sessions, "/opt/Corvane/corvane-tray.exe"));
  ASSERT_EQ(sessions.Started().size(), 1u);
  EXPECT_EQ(sessions.Started()[0].first, "3");
  EXPECT_EQ(sessions.Started()[0].second, "/opt/Corvane/corvane-tray.exe");

  sessions.SetStartError(base::Error("canviant a l'usuari 1000: Operation not permitted"));
  base::Error err = Start(sessions, "/opt/Corvane/corvane-tray.exe");
  ASSERT_TRUE(err);
  // The cause must survive inside the longer message that Start builds around it.
  EXPECT_NE(err.Message().find("Operation not permitted"), std::string::npos) << err.Message();
}

TEST(VersionMarkerTest, FirstStartRecordsTheVersionWithoutAChange) {
  testing::TempDir dir;
  VersionChange vc = CheckVersionChange(dir.path(), "2.28.0");
  EXPECT_FALSE(vc.changed);
  EXPECT_EQ(vc.previous, "");
  fs::path file = dir / "config" / "last_running_version";
  EXPECT_EQ(testing::ReadFile(file), "2.28.0");
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST(VersionMarkerTest, OlderVersionIsAChangeOnce) {
  testing::TempDir dir;
  // The space and line end show that the record is trimmed before it is compared and returned.
  testing::WriteFile(dir / "config" / "last_running_version", " 2.27.1\n");
  VersionChange vc = CheckVersionChange(dir.path(), "2.28.0");
  EXPECT_TRUE(vc.changed);
  EXPECT_EQ(vc.previous, "2.27.1");
  EXPECT_EQ(testing::ReadFile(dir / "config" / "last_running_version"), "2.28.0");

  // The first call recorded 2.28.0, so the same version is no longer a change, though it is still
  // returned as the previous one.
  VersionChange again = CheckVersionChange(dir.path(), "2.28.0");
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.previous, "2.28.0");
}

TEST(RestartMarkerTest, ReadTrimmedAndRemoved) {
  testing::TempDir dir;
  EXPECT_FALSE(TakeMarker(dir.path()).has_value());

  testing::WriteFile(dir / "config" / "restart_tray", "2.28.0\r\n");
  EXPECT_EQ(TakeMarker(dir.path()), std::optional<std::string>("2.28.0"));
  EXPECT_FALSE(fs::exists(dir / "config" / "restart_tray"));
  // Taking removed the file, so a second take finds nothing.
  EXPECT_FALSE(TakeMarker(dir.path()).has_value());
}

TEST(RestartMarkerTest, SetMarkerWritesTheVersionForTheOwnerOnly) {
  testing::TempDir dir;
  ASSERT_FALSE(SetMarker(dir.path(), "2.29.0"));
  fs::path file = dir / "config" / "restart_tray";
  EXPECT_EQ(testing::ReadFile(file), "2.29.0");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(TakeMarker(dir.path()), std::optional<std::string>("2.29.0"));

  // A configuration folder that cannot be made is the caller's to report.
  testing::WriteFile(dir / "blocked" / "config", "not a folder");
  EXPECT_TRUE(SetMarker(dir / "blocked", "2.29.0"));
}

}  // namespace
}  // namespace corvane::winsession
