/*
 * Checks autostart registration against files in a temporary directory: the exact text of the
 * desktop entry, its replacement and removal, the escaping of the Exec value, and the choice of
 * the user's folder from the environment.
 */
#include "internal/platform/autostart.h"

#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace corvane::platform {
namespace {

TEST(AutostartTest, RegisterWritesADesktopEntryAndUnregisterRemovesIt) {
  testing::TempDir dir;
  auto autostart = dir / "config" / "autostart";
  ASSERT_TRUE(RegisterAutostart(autostart, "corvane", "/opt/Corvane/corvane-tray").ok());
  EXPECT_EQ(testing::ReadFile(autostart / "corvane.desktop"),
            "[Desktop Entry]\nType=Application\nName=corvane\n"
            "Exec=\"/opt/Corvane/corvane-tray\"\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Registering again replaces the entry.
  ASSERT_TRUE(RegisterAutostart(autostart, "corvane", "/usr/bin/corvane-tray").ok());
  EXPECT_NE(testing::ReadFile(autostart / "corvane.desktop").find("/usr/bin/corvane-tray"),
            std::string::npos);

  // Called twice: the first call deletes the file, the second finds none and must still succeed.
  ASSERT_TRUE(UnregisterAutostart(autostart, "corvane").ok());
  EXPECT_FALSE(std::filesystem::exists(autostart / "corvane.desktop"));
  EXPECT_TRUE(UnregisterAutostart(autostart, "corvane").ok()) << "missing entry";
}

TEST(AutostartTest, ExecQuotesCharactersTheFormatReserves) {
  std::string entry = AutostartEntry("Corvane", "/tmp/a b/$x\"%\\y\nz");
  // Once the C++ escapes are undone, `$` and the quote each gain two backslashes, `%` is doubled,
  // one backslash becomes four and the newline a space.
  EXPECT_NE(entry.find("Exec=\"/tmp/a b/\\\\$x\\\\\"%%\\\\\\\\y z\"\n"), std::string::npos)
      << entry;
}

TEST(AutostartTest, FolderFollowsXDGConfigHome) {
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/xdg-config");
  EXPECT_EQ(UserAutostartDir(), std::filesystem::path("/tmp/xdg-config/autostart"));
  // Without XDG_CONFIG_HOME the folder must come from HOME, under .config.
  testing::ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv home("HOME", "/home/anna");
  EXPECT_EQ(UserAutostartDir(), std::filesystem::path("/home/anna/.config/autostart"));
}

}  // namespace
}  // namespace corvane::platform
