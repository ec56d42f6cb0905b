/*
 * Checks the text, mask, path and time helpers directly, without building a Detector. Three of the
 * tests walk a table and print the failing input, so a new edge case is one more row.
 */
#include "internal/ioa/behaviour.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane::ioa::internal {
namespace {

TEST(BehaviourTest, HasVMRead) {
  struct Case {
    std::string access;
    bool want;
  };
  // PROCESS_VM_READ is bit 0x10: 0x1410 is 0x1000 + 0x400 + 0x10 and has it, 0x1000 does not.
  // Digits are hexadecimal with or without the prefix, and a sign makes the mask unreadable. The
  // 20-digit value ends in 10, so keeping only its low bits would wrongly give true.
  const Case cases[] = {
      {"0x1010", true},
      {"0x1000", false},
      {"0X1410", true},
      {"1fffff", true},
      {" 0x10\t", true},
      {"0x1410 (PROCESS_VM_READ)", true},
      {"0x1410(x)", true},
      {"0x1000\t0x10", false},  // only the first word counts
      {"", false},
      {"0x", false},
      {"zz", false},
      {"0x-10", false},
      {"+10", false},
      {"0x10000000000000000010", false},  // does not fit: unparsable
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasVMRead(c.access), c.want) << c.access;
  }
}

TEST(BehaviourTest, InSystemDirNeedsTheWindowsDirectoryAtAVolumeRoot) {
  struct Case {
    std::string path;
    bool want;
  };
  // The Windows directory must come straight after the volume and something must follow System32,
  // so the bare directory and a path containing ".." are refused.
  const Case cases[] = {
      {R"(C:\Windows\System32\taskmgr.exe)", true},
      {R"(c:\windows\syswow64\rundll32.exe)", true},
      {R"(C:\Windows\WinSxS\amd64_x\a.dll)", true},
      {R"(D:\WINDOWS\system32\x.dll)", true},
      {R"(\\?\C:\Windows\System32\x.dll)", true},
      {R"(\??\C:\Windows\System32\x.dll)", true},
      {R"(\Device\HarddiskVolume3\Windows\System32\x.dll)", true},
      {R"(\Windows\System32\x.dll)", true},
      {R"(C:\Users\user1\Windows\System32\dump.exe)", false},
      {R"(C:\Windows\System32)", false},
      {R"(C:\Program Files\App\a.dll)", false},
      {R"(C:\Temp\..\Windows\System32\x.dll)", false},
      {R"(\Device\HarddiskVolumeX\Windows\System32\x.dll)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inSystemDir(c.path), c.want) << c.path;
  }
}

TEST(BehaviourTest, ParseHM) {
  struct Case {
    std::string text;
    std::optional<int> want;
  };
  // 08:00 is 8 * 60 = 480 and 23:59 is 23 * 60 + 59 = 1439, the largest result. Nothing is
  // trimmed.
  const Case cases[] = {
      {"08:00", 480},
      {"8:00", 480},
      {"00:00", 0},
      {"23:59", 1439},
      {"24:00", std::nullopt},
      {"08:60", std::nullopt},
      {"08:0", std::nullopt},
      {"0800", std::nullopt},
      {"", std::nullopt},
      {"08:00 ", std::nullopt},
      {"-1:00", std::nullopt},
      {"123:00", std::nullopt},
      {":00", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseHM(c.text), c.want) << c.text;
  }
}

TEST(BehaviourTest, CommandLineIsTrimmedLoweredTextOnly) {
  model::Log log;
  EXPECT_EQ(commandLineFor(log), "");
  auto& raw = model::EnsureRawData(log);
  raw.Set("command_line", "  CMD.EXE /C Dir\r\n");
  EXPECT_EQ(commandLineFor(log), "cmd.exe /c dir");
  // The number replaces the text, and a value that is not text reads as empty rather than as "42".
  raw.SetInt("command_line", 42);
  EXPECT_EQ(commandLineFor(log), "");
}

}  // namespace
}  // namespace corvane::ioa::internal
