#include "internal/sender/batch.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/version/version.h"

namespace corvane::sender {

namespace {

namespace pb = zoze::logs::v1;

// Bytes written as they are inside a JSON string: printable ASCII except " \\ < > &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) {
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

// Appends `s` as a JSON string with <, > and & escaped. ASCII is escaped here (Windows paths are
// full of backslashes); anything beyond ASCII goes through the full check for bad UTF-8 and
// U+2028/U+2029.
void appendQuoted(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t mark = out.size();
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      continue;
    }
    if (c >= 0x80) {
      out.resize(mark);
      base::json::AppendQuoted(out, s, /*escape_html=*/true);
      return;
    }
    out.append(s, start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

// The raw-data dictionary as JSON: keys sorted (nlohmann::json keeps objects in key order),
// <, > and & escaped, bad UTF-8 as \ufffd. Written directly rather than dumped and escaped
// afterwards: this runs for every record of every batch.
void appendJSON(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        appendQuoted(out, it.key());
        out.push_back(':');
        appendJSON(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case T::array: {
      out.push_back('[');
      for (size_t i = 0; i < v.size(); i++) {
        if (i > 0) {
          out.push_back(',');
        }
        appendJSON(out, v[i]);
      }
      out.push_back(']');
      return;
    }
    case T::string:
      appendQuoted(out, v.get_ref<const std::string&>());
      return;
    case T::number_integer: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, res.ptr);
      return;
    }
    case T::number_unsigned: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, res.ptr);
      return;
    }
    case T::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case T::null:
      out.append("null");
      return;
    default:
      out.append(base::json::Dump(v, {.escape_html = true}));  // floats, binary
  }
}

// Protocol strings must be valid UTF-8: the receiving side refuses the whole message otherwise.
// An empty text is not set at all: it is the field's zero value, absent on the wire either way.
using TextField = std::string* (pb::LogEntry::*)();
void setText(pb::LogEntry& e, TextField field, const std::string& s) {
  if (s.empty()) {
    return;
  }
  std::string* out = (e.*field)();
  if (base::ValidUTF8(s)) {
    out->assign(s);
  } else {
    *out = base::ToValidUTF8(s);
  }
}

void fillEntry(pb::LogEntry& e,
               const model::Log& log,
               const BatchContext& bc,
               const std::string& batch_id,
               size_t position,
               size_t total) {
  e.set_timestamp(base::FormatRFC3339Nano(log.Timestamp));
  setText(e, &pb::LogEntry::mutable_agent_id, log.AgentID.empty() ? bc.AgentID : log.AgentID);
  setText(e, &pb::LogEntry::mutable_host_name, log.HostName);
  setText(e, &pb::LogEntry::mutable_os, log.OS);
  setText(e, &pb::LogEntry::mutable_source, log.Source);
  setText(e, &pb::LogEntry::mutable_event_type, log.EventType);
  setText(e, &pb::LogEntry::mutable_event_category, log.EventCategory);
  setText(e, &pb::LogEntry::mutable_severity, log.Severity);
  if (!log.Message.empty()) {
    std::string* message = e.mutable_message();
    *message = base::ValidUTF8(log.Message) ? log.Message : base::ToValidUTF8(log.Message);
    message->resize(base::CutUTF8(*message, kMaxMessageBytes).size());
  }
  setText(e, &pb::LogEntry::mutable_ioa, log.IOA);
  setText(e, &pb::LogEntry::mutable_ioa_severity, log.IOASeverity);
  setText(e, &pb::LogEntry::mutable_process_name, log.ProcessName);
  setText(e, &pb::LogEntry::mutable_process_pid, log.ProcessPID);
  setText(e, &pb::LogEntry::mutable_user_name, log.UserName);
  setText(e, &pb::LogEntry::mutable_network_src_ip, log.NetworkSrcIP);
  setText(e, &pb::LogEntry::mutable_network_dst_ip, log.NetworkDstIP);
  e.set_network_port(log.NetworkPort);
  // The JSON encoder writes sorted keys, \u003c \u003e \u0026 and U+FFFD for bad bytes.
  std::string* raw = e.mutable_raw_data_json();
  if (log.RawData) {
    raw->reserve(512);
    appendJSON(*raw, *log.RawData);
  } else {
    raw->assign("null");
  }
  for (const auto& ioa : log.IOAs) {
    std::string text;
    model::AppendJSON(text, ioa, /*escape_html=*/true);
    e.add_ioas_json(std::move(text));
  }
  setText(e, &pb::LogEntry::mutable_host_private_ip, bc.Host.PrivateIP);
  setText(e, &pb::LogEntry::mutable_host_public_ip, bc.Host.PublicIP);
  setText(e, &pb::LogEntry::mutable_host_mac, bc.Host.MAC);
  e.set_agent_version(version::kVersion.data(), version::kVersion.size());
  setText(e, &pb::LogEntry::mutable_rules_repo, bc.Rules.Repo);
  setText(e, &pb::LogEntry::mutable_rules_version, bc.Rules.Version);
  e.set_event_id(fmt::format("{}-{:06d}", batch_id, position));
  e.set_event_total(static_cast<int32_t>(total));
}

}  // namespace

base::Result<pb::LogBatch*> BuildBatch(google::protobuf::Arena& arena,
                                       std::span<const model::Log> logs,
                                       const BatchContext& context,
                                       const base::Clock& clock) {
  auto batch_id = base::NewUUIDv4();
  if (!batch_id.ok()) {
    return base::Errorf("identificador del batch: {}", batch_id.error());
  }
  // The texts shared by every entry are checked once.
  BatchContext bc = context;
  for (std::string* text : {&bc.AgentID,
                            &bc.Host.PrivateIP,
                            &bc.Host.PublicIP,
                            &bc.Host.MAC,
                            &bc.Rules.Repo,
                            &bc.Rules.Version}) {
    if (!base::ValidUTF8(*text)) {
      *text = base::ToValidUTF8(*text);
    }
  }
  pb::LogBatch& batch = *google::protobuf::Arena::CreateMessage<pb::LogBatch>(&arena);
  batch.set_batch_id(*batch_id);
  batch.set_agent_id(bc.AgentID);
  batch.mutable_logs()->Reserve(static_cast<int>(logs.size()));
  for (size_t i = 0; i < logs.size(); i++) {
    fillEntry(*batch.add_logs(), logs[i], bc, *batch_id, i + 1, logs.size());
  }
  auto now = clock.Now().time_since_epoch();
  batch.set_sent_at(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  return &batch;
}

}  // namespace corvane::sender
