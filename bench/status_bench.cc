// The status dictionary as the panel and the tray ask for it every 5 seconds: 20 alerts, a day of
// statistics, the log history of a 10 MB detection log and a week of resource lines (cached for 5
// minutes) and 50 quarantined items, built and encoded the way /panel/status answers. Next to it,
// in the same run: encoding an already built dictionary, and the quarantine listing alone (both
// floors of a status call), and the uncached reading of the logs that the cache spares all but one
// call in five minutes.
//
// Figures are per call; CPU time is what the goal is about (well under a millisecond).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/agent/status.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;
using OJ = nlohmann::ordered_json;

fs::path benchDir(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("corvane-bench-") + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A detection log of about `bytes` as a busy machine fills it: detections mostly, with a restart,
// an applied update and a quarantine now and then.
void writeDetectionLog(const fs::path& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  const char* detections[] = {
      "2026-03-01 10:15:30  C2         connexió sortint a 203.0.113.7:4444 des de "
      "C:\\Users\\anna\\AppData\\Local\\Temp\\x.exe\n",
      "2026-03-01 10:15:31  FORÇA-BRUTA 25 intents fallits d'inici de sessió per a administrador "
      "des de 198.51.100.4\n",
      "2026-03-01 10:15:36  POWERSHELL powershell -enc SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoAZQBjAHQA\n",
  };
  size_t written = 0;
  for (size_t i = 0; written < bytes; i++) {
    std::string_view l = detections[i % std::size(detections)];
    if (i % 700 == 0) {
      l = "2026-03-01 10:15:33  MAQUINA    host=PC01 agent_id=CRV-0123456789abcdef0123456789abcdef "
          "versio=v2.28.0 (Dusk Finch)\n";
    } else if (i % 5000 == 1) {
      l = "2026-03-01 10:15:34  ACTUALITZA aplicant actualització a la v2.28.0\n";
    } else if (i % 1500 == 2) {
      l = "2026-03-01 10:15:32  MALWARE    C:\\Users\\anna\\Downloads\\factura.exe: posat en "
          "quarantena automàticament (regla Troia_Generic)\n";
    }
    out << l;
    written += l.size();
  }
}

// A main log holding a week of periodic resource lines among the other entries.
void writeMainLog(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < 7 * 288; i++) {
    for (int j = 0; j < 10; j++) {
      out << "time=2026-03-01T10:15:30.123+01:00 level=INFO msg=\"batch acceptat\" "
             "component=sender logs=150 endpoint=gw.example.invalid:443\n";
    }
    out << "time=2026-03-01T10:15:30.123+01:00 level=INFO msg=\"mostra periòdica\" cpu_percent="
        << (1 + i % 7) * 0.25 << " memory_mb=" << 40 + i % 9
        << " rules_version=2024.11 rules_count=812 quarantine_count=50\n";
  }
}

// 50 quarantined files as the store keeps them: the sealed content and its metadata.
void writeQuarantine(const fs::path& dir) {
  for (int i = 0; i < 50; i++) {
    std::string h = fmt::format("{:064x}", i * 7919 + 1);
    OJ meta{{"original_path", fmt::format("C:\\Users\\anna\\Downloads\\fitxer-{}.exe", i)},
            {"sha256", h},
            {"rule", "Troia_Generic"},
            {"quarantined_at", "2026-03-01T09:00:00.123456789Z"}};
    std::ofstream(dir / (h + ".json")) << meta.dump(2);
    std::ofstream(dir / (h + ".quarantine")) << std::string(4096, 'x');
  }
}

// What the quarantine listing does: every metadata file of the folder, read and decoded in name
// order; JSON null when the folder does not exist.
base::Result<OJ> listQuarantine(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    return OJ(nullptr);
  }
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_directory() && e.path().extension() == ".json") {
      names.push_back(e.path());
    }
  }
  std::sort(names.begin(), names.end());
  OJ out = OJ::array();
  for (const fs::path& p : names) {
    auto text = base::ReadFile(p);
    if (!text.ok()) {
      continue;
    }
    OJ meta = OJ::parse(*text, nullptr, false);
    if (meta.is_object()) {
      out.push_back(std::move(meta));
    }
  }
  return out;
}

// A process named like the tray (a copy of sleep), running for the benchmark's life.
class FakeTray {
 public:
  explicit FakeTray(const fs::path& dir) {
    fs::path exe = dir / "corvane-tray";
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    std::string path = exe.string();
    char* argv[] = {path.data(), const_cast<char*>("600"), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
      pid_ = 0;
    }
  }
  ~FakeTray() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = 0;
};

// A clock that moves five minutes at each reading, to fill a day of buckets.
class SteppingClock final : public base::Clock {
 public:
  base::Time Now() const override { return t_ += 5min; }
  bool Sleep(const base::Context&, base::Duration) const override { return true; }

 private:
  mutable base::Time t_ = *base::ParseRFC3339("2026-03-01T00:00:00Z");
};

