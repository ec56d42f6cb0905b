// Time limits per connection that the HTTP library does not enforce by itself: a client gets a
// fixed time to send a request's headers and another to send the whole request, however slowly
// it trickles bytes. Connections are followed from the start of their TLS handshake through the
// library's TLS context; a connection past its limit is shut down, which ends the library's read
// at once and frees its thread.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace corvane::api {

class ConnectionLimits {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // `header`: from the start of a request (the connection's handshake, or the end of the
  // previous answer on a kept-alive connection) to its last header; `request`: from the same
  // start to the end of its body.
  ConnectionLimits(Duration header, Duration request);
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // Follows every connection of `ctx` from now on; this object must outlive every connection of
  // the context.
  void Attach(SSL_CTX* ctx);

  // Steps of a request on the connection of `ssl`.
  void HeadersRead(const SSL* ssl);
  void BodyRead(const SSL* ssl);
  void ResponseWritten(const SSL* ssl);
  // The request's body was not read to its end: what is left on the connection is not a next
  // request, so the connection ends once the answer is written.
  void CloseAfterResponse(const SSL* ssl);

  // Shuts down the connections that wait for a request (a stopping server's idle ones).
  void CutIdle();
  // Shuts every connection down (the server's last resort when stopping).
  void CutAll();

  // Enforces the limits until `ctx` ends, looking every tenth of a second while connections are
  // open and sleeping while there are none.
  void Run(const base::Context& ctx);

  // Connections followed now.
  size_t Count() const;

 private:
  enum class Phase { kHeaders, kBody, kBusy };
  struct Conn {
    int fd = -1;
    Phase phase = Phase::kHeaders;
    std::chrono::steady_clock::time_point since;
    bool close_after = false;
    bool cut = false;
  };

  static void onInfo(const SSL* ssl, int where, int ret);
  static void onFree(void* parent, void* ptr, CRYPTO_EX_DATA* ad, int idx, long argl, void* argp);
  void started(const SSL* ssl);
  void forget(const SSL* ssl);
  void cutLocked(Conn& c) REQUIRES(mu_);
  void setPhase(const SSL* ssl, Phase phase, bool restart);

  const Duration header_;
  const Duration request_;
  mutable base::Mutex mu_;
  base::CondVar cv_;  // a first connection, or the end of Run
  std::unordered_map<const SSL*, Conn> conns_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane::api
