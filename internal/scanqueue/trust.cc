// The trust evaluation of critical matches on files: whether a validly signed file from a trusted
// publisher or a known installer location makes the match a likely false positive.
#include "internal/scanqueue/scanqueue.h"

namespace corvane::scanqueue {

// No decision is made without a signature check: the match keeps its severity and the record
// carries no "trust_decision". The decision over VerifySignature, InstallerPathPatterns and
// TrustedPublishers comes with the signature verifier.
std::optional<TrustDecision> Queue::evaluateTrust(const std::string& /*path*/) {
  return std::nullopt;
}

}  // namespace corvane::scanqueue
