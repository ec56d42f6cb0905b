// The local YARA engine: the rule files of the rules directory compiled with libyara, scanning
// files, directory trees and process memory on this machine.
//
// Rule files are "*.yar" in the rules directory and in its "external" subdirectory (written by
// the rules updater), each compiled under its own namespace (the file name without ".yar"). A file
// that does not compile on its own is discarded and named in the YARA log; the others are then
// compiled together and swapped in under the write lock, so scans go on with the previous rules
// while new ones compile, and a failed reload leaves the previous rules in force.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/logger.h"
#include "internal/base/result.h"
#include "internal/platform/process.h"
#include "internal/yarascan/yarascan.h"

namespace corvane::yarascan {

// Time limits of one scan.
inline constexpr int kFileScanTimeoutSeconds = 30;
inline constexpr int kProcessScanTimeoutSeconds = 15;
// Files above this size are left out of directory scans.
inline constexpr int64_t kMaxDirectoryScanFileBytes = 128LL * 1024 * 1024;

// libyara's process-wide state (yr_initialize / yr_finalize). The program initialises it once,
// explicitly, before building an engine; every engine keeps a reference, so the library is
// finalised only after the last engine is gone. While one Library is alive, Init returns it
// again instead of initialising twice.
class Library {
 public:
  static base::Result<std::shared_ptr<Library>> Init();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

 private:
  Library() = default;
};

// Builds the local engine on `rules_dir` and loads its rules once; fails with that load's error
// (for example "cap regla YARA carregada des de <dir>") and no scanner. `log` gets
// component=yara. `processes` lists the processes for ScanProcesses and names the scanned process;
// without it the engine scans files and single processes, and ScanProcesses fails.
base::Result<std::unique_ptr<Scanner>> New(
    std::shared_ptr<Library> library,
    std::string rules_dir,
    const base::Logger& log,
    std::shared_ptr<platform::Processes> processes = nullptr);

// The rules counted in a rule file's text, for the YARA log: lines that, trimmed, begin with
// "rule " or "private rule ".
int countRulesIn(std::string_view text);

// True when a rule file's text declares a rule usable on process memory: scope = "memory" or
// scope = "any", in any letter case.
bool declaresMemoryScope(std::string_view text);

}  // namespace corvane::yarascan
