// Event parsing runs for every event the agent reads. This measures parseWinEvent on a mixed
// corpus of real-shaped events next to pugixml parsing the same documents alone (the floor a
// parser built on it pays; goal: at most 1.5x), the parser with every event read through the
// XML library's tree (the reader the direct one stands in for), and the replay tool end to end
// (file reading, splitting, parsing and JSON output; goal: at least 400k events/s) next to
// reading and splitting the same file alone, and with the IOA detector as the program runs it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <streambuf>

#include "cmd/corvane-replay/replay.h"
#include "internal/collector/winevent.h"
#include "internal/ioa/ioa.h"
#include "internal/platform/eventfile.h"
#include "internal/testing/winevents.h"

namespace {

using corvane::testing::Sample;

// Stamps the records of events without a time of their own.
constexpr corvane::base::Time kReadAt{std::chrono::seconds(1'767'225'600)};

struct Doc {
  std::string xml;
  const corvane::collector::Channel* channel;
};

// A day on a workstation, roughly: mostly logons and privilege use, Sysmon process and file
// events, a few PowerShell blocks and service events.
const std::vector<Doc>& corpus() {
  static const std::vector<Doc> docs = [] {
    const std::pair<Sample, int> mix[] = {
        {Sample::kSecurity4624Service, 30},
        {Sample::kSecurity4624Network, 10},
        {Sample::kSecurity4625, 5},
        {Sample::kSecurity4648, 5},
        {Sample::kSecurity4672, 15},
        {Sample::kSystem7031, 2},
        {Sample::kSysmon1, 10},
        {Sample::kSysmon8, 2},
        {Sample::kSysmon10, 5},
        {Sample::kSysmon11, 10},
        {Sample::kPowerShell4104, 5},
        {Sample::kApplicationUserData, 1},
    };
    std::vector<Doc> out;
    uint64_t rec = 1000;
    for (int round = 0; round < 10; round++) {
      for (auto [s, n] : mix) {
        for (int i = 0; i < n; i++) {
          out.push_back({corvane::testing::SampleEvent(s, rec++, "2026-03-01T09:15:30.1234567Z"),
                         corvane::collector::FindChannel(corvane::testing::SampleChannel(s))});
        }
      }
    }
    return out;
  }();
  return docs;
}

void BM_PugixmlParseOnly(benchmark::State& state) {
  const auto& docs = corpus();
  for (auto _ : state) {
    for (const Doc& d : docs) {
      pugi::xml_document doc;
      auto res =
          doc.load_buffer(d.xml.data(), d.xml.size(), pugi::parse_default, pugi::encoding_utf8);
      benchmark::DoNotOptimize(res.status);
      benchmark::DoNotOptimize(doc.first_child().name());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_PugixmlParseOnly);

void BM_ParseWinEvent(benchmark::State& state) {
  const auto& docs = corpus();
  const corvane::collector::ParserLists lists;
  for (auto _ : state) {
    for (const Doc& d : docs) {
      auto p = corvane::collector::parseWinEvent(d.xml, *d.channel, lists, kReadAt);
      benchmark::DoNotOptimize(p);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_ParseWinEvent);

void BM_ParseWinEventTreeOnly(benchmark::State& state) {
  const auto& docs = corpus();
  const corvane::collector::ParserLists lists;
  for (auto _ : state) {
    for (const Doc& d : docs) {
      auto p = corvane::collector::internal::parseWinEventTree(d.xml, *d.channel, lists, kReadAt);
      benchmark::DoNotOptimize(p);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_ParseWinEventTreeOnly);

class NullBuf : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int overflow(int c) override { return c; }
};

// The corpus as one exported event-XML file, removed at the end of the run.
class CorpusFile {
 public:
  CorpusFile()
      : dir_(std::filesystem::temp_directory_path() /
             ("corvane-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    std::ofstream out(path(), std::ios::binary);
    for (const Doc& d : corpus()) {
      out << d.xml << "\r\n";
    }
  }
  ~CorpusFile() { std::filesystem::remove_all(dir_); }
  std::filesystem::path path() const { return dir_ / "events.xml"; }

 private:
  std::filesystem::path dir_;
};

// Baseline of the replay: the file read and split into its documents, nothing else.
void BM_ReplayReadSplitOnly(benchmark::State& state) {
  CorpusFile file;
  for (auto _ : state) {
    size_t n = 0;
    auto err = corvane::platform::ForEachEventInFile(file.path(), [&](std::string_view xml) {
      benchmark::DoNotOptimize(xml.data());
      n++;
    });
    benchmark::DoNotOptimize(n);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus().size()));
}
BENCHMARK(BM_ReplayReadSplitOnly);

void replay(benchmark::State& state, bool detect) {
  CorpusFile file;
  NullBuf null;
  std::ostream out(&null);
  std::ostream err(&null);
  corvane::ioa::Detector detector(corvane::config::WorkHours{}, corvane::base::SystemClock());
  corvane::replay::Options opts;
  if (detect) {
    opts.Analyze = [&detector](corvane::model::Log log) {
      detector.Analyze(log);
      return log;
    };
  }
  for (auto _ : state) {
    corvane::replay::Replayer r(opts, out, err);
    r.Run(file.path());
    benchmark::DoNotOptimize(r.summary().Parsed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus().size()));
}

// Reading, splitting, parsing and the JSON lines.
void BM_ReplayEndToEnd(benchmark::State& state) { replay(state, false); }
BENCHMARK(BM_ReplayEndToEnd);

// The same with every record through the IOA detector, as corvane-replay runs.
void BM_ReplayEndToEndWithDetector(benchmark::State& state) { replay(state, true); }
BENCHMARK(BM_ReplayEndToEndWithDetector);

}  // namespace
