#include "internal/sender/sender.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/base/taskgroup.h"
#include "internal/base/timefmt.h"
#include "internal/netinfo/netinfo.h"
#include "internal/platform/fake/fake_netif.h"
#include "internal/testing/gateway_harness.h"
#include "internal/testing/log_fields.h"
#include "internal/testing/testing.h"
#include "internal/version/version.h"

namespace corvane::sender {
namespace {

using namespace std::chrono_literals;
using gatewaysrv::Fault;
using gatewaysrv::kHealthCheck;
using gatewaysrv::kSendLogs;
using testing::GatewayOptions;
using testing::LogCapture;
using testing::LogField;
using testing::TestGateway;

// The records' own time: nothing here depends on it.
constexpr base::Time kRecordTime{std::chrono::seconds(1'767'225'600)};

base::Time at(int64_t ns_after_base) {
  using namespace std::chrono;
  return time_point_cast<nanoseconds>(sys_days(year(2026) / 3 / 1)) + 9h + 15min + 30s +
         nanoseconds(ns_after_base);
}

// Records every back-off wait and lets it pass at once, moving its own time on.
class InstantClock final : public base::Clock {
 public:
  base::Time Now() const override {
    base::MutexLock lock(mu_);
    return now_;
  }
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    base::MutexLock lock(mu_);
    sleeps_.push_back(d);
    now_ += d;
    return !ctx.Done();
  }
  std::vector<base::Duration> Sleeps() const {
    base::MutexLock lock(mu_);
    return sleeps_;
  }

 private:
  mutable base::Mutex mu_;
  mutable base::Time now_ GUARDED_BY(mu_) = at(0);
  mutable std::vector<base::Duration> sleeps_ GUARDED_BY(mu_);
};

// A loopback port where nothing listens (it was free a moment ago).
int closedPort() {
  TestGateway g;
  int port = g.Port();
  g.Stop();
  return port;
}

model::Log record(std::string message) {
  model::Log l =
      model::New(kRecordTime, "sysmon", "process_create", "process", "high", std::move(message));
  l.Timestamp = at(123456789);
  return l;
}

std::vector<model::Log> records(size_t n) {
  std::vector<model::Log> out;
  for (size_t i = 0; i < n; i++) {
    out.push_back(record("m" + std::to_string(i + 1)));
  }
  return out;
}

class SenderTest : public ::testing::Test {
 protected:
  static config::Config cfg(std::string tls = "insecure") {
    config::Config c;
    c.TLSCACert = std::move(tls);
    c.APIKey = "k";
    c.MaxRetries = 3;
    c.RetryBackoffS = 2.0;
    c.TimeoutSeconds = 10.0;
    return c;
  }

  // Candidates in the given order (priorities 10, 20, 30 ...).
  std::shared_ptr<gateway::Selector> selectorFor(std::vector<gateway::Endpoint> eps) {
    for (size_t i = 0; i < eps.size(); i++) {
      eps[i].Priority = static_cast<int>(10 * (i + 1));
    }
    return gateway::NewSelector({.Fallback = std::move(eps), .Logger = log_.logger()}, clock_);
  }
  static gateway::Endpoint ep(const TestGateway& g) { return {"127.0.0.1", g.Port(), 0, 0}; }
  static gateway::Endpoint ep(int port) { return {"127.0.0.1", port, 0, 0}; }

  std::unique_ptr<Sender> sender(config::Config c,
                                 std::shared_ptr<gateway::Selector> sel,
                                 const base::Clock* clock = nullptr) {
    return std::make_unique<Sender>(std::move(c),
                                    "agent-1",
                                    std::move(sel),
                                    log_.logger().With({{"component", "sender"}}),
                                    clock != nullptr ? *clock : clock_);
  }
  std::unique_ptr<Sender> sender(config::Config c, const TestGateway& g) {
    return sender(std::move(c), selectorFor({ep(g)}));
  }

  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& l : testing::WithMessage(log_, "error gRPC")) {
      out.push_back(LogField(l, "code"));
    }
    return out;
  }

