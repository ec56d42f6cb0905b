// The tray program's text face: the agent's status printed once, and a small numbered menu that
// pauses, resumes or uninstalls the agent. Status comes from the agent's local API; everything
// else goes to the service manager. Output is written to a terminal (or whatever the program's
// output is); colours are used only where the caller says they are wanted.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/platform/service.h"
#include "internal/tray/provider.h"

namespace corvane::panelcli {

inline constexpr std::chrono::milliseconds kStatusTimeout{5000};
// Longest input line; a longer one is read to its end and refused.
inline constexpr size_t kMaxLine = 65536;

struct Options {
  // Where the agent's configuration, key and certificate are; InstallDir is what the uninstall
  // entry deletes.
  tray::AgentFiles Files;
  platform::ServiceManagerConnector Services;
  // Lines are read from In; everything is written to Out.
  int In = 0;
  int Out = 1;
  bool Color = false;
  // The program's version, shown in the menu's title.
  std::string Version;
  // Times the pause after a service command. Required.
  const base::Clock* Clock = nullptr;
  std::chrono::milliseconds Timeout = kStatusTimeout;
};

// Colours are wanted when `fd` is a terminal and NO_COLOR is unset or empty.
bool ColorWanted(int fd);

// The %v form of a status value: text as it is, true/false, numbers in their shortest exact
// form with an exponent from a million upward (1.234567e+06).
std::string FormatValue(const nlohmann::json& v);

enum class MenuEnd {
  kLeft,         // the user chose 0
  kEndOfInput,   // input ended at a prompt
  kUninstalled,  // the agent was uninstalled
};

class Panel {
 public:
  explicit Panel(Options opts);

  void PrintStatus();
  MenuEnd RunMenu();

 private:
  struct Line {
    std::string text;
    bool too_long = false;
  };
  // The status document as a dictionary.
  base::Result<nlohmann::json> fetchStatus() const;
  std::string serviceState() const;
  void report(const base::Error& err, std::string_view success);
  void confirmUninstall(bool& uninstalled);
  base::Error uninstall();
  // The next line without its line end; nullopt at end of input.
  std::optional<Line> readLine();

  std::string paint(std::string_view seq, std::string_view text) const;
  void write(std::string_view text) const;

  Options opts_;
  std::string pending_;  // bytes read beyond the last line
  bool eof_ = false;
};

}  // namespace corvane::panelcli
