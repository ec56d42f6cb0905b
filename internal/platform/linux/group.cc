/*
 * Finds or creates a system group and hands files to it. ShareWithGroup opens the path once and
 * changes group and mode through that descriptor, falling back to owner-only access when the group
 * cannot be given. EnsureSystemGroup leaves creation to the groupadd command.
 */
#include "internal/platform/group.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/base/unique_fd.h"

namespace corvane::platform {

namespace {

constexpr std::chrono::seconds kGroupaddTimeout{30};

}  // namespace

base::Result<gid_t> LookupGroup(std::string_view name) {
  const std::string n(name);
  std::vector<char> buf(4096);
  for (;;) {
    struct group gr {};
    struct group* found = nullptr;
    int rc = ::getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &found);
    // Doubles from 4096 bytes up to 1 MiB; ERANGE at that size is returned as an error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) {
      return base::ErrnoError(rc, "getgrnam", n);
    }
    if (found == nullptr) {
      return base::Error("no existeix el grup " + n, base::Code::kNotFound);
    }
    return found->gr_gid;
  }
}

base::Error EnsureSystemGroup(CommandRunner& runner, std::string_view name) {
  if (LookupGroup(name).ok()) {
    return base::Error();
  }
  auto r = runner.Run(
      base::Context::Background(), {"groupadd", "--system", std::string(name)}, kGroupaddTimeout);
  if (!r.ok()) {
    return base::Errorf("groupadd {}: {}", name, r.error());
  }
  // 9: the group appeared meanwhile.
  if (r->exit_code != 0 && r->exit_code != 9) {
    std::string out = r->out + r->err;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
      out.pop_back();
    }
    return base::Errorf("groupadd {}: codi {} ({})", name, r->exit_code, out);
  }
  return base::Error();
}

base::Error ShareWithGroup(const std::filesystem::path& path, std::string_view group, mode_t mode) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    return base::ErrnoError(errno, "open", path.string());
  }
  auto gid = LookupGroup(group);
  base::Error shared;
  // An owner of -1 stays unchanged. The group is set before the mode, so new group bits never
  // apply to the old group.
  if (gid.ok() && ::fchown(fd.get(), static_cast<uid_t>(-1), *gid) != 0) {
    shared = base::ErrnoError(errno, "chown", path.string());
  }
  // 0640 becomes 0600 here. A failed lookup still returns success; a failed fchown is returned
  // after the mode is narrowed.
  if (!gid.ok() || shared) {
    mode &= 0700;
  }
  if (::fchmod(fd.get(), mode) != 0) {
    return base::ErrnoError(errno, "chmod", path.string());
  }
  return shared;
}

}  // namespace corvane::platform
