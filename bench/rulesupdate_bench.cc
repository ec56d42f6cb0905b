// One update of an external rule collection of the size real ones have (700 rule files, about
// 28,000 strings), from the download over loopback HTTPS to the new rules in force in the local
// engine (extraction with every file forced to disk, the folder swap, the engine's two-pass
// compilation and the swap under its write lock), next to the engine compiling the same files
// alone, in the same run. The compilation dominates an update: the goal is the whole update
// within 1.3x of compiling alone. Extraction alone is shown as well.
//
// The collection is generated once (seeded, so the same on every run) into a ZIP archive held in
// memory, served by a loopback HTTPS server with a throw-away authority; the folders live under
// the temporary directory and are removed at exit.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "internal/base/logger.h"
#include "internal/httpclient/httpclient.h"
#include "internal/rulesupdate/rulesupdate.h"
#include "internal/testing/https_fixture.h"
#include "internal/testing/zip_fixture.h"
#include "internal/yarascan/engine.h"

namespace {

namespace fs = std::filesystem;
using corvane::base::Error;
using corvane::rulesupdate::Updater;

constexpr int kFiles = 700;
constexpr int kRulesPerFile = 4;

// A file shaped like a real collection's: a few rules with metadata, text strings (plain, wide,
// nocase), hex strings with wildcards and jumps, and conditions over several of them.
std::string ruleFile(std::mt19937& rng, int file) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> letter('a', 'z');
  auto word = [&](int n) {
    std::string w;
    for (int i = 0; i < n; ++i) {
      w.push_back(static_cast<char>(letter(rng)));
    }
    return w;
  };
  std::string out;
  for (int r = 0; r < kRulesPerFile; ++r) {
    out += fmt::format(
        "rule gen_{}_{} : apt {{\n  meta:\n    description = \"generated {}\"\n"
        "    author = \"bench\"\n    severity = \"high\"\n  strings:\n",
        file,
        r,
        word(12));
    for (int s = 0; s < 4; ++s) {
      out += fmt::format("    $t{} = \"{}\" ascii wide\n", s, word(14));
    }
    for (int s = 0; s < 2; ++s) {
      out += fmt::format("    $n{} = \"{}\" nocase\n", s, word(16));
    }
    for (int s = 0; s < 4; ++s) {
      out += fmt::format("    $h{} = {{ {:02X} {:02X} ?? {:02X} [2-6] {:02X} {:02X} {:02X} }}\n",
                         s,
                         byte(rng),
                         byte(rng),
                         byte(rng),
                         byte(rng),
                         byte(rng),
                         byte(rng));
    }
    out +=
        "  condition:\n    uint16(0) == 0x5A4D and (2 of ($t*) or any of ($h*)) and "
        "filesize < 5MB\n}\n";
  }
  return out;
}

struct Setup {
  fs::path dir;
  std::unique_ptr<corvane::testing::HTTPSServer> server;
  std::string archive;
  std::shared_ptr<corvane::yarascan::Library> library;
  std::unique_ptr<corvane::yarascan::Scanner> engine;
  std::unique_ptr<Updater> updater;
  fs::path rules;

  Setup() {
    char tmpl[] = "/tmp/corvane-rulesupdate-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::mt19937 rng(20260301);
    std::vector<corvane::testing::ZipEntry> entries;
    for (int f = 0; f < kFiles; ++f) {
      entries.push_back({.name = fmt::format("rules-master/yara/apt_generated_{:03}.yar", f),
                         .data = ruleFile(rng, f)});
    }
    archive = corvane::testing::BuildZip(entries);

    fs::create_directories(dir / "pki");
    server = std::make_unique<corvane::testing::HTTPSServer>(dir / "pki");
    server->http().Get("/rules.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive, "application/zip");
    });
    if (Error err = server->Start()) {
      fmt::print(stderr, "{}\n", err.Message());
      std::abort();
    }

    rules = dir / "rules";
    fs::create_directories(rules);
    std::ofstream(rules / "own.yar")
        << "rule own { strings: $a = \"corvane-own\" condition: $a }\n";
    library = corvane::yarascan::Library::Init().value();
    engine =
        corvane::yarascan::New(library, rules.string(), corvane::base::Logger::Discard()).value();
    updater = Updater::New({.RulesDir = rules,
                            .URL = server->URL("/rules.zip"),
                            .Reloader = [this] { return engine->Reload(); },
                            .ExtraCAFile = server->CAFile().string()},
                           corvane::base::Logger::Discard(),
                           corvane::base::SystemClock());
  }
  ~Setup() {
    updater.reset();
    engine.reset();
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_UpdateFromDownloadToSwappedRules(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    if (Error err = s.updater->Update({})) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  state.counters["files"] = s.updater->Meta().Files;
  state.counters["rules"] = s.updater->Meta().Rules;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.archive.size()));
}
BENCHMARK(BM_UpdateFromDownloadToSwappedRules)->Unit(benchmark::kMillisecond)->Iterations(3);

// The baseline: the engine compiling the files the update installed, nothing else.
void BM_CompileSameFilesAlone(benchmark::State& state) {
  Setup& s = setup();
  if (!fs::exists(s.rules / "external")) {
    (void)s.updater->Update({});
  }
  for (auto _ : state) {
    if (Error err = s.engine->Reload()) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_CompileSameFilesAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

// The download alone, over loopback HTTPS.
void BM_DownloadOnly(benchmark::State& state) {
  Setup& s = setup();
  corvane::httpclient::Options o{.ExtraCAFile = s.server->CAFile().string()};
  for (auto _ : state) {
    auto d = corvane::httpclient::Fetch({}, s.server->URL("/rules.zip"), o);
    if (!d.ok() || d->body.size() != s.archive.size()) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.archive.size()));
}
BENCHMARK(BM_DownloadOnly)->Unit(benchmark::kMillisecond);

// Extraction from the archive in memory into a fresh folder, files forced to disk.
void BM_ExtractOnly(benchmark::State& state) {
  Setup& s = setup();
  const corvane::rulesupdate::Collection yara = corvane::rulesupdate::YaraCollection();
  fs::path out = s.dir / "extract";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    auto counts = corvane::rulesupdate::ExtractRules(s.archive, yara, out);
    if (!counts.ok() || counts->Files != kFiles) {
      state.SkipWithError("extraction failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.archive.size()));
}
BENCHMARK(BM_ExtractOnly)->Unit(benchmark::kMillisecond);

}  // namespace
