/*
 * Builds log records, ranks their severity, shortens oversized fields and converts records to and
 * from JSON. Writing appends straight to the caller's string through a small writer that places
 * the commas and can leave out empty members; reading parses the text into a tree, takes the
 * fields by name and stops at the first error. The two directions share the member names only by
 * spelling, so a field added to one has to be added to the other as well. Raw data hangs off a
 * record by shared pointer and may be null.
 */
#include "internal/model/model.h"

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"

namespace corvane::model {

namespace json = base::json;

// The strings are taken by value and moved, so a caller passing temporaries pays for no copy.
// Fields without a parameter, such as AgentID and HostName, keep their defaults.
Log New(base::Time at,
        std::string source,
        std::string event_type,
        std::string category,
        std::string severity,
        std::string message) {
  Log log;
  log.Timestamp = at;
  log.Source = std::move(source);
  log.EventType = std::move(event_type);
  log.EventCategory = std::move(category);
  log.Severity = std::move(severity);
  log.Message = std::move(message);
  return log;
}

// Ranks exist to be compared. The match is exact, and an unknown or empty severity gives 0, below
// low.
int SeverityRank(std::string_view severity) {
  if (severity == kSeverityLow) {
    return 1;
  }
  if (severity == kSeverityMedium) {
    return 2;
  }
  if (severity == kSeverityHigh) {
    return 3;
  }
  if (severity == kSeverityCritical) {
    return 4;
  }
  return 0;
}

// Shortens the texts in place and returns whether any was cut. Numbers have no limit, and texts in
// the raw data have their own, kMaxRawTextBytes.
bool LimitFields(Log& log) {
  bool cut = false;
  auto limit = [&cut](std::string& s, size_t max) {
    if (s.size() > max) {
      // The cut text is a prefix of s, so shrinking s to its length is enough and nothing is
      // copied. The length is taken from the cut and not from max, so that a character is not
      // split at the end.
      s.resize(base::CutUTF8(s, max).size());
      cut = true;
    }
  };
  for (std::string* s : {&log.AgentID,
                         &log.HostName,
                         &log.OS,
                         &log.Source,
                         &log.EventType,
                         &log.EventCategory,
                         &log.Severity,
                         &log.Message,
                         &log.IOA,
                         &log.IOASeverity,
                         &log.ProcessName,
                         &log.ProcessPID,
                         &log.UserName,
                         &log.NetworkSrcIP,
                         &log.NetworkDstIP}) {
    limit(*s, kMaxTextBytes);
  }
  for (IOA& ioa : log.IOAs) {
    for (std::string* s :
         {&ioa.Type, &ioa.Severity, &ioa.Mitre, &ioa.Pattern, &ioa.Tool, &ioa.Agent, &ioa.Time}) {
      limit(*s, kMaxTextBytes);
    }
  }
  if (log.RawData) {
    // Collected first and applied after the loop, because Set changes the same entries the loop is
    // walking over. The cut text is copied for the same reason: a view would point into the entry
    // being replaced.
    std::vector<std::pair<std::string, std::string>> cuts;
    for (const RawData::Entry& e : log.RawData->entries()) {
      if (e.IsText() && e.text.size() > kMaxRawTextBytes) {
        cuts.emplace_back(e.key, std::string(base::CutUTF8(e.text, kMaxRawTextBytes)));
      }
    }
    for (auto& [key, text] : cuts) {
      log.RawData->Set(key, std::move(text));
      cut = true;
    }
  }
  return cut;
}

// Creates the raw data on first use, so that records without any carry only a null pointer. The
// reference is valid while some record still owns the object; copies of a record share it, and a
// change made through one shows in the others.
RawData& EnsureRawData(Log& log) {
  if (!log.RawData) {
    log.RawData = std::make_shared<RawData>();
  }
  return *log.RawData;
}

// The view is borrowed from the record's raw data, so it must not outlive the record or a change
// to that key. Without raw data it is empty.
std::string_view RawText(const Log& log, std::string_view key) {
  return log.RawData ? log.RawData->Text(key) : std::string_view();
}

namespace {

// Writes `"key":` with a leading comma unless it is the first member.
class ObjectWriter {
 public:
  // Opens the object at once. There is no destructor to end it, so each user must call close()
  // after the last member.
  ObjectWriter(std::string& out, bool escape_html) : out_(out), html_(escape_html) {
    out_.push_back('{');
  }
  // Keys are the record's own constants (no escaping): `,"key":` is put together on the stack
  // and appended at once.
  void key(std::string_view k) {
    char buf[32];
    size_t n = 0;
    if (!first_) {
      buf[n++] = ',';
    }
    first_ = false;
    // The comma, two quotes and the colon take 4 bytes, so keys of up to 28 bytes fit the buffer.
    // A longer one is appended piece by piece, starting with the comma that may already be in buf.
    if (k.size() + 4 > sizeof buf) {
      out_.append(buf, n);
      out_.push_back('"');
      out_.append(k);
      out_.append("\":");
      return;
    }
    buf[n++] = '"';
    std::memcpy(buf + n, k.data(), k.size());
    n += k.size();
    buf[n++] = '"';
    buf[n++] = ':';
    out_.append(buf, n);
  }
  void str(std::string_view k, std::string_view v) {
    key(k);
    json::AppendQuoted(out_, v, html_);
  }
  void strOmitEmpty(std::string_view k, std::string_view v) {
    if (!v.empty()) {
      str(k, v);
    }
  }
  template <typename I>
  void intOmitZero(std::string_view k, I v) {
    // Zero is treated as "not set", so a reader cannot tell a missing number from a zero.
    if (v != 0) {
      key(k);
      // A 64-bit integer needs at most 20 characters with its sign, so the conversion cannot run
      // out of room and its error code is not looked at.
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v);
      out_.append(buf, res.ptr);
    }
  }
  void close() { out_.push_back('}'); }
  std::string& out() { return out_; }
  bool html() const { return html_; }

