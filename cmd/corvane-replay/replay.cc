/*
 * Parses the command line, loads the configuration and rules, then feeds each event document
 * through parsing, the indicator detector and optional Sigma matching, and writes the surviving
 * records as JSON lines. Main builds the Options and hands them to one Replayer, whose Run expands
 * directories and calls runFile, which in turn calls event for each document read. The counters,
 * the event clock and the Sigma engine live as long as the Replayer, so state carries over from
 * one input to the next and the order of inputs can matter to correlations. Problems go to the
 * error stream and into the counters, and Main derives the exit code from them.
 */
#include "cmd/corvane-replay/replay.h"

#include <algorithm>
#include <ostream>

#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/ioa/ioa.h"
#include "internal/platform/eventfile.h"
#include "internal/platform/eventlog.h"

namespace corvane::replay {

namespace fs = std::filesystem;

namespace {

// The channel an event names in its System block, when it names one.
std::string_view channelElement(std::string_view xml) {
  // A plain text search is enough here, since the full parse comes later and needs the channel
  // first. A missing opening or closing tag gives an empty view, which callers treat as "no
  // channel named".
  auto b = base::FindText(xml, "<Channel>");
  if (b == xml.npos) {
    return {};
  }
  // Skips the nine characters of "<Channel>", so the view starts at the name itself.
  b += 9;
  auto e = base::FindText(xml, "</Channel>", b);
  if (e == xml.npos) {
    return {};
  }
  return base::TrimSpace(xml.substr(b, e - b));
}

// The channel a file stands for: its name (Security.evtx,
// Microsoft-Windows-Sysmon%4Operational.xml) or that of its folder.
const collector::Channel* channelFromPath(const fs::path& file) {
  // The file name wins over the folder: Security/part1.xml falls through to the folder "Security"
  // because "part1" names no channel. Null means neither matched.
  if (const auto* c = collector::FindChannel(platform::ChannelFromFileStem(file.stem().string()))) {
    return c;
  }
  return collector::FindChannel(
      platform::ChannelFromFileStem(file.parent_path().filename().string()));
}

// The row for an event of a channel the agent does not read, when hunting with Sigma rules.
collector::Channel otherChannel(std::string_view path) {
  collector::Channel c;
  c.Path = path;
  c.Kind = base::ContainsFoldASCII(path, "powershell") ? "powershell" : "other";
  return c;
}

}  // namespace

// Time as the events tell it: correlation windows over an exported log span the hours the log
// spans, not the seconds the replay takes.
class Replayer::EventClock final : public base::Clock {
 public:
  base::Time Now() const override { return now_; }
  // Returns at once without waiting, since replayed time moves only through Set.
  bool Sleep(const base::Context&, base::Duration) const override { return false; }
  void Set(base::Time t) { now_ = t; }

 private:
  // Starts at the wall clock, which stays the fallback time until the first Set.
  base::Time now_ = base::Now();
};

// The engine is built on *clock_, so the clock must exist first and outlive it; the member order
// in the class (clock_ before sigma_) guarantees both. Without rules sigma_ stays null, and event
// uses that as the switch for hunting mode.
Replayer::Replayer(Options opts, std::ostream& out, std::ostream& err)
    : opts_(std::move(opts)), out_(out), err_(err), clock_(std::make_unique<EventClock>()) {
  if (opts_.Sigma) {
    sigma::RuleSetStats st = sigma::StatsOf(*opts_.Sigma);
    summary_.SigmaRules = st.Rules + st.Correlations;
    summary_.SigmaRefused = st.Refused;
    sigma_ = std::make_unique<sigma::Engine>(*clock_, opts_.Sigma);
  }
}

// Defined here because the header only declares EventClock, and unique_ptr needs the complete type
// to delete it.
Replayer::~Replayer() = default;

void Replayer::Run(const fs::path& input) {
  std::error_code ec;
  if (fs::is_directory(input, ec)) {
    // Paths are gathered and sorted before any is replayed, because directory iteration has no
    // specified order and output should be repeatable.
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(input, ec);
         !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Anything but a regular file is passed over silently inside a directory; the same path
      // given as an input itself goes to runFile.
      if (it->is_regular_file(ec)) {
        files.push_back(it->path());
      }
    }
    // A walk that breaks off counts as one failed input, yet the files found up to then are still
    // replayed.
    if (ec) {
      err_ << "corvane-replay: llegint " << input.string() << ": " << ec.message() << "\n";
      summary_.FailedInputs++;
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      runFile(f);
    }
    return;
  }
  runFile(input);
}

