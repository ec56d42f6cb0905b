/*
 * Summarises two log files: periodic resource samples from the main log, and restarts, updates and
 * quarantine counts from the detections log. Both are read line by line through LineReader, and
 * lines that do not parse are skipped without an error. Reader keeps the last summary for a
 * limited time under its mutex and rereads both files once that time has passed. The JSON text is
 * made from the cached summary on first request and dropped at each reread, so the two stay in
 * step.
 */
#include "internal/loghistory/loghistory.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"

namespace corvane::loghistory {

namespace {

// Compared as raw bytes, quotes and accent included, so it must equal what the log writer puts on
// the line.
constexpr std::string_view kSampleMarker = "msg=\"mostra periòdica\"";
// The least free room fill() provides before a read.
constexpr size_t kReadChunk = 64 * 1024;

// Lines of a stream without their line end ("\n", or "\r\n"). Reading stops at the end of the
// stream, at a read error, or at a line of kMaxLineBytes or more, which is never returned.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}

  // The returned view points into the buffer and holds only until the next call, which may move or
  // reallocate it. Callers copy what they want to keep.
  bool Next(std::string_view& line) {
    for (;;) {
      if (const void* nl = std::memchr(buf_.data() + start_, '\n', end_ - start_)) {
        size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
        line = std::string_view(buf_.data() + start_, pos - start_);
        start_ = pos + 1;
        // Measured before the "\r" is trimmed, so that byte counts towards the limit. Reaching the
        // limit ends the reading altogether; later lines are not returned either.
        if (line.size() >= kMaxLineBytes) {
          return stop();
        }
        trimCR(line);
        return true;
      }
      // Gives up on a line that is already too long before its end is found, which keeps the
      // buffer from growing with the file.
      if (end_ - start_ >= kMaxLineBytes) {
        return stop();
      }
      if (eof_) {
        // A stream that ends in a newline has nothing left here, so no extra empty line appears.
        // Otherwise the remainder is returned as the last line.
        if (start_ == end_) {
          return false;
        }
        line = std::string_view(buf_.data() + start_, end_ - start_);
        start_ = end_;
        trimCR(line);
        return true;
      }
      fill();
    }
  }

 private:
  static void trimCR(std::string_view& line) {
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
  }

  // With eof_ set and the buffer empty, each later Next() finds no newline and returns false
  // again.
  bool stop() {
    eof_ = true;
    start_ = end_ = 0;
    return false;
  }

  void fill() {
    // Moves the unfinished line to the front so that the room of lines already returned is used
    // again.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // Doubling keeps repeated copying low for long lines. An empty buffer becomes 64 KiB; if that
    // fills up without a newline, the next size is 128 KiB.
    if (buf_.size() - end_ < kReadChunk) {
      buf_.resize(std::max(buf_.size() * 2, end_ + kReadChunk));
    }
    in_.read(buf_.data() + end_, static_cast<std::streamsize>(buf_.size() - end_));
    // A short read at the end of the file sets the stream's fail state but still delivers bytes,
    // so the count decides, not the state. The next read then yields 0 and sets eof_.
    std::streamsize n = in_.gcount();
    if (n <= 0) {
      eof_ = true;
      return;
    }
    end_ += static_cast<size_t>(n);
  }

  std::istream& in_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// std::from_chars does not accept a leading "+", so "+5" is passed on as "5".
std::string_view withoutPlus(std::string_view v) {
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
  }
  return v;
}

// A decimal number; 0 when missing or unreadable. Infinities and NaN count as unreadable: no
// JSON encoder can write them.
double number(const std::map<std::string, std::string, std::less<>>& kv, std::string_view key) {
  auto it = kv.find(key);
  if (it == kv.end()) {
    return 0;
  }
  std::string_view v = withoutPlus(it->second);
  double out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole value must be consumed: "12.5%" stops at the "%" and gives 0, and so does "1e999",
  // which is out of range.
  if (ec != std::errc() || p != v.data() + v.size() || v.empty() || !std::isfinite(out)) {
    return 0;
  }
  return out;
}

// Follows the same rules as number(): a missing key, trailing text such as the ".5" of "3.5", or a
// value beyond 64 bits gives 0.
int64_t integer(const std::map<std::string, std::string, std::less<>>& kv, std::string_view key) {
  auto it = kv.find(key);
  if (it == kv.end()) {
    return 0;
  }
  std::string_view v = withoutPlus(it->second);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) {
    return 0;
  }
  return out;
}

