// The real agent against the real gateway, both as programs: records reach the gateway's
// database, survive a gateway outage in the spool, arrive exactly once when it comes back, and
// the agent stops cleanly on SIGTERM. A SIGKILL while spooling never leaves a half-written file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/timefmt.h"
#include "internal/model/model.h"
#include "internal/platform/system.h"
#include "internal/testing/gateway_harness.h"
#include "internal/testing/https_client.h"
#include "internal/testing/process.h"
#include "internal/testing/testing.h"
#include "internal/testing/textlog.h"
#include "internal/testing/winevents.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::GatewayProcess;

class AgentE2ETest : public ::testing::Test {
 protected:
  AgentE2ETest() : env_("ProgramFiles", dir_.path().string()) {}

  std::filesystem::path install() const { return dir_ / "Corvane"; }

  // A configuration with everything outside pointed at loopback or switched off.
  void writeConfig(int gateway_port, int send_interval_seconds = 1, std::string_view extra = "") {
    testing::WriteFile(install() / "config" / "agent.json",
                       R"({"send_interval_seconds": )" + std::to_string(send_interval_seconds) +
                           R"(,
                           "gateway_fallback": [{"host": "127.0.0.1", "port": )" +
                           std::to_string(gateway_port) + R"(}],
                           "tls_ca_cert": "insecure",
                           "grpc_max_retries": 1,
                           "grpc_retry_backoff_s": 0.05,
                           "grpc_timeout_s": 3,
                           "public_ip_enabled": false,
                           "self_update_enabled": false,
                           "rules_update_enabled": false,)" +
                           std::string(extra) + R"(
                           "api_port": 0})");
  }

  // Once the agent's scan queue runs, writes Sysmon's process creation of `image` (record
  // `record`) with the time of writing, as a forwarder would: an event written before a slow
  // start (a sanitizer build) could be older than the agent's first reading window.
  void writeProcessCreationOnceRunning(const ChildProcess& agent,
                                       uint64_t record,
                                       const std::filesystem::path& image) {
    ASSERT_TRUE(testing::WaitFor(
        [&] { return agent.Stderr().find("msg=\"cua d'escaneig activa\"") != std::string::npos; },
        60s))
        << agent.Stderr();
    std::string xml = testing::SampleEvent(
        testing::Sample::kSysmon1, record, base::FormatRFC3339Nano(base::Now()));
    const std::string windows_image = "C:\\Users\\jdoe\\AppData\\Local\\Temp\\upd.exe";
    for (size_t at; (at = xml.find(windows_image)) != std::string::npos;) {
      xml.replace(at, windows_image.size(), image.string());
    }
    testing::WriteFile(install() / "eventlog" / "Microsoft-Windows-Sysmon%4Operational.xml", xml);
  }

  // The file watcher's default folders are the temporary folder and the users' homes: those of
  // the test's own, so that agents of tests running side by side never scan each other's files.
  std::unique_ptr<ChildProcess> startAgent() {
    std::filesystem::create_directories(dir_ / "tmp");
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{CORVANE_BIN, "debug"},
        std::vector<std::string>{"TMPDIR=" + (dir_ / "tmp").string(),
                                 "SystemDrive=" + dir_.path().string()});
  }

  std::string agentID() {
    auto cfg = nlohmann::json::parse(testing::ReadFile(install() / "config" / "agent.json"));
    return cfg.value("agent_id", "");
  }

  // Appends failed-logon events with fresh, distinct times to the Security channel of the
  // event store, the way a forwarder would.
  void addEvents(int first_id, int count) {
    std::string xml;
    base::Time now = base::Now() - 1s;
    for (int i = 0; i < count; i++) {
      xml += testing::SampleEvent(testing::Sample::kSecurity4625,
                                  static_cast<uint64_t>(first_id + i),
                                  base::FormatRFC3339Nano(now - std::chrono::microseconds(i))) +
             "\n";
    }
    std::filesystem::create_directories(install() / "eventlog");
    std::ofstream out(install() / "eventlog" / "Security.xml", std::ios::binary | std::ios::app);
    out << xml;
  }

  std::vector<std::filesystem::path> spoolFiles() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(install() / "spool", ec)) {
      if (e.path().extension() == ".jsonl") {
        out.push_back(e.path());
      }
    }
    return out;
  }

  testing::TempDir dir_;
  testing::TempDir db_dir_;  // outlives each gateway process, so a restarted one keeps its rows
  testing::ScopedEnv env_;
};

