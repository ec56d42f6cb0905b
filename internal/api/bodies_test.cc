#include "internal/api/bodies.h"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

TEST(Bodies, ReadTheirKeysWhateverTheLetterCaseAndIgnoreTheRest) {
  auto kill = DecodeKillBody(R"({"PID": 4242, "Image": "C:\\x\\dump.exe", "extra": [1, {}]})");
  ASSERT_TRUE(kill.ok()) << kill.error().Message();
  EXPECT_EQ(kill->PID, 4242);
  EXPECT_EQ(kill->Image, "C:\\x\\dump.exe");
  EXPECT_EQ(kill->Reason, "");

  auto key = DecodeAPIKeyBody(R"({"key": " k ", "force": true})");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->Key, " k ");
  EXPECT_TRUE(key->Force);

  auto on = DecodeEnableBody(R"({"enabled": true})");
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(on->Enabled);
  auto absent = DecodeEnableBody("{}");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->Enabled) << "an absent switch counts as false";

  auto action = DecodeActionBody(R"({"action_type": "block_ip", "target": "10.0.0.5"})");
  ASSERT_TRUE(action.ok());
  EXPECT_EQ(action->ActionType, "block_ip");
  EXPECT_EQ(action->Target, "10.0.0.5");

  auto nulls = DecodeScanBody(R"({"path": null})");
  ASSERT_TRUE(nulls.ok()) << "null counts as absent";
  EXPECT_EQ(nulls->Path, "");
  EXPECT_TRUE(DecodeModeBody("null").ok());
  EXPECT_EQ(DecodeRestoreBody(R"({"hash": "ab"})")->Hash, "ab");
}

TEST(Bodies, RefuseWhatIsNotOneWellTypedObject) {
  const char* bad[] = {
      "",
      "{",
      "[]",
      "\"text\"",
      "5",
      R"({"pid": "12", "image": "a"})",
      R"({"pid": 12.5, "image": "a"})",
      R"({"pid": 4294967296, "image": "a"})",
      R"({"pid": -2147483649, "image": "a"})",
      R"({"pid": 1e400, "image": "a"})",
      R"({"pid": 99999999999999999999999999, "image": "a"})",
      R"({"pid": 1, "image": ["a"]})",
      R"({"pid": 1, "image": "a"} trailing)",
      R"({"pid": 1, "image": "a"}{})",
  };
  for (const char* body : bad) {
    EXPECT_FALSE(DecodeKillBody(body).ok()) << body;
  }
  EXPECT_FALSE(DecodeEnableBody(R"({"enabled": "yes"})").ok());
  EXPECT_FALSE(DecodeEnableBody(R"({"enabled": 1})").ok());
  EXPECT_FALSE(DecodeAPIKeyBody(R"({"key": "k", "force": "true"})").ok());
  EXPECT_FALSE(DecodeModeBody(R"({"mode": 0})").ok());
  EXPECT_FALSE(DecodeActionBody(R"({"action_type": 5})").ok());
  EXPECT_FALSE(DecodeScanBody("{\"path\": \"\xff\"}").ok()) << "not UTF-8";
}

TEST(Bodies, NothingIsDecodedBeyondTheLimit) {
  std::string at_limit = R"({"mode":"off"})";
  at_limit.resize(kModeBodyLimit, ' ');
  EXPECT_TRUE(DecodeModeBody(at_limit).ok());
  std::string over = at_limit + " ";
  auto r = DecodeModeBody(over);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "el cos passa de 1024 bytes");

  EXPECT_FALSE(DecodeBody(std::string(kActionsBodyLimit + 1, ' '), kActionsBodyLimit).ok());
  EXPECT_FALSE(DecodeActionBody("{" + std::string(kActionsBodyLimit, ' ') + "}").ok());
  EXPECT_FALSE(DecodeScanBody("{" + std::string(kScanBodyLimit, ' ') + "}").ok());
  EXPECT_FALSE(DecodeAPIKeyBody("{" + std::string(kAPIKeyBodyLimit, ' ') + "}").ok());
  EXPECT_FALSE(DecodeEnableBody("{" + std::string(kEnableBodyLimit, ' ') + "}").ok());
  EXPECT_FALSE(DecodeKillBody("{" + std::string(kKillBodyLimit, ' ') + "}").ok());
  EXPECT_FALSE(DecodeRestoreBody("{" + std::string(kRestoreBodyLimit, ' ') + "}").ok());
}

}  // namespace
}  // namespace corvane::api
