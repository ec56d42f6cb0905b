// Directory scanning throughput of the local engine (ScanDirectory: the walk, the candidate and
// size checks, one libyara scanner per file) next to Debian's yara command-line tool scanning
// the same tree with the same rules, single-threaded, in the same run. The tool's rules are
// compiled beforehand with yarac, so its figure holds no compilation; its process start is part
// of it but small against a tree of this size.
//
// The tree (1500 candidate files of 2 KiB to 4 MiB, about 180 MB, a few holding a marker) is
// generated once under the temporary directory, kept in the page cache by the first round and
// removed at exit. Compare bytes_per_second and files_per_s of the two: the goal is the engine
// within 10% of the tool.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/base/logger.h"
#include "internal/platform/exec.h"
#include "internal/yarascan/engine.h"

namespace {

namespace fs = std::filesystem;
using corvane::yarascan::Library;
using corvane::yarascan::Scanner;

constexpr int kFiles = 1500;
constexpr std::array<const char*, 9> kExtensions = {
    ".exe", ".dll", ".sh", ".py", ".ps1", ".scr", ".bat", ".vbs", ".jar"};

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    out += fmt::format("{:02X} ", c);
  }
  return out;
}

// Rules shaped like a small real set: plain, wide and nocase text strings, hex strings with
// jumps and wildcards, a regular expression, and conditions over several strings.
std::string rulesText(std::mt19937& rng) {
  std::string out;
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> letter('a', 'z');
  auto word = [&](int n) {
    std::string w;
    for (int i = 0; i < n; ++i) {
      w.push_back(static_cast<char>(letter(rng)));
    }
    return w;
  };
  for (int r = 0; r < 150; ++r) {
    std::string hexs;
    for (int i = 0; i < 6; ++i) {
      hexs += fmt::format("{:02X} ", byte(rng));
    }
    out += fmt::format(
        "rule Bench_{0} {{\n"
        "  meta:\n    severity = \"high\"\n    description = \"regla de prova {0}\"\n"
        "  strings:\n"
        "    $a = \"{1}\" ascii wide\n"
        "    $b = \"{2}\" nocase\n"
        "    $c = {{ {3}?? [2-4] {4}}}\n"
        "    $d = /{5}[0-9]{{2,4}}{6}/\n"
        "  condition:\n    2 of them\n}}\n",
        r,
        word(10),
        word(8),
        hexs,
        hex(word(2)),
        word(5),
        word(3));
  }
  out += "rule Bench_Marker {\n  meta:\n    severity = \"critical\"\n  strings:\n    $m = { " +
         hex("BENCH-MARKER-7731") + "}\n  condition:\n    $m\n}\n";
  return out;
}

// Removes the generated tree when the program ends.
struct RemoveAtExit {
  fs::path dir;
  ~RemoveAtExit() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

struct Fixture {
  fs::path root;
  fs::path rules_dir;
  fs::path compiled;
  int64_t files = 0;
  int64_t bytes = 0;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    const fs::path base = fs::temp_directory_path() / "corvane-bench-yarascan";
    fs::remove_all(base);
    static const RemoveAtExit cleanup{base};
    f.root = base / "tree";
    f.rules_dir = base / "rules";
    fs::create_directories(f.rules_dir);
    std::mt19937 rng(7);
    std::ofstream(f.rules_dir / "bench.yar") << rulesText(rng);

    // Sizes spread over 2 KiB .. 4 MiB, most of them small, as executables on a disk are.
    std::lognormal_distribution<double> size(11.0, 1.2);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string buf;
    for (int i = 0; i < kFiles; ++i) {
      auto n = static_cast<size_t>(std::clamp(size(rng), 2048.0, 4.0 * 1024 * 1024));
      buf.resize(n);
      for (auto& c : buf) {
        c = static_cast<char>(byte(rng));
      }
      // Text runs among the bytes, as in real binaries.
      for (size_t at = 0; at + 64 < n; at += 4096) {
        buf.replace(at, 32, "This program cannot be run in DOS");
      }
      if (i % 100 == 0) {
        buf.replace(n / 2, 17, "BENCH-MARKER-7731");
      }
      fs::path p = f.root / fmt::format("d{:02}", i % 25) / fmt::format("sub{}", i % 3) /
                   fmt::format("f{:04}{}", i, kExtensions[static_cast<size_t>(i) % 9]);
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(n));
      f.files++;
      f.bytes += static_cast<int64_t>(n);
    }
    f.compiled = base / "bench.yarc";
    auto res = corvane::platform::RealCommandRunner().Run(
        corvane::base::Context(),
        {"yarac", (f.rules_dir / "bench.yar").string(), f.compiled.string()},
        std::chrono::minutes(2));
    if (!res.ok() || res->exit_code != 0) {
      f.compiled.clear();
    }
    return f;
  }();
  return f;
}

void setCounters(benchmark::State& state, const Fixture& f) {
  state.SetBytesProcessed(state.iterations() * f.bytes);
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(f.files),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ScanDirectory(benchmark::State& state) {
  const Fixture& f = fixture();
  auto lib = Library::Init();
  auto engine =
      corvane::yarascan::New(*lib, f.rules_dir.string(), corvane::base::Logger::Discard());
  if (!engine.ok()) {
    state.SkipWithError(engine.error().Message().c_str());
    return;
  }
  size_t matches = 0;
  for (auto _ : state) {
    auto res = (*engine)->ScanDirectory(corvane::base::Context(), f.root.string());
    matches = res.matches.size();
  }
  setCounters(state, f);
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_ScanDirectory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Baseline: yara -r -p 1 with the same rules, precompiled.
void BM_YaraCommandLine(benchmark::State& state) {
  const Fixture& f = fixture();
  if (f.compiled.empty()) {
    state.SkipWithError("yarac failed or is missing (scripts/setup-deps.sh installs yara)");
    return;
  }
  size_t matches = 0;
  for (auto _ : state) {
    auto res = corvane::platform::RealCommandRunner().Run(
        corvane::base::Context(),
        {"yara", "-C", "-r", "-p", "1", f.compiled.string(), f.root.string()},
        std::chrono::minutes(5));
    if (!res.ok() || res->exit_code != 0) {
      state.SkipWithError("yara failed");
      return;
    }
    matches = static_cast<size_t>(std::count(res->out.begin(), res->out.end(), '\n'));
  }
  setCounters(state, f);
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_YaraCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
