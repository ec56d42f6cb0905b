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
#include "internal/sigma/sigma.h"

namespace corvane::replay {

// Takes a parsed record and returns it analysed (indicators attached). The program plugs the IOA
// detector in here; tests and benchmarks may leave it empty.
using Analyzer = std::function<model::Log(model::Log)>;

struct Options {
  collector::ParserLists Lists;  // the configured allowlists; empty by default
  Analyzer Analyze;              // empty: records are printed as parsed
  // Sigma rules to hunt with. When set, every event is evaluated whatever its channel (events of
  // channels the agent does not read become records of kind "other"), the correlation windows
  // follow the events' own times, and only records that carry an indicator are printed.
  std::shared_ptr<const sigma::RuleSet> Sigma;
};

struct Summary {
  uint64_t Read = 0;            // events found in the files
  uint64_t Parsed = 0;          // turned into records
  uint64_t Dropped = 0;         // unreadable, malformed or from a channel the agent does not read
  uint64_t WithIndicators = 0;  // records that carry at least one indicator
  uint64_t FailedInputs = 0;    // files or directories that could not be read
  uint64_t SigmaRules = 0;      // Sigma rules loaded (correlations included)
  uint64_t SigmaRefused = 0;    // Sigma documents refused
  uint64_t SigmaMatches = 0;    // records a Sigma rule matched
};

class Replayer {
 public:
  // Records go to `out` (one JSON line each), problems with inputs to `err`.
  Replayer(Options opts, std::ostream& out, std::ostream& err);
  ~Replayer();

  // Replays one file, or every file under a directory (recursively, in path order).
  void Run(const std::filesystem::path& input);
  const Summary& summary() const { return summary_; }

 private:
  void runFile(const std::filesystem::path& file);
  void event(std::string_view xml, const collector::Channel* from_name);

  class EventClock;

  Options opts_;
  std::ostream& out_;
  std::ostream& err_;
  Summary summary_;
  std::string line_;
  std::unique_ptr<EventClock> clock_;
  std::unique_ptr<sigma::Engine> sigma_;
};

// "esdeveniments llegits=N interpretats=N descartats=N amb_indicadors=N sigma_regles=N
// sigma_refusades=N"
std::string SummaryLine(const Summary& s);

// The program: corvane-replay [--config agent.json] [--sigma PATH]... [--sigma-refused]
// FILE|DIR... Every record goes through the IOA detector (with the configured work hours) and,
// with --sigma (rule files or folders, repeatable), through those Sigma rules; --sigma-refused
// lists each refused rule with its reason on standard error. Returns the exit code: 0, 1 when an
// input could not be read, 2 for a usage error.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace corvane::replay