TEST_F(AgentE2ETest, RecordsReachTheGatewaySurviveAnOutageAndArriveOnce) {
  std::filesystem::path db = db_dir_ / "gateway.db";
  auto gw = std::make_unique<GatewayProcess>(testing::GatewayOptions{.DB = db});
  ASSERT_FALSE(gw->Address().empty());
  int port = std::stoi(gw->Address().substr(gw->Address().rfind(':') + 1));
  writeConfig(port);
  auto agent = startAgent();

  // The start record arrives, stamped with the agent's identity.
  std::optional<nlohmann::ordered_json> start;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        for (const auto& e : gw->Dump()) {
          if (e["event_type"] == "agent_version") {
            start = e;
          }
        }
        return start.has_value();
      },
      30s))
      << agent->Stderr();
  std::string id = agentID();
  EXPECT_TRUE(id.starts_with("CRV-")) << id;
  EXPECT_EQ((*start)["agent_id"], id);
  EXPECT_EQ((*start)["host_name"], platform::Hostname().value_or(""));
  EXPECT_EQ((*start)["os"], "Windows");
  EXPECT_EQ((*start)["raw_data_json"]["version"], "2.28.0");
  EXPECT_TRUE((*start)["raw_data_json"].contains("network"));

  // The text logs are named after the host and the same identifier, and say who writes them.
  std::string prefix = platform::Hostname().value_or("") + "_" + id;
  std::string det = testing::ReadFile(install() / "logs" / ("DETECCIONS_" + prefix + ".txt"));
  std::string yara = testing::ReadFile(install() / "logs" / ("YARA_" + prefix + ".txt"));
  std::string machine = "MAQUINA    host=" + platform::Hostname().value_or("") + " agent_id=" + id +
                        " versio=v2.28.0 (Dusk Finch)";
  EXPECT_NE(det.find(machine), std::string::npos) << det;
  EXPECT_NE(yara.find(machine), std::string::npos) << yara;
  EXPECT_TRUE(std::filesystem::exists(install() / "logs" / ("CORVANE_" + prefix + ".log")));

  // The gateway goes away: collected records go to the spool. The agent may take them in more
  // than one cycle (it reads the file as the forwarder writes it): wait for all twenty there.
  gw.reset();
  addEvents(1000, 20);
  auto spooledFailedLogons = [&] {
    int n = 0;
    for (const auto& f : spoolFiles()) {
      std::string text = testing::ReadFile(f);
      for (size_t at = text.find("\"event_id\":\"4625\""); at != std::string::npos;
           at = text.find("\"event_id\":\"4625\"", at + 1)) {
        n++;
      }
    }
    return n;
  };
  // The batch is written ahead of the attempt to send it, so the file is there before the
  // failed send is logged: wait for both.
  auto logged = [&](std::string_view msg) {
    return agent->Stderr().find("msg=\"" + std::string(msg) + "\"") != std::string::npos;
  };
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return spooledFailedLogons() == 20 && logged("enviament parcial: s'atura el lot") &&
               logged("pendents desats a la cua persistent");
      },
      30s))
      << spooledFailedLogons() << " spooled\n"
      << agent->Stderr();

  // It comes back on the same port with the same database: the spool drains, nothing doubles.
  gw = std::make_unique<GatewayProcess>(testing::GatewayOptions{.Port = port, .DB = db});
  ASSERT_FALSE(gw->Address().empty());
  std::map<std::string, int> failed_logons;
  int starts = 0;
  auto count = [&] {
    failed_logons.clear();
    starts = 0;
    int total = 0;
    for (const auto& e : gw->Dump()) {
      if (e["event_type"] == "agent_version") {
        starts++;
      }
      if (e["raw_data_json"].is_object() && e["raw_data_json"].value("event_id", "") == "4625") {
        failed_logons[e["timestamp"].get<std::string>() + "/" + e["message"].get<std::string>()]++;
        total++;
      }
    }
    return total;
  };
  // The whole state: the spool empty, every record at the gateway and the recovery logged (a
  // file is removed before its line is written).
  ASSERT_TRUE(testing::WaitFor(
      [&] { return spoolFiles().empty() && count() >= 20 && logged("tanda recuperada i enviada"); },
      30s))
      << count() << " at the gateway\n"
      << agent->Stderr();
  EXPECT_EQ(starts, 1);
  int total = 0;
  for (const auto& [key, n] : failed_logons) {
    EXPECT_EQ(n, 1) << key;
    total += n;
  }
  EXPECT_EQ(total, 20) << "every collected record arrives, and only once";

  // SIGTERM ends the run within a few seconds.
  agent->Signal(SIGTERM);
  auto code = agent->Wait(15s);
  ASSERT_TRUE(code.has_value()) << "the agent did not stop";
  EXPECT_EQ(*code, 0);
  EXPECT_NE(agent->Stderr().find("msg=\"Corvane aturat\""), std::string::npos);
}

