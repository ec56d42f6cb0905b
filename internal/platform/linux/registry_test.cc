/*
 * Tests the file-backed registry through its interface, with the store and the machine ID kept in
 * a temporary directory of each test's own. Opening a second instance on the same paths is how
 * persistence is checked. Machine IDs and a damaged store are written straight to disk, as the
 * interface offers no way to produce them.
 */
#include "internal/platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/testing/testing.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kKey = "HKLM\\SOFTWARE\\Corvane";

class FileRegistryTest : public ::testing::Test {
 protected:
  // Nothing here creates the "state" directory, so in a test that starts without it the first
  // SetString has to.
  std::unique_ptr<Registry> open() {
    return NewFileRegistry(
        {.Store = dir_ / "state" / "registry.json", .MachineID = dir_ / "machine-id"});
  }
  testing::TempDir dir_;
};

TEST_F(FileRegistryTest, ValuesSurviveAcrossInstancesAndMatchAnyCase) {
  auto reg = open();
  EXPECT_TRUE(reg->GetString(kKey, "AgentID").error().Is(base::Code::kNotFound));
  ASSERT_TRUE(reg->SetString(kKey, "AgentID", "CRV-1").ok());
  // Had this made a second entry, the lookups below could still find CRV-1 under the original
  // spelling.
  ASSERT_TRUE(reg->SetString("hklm\\software\\corvane", "agentid", "CRV-2").ok());
  ASSERT_TRUE(reg->SetString(kKey, "Altre", "x").ok());

  auto again = open();
  EXPECT_EQ(again->GetString(kKey, "AgentID").value_or(""), "CRV-2");
  EXPECT_EQ(again->GetString("HKLM\\Software\\CORVANE", "AGENTID").value_or(""), "CRV-2");
  EXPECT_EQ(again->GetString(kKey, "Altre").value_or(""), "x");
  EXPECT_TRUE(
      again->GetString("HKLM\\SOFTWARE\\Altre", "AgentID").error().Is(base::Code::kNotFound));

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "state" / "registry.json").c_str(), &st), 0);
  // The mask drops the file type bits that stat stores in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileRegistryTest, MachineGuidComesFromTheMachineIDAndIsReadOnly) {
  auto reg = open();
  EXPECT_FALSE(reg->GetString(kCryptographyKey, kMachineGuidValue).ok()) << "no file yet";

  // The trailing newline must be trimmed, or the 33 characters would miss the 32-digit test and
  // come back without dashes. The mixed case shows that letters are not converted.
  testing::WriteFile(dir_ / "machine-id", "0123456789ABCDEF0123456789abcdef\n");
  EXPECT_EQ(reg->GetString(kCryptographyKey, kMachineGuidValue).value_or(""),
            "01234567-89AB-CDEF-0123-456789abcdef");
  EXPECT_TRUE(
      reg->SetString(kCryptographyKey, kMachineGuidValue, "x").Is(base::Code::kPermissionDenied));

  testing::WriteFile(dir_ / "machine-id", "  \n");
  EXPECT_FALSE(reg->GetString(kCryptographyKey, kMachineGuidValue).ok());
  // An ID that is not 32 hexadecimal digits is passed through, with only the newline removed.
  testing::WriteFile(dir_ / "machine-id", "not-a-systemd-id\n");
  EXPECT_EQ(reg->GetString(kCryptographyKey, kMachineGuidValue).value_or(""), "not-a-systemd-id");
}

TEST_F(FileRegistryTest, UnreadableStoreIsSetAsideByTheNextWrite) {
  testing::WriteFile(dir_ / "state" / "registry.json", "{trencat");
  auto reg = open();
  // Reading reports the damage and leaves the file where it is; the write that follows is what
  // moves it aside.
  EXPECT_TRUE(reg->GetString(kKey, "AgentID").error().Is(base::Code::kDataLoss));
  ASSERT_TRUE(reg->SetString(kKey, "AgentID", "CRV-3").ok());
  EXPECT_EQ(reg->GetString(kKey, "AgentID").value_or(""), "CRV-3");
  EXPECT_EQ(testing::ReadFile(dir_ / "state" / "registry.json.bad"), "{trencat");
}

}  // namespace
}  // namespace corvane::platform
