/*
 * Turns the texts and fields of one record into a list of indicators and writes a summary of that
 * list back onto the record. Analyze lowers the texts, scans them for the rule sets, then adds
 * indicators in a fixed order, which matters because the first one names the record. Failed logins
 * and scanned ports are kept per source address under one mutex, while the lowered texts are per
 * thread and need no lock. The sweep of those tables has no timer: it is tried only when a failed
 * login with a source address is counted.
 */
#include "internal/ioa/ioa.h"

#include <algorithm>
#include <chrono>

#include "internal/base/timefmt.h"
#include "internal/ioa/behaviour.h"
#include "internal/ioa/rules.h"

namespace corvane::ioa {

using internal::Rules;

namespace {

constexpr auto kLoginWindow = std::chrono::seconds(300);
constexpr auto kGCInterval = std::chrono::seconds(600);
constexpr size_t kMaxScanSources = 4096;
// The count must exceed this, so the 16th distinct port is the first to be reported.
constexpr size_t kPortScanThreshold = 15;

// Sunday comes first to match weekday::c_encoding(), which indexes this array.
constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const std::vector<std::string> kDefaultWorkDays = {"Mon", "Tue", "Wed", "Thu", "Fri"};

model::IOA indicator(std::string_view type, std::string_view severity, std::string_view mitre) {
  model::IOA ioa;
  ioa.Type = type;
  ioa.Severity = severity;
  ioa.Mitre = mitre;
  return ioa;
}

}  // namespace

Detector::Detector(config::WorkHours work_hours, const base::Clock& clock)
    : work_hours_(std::move(work_hours)), clock_(clock), last_gc_(clock.Now()) {
  // With either bound missing both stay empty and offHours() reports nothing; a bound that does
  // not parse has the same effect.
  if (!work_hours_.Start.empty() && !work_hours_.End.empty()) {
    work_start_ = internal::parseHM(work_hours_.Start);
    work_end_ = internal::parseHM(work_hours_.End);
  }
}

void Detector::SetTrustedImageFunc(TrustedImageFunc fn) {
  base::MutexLock lock(mu_);
  trusted_image_ = std::move(fn);
}

// Returns a copy, so the caller can run the check without the lock and a concurrent replacement
// cannot destroy it during the call.
TrustedImageFunc Detector::trustedImage() const {
  base::MutexLock lock(mu_);
  return trusted_image_;
}

namespace {

// What every detector reads of one record, lower-cased once. Kept per thread, so analysing a
// record allocates nothing unless it yields indicators.
struct RecordTexts {
  std::string message;
  std::string command_line;
  internal::RecordHits hits;

