#include "internal/platform/system.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace corvane::platform {

base::Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return base::ErrnoError(errno, "gethostname");
  }
  return std::string(buf);
}

base::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX + 1] = {};
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) {
    return base::ErrnoError(errno, "readlink", "/proc/self/exe");
  }
  return std::string(buf, static_cast<size_t>(n));
}

void SetenvDefault(std::string_view name, std::string_view value) {
  // Only at start, before other threads read the environment.
  ::setenv(
      std::string(name).c_str(), std::string(value).c_str(), 0);  // NOLINT(concurrency-mt-unsafe)
}

std::string Getenv(std::string_view name) {
  // Read-only access; the agent never changes its environment after start.
  const char* v = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
  return v == nullptr ? std::string() : std::string(v);
}

std::string ProgramFilesDir() {
  std::string pf = Getenv("ProgramFiles");
  return pf.empty() ? std::string("/opt") : pf;
}

std::string LocalAppDataDir() {
  for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME"}) {
    std::string dir = Getenv(name);
    if (!dir.empty()) {
      return dir;
    }
  }
  std::string home = Getenv("HOME");
  return home.empty() ? std::string() : home + "/.local/share";
}

void KeepHeapSmall() {
  (void)mallopt(M_ARENA_MAX, 2);
  // Fixing the threshold (at the allocator's own starting value) also fixes how much free
  // memory at the heap's top is given back.
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

std::vector<std::string> SystemDirs() {
  return {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/boot", "/etc"};
}

}  // namespace corvane::platform