TEST_F(AgentE2ETest, KilledWhileSpoolingLeavesOnlyWholeFiles) {
  writeConfig(9);  // nothing listens there: every send fails and goes to the spool
  int next_id = 1;
  for (int round = 0; round < 3; round++) {
    size_t before = spoolFiles().size();
    auto agent = startAgent();
    // Keep events coming until the agent has spooled something this round, then kill it.
    int polls = 0;
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          if (polls++ % 20 == 0) {  // a burst every ~200 ms
            addEvents(next_id, 50);
            next_id += 50;
          }
          return spoolFiles().size() > before;
        },
        60s))
        << agent->Stderr();
    agent->Signal(SIGKILL);
    ASSERT_TRUE(agent->Wait(10s).has_value());
  }
  auto files = spoolFiles();
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    std::string content = testing::ReadFile(f);
    ASSERT_FALSE(content.empty()) << f;
    EXPECT_EQ(content.back(), '\n') << f << " ends in the middle of a line";
    size_t start = 0;
    while (start < content.size()) {
      size_t nl = content.find('\n', start);
      auto log = model::FromJSON(std::string_view(content).substr(start, nl - start));
      EXPECT_TRUE(log.ok()) << f << ": " << log.error().Message();
      start = nl + 1;
    }
  }
}

// A process-creation event for an executable that holds the test marker: the scan queue scans
// it with the shipped rules and the match reaches the gateway.
TEST_F(AgentE2ETest, SysmonProcessCreationOfAMarkedFileIsDetected) {
  GatewayProcess gw;
  ASSERT_FALSE(gw.Address().empty());
  // Events are read within three periods of their time: a 3-second period leaves a slow cycle
  // (a sanitizer build) room to read the event written below.
  writeConfig(std::stoi(gw.Address().substr(gw.Address().rfind(':') + 1)), 3);
  std::filesystem::create_directories(install() / "rules");
  std::filesystem::copy(
      CORVANE_ASSETS_DIR "/rules",
      install() / "rules",
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  std::filesystem::path dropped = dir_ / "downloads" / "updater.exe";
  testing::WriteFile(
      dropped, std::string("MZ\x90\x00 padding ") + "CORVANE-TEST-" + "MARKER" + " more padding");

  auto agent = startAgent();
  ASSERT_NO_FATAL_FAILURE(writeProcessCreationOnceRunning(*agent, 77, dropped));
  std::optional<nlohmann::ordered_json> hit;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        for (const auto& e : gw.Dump()) {
          if (e["event_type"] == "malware_detected") {
            hit = e;
          }
        }
        return hit.has_value();
      },
      60s))
      << agent->Stderr();
  EXPECT_EQ((*hit)["ioa"], "malware_yara");
  EXPECT_EQ((*hit)["raw_data_json"]["match"]["rule"], "Corvane_Test_Marker");
  EXPECT_EQ((*hit)["raw_data_json"]["trigger"], "sysmon:process_create");
  EXPECT_EQ((*hit)["agent_id"], agentID());

  std::string prefix = platform::Hostname().value_or("") + "_" + agentID();
  std::string yara = testing::ReadFile(install() / "logs" / ("YARA_" + prefix + ".txt"));
  EXPECT_NE(yara.find("ESCANEIG   " + dropped.string()), std::string::npos) << yara;
  EXPECT_NE(yara.find("DETECCIÓ   " + dropped.string()), std::string::npos) << yara;
  EXPECT_NE(yara.find("regla=Corvane_Test_Marker"), std::string::npos) << yara;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