  // Room kept after a record with unusually long texts is given back.
  void trim() {
    constexpr size_t kKeep = 64 * 1024;
    for (std::string* s : {&message, &command_line}) {
      if (s->capacity() > kKeep) {
        // clear() would keep the capacity; swapping with an empty temporary gives it up.
        std::string().swap(*s);
      }
    }
  }
};

}  // namespace

void Detector::Analyze(model::Log& log) {
  const Rules& rules = internal::BuiltinRules();
  thread_local RecordTexts texts;
  // The raw data is read after the message is lowered: its loads start now.
  if (log.RawData) {
    log.RawData->Prefetch();
  }
  internal::lowerTextInto(log.Message, texts.message);
  internal::commandLineInto(log, texts.command_line);
  const std::string& m = texts.message;
  const std::string& c = texts.command_line;
  rules.Scan(m, c, texts.hits);
  // Each entry is the index of the matching pattern within its set, or negative for no match.
  const internal::Hits& msg = texts.hits.message;

  std::vector<model::IOA> found;
  auto add = [&](std::optional<model::IOA> ioa) {
    if (ioa) {
      found.push_back(std::move(*ioa));
    }
  };

  if (msg[Rules::kBruteForce] >= 0) {
    add(bruteForce(log));
  }
  for (size_t i = 0; i < Rules::kMessageListSize; i++) {
    if (msg[i] >= 0) {
      found.push_back(rules.message.sets()[i].indicator(static_cast<size_t>(msg[i])));
    }
  }

  // Without a command line the message stands in for it, as for a PowerShell script block.
  const std::string& text = c.empty() ? m : c;
  const internal::Hits& cmd = texts.hits.commandLine;
  for (size_t i = 0; i < cmd.size(); i++) {
    if (cmd[i] < 0) {
      continue;
    }
    // Tools fetched from a local server (development, tests) are not living-off-the-land abuse.
    if (i == Rules::kLolbin && internal::onlyLoopbackURLs(text)) {
      continue;
    }
    found.push_back(rules.commandLine.sets()[i].indicator(static_cast<size_t>(cmd[i])));
  }

  if (msg[Rules::kC2] >= 0) {
    found.push_back(
        rules.message.sets()[Rules::kC2].indicator(static_cast<size_t>(msg[Rules::kC2])));
  } else if (internal::isC2Port(log.NetworkPort)) {
    model::IOA ioa = indicator("c2_suspicious_port", model::kSeverityHigh, "T1571");
    ioa.Port = log.NetworkPort;
    found.push_back(std::move(ioa));
  }

  if (int h = msg[Rules::kHackingTools]; h >= 0) {
    found.push_back(internal::listIndicator(
        internal::kHackingTools[h], "suspicious_process", model::kSeverityHigh, "T1588"));
  }
  if (int h = msg[Rules::kScannerUserAgents]; h >= 0) {
    found.push_back(internal::listIndicator(
        internal::kScannerUserAgents[h], "scanner_user_agent", model::kSeverityMedium, "T1595"));
  }
  add(portScan(m, log));
  add(offHours(log));
  const std::string_view event_id = internal::rawText(log, model::raw::kEventID);
  if (event_id == "8") {
    add(internal::analyzeRemoteThread(log));
  }
  // Reading the trust check takes the lock: only process-access records need it.
  if (event_id == "10") {
    add(internal::analyzeProcessAccess(trustedImage(), log));
  }

  texts.trim();
  if (found.empty()) {
    return;
  }
  // Indicators already on the record (Sigma matches made where the event was read) stay, after
  // the built-in ones.
  found.insert(found.end(), log.IOAs.begin(), log.IOAs.end());
  // Only a strictly higher rank replaces `worst`, so the first of equals stays. It points into
  // `found` and has to be read before the list is moved into the record.
  const model::IOA* worst = &found.front();
  for (const model::IOA& ioa : found) {
    if (model::SeverityRank(ioa.Severity) > model::SeverityRank(worst->Severity)) {
      worst = &ioa;
    }
  }
  // Type and severity may come from different indicators: a medium discovery followed by a carried
  // critical one gives "discovery" with "critical".
  log.IOA = found.front().Type;
  log.IOASeverity = worst->Severity;
  if (model::SeverityRank(log.Severity) < model::SeverityRank(log.IOASeverity)) {
    log.Severity = log.IOASeverity;
  }
  log.IOAs = std::move(found);
}

// Counts this attempt together with those of the same address less than 300 seconds old: 1 to 5
// are medium, 6 to 20 high, 21 and more critical. Without an address nothing is counted and the
// result stays medium.
std::optional<model::IOA> Detector::bruteForce(const model::Log& log) {
  model::IOA ioa = indicator("brute_force", model::kSeverityMedium, "T1110");
  if (log.NetworkSrcIP.empty()) {
    return ioa;
  }
  const base::Time now = clock_.Now();
  size_t attempts = 0;
  {
    base::MutexLock lock(mu_);
    auto& times = failed_logins_[log.NetworkSrcIP];
    std::erase_if(times, [&](base::Time t) { return t <= now - kLoginWindow; });
    times.push_back(now);
    attempts = times.size();
    // Runs after the push, so the current address has a fresh attempt and survives the sweep.
    gcLocked(now);
  }
  if (attempts > 20) {
    ioa.Severity = model::kSeverityCritical;
  } else if (attempts > 5) {
    ioa.Severity = model::kSeverityHigh;
  }
  return ioa;
}

// Attempts are appended as they happen, so the last one tells whether an address has gone idle.
// Ports are stored without a time, so that table is emptied as a whole once it is too large.
void Detector::gcLocked(base::Time now) {
  if (now - last_gc_ < kGCInterval) {
    return;
  }
  last_gc_ = now;
  std::erase_if(failed_logins_, [&](const auto& entry) {
    return entry.second.empty() || entry.second.back() < now - kLoginWindow;
  });
  if (scan_ports_.size() > kMaxScanSources) {
    scan_ports_.clear();
  }
}

// `m` must be lower-cased already, as the search is case-sensitive. Ports add up with no time
// limit until a sweep clears the table.
std::optional<model::IOA> Detector::portScan(std::string_view m, const model::Log& log) {
  if (log.NetworkSrcIP.empty() || log.NetworkPort == 0 ||
      m.find("connection") == std::string_view::npos) {
    return std::nullopt;
  }
  size_t ports = 0;
  {
    base::MutexLock lock(mu_);
    auto& seen = scan_ports_[log.NetworkSrcIP];
    seen.insert(log.NetworkPort);
    ports = seen.size();
  }
  if (ports <= kPortScanThreshold) {
    return std::nullopt;
  }
  model::IOA ioa = indicator("port_scan", model::kSeverityHigh, "T1046");
  ioa.Ports = static_cast<int64_t>(ports);
  return ioa;
}

std::optional<model::IOA> Detector::offHours(const model::Log& log) const {
  if (!work_start_ || !work_end_) {
    return std::nullopt;
  }
  // Analyze raises the severity only after this call, so what counts is the severity the record
  // arrived with.
  if (log.Severity != model::kSeverityHigh && log.Severity != model::kSeverityCritical) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const base::Time now = clock_.Now();
  // Adding the offset before taking the day makes midnight local: 23:30 UTC at one hour ahead
  // becomes minute 30 of the next day.
  const sys_seconds local = floor<seconds>(now) + seconds(base::LocalOffsetSeconds(now));
  const sys_days day = floor<days>(local);
  const int minute = static_cast<int>(duration_cast<minutes>(local - day).count());
  unsigned weekday = std::chrono::weekday(day).c_encoding();

  const int start = *work_start_;
  const int end = *work_end_;
  bool working_time = false;
  if (start <= end) {
    working_time = minute >= start && minute <= end;  // both bounds are working time
  } else if (minute >= start) {
    working_time = true;  // a night shift that runs past midnight
  } else if (minute <= end) {
    working_time = true;
    // Adding 6 rather than subtracting 1 keeps the unsigned value from wrapping: Sunday, 0,
    // becomes 6, Saturday.
    weekday = (weekday + 6) % 7;  // the small hours belong to the shift that began the day before
  }
  const std::vector<std::string>& days =
      work_hours_.Days.empty() ? kDefaultWorkDays : work_hours_.Days;
  const bool working_day = std::find(days.begin(), days.end(), kWeekdays[weekday]) != days.end();
  if (working_time && working_day) {
    return std::nullopt;
  }
  model::IOA ioa = indicator("off_hours_suspicious_activity", model::kSeverityHigh, "T1078");
  // Minute 1081 gives 1081 / 600 = 1, 18 % 10 = 8, 1 / 10 = 0 and 1 % 10 = 1, so "18:01".
  ioa.Time = {static_cast<char>('0' + minute / 600),
              static_cast<char>('0' + minute / 60 % 10),
              ':',
              static_cast<char>('0' + minute % 60 / 10),
              static_cast<char>('0' + minute % 10)};
  return ioa;
}

}  // namespace corvane::ioa
