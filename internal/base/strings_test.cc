/*
 * Checks the text helpers with short literals, mostly spelled as hex bytes so that the exact UTF-8
 * form is visible, and FindText against the standard library's find on generated strings. Encoding
 * and decoding are tested as a pair: what AppendUTF8 writes must come back from DecodeRune with
 * the same length.
 */
#include "internal/base/strings.h"

#include <gtest/gtest.h>

#include <random>

namespace corvane::base {
namespace {

TEST(StringsTest, TrimSpaceHandlesAsciiAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace("  true\r\n"), "true");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  // 0xFF can't start a character; it decodes as a failure, which is not a space, so trimming stops
  // there.
  EXPECT_EQ(TrimSpace("\xFF "), "\xFF");
  // ASCII and other spaces mixed at both ends.
  EXPECT_EQ(TrimSpace("\t\xC2\xA0 x y \xC2\xA0\n"), "x y");
  EXPECT_EQ(TrimSpace("\v\f\xE3\x80\x80"), "");
}

// FindText answers as string_view::find does, wherever the needle (or a near miss) falls.
TEST(StringsTest, FindTextAgreesWithFind) {
  // The fixed seed gives the same strings on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  const std::string needles[] = {"<Event", "</Event", "<C", "ab", "a", "", "</Channel>"};
  for (int round = 0; round < 3000; round++) {
    std::string hay;
    // Up to 69 bytes: from none to four blocks of sixteen positions, with tails of varying length.
    size_t len = rng() % 70;
    for (size_t i = 0; i < len; i++) {
      // The 11 characters come mostly from the needles, which makes partial matches frequent.
      hay.push_back("<E/vnt>Ca b"[rng() % 11]);
    }
    // Random text rarely holds a long needle, so half the rounds plant one.
    if (rng() % 2 == 0) {
      hay.insert(rng() % (hay.size() + 1), needles[rng() % std::size(needles)]);
    }
    for (const std::string& needle : needles) {
      // 17 starts off a multiple of sixteen. At hay.size() only the empty needle is found, and one
      // past it not even that.
      for (size_t pos : {size_t{0}, size_t{1}, size_t{17}, hay.size(), hay.size() + 1}) {
        ASSERT_EQ(FindText(hay, needle, pos), std::string_view(hay).find(needle, pos))
            << hay << " / " << needle << " from " << pos;
      }
    }
  }
}

TEST(StringsTest, CutUTF8NeverSplitsACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  // Some literals are split after a hex escape, because "\xA7d" would be read as a single, longer
  // escape.
  const Case cases[] = {
      {"abcdef", 10, "abcdef"},
      {"abcdef", 3, "abc"},
      {"ab\xC3\xA7"
       "d",
       3,
       "ab"},  // ç would be split at byte 3
      {"ab\xC3\xA7"
       "d",
       4,
       "ab\xC3\xA7"},
      {"a\xE2\x82\xAC"
       "b",
       2,
       "a"},  // € split after its first byte
      {"a\xE2\x82\xAC"
       "b",
       3,
       "a"},
      {"a\xF0\x9F\x98\x80", 4, "a"},            // 4-byte emoji
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},  // not UTF-8: cut at the limit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutUTF8(c.in, c.max), c.want) << c.in << " max " << c.max;
  }
}

TEST(StringsTest, AppendUTF8EncodesEachLengthAndDecodesBack) {
  const struct {
    char32_t c;
    std::string_view want;
  } cases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    // The leading "x" shows that the bytes are appended and earlier text is kept.
    std::string out = "x";
    AppendUTF8(out, c.c);
    EXPECT_EQ(out.substr(1), c.want) << static_cast<uint32_t>(c.c);
    size_t size = 0;
    EXPECT_EQ(DecodeRune(out.substr(1), size), c.c);
    // For U+FFFD this expects 3, which tells the real character from a decoding failure of size 1.
    EXPECT_EQ(size, c.want.size());
  }
}

TEST(StringsTest, UTF8Validation) {
  EXPECT_TRUE(ValidUTF8("periòdica"));
  EXPECT_FALSE(
      ValidUTF8("a\xFF"
                "b"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(ToValidUTF8("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(StringsTest, CaseFolding) {
  EXPECT_TRUE(EqualFoldASCII("Agent_ID", "agent_id"));
  EXPECT_FALSE(EqualFoldASCII("agent_id", "agent_ids"));
  EXPECT_TRUE(ContainsFoldASCII("C:\\Windows\\System32", "system32"));
  EXPECT_EQ(ToLowerASCII("ÀBC"), "Àbc");
  // Only ASCII letters fold: bytes of other characters and the signs between '[' and '`' stay.
  EXPECT_FALSE(EqualFoldASCII("À", "à"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));
}

TEST(StringsTest, XMLLocalNameDropsThePrefix) {
  EXPECT_STREQ(XMLLocalName("Event"), "Event");
  EXPECT_STREQ(XMLLocalName("ev:Event"), "Event");
  EXPECT_STREQ(XMLLocalName("a:b:Data"), "b:Data");  // the prefix ends at the first colon
  EXPECT_STREQ(XMLLocalName(":x"), "x");
}

}  // namespace
}  // namespace corvane::base
