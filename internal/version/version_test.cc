/*
 * Checks how the version text is put together from its optional parts, with every combination of
 * commit and build time.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>

namespace corvane::version {
namespace {

TEST(VersionTest, TextAddsCommitAndBuildTimeOnlyWhenSet) {
  struct Case {
    std::string_view build_time, commit, want;
  };
  const Case cases[] = {
      {"", "", "2.28.0"},
      {"2026-08-24T12:51Z", "", "2.28.0 (2026-08-24T12:51Z)"},
      {"", "abc123", "2.28.0+abc123"},
      {"2026-08-24T12:51Z", "abc123", "2.28.0+abc123 (2026-08-24T12:51Z)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(c.build_time, c.commit), c.want);
  }
}

TEST(VersionTest, FullNamesTheProgram) {
  EXPECT_EQ(Full(), "Corvane " + Text());
  // Pins the number itself, so raising kVersion means changing this text and the table above.
  EXPECT_TRUE(Full().starts_with("Corvane 2.28.0"));
}

}  // namespace
}  // namespace corvane::version