 private:
  std::string& out_;
  bool html_;
  bool first_ = true;
};

}  // namespace

// Type and severity are written even when empty; the other members appear only when they have a
// value.
void AppendJSON(std::string& out, const IOA& ioa, bool escape_html) {
  ObjectWriter w(out, escape_html);
  w.str("type", ioa.Type);
  w.str("severity", ioa.Severity);
  w.strOmitEmpty("mitre", ioa.Mitre);
  w.strOmitEmpty("pattern", ioa.Pattern);
  w.strOmitEmpty("tool", ioa.Tool);
  w.strOmitEmpty("agent", ioa.Agent);
  w.intOmitZero("port", ioa.Port);
  w.intOmitZero("ports", ioa.Ports);
  w.strOmitEmpty("time", ioa.Time);
  w.close();
}

void AppendJSON(std::string& out, const Log& log, bool escape_html) {
  // The writer appends to this same string, so text added to out directly after key() lands as
  // that member's value. Only key() tracks commas, so each such value needs exactly one key()
  // before it.
  ObjectWriter w(out, escape_html);
  // The instant's text needs no escaping: written straight into the output.
  w.key("timestamp");
  out.push_back('"');
  base::AppendRFC3339Nano(out, log.Timestamp);
  out.push_back('"');
  w.str("agent_id", log.AgentID);
  w.str("host_name", log.HostName);
  w.str("os", log.OS);
  w.str("source", log.Source);
  w.str("event_type", log.EventType);
  w.str("event_category", log.EventCategory);
  w.str("severity", log.Severity);
  w.str("message", log.Message);
  w.strOmitEmpty("ioa", log.IOA);
  w.strOmitEmpty("ioa_severity", log.IOASeverity);
  if (!log.IOAs.empty()) {
    w.key("ioas");
    out.push_back('[');
    for (size_t i = 0; i < log.IOAs.size(); i++) {
      if (i > 0) {
        out.push_back(',');
      }
      // The nested object gets a writer of its own, so its commas do not disturb those of the
      // outer one.
      AppendJSON(out, log.IOAs[i], escape_html);
    }
    out.push_back(']');
  }
  w.strOmitEmpty("process_name", log.ProcessName);
  w.strOmitEmpty("process_pid", log.ProcessPID);
  w.strOmitEmpty("user_name", log.UserName);
  w.strOmitEmpty("network_src_ip", log.NetworkSrcIP);
  w.strOmitEmpty("network_dst_ip", log.NetworkDstIP);
  w.intOmitZero("network_port", log.NetworkPort);
  // Raw data that exists but holds nothing is left out just like a null pointer.
  if (log.RawData && !log.RawData->empty()) {
    w.key("raw_data");
    log.RawData->AppendJSON(out, escape_html);
  }
  w.close();
}

