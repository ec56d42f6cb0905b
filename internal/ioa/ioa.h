// The IOA detector: tags collected records with indicators of attack from the built-in rule sets
// (over the message and the command line) and from the behavioural detectors (failed logins and
// port scans per source address, working hours, hacking tools and scanner user agents in the
// message, command-and-control ports, remote threads into critical processes, reads of LSASS
// memory). Owns the per-address tables those detectors keep across records.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/config/config.h"
#include "internal/model/model.h"

namespace corvane::ioa {

// Answers whether an executable image (a Windows path from an event) is trusted. May be slow (a
// signature check); the detector never calls it with its lock held.
using TrustedImageFunc = std::function<bool(const std::string& path)>;

class Detector {
 public:
  // Starts with empty tables and the clock's current time as the last clean-up. `clock` must
  // outlive the detector; it times the failed-login window, the clean-up and working hours.
  explicit Detector(config::WorkHours work_hours, const base::Clock& clock);
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // The check the LSASS-access detector asks about the accessing image. Until one is set, no
  // image is trusted. May be called while another thread analyses.
  void SetTrustedImageFunc(TrustedImageFunc fn);

  // Analyses `log` in place: puts every indicator found at the front of `IOAs` (indicators the
  // record already carried follow them), sets `IOA` to the first one's type and `IOASeverity` to
  // the worst severity of the list, and raises `Severity` to it. A record without indicators is
  // left unchanged. Never fails; safe to call from several
  // threads.
  void Analyze(model::Log& log);

 private:
  std::optional<model::IOA> bruteForce(const model::Log& log);
  std::optional<model::IOA> portScan(std::string_view m, const model::Log& log);
  std::optional<model::IOA> offHours(const model::Log& log) const;
  void gcLocked(base::Time now) REQUIRES(mu_);
  TrustedImageFunc trustedImage() const;

  // Working hours, parsed once; read-only after construction.
  const config::WorkHours work_hours_;
  std::optional<int> work_start_;  // minutes after midnight; empty: no off-hours detection
  std::optional<int> work_end_;
  const base::Clock& clock_;

  mutable base::Mutex mu_;
  TrustedImageFunc trusted_image_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<base::Time>, std::less<>> failed_logins_ GUARDED_BY(mu_);
  std::map<std::string, std::set<int32_t>, std::less<>> scan_ports_ GUARDED_BY(mu_);
  base::Time last_gc_ GUARDED_BY(mu_);
};

}  // namespace corvane::ioa