  base::Context ctx_;
  InstantClock clock_;
  LogCapture log_;
};

// ---------------------------------------------------------------------------------------------
// What a batch carries.

TEST_F(SenderTest, DeliversEveryFieldOfEachRecord) {
  TestGateway gw;
  auto s = sender(cfg(), gw);
  s->SetHostInfo([] { return HostInfo{"10.0.0.2", "203.0.113.9", "aa:bb:cc:dd:ee:ff"}; });
  s->SetRulesInfo([] { return RulesInfo{"owner/rules", "2024.11"}; });

  model::Log full = record("procés <sospitós> & co");
  full.HostName = "pc1";
  full.OS = "windows";
  full.IOA = "encoded_powershell";
  full.IOASeverity = "high";
  full.IOAs = {
      {.Type = "encoded_powershell", .Severity = "high", .Mitre = "T1059", .Pattern = "<a&b>"},
      {.Type = "port_scan", .Severity = "medium", .Ports = 12}};
  full.ProcessName = "powershell.exe";
  full.ProcessPID = "4242";
  full.UserName = "CORP\\anna";
  full.NetworkSrcIP = "10.0.0.2";
  full.NetworkDstIP = "198.51.100.7";
  full.NetworkPort = 443;
  model::EnsureRawData(full) = {{"zeta", 1}, {"alpha", "<x>&"}, {"nested", {{"b", 2}, {"a", 1}}}};
  model::Log own_agent = record("sense dades");
  own_agent.AgentID = "agent-7";
  model::Log empty_raw = record("dades buides");
  model::EnsureRawData(empty_raw);

  ASSERT_TRUE(s->SendBatch(ctx_, std::vector<model::Log>{full, own_agent, empty_raw}));

  auto entries = gw.Entries();
  ASSERT_EQ(entries.size(), 3u);
  const auto& e = entries[0].Entry;
  EXPECT_EQ(e.timestamp(), "2026-03-01T09:15:30.123456789Z");
  EXPECT_EQ(e.agent_id(), "agent-1");
  EXPECT_EQ(e.host_name(), "pc1");
  EXPECT_EQ(e.os(), "windows");
  EXPECT_EQ(e.source(), "sysmon");
  EXPECT_EQ(e.event_type(), "process_create");
  EXPECT_EQ(e.event_category(), "process");
  EXPECT_EQ(e.severity(), "high");
  EXPECT_EQ(e.message(), "procés <sospitós> & co");
  EXPECT_EQ(e.ioa(), "encoded_powershell");
  EXPECT_EQ(e.ioa_severity(), "high");
  EXPECT_EQ(e.process_name(), "powershell.exe");
  EXPECT_EQ(e.process_pid(), "4242");
  EXPECT_EQ(e.user_name(), "CORP\\anna");
  EXPECT_EQ(e.network_src_ip(), "10.0.0.2");
  EXPECT_EQ(e.network_dst_ip(), "198.51.100.7");
  EXPECT_EQ(e.network_port(), 443);
  EXPECT_EQ(e.raw_data_json(),
            R"({"alpha":"\u003cx\u003e\u0026","nested":{"a":1,"b":2},"zeta":1})");
  ASSERT_EQ(e.ioas_json_size(), 2);
  EXPECT_EQ(
      e.ioas_json(0),
      R"({"type":"encoded_powershell","severity":"high","mitre":"T1059","pattern":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(e.ioas_json(1), R"({"type":"port_scan","severity":"medium","ports":12})");
  EXPECT_EQ(e.host_private_ip(), "10.0.0.2");
  EXPECT_EQ(e.host_public_ip(), "203.0.113.9");
  EXPECT_EQ(e.host_mac(), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(e.agent_version(), "2.28.0");
  EXPECT_EQ(e.rules_repo(), "owner/rules");
  EXPECT_EQ(e.rules_version(), "2024.11");

  const std::string& batch_id = entries[0].BatchID;
  EXPECT_TRUE(std::regex_match(
      batch_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << batch_id;
  EXPECT_EQ(entries[0].BatchAgentID, "agent-1");
  EXPECT_EQ(entries[0].SentAt, 1772356530000);  // the clock's time in Unix milliseconds

  const auto& no_raw = entries[1].Entry;
  EXPECT_EQ(no_raw.agent_id(), "agent-7");
  EXPECT_EQ(no_raw.raw_data_json(), "null");
  EXPECT_EQ(no_raw.ioas_json_size(), 0);
  EXPECT_EQ(no_raw.network_port(), 0);
  EXPECT_EQ(no_raw.host_mac(), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(entries[2].Entry.raw_data_json(), "{}");

  for (size_t i = 0; i < entries.size(); i++) {
    EXPECT_EQ(entries[i].BatchID, batch_id);
    EXPECT_EQ(entries[i].Entry.event_id(), batch_id + "-00000" + std::to_string(i + 1));
    EXPECT_EQ(entries[i].Entry.event_total(), 3);
  }

  auto accepted = testing::WithMessage(log_, "batch acceptat");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(LogField(accepted[0], "level"), "INFO");
  EXPECT_EQ(LogField(accepted[0], "component"), "sender");
  EXPECT_EQ(LogField(accepted[0], "logs"), "3");
  EXPECT_EQ(LogField(accepted[0], "endpoint"), gw.Address());
  auto connected = testing::WithMessage(log_, "connectat al gateway");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(LogField(connected[0], "endpoint"), gw.Address());
  EXPECT_EQ(LogField(connected[0], "tls"), "insecure");
  auto plain = testing::WithMessage(log_, "gRPC SENSE TLS (mode dev explícit)");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(LogField(plain[0], "level"), "WARN");
  EXPECT_EQ(LogField(plain[0], "endpoint"), "127.0.0.1");
}

// What the gateway stores decodes into a record's raw data and encodes back to the same bytes,
// texts with markup and characters beyond ASCII, numbers and nested values alike.
TEST_F(SenderTest, StoredRawDataDecodesAndEncodesToTheSameBytes) {
  TestGateway gw;
  auto s = sender(cfg(), gw);
  model::Log log = record("dades");
  model::EnsureRawData(log) = {{"command_line", "cmd /c \"a <b> & c\" é 😀"},
                               {"event_id", "1"},
                               {"ancestry", {"C:\\a.exe", "C:\\b.exe"}},
                               {"n", -7},
                               {"big", 18446744073709551615ULL},
                               {"f", 1.5},
                               {"nested", {{"z", nullptr}, {"a", {true, false}}}}};
  ASSERT_TRUE(s->SendBatch(ctx_, std::vector<model::Log>{log}));
  auto entries = gw.Entries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string& stored = entries[0].Entry.raw_data_json();
  auto decoded = model::RawData::FromJSON(nlohmann::json::parse(stored));
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(decoded->ToJSON(/*escape_html=*/true), stored);
  EXPECT_EQ(*decoded, *log.RawData);
}

TEST_F(SenderTest, NumbersRecordsInTheirOrder) {
  TestGateway gw;
  auto s = sender(cfg(), gw);
  ASSERT_TRUE(s->SendBatch(ctx_, records(12)));
  auto entries = gw.Entries();
  ASSERT_EQ(entries.size(), 12u);
  EXPECT_EQ(entries[9].Entry.message(), "m10");
  EXPECT_EQ(entries[9].Entry.event_id(), entries[9].BatchID + "-000010");
  for (const auto& e : entries) {
    EXPECT_EQ(e.Entry.event_total(), 12);
  }

  // Every batch gets its own identifier.
  ASSERT_TRUE(s->SendBatch(ctx_, records(1)));
  EXPECT_NE(gw.Entries().back().BatchID, entries[0].BatchID);
}

TEST_F(SenderTest, CutsMessagesAt4096BytesOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string message;
    std::string want;
  };
  std::string a4095(4095, 'a');
  std::string a4094(4094, 'a');
  std::vector<Case> cases = {
      {"ascii", std::string(5000, 'x'), std::string(4096, 'x')},
      {"two-byte char across the limit", a4095 + "é" + "bbb", a4095},
      {"three-byte char across the limit", a4094 + "€" + "bbb", a4094},
      {"char ending at the limit", a4094 + "é" + "bbb", a4094 + "é"},
      {"exactly the limit", std::string(4096, 'y'), std::string(4096, 'y')},
      {"invalid UTF-8 repaired",
       "ab\xff"
       "c",
       "ab\xef\xbf\xbd"
       "c"},
  };
  std::vector<model::Log> logs;
  for (const auto& c : cases) {
    logs.push_back(record(c.message));
  }
  TestGateway gw;
  auto s = sender(cfg(), gw);
  ASSERT_TRUE(s->SendBatch(ctx_, logs));
  auto entries = gw.Entries();
  ASSERT_EQ(entries.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(entries[i].Entry.message(), cases[i].want) << cases[i].name;
  }
}

TEST_F(SenderTest, InvalidUTF8InOtherFieldsDoesNotLoseTheBatch) {
  TestGateway gw;
  auto s = sender(cfg(), gw);
  model::Log l = record("ok");
  l.ProcessName = "m\xe9s.exe";  // Latin-1 from an old event
  model::EnsureRawData(l).Set("path", "C:\\x\xff");
  ASSERT_TRUE(s->SendBatch(ctx_, std::vector<model::Log>{l}));
  auto entries = gw.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Entry.process_name(), "m\xef\xbf\xbds.exe");
  EXPECT_EQ(entries[0].Entry.raw_data_json(), R"({"path":"C:\\x\ufffd"})");
}

TEST(BuildBatchTest, RawDataEncoding) {
  struct Case {
    std::string name;
    nlohmann::json raw;
    std::string want;
  };
  std::vector<Case> cases = {
      {"sorted keys, byte order", {{"b", 1}, {"a", 2}, {"B", 3}}, R"({"B":3,"a":2,"b":1})"},
      {"escapes", {{"q", "a\"b\\c\n\t\x01<>&"}}, R"({"q":"a\"b\\c\n\t\u0001\u003c\u003e\u0026"})"},
      {"non-ASCII kept", {{"é", "ñ€"}}, "{\"é\":\"ñ€\"}"},
      {"line separators escaped", {{"s", "a\u2028b\u2029"}}, R"({"s":"a\u2028b\u2029"})"},
      {"nested values",
       {{"n", {1, -2, 3.5, true, nullptr, "x", {{"k", "v"}}}}, {"u", 18446744073709551615u}},
       R"({"n":[1,-2,3.5,true,null,"x",{"k":"v"}],"u":18446744073709551615})"},
  };
  std::vector<model::Log> logs;
  for (const auto& c : cases) {
    model::Log l = record(c.name);
    l.RawData = std::make_shared<model::RawData>(*model::RawData::FromJSON(c.raw));
    logs.push_back(std::move(l));
  }
  google::protobuf::Arena arena;
  InstantClock clock;
  auto batch = BuildBatch(arena, logs, {"agent-1", {}, {}}, clock);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ((*batch)->logs_size(), static_cast<int>(cases.size()));
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ((*batch)->logs(static_cast<int>(i)).raw_data_json(), cases[i].want) << cases[i].name;
  }
}

// A varied corpus of records, deterministic, so that the entries built from it can be compared
// with the ones of the golden file: texts with escapes, control characters, multi-byte and broken
// UTF-8, messages around the cut, instants before and after 1970, ports at their limits,
// indicators, and raw data of every JSON kind, nested.
struct CorpusBatch {
  BatchContext context;
  std::vector<model::Log> logs;
};

std::vector<CorpusBatch> variedCorpus() {
  testing::SeededRandom rnd(0xba7c'4c0d'2026'0301);
  auto next = [&rnd](size_t n) { return rnd.Below(n); };
  auto pick = [&rnd](const auto& list) { return rnd.Pick(list); };

  std::string every_ascii;
  for (int c = 1; c < 0x80; c++) {
    every_ascii.push_back(static_cast<char>(c));
  }
  const std::string texts[] = {
      "",
      "plain",
      "C:\\Windows\\System32\\cmd.exe",
      "\"C:\\Program Files\\App\\app.exe\" --background",
      "<script>a && b</script>",
      "tab\there\r\nnew line",
      "procés sospitós 中 \xF0\x9F\x98\x80",
      "a\u2028b\u2029c",
      "bad \xff byte",
      "cut \xe2\x82",
      "\xc0\xaf overlong, \xed\xa0\x80 surrogate, \xf4\x90\x80\x80 too high",
      "\x01\x02\x1f\x7f controls",
      every_ascii,
      "12345",
      "S-1-5-21-3623811015-3361044348-30300820-1013"};
  const std::string keys[] = {"image",
                              "CommandLine",
                              "event_id",
                              "",
                              "é",
                              "b\xff",
                              "a\"b",
                              "<k>",
                              "Z",
                              "z",
                              "zz",
                              "key with spaces",
                              "\x01"};
  std::function<nlohmann::json(int)> value = [&](int depth) -> nlohmann::json {
    switch (next(depth > 0 ? 9 : 7)) {
      case 0:
        return static_cast<int64_t>(next(2'000'001)) - 1'000'000;
      case 1: {
        const uint64_t big[] = {0, 1, 4294967296u, std::numeric_limits<uint64_t>::max()};
        return pick(big);
      }
      case 2: {
        const double reals[] = {0.1,
                                -2.5,
                                3.0,
                                1e300,
                                1e-7,
                                -0.0,
                                123456.789,
                                std::numeric_limits<double>::quiet_NaN()};
        return pick(reals);
      }
      case 3:
        return next(2) == 0;
      case 4:
        return nullptr;
      case 7: {
        nlohmann::json a = nlohmann::json::array();
        for (size_t n = next(4); n > 0; n--) {
          a.push_back(value(depth - 1));
        }
        return a;
      }
      case 8: {
        nlohmann::json o = nlohmann::json::object();
        for (size_t n = next(4); n > 0; n--) {
          std::string k = pick(keys);
          o[k] = value(depth - 1);
        }
        return o;
      }
      default:
        return pick(texts);
    }
  };

  std::string long_message;
  for (int i = 0; i < 1400; i++) {
    long_message += i % 3 == 0 ? "€" : "é";
  }
  const std::string messages[] = {"",
                                  "m",
                                  std::string(5000, 'x'),
                                  std::string(4096, 'y'),
                                  std::string(4095, 'a') + "é" + "bbb",
                                  long_message,
                                  "invalid \xff at the start " + std::string(4100, 'q')};
  const int32_t ports[] = {
      0, 443, -1, 65535, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};
  using namespace std::chrono;
  const base::Time instants[] = {at(0),
                                 at(123456789),
                                 at(100000000),
                                 at(1),
                                 base::Time(),
                                 base::Time() - nanoseconds(500'000'001),
                                 base::Time(seconds(4102444799)) + nanoseconds(999'999'999)};
  auto text = [&]() { return next(3) == 0 ? std::string() : pick(texts); };

  std::vector<CorpusBatch> out;
  for (size_t b = 0; b < 8; b++) {
    CorpusBatch batch;
    batch.context = {
        next(4) == 0 ? "agent-\xff" : "agent-1", {text(), text(), text()}, {text(), text()}};
    for (size_t n = b == 0 ? 0 : next(40) + 1; n > 0; n--) {
      std::string message = next(15) == 0 ? pick(messages) : pick(texts);
      model::Log l = model::New(kRecordTime, "", "", "", "", std::move(message));
      l.Source = text();  // one draw per statement: argument order must not change the corpus
      l.EventType = text();
      l.EventCategory = text();
      l.Severity = text();
      l.Timestamp = pick(instants);
      l.AgentID = next(3) == 0 ? pick(texts) : std::string();
      l.HostName = text();
      l.OS = text();
      l.IOA = text();
      l.IOASeverity = text();
      l.ProcessName = text();
      l.ProcessPID = text();
      l.UserName = text();
      l.NetworkSrcIP = text();
      l.NetworkDstIP = text();
      l.NetworkPort = pick(ports);
      for (size_t i = next(4); i > 0 && next(2) == 0; i--) {
        model::IOA ioa;
        ioa.Type = text();
        ioa.Severity = text();
        ioa.Mitre = text();
        ioa.Pattern = text();
        ioa.Tool = text();
        ioa.Agent = text();
        ioa.Port = pick(ports);
        ioa.Ports = static_cast<int64_t>(next(100));
        ioa.Time = text();
        l.IOAs.push_back(std::move(ioa));
      }
      switch (next(5)) {
        case 0:
          break;  // no raw data
        case 1:
          model::EnsureRawData(l);
          break;
        case 2:
          if (nlohmann::json v = value(3); v.is_object()) {
            l.RawData = std::make_shared<model::RawData>(*model::RawData::FromJSON(v));
          }
          break;
        default: {
          auto& raw = model::EnsureRawData(l);
          for (size_t k = next(14); k > 0; k--) {
            std::string key = pick(keys);
            raw.SetJSON(key, value(2));
          }
        }
      }
      batch.logs.push_back(std::move(l));
    }
    out.push_back(std::move(batch));
  }
  return out;
}

// A message's set fields in field order as a JSON object, the batch id replaced by "<batch>".
std::string describe(const google::protobuf::Message& m, const std::string& batch_id) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::string out = "{";
  auto put = [&](std::string text) {
    if (!batch_id.empty()) {
      for (size_t p = text.find(batch_id); p != std::string::npos; p = text.find(batch_id, p)) {
        text.replace(p, batch_id.size(), "<batch>");
      }
    }
    base::json::AppendQuoted(out, text, false);
  };
  const auto* refl = m.GetReflection();
  for (const auto* f : fields) {
    if (out.size() > 1) {
      out.push_back(',');
    }
    out += "\"" + f->name() + "\":";
    if (f->is_repeated() && f->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
      out.push_back('[');
      for (int i = 0; i < refl->FieldSize(m, f); i++) {
        if (i > 0) {
          out.push_back(',');
        }
        put(refl->GetRepeatedString(m, f, i));
      }
      out.push_back(']');
    } else if (f->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
      put(refl->GetString(m, f));
    } else if (f->type() == google::protobuf::FieldDescriptor::TYPE_INT32) {
      out += std::to_string(refl->GetInt32(m, f));
    } else if (f->type() == google::protobuf::FieldDescriptor::TYPE_INT64) {
      out += std::to_string(refl->GetInt64(m, f));
    } else if (f->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
      out += std::to_string(refl->FieldSize(m, f));  // the entries follow on their own lines
    }
  }
  return out + "}";
}

TEST(BuildBatchTest, VariedCorpusGivesTheGoldenEntries) {
  const std::filesystem::path golden =
      std::filesystem::path(CORVANE_SENDER_TESTDATA) / "batch_corpus.golden";
  InstantClock clock;
  std::vector<std::string> got;
  for (const CorpusBatch& b : variedCorpus()) {
    google::protobuf::Arena arena;
    auto batch = BuildBatch(arena, b.logs, b.context, clock);
    ASSERT_TRUE(batch.ok());
    const std::string id = (*batch)->batch_id();
    got.push_back(describe(**batch, id));
    for (const auto& e : (*batch)->logs()) {
      got.push_back(describe(e, id));
    }
  }

  if (testing::WriteGoldenIfAsked(golden, got)) {
    GTEST_SKIP() << "wrote " << golden;
  }
  std::vector<std::string> want = testing::ReadGolden(golden);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
  }
}

// "\xHH" escapes of a table cell as the bytes they stand for.
std::string unescapeBytes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s.substr(i, 2) == "\\x" && i + 3 < s.size() &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2])) != 0 &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3])) != 0) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The table written and checked by hand beside the golden file: one row per rule, each the
// smallest record that shows it and what its entry must hold.
TEST(BuildBatchTest, HandCheckedRuleTable) {
  const std::filesystem::path table =
      std::filesystem::path(CORVANE_SENDER_TESTDATA) / "batch_rules.md";
  auto rows = testing::ReadTableRows(table);
  ASSERT_FALSE(rows.empty()) << table;
  InstantClock clock;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u) << "a row of " << row.size() << " cells in " << table;
    SCOPED_TRACE(row[0]);
    model::Log l = model::New(kRecordTime, "", "", "", "", "");
    l.Timestamp = *base::ParseRFC3339("2026-03-01T09:15:30Z");
    const std::map<std::string, std::string*> texts = {
        {"agent_id", &l.AgentID},
        {"host_name", &l.HostName},
        {"os", &l.OS},
        {"source", &l.Source},
        {"event_type", &l.EventType},
        {"event_category", &l.EventCategory},
        {"severity", &l.Severity},
        {"message", &l.Message},
        {"ioa", &l.IOA},
        {"ioa_severity", &l.IOASeverity},
        {"process_name", &l.ProcessName},
        {"process_pid", &l.ProcessPID},
        {"user_name", &l.UserName},
        {"network_src_ip", &l.NetworkSrcIP},
        {"network_dst_ip", &l.NetworkDstIP},
    };
    for (const std::string& item : testing::TableItems(row[1])) {
      auto [field, value] = testing::TableItemPair(item);
      value = unescapeBytes(value);
      if (auto it = texts.find(field); it != texts.end()) {
        *it->second = value;
      } else if (field == "timestamp") {
        l.Timestamp = base::ParseRFC3339(value).value();
      } else if (field == "network_port") {
        l.NetworkPort = std::stoi(value);
      } else if (field == "raw") {
        model::EnsureRawData(l) = model::RawData::FromJSON(nlohmann::json::parse(value)).value();
      } else if (field == "indicator") {
        size_t slash = value.find('/');
        l.IOAs.push_back(
            model::IOA{.Type = value.substr(0, slash), .Severity = value.substr(slash + 1)});
      } else {
        FAIL() << "unknown record field " << field;
      }
    }
    BatchContext bc{"CRV-sender", {}, {}};
    for (const std::string& item : testing::TableItems(row[2])) {
      auto [what, value] = testing::TableItemPair(item);
      std::vector<std::string> parts;
      for (size_t start = 0;;) {
        size_t comma = value.find(',', start);
        parts.push_back(value.substr(start, comma - start));
        if (comma == std::string::npos) {
          break;
        }
        start = comma + 1;
      }
      if (what == "agent") {
        bc.AgentID = value;
      } else if (what == "host" && parts.size() == 3) {
        bc.Host = {parts[0], parts[1], parts[2]};
      } else if (what == "rules" && parts.size() == 2) {
        bc.Rules = {parts[0], parts[1]};
      } else {
        FAIL() << "unknown sender item " << item;
      }
    }

    google::protobuf::Arena arena;
    auto batch = BuildBatch(arena, std::vector<model::Log>{l}, bc, clock);
    ASSERT_TRUE(batch.ok());
    ASSERT_EQ((*batch)->logs_size(), 1);
    const zoze::logs::v1::LogEntry& entry = (*batch)->logs(0);
    const auto* desc = entry.GetDescriptor();
    const auto* refl = entry.GetReflection();
    for (const std::string& item : testing::TableItems(row[3])) {
      auto [field, want] = testing::TableItemPair(item);
      for (size_t p = want.find("<batch>"); p != std::string::npos; p = want.find("<batch>")) {
        want.replace(p, 7, (*batch)->batch_id());
      }
      bool bytes = field.ends_with(".bytes");
      if (bytes) {
        field.resize(field.size() - 6);
      }
      int index = -1;
      if (size_t dot = field.find('.'); dot != std::string::npos) {
        index = std::stoi(field.substr(dot + 1));
        field.resize(dot);
      }
      const google::protobuf::FieldDescriptor* f = desc->FindFieldByName(field);
      ASSERT_NE(f, nullptr) << "no entry field " << field;
      std::string got;
      if (f->is_repeated()) {
        ASSERT_LT(index, refl->FieldSize(entry, f)) << field;
        got = refl->GetRepeatedString(entry, f, index);
      } else if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT32) {
        got = std::to_string(refl->GetInt32(entry, f));
      } else {
        got = refl->GetString(entry, f);
      }
      EXPECT_EQ(bytes ? std::to_string(got.size()) : got, want) << field;
    }
  }
}

