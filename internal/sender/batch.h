// Building the LogBatch that one SendBatch delivers: every record mapped to a LogEntry, numbered
// within the batch, with the host, version and rules fields of the moment.
#pragma once

#include <google/protobuf/arena.h>
#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/model/model.h"
#include "proto/logs.pb.h"

namespace corvane::sender {

// Longest message sent, in bytes; longer ones are cut without splitting a UTF-8 character.
inline constexpr size_t kMaxMessageBytes = 4096;

// The host's addresses at send time (primary private IP, public IP, primary MAC).
struct HostInfo {
  std::string PrivateIP;
  std::string PublicIP;
  std::string MAC;
};

// The external YARA rules in use: short repository name and version; empty without any.
struct RulesInfo {
  std::string Repo;
  std::string Version;
};

struct BatchContext {
  std::string AgentID;  // the sender's identifier: the batch's, and each entry's without its own
  HostInfo Host;
  RulesInfo Rules;
  // The batch's id when it already has one (every attempt at a spool file carries the same);
  // empty: a new random one.
  std::string BatchID;
};

// A LogBatch in its wire form: exactly the bytes the protocol library writes for the same
// message, built in one pass without the message itself.
class EncodedBatch {
 public:
  EncodedBatch(std::unique_ptr<char[]> data, size_t size) : data_(std::move(data)), size_(size) {}

  std::string_view Bytes() const { return {data_.get(), size_}; }
  // The bytes as a gRPC message, handed over without a copy; this batch is empty afterwards.
  grpc::ByteBuffer TakeByteBuffer();

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

// A new batch with context.BatchID, or a fresh random id; `clock` gives sent_at, taken after the
// entries.
// Texts that are not valid UTF-8 have the bad bytes replaced by U+FFFD, since the protocol's
// strings must be UTF-8 and one bad record would otherwise make the whole batch undeliverable.
base::Result<EncodedBatch> EncodeBatch(std::span<const model::Log> logs,
                                       const BatchContext& context,
                                       const base::Clock& clock);

// The same batch as a message allocated in `arena`.
base::Result<zoze::logs::v1::LogBatch*> BuildBatch(google::protobuf::Arena& arena,
                                                   std::span<const model::Log> logs,
                                                   const BatchContext& context,
                                                   const base::Clock& clock);

}  // namespace corvane::sender
