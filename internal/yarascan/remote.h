// The remote scanner: it carries no rules of its own. Candidate files are uploaded to the
// gateway's YaraScanning service, which scans them and returns the matches; process memory is
// never sent. The scanner is unavailable until a probe has confirmed that the gateway offers the
// service, and every upload asks the provider for the client anew, so it follows the sender's
// failover between gateways.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/logger.h"
#include "internal/sender/sender.h"
#include "internal/yarascan/remote_provider.h"
#include "internal/yarascan/yarascan.h"

namespace corvane::yarascan {

// The upload limit when the configured one is below 1 MB.
inline constexpr int64_t kDefaultMaxUploadMB = 25;
inline constexpr auto kRemoteProbeTimeout = std::chrono::seconds(10);
inline constexpr auto kRemoteUploadTimeout = std::chrono::seconds(30);

// Builds the remote scanner (it is also a Prober); it starts unconfirmed. Files larger than
// `max_upload_mb` MiB are skipped without a request. `provider` must outlive the scanner. `log`
// gets component=yara-remote.
std::unique_ptr<Scanner> NewRemote(RemoteClientProvider& provider,
                                   std::string agent_id,
                                   int64_t max_upload_mb,
                                   const base::Logger& log);

// The log sender as the remote scanner's client provider: its current gateway connection and its
// API key. `s` must outlive the provider.
std::unique_ptr<RemoteClientProvider> SenderProvider(sender::Sender& s);

}  // namespace corvane::yarascan
