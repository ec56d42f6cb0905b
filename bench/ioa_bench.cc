// The IOA detector runs on every collected record in the main cycle. This measures Analyze over a
// generated corpus shaped like real telemetry (most records match nothing, messages of a few
// hundred bytes) against the floor of the same work: all 222 patterns as one RE2::Set pass over
// each record's lower-cased message and command line, prepared beforehand. Matching pattern by
// pattern, as the rule sets are written, is measured too: it is what the one-pass filter avoids.
#include <benchmark/benchmark.h>
#include <re2/set.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/ioa/behaviour.h"
#include "internal/ioa/ioa.h"
#include "internal/ioa/rules.h"
#include "internal/ioa/testcorpus.h"

namespace {

using corvane::ioa::internal::BuiltinRules;
using corvane::ioa::internal::RuleList;

constexpr size_t kRecords = 10000;

const std::vector<corvane::model::Log>& corpus() {
  static const auto records = corvane::ioa::testcorpus::Generate(kRecords, 1);
  return records;
}

struct Texts {
  std::string message;
  std::string command_line;
};

const std::vector<Texts>& texts() {
  static const auto out = [] {
    std::vector<Texts> v;
    for (const auto& log : corpus()) {
      v.push_back({corvane::ioa::internal::lowerText(log.Message),
                   corvane::ioa::internal::commandLineFor(log)});
    }
    return v;
  }();
  return out;
}

void setCounters(benchmark::State& state) {
  size_t bytes = 0;
  for (const auto& log : corpus()) {
    bytes += log.Message.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["avg_message_bytes"] = static_cast<double>(bytes) / kRecords;
}

void BM_Analyze(benchmark::State& state) {
  // Analyze leaves records without indicators unchanged and gives analysed ones the same result
  // again, so the corpus can be analysed in place round after round.
  auto records = corpus();
  corvane::ioa::Detector det(corvane::config::WorkHours{}, corvane::base::SystemClock());
  size_t i = 0;
  for (auto _ : state) {
    det.Analyze(records[i]);
    benchmark::DoNotOptimize(records[i].IOAs.data());
    i = (i + 1) % records.size();
  }
  size_t tagged = 0;
  for (const auto& log : records) {
    tagged += log.IOAs.empty() ? 0 : 1;
  }
  setCounters(state);
  state.counters["tagged_percent"] = 100.0 * static_cast<double>(tagged) / kRecords;
}
BENCHMARK(BM_Analyze);

// Baseline: every built-in pattern in one RE2::Set, one pass over the prepared message and one
// over the command line when there is one.
void BM_RE2SetBaseline(benchmark::State& state) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2::Set set(opts, RE2::UNANCHORED);
  const auto& rules = BuiltinRules();
  for (const RuleList* list : {&rules.message, &rules.commandLine}) {
    for (const auto& rs : list->sets()) {
      for (const auto& re : rs.pats) {
        set.Add(re->pattern(), nullptr);
      }
    }
  }
  if (!set.Compile()) {
    state.SkipWithError("RE2::Set does not compile");
    return;
  }
  const auto& t = texts();
  std::vector<int> matched;
  size_t i = 0;
  for (auto _ : state) {
    matched.clear();
    set.Match(t[i].message, &matched);
    if (!t[i].command_line.empty()) {
      set.Match(t[i].command_line, &matched);
    }
    benchmark::DoNotOptimize(matched.data());
    i = (i + 1) % t.size();
  }
  setCounters(state);
}
BENCHMARK(BM_RE2SetBaseline);

// Reference: the rule sets tried pattern by pattern over the prepared texts, without the filter.
void BM_PatternByPattern(benchmark::State& state) {
  const auto& rules = BuiltinRules();
  const auto& t = texts();
  size_t i = 0;
  for (auto _ : state) {
    auto msg = rules.message.ScanEach(t[i].message);
    auto cmd =
        rules.commandLine.ScanEach(t[i].command_line.empty() ? t[i].message : t[i].command_line);
    benchmark::DoNotOptimize(msg.data());
    benchmark::DoNotOptimize(cmd.data());
    i = (i + 1) % t.size();
  }
  setCounters(state);
}
BENCHMARK(BM_PatternByPattern);

}  // namespace
