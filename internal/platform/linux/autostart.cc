#include "internal/platform/autostart.h"

#include <system_error>

#include "internal/base/file.h"
#include "internal/platform/system.h"

namespace corvane::platform {

namespace {

// An argument of an Exec line: in double quotes, with the characters the desktop entry format
// reserves inside quotes escaped, and "%" doubled so it is not read as a field code.
std::string quoteExecArg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  // The entry's own escape level: a backslash in a string value is written twice.
  std::string escaped;
  for (char c : out) {
    escaped += c;
    if (c == '\\') {
      escaped += '\\';
    }
  }
  return escaped;
}

std::filesystem::path entryPath(const std::filesystem::path& dir, std::string_view name) {
  return dir / (std::string(name) + ".desktop");
}

}  // namespace

std::filesystem::path UserAutostartDir() {
  std::string config = Getenv("XDG_CONFIG_HOME");
  if (!config.empty()) {
    return std::filesystem::path(config) / "autostart";
  }
  std::string home = Getenv("HOME");
  if (home.empty()) {
    return {};
  }
  return std::filesystem::path(home) / ".config" / "autostart";
}

std::string AutostartEntry(std::string_view name, const std::filesystem::path& program) {
  std::string out = "[Desktop Entry]\nType=Application\nName=";
  // A line end inside the name or path would start a new key: they are written as spaces.
  for (char c : name) {
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  out += "\nExec=";
  for (char c : quoteExecArg(program.string())) {
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  out += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return out;
}

base::Error RegisterAutostart(const std::filesystem::path& dir,
                              std::string_view name,
                              const std::filesystem::path& program) {
  if (dir.empty()) {
    return base::Errorf(base::Code::kFailedPrecondition, "no hi ha carpeta d'inici automàtic");
  }
  if (base::Error err = base::MkdirAll(dir, 0755)) {
    return err;
  }
  return base::WriteFileAtomic(entryPath(dir, name), AutostartEntry(name, program), 0644);
}

base::Error UnregisterAutostart(const std::filesystem::path& dir, std::string_view name) {
  if (dir.empty()) {
    return {};
  }
  std::error_code ec;
  std::filesystem::remove(entryPath(dir, name), ec);
  if (ec) {
    return base::Errorf("esborrant {}: {}", entryPath(dir, name).string(), ec.message());
  }
  return {};
}

}  // namespace corvane::platform