void Replayer::runFile(const fs::path& file) {
  const collector::Channel* from_name = channelFromPath(file);
  platform::EventFileProblems problems;
  base::Error err = platform::ForEachEventInFile(
      file, [&](std::string_view xml) { event(xml, from_name); }, &problems);
  if (err) {
    err_ << "corvane-replay: " << err.Message() << "\n";
    summary_.FailedInputs++;
  }
  // What the file held but could not give is said, not skipped in silence.
  if (problems.Oversized > 0) {
    // Added to both counters so that Read stays equal to Parsed plus Dropped.
    summary_.Read += problems.Oversized;
    summary_.Dropped += problems.Oversized;
    err_ << "corvane-replay: " << file.string() << ": " << problems.Oversized
         << " esdeveniments de més de " << platform::kMaxEventDocumentBytes
         << " bytes descartats\n";
  }
  // Damage alone is only reported: it does not raise FailedInputs, so it leaves the exit code as
  // it was.
  if (problems.Corrupted) {
    err_ << "corvane-replay: " << file.string()
         << ": una part del fitxer està truncada o danyada; els seus esdeveniments no es poden "
            "llegir\n";
  }
  out_.flush();
}

void Replayer::event(std::string_view xml, const collector::Channel* from_name) {
  summary_.Read++;
  const collector::Channel* ch = from_name;
  std::string_view named = channelElement(xml);
  if (!named.empty()) {
    // The event's own channel replaces the one from the file name even when the lookup finds
    // nothing, so a foreign event inside Security.xml is not parsed as a Security one.
    ch = collector::FindChannel(named);
  }
  // Declared outside the if because ch may point to it until the end of the method.
  collector::Channel other;
  if (ch == nullptr && sigma_ && !named.empty()) {
    other = otherChannel(named);
    ch = &other;
  }
  if (xml.empty() || ch == nullptr) {
    summary_.Dropped++;
    return;
  }
  // An event without a time of its own takes the time of the one before it.
  auto parsed = collector::parseWinEvent(xml, *ch, opts_.Lists, clock_->Now());
  if (!parsed) {
    summary_.Dropped++;
    return;
  }
  // Counted before the hunting filter below, so with rules this can exceed the number of lines
  // written.
  summary_.Parsed++;
  model::Log log = std::move(parsed->Log);
  if (opts_.Analyze) {
    log = opts_.Analyze(std::move(log));
  }
  if (sigma_) {
    auto ev = sigma::EventFromXML(xml, ch->Path);
    if (ev.ok()) {
      // The clock must move before Evaluate, or correlation windows would be measured with the
      // previous event's time.
      clock_->Set(log.Timestamp);
      std::vector<sigma::Match> matches = sigma_->Evaluate(*ev);
      if (!matches.empty()) {
        // Counts records, not matches: one record hit by two rules adds one.
        summary_.SigmaMatches++;
        sigma::Tag(log, matches);
      }
    }
  }
  // Indicators from the analyser count here as much as those from Sigma.
  const bool flagged = !log.IOAs.empty() || !log.IOA.empty();
  if (flagged) {
    summary_.WithIndicators++;
  }
  if (sigma_ && !flagged) {
    return;  // hunting: only what a rule flagged
  }
  // The buffer is a member so its storage can be reused between records; AppendJSON appends, hence
  // the clear.
  line_.clear();
  model::AppendJSON(line_, log, false);
  line_.push_back('\n');
  out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
}

