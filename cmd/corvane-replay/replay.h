// Offline replay of exported event logs: every event of .evtx or event-XML files goes through
// the collector's parser (no time window, no watermark) and an optional analyser, and comes out
// as one JSON record per line. The analyst's offline hunt and the benchmarks' harness.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "internal/collector/winevent.h"
#include "internal/model/model.h"

namespace corvane::replay {

// Takes a parsed record and returns it analysed (indicators attached); the IOA detector's
// Analyze has this shape:
//   opts.Analyze = [&det](model::Log l) { return det.Analyze(std::move(l)); };
using Analyzer = std::function<model::Log(model::Log)>;

struct Options {
  collector::ParserLists Lists;  // the configured allowlists; empty by default
  Analyzer Analyze;              // empty: records are printed as parsed
};

struct Summary {
  uint64_t Read = 0;            // events found in the files
  uint64_t Parsed = 0;          // turned into records
  uint64_t Dropped = 0;         // unreadable, malformed or from a channel the agent does not read
  uint64_t WithIndicators = 0;  // records that carry at least one indicator
  uint64_t FailedInputs = 0;    // files or directories that could not be read
};

class Replayer {
 public:
  // Records go to `out` (one JSON line each), problems with inputs to `err`.
  Replayer(Options opts, std::ostream& out, std::ostream& err);

  // Replays one file, or every file under a directory (recursively, in path order).
  void Run(const std::filesystem::path& input);
  const Summary& summary() const { return summary_; }

 private:
  void runFile(const std::filesystem::path& file);
  void event(std::string_view xml, const collector::Channel* from_name);

  Options opts_;
  std::ostream& out_;
  std::ostream& err_;
  Summary summary_;
  std::string line_;
};

// "esdeveniments llegits=N interpretats=N descartats=N amb_indicadors=N"
std::string SummaryLine(const Summary& s);

// The program: corvane-replay [--config agent.json] FILE|DIR... Returns the exit code: 0, 1 when
// an input could not be read, 2 for a usage error. `analyze` is the detector hook.
int Main(const std::vector<std::string>& args,
         std::ostream& out,
         std::ostream& err,
         Analyzer analyze = {});

}  // namespace corvane::replay