// A critical match on the program a Sysmon event names: the file leaves the user's folder for
// the quarantine, sealed and described, and the gateway hears of both the detection and the
// quarantine.
TEST_F(AgentE2ETest, CriticalMatchOnAFileNamedBySysmonIsQuarantined) {
  GatewayProcess gw;
  ASSERT_FALSE(gw.Address().empty());
  // A 3-second period, as above.
  writeConfig(std::stoi(gw.Address().substr(gw.Address().rfind(':') + 1)), 3);
  std::filesystem::create_directories(install() / "rules");
  std::filesystem::copy(
      CORVANE_ASSETS_DIR "/rules",
      install() / "rules",
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  // Outside the program folder, which is protected.
  testing::TempDir user;
  const std::filesystem::path dropped = user / "downloads" / "invoice.exe";
  const std::string content =
      std::string("MZ\x90\x00 padding ") + "CORVANE-TEST-" + "CRITICAL" + " more padding";
  testing::WriteFile(dropped, content);
  const std::string h = sha256Hex(content);

  auto agent = startAgent();
  ASSERT_NO_FATAL_FAILURE(writeProcessCreationOnceRunning(*agent, 78, dropped));
  std::optional<nlohmann::ordered_json> detected, quarantined;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        for (const auto& e : gw.Dump()) {
          if (e["event_type"] == "malware_detected") {
            detected = e;
          } else if (e["event_type"] == "quarantine_action") {
            quarantined = e;
          }
        }
        return detected.has_value() && quarantined.has_value();
      },
      60s))
      << agent->Stderr();

  const std::filesystem::path qdir = install() / "quarantine";
  const std::filesystem::path sealed = qdir / (h + ".quarantine");
  EXPECT_EQ((*detected)["raw_data_json"]["match"]["rule"], "Corvane_Test_Marker_Critical");
  EXPECT_EQ((*detected)["severity"], "critical");
  EXPECT_EQ((*quarantined)["ioa"], "malware_yara_quarantined");
  EXPECT_EQ((*quarantined)["message"],
            "Fitxer posat en quarantena automàticament: " + dropped.string() +
                " (regla Corvane_Test_Marker_Critical)");
  EXPECT_EQ((*quarantined)["raw_data_json"]["dest"], sealed.string());
  EXPECT_EQ((*quarantined)["raw_data_json"]["path"], dropped.string());

  EXPECT_FALSE(std::filesystem::exists(dropped));
  const std::string sealed_bytes = testing::ReadFile(sealed);
  EXPECT_EQ(sealed_bytes.size(), content.size());
  EXPECT_EQ(sealed_bytes.find("CORVANE-TEST-"), std::string::npos) << "sealed, not in clear";
  auto meta = nlohmann::json::parse(testing::ReadFile(qdir / (h + ".json")));
  EXPECT_EQ(meta["original_path"], dropped.string());
  EXPECT_EQ(meta["sha256"], h);
  EXPECT_EQ(meta["rule"], "Corvane_Test_Marker_Critical");

  std::string prefix = platform::Hostname().value_or("") + "_" + agentID();
  EXPECT_THAT(
      testing::TextLogEntries(install() / "logs" / ("YARA_" + prefix + ".txt"), "QUARANTENA"),
      ::testing::Contains(dropped.string() +
                          " -> OK (regla Corvane_Test_Marker_Critical) dest=" + sealed.string()));
}

// The local API's address, from the agent's "API local escoltant" line.
std::string apiURL(const ChildProcess& agent) {
  const std::string err = agent.Stderr();
  const std::string marker = "msg=\"API local escoltant\"";
  size_t at = err.find(marker);
  if (at == std::string::npos) {
    return "";
  }
  size_t addr = err.find("addr=", at);
  size_t end = err.find_first_of(" \n", addr);
  return "https://" + err.substr(addr + 5, end - addr - 5);
}

