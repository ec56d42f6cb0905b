#include "internal/api/connections.h"

#include <sys/socket.h>

#include <mutex>

namespace corvane::api {

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);

// Where a context points at its ConnectionLimits, and where a connection's entry is marked (with
// the entry forgotten when the connection is freed).
int ctxIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

int sslIndex(CRYPTO_EX_free* on_free) {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, on_free);
  return idx;
}

}  // namespace

ConnectionLimits::ConnectionLimits(Duration header, Duration request)
    : header_(header), request_(request) {}

void ConnectionLimits::Attach(SSL_CTX* ctx) {
  sslIndex(&ConnectionLimits::onFree);
  SSL_CTX_set_ex_data(ctx, ctxIndex(), this);
  SSL_CTX_set_info_callback(ctx, &ConnectionLimits::onInfo);
}

void ConnectionLimits::onInfo(const SSL* ssl, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) {
    return;
  }
  auto* self =
      static_cast<ConnectionLimits*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxIndex()));
  if (self != nullptr) {
    self->started(ssl);
  }
}

void ConnectionLimits::onFree(
    void* parent, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/, void* /*argp*/) {
  if (ptr != nullptr) {
    static_cast<ConnectionLimits*>(ptr)->forget(static_cast<const SSL*>(parent));
  }
}

void ConnectionLimits::started(const SSL* ssl) {
  const int idx = sslIndex(&ConnectionLimits::onFree);
  if (SSL_get_ex_data(ssl, idx) != nullptr) {
    return;  // a later handshake on the same connection
  }
  SSL_set_ex_data(const_cast<SSL*>(ssl), idx, this);
  base::MutexLock l(mu_);
  conns_[ssl] = Conn{
      .fd = SSL_get_fd(ssl), .phase = Phase::kHeaders, .since = std::chrono::steady_clock::now()};
  cv_.SignalAll();
}

// Called while the connection's SSL is freed, before its socket is closed, so the descriptor
// cannot belong to anything else while it is known here.
void ConnectionLimits::forget(const SSL* ssl) {
  base::MutexLock l(mu_);
  conns_.erase(ssl);
}

void ConnectionLimits::setPhase(const SSL* ssl, Phase phase, bool restart) {
  base::MutexLock l(mu_);
  auto it = conns_.find(ssl);
  if (it == conns_.end()) {
    return;
  }
  it->second.phase = phase;
  if (restart) {
    it->second.since = std::chrono::steady_clock::now();
  }
}

void ConnectionLimits::HeadersRead(const SSL* ssl) { setPhase(ssl, Phase::kBody, false); }
void ConnectionLimits::BodyRead(const SSL* ssl) { setPhase(ssl, Phase::kBusy, false); }

void ConnectionLimits::ResponseWritten(const SSL* ssl) {
  base::MutexLock l(mu_);
  auto it = conns_.find(ssl);
  if (it == conns_.end()) {
    return;
  }
  if (it->second.close_after) {
    cutLocked(it->second);
    return;
  }
  it->second.phase = Phase::kHeaders;
  it->second.since = std::chrono::steady_clock::now();
}

void ConnectionLimits::CloseAfterResponse(const SSL* ssl) {
  base::MutexLock l(mu_);
  if (auto it = conns_.find(ssl); it != conns_.end()) {
    it->second.close_after = true;
  }
}

void ConnectionLimits::cutLocked(Conn& c) {
  if (!c.cut && c.fd >= 0) {
    ::shutdown(c.fd, SHUT_RDWR);
    c.cut = true;
  }
}

void ConnectionLimits::CutIdle() {
  base::MutexLock l(mu_);
  for (auto& [ssl, c] : conns_) {
    if (c.phase == Phase::kHeaders) {
      cutLocked(c);
    }
  }
}

void ConnectionLimits::CutAll() {
  base::MutexLock l(mu_);
  for (auto& [ssl, c] : conns_) {
    cutLocked(c);
  }
}

size_t ConnectionLimits::Count() const {
  base::MutexLock l(mu_);
  return conns_.size();
}

void ConnectionLimits::Run(const base::Context& ctx) {
  base::CancelRegistration wake = ctx.OnCancel([this] {
    base::MutexLock l(mu_);
    stopping_ = true;
    cv_.SignalAll();
  });
  for (;;) {
    {
      // An idle server keeps this thread asleep instead of ticking over an empty table.
      base::MutexLock l(mu_);
      cv_.Wait(mu_, [this]() REQUIRES(mu_) { return stopping_ || !conns_.empty(); });
      if (stopping_) {
        return;
      }
    }
    // Asked without mu_: asking can run the context's callbacks, and the wake-up one takes it.
    if (!ctx.SleepFor(kTick)) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    base::MutexLock l(mu_);
    for (auto& [ssl, c] : conns_) {
      bool late = (c.phase == Phase::kHeaders && now - c.since > header_) ||
                  (c.phase != Phase::kBusy && now - c.since > request_);
      if (late) {
        cutLocked(c);
      }
    }
  }
}

}  // namespace corvane::api
