/*
 * Runs an agent process against an in-process gateway harness while a second thread appends
 * uniquely marked events to the files in a temporary event store. The main thread meanwhile kills
 * and restarts the agent, rotates gateway faults and samples memory. Once the stream ends, the
 * writer is joined, the faults are cleared and the agent gets a limited time to drain its backlog.
 * The agent is then stopped, and the markers dumped from the gateway are compared by name with
 * those written, which yields the lost and duplicated counts.
 */
#include "tests/e2e/soak.h"

#include <signal.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "internal/base/timefmt.h"
#include "internal/gatewaysrv/server.h"
#include "internal/testing/gateway_harness.h"
#include "internal/testing/process.h"
#include "internal/testing/testing.h"
#include "internal/testing/winevents.h"

namespace corvane::testing {

namespace {

using namespace std::chrono_literals;

struct ChannelFile {
  std::string event_id;
  std::string stem;  // the file name in the event store
  std::string tag;   // in the marker
};

// Tags must differ between channels, because the tag keys the event counter and is the only part
// of a marker that separates two channels with the same number.
const ChannelFile kChannels[] = {
    {"1", "Microsoft-Windows-Sysmon%4Operational", "sysmon"},
    {"4625", "Security", "security"},
};

// Reads resident memory from a line such as "VmRSS:   12345 kB": stoll skips the leading blanks
// and stops at the unit, giving 12345. If the process is gone or has no such line the result is 0,
// so call this while the agent is running.
int64_t rssKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::stoll(line.substr(6));
    }
  }
  return 0;
}

// Appends marked events to the channels' files at a steady rate until told to stop.
class Writer {
 public:
  Writer(std::filesystem::path store, double per_second)
      : store_(std::move(store)), per_second_(per_second) {}

  // Channels alternate and ids count per tag from 1, so the markers run soak-sysmon-1,
  // soak-security-1, soak-sysmon-2 and so on.
  void Run(const std::atomic<bool>& stop) {
    const auto period = std::chrono::duration<double>(1.0 / per_second_);
    auto next = std::chrono::steady_clock::now();
    uint64_t n = 0;
    while (!stop.load()) {
      const ChannelFile& ch = kChannels[n++ % std::size(kChannels)];
      uint64_t id = ++ids_[ch.tag];
      std::string marker = "soak-" + ch.tag + "-" + std::to_string(id);
      std::string xml = MarkedEvent(ch.event_id, id, base::FormatRFC3339Nano(base::Now()), marker);
      {
        // The inner scope closes the stream, and so flushes the event, before its marker is
        // recorded.
        std::ofstream out(store_ / (ch.stem + ".xml"), std::ios::app | std::ios::binary);
        out << xml;
      }
      {
        std::lock_guard lock(mu_);
        markers_.push_back(std::move(marker));
      }
      // The deadline advances from the previous deadline, not from the current time, so a slow
      // write is caught up and the average rate holds. At 20 events per second the step is 50 ms.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
  }

  std::vector<std::string> Markers() {
    std::lock_guard lock(mu_);
    return markers_;
  }

 private:
  std::filesystem::path store_;
  double per_second_;
  std::map<std::string, uint64_t> ids_;
  // Guards markers_, which the main thread copies while Run appends. ids_ needs no lock, as only
  // Run touches it.
  std::mutex mu_;
  std::vector<std::string> markers_;
};

// The gateway's faults for one period, in turn: none, delays beyond the agent's time-out,
// failures, rejections, answers after the time-out (the batch stored all the same).
std::vector<gatewaysrv::Fault> faultFor(int period) {
  const std::string send(gatewaysrv::kSendLogs);
  switch (period % 6) {
    case 1:
      return {{.Method = send, .Delay = 1500ms}};
    case 2:
      return {{.Method = send, .Code = grpc::StatusCode::UNAVAILABLE}};
    case 3:
      return {{.Method = send, .Reject = true, .Count = 3}};
    case 4:
      return {{.Method = send, .LateAnswer = 1500ms}};
    case 5:
      return {{.Method = send, .Code = grpc::StatusCode::INTERNAL, .Count = 5}};
    default:
      return {};
  }
}

// Counts gateway rows per marker, so a value above 1 means repeated delivery. Rows without a
// string command_line starting with "soak-" are ignored.
std::map<std::string, int> markersAt(GatewayProcess& gw) {
  std::map<std::string, int> seen;
  for (const auto& e : gw.Dump()) {
    const auto& raw = e["raw_data_json"];
    if (raw.is_object() && raw.contains("command_line") && raw["command_line"].is_string()) {
      std::string m = raw["command_line"];
      if (m.starts_with("soak-")) {
        seen[m]++;
      }
    }
  }
  return seen;
}

}  // namespace

