// RotatingWriter: an append-only log file that rotates by size and prunes old files.
//
// When a write would make the file exceed max_size_bytes, the file is renamed to
// <name>-<UTC time YYYY-MM-DDTHH-MM-SS.mmm><ext> and a new one is started. Rotated files beyond
// max_backups, or older than max_age (by the time in their name), are deleted; with compress they
// are gzipped to <rotated name>.gz. Pruning and compression run on a thread of the writer's own
// (running only while there is pruning to do) so a write never waits for a large file to be
// compressed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/base/mutex.h"

namespace corvane::base {

class RotatingWriter final : public Sink {
 public:
  struct Options {
    std::filesystem::path Path;
    int64_t MaxSizeBytes = 100LL * 1024 * 1024;
    int MaxBackups = 0;  // 0 keeps every rotated file (subject to MaxAge)
    Duration MaxAge{0};  // 0 keeps rotated files whatever their age
    bool Compress = false;
  };

  // `clock` names rotated files and decides their age; it must outlive the writer.
  RotatingWriter(Options options, const Clock& clock);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `data`, rotating first when needed. The directory is created when missing.
  Error WriteData(std::string_view data);
  // Sink interface: write failures have nowhere to go and are dropped.
  void Write(std::string_view line) override { (void)WriteData(line); }

  // Rotates now, whatever the size.
  Error Rotate();
  // Waits until pruning and compression requested so far are done (tests, shutdown).
  void Flush();
  Error Close();

 private:
  Error openExistingOrNew(size_t write_len) REQUIRES(mu_);
  Error openNew() REQUIRES(mu_);
  Error rotateLocked() REQUIRES(mu_);
  void requestMill() EXCLUDES(mill_mu_);
  void millLoop();
  void millOnce();

  Options opt_;
  const Clock& clock_;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;

  // Taken inside mu_ (a rotation requests pruning), never the other way round.
  Mutex mill_mu_ ACQUIRED_AFTER(mu_);
  CondVar mill_cv_;
  uint64_t mill_requested_ GUARDED_BY(mill_mu_) = 0;
  uint64_t mill_done_ GUARDED_BY(mill_mu_) = 0;
  bool mill_running_ GUARDED_BY(mill_mu_) = false;
  // Started by a rotation, ends once nothing is left to prune; joined by the next one.
  std::jthread mill_thread_ GUARDED_BY(mill_mu_);
};

// Gzips `src` into `dst` (written under a temporary name, then renamed) and deletes `src`.
Error GzipFile(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace corvane::base
