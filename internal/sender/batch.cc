#include "internal/sender/batch.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/version/version.h"

namespace corvane::sender {

namespace {

namespace pb = zoze::logs::v1;

// Protocol strings must be valid UTF-8: the receiving side refuses the whole message otherwise.
std::string utf8(const std::string& s) { return base::ValidUTF8(s) ? s : base::ToValidUTF8(s); }

void fillEntry(pb::LogEntry& e,
               const model::Log& log,
               const BatchContext& bc,
               const std::string& batch_id,
               size_t position,
               size_t total) {
  e.set_timestamp(base::FormatRFC3339Nano(log.Timestamp));
  e.set_agent_id(utf8(log.AgentID.empty() ? bc.AgentID : log.AgentID));
  e.set_host_name(utf8(log.HostName));
  e.set_os(utf8(log.OS));
  e.set_source(utf8(log.Source));
  e.set_event_type(utf8(log.EventType));
  e.set_event_category(utf8(log.EventCategory));
  e.set_severity(utf8(log.Severity));
  e.set_message(std::string(base::CutUTF8(utf8(log.Message), kMaxMessageBytes)));
  e.set_ioa(utf8(log.IOA));
  e.set_ioa_severity(utf8(log.IOASeverity));
  e.set_process_name(utf8(log.ProcessName));
  e.set_process_pid(utf8(log.ProcessPID));
  e.set_user_name(utf8(log.UserName));
  e.set_network_src_ip(utf8(log.NetworkSrcIP));
  e.set_network_dst_ip(utf8(log.NetworkDstIP));
  e.set_network_port(log.NetworkPort);
  // The JSON encoder writes sorted keys, \u003c \u003e \u0026 and U+FFFD for bad bytes.
  e.set_raw_data_json(log.RawData ? base::json::Dump(*log.RawData, {.escape_html = true})
                                  : std::string("null"));
  for (const auto& ioa : log.IOAs) {
    std::string text;
    model::AppendJSON(text, ioa, /*escape_html=*/true);
    e.add_ioas_json(std::move(text));
  }
  e.set_host_private_ip(utf8(bc.Host.PrivateIP));
  e.set_host_public_ip(utf8(bc.Host.PublicIP));
  e.set_host_mac(utf8(bc.Host.MAC));
  e.set_agent_version(std::string(version::kVersion));
  e.set_rules_repo(utf8(bc.Rules.Repo));
  e.set_rules_version(utf8(bc.Rules.Version));
  e.set_event_id(fmt::format("{}-{:06d}", batch_id, position));
  e.set_event_total(static_cast<int32_t>(total));
}

}  // namespace

base::Result<pb::LogBatch> BuildBatch(std::span<const model::Log> logs,
                                      const BatchContext& context,
                                      const base::Clock& clock) {
  auto batch_id = base::NewUUIDv4();
  if (!batch_id.ok()) {
    return base::Errorf("identificador del batch: {}", batch_id.error());
  }
  pb::LogBatch batch;
  batch.set_batch_id(*batch_id);
  batch.set_agent_id(utf8(context.AgentID));
  batch.mutable_logs()->Reserve(static_cast<int>(logs.size()));
  for (size_t i = 0; i < logs.size(); i++) {
    fillEntry(*batch.add_logs(), logs[i], context, *batch_id, i + 1, logs.size());
  }
  auto now = clock.Now().time_since_epoch();
  batch.set_sent_at(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  return batch;
}

}  // namespace corvane::sender