// The batch is written in its wire form directly; its bytes must be exactly what the protocol
// library writes for the same message (field order, zero values left out, minimal lengths),
// including entries and raw data whose lengths take one, three or four bytes.
TEST(EncodeBatchTest, WritesWhatTheProtocolLibraryWrites) {
  std::vector<CorpusBatch> batches = variedCorpus();
  CorpusBatch sizes;
  for (size_t blob : {0, 100, 20'000, 300'000, 2'200'000}) {
    model::Log l = model::New(kRecordTime, "", "", "", "", "");
    l.Timestamp = at(0);
    if (blob > 0) {
      model::EnsureRawData(l).SetJSON("blob", std::string(blob, 'z'));
    }
    sizes.logs.push_back(std::move(l));
  }
  batches.push_back(std::move(sizes));
  InstantClock clock;
  for (const CorpusBatch& b : batches) {
    auto encoded = EncodeBatch(b.logs, b.context, clock);
    ASSERT_TRUE(encoded.ok());
    std::string bytes(encoded->Bytes());
    zoze::logs::v1::LogBatch parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(parsed.logs_size(), static_cast<int>(b.logs.size()));
    EXPECT_TRUE(parsed.SerializeAsString() == bytes) << "a batch of " << b.logs.size();
  }
}

// ---------------------------------------------------------------------------------------------
// The encoder against a reference built with the protocol library's own setters.