// FailedInputs and SigmaMatches are left out of the line. The tests search for runs of these
// fields, so their order and spelling matter.
std::string SummaryLine(const Summary& s) {
  return "esdeveniments llegits=" + std::to_string(s.Read) +
         " interpretats=" + std::to_string(s.Parsed) + " descartats=" + std::to_string(s.Dropped) +
         " amb_indicadors=" + std::to_string(s.WithIndicators) +
         " sigma_regles=" + std::to_string(s.SigmaRules) +
         " sigma_refusades=" + std::to_string(s.SigmaRefused);
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  static constexpr const char* kUsage =
      "ús: corvane-replay [--config agent.json] [--sigma REGLES]... [--sigma-refused] "
      "FITXER|DIRECTORI...\n"
      "Passa els esdeveniments de fitxers .evtx o XML d'esdeveniments per l'analitzador del "
      "col·lector i escriu un registre JSON per línia.\n"
      "  --sigma REGLES    fitxer o carpeta de regles Sigma (es pot repetir): avalua totes les "
      "regles sobre cada esdeveniment, sigui del canal que sigui, i escriu només els registres "
      "amb indicadors\n"
      "  --sigma-refused   llista a la sortida d'errors cada regla refusada amb el motiu\n";
  std::vector<fs::path> inputs;
  std::vector<fs::path> sigma_paths;
  bool list_refused = false;
  fs::path config_path;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      out << kUsage;
      return 0;
    }
    if (a == "--config") {
      if (i + 1 >= args.size()) {
        err << kUsage;
        return 2;
      }
      config_path = args[++i];
      continue;
    }
    if (a == "--sigma") {
      if (i + 1 >= args.size()) {
        err << kUsage;
        return 2;
      }
      sigma_paths.emplace_back(args[++i]);
      continue;
    }
    if (a.starts_with("--sigma=")) {
      // Drops the eight characters of "--sigma=", so "--sigma=b.yml" yields "b.yml".
      sigma_paths.emplace_back(a.substr(8));
      continue;
    }
    if (a == "--sigma-refused") {
      list_refused = true;
      continue;
    }
    inputs.emplace_back(a);
  }
  // Listing refused rules is useful without events, so that one combination may go without inputs.
  if (inputs.empty() && !(list_refused && !sigma_paths.empty())) {
    err << kUsage;
    return 2;
  }
  Options opts;
  config::Config cfg;
  if (!config_path.empty()) {
    auto [loaded, cerr] = config::Load(config_path);
    if (cerr) {
      err << "corvane-replay: " << cerr.Message() << "\n";
      return 2;
    }
    cfg = std::move(loaded);
    // Rejected entries are reported on standard error, the way the agent logs them.
    opts.Lists = collector::ParserLists::FromConfig(cfg, base::Logger());
  }
  if (!sigma_paths.empty()) {
    sigma::Compiler compiler;
    for (const fs::path& p : sigma_paths) {
      std::error_code ec;
      // A missing rule path stops the program before any event is replayed, unlike a missing event
      // file, which only makes the exit code 1.
      if (!fs::exists(p, ec)) {
        err << "corvane-replay: llegint " << p.string() << ": no existeix\n";
        return 2;
      }
      (void)compiler.AddPath(p);  // an unreadable file is one more refusal
    }
    opts.Sigma = compiler.Build();
    if (list_refused) {
      for (const sigma::Refusal& r : sigma::RefusalsOf(*opts.Sigma)) {
        err << "regla refusada: " << r.Origin;
        if (!r.Rule.empty()) {
          err << " [" << r.Rule << "]";
        }
        err << ": " << r.Reason << "\n";
      }
    }
  }
  // The lambda holds the detector by reference and the Replayer keeps the lambda, so the detector
  // must be declared before r. Without --config it gets the default work hours.
  ioa::Detector detector(cfg.WorkHours, base::SystemClock());
  opts.Analyze = [&detector](model::Log log) {
    detector.Analyze(log);
    return log;
  };
  Replayer r(std::move(opts), out, err);
  for (const fs::path& in : inputs) {
    r.Run(in);
  }
  err << SummaryLine(r.summary()) << "\n";
  // Dropped events and refused rules do not change the exit code.
  return r.summary().FailedInputs > 0 ? 1 : 0;
}

}  // namespace corvane::replay
