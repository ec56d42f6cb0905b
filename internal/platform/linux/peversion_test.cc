/*
 * Checks the version-resource reader on three kinds of input: a real DLL on disk, PE images
 * assembled by the fixture, and damaged resource bytes. Whole images enter by path through
 * ReadFileVersionInfo or as bytes through ParseImageVersionInfo, while bare resource data goes to
 * FileVersionInfo::Parse. The result is then asked for its translations and for values addressed
 * by a backslash-separated path. Table-driven cases name themselves with SCOPED_TRACE, so a
 * failure tells which input caused it.
 */
#include "internal/platform/peversion.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/testing/pe_fixture.h"
#include "internal/testing/testing.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// How the installer's product version is looked up: the first translation names the string
// table that holds ProductVersion.
std::optional<std::string> productVersion(const FileVersionInfo& info) {
  auto tr = info.Translations();
  if (tr.empty()) {
    return std::nullopt;
  }
  // The padding to four digits matters: the pair (0x0409, 0x04b0) must become "040904b0", not
  // "4094b0", to match the table's name.
  return info.Query(
      fmt::format("\\StringFileInfo\\{:04x}{:04x}\\ProductVersion", tr[0].first, tr[0].second));
}

TEST(PEVersionTest, ReadsTheRuntimeLibraryDebianShips) {
  const fs::path dll = "/usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll";
  if (!fs::exists(dll)) {
    // On CI a missing library is a failure, because a skip there would let the test stop running
    // unnoticed.
    if (std::getenv("CI") != nullptr) {
      FAIL() << "run scripts/setup-deps.sh first";
    }
    GTEST_SKIP() << dll << " is missing: run scripts/setup-deps.sh";
  }
  auto info = ReadFileVersionInfo(dll.string());
  ASSERT_TRUE(info.ok()) << info.error().Message();
  auto tr = info->Translations();
  ASSERT_FALSE(tr.empty());
  // The pair is language first and code page second, the order in which productVersion joins them.
  EXPECT_EQ(tr[0], std::make_pair(uint16_t{0x0409}, uint16_t{0x04B0}));
  EXPECT_EQ(productVersion(*info), "1, 0, 0, 0");
  EXPECT_EQ(info->Query("\\StringFileInfo\\040904b0\\FileVersion"), "1, 0, 0, 0");
  auto fixed = info->Query("\\");
  ASSERT_TRUE(fixed.has_value());
  ASSERT_GE(fixed->size(), 4u);
  // Read as a little-endian 32-bit number these bytes are 0xFEEF04BD, the signature that opens the
  // fixed version information. A lone backslash therefore returns raw binary data, not text.
  EXPECT_EQ(fixed->substr(0, 4), std::string("\xBD\x04\xEF\xFE", 4));
}

TEST(PEVersionTest, ReadsABuiltImage) {
  struct Case {
    std::string name;
    testing::PEOptions opts;
    std::optional<std::string> product;
  };
  testing::VersionStrings req{.strings = {{"CompanyName", "Corvane"},
                                          {"ProductVersion", "2.28.1"},
                                          {"FileVersion", "2.28.1.7"}}};
  testing::VersionStrings catalan = req;
  // A different language and code page rename the string table to "040304e4", so this case fails
  // for a lookup that assumes one fixed table.
  catalan.language = 0x0403;
  catalan.code_page = 0x04E4;
  catalan.strings = {{"ProductVersion", "3.0.0"}};
  testing::VersionStrings bytes = req;
  bytes.lengths_in_bytes = true;
  testing::VersionStrings no_translation = req;
  // ProductVersion is still among the strings here; productVersion gives nullopt because it has no
  // translation from which to form the table's name.
  no_translation.translation = false;
  testing::VersionStrings no_product = req;
  no_product.strings = {{"FileVersion", "1.0"}};
  const std::vector<Case> cases = {
      {"PE32+", {.Version = req}, "2.28.1"},
      {"PE32", {.PE32Plus = false, .Version = req}, "2.28.1"},
      {"Catalan table", {.Version = catalan}, "3.0.0"},
      {"lengths in bytes", {.Version = bytes}, "2.28.1"},
      {"no translation table", {.Version = no_translation}, std::nullopt},
      {"no ProductVersion", {.Version = no_product}, std::nullopt},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir / "setup.exe";
    testing::WriteFile(p, testing::BuildPE(c.opts));
    auto info = ReadFileVersionInfo(p.string());
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_EQ(productVersion(*info), c.product);
  }
}

