/*
 * Exercises the text log against real files in temporary directories. One test follows a log from
 * unopened to open to closed and looks for the words written in each state; the other lets several
 * threads write at once and checks that every line read back is one intact entry.
 */
#include "internal/base/textlog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/testing/testing.h"

namespace corvane::base {
namespace {

const TextLogLimits kLimits{.max_size_bytes = 1 << 20, .max_backups = 1, .max_age = {}};

TEST(TextLogTest, DropsLinesWhileClosedAndCreatesTheDirectory) {
  testing::TempDir dir;
  std::filesystem::path path = dir / "logs" / "sub" / "T.txt";
  TextLog log;
  log.Line("A", "abans");
  EXPECT_FALSE(log.IsOpen());
  log.Open(path, kLimits, SystemClock());
  EXPECT_TRUE(log.IsOpen());
  EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0750));
  log.Line("A", "obert");
  log.Close();
  log.Line("A", "tancat");
  std::string text = testing::ReadFile(path);
  EXPECT_EQ(text.find("abans"), std::string::npos);
  EXPECT_NE(text.find("obert"), std::string::npos);
  EXPECT_EQ(text.find("tancat"), std::string::npos);
}

TEST(TextLogTest, ConcurrentLinesNeverInterleave) {
  testing::TempDir dir;
  TextLog log;
  log.Open(dir / "T.txt", kLimits, SystemClock());
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  // Long enough that a torn or mixed write would show in the checks below.
  const std::string payload(300, 'x');
  {
    // The jthreads join when this vector is destroyed, so the file is read after the last Line
    // call has returned.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; i++) {
          // fmt rather than "K" + std::to_string(t): GCC 12 at -O3 warns falsely (-Wrestrict)
          // on "literal" + string&&.
          log.Line(fmt::format("K{}", t), fmt::format("{} {}", i, payload));
        }
      });
    }
  }
  std::istringstream in(testing::ReadFile(dir / "T.txt"));
  std::string line;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    // "<date> <time>  K<t>         <i> xxx...": one whole entry per line.
    ASSERT_EQ(line.substr(19, 3), "  K") << line;
    ASSERT_TRUE(line.ends_with(" " + payload)) << line;
    // The first 'x' must be where the final payload starts; an earlier one would be part of
    // another entry.
    ASSERT_EQ(line.find('x'), line.size() - payload.size()) << line;
    // Position 21 is past the 19 characters of date and time and two spaces. The key therefore
    // holds the thread and line number without the time, and 4 * 200 entries must give 800
    // distinct keys.
    seen.insert(line.substr(21));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace corvane::base
