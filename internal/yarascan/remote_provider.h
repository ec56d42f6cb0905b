// What the remote scanner needs from the gateway connection: a client of the gateway's
// YaraScanning service and the credentials for its calls. The log sender implements it, so the
// remote scanner follows the sender's failover between gateways.
//
// Kept apart from yarascan.h because it names the generated gateway protocol; only the remote
// scanner and the sender include it.
#pragma once

#include <grpcpp/client_context.h>

#include <memory>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "proto/logs.grpc.pb.h"

namespace corvane::yarascan {

class RemoteClientProvider {
 public:
  virtual ~RemoteClientProvider() = default;
  // Adds the gateway credentials to a call's metadata.
  virtual void AuthContext(grpc::ClientContext& call) const = 0;
  // A client of YaraScanning on the current gateway connection (connecting first when needed).
  virtual base::Result<std::unique_ptr<zoze::logs::v1::YaraScanning::Stub>> YaraScanningClient(
      const base::Context& ctx) = 0;
};

}  // namespace corvane::yarascan
