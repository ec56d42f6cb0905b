// Event parsing runs for every event the agent reads. This measures parseWinEvent on a mixed
// corpus of real-shaped events next to pugixml parsing the same documents alone (the floor any
// parser built on it pays; goal: at most 1.5x), and the replay tool end to end (file reading,
// splitting, parsing and JSON output) on the same corpus.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <streambuf>

#include "cmd/corvane-replay/replay.h"
#include "internal/collector/winevent.h"
#include "internal/testing/winevents.h"

namespace {

using corvane::testing::Sample;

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
      auto p = corvane::collector::parseWinEvent(d.xml, *d.channel, lists);
      benchmark::DoNotOptimize(p);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_ParseWinEvent);

class NullBuf : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int overflow(int c) override { return c; }
};

void BM_ReplayEndToEnd(benchmark::State& state) {
  const auto& docs = corpus();
  auto dir =
      std::filesystem::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "events.xml";
  {
    std::ofstream out(file, std::ios::binary);
    for (const Doc& d : docs) {
      out << d.xml << "\r\n";
    }
  }
  NullBuf null;
  std::ostream out(&null);
  std::ostream err(&null);
  for (auto _ : state) {
    corvane::replay::Replayer r({}, out, err);
    r.Run(file);
    benchmark::DoNotOptimize(r.summary().Parsed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReplayEndToEnd);

}  // namespace
