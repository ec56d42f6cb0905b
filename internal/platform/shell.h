// The desktop shell the tray draws on: a message loop with a timer and posted messages, one
// notification-area icon with its tooltip and menu, balloons, yes/no boxes and the API-key
// dialog. The tray's logic drives it; the Linux shell is GTK (linux/gtkshell.cc), tests use the
// recording shell of fake/fake_shell.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/logger.h"
#include "internal/base/result.h"

namespace corvane::platform {

// An icon as the tray builds it: a one-bit mask (bit set = transparent; each row padded to a
// multiple of 16 bits, most significant bit first) and a colour image of 4 bytes per pixel in
// the order blue, green, red, alpha, premultiplied.
struct IconImage {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Mask;
  std::vector<uint8_t> BGRA;

  int MaskStride() const { return ((Width + 15) / 16) * 2; }
  bool Transparent(int x, int y) const {
    return (Mask[static_cast<size_t>(y * MaskStride() + x / 8)] >> (7 - x % 8)) & 1;
  }
};

enum class BalloonIcon { kInfo = 1, kWarning = 2, kError = 3 };

// One entry of the icon's menu: a separator, a command (Id > 0), a disabled line, or a submenu.
struct MenuItem {
  std::string Text;
  int Id = 0;
  bool Disabled = false;
  bool Separator = false;
  std::vector<MenuItem> Submenu;
};

// What the key dialog gave back: the field's text as typed and whether "Desa" closed it.
struct KeyEntry {
  std::string Text;
  bool Saved = false;
};

// The shell's calls into the tray; all of them on the loop's thread.
class ShellHandler {
 public:
  virtual ~ShellHandler() = default;
  virtual void OnTimer() = 0;
  // The icon's primary action (a double click, or the host's "activate").
  virtual void OnActivate() = 0;
  virtual void OnCommand(int id) = 0;
  virtual void OnPosted(int message) = 0;
  // The icon's host came back after a restart: the icon must be added again.
  virtual void OnHostRestarted() = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Creates the hidden window that receives the icon's events; `handler` outlives the shell's
  // loop.
  virtual base::Error Open(ShellHandler& handler) = 0;
  // The small-icon size of the desktop in pixels.
  virtual int IconSize() const = 0;
  virtual base::Error AddIcon(const IconImage& icon, std::string_view tip) = 0;
  virtual base::Error SetIcon(const IconImage& icon) = 0;
  virtual base::Error SetTip(std::string_view tip) = 0;
  virtual void DeleteIcon() = 0;
  // The menu the icon offers from now on; commands come back through OnCommand.
  virtual void SetMenu(std::vector<MenuItem> menu) = 0;
  virtual void ShowBalloon(std::string_view title, std::string_view text, BalloonIcon icon) = 0;
  // A warning box with Yes and No; true for Yes. Blocks the caller while the loop keeps running;
  // callable from any thread.
  virtual base::Result<bool> Confirm(std::string_view title, std::string_view text) = 0;
  // The API-key dialog, modal on the loop's thread while the loop keeps running.
  virtual base::Result<KeyEntry> AskKey() = 0;
  // OnTimer every `period` from now on.
  virtual void StartTimer(std::chrono::milliseconds period) = 0;
  // Queues OnPosted(message) on the loop's thread; callable from any thread.
  virtual void Post(int message) = 0;
  // Runs the loop on the calling thread until Quit.
  virtual void RunLoop() = 0;
  // Ends the loop (and any dialog open in it).
  virtual void Quit() = 0;
};

// The desktop's shell (GTK with a StatusNotifier indicator, or an X tray icon where no
// StatusNotifier host runs); an error that says so when there is no display to draw on.
// `app_name` names the program to the notification server.
base::Result<std::unique_ptr<Shell>> NewDesktopShell(const base::Logger& log,
                                                     std::string_view app_name);

}  // namespace corvane::platform
