// Sigma evaluation runs on every event the agent reads. This measures Engine::Evaluate over a
// generated stream shaped like endpoint telemetry (process creations, image loads, connections,
// file and registry events, logons, script blocks) with generated collections of 100 and 2,500
// rules of realistic shape, next to the floor of the same work in the same run: lower-casing
// every value of the event once, which evaluation cannot do without. The 2,500/100 ratio is what
// the needle pass keeps near one. Extracting the field view from event XML is measured beside a
// bare pugixml parse of the same XML.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "internal/sigma/sigma.h"
#include "internal/sigma/testcorpus.h"
#include "internal/testing/winevents.h"

namespace {

using corvane::sigma::Event;

constexpr size_t kEvents = 20000;

const std::vector<Event>& events() {
  static const auto out = corvane::sigma::testcorpus::Events(kEvents, 11);
  return out;
}

std::shared_ptr<const corvane::sigma::RuleSet> rules(size_t n) {
  corvane::sigma::Compiler c;
  for (const auto& [name, text] : corvane::sigma::testcorpus::Collection(n, 5)) {
    c.AddText(text, name);
  }
  return c.Build();
}

class StillClock final : public corvane::base::Clock {
 public:
  corvane::base::Time Now() const override { return now_; }
  bool Sleep(const corvane::base::Context&, corvane::base::Duration) const override {
    return false;
  }

 private:
  corvane::base::Time now_ = corvane::base::Now();
};

void BM_Evaluate(benchmark::State& state) {
  StillClock clock;
  auto set = rules(static_cast<size_t>(state.range(0)));
  corvane::sigma::Engine engine(clock, set);
  const auto& evs = events();
  size_t i = 0;
  size_t matches = 0;
  for (auto _ : state) {
    auto m = engine.Evaluate(evs[i]);
    matches += m.size();
    benchmark::DoNotOptimize(m);
    i = i + 1 == evs.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  auto st = corvane::sigma::StatsOf(*set);
  state.counters["rules"] = static_cast<double>(st.Rules + st.Correlations);
  state.counters["match_rate"] =
      static_cast<double>(matches) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Evaluate)->Arg(100)->Arg(2500);

// The floor: every value of the event lower-cased once.
void BM_LowerEveryValue(benchmark::State& state) {
  const auto& evs = events();
  std::string buf;
  size_t i = 0;
  for (auto _ : state) {
    buf.clear();
    for (const Event::Field& f : evs[i].Fields()) {
      size_t at = buf.size();
      buf.append(f.Value);
      for (size_t k = at; k < buf.size(); k++) {
        char c = buf[k];
        if (c >= 'A' && c <= 'Z') {
          buf[k] = static_cast<char>(c - 'A' + 'a');
        }
      }
    }
    benchmark::DoNotOptimize(buf.data());
    i = i + 1 == evs.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LowerEveryValue);

const std::string& sysmonXML() {
  static const std::string xml = corvane::testing::SampleEvent(
      corvane::testing::Sample::kSysmon1, 1, "2026-03-01T09:15:30.1234567Z");
  return xml;
}

void BM_EventFromXML(benchmark::State& state) {
  for (auto _ : state) {
    auto ev = corvane::sigma::EventFromXML(sysmonXML());
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EventFromXML);

void BM_PugixmlParse(benchmark::State& state) {
  for (auto _ : state) {
    pugi::xml_document doc;
    auto r = doc.load_buffer(sysmonXML().data(), sysmonXML().size());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PugixmlParse);

void BM_Compile2500(benchmark::State& state) {
  auto files = corvane::sigma::testcorpus::Collection(2500, 5);
  for (auto _ : state) {
    corvane::sigma::Compiler c;
    for (const auto& [name, text] : files) {
      c.AddText(text, name);
    }
    auto set = c.Build();
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_Compile2500)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