// Autonomous containment end to end: a Sysmon record of a real running program reading LSASS
// memory kills that program; the kill is in the detection log and in the status alerts, and no
// record of it goes to the gateway.
TEST_F(AgentE2ETest, AnUntrustedLsassReaderIsKilled) {
  GatewayProcess gw;
  ASSERT_FALSE(gw.Address().empty());
  writeConfig(std::stoi(gw.Address().substr(gw.Address().rfind(':') + 1)),
              1,
              R"("autonomous_containment": true,)");

  testing::TempDir tools;
  const std::filesystem::path dumper = tools / "credtool.exe";
  std::filesystem::copy_file("/bin/sleep", dumper);
  std::filesystem::permissions(dumper, std::filesystem::perms::owner_all);
  ChildProcess target({dumper.string(), "300"});
  ASSERT_TRUE(testing::WaitFor([&] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(target.pid()) + "/exe", ec) ==
           dumper;
  }));

  std::string xml = testing::SampleEvent(
      testing::Sample::kSysmon10, 90, base::FormatRFC3339Nano(base::Now() - 1s));
  xml = testing::internal::replaceAll(
      xml, "C:\\Users\\jdoe\\AppData\\Local\\Temp\\upd.exe", dumper.string());
  xml = testing::internal::replaceAll(
      xml,
      "<Data Name='SourceProcessId'>7216</Data>",
      "<Data Name='SourceProcessId'>" + std::to_string(target.pid()) + "</Data>");
  testing::WriteFile(install() / "eventlog" / "Microsoft-Windows-Sysmon%4Operational.xml", xml);

  auto agent = startAgent();
  auto code = target.Wait(60s);
  ASSERT_TRUE(code.has_value()) << "the reader still runs\n" << agent->Stderr();
  EXPECT_EQ(*code, 128 + SIGKILL);

  const std::string pid = std::to_string(target.pid());
  const std::string killed = "PID " + pid + " (credtool.exe) mort correctament";
  std::string prefix = platform::Hostname().value_or("") + "_" + agentID();
  const auto det = install() / "logs" / ("DETECCIONS_" + prefix + ".txt");
  ASSERT_TRUE(testing::WaitFor([&] {
    auto lines = testing::TextLogEntries(det, "CONTENCIO");
    return std::find(lines.begin(), lines.end(), killed) != lines.end();
  })) << testing::ReadFile(det);
  EXPECT_THAT(testing::TextLogEntries(det, "CONTENCIO"),
              ::testing::Contains("matant PID " + pid +
                                  " (credtool.exe) — motiu: accés de lectura a la memòria de "
                                  "LSASS des d'un origen no fiable (T1003.001) [regla: "
                                  "credential_access_autonomous]"));

  // The alert, as the tray reads it from /status. The kill is written to the detection log
  // before it is recorded as an alert: ask until the alert is there.
  std::string url;
  ASSERT_TRUE(testing::WaitFor([&] { return !(url = apiURL(*agent)).empty(); }));
  auto keys = nlohmann::json::parse(testing::ReadFile(install() / "localkey" / "api_keys.json"));
  testing::HTTPSClient client(url, install() / "certs" / "agent.crt");
  testing::HTTPSResponse status;
  auto alerted = [&] {
    status = client.Get("/status", keys["keys"][0].get<std::string>());
    if (status.Status != 200) {
      return false;
    }
    const auto dictionary = nlohmann::json::parse(status.Body);
    for (const auto& al : dictionary["alerts"]) {
      if (al["ioa"] == "process_contained" && al["message"] == killed) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(testing::WaitFor(alerted)) << status.Status << " " << status.Error << "\n"
                                         << status.Body;

  // The detection reaches the gateway; the kill does not.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        for (const auto& e : gw.Dump()) {
          if (e["ioa"] == "credential_access") {
            return true;
          }
        }
        return false;
      },
      30s))
      << agent->Stderr();
  agent->Signal(SIGTERM);
  ASSERT_TRUE(agent->Wait(15s).has_value());
  for (const auto& e : gw.Dump()) {
    EXPECT_NE(e["event_type"], "process_contained");
    EXPECT_NE(e["ioa"], "process_contained");
  }
}

}  // namespace
}  // namespace corvane