// The zone offset of an RFC 3339 text already known to be valid: "Z" or a trailing ±hh:mm.
int32_t offsetOf(std::string_view t) {
  if (t.size() < 6 || t.back() == 'Z' || t.back() == 'z') {
    return 0;
  }
  // The last six characters are sign, hours, colon and minutes: "+02:00" gives 7200 and "-03:30"
  // gives -12600.
  std::string_view o = t.substr(t.size() - 6);
  int32_t secs =
      ((o[1] - '0') * 10 + (o[2] - '0')) * 3600 + ((o[4] - '0') * 10 + (o[5] - '0')) * 60;
  return o[0] == '-' ? -secs : secs;
}

// RFC 3339 with nanoseconds in the zone the time was written with.
std::string formatWithOffset(base::Time t, int32_t offset) {
  // Shifting the instant first makes the UTC formatter print local wall time. With offset 7200,
  // 10:00Z is printed as 12:00Z, and the "Z" is then replaced by "+02:00".
  std::string s = base::FormatRFC3339Nano(t + std::chrono::seconds(offset));
  if (offset == 0) {
    return s;
  }
  s.pop_back();  // the "Z"
  // The sign is written separately, so the division works on the absolute value: 12600 gives 3
  // hours and 210 % 60 = 30 minutes.
  int32_t a = offset < 0 ? -offset : offset;
  s += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return s;
}

// Reads s[pos] and s[pos + 1] without a bounds check, so the caller must make sure both exist.
bool twoDigits(std::string_view s, size_t pos, int& v) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(s[pos]) || !digit(s[pos + 1])) {
    return false;
  }
  v = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
  return true;
}

// "YYYY-MM-DD HH:MM:SS" at the start of a line, read as UTC.
std::optional<base::Time> lineTime(std::string_view s) {
  int y1 = 0, y2 = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The length test has to come first, since the other conditions index up to position 18. The
  // year is read as two pairs: 20 and 26 make 2026.
  if (s.size() < 19 || !twoDigits(s, 0, y1) || !twoDigits(s, 2, y2) || s[4] != '-' ||
      !twoDigits(s, 5, mo) || s[7] != '-' || !twoDigits(s, 8, d) || s[10] != ' ' ||
      !twoDigits(s, 11, h) || s[13] != ':' || !twoDigits(s, 14, mi) || s[16] != ':' ||
      !twoDigits(s, 17, se)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y1 * 100 + y2),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  int year = y1 * 100 + y2;
  // ymd.ok() rejects days that do not exist, such as 30 February. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59 || year < 1678 || year > 2261) {
    return std::nullopt;  // out of range, or beyond what an instant holds
  }
  return base::Time(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(se);
}

// Calls `fn` once per event, in file order, without holding the file in memory. Lines that do not
// start with a time, such as the continuation of a message, are skipped.
void forEachEvent(std::istream& in, const std::function<void(Event&&)>& fn) {
  LineReader lines(in);
  std::string_view line;
  while (lines.Next(line)) {
    std::optional<base::Time> t = lineTime(line);
    if (!t) {
      continue;
    }
    std::string_view rest = base::TrimSpace(line.substr(19));
    if (rest.empty()) {
      continue;
    }
    Event ev{.Time = *t};
    // The first word is the kind and the rest, trimmed, is the message. A line with a single word
    // gives an event with an empty message.
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) {
      ev.Kind = std::string(rest);
    } else {
      ev.Kind = std::string(rest.substr(0, sp));
      ev.Message = std::string(base::TrimSpace(rest.substr(sp + 1)));
    }
    fn(std::move(ev));
  }
}