// The raw data as the protocol wants it: keys sorted, texts quoted by the project's one JSON
// quoting rule (<, > and & escaped, bad UTF-8 as U+FFFD), numbers as the JSON library writes them.
void referenceJSON(std::string& out, const nlohmann::json& v) {
  if (v.is_object()) {
    out.push_back('{');
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it != v.begin()) {
        out.push_back(',');
      }
      base::json::AppendQuoted(out, it.key(), /*escape_html=*/true);
      out.push_back(':');
      referenceJSON(out, it.value());
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); i++) {
      if (i > 0) {
        out.push_back(',');
      }
      referenceJSON(out, v[i]);
    }
    out.push_back(']');
  } else if (v.is_string()) {
    base::json::AppendQuoted(out, v.get_ref<const std::string&>(), /*escape_html=*/true);
  } else {
    out += base::json::Dump(v);
  }
}

std::string referenceRawData(const model::Log& log) {
  if (!log.RawData) {
    return "null";
  }
  std::string out;
  referenceJSON(out, log.RawData->ToJSONValue());
  return out;
}

// The batch every rule of the protocol describes, each field filled by the plainest code that
// states its rule, and serialized by the library. The batch id and sent_at are the encoder's
// (random, and read from the clock).
zoze::logs::v1::LogBatch referenceBatch(std::span<const model::Log> logs,
                                        const BatchContext& bc,
                                        const std::string& batch_id,
                                        int64_t sent_at) {
  auto valid = [](const std::string& s) { return base::ToValidUTF8(s); };
  zoze::logs::v1::LogBatch batch;
  batch.set_batch_id(batch_id);
  batch.set_agent_id(valid(bc.AgentID));
  for (size_t i = 0; i < logs.size(); i++) {
    const model::Log& l = logs[i];
    zoze::logs::v1::LogEntry* e = batch.add_logs();
    e->set_timestamp(base::FormatRFC3339Nano(l.Timestamp));
    e->set_agent_id(l.AgentID.empty() ? valid(bc.AgentID) : valid(l.AgentID));
    e->set_host_name(valid(l.HostName));
    e->set_os(valid(l.OS));
    e->set_source(valid(l.Source));
    e->set_event_type(valid(l.EventType));
    e->set_event_category(valid(l.EventCategory));
    e->set_severity(valid(l.Severity));
    e->set_message(std::string(base::CutUTF8(valid(l.Message), kMaxMessageBytes)));
    e->set_ioa(valid(l.IOA));
    e->set_ioa_severity(valid(l.IOASeverity));
    e->set_process_name(valid(l.ProcessName));
    e->set_process_pid(valid(l.ProcessPID));
    e->set_user_name(valid(l.UserName));
    e->set_network_src_ip(valid(l.NetworkSrcIP));
    e->set_network_dst_ip(valid(l.NetworkDstIP));
    e->set_network_port(l.NetworkPort);
    e->set_raw_data_json(referenceRawData(l));
    for (const model::IOA& ioa : l.IOAs) {
      std::string json;
      model::AppendJSON(json, ioa, /*escape_html=*/true);
      e->add_ioas_json(json);
    }
    e->set_host_private_ip(valid(bc.Host.PrivateIP));
    e->set_host_public_ip(valid(bc.Host.PublicIP));
    e->set_host_mac(valid(bc.Host.MAC));
    e->set_agent_version(std::string(version::kVersion));
    e->set_rules_repo(valid(bc.Rules.Repo));
    e->set_rules_version(valid(bc.Rules.Version));
    e->set_event_id(fmt::format("{}-{:06}", batch_id, i + 1));
    e->set_event_total(static_cast<int32_t>(logs.size()));
  }
  batch.set_sent_at(sent_at);
  return batch;
}

// Where two messages first differ: "logs[3].host_mac: encoder \"\", reference \"00:1a...\"".
std::string firstDifference(const google::protobuf::Message& got,
                            const google::protobuf::Message& want,
                            const std::string& at = "") {
  const auto* d = want.GetDescriptor();
  const auto* r = want.GetReflection();
  auto text = [](std::string s) {
    if (s.size() > 60) {
      s = s.substr(0, 60) + "...";
    }
    std::string q;
    base::json::AppendQuoted(q, s, false);
    return q;
  };
  for (int i = 0; i < d->field_count(); i++) {
    const auto* f = d->field(i);
    const std::string name = at + f->name();
    if (f->is_repeated()) {
      int n = r->FieldSize(got, f);
      int m = r->FieldSize(want, f);
      for (int k = 0; k < std::min(n, m); k++) {
        std::string sub = name + "[" + std::to_string(k) + "]";
        if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
          std::string diff = firstDifference(
              r->GetRepeatedMessage(got, f, k), r->GetRepeatedMessage(want, f, k), sub + ".");
          if (!diff.empty()) {
            return diff;
          }
        } else if (r->GetRepeatedString(got, f, k) != r->GetRepeatedString(want, f, k)) {
          return sub + ": encoder " + text(r->GetRepeatedString(got, f, k)) + ", reference " +
                 text(r->GetRepeatedString(want, f, k));
        }
      }
      if (n != m) {
        return name + ": encoder " + std::to_string(n) + " elements, reference " +
               std::to_string(m);
      }
      continue;
    }
    std::string g;
    std::string w;
    switch (f->cpp_type()) {
      case google::protobuf::FieldDescriptor::CPPTYPE_STRING:
        g = text(r->GetString(got, f));
        w = text(r->GetString(want, f));
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT32:
        g = std::to_string(r->GetInt32(got, f));
        w = std::to_string(r->GetInt32(want, f));
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT64:
        g = std::to_string(r->GetInt64(got, f));
        w = std::to_string(r->GetInt64(want, f));
        break;
      default:
        break;
    }
    if (g != w) {
      return name + ": encoder " + g + ", reference " + w;
    }
  }
  return at.empty() ? "the same fields, in another order or encoding" : "";
}