SoakResult RunSoak(const SoakOptions& opts) {
  auto say = [&](const std::string& line) {
    if (opts.Progress) {
      opts.Progress(line);
    }
  };
  SoakResult r;
  TempDir dir;
  const std::filesystem::path install = dir / "Corvane";
  const std::filesystem::path store = install / "eventlog";
  std::filesystem::create_directories(store);
  std::filesystem::create_directories(install / "config");

  GatewayProcess gw;
  // Without a gateway address the result keeps its defaults: zero events and StoppedOnTerm false.
  if (gw.Address().empty()) {
    return r;
  }
  const std::string port = gw.Address().substr(gw.Address().rfind(':') + 1);
  // Must be in place before the first start. The one-second grpc_timeout_s is tied to faultFor,
  // whose 1500 ms delays have to exceed it.
  WriteFile(install / "config" / "agent.json",
            R"({"send_interval_seconds": 1,
                "gateway_fallback": [{"host": "127.0.0.1", "port": )" +
                port + R"(}],
                "tls_ca_cert": "insecure",
                "grpc_max_retries": 2,
                "grpc_retry_backoff_s": 0.05,
                "grpc_timeout_s": 1,
                "events_per_cycle": 1000,
                "public_ip_enabled": false,
                "self_update_enabled": false,
                "rules_update_enabled": false,
                "api_port": 0,
                "yara_mode": "off"})");
  // ProgramFiles names the parent of the install directory built above, so the two paths must
  // change together.
  const std::vector<std::string> env = {"ProgramFiles=" + dir.path().string()};
  auto start = [&] {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{opts.AgentBinary.string(), "debug"}, env);
  };

  std::atomic<bool> stop_writing{false};
  Writer writer(store, opts.EventsPerSecond);
  std::jthread writing([&] { writer.Run(stop_writing); });

  auto agent = start();
  std::this_thread::sleep_for(2s);
  r.RSSStartKB = rssKB(agent->pid());
  r.RSSMaxKB = r.RSSStartKB;

  std::mt19937 rng(20260301);
  const auto began = std::chrono::steady_clock::now();
  const auto end = began + opts.Duration;
  // Dividing by Kills + 1 keeps the kills inside the run: 20 s and 3 kills give 5 s, so they fall
  // due at 5, 10 and 15 s. The division is in whole seconds and truncates.
  const auto kill_every = opts.Duration / (opts.Kills + 1);
  auto next_kill = began + kill_every;
  auto next_fault = began + 3s;
  int period = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto now = std::chrono::steady_clock::now();
    if (opts.Faults && now >= next_fault) {
      // The period is incremented first, so the run opens with the delay fault, and the fault-free
      // case comes up at period 6. The count below skips such empty periods.
      gw.SetFaults(faultFor(++period));
      r.Faults += faultFor(period).empty() ? 0 : 1;
      // Each period lasts from 2000 to 4999 ms before the next change is due.
      next_fault = now + std::chrono::milliseconds(2000 + rng() % 3000);
    }
    if (r.Kills < opts.Kills && now >= next_kill) {
      agent->Signal(SIGKILL);
      agent->Wait(10s);
      r.Kills++;
      // The agent stays down for 0 to 1499 ms while the writer carries on, so the restarted agent
      // finds events appended in its absence.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
      agent = start();
      next_kill += kill_every;
      say("kill " + std::to_string(r.Kills) + ", " + std::to_string(writer.Markers().size()) +
          " events so far");
    }
    r.RSSMaxKB = std::max(r.RSSMaxKB, rssKB(agent->pid()));
    std::this_thread::sleep_for(200ms);
  }
  stop_writing = true;
  // Joining before the markers are copied makes the list final; a copy taken earlier could miss
  // the last event.
  writing.join();
  gw.SetFaults({});
  const std::vector<std::string> written = writer.Markers();
  r.Events = written.size();
  say(std::to_string(r.Events) + " events written; waiting for the rest to arrive");

  // Everything written must arrive, however long the backlog takes to drain.
  std::map<std::string, int> seen;
  const auto drain_until = std::chrono::steady_clock::now() + opts.DrainLimit;
  while (std::chrono::steady_clock::now() < drain_until) {
    seen = markersAt(gw);
    r.RSSMaxKB = std::max(r.RSSMaxKB, rssKB(agent->pid()));
    // Compares distinct markers only, as a signal to stop waiting; the verdict comes from the
    // comparison by name further down.
    if (seen.size() >= written.size()) {
      break;
    }
    std::this_thread::sleep_for(2s);
  }
  std::this_thread::sleep_for(3s);  // anything sent twice would show up by now
  // Has to be read before SIGTERM, since an exited process would report 0.
  r.RSSEndKB = rssKB(agent->pid());
  agent->Signal(SIGTERM);
  auto code = agent->Wait(15s);
  r.StoppedOnTerm = code.has_value() && *code == 0;
  r.AgentLog = agent->Stderr();

  // Dumped again after the agent has been stopped, so rows that arrived after the drain loop are
  // counted too.
  seen = markersAt(gw);
  std::set<std::string> expected(written.begin(), written.end());
  // Each written marker adds to either Lost or Delivered, so the two sum to Events. A marker seen
  // 3 times adds 1 to Delivered and 2 to Duplicated.
  for (const std::string& m : written) {
    auto it = seen.find(m);
    if (it == seen.end()) {
      r.Lost++;
      if (r.LostSample.size() < 10) {
        r.LostSample.push_back(m);
      }
      continue;
    }
    r.Delivered++;
    if (it->second > 1) {
      r.Duplicated += static_cast<uint64_t>(it->second - 1);
      if (r.DuplicatedSample.size() < 10) {
        r.DuplicatedSample.push_back(m);
      }
    }
  }
  for (const auto& [m, n] : seen) {
    if (!expected.count(m)) {
      r.Duplicated += static_cast<uint64_t>(n);  // never written: counts as wrong delivery
    }
  }
  return r;
}

std::string SoakSummary(const SoakResult& r) {
  return "events=" + std::to_string(r.Events) + " kills=" + std::to_string(r.Kills) +
         " faults=" + std::to_string(r.Faults) + " lost=" + std::to_string(r.Lost) +
         " duplicated=" + std::to_string(r.Duplicated) +
         " rss_start_kb=" + std::to_string(r.RSSStartKB) +
         " rss_end_kb=" + std::to_string(r.RSSEndKB) + " rss_max_kb=" + std::to_string(r.RSSMaxKB) +
         " stopped_on_term=" + (r.StoppedOnTerm ? "yes" : "no");
}

}  // namespace corvane::testing