TEST(PEVersionTest, KeysAreFoundWithoutRegardToCase) {
  // Language and code page stay at the fixture's defaults, which the queries below expect to be
  // 0409 and 04b0.
  auto info = ParseImageVersionInfo(testing::BuildPE(
      {.Version = testing::VersionStrings{.strings = {{"ProductVersion", "1.2.3"}}}}));
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Query("\\stringfileinfo\\040904B0\\PRODUCTVERSION"), "1.2.3");
  EXPECT_EQ(info->Query("\\StringFileInfo\\040904b0\\Missing"), std::nullopt);
  // A table that does not exist gives the same empty answer as a missing string; neither is an
  // error.
  EXPECT_EQ(info->Query("\\StringFileInfo\\00000000\\ProductVersion"), std::nullopt);
}

TEST(PEVersionTest, ImagesWithoutAVersionResource) {
  auto none = ParseImageVersionInfo(testing::BuildPE());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(base::Code::kNotFound)) << none.error().Message();

  // Input that is no image at all gets a different code from an image that merely lacks version
  // data, so callers can tell the two apart.
  auto text = ParseImageVersionInfo("plain text, not an image");
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().Is(base::Code::kInvalidArgument));

  auto missing = ReadFileVersionInfo("/nonexistent/setup.exe");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::Code::kNotFound));
}

TEST(PEVersionTest, DamagedResourcesAreErrors) {
  std::string good = testing::BuildVersionInfo({.strings = {{"ProductVersion", "1.2.3"}}});
  struct Case {
    std::string name;
    std::string data;
  };
  std::string wrong_key = good;
  // Three 16-bit header fields take bytes 0 to 5, so byte 6 is the low byte of the root key's
  // first UTF-16 character.
  wrong_key[6] = 'X';
  std::string tiny_child = good;
  // The first child's length, right after the fixed information: too small to hold a header.
  size_t child = 40 + 52;
  // The root's header and key take 6 + 32 bytes, padded to 40, and the fixed information takes 52,
  // which puts the child at 92. Its length becomes 2, low byte first, less than the 6 bytes its
  // three header fields need.
  tiny_child[child] = 2;
  tiny_child[child + 1] = 0;
  const std::vector<Case> cases = {
      {"empty", ""},
      {"header only", good.substr(0, 4)},
      {"wrong root key", wrong_key},
      {"child too small", tiny_child},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = FileVersionInfo::Parse(c.data);
    EXPECT_FALSE(info.ok());
  }
  // A resource cut short keeps what it holds whole.
  auto cut = FileVersionInfo::Parse(good.substr(0, good.size() - 8));
  ASSERT_TRUE(cut.ok()) << cut.error().Message();

  // A resource entry pointing outside the image is an error of the image.
  std::string img = testing::BuildPE({.RawVersion = good});
  size_t pos = img.find(good);
  ASSERT_NE(pos, std::string::npos);
  // Cutting exactly where the version bytes begin keeps what precedes them, while the data that
  // the resource entry refers to is gone.
  img = img.substr(0, pos);
  auto outside = ParseImageVersionInfo(img);
  ASSERT_FALSE(outside.ok());
  EXPECT_TRUE(outside.error().Is(base::Code::kDataLoss)) << outside.error().Message();
}

}  // namespace
}  // namespace corvane::platform