// The encoder writes the very bytes the library writes for the reference batch, on the varied
// corpus: every field, in the library's order, with its zero value left out.
TEST(EncodeBatchTest, MatchesTheReferenceBuiltWithTheLibrarysSetters) {
  InstantClock clock;
  const int64_t sent_at =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  for (const CorpusBatch& b : variedCorpus()) {
    auto encoded = EncodeBatch(b.logs, b.context, clock);
    ASSERT_TRUE(encoded.ok());
    zoze::logs::v1::LogBatch parsed;
    ASSERT_TRUE(
        parsed.ParseFromArray(encoded->Bytes().data(), static_cast<int>(encoded->Bytes().size())));
    zoze::logs::v1::LogBatch want = referenceBatch(b.logs, b.context, parsed.batch_id(), sent_at);
    if (want.SerializeAsString() != encoded->Bytes()) {
      FAIL() << "the encoded batch of " << b.logs.size()
             << " records differs from the reference: " << firstDifference(parsed, want);
    }
  }
}

// A record with every field set, so that every field of the protocol has something to carry.
std::vector<model::Log> everyFieldSet() {
  model::Log l = model::New(kRecordTime, "src", "type", "cat", "high", "message");
  l.AgentID = "agent-own";
  l.HostName = "PC01";
  l.OS = "Windows";
  l.IOA = "ransomware";
  l.IOASeverity = "critical";
  l.ProcessName = "x.exe";
  l.ProcessPID = "42";
  l.UserName = "user";
  l.NetworkSrcIP = "10.0.0.1";
  l.NetworkDstIP = "10.0.0.2";
  l.NetworkPort = 443;
  l.IOAs.push_back(model::IOA{.Type = "ransomware", .Severity = "critical"});
  model::EnsureRawData(l).Set("k", "v");
  return {l};
}

// Looking at the protocol's own description: every field of LogBatch and LogEntry must be written
// by the encoder. A field added to the .proto and not to the encoder fails here, by name.
TEST(EncodeBatchTest, WritesEveryFieldTheProtocolDescribes) {
  InstantClock clock;
  std::vector<model::Log> logs = everyFieldSet();
  BatchContext bc{"agent-1", {"192.168.1.20", "203.0.113.7", "00:1a:2b:3c:4d:5e"}, {"repo", "v1"}};
  auto encoded = EncodeBatch(logs, bc, clock);
  ASSERT_TRUE(encoded.ok());
  zoze::logs::v1::LogBatch parsed;
  ASSERT_TRUE(
      parsed.ParseFromArray(encoded->Bytes().data(), static_cast<int>(encoded->Bytes().size())));
  ASSERT_EQ(parsed.logs_size(), 1);

  auto check = [](const google::protobuf::Message& m) {
    const google::protobuf::Descriptor* d = m.GetDescriptor();
    const google::protobuf::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); i++) {
      const google::protobuf::FieldDescriptor* f = d->field(i);
      bool set = f->is_repeated() ? r->FieldSize(m, f) > 0 : r->HasField(m, f);
      EXPECT_TRUE(set) << d->name() << "." << f->name() << " (field " << f->number()
                       << ") is never written by the encoder";
    }
    EXPECT_EQ(r->GetUnknownFields(m).field_count(), 0)
        << d->name() << ": the encoder writes field numbers the protocol does not have";
  };
  check(parsed);
  check(parsed.logs(0));
  // And the reference builder sets them all too, so the comparison above covers every field.
  check(referenceBatch(logs, bc, parsed.batch_id(), parsed.sent_at()));
  check(referenceBatch(logs, bc, parsed.batch_id(), parsed.sent_at()).logs(0));
}

// Raw-data texts are escaped word by word; every byte that needs an escape must be found
// wherever it stands in a text, and the texts around it kept, at every length.
TEST(EncodeBatchTest, EscapesEveryByteWhereverItStands) {
  const std::string specials[] = {
      "\"", "\\", "\n", "\t", "\x01", "\x1f", "<", ">", "&", "\x7f", "é", "\xff", "\u2028"};
  std::vector<model::Log> logs;
  std::vector<std::string> texts;
  for (size_t len = 0; len <= 40; len++) {
    for (size_t at = 0; at <= len; at++) {
      for (const std::string& special : specials) {
        std::string text;
        for (size_t i = 0; i < len; i++) {
          text.push_back(static_cast<char>('a' + i));
        }
        if (at < len) {
          text.replace(at, 1, special);
        }
        model::Log l = model::New(kRecordTime, "", "", "", "", "");
        model::EnsureRawData(l).SetJSON("k", text);
        logs.push_back(std::move(l));
        texts.push_back(std::move(text));
      }
    }
  }
  InstantClock clock;
  google::protobuf::Arena arena;
  auto batch = BuildBatch(arena, logs, {"agent-1", {}, {}}, clock);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ((*batch)->logs_size(), static_cast<int>(texts.size()));
  for (size_t i = 0; i < texts.size(); i++) {
    std::string want = "{\"k\":";
    base::json::AppendQuoted(want, texts[i], /*escape_html=*/true);
    want += "}";
    ASSERT_EQ((*batch)->logs(static_cast<int>(i)).raw_data_json(), want) << i;
  }
}

TEST_F(SenderTest, LargeBatchesUseTheRaisedMessageLimit) {
  // 500 records of 12 KiB raw data each: about 6 MB, over gRPC's default 4 MiB limit.
  std::vector<model::Log> logs = records(500);
  for (auto& l : logs) {
    model::EnsureRawData(l).SetJSON("blob", std::string(12 * 1024, 'z'));
  }
  TestGateway gw;
  auto s = sender(cfg(), gw);
  ASSERT_TRUE(s->SendBatch(ctx_, logs));
  EXPECT_EQ(gw.Entries().size(), 500u);
}

TEST_F(SenderTest, BatchOverTheCallLimitFailsAtOnceWithoutACall) {
  std::vector<model::Log> logs = records(1);
  model::EnsureRawData(logs[0]).SetJSON("blob", std::string(kMaxCallBytes, 'z'));
  TestGateway gw;
  auto s = sender(cfg(), gw);
  EXPECT_FALSE(s->SendBatch(ctx_, logs));
  EXPECT_EQ(gw.Calls(kSendLogs), 0);
  auto big = testing::WithMessage(log_, "batch massa gran per enviar-lo");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(LogField(big[0], "limit"), std::to_string(kMaxCallBytes));
  EXPECT_EQ(testing::WithMessage(log_, "batch perdut").size(), 0u) << "nothing was retried";
}

