#include "internal/base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::base {
namespace {

TEST(ASCIITest, FindsAHighByteWhereverItIs) {
  EXPECT_TRUE(IsASCII(""));
  EXPECT_TRUE(IsASCII(std::string(1, '\x7f')));
  // Every position within and beyond the eight-byte words, for lengths around word boundaries.
  for (size_t len = 1; len <= 25; len++) {
    std::string s(len, 'a');
    EXPECT_TRUE(IsASCII(s)) << len;
    for (size_t at = 0; at < len; at++) {
      std::string t = s;
      t[at] = '\x80';
      EXPECT_FALSE(IsASCII(t)) << len << " at " << at;
      t[at] = '\xff';
      EXPECT_FALSE(IsASCII(t)) << len << " at " << at;
    }
  }
  EXPECT_FALSE(IsASCII("périòdica"));
}

TEST(ASCIITest, PrefixEndsAtTheFirstHighByte) {
  EXPECT_EQ(ASCIIPrefix(""), 0u);
  for (size_t len = 0; len <= 25; len++) {
    std::string s(len, 'a');
    EXPECT_EQ(ASCIIPrefix(s), len);
    for (size_t at = 0; at < len; at++) {
      std::string t = s;
      t[at] = '\xc3';
      EXPECT_EQ(ASCIIPrefix(t), at) << len << " at " << at;
      t.back() = '\x80';  // a later high byte does not move it
      EXPECT_EQ(ASCIIPrefix(t), at) << len << " at " << at;
    }
  }
}

}  // namespace
}  // namespace corvane::base
