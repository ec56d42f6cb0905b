/*
 * Pins the stored JSON form of a record, its reading back, the size cuts and the severity ranks,
 * then exercises the raw-data dictionary by itself. The record tests compare exact text, so a
 * changed key order, omission rule or escape shows up as a failure. The dictionary tests aim at
 * the states where its storage changes: growth, replacement in place, moves between objects, and
 * more entries than its key slots can index.
 */
#include "internal/model/model.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "internal/base/strings.h"

namespace corvane::model {
namespace {

using namespace std::chrono;

base::Time fixedTime() {
  return time_point_cast<nanoseconds>(sys_days(year(2026) / 3 / 1)) + 9h + 15min + 30s +
         nanoseconds(123400000);
}

TEST(ModelTest, MandatoryFieldsOnlyGiveNineKeysInOrder) {
  Log log;
  log.Timestamp = fixedTime();
  log.Source = "agent";
  log.EventType = "agent_version";
  log.EventCategory = "system";
  log.Severity = "info";
  log.Message = "Corvane 2.28.0 arrencat";
  EXPECT_EQ(ToJSON(log),
            R"({"timestamp":"2026-03-01T09:15:30.1234Z","agent_id":"","host_name":"","os":"",)"
            R"("source":"agent","event_type":"agent_version","event_category":"system",)"
            R"("severity":"info","message":"Corvane 2.28.0 arrencat"})");
}

TEST(ModelTest, OptionalFieldsAppearInOrderAndEmptyRawDataIsOmitted) {
  Log log;
  log.Timestamp = fixedTime();
  log.Message = "a <b> & c";
  log.IOA = "lolbin_abuse";
  log.IOASeverity = "high";
  // Each indicator sets different optional fields, so the expected text shows that Port and Ports
  // are left out on their own when zero.
  log.IOAs = {{.Type = "lolbin_abuse", .Severity = "high", .Mitre = "T1218", .Pattern = "certutil"},
              {.Type = "port_scan", .Severity = "medium", .Ports = 25},
              {.Type = "c2_suspicious_port", .Severity = "high", .Port = 4444}};
  log.ProcessPID = "42";
  log.NetworkPort = 443;
  log.RawData = std::make_shared<RawData>();
  log.RawData->SetInt("z", 1);
  log.RawData->Set("event_id", "1");
  std::string json = ToJSON(log, /*escape_html=*/true);
  // The text searched for runs from message to the closing brace, so an unexpected key between or
  // after these fields would break the match.
  EXPECT_NE(
      json.find(
          R"("message":"a \u003cb\u003e \u0026 c","ioa":"lolbin_abuse","ioa_severity":"high","ioas":[)"
          R"({"type":"lolbin_abuse","severity":"high","mitre":"T1218","pattern":"certutil"},)"
          R"({"type":"port_scan","severity":"medium","ports":25},)"
          R"({"type":"c2_suspicious_port","severity":"high","port":4444}],)"
          R"("process_pid":"42","network_port":443,"raw_data":{"event_id":"1","z":1}})"),
      std::string::npos)
      << json;

  log.RawData = std::make_shared<RawData>();
  EXPECT_EQ(ToJSON(log).find("raw_data"), std::string::npos) << "an empty dictionary is omitted";
}

// The message carries an accent, a newline and quotes, and the raw data an array, an object and a
// text, so these kinds of value all pass through writing and reading.
TEST(ModelTest, JsonRoundTrip) {
  Log log =
      New(fixedTime(), "EventLog:Security", "windows_security", "security", "high", "línia\n\"2\"");
  log.AgentID = "CRV-0123";
  log.IOAs = {{.Type = "brute_force", .Severity = "high", .Mitre = "T1110"}};
  log.UserName = "S-1-5-18";
  // A negative port is not zero, so it is written and must come back as -1.
  log.NetworkPort = -1;
  log.RawData = std::make_shared<RawData>();
  log.RawData->SetJSON("ancestry", nlohmann::json{"C:\\a.exe", "C:\\b.exe"});
  log.RawData->SetJSON("match", nlohmann::json{{"rule", "x"}});
  log.RawData->Set("image", "C:\\a.exe");
  auto back = FromJSON(ToJSON(log, true));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Timestamp, log.Timestamp);
  EXPECT_EQ(back->Message, log.Message);
  EXPECT_EQ(back->AgentID, "CRV-0123");
  EXPECT_EQ(back->IOAs, log.IOAs);
  EXPECT_EQ(back->NetworkPort, -1);
  ASSERT_TRUE(back->RawData);
  EXPECT_EQ(*back->RawData, *log.RawData);
  EXPECT_EQ(ToJSON(*back, true), ToJSON(log, true));
}

TEST(ModelTest, FromJsonRejectsWrongShapes) {
  // In turn: no JSON at all, a top level that is not an object, an unreadable time, a number given
  // as text, 4294967296 (2^32, too large for 32 bits), an object where a list belongs, a list
  // where an object belongs, and a number in a text field.
  const char* bad[] = {
      "not json",
      "[]",
      R"({"timestamp":"yesterday"})",
      R"({"network_port":"80"})",
      R"({"network_port":4294967296})",
      R"({"ioas":{}})",
      R"({"raw_data":[1]})",
      R"({"message":5})",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(FromJSON(text).ok()) << text;
  }
  // A null raw_data counts as absent and leaves the pointer null; a missing timestamp is accepted
  // too.
  auto ok = FromJSON(R"({"MESSAGE":"x","unknown":1,"raw_data":null})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Message, "x");
  EXPECT_FALSE(ok->RawData);
}

// A spool line whose raw data is nested 100,000 deep is refused as a line, with the reason,
// instead of being copied level by level until the stack ends.
TEST(ModelTest, FromJsonRefusesRawDataNestedTooDeep) {
  // The brackets balance, so the text is well-formed JSON and the depth alone must cause the
  // refusal.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto log = FromJSON(R"({"message":"m","raw_data":{"x":)" + deep + "}}");
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error().Message(), "JSON massa niat: més de 64 nivells");
  auto shallow = FromJSON(R"({"message":"m","raw_data":{"x":[[["ok"]]]}})");
  ASSERT_TRUE(shallow.ok());
  EXPECT_EQ(shallow->RawData->ToJSON(), R"({"x":[[["ok"]]]})");
}

// Whatever a producer puts in a record, every text of it stays within its cut, on a character
// boundary, so one record can never make a spool line or a batch too large.
TEST(ModelTest, LimitFieldsCutsEveryTextOnACharacterBoundary) {
  // é takes two bytes in UTF-8, so the cuts at 4096 and 8192 fall exactly between characters and
  // the sizes below can be compared for equality.
  std::string wide;
  while (wide.size() < 20000) {
    wide += "é";
  }
  Log log = New(base::Time(), "s", "t", "c", "info", wide);
  log.HostName = std::string(10000, 'h');
  log.UserName = "short";
  log.IOAs.push_back({.Type = wide, .Severity = "low"});
  log.RawData = std::make_shared<RawData>(RawData({{"image", wide}, {"pid", int64_t{4}}}));
  EXPECT_TRUE(LimitFields(log));
  EXPECT_EQ(log.Message.size(), kMaxTextBytes);
  EXPECT_EQ(log.HostName.size(), kMaxTextBytes);
  EXPECT_EQ(log.UserName, "short");
  EXPECT_EQ(log.IOAs[0].Type.size(), kMaxTextBytes);
  EXPECT_EQ(log.RawData->Text("image").size(), kMaxRawTextBytes);
  EXPECT_EQ(log.RawData->Int("pid"), 4);
  EXPECT_TRUE(base::ValidUTF8(log.Message));
  EXPECT_FALSE(LimitFields(log)) << "nothing left to cut";
}

TEST(ModelTest, NewStampsTheGivenTimeOnly) {
  const base::Time at = base::Time(seconds(1'700'000'000));
  Log log = New(at, "agent", "agent_gap", "security", "high", "m");
  EXPECT_EQ(log.Timestamp, at);
  EXPECT_EQ(log.Source, "agent");
  EXPECT_EQ(log.Message, "m");
  EXPECT_TRUE(log.AgentID.empty());
  EXPECT_FALSE(log.RawData);
}

TEST(ModelTest, SeverityRanks) {
  EXPECT_EQ(SeverityRank("info"), 0);
  EXPECT_EQ(SeverityRank("low"), 1);
  EXPECT_EQ(SeverityRank("medium"), 2);
  EXPECT_EQ(SeverityRank("high"), 3);
  EXPECT_EQ(SeverityRank("critical"), 4);
  EXPECT_EQ(SeverityRank("CRITICAL"), 0);
  EXPECT_EQ(SeverityRank(""), 0);
}

// The writes take the append path (z after m), the insert path (a before m) and the replace path
// (m again).
TEST(RawDataTest, KeysStaySortedWhateverTheOrderOfWrites) {
  RawData raw;
  raw.Set("m", "1");
  raw.Set("a", "2");
  raw.SetInt("z", -3);
  raw.Set("c", std::string("4"));
  raw.Set("m", "replaced");
  raw.SetBool("b", true);
  EXPECT_EQ(raw.ToJSON(), R"({"a":"2","b":true,"c":"4","m":"replaced","z":-3})");
  EXPECT_EQ(raw.Text("m"), "replaced");
  EXPECT_EQ(raw.Text("z"), "") << "a number is not text";
  EXPECT_EQ(raw.Int("z"), -3);
  EXPECT_EQ(raw.Bool("b"), true);
  EXPECT_FALSE(raw.FindText("absent"));
  EXPECT_TRUE(raw.Erase("a"));
  EXPECT_FALSE(raw.Erase("a"));
  raw.SetJSON("m", nlohmann::json("text again"));
  EXPECT_EQ(raw.FindText("m"), "text again") << "a JSON string is stored as text";
  EXPECT_EQ(raw.ToJSON(), R"({"b":true,"c":"4","m":"text again","z":-3})");
}

TEST(RawDataTest, EscapesKeysAndValuesLikeTheEncoder) {
  RawData raw;
  raw.Set("<k>", "a&b\xff");
  raw.SetJSON("n", nlohmann::json{{"x", "<"}});
  EXPECT_EQ(raw.ToJSON(/*escape_html=*/true),
            R"({"\u003ck\u003e":"a\u0026b\ufffd","n":{"x":"\u003c"}})");
}

// f is the largest 64-bit unsigned value: it must keep all its digits in JSON although Int cannot
// return it.
TEST(RawDataTest, DecodesOnlyObjectsAndRoundTrips) {
  auto obj = nlohmann::json::parse(
      R"({"b":[1,2],"a":"x","c":{"d":null},"e":1.5,"f":18446744073709551615})");
  auto raw = RawData::FromJSON(obj);
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  EXPECT_EQ(raw->ToJSON(),
            R"({"a":"x","b":[1,2],"c":{"d":null},"e":1.5,"f":18446744073709551615})");
  EXPECT_EQ(raw->ToJSONValue(), obj);
  EXPECT_FALSE(raw->Int("f")) << "beyond int64";
  RawData copy = *raw;
  EXPECT_EQ(copy, *raw);
  // If the two shared their bytes, this write would change both and they would still compare
  // equal.
  copy.Set("a", "y");
  EXPECT_FALSE(copy == *raw);
  EXPECT_FALSE(RawData::FromJSON(nlohmann::json::array()).ok());
}

// Whatever sequence of writes, replacements and removals, the dictionary holds what a plain
// sorted map would: its members live in one block that grows and is repacked as they change.
TEST(RawDataTest, AnySequenceOfChangesMatchesASortedMap) {
  // A fixed seed makes the run repeatable, so the step number in a failure message is enough to
  // find the case.
  std::mt19937 rng(7);
  RawData raw;
  std::map<std::string, nlohmann::json> want;
  // The keys include the empty one and one whose first byte is above 127, which sorts after z as
  // both sides compare bytes as unsigned.
  const std::string keys[] = {"a", "channel", "command_line", "image", "z", "zz", "ü", ""};
  for (int step = 0; step < 5000; step++) {
    const std::string& key = keys[rng() % std::size(keys)];
    switch (rng() % 6) {
      case 0:
      case 1: {
        // Lengths run from 0 to 39, so replacements are sometimes shorter than the old text
        // (written in place) and sometimes longer (stored anew).
        std::string text(rng() % 40, static_cast<char>('a' + rng() % 26));
        raw.Set(key, text);
        want[key] = text;
        break;
      }
      case 2:
        raw.SetInt(key, static_cast<int64_t>(rng()));
        // The value is read back from the dictionary because calling rng() again would give
        // another number.
        want[key] = raw.Int(key).value();
        break;
      case 3:
        raw.SetJSON(key, nlohmann::json{{"n", step}});
        want[key] = nlohmann::json{{"n", step}};
        break;
      case 4:
        EXPECT_EQ(raw.Erase(key), want.erase(key) == 1);
        break;
      case 5: {
        // A value taken from the dictionary itself, written back under another key.
        const std::string& from = keys[rng() % std::size(keys)];
        if (auto text = raw.FindText(from)) {
          // The expected text is copied before the write: Set may move or overwrite the bytes that
          // text points to.
          std::string copy(*text);
          raw.Set(key, *text);
          want[key] = copy;
        }
        break;
      }
    }
    ASSERT_EQ(raw.size(), want.size()) << "step " << step;
  }
  nlohmann::json obj(want);
  EXPECT_EQ(raw.ToJSONValue(), obj);
  EXPECT_EQ(raw.ToJSON(), obj.dump());
  RawData copy = raw;
  RawData moved = std::move(copy);
  EXPECT_EQ(moved, raw);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from dictionary is empty
}

// Room is asked for three members and 20 bytes; a and b take 13 of them, and the 45-byte text of c
// goes past that figure.
TEST(RawDataTest, ReservedRoomIsFilledInOrderAndReplacedInPlace) {
  RawData raw;
  raw.Reserve(3, 20);
  raw.Set("a", "0123456789");
  raw.Set("b", "x");
  raw.Set("a", "short");
  raw.Set("a", "");
  raw.Set("c", "a longer text than the room that was reserved");
  EXPECT_EQ(raw.ToJSON(),
            R"({"a":"","b":"x","c":"a longer text than the room that was reserved"})");
  // The argument points into the dictionary being changed, so the write must still read it
  // correctly if the block moves.
  raw.Set("b", raw.Text("c"));
  EXPECT_EQ(raw.Text("b"), raw.Text("c"));
}

// Small dictionaries live inside the object and large ones in a block of their own; either way
// they survive moves and copies, and keys read through their slot or by search alike.
TEST(RawDataTest, SmallAndLargeDictionariesMoveAndCopy) {
  std::vector<RawData> all;
  // Two known keys are added to each count, giving 3, 4, 5 and 302 members; the last is past 255,
  // where slots stop being used and the known keys are found by search.
  for (int n : {1, 2, 3, 300}) {
    RawData raw;
    for (int i = 0; i < n; i++) {
      // Starting at 1000 keeps the numbers four digits wide, so the keys sort in the order they
      // are written.
      raw.Set("k" + std::to_string(1000 + i), "v" + std::to_string(i));
    }
    raw.Set(raw::kEventID, "4624");
    // channel sorts before the k keys, so this insertion moves them, and any slot recorded behind
    // it must follow.
    raw.Set(raw::kChannel, "Security");
    all.push_back(std::move(raw));  // the vector moves them again as it grows
  }
  for (const RawData& raw : all) {
    const RawData copy = raw;
    for (const RawData* r : {&raw, &copy}) {
      EXPECT_EQ(r->Text(raw::kEventID), "4624");
      EXPECT_EQ(r->Text("channel"), "Security");
      EXPECT_EQ(r->Text("k1000"), "v0");
      EXPECT_FALSE(r->Has(raw::kCommandLine));
    }
  }
  RawData& big = all.back();
  EXPECT_EQ(big.size(), 302u);
  EXPECT_EQ(big.Text("k1299"), "v299");
  EXPECT_TRUE(big.Erase(raw::kChannel));
  EXPECT_FALSE(big.Has(raw::kChannel));
  EXPECT_EQ(big.Text(raw::kEventID), "4624");
  big.Set(raw::kCommandLine, "cmd");
  EXPECT_EQ(big.Text(raw::kCommandLine), "cmd");
}

}  // namespace
}  // namespace corvane::model
