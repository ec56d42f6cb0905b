/*
 * Runs a RotatingWriter on real files in a temporary directory, then checks which names are there
 * and what the files hold. Where a rotated name or an age matters, the clock is a fake one moved
 * by hand, so the time in a name can be written out exactly. Pruning and compression happen on the
 * writer's own thread, so a test that looks at rotated files first calls Flush or lets the writer
 * go out of scope. Limits are a few bytes, which makes each rotation easy to work out from the
 * lengths written.
 */
#include "internal/base/rotating_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>

#include "internal/testing/testing.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

// Sorted because directory_iterator promises no order. '-' sorts before '.', so rotated files
// (d-2026...) come before the current one (d.txt), and the fixed-width times in their names put
// the oldest first.
std::vector<std::string> listNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// gzread gives 0 at the end and a negative number on an error; both end the loop, and the caller
// then compares whatever was read up to there.
std::string gunzip(const std::filesystem::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  EXPECT_NE(gz, nullptr);
  std::string out;
  char buf[4096];
  int n = 0;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  gzclose(gz);
  return out;
}

// 2026-03-01 09:00 UTC, moved by hand; the writer's pruning thread reads it too.
testing::FakeClock startOfMarch() {
  using namespace std::chrono;
  return testing::FakeClock(sys_days(year(2026) / 3 / 1) + 9h);
}

// CORVANE_h_a.log of at most 25 bytes, no backup limit, no compression.
RotatingWriter::Options smallLog(const testing::TempDir& dir) {
  return {.Path = dir / "CORVANE_h_a.log",
          .MaxSizeBytes = 25,
          .MaxBackups = 0,
          .MaxAge = {},
          .Compress = false};
}

TEST(RotatingWriterTest, RotatesBeforeExceedingTheSizeAndKeepsLinesWhole) {
  testing::TempDir dir;
  testing::FakeClock clock = startOfMarch();
  // Locals are destroyed in reverse order, so the writer and its thread end before the clock they
  // read. The same order of declarations matters in the other tests with a fake clock.
  RotatingWriter w(smallLog(dir), clock);
  ASSERT_TRUE(w.WriteData("0123456789\n").ok());  // 11
  ASSERT_TRUE(w.WriteData("0123456789\n").ok());  // 22
  clock.Advance(1s);
  // The backup is named after the moment of rotation, 09:00:01, not after 09:00:00, when its file
  // was started.
  ASSERT_TRUE(w.WriteData("abc\nabc\n").ok());  // would be 30: rotate first
  w.Flush();
  EXPECT_EQ(
      listNames(dir.path()),
      (std::vector<std::string>{"CORVANE_h_a-2026-03-01T09-00-01.000.log", "CORVANE_h_a.log"}));
  EXPECT_EQ(testing::ReadFile(dir / "CORVANE_h_a.log"), "abc\nabc\n");
  EXPECT_EQ(testing::ReadFile(dir / "CORVANE_h_a-2026-03-01T09-00-01.000.log"),
            "0123456789\n0123456789\n");
  // 26 bytes exceed the limit of 25 even in an empty file, so no rotation could make room for
  // them.
  EXPECT_FALSE(w.WriteData(std::string(26, 'x')).ok()) << "a single write above the limit fails";
}

TEST(RotatingWriterTest, FailedRotationKeepsWritingToTheCurrentFile) {
  testing::TempDir dir;
  testing::FakeClock clock = startOfMarch();
  RotatingWriter w(smallLog(dir), clock);
  ASSERT_TRUE(w.WriteData("0123456789\n").ok());
  ASSERT_TRUE(w.WriteData("0123456789\n").ok());
  // The backup's name is taken by a directory that is not empty: the rename is refused.
  testing::WriteFile(dir / "CORVANE_h_a-2026-03-01T09-00-00.000.log" / "x", "x");
  // 22 + 4 = 26 bytes is over the limit, so a rotation is tried and refused, yet the write
  // succeeds and the line is kept. The next write takes the same path and leaves 30 bytes in the
  // file.
  EXPECT_TRUE(w.WriteData("abc\n").ok());
  EXPECT_TRUE(w.WriteData("def\n").ok());
  EXPECT_EQ(testing::ReadFile(dir / "CORVANE_h_a.log"), "0123456789\n0123456789\nabc\ndef\n");

  clock.Advance(1s);  // a free name again: the next write over the limit rotates
  ASSERT_TRUE(w.WriteData("ghi\n").ok());
  EXPECT_EQ(testing::ReadFile(dir / "CORVANE_h_a.log"), "ghi\n");
}

TEST(RotatingWriterTest, AppendsToAnExistingFileAfterRestart) {
  testing::TempDir dir;
  testing::WriteFile(dir / "x.log", "earlier\n");
  {
    // The 8 bytes already there and the 6 added stay far below 1000, so nothing rotates. The block
    // ends the writer before the file is read.
    RotatingWriter w({.Path = dir / "x.log", .MaxSizeBytes = 1000}, SystemClock());
    ASSERT_TRUE(w.WriteData("later\n").ok());
  }
  EXPECT_EQ(testing::ReadFile(dir / "x.log"), "earlier\nlater\n");
}