// Adds one event to the totals in `out`. The kinds and phrases are the literal words of the
// detections log, so if the wording changes there, the events stop being counted without any
// error. Other kinds are ignored.
void summarize(Event&& ev, Summary& out) {
  if (ev.Kind == "MAQUINA") {
    out.RestartCount++;
  } else if (ev.Kind == "ACTUALITZA") {
    if (ev.Message.starts_with("aplicant actualització")) {
      out.UpdatesApplied.push_back({.Time = ev.Time, .Message = std::move(ev.Message)});
    }
  } else if (ev.Kind == "MALWARE") {
    if (ev.Message.find("quarantena automàticament") != std::string::npos) {
      out.Quarantine.Quarantined++;
    }
  } else if (ev.Kind == "QUARANTENA") {
    // Tested before "FALLIDA", so a message that meets both conditions counts only as restored.
    if (ev.Message.starts_with("fitxer restaurat")) {
      out.Quarantine.Restored++;
    } else if (ev.Message.find("FALLIDA") != std::string::npos) {
      out.Quarantine.RestoreFailed++;
    }
  }
}

}  // namespace

// Example: `a=1 b="x y" c` gives a -> "1" and b -> "x y", while the bare word c is dropped.
std::map<std::string, std::string, std::less<>> ParseLogfmtLine(std::string_view line) {
  std::map<std::string, std::string, std::less<>> out;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && line[i] == ' ') {
      i++;
    }
    size_t key_start = i;
    while (i < n && line[i] != '=' && line[i] != ' ') {
      i++;
    }
    if (i >= n) {
      break;  // a last word without "="
    }
    if (line[i] == ' ') {
      continue;  // a word without value
    }
    std::string key(line.substr(key_start, i - key_start));
    i++;  // the "="
    std::string value;
    if (i < n && line[i] == '"') {
      size_t v = ++i;
      while (i < n && line[i] != '"') {
        // A backslash skips the next character too, so an escaped quote does not end the value.
        // The escapes stay in the value as written.
        i += line[i] == '\\' ? 2 : 1;
      }
      // A backslash as the last character moves `i` one past the end, and the clamp brings it back
      // before the length is computed.
      i = std::min(i, n);
      value = std::string(line.substr(v, i - v));
      if (i < n) {
        i++;  // the closing quote
      }
    } else {
      size_t v = i;
      while (i < n && line[i] != ' ') {
        i++;
      }
      value = std::string(line.substr(v, i - v));
    }
    // When a key is repeated, the last value wins.
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

