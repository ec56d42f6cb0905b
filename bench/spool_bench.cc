// Spool throughput: Save (JSON encoding, 4 KiB buffered writes, fsync, rename) and Load
// (line splitting and decoding) of typical records, next to a raw sequential write + fsync of the
// same bytes measured in the same run, which is the floor the disk sets.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/logger.h"
#include "internal/spool/spool.h"

namespace {

using corvane::model::Log;

// The records' own time: nothing here depends on it.
constexpr corvane::base::Time kRecordTime{std::chrono::seconds(1'767'225'600)};

// Builds n records alike in everything but the process ID, so the encoded size grows in step with
// n. IDs run from 4000 up: the largest argument used here, 5000, ends at 8999, so each keeps four
// digits and each record encodes to the same length.
std::vector<Log> typicalRecords(int n) {
  std::vector<Log> out;
  for (int i = 0; i < n; i++) {
    Log log = corvane::model::New(kRecordTime,
                                  "EventLog:Microsoft-Windows-Sysmon/Operational",
                                  "windows_sysmon",
                                  "sysmon",
                                  "medium",
                                  "Process Create: C:\\Windows\\System32\\cmd.exe /c whoami <&> "
                                  "started by C:\\Users\\anna\\AppData\\Local\\Temp\\setup.exe");
    log.AgentID = "CRV-0123456789abcdef0123456789abcdef";
    log.HostName = "PC01";
    log.OS = "Windows";
    log.ProcessName = "cmd.exe";
    log.ProcessPID = std::to_string(4000 + i);
    log.UserName = "CORP\\anna";
    // Each record gets its own map on the heap, so encoding walks separate objects as it would
    // with collected events.
    log.RawData = std::make_shared<corvane::model::RawData>(corvane::model::RawData{
        {"event_id", "1"},
        {"image", "C:\\Windows\\System32\\cmd.exe"},
        {"command_line", "cmd.exe /c whoami"},
        {"processguid", "{5770385f-c22a-43e0-bf4c-06f5698ffbd9}"},
        {"parentprocessguid", "{5770385f-c22a-43e0-bf4c-06f5698ffbd8}"},
        {"hashes", "SHA256=0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"}});
    out.push_back(std::move(log));
  }
  return out;
}

// The name is fixed per benchmark, so anything an interrupted run left there is wiped first and
// cannot add to what Save or Load handles. Callers remove the folder themselves when done.
std::filesystem::path benchDir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string("corvane-bench-") + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Size of the records as JSON lines, the extra byte being the newline. BM_RawWriteFsync builds its
// buffer the same way, which keeps the bytes/s of the benchmarks comparable.
size_t encodedBytes(const std::vector<Log>& logs) {
  size_t n = 0;
  for (const Log& l : logs) {
    n += corvane::model::ToJSON(l, true).size() + 1;
  }
  return n;
}

void BM_SpoolSave(benchmark::State& state) {
  auto logs = typicalRecords(static_cast<int>(state.range(0)));
  auto dir = benchDir("save");
  auto spool = corvane::spool::Spool::New({.Dir = dir},
                                          corvane::base::Logger::Discard(),
                                          corvane::platform::RealFileSystem(),
                                          corvane::base::SystemClock());
  // Encoded once more before the loop, so the counting costs no measured time.
  size_t bytes = encodedBytes(logs);
  for (auto _ : state) {
    if (auto err = (*spool)->Save(logs)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    // The batches just saved are read back and marked done with the clock stopped, so a round's
    // time covers Save alone.
    state.PauseTiming();
    for (const auto& b : (*spool)->Load(1000)) {
      (*spool)->Done(b.File);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * logs.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  std::filesystem::remove_all(dir);
}
// The argument is the number of records. Wall time is used because waiting for fsync takes hardly
// any CPU time and would otherwise vanish from the rates.
BENCHMARK(BM_SpoolSave)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Saves once, then loads the same records round after round. Done is not called inside the loop,
// since the item and byte totals count the full set for each round.
void BM_SpoolLoad(benchmark::State& state) {
  auto logs = typicalRecords(static_cast<int>(state.range(0)));
  auto dir = benchDir("load");
  auto spool = corvane::spool::Spool::New({.Dir = dir},
                                          corvane::base::Logger::Discard(),
                                          corvane::platform::RealFileSystem(),
                                          corvane::base::SystemClock());
  (void)(*spool)->Save(logs);
  size_t bytes = encodedBytes(logs);
  for (auto _ : state) {
    auto batches = (*spool)->Load(1000);
    benchmark::DoNotOptimize(batches.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * logs.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SpoolLoad)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same bytes written in one go per 500-record file, fsynced, no encoding.
void BM_RawWriteFsync(benchmark::State& state) {
  auto logs = typicalRecords(static_cast<int>(state.range(0)));
  std::string all;
  for (const Log& l : logs) {
    all += corvane::model::ToJSON(l, true);
    all += '\n';
  }
  // Rounded up: 500 records give 999 / 500 = 1 file, 5000 give 10. The count must be above zero,
  // as it divides the total next.
  size_t files = (logs.size() + 499) / 500;
  size_t per_file = all.size() / files;
  auto dir = benchDir("raw");
  int n = 0;
  for (auto _ : state) {
    for (size_t f = 0; f < files; f++) {
      // The counter runs on across rounds, so each write creates a new file instead of truncating
      // an old one.
      auto path = dir / ("raw-" + std::to_string(n++));
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      size_t off = f * per_file;
      // The last file also takes the remainder of the division: 1,003 bytes over 10 files are nine
      // writes of 100 and one of 103. Cuts may fall inside a record, which is harmless as nothing
      // reads these files back.
      size_t len = f + 1 == files ? all.size() - off : per_file;
      if (::write(fd, all.data() + off, len) != static_cast<ssize_t>(len)) {
        state.SkipWithError("write failed");
      }
      ::fsync(fd);
      ::close(fd);
      // Removal is left out of the time, and keeps the files from piling up over many rounds.
      state.PauseTiming();
      std::filesystem::remove(path);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * logs.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawWriteFsync)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
