/*
 * Keeps small text markers under the install folder's config directory and starts a program in the
 * console user's session. Setting, taking and comparing markers share one path rule and one pair
 * of read and write helpers; the session start touches no marker.
 */
#include "internal/winsession/winsession.h"

#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace corvane::winsession {

namespace {

namespace fs = std::filesystem;

fs::path markerPath(const fs::path& install_dir, std::string_view name) {
  return install_dir / "config" / name;
}

base::Error writeMarker(const fs::path& path, std::string_view text) {
  if (base::Error err = base::MkdirAll(path.parent_path(), 0700)) {
    return err;
  }
  return base::WriteFileAtomic(path, text, 0600);
}

// Any read failure counts as no marker, while an empty file gives an empty string.
std::optional<std::string> readMarker(const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    return std::nullopt;
  }
  return std::string(base::TrimSpace(*text));
}

}  // namespace

base::Error SetMarker(const fs::path& install_dir, std::string_view text) {
  return writeMarker(markerPath(install_dir, kRestartMarker), text);
}

std::optional<std::string> TakeMarker(const fs::path& install_dir) {
  fs::path path = markerPath(install_dir, kRestartMarker);
  std::optional<std::string> text = readMarker(path);
  // Deleted only after a successful read, so each marker is handed out once.
  if (text) {
    ::unlink(path.c_str());
  }
  return text;
}

VersionChange CheckVersionChange(const fs::path& install_dir, std::string_view current) {
  fs::path path = markerPath(install_dir, kVersionMarker);
  VersionChange vc;
  // Must be read before the write below replaces it. A recorded 2.27.1 with current 2.28.0 is a
  // change; an empty record is not.
  vc.previous = readMarker(path).value_or("");
  vc.changed = !vc.previous.empty() && vc.previous != current;
  (void)writeMarker(path, current);
  return vc;
}

base::Error Start(platform::UserSessions& sessions, const std::string& program) {
  auto session = sessions.ActiveConsoleSession();
  if (!session.ok()) {
    return base::Errorf("cercant la sessió de consola: {}", session.error());
  }
  if (!session->has_value()) {
    return base::Error("no hi ha cap sessió de consola activa", base::Code::kNotFound);
  }
  // The first star opens the Result, the second the optional checked above.
  const platform::UserSession& s = **session;
  auto pid = sessions.StartAs(s, program);
  if (!pid.ok()) {
    return base::Errorf("iniciant {} a la sessió {} de {}: {}", program, s.ID, s.User, pid.error());
  }
  return base::Error();
}

}  // namespace corvane::winsession