TEST_F(SenderTest, EmptyListSucceedsWithoutConnecting) {
  TestGateway gw;
  auto s = sender(cfg(), gw);
  EXPECT_TRUE(s->SendBatch(ctx_, {}));
  EXPECT_EQ(gw.Calls(kSendLogs), 0);
  EXPECT_FALSE(s->Current());
  EXPECT_EQ(testing::WithMessage(log_, "connectat al gateway").size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Retries, back-off and failover.

TEST_F(SenderTest, ZeroRetriesMakesNoCall) {
  TestGateway gw;
  config::Config c = cfg();
  c.MaxRetries = 0;
  auto s = sender(c, gw);
  EXPECT_FALSE(s->SendBatch(ctx_, records(2)));
  EXPECT_EQ(gw.Calls(kSendLogs), 0);
  auto lost = testing::WithMessage(log_, "batch perdut");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(LogField(lost[0], "level"), "ERROR");
  EXPECT_EQ(LogField(lost[0], "attempts"), "0");
  EXPECT_EQ(LogField(lost[0], "logs"), "2");
}

TEST_F(SenderTest, OtherErrorsAreRetriedOnTheSameGatewayWithDoublingBackoff) {
  TestGateway gw;
  TestGateway second;
  gw.SetFaults({Fault{.Code = grpc::StatusCode::INTERNAL}});
  auto s = sender(cfg(), selectorFor({ep(gw), ep(second)}));
  EXPECT_FALSE(s->SendBatch(ctx_, records(1)));

  EXPECT_EQ(gw.Calls(kSendLogs), 3);
  EXPECT_EQ(second.Calls(kSendLogs), 0);
  // The wait also follows the last attempt: 2 s, 4 s, 8 s, then the batch is lost.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<base::Duration>{2s, 4s, 8s}));
  auto errors = testing::WithMessage(log_, "error gRPC");
  ASSERT_EQ(errors.size(), 3u);
  for (size_t i = 0; i < errors.size(); i++) {
    EXPECT_EQ(LogField(errors[i], "level"), "WARN");
    EXPECT_EQ(LogField(errors[i], "code"), "Internal");
    EXPECT_EQ(LogField(errors[i], "attempt"), std::to_string(i + 1));
    EXPECT_EQ(LogField(errors[i], "details"), "fallada injectada");
  }
  auto lost = testing::WithMessage(log_, "batch perdut");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(LogField(lost[0], "attempts"), "3");
  EXPECT_EQ(LogField(lost[0], "logs"), "1");
}

TEST_F(SenderTest, TransientErrorIsRetriedWithTheSameBatch) {
  TestGateway gw;
  gw.SetFaults({Fault{.Code = grpc::StatusCode::RESOURCE_EXHAUSTED, .Count = 1}});
  auto s = sender(cfg(), gw);
  EXPECT_TRUE(s->SendBatch(ctx_, records(3)));
  EXPECT_EQ(gw.Calls(kSendLogs), 2);
  EXPECT_EQ(clock_.Sleeps(), std::vector<base::Duration>{2s});
  EXPECT_EQ(gw.Entries().size(), 3u);
  EXPECT_EQ(codes(), std::vector<std::string>{"ResourceExhausted"});
}

// A batch the gateway stored but answered after the time-out is sent again under the id it was
// given, which the gateway recognises: the records are stored once. Without an id, each call
// makes a new one.
TEST_F(SenderTest, ResendWithTheSameIdAfterALateAnswerIsStoredOnce) {
  TestGateway gw;
  // The late answer comes well after the time-out, and the time-out leaves a slow build (a
  // sanitizer's) ample room for the calls that are answered at once.
  gw.SetFaults({Fault{.Method = std::string(kSendLogs), .Count = 1, .LateAnswer = 5s}});
  config::Config c = cfg();
  c.MaxRetries = 1;
  c.TimeoutSeconds = 1;
  auto s = sender(c, gw);
  const std::string id = "5f0c6f8e-3b59-4c1e-9a57-2f8d9b7f4e21";
  EXPECT_FALSE(s->SendBatch(ctx_, records(3), id)) << "the answer came too late";
  EXPECT_EQ(codes(), std::vector<std::string>{"DeadlineExceeded"});
  ASSERT_TRUE(testing::WaitFor([&] { return gw.Entries().size() == 3; }));
  EXPECT_TRUE(s->SendBatch(ctx_, records(3), id));
  auto entries = gw.Entries();
  ASSERT_EQ(entries.size(), 3u) << "the resend is recognised and not stored again";
  for (const auto& e : entries) {
    EXPECT_EQ(e.BatchID, id);
    EXPECT_TRUE(e.Entry.event_id().starts_with(id + "-")) << e.Entry.event_id();
  }

  EXPECT_TRUE(s->SendBatch(ctx_, records(1)));
  EXPECT_TRUE(s->SendBatch(ctx_, records(1)));
  entries = gw.Entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_NE(entries[3].BatchID, entries[4].BatchID);
  EXPECT_NE(entries[3].BatchID, id);
}

TEST_F(SenderTest, BackoffWaitsInRealTime) {
  TestGateway gw;
  gw.SetFaults({Fault{.Code = grpc::StatusCode::ABORTED, .Count = 2}});
  config::Config c = cfg();
  c.RetryBackoffS = 0.02;
  auto s = sender(c, selectorFor({ep(gw)}), &base::SystemClock());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(s->SendBatch(ctx_, records(1)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);  // 20 ms, then 40 ms
  EXPECT_EQ(gw.Calls(kSendLogs), 3);
}

TEST_F(SenderTest, FailsOverAfterUnavailableAndStartsAgainAtTheFirst) {
  TestGateway first;
  TestGateway second;
  first.SetFaults({Fault{.Code = grpc::StatusCode::UNAVAILABLE}});
  auto s = sender(cfg(), selectorFor({ep(first), ep(second)}));

  EXPECT_TRUE(s->SendBatch(ctx_, records(1)));
  EXPECT_EQ(first.Calls(kSendLogs), 1);
  EXPECT_EQ(second.Calls(kSendLogs), 1);
  EXPECT_EQ(second.Entries().size(), 1u);
  EXPECT_EQ(clock_.Sleeps(), std::vector<base::Duration>{2s});  // the back-off precedes the retry
  auto failover = testing::WithMessage(log_, "failover");
  ASSERT_EQ(failover.size(), 1u);
  EXPECT_EQ(LogField(failover[0], "endpoint"), second.Address());
  EXPECT_EQ(LogField(failover[0], "component"), "gateway");
  ASSERT_TRUE(s->Current());
  EXPECT_EQ(s->Current()->Address(), second.Address());

  first.SetFaults({});
  EXPECT_TRUE(s->SendBatch(ctx_, records(1)));
  EXPECT_EQ(first.Calls(kSendLogs), 2);
  EXPECT_EQ(first.Entries().size(), 1u);
  EXPECT_EQ(second.Calls(kSendLogs), 1);
  EXPECT_EQ(s->Current()->Address(), first.Address());
  EXPECT_EQ(testing::WithMessage(log_, "connectat al gateway").size(), 3u);
}

TEST_F(SenderTest, UnreachableGatewayFailsOverToo) {
  TestGateway gw;
  auto s = sender(cfg(), selectorFor({ep(closedPort()), ep(gw)}));
  EXPECT_TRUE(s->SendBatch(ctx_, records(1)));
  EXPECT_EQ(codes(), std::vector<std::string>{"Unavailable"});
  EXPECT_EQ(gw.Entries().size(), 1u);
}

TEST_F(SenderTest, CallTimeoutFailsOverWithDeadlineExceeded) {
  TestGateway slow;
  TestGateway fast;
  slow.SetFaults({Fault{.Delay = 60s}});
  config::Config c = cfg();
  c.TimeoutSeconds = 1;  // room for the fast gateway's answer in a slow (sanitizer) build
  auto s = sender(c, selectorFor({ep(slow), ep(fast)}));
  EXPECT_TRUE(s->SendBatch(ctx_, records(1)));
  EXPECT_EQ(codes(), std::vector<std::string>{"DeadlineExceeded"});
  EXPECT_EQ(fast.Entries().size(), 1u);
  EXPECT_TRUE(slow.Entries().empty());
}

TEST_F(SenderTest, ExhaustedGatewaysEndTheBatchAtOnce) {
  TestGateway first;
  TestGateway second;
  first.SetFaults({Fault{.Code = grpc::StatusCode::UNAVAILABLE}});
  second.SetFaults({Fault{.Code = grpc::StatusCode::UNAVAILABLE}});
  auto s = sender(cfg(), selectorFor({ep(first), ep(second)}));
  EXPECT_FALSE(s->SendBatch(ctx_, records(1)));
  EXPECT_EQ(first.Calls(kSendLogs), 1);
  EXPECT_EQ(second.Calls(kSendLogs), 1);
  EXPECT_EQ(clock_.Sleeps(), std::vector<base::Duration>{2s});  // none after the last candidate
  EXPECT_EQ(testing::WithMessage(log_, "tots els gateways exhaurits").size(), 1u);
  EXPECT_EQ(testing::WithMessage(log_, "batch perdut").size(), 0u);
}

TEST_F(SenderTest, RefusedKeyStopsAtOnceWithoutFailover) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::vector<Fault> faults;
    std::string code;
  } cases[] = {
      {"wrong key", {"good"}, {}, "Unauthenticated"},
      {"permission denied",
       {},
       {Fault{.Code = grpc::StatusCode::PERMISSION_DENIED}},
       "PermissionDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    TestGateway gw(GatewayOptions{.Keys = c.keys});
    TestGateway second;
    gw.SetFaults(c.faults);
    InstantClock clock;
    auto s = sender(cfg(), selectorFor({ep(gw), ep(second)}), &clock);
    EXPECT_FALSE(s->SendBatch(ctx_, records(1)));
    EXPECT_EQ(gw.Calls(kSendLogs), 1);
    EXPECT_EQ(second.Calls(kSendLogs), 0);
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_EQ(codes(), std::vector<std::string>{c.code});
  }
}

TEST_F(SenderTest, RejectedBatchIsNotRetried) {
  TestGateway gw;
  gw.SetFaults({Fault{.Reject = true, .Message = "quota exhaurida"}});
  auto s = sender(cfg(), gw);
  EXPECT_FALSE(s->SendBatch(ctx_, records(1)));
  EXPECT_EQ(gw.Calls(kSendLogs), 1);
  EXPECT_TRUE(clock_.Sleeps().empty());
  auto rejected = testing::WithMessage(log_, "el gateway ha rebutjat el batch");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(LogField(rejected[0], "level"), "WARN");
  EXPECT_EQ(LogField(rejected[0], "message"), "quota exhaurida");
}

TEST_F(SenderTest, CancellationDuringBackoffEndsTheBatch) {
  TestGateway gw;
  gw.SetFaults({Fault{.Code = grpc::StatusCode::INTERNAL}});
  testing::FakeClock clock(at(0));
  auto s = sender(cfg(), selectorFor({ep(gw)}), &clock);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  bool result = true;
  std::jthread sending([&, ctx = ctx] { result = s->SendBatch(ctx, records(1)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  sending.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(gw.Calls(kSendLogs), 1);
  EXPECT_EQ(testing::WithMessage(log_, "batch perdut").size(), 0u);
}

TEST_F(SenderTest, CancellationInterruptsARunningCall) {
  TestGateway gw;
  gw.SetFaults({Fault{.Delay = 60s}});
  testing::FakeClock clock(at(0));
  auto s = sender(cfg(), selectorFor({ep(gw)}), &clock);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  bool result = true;
  std::jthread sending([&, ctx = ctx] { result = s->SendBatch(ctx, records(1)); });
  ASSERT_TRUE(testing::WaitFor([&] { return gw.Calls(kSendLogs) == 1; }));
  cancel();
  sending.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(codes(), std::vector<std::string>{"Cancelled"});
}

TEST_F(SenderTest, CallerDeadlineBoundsTheCall) {
  TestGateway gw;
  gw.SetFaults({Fault{.Delay = 60s}});
  auto s = sender(cfg(), gw);
  auto [ctx, cancel] = base::WithTimeout(ctx_, 200ms);
  EXPECT_FALSE(s->SendBatch(ctx, records(1)));
  EXPECT_EQ(codes(), std::vector<std::string>{"DeadlineExceeded"});
}

// A caller with a short deadline gives up instead of queueing behind a slow batch, and the slow
// batch is not disturbed.
TEST_F(SenderTest, BusyChannelDoesNotHoldAnUrgentCallerPastItsDeadline) {
  TestGateway gw;
  gw.SetFaults({Fault{.Delay = 60s, .Count = 1}});
  auto s = sender(cfg(), gw);
  auto [slow_ctx, cancel_slow] = base::WithCancel(ctx_);
  std::jthread slow([&, c = slow_ctx] { (void)s->SendBatch(c, records(1)); });
  ASSERT_TRUE(testing::WaitFor([&] { return gw.Calls(kSendLogs) == 1; }));

  auto [urgent, cancel] = base::WithTimeout(ctx_, 200ms);
  EXPECT_FALSE(s->SendBatch(urgent, records(1)));
  auto gave_up =
      testing::WithMessage(log_, "enviament abandonat: el canal està ocupat amb un altre lot");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(gw.Calls(kSendLogs), 1) << "the urgent batch made no call of its own";
  cancel_slow();
}

// A caller waiting for the channel goes ahead as soon as the batch holding it ends.
TEST_F(SenderTest, WaitingCallerSendsOnceTheChannelIsFree) {
  TestGateway gw;
  gw.SetFaults({Fault{.Delay = 60s, .Count = 1}});
  auto s = sender(cfg(), gw);
  auto [slow_ctx, cancel_slow] = base::WithCancel(ctx_);
  base::TaskGroup tasks(ctx_);
  tasks.Go("slow", [&, c = slow_ctx](const base::Context&) {
    (void)s->SendBatch(c, records(1));
    return base::Ok();
  });
  ASSERT_TRUE(testing::WaitFor([&] { return gw.Calls(kSendLogs) == 1; }));
  // Nothing waits for the batch to learn where the channel leads.
  ASSERT_TRUE(s->Current());
  EXPECT_EQ(s->Current()->Address(), gw.Address());

  std::atomic<int> waiting_result{-1};
  tasks.Go("waiting", [&](const base::Context&) {
    waiting_result = s->SendBatch(base::Context::Background(), records(2)) ? 1 : 0;
    return base::Ok();
  });
  cancel_slow();
  ASSERT_TRUE(testing::WaitFor([&] { return waiting_result != -1; }));
  EXPECT_EQ(waiting_result, 1);
  EXPECT_EQ(gw.Entries().size(), 2u) << "the waiting batch's two records; the slow one gave up";
}

// A public-address service that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::jthread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          return;  // the listener was shut down
        }
        base::MutexLock lock(mu_);
        conns_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    base::MutexLock lock(mu_);
    for (int c : conns_) {
      ::close(c);
    }
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  size_t Connections() const {
    base::MutexLock lock(mu_);
    return conns_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  mutable base::Mutex mu_;
  std::vector<int> conns_ GUARDED_BY(mu_);
  std::jthread thread_;
};

// The host fields travel with every batch; a public-address lookup that hangs must not hold a
// batch past its own deadline (the shutdown record has three seconds).
TEST_F(SenderTest, HangingPublicAddressLookupDoesNotHoldABatch) {
  TestGateway gw;
  SilentServer silent;
  platform::fake::FakeNetInterfaces interfaces;
  interfaces.Set({platform::NetInterface{.Name = "eth0",
                                         .Up = true,
                                         .HardwareAddr = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e},
                                         .Addrs = {*platform::IPAddress::Parse("192.168.1.20")}}});
  testing::FakeClock clock(at(0));
  netinfo::Collector net({.PublicIPURL = silent.URL(), .LookupTimeout = 1h}, interfaces, clock);
  base::TaskGroup lookups(ctx_);  // the agent's refresh task; cancelled and joined at the end
  lookups.Go("adreça pública", [&net](const base::Context& c) { return net.Run(c); });
  ASSERT_TRUE(testing::WaitFor([&] { return silent.Connections() == 1; }));

  auto s = sender(cfg(), gw);
  s->SetHostInfo([&net] {
    netinfo::HostFields h = net.HostFields();
    return HostInfo{h.PrimaryIP, h.PublicIP, h.PrimaryMAC};
  });
  auto [ctx, cancel] = base::WithTimeout(ctx_, 3s);
  EXPECT_TRUE(s->SendBatch(ctx, records(1)));
  EXPECT_FALSE(ctx.Done()) << "the batch finished within its deadline";
  auto entries = gw.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Entry.host_private_ip(), "192.168.1.20");
  EXPECT_EQ(entries[0].Entry.host_public_ip(), "") << "no address known yet";
  EXPECT_EQ(silent.Connections(), 1u) << "the lookup is still waiting for its answer";
}

TEST_F(SenderTest, NoCandidateMeansNoConnection) {
  auto s = sender(cfg(), selectorFor({}));
  EXPECT_FALSE(s->SendBatch(ctx_, records(1)));
  auto failed = testing::WithMessage(log_, "no s'ha pogut establir connexió");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(LogField(failed[0], "level"), "ERROR");
  EXPECT_EQ(LogField(failed[0], "err"), "cap endpoint de gateway disponible");
}

// ---------------------------------------------------------------------------------------------
// Health probe and key check.

TEST_F(SenderTest, HealthCheck) {
  TestGateway gw(GatewayOptions{.Keys = {"k"}});
  auto s = sender(cfg(), gw);
  EXPECT_TRUE(s->HealthCheck(ctx_));  // with the configured key

  gw.SetFaults({Fault{.Method = std::string(kHealthCheck), .Reject = true, .Count = 1}});
  EXPECT_FALSE(s->HealthCheck(ctx_));

  gw.SetFaults({Fault{.Method = std::string(kHealthCheck), .Code = grpc::StatusCode::INTERNAL}});
  EXPECT_FALSE(s->HealthCheck(ctx_));
  auto failed = testing::WithMessage(log_, "health check ha fallat");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(LogField(failed[0], "level"), "WARN");
  EXPECT_EQ(LogField(failed[0], "err"), "rpc error: code = Internal desc = fallada injectada");
  EXPECT_EQ(gw.Calls(kHealthCheck), 3);

  auto lonely = sender(cfg(), selectorFor({}));
  EXPECT_FALSE(lonely->HealthCheck(ctx_));
  auto no_conn = testing::WithMessage(log_, "health check: sense connexió");
  ASSERT_EQ(no_conn.size(), 1u);
  EXPECT_EQ(LogField(no_conn[0], "err"), "cap endpoint de gateway disponible");
}

TEST_F(SenderTest, VerifyAPIKeyTexts) {
  TestGateway gw(GatewayOptions{.Keys = {"candidate"}});
  int dead = closedPort();
  struct Case {
    std::string name;
    std::vector<gateway::Endpoint> eps;
    std::vector<Fault> faults;
    std::string key;
    std::string want;  // empty: accepted
  } cases[] = {
      {"good key", {ep(gw)}, {}, "candidate", ""},
      {"wrong key", {ep(gw)}, {}, "configured", "el Gateway ha rebutjat la clau"},
      {"empty key", {ep(gw)}, {}, "", "el Gateway ha rebutjat la clau"},
      {"key that cannot be sent",
       {ep(gw)},
       {},
       "cand\nidate",
       "la clau conté caràcters no permesos (només ASCII imprimible)"},
      {"permission denied",
       {ep(gw)},
       {Fault{.Code = grpc::StatusCode::PERMISSION_DENIED}},
       "candidate",
       "el Gateway ha rebutjat la clau"},
      {"unavailable",
       {ep(gw)},
       {Fault{.Code = grpc::StatusCode::UNAVAILABLE}},
       "candidate",
       "el Gateway no respon; no s'ha pogut comprovar la clau"},
      {"nobody listening",
       {ep(dead)},
       {},
       "candidate",
       "el Gateway no respon; no s'ha pogut comprovar la clau"},
      {"other error",
       {ep(gw)},
       {Fault{.Code = grpc::StatusCode::INTERNAL}},
       "candidate",
       "comprovació fallida: rpc error: code = Internal desc = fallada injectada"},
      {"not operational",
       {ep(gw)},
       {Fault{.Reject = true}},
       "candidate",
       "el Gateway ha respost que no està operatiu"},
      {"no gateway",
       {},
       {},
       "candidate",
       "no s'ha pogut connectar amb el Gateway: cap endpoint de gateway disponible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.SetFaults(c.faults);
    config::Config conf = cfg();
    conf.APIKey = "configured";  // the candidate, not this, is checked
    auto s = sender(conf, selectorFor(c.eps));
    base::Error err = s->VerifyAPIKey(ctx_, c.key);
    EXPECT_EQ(err.ok() ? "" : err.Message(), c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// Transport security.

TEST_F(SenderTest, TLSWithTheGatewaysCA) {
  TestGateway gw(GatewayOptions{.TLS = true});
  auto s = sender(cfg(gw.CACert().string()), gw);
  EXPECT_TRUE(s->SendBatch(ctx_, records(1)));
  EXPECT_EQ(gw.Entries().size(), 1u);
  auto connected = testing::WithMessage(log_, "connectat al gateway");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(LogField(connected[0], "tls"), gw.CACert().string());
  EXPECT_EQ(testing::WithMessage(log_, "gRPC SENSE TLS (mode dev explícit)").size(), 0u);
}

TEST_F(SenderTest, SystemStoreModes) {
  TestGateway gw(GatewayOptions{.TLS = true});
  testing::ScopedEnv roots("SSL_CERT_FILE", gw.CACert().string());
  for (std::string mode : {"system", ""}) {
    SCOPED_TRACE("tls_ca_cert=" + mode);
    auto s = sender(cfg(mode), gw);
    EXPECT_TRUE(s->SendBatch(ctx_, records(1)));
  }
  EXPECT_EQ(gw.Entries().size(), 2u);
}

TEST_F(SenderTest, UntrustedOrPlaintextAgainstTLSFails) {
  TestGateway gw(GatewayOptions{.TLS = true});
  testing::TempDir dir;
  auto other = testing::MakeSelfSignedCert(dir.path(), {"127.0.0.1"}, "other");
  for (std::string mode : {other.CertFile.string(), std::string("insecure")}) {
    SCOPED_TRACE(mode);
    auto s = sender(cfg(mode), gw);
    EXPECT_FALSE(s->SendBatch(ctx_, records(1)));
  }
  EXPECT_TRUE(gw.Entries().empty());
}

TEST_F(SenderTest, ServerNameIsTheEndpointHost) {
  TestGateway gw(GatewayOptions{.TLS = true, .TLSHosts = {"localhost"}});
  auto by_ip = sender(cfg(gw.CACert().string()), selectorFor({{"127.0.0.1", gw.Port(), 0, 0}}));
  EXPECT_FALSE(by_ip->SendBatch(ctx_, records(1)));
  auto by_name = sender(cfg(gw.CACert().string()), selectorFor({{"localhost", gw.Port(), 0, 0}}));
  EXPECT_TRUE(by_name->SendBatch(ctx_, records(1)));
}

TEST_F(SenderTest, BadTrustSettingsGiveTheirTexts) {
  testing::TempDir dir;
  testing::WriteFile(dir / "empty.pem", "no certificate here\n");
  testing::WriteFile(dir / "key-only.pem",
                     "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  std::string missing = (dir / "missing.pem").string();
  TestGateway gw(GatewayOptions{.TLS = true});
  struct Case {
    std::string mode;
    std::optional<std::string> ssl_cert_file;
    std::string want_prefix;
  } cases[] = {
      {(dir / "empty.pem").string(),
       std::nullopt,
       "CA " + (dir / "empty.pem").string() + " no conté cap certificat PEM vàlid"},
      {(dir / "key-only.pem").string(),
       std::nullopt,
       "CA " + (dir / "key-only.pem").string() + " no conté cap certificat PEM vàlid"},
      {missing, std::nullopt, "llegint CA " + missing + ": open " + missing + ": "},
      {"system", missing, "magatzem de CA del sistema: open " + missing + ": "},
      {"system", (dir / "empty.pem").string(), "magatzem de CA del sistema: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    log_.Clear();
    testing::ScopedEnv roots("SSL_CERT_FILE", c.ssl_cert_file);
    auto s = sender(cfg(c.mode), gw);

    base::Error err = s->VerifyAPIKey(ctx_, "k");
    std::string prefix = "no s'ha pogut connectar amb el Gateway: " + c.want_prefix;
    EXPECT_EQ(err.Message().substr(0, prefix.size()), prefix) << err.Message();

    EXPECT_FALSE(s->SendBatch(ctx_, records(1)));
    auto failed = testing::WithMessage(log_, "no s'ha pogut establir connexió");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(LogField(failed[0], "err").substr(0, c.want_prefix.size()), c.want_prefix);
    EXPECT_FALSE(s->Current());
  }
  EXPECT_EQ(gw.Calls(kSendLogs), 0);
}

// ---------------------------------------------------------------------------------------------
// The channel.

TEST_F(SenderTest, CurrentAndClose) {
  TestGateway gw;
  auto s = sender(cfg(), gw);
  EXPECT_FALSE(s->Current());
  ASSERT_TRUE(s->SendBatch(ctx_, records(1)));
  ASSERT_TRUE(s->Current());
  EXPECT_EQ(s->Current()->Address(), gw.Address());
  ASSERT_TRUE(s->SendBatch(ctx_, records(1)));
  EXPECT_EQ(testing::WithMessage(log_, "connectat al gateway").size(),
            1u);  // one channel for every call

  EXPECT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->Current());  // still shown as the last gateway
  EXPECT_TRUE(s->SendBatch(ctx_, records(1)));
  EXPECT_EQ(testing::WithMessage(log_, "connectat al gateway").size(), 2u);
}

TEST_F(SenderTest, ScanningStubSharesTheChannelAndTheKey) {
  TestGateway gw(GatewayOptions{.Keys = {"k"}});
  auto s = sender(cfg(), gw);
  auto stub = s->YaraScanningClient(ctx_);
  ASSERT_TRUE(stub.ok()) << stub.error().Message();

  zoze::logs::v1::FileScanRequest req;
  req.set_path("__probe__");
  zoze::logs::v1::FileScanResult resp;
  {
    CallContext call(ctx_, 5s);
    s->AuthContext(*call.get());
    EXPECT_EQ((*stub)->ScanFile(call.get(), req, &resp).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    CallContext call(ctx_, 5s);  // without the key
    EXPECT_EQ((*stub)->ScanFile(call.get(), req, &resp).error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
  }
  // Closing the sender leaves a stub already handed out usable until it goes away.
  EXPECT_TRUE(s->Close().ok());
  CallContext call(ctx_, 5s);
  s->AuthContext(*call.get());
  EXPECT_EQ((*stub)->ScanFile(call.get(), req, &resp).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  auto lonely = sender(cfg(), selectorFor({}));
  auto none = lonely->YaraScanningClient(ctx_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "cap endpoint de gateway disponible");
}

TEST(StatusCodeNameTest, UsesOneSpellingForEveryCode) {
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::UNAVAILABLE), "Unavailable");
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::DEADLINE_EXCEEDED), "DeadlineExceeded");
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::UNAUTHENTICATED), "Unauthenticated");
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::PERMISSION_DENIED), "PermissionDenied");
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::CANCELLED), "Cancelled");
  base::Error err = StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"));
  EXPECT_EQ(err.Message(), "rpc error: code = Unavailable desc = connection refused");
  EXPECT_TRUE(err.Is(base::Code::kUnavailable));
}

}  // namespace
}  // namespace corvane::sender