// Everything a status call reads, filled as a busy agent would have it.
struct Fixture {
  explicit Fixture(bool tray, base::Duration tray_search = agent::kTraySearchInterval)
      : dir(benchDir(tray ? "status-tray" : "status")),
        procs(platform::NewProcesses()),
        resources(*procs, base::SystemClock(), tray_search),
        hist(5min, 288, stepping),
        reader(dir / "CORVANE_pc.log", dir / "DETECCIONS_pc.txt", 5min, base::SystemClock()) {
    writeDetectionLog(dir / "DETECCIONS_pc.txt", 10 << 20);
    writeMainLog(dir / "CORVANE_pc.log");
    fs::create_directories(dir / "quarantine");
    writeQuarantine(dir / "quarantine");
    if (tray) {
      tray_ = std::make_unique<FakeTray>(dir);
    }

    core.stats = {.AgentID = "CRV-0123456789abcdef0123456789abcdef",
                  .Gateway = "gw.example.invalid:443",
                  .LogsSent = 123456,
                  .BatchesOK = 4000,
                  .BatchesErr = 3,
                  .LastBatch = "10:15:30",
                  .YaraActive = true};
    core.pending = 12;
    for (uint64_t i = 1; i <= 20; i++) {
      core.alerts.push_back({.Seq = i,
                             .Time = "10:15:30",
                             .Severity = "high",
                             .IOA = "c2_communication",
                             .Message = std::string(180, 'm'),
                             .Source = "EventLog:Microsoft-Windows-Sysmon/Operational"});
    }
    // A full day of statistics: one bucket per five minutes.
    for (int i = 0; i < 288; i++) {
      hist.RecordResource(1.5 + i % 5, 48 + i % 3);
      hist.RecordDetection(i % 2 ? "C2" : "MALWARE");
    }

    src.host_name = "PC01";
    src.core = [this] { return core; };
    src.scan_queue = [] {
      return scanqueue::Stats{.Queued = 900,
                              .Scanned = 850,
                              .Skipped = 40,
                              .Matched = 3,
                              .LastSkip = "C:\\Windows\\x.dll: signat"};
    };
    src.resources = &resources;
    src.network = [] {
      return netinfo::Info{.PrivateIPs = {"10.0.0.5", "fd00::5"},
                           .MACs = {"00:1a:2b:3c:4d:5e"},
                           .PublicIP = "203.0.113.9"};
    };
    src.stat_history = &hist;
    src.log_history = &reader;
    src.fs = &platform::RealFileSystem();
    src.sysmon_download = dir / "update" / "Sysmon64.exe";
    src.parts.spool = [] { return nlohmann::json{{"files", 0}, {"bytes", 0}}; };
    src.parts.containment_enabled = [] { return false; };
    src.parts.quarantine = [q = dir / "quarantine"] { return listQuarantine(q); };
  }
  ~Fixture() { fs::remove_all(dir); }

  SteppingClock stepping;
  fs::path dir;
  std::unique_ptr<platform::Processes> procs;
  agent::ResourceMonitor resources;
  statshist::History hist;
  loghistory::Reader reader;
  agent::CoreStatus core;
  agent::StatusSources src;
  std::unique_ptr<FakeTray> tray_;
};

void statusCall(benchmark::State& state, Fixture& f) {
  std::string body;
  for (auto _ : state) {
    body = agent::StatusJSON(f.src);
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(body.size());
  state.SetItemsProcessed(state.iterations());
}

void BM_StatusCall_TrayRunning(benchmark::State& state) {
  Fixture f(true);
  (void)agent::StatusJSON(f.src);  // fills the log-history cache and finds the tray
  statusCall(state, f);
  state.counters["processes"] = f.resources.Usage({}).NumProcs;
}
BENCHMARK(BM_StatusCall_TrayRunning)->Unit(benchmark::kMicrosecond);

void BM_StatusCall_NoTray(benchmark::State& state) {
  Fixture f(false);
  (void)agent::StatusJSON(f.src);
  statusCall(state, f);
}
BENCHMARK(BM_StatusCall_NoTray)->Unit(benchmark::kMicrosecond);

// Without the quarantine: what the status costs beyond listing the quarantine folder, which the
// quarantine store reads from disk at every call.
void BM_StatusCall_WithoutQuarantine(benchmark::State& state) {
  Fixture f(true);
  f.src.parts.quarantine = nullptr;
  (void)agent::StatusJSON(f.src);
  statusCall(state, f);
}
BENCHMARK(BM_StatusCall_WithoutQuarantine)->Unit(benchmark::kMicrosecond);

// Without the pause between searches for a missing tray: every call lists every process.
void BM_StatusCall_NoTray_SearchEveryCall(benchmark::State& state) {
  Fixture f(false, base::Duration::zero());
  (void)agent::StatusJSON(f.src);
  statusCall(state, f);
}
BENCHMARK(BM_StatusCall_NoTray_SearchEveryCall)->Unit(benchmark::kMicrosecond);

// Baseline: encoding the same dictionary, already built, in one piece (no cached parts).
void BM_Baseline_EncodeOnly(benchmark::State& state) {
  Fixture f(false);
  OJ built = agent::BuildStatus(f.src);
  for (auto _ : state) {
    std::string body = base::json::Dump(built, {.EscapeHTML = true});
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_Baseline_EncodeOnly)->Unit(benchmark::kMicrosecond);

// Baseline: the quarantine listing alone (50 metadata files read and decoded).
void BM_Baseline_QuarantineListing(benchmark::State& state) {
  Fixture f(false);
  for (auto _ : state) {
    auto items = listQuarantine(f.dir / "quarantine");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_Baseline_QuarantineListing)->Unit(benchmark::kMicrosecond);

// The reading the cache spares: the 10 MB detection log and the main log, parsed once.
void BM_LogHistoryUncached(benchmark::State& state) {
  Fixture f(false);
  for (auto _ : state) {
    loghistory::Reader r(
        f.dir / "CORVANE_pc.log", f.dir / "DETECCIONS_pc.txt", 5min, base::SystemClock());
    auto s = r.Summary();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(fs::file_size(f.dir / "DETECCIONS_pc.txt")));
}
BENCHMARK(BM_LogHistoryUncached)->Unit(benchmark::kMillisecond);

}  // namespace