std::vector<ResourceSample> ParseResourceSamples(std::istream& in) {
  std::vector<ResourceSample> out;
  LineReader lines(in);
  std::string_view line;
  while (lines.Next(line)) {
    // A plain search is much cheaper than parsing, and it drops the other lines of the log early.
    if (line.find(kSampleMarker) == std::string_view::npos) {
      continue;
    }
    auto kv = ParseLogfmtLine(line);
    auto t = kv.find("time");
    if (t == kv.end()) {
      continue;
    }
    base::Result<base::Time> when = base::ParseRFC3339(t->second);
    if (!when.ok()) {
      continue;
    }
    // The time is the only required field. A missing or unreadable number becomes 0 and the sample
    // is still kept.
    ResourceSample s{
        .Time = *when,
        .OffsetSeconds = offsetOf(t->second),
        .CPUPercent = number(kv, "cpu_percent"),
        .MemoryMB = number(kv, "memory_mb"),
        .RulesCount = integer(kv, "rules_count"),
        .QuarantineCount = integer(kv, "quarantine_count"),
    };
    if (auto v = kv.find("rules_version"); v != kv.end()) {
      s.RulesVersion = v->second;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Event> ParseEvents(std::istream& in) {
  std::vector<Event> out;
  forEachEvent(in, [&](Event&& ev) { out.push_back(std::move(ev)); });
  return out;
}

void SummarizeEvents(const std::vector<Event>& events, Summary& out) {
  // Copies each event on purpose: summarize() may move the message out, and the caller's list must
  // stay intact. Totals are added to what `out` already holds.
  for (Event ev : events) {
    summarize(std::move(ev), out);
  }
}

// The ordered JSON type keeps the keys in the order they are set here. An empty list is written as
// null, not as [].
nlohmann::ordered_json ToJSON(const Summary& s) {
  nlohmann::ordered_json j;
  if (s.ResourceSamples.empty()) {
    j["resource_samples"] = nullptr;
  } else {
    // `list` refers to an element inside `j`. Adding another key to `j` may move its elements, so
    // the reference must not be used after this block.
    nlohmann::ordered_json& list = j["resource_samples"] = nlohmann::ordered_json::array();
    for (const ResourceSample& r : s.ResourceSamples) {
      list.push_back(nlohmann::ordered_json{
          {"Time", formatWithOffset(r.Time, r.OffsetSeconds)},
          {"CPUPercent", r.CPUPercent},
          {"MemoryMB", r.MemoryMB},
          {"RulesVersion", r.RulesVersion},
          {"RulesCount", r.RulesCount},
          {"QuarantineCount", r.QuarantineCount},
      });
    }
  }
  j["restart_count"] = s.RestartCount;
  if (s.UpdatesApplied.empty()) {
    j["updates_applied"] = nullptr;
  } else {
    nlohmann::ordered_json& list = j["updates_applied"] = nlohmann::ordered_json::array();
    for (const UpdateApplied& u : s.UpdatesApplied) {
      list.push_back(nlohmann::ordered_json{{"Time", base::FormatRFC3339Nano(u.Time)},
                                            {"Message", u.Message}});
    }
  }
  j["quarantine"] = nlohmann::ordered_json{{"Quarantined", s.Quarantine.Quarantined},
                                           {"Restored", s.Quarantine.Restored},
                                           {"RestoreFailed", s.Quarantine.RestoreFailed}};
  return j;
}

Reader::Reader(std::filesystem::path corvane_log_path,
               std::filesystem::path detections_path,
               base::Duration ttl,
               const base::Clock& clock)
    : corvane_log_path_(std::move(corvane_log_path)),
      detections_path_(std::move(detections_path)),
      ttl_(ttl),
      clock_(clock) {}

// A clock set back makes the cache stale rather than keeping it until the clock catches up.
void Reader::refreshLocked() {
  // The caller must hold mu_. An age equal to the ttl already counts as stale, so a ttl of zero
  // rereads the files on each call.
  base::Time now = clock_.Now();
  if (cached_at_ && now >= *cached_at_ && now - *cached_at_ < ttl_) {
    return;
  }
  cached_ = readNow();
  cached_at_ = now;
  // The text belongs to the previous summary; keeping it would make SummaryJSON() disagree with
  // Summary().
  cached_json_.reset();
}

// Returns a copy taken under the lock. A stale cache is reread while the lock is held, so
// concurrent callers wait and then share that result.
loghistory::Summary Reader::Summary() {
  base::MutexLock l(mu_);
  refreshLocked();
  return cached_;
}

// The shared pointer lets a caller keep its text after a later refresh, which only drops the
// Reader's own reference. Until then, repeated calls return the same string without encoding it
// again.
std::shared_ptr<const std::string> Reader::SummaryJSON() {
  base::MutexLock l(mu_);
  refreshLocked();
  if (!cached_json_) {
    cached_json_ = std::make_shared<const std::string>(
        base::json::Dump(ToJSON(cached_), {.EscapeHTML = true}));
  }
  return cached_json_;
}

// A file that cannot be opened leaves its part of the summary at the defaults, and the other file
// is still read.
loghistory::Summary Reader::readNow() const {
  loghistory::Summary out;
  if (std::ifstream main(corvane_log_path_, std::ios::binary); main.is_open()) {
    out.ResourceSamples = ParseResourceSamples(main);
  }
  if (std::ifstream det(detections_path_, std::ios::binary); det.is_open()) {
    // Events are folded in as they are read, so no list of them is built.
    forEachEvent(det, [&](Event&& ev) { summarize(std::move(ev), out); });
  }
  return out;
}

}  // namespace corvane::loghistory
