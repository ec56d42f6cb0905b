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
  auto b = base::FindText(xml, "<Channel>");
  if (b == xml.npos) {
    return {};
  }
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
  if (const auto* c = collector::FindChannel(platform::ChannelFromFileStem(file.stem().string()))) {
    return c;
  }
  return collector::FindChannel(
      platform::ChannelFromFileStem(file.parent_path().filename().string()));
}

}  // namespace

Replayer::Replayer(Options opts, std::ostream& out, std::ostream& err)
    : opts_(std::move(opts)), out_(out), err_(err) {}

void Replayer::Run(const fs::path& input) {
  std::error_code ec;
  if (fs::is_directory(input, ec)) {
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(input, ec);
         !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec)) {
        files.push_back(it->path());
      }
    }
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
  base::Error err =
      platform::ForEachEventInFile(file, [&](std::string_view xml) { event(xml, from_name); });
  if (err) {
    err_ << "corvane-replay: " << err.Message() << "\n";
    summary_.FailedInputs++;
  }
  out_.flush();
}

void Replayer::event(std::string_view xml, const collector::Channel* from_name) {
  summary_.Read++;
  const collector::Channel* ch = from_name;
  if (std::string_view named = channelElement(xml); !named.empty()) {
    ch = collector::FindChannel(named);
  }
  if (xml.empty() || ch == nullptr) {
    summary_.Dropped++;
    return;
  }
  auto parsed = collector::parseWinEvent(xml, *ch, opts_.Lists);
  if (!parsed) {
    summary_.Dropped++;
    return;
  }
  summary_.Parsed++;
  model::Log log = std::move(parsed->Log);
  if (opts_.Analyze) {
    log = opts_.Analyze(std::move(log));
  }
  if (!log.IOAs.empty() || !log.IOA.empty()) {
    summary_.WithIndicators++;
  }
  line_.clear();
  model::AppendJSON(line_, log, false);
  line_.push_back('\n');
  out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
}

std::string SummaryLine(const Summary& s) {
  return "esdeveniments llegits=" + std::to_string(s.Read) +
         " interpretats=" + std::to_string(s.Parsed) + " descartats=" + std::to_string(s.Dropped) +
         " amb_indicadors=" + std::to_string(s.WithIndicators);
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  static constexpr const char* kUsage =
      "ús: corvane-replay [--config agent.json] FITXER|DIRECTORI...\n"
      "Passa els esdeveniments de fitxers .evtx o XML d'esdeveniments per l'analitzador del "
      "col·lector i escriu un registre JSON per línia.\n";
  std::vector<fs::path> inputs;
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
    inputs.emplace_back(a);
  }
  if (inputs.empty()) {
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
  ioa::Detector detector(cfg.WorkHours);
  opts.Analyze = [&detector](model::Log log) {
    detector.Analyze(log);
    return log;
  };
  Replayer r(std::move(opts), out, err);
  for (const fs::path& in : inputs) {
    r.Run(in);
  }
  err << SummaryLine(r.summary()) << "\n";
  return r.summary().FailedInputs > 0 ? 1 : 0;
}

}  // namespace corvane::replay
