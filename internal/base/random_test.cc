/*
 * Tests the random identifiers and hexadecimal text, and also the SHA-256 helpers, both in one
 * call and fed in pieces.
 */
#include "internal/base/random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "internal/base/digest.h"

namespace corvane::base {
namespace {

TEST(RandomTest, UUIDv4HasVersionAndVariantAndDiffers) {
  // The literal 4 is the version digit, and [89ab] covers the four values left when the variant
  // fixes the top two bits.
  std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    auto id = NewUUIDv4();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(*id, shape)) << *id;
    seen.insert(*id);
  }
  // The set merges duplicates, so a repeated identifier would leave fewer than 100.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomTest, HexLower) {
  // 0x00 and 0x0f show that leading zeros are kept, two digits per byte.
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexLower(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(SecureRandomBytes(32)->size(), 32u);
}

TEST(DigestTest, SHA256OfKnownTexts) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  SHA256Hasher h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.Final(), SHA256("abc"));
  // Final also resets the hasher, so a second call gives the digest of empty input.
  EXPECT_EQ(h.Final(), SHA256("")) << "starts over";
}

TEST(RandomTest, UUIDTextIsRecognisedExactly) {
  auto made = NewUUIDv4();
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(IsUUIDText(*made));
  // Upper case is accepted although NewUUIDv4 writes lower case. The misplaced-hyphen case still
  // has 36 characters and four hyphens, so only the position check can reject it.
  const struct {
    std::string_view text;
    bool want;
  } cases[] = {
      {"5f0c6f8e-3b59-4c1e-9a57-2f8d9b7f4e21", true},
      {"5F0C6F8E-3B59-4C1E-9A57-2F8D9B7F4E21", true},
      {"5f0c6f8e-3b59-4c1e-9a57-2f8d9b7f4e2U1", false},  // 37 characters
      {"5f0c6f8e-3b59-4c1e-9a57-2f8d9b7f4e2", false},    // 35
      {"5f0c6f8e-3b59-4c1e-9a57-2f8d9b7f4e2g", false},   // not hexadecimal
      {"5f0c6f8e03b59-4c1e-9a57-2f8d9b7f4e21", false},   // hyphen missing
      {"5f0c6f8e-3b59-4c1e-9a5-72f8d9b7f4e21", false},   // hyphen misplaced
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUUIDText(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace corvane::base