std::string ToJSON(const Log& log, bool escape_html) {
  std::string out;
  // Only a starting capacity, to spare the first few reallocations; longer records still grow the
  // string.
  out.reserve(512);
  AppendJSON(out, log, escape_html);
  return out;
}

namespace {

base::Error readIOA(const nlohmann::json& v, IOA& ioa) {
  if (!v.is_object()) {
    return base::Errorf(base::Code::kInvalidArgument, "camp \"ioas\": s'esperava un objecte");
  }
  json::SortedFieldReader r(v);
  // Each step stores its result in err and tests it, and || stops at the first real error, so
  // later fields are not read and err is not overwritten. The cast drops the unused truth value.
  base::Error err;
  (void)((err = r.String("type", ioa.Type)) || (err = r.String("severity", ioa.Severity)) ||
         (err = r.String("mitre", ioa.Mitre)) || (err = r.String("pattern", ioa.Pattern)) ||
         (err = r.String("tool", ioa.Tool)) || (err = r.String("agent", ioa.Agent)) ||
         (err = r.Int32("port", ioa.Port)) || (err = r.Int("ports", ioa.Ports)) ||
         (err = r.String("time", ioa.Time)));
  return err;
}

}  // namespace

// Fills a local record and returns it only when everything was read, so a caller gets either a
// whole record or an error, never a half-filled one.
base::Result<Log> FromJSON(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) {
    return parsed.error();
  }
  const nlohmann::json& obj = *parsed;
  if (!obj.is_object()) {
    return base::Error("el registre no és un objecte JSON", base::Code::kInvalidArgument);
  }
  json::SortedFieldReader r(obj);
  Log log;
  std::string ts;
  base::Error err;
  (void)((err = r.String("timestamp", ts)) || (err = r.String("agent_id", log.AgentID)) ||
         (err = r.String("host_name", log.HostName)) || (err = r.String("os", log.OS)) ||
         (err = r.String("source", log.Source)) || (err = r.String("event_type", log.EventType)) ||
         (err = r.String("event_category", log.EventCategory)) ||
         (err = r.String("severity", log.Severity)) || (err = r.String("message", log.Message)) ||
         (err = r.String("ioa", log.IOA)) || (err = r.String("ioa_severity", log.IOASeverity)) ||
         (err = r.String("process_name", log.ProcessName)) ||
         (err = r.String("process_pid", log.ProcessPID)) ||
         (err = r.String("user_name", log.UserName)) ||
         (err = r.String("network_src_ip", log.NetworkSrcIP)) ||
         (err = r.String("network_dst_ip", log.NetworkDstIP)) ||
         (err = r.Int32("network_port", log.NetworkPort)));
  if (err) {
    return err;
  }
  // A missing or empty timestamp is accepted and leaves the default time; one that is present but
  // unreadable fails the whole record.
  if (!ts.empty()) {
    auto t = base::ParseRFC3339(ts);
    if (!t.ok()) {
      return t.error();
    }
    log.Timestamp = *t;
  }
  if (const auto* ioas = r.Find("ioas")) {
    if (!ioas->is_array()) {
      return base::Error("camp \"ioas\": s'esperava una llista", base::Code::kInvalidArgument);
    }
    for (const auto& item : *ioas) {
      IOA ioa;
      // One bad entry rejects the record instead of being skipped, so the list never comes back
      // shorter than it was sent.
      if (base::Error e = readIOA(item, ioa)) {
        return e;
      }
      log.IOAs.push_back(std::move(ioa));
    }
  }
  if (const auto* raw = r.Find("raw_data")) {
    auto decoded = RawData::FromJSON(*raw);
    if (!decoded.ok()) {
      return decoded.error();
    }
    log.RawData = std::make_shared<RawData>(std::move(*decoded));
  }
  return log;
}

}  // namespace corvane::model
