/*
 * Turns scan results into queued records, and critical file matches into quarantine calls. The
 * loop in Run sleeps first and then sweeps on the same thread, so each period is counted from the
 * end of the last sweep and two sweeps of one Run cannot overlap. A sweep gathers the matches
 * first, then handles them one by one, queuing a detection before any quarantine is tried. The
 * clock is held by reference and must outlive the Sweeper.
 */
#include "internal/agent/sweep.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace corvane::agent {

Sweeper::Sweeper(std::shared_ptr<yarascan::Scanner> scanner,
                 SweepOptions opts,
                 std::function<void(model::Log)> enqueue,
                 QuarantineFileFunc quarantine,
                 const base::Logger& log,
                 const base::Clock& clock)
    : scanner_(std::move(scanner)),
      opts_(std::move(opts)),
      enqueue_(std::move(enqueue)),
      quarantine_(std::move(quarantine)),
      log_(log),
      clock_(clock) {}

base::Error Sweeper::Run(const base::Context& ctx) {
  // Checked once, before the loop: a scanner that becomes available later is not picked up by this
  // call. Both cases return Ok, so the caller cannot tell them from a normal end.
  if (!scanner_->Available() || opts_.Interval <= base::Duration::zero()) {
    return base::Ok();
  }
  log_.Info(
      "escombrada YARA periòdica activada",
      {{"interval_s", std::chrono::duration_cast<std::chrono::seconds>(opts_.Interval).count()},
       {"processes", opts_.Processes}});
  while (clock_.Sleep(ctx, opts_.Interval)) {
    sweep(ctx);
  }
  return base::Ok();
}

void Sweeper::sweep(const base::Context& ctx) {
  // A scan that fails part way keeps nothing: its own logging has said why.
  std::vector<yarascan::Match> matches;
  // A failed folder scan does not end the sweep: the process scan below still runs, and its
  // matches are then handled alone.
  if (yarascan::ScanResults dir = scanner_->ScanDirectory(ctx, opts_.TempDir); dir.err.ok()) {
    matches = std::move(dir.matches);
  }
  if (opts_.Processes) {
    if (yarascan::ScanResults procs = scanner_->ScanProcesses(ctx); procs.err.ok()) {
      // Appended behind the folder matches, so one warning counts both kinds and files are handled
      // first.
      matches.insert(matches.end(),
                     std::make_move_iterator(procs.matches.begin()),
                     std::make_move_iterator(procs.matches.end()));
    }
  }
  if (matches.empty()) {
    return;
  }
  log_.Warn("coincidències YARA (escombrada)", {{"count", static_cast<int64_t>(matches.size())}});
  for (const yarascan::Match& m : matches) {
    handle(ctx, m);
  }
}

void Sweeper::handle(const base::Context& ctx, const yarascan::Match& m) {
  const std::string severity(m.Severity());
  model::Log rec =
      model::New(clock_.Now(), "yara", "malware_detected", "security", severity, "YARA: " + m.Rule);
  rec.IOA = "malware_yara";
  rec.IOASeverity = severity;
  rec.ProcessName = m.ProcessName;
  rec.RawData = std::make_shared<model::RawData>(
      model::RawData({{"match", yarascan::ToJSON(m)}, {"trigger", "sweep"}}));
  // Queued before the quarantine, so the detection is reported even when moving the file is slow
  // or fails. `rec` is moved from here; the lines below read only `m` and `severity`.
  enqueue_(std::move(rec));
  if (severity == model::kSeverityCritical && !m.FilePath.empty()) {
    quarantineAndNotify(ctx, m.FilePath, m);
  }
}

void Sweeper::quarantineAndNotify(const base::Context& ctx,
                                  const std::string& path,
                                  const yarascan::Match& m) {
  const std::string& rule = m.Rule;
  // The limit applies to each file, not to the sweep: three critical matches can take up to 90
  // seconds when the callback honours its context.
  auto [qctx, cancel] = base::WithTimeout(ctx, kSweepQuarantineTimeout);
  actions::Result r = quarantine_(qctx, path, rule, m.File);
  model::Log rec;
  if (r.ok()) {
    log_.Warn("fitxer posat en quarantena automàticament",
              {{"path", path}, {"dest", r.Dest}, {"rule", rule}});
    rec = model::New(
        clock_.Now(),
        "yara",
        "quarantine_action",
        "security",
        "critical",
        fmt::format("Fitxer posat en quarantena automàticament: {} (regla {})", path, rule));
    rec.RawData = std::make_shared<model::RawData>(
        model::RawData({{"dest", r.Dest}, {"rule", rule}, {"path", path}}));
  } else {
    log_.Error("no s'ha pogut posar en quarantena el fitxer detectat",
               {{"path", path}, {"rule", rule}, {"err", r.Message}});
    rec = model::New(
        clock_.Now(),
        "yara",
        "quarantine_action",
        "security",
        "critical",
        fmt::format("QUARANTENA FALLIDA ({}) — regla {}, fitxer {}", r.Message, rule, path));
    rec.RawData = std::make_shared<model::RawData>(
        model::RawData({{"error", r.Message}, {"rule", rule}, {"path", path}}));
  }
  // Both outcomes share these values; the message and the "dest" or "error" key in the raw data
  // tell success from failure.
  rec.IOA = "malware_yara_quarantined";
  rec.IOASeverity = "critical";
  enqueue_(std::move(rec));
}

}  // namespace corvane::agent
