// The main log is written on hot paths (every batch, every scan, every detection). This measures
// formatting one typical line against a bare snprintf of comparable text, the floor any
// key=value formatter pays.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "internal/base/logger.h"

namespace {

using corvane::base::AppendLogLine;
using corvane::base::Attr;
using corvane::base::Level;
using corvane::base::Time;

Time fixedTime() { return corvane::base::Now(); }

void BM_LogLineTypical(benchmark::State& state) {
  Time t = fixedTime();
  const std::string context = " component=sender";
  std::string out;
  for (auto _ : state) {
    out.clear();
    Attr attrs[] = {{"logs", 500},
                    {"endpoint", "gateway.example:443"},
                    {"elapsed", std::chrono::milliseconds(1234)}};
    AppendLogLine(out, t, Level::kInfo, "batch acceptat", context, attrs);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_LogLineTypical);

void BM_LogLineQuoted(benchmark::State& state) {
  Time t = fixedTime();
  std::string out;
  for (auto _ : state) {
    out.clear();
    Attr attrs[] = {{"cpu_percent", 1.25},
                    {"memory_mb", 48.5},
                    {"rules_version", "2024.11"},
                    {"rules_count", 812},
                    {"quarantine_count", 0},
                    {"path", "C:\\Program Files\\Some App\\app.exe"}};
    AppendLogLine(out, t, Level::kInfo, "mostra periòdica", " component=agent", attrs);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_LogLineQuoted);

// Baseline: snprintf of a line of the same shape with the time already formatted.
void BM_SnprintfBaseline(benchmark::State& state) {
  char buf[256];
  int n = 0;
  for (auto _ : state) {
    n = std::snprintf(buf,
                      sizeof buf,
                      "time=%s level=%s msg=%s component=%s logs=%d endpoint=%s elapsed=%s\n",
                      "2026-03-01T10:15:30.123+01:00",
                      "INFO",
                      "\"batch acceptat\"",
                      "sender",
                      500,
                      "gateway.example:443",
                      "1.234s");
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_SnprintfBaseline);

}  // namespace