TEST(RotatingWriterTest, CompressesAndKeepsAtMostMaxBackups) {
  testing::TempDir dir;
  testing::FakeClock clock = startOfMarch();
  RotatingWriter w(
      {.Path = dir / "d.txt", .MaxSizeBytes = 10, .MaxBackups = 2, .MaxAge = {}, .Compress = true},
      clock);
  // Two lines would make 18 bytes, over the limit of 10, so every write after the first rotates.
  // line0 is moved away at 09:01 when line1 arrives, and so on until line3 is moved at 09:04.
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(w.WriteData("line" + std::to_string(i) + "...\n").ok());  // 9 bytes: one per file
    clock.Advance(1min);
  }
  w.Flush();
  auto names = listNames(dir.path());
  // Four rotations leave two backups, 09:03 and 09:04, beside the current file; those of 09:01 and
  // 09:02 are pruned.
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[2], "d.txt");
  EXPECT_EQ(names[0], "d-2026-03-01T09-03-00.000.txt.gz");
  EXPECT_EQ(names[1], "d-2026-03-01T09-04-00.000.txt.gz");
  EXPECT_EQ(gunzip(dir / names[1]), "line3...\n");
  EXPECT_EQ(testing::ReadFile(dir / "d.txt"), "line4...\n");
}

// The pruning thread runs only while there is work: rotations far apart, each after the last
// pruning ended, and rotations left pending when the writer goes, are all pruned and compressed.
TEST(RotatingWriterTest, PrunesEveryRotationWhetherApartOrPendingAtTheEnd) {
  testing::TempDir dir;
  testing::FakeClock clock = startOfMarch();
  {
    RotatingWriter w({.Path = dir / "d.txt",
                      .MaxSizeBytes = 10,
                      .MaxBackups = 1,
                      .MaxAge = {},
                      .Compress = true},
                     clock);
    for (int i = 0; i < 4; i++) {
      ASSERT_TRUE(w.WriteData("line" + std::to_string(i) + "...\n").ok());
      clock.Advance(1min);
      w.Flush();
      auto names = listNames(dir.path());
      // The first write only creates d.txt. From the second on there is one backup, holding the
      // line of the round before.
      ASSERT_EQ(names.size(), i == 0 ? 1u : 2u) << ::testing::PrintToString(names);
      if (i > 0) {
        EXPECT_EQ(gunzip(dir / names[0]), "line" + std::to_string(i - 1) + "...\n");
      }
    }
    // These three writes rotate line3, line4 and line5 without waiting in between. Only the last
    // backup, made at 09:06 when line6 arrived, may remain.
    for (int i = 4; i < 7; i++) {
      ASSERT_TRUE(w.WriteData("line" + std::to_string(i) + "...\n").ok());
      clock.Advance(1min);
    }
  }  // no Flush: the writer's end waits for its pruning
  auto names = listNames(dir.path());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "d-2026-03-01T09-06-00.000.txt.gz");
  EXPECT_EQ(gunzip(dir / names[0]), "line5...\n");
  EXPECT_EQ(testing::ReadFile(dir / "d.txt"), "line6...\n");
}

TEST(RotatingWriterTest, DropsRotatedFilesOlderThanMaxAge) {
  testing::TempDir dir;
  testing::FakeClock clock = startOfMarch();
  // Leftovers from earlier runs: one older than the limit, one within it, one foreign file.
  testing::WriteFile(dir / "m-2026-01-01T00-00-00.000.log.gz", "old");
  testing::WriteFile(dir / "m-2026-02-27T00-00-00.000.log", "recent");
  testing::WriteFile(dir / "m-notes.log", "not ours");
  // Thirty days before 1 March 09:00 is 30 January 09:00: the file of 1 January is too old, that
  // of 27 February is not. Age comes from the name, as all the files were created just now.
  RotatingWriter w({.Path = dir / "m.log",
                    .MaxSizeBytes = 1000,
                    .MaxBackups = 0,
                    .MaxAge = std::chrono::hours(24 * 30),
                    .Compress = false},
                   clock);
  // Two bytes are nowhere near 1000, so the old file must be pruned without any rotation by size.
  ASSERT_TRUE(w.WriteData("x\n").ok());
  w.Flush();
  // m-notes.log stays: it shares the prefix and the extension but has no time in its name.
  EXPECT_EQ(listNames(dir.path()),
            (std::vector<std::string>{"m-2026-02-27T00-00-00.000.log", "m-notes.log", "m.log"}));
}

TEST(RotatingWriterTest, CreatesMissingDirectory) {
  testing::TempDir dir;
  RotatingWriter w({.Path = dir / "logs" / "deep" / "a.log", .MaxSizeBytes = 100}, SystemClock());
  ASSERT_TRUE(w.WriteData("x\n").ok());
  EXPECT_EQ(testing::ReadFile(dir / "logs" / "deep" / "a.log"), "x\n");
}

}  // namespace
}  // namespace corvane::base
