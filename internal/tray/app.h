// The tray's notification-area face of the agent: it polls the agent's status, colours the icon
// by it, raises balloons for new alerts and self-update progress, and runs the icon menu's
// commands with their confirmations and the API-key dialog. It draws through a platform::Shell
// and reaches the agent through a StatusProvider.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/logger.h"
#include "internal/base/mutex.h"
#include "internal/platform/exec.h"
#include "internal/platform/shell.h"
#include "internal/tray/icon.h"
#include "internal/tray/provider.h"

namespace corvane::tray {

// Messages posted to the shell's loop.
inline constexpr int kMsgRefreshReady = 0x8002;
inline constexpr int kMsgNotify = 0x8003;
inline constexpr int kMsgExit = 0x8004;

// Menu command identifiers.
enum Command : int {
  kCmdShowStatus = 1001,
  kCmdPause = 1002,
  kCmdResume = 1003,
  kCmdOpenLogs = 1004,
  kCmdCloseIcon = 1005,
  kCmdYara = 1006,
  kCmdAPIKey = 1007,
  kCmdShutdown = 1008,
  kCmdCheckUpdate = 1009,
  kCmdSelfUpdate = 1010,
  kCmdSysmon = 1011,
  kCmdContainment = 1012,
  kCmdQuarantineFirst = 2000,
};

inline constexpr std::chrono::seconds kAlertWindow{60};
inline constexpr std::chrono::milliseconds kAlertSpacing{400};
inline constexpr std::chrono::seconds kRestartSettle{8};
inline constexpr std::chrono::milliseconds kCloseDelay{500};
inline constexpr std::chrono::milliseconds kShutdownPollDelay{500};
inline constexpr int kShutdownPolls = 20;
// Alerts shown at most per poll; a first poll with more shows none.
inline constexpr size_t kMaxAlertBalloons = 3;
// Text limits of the icon's tip and balloons, in UTF-16 units.
inline constexpr size_t kTipUnits = 127;
inline constexpr size_t kBalloonTitleUnits = 63;
inline constexpr size_t kBalloonTextUnits = 255;

struct AppOptions {
  StatusProvider* Provider = nullptr;
  platform::Shell* Shell = nullptr;
  // Opens the panel and the log folder, and starts the new tray on a restart.
  platform::CommandRunner* Runner = nullptr;
  const base::Clock* Clock = nullptr;
  base::Logger Log;
  std::chrono::milliseconds Interval{5000};
  // This program's version and build time.
  std::string Version;
  std::string BuildTime;
  // The agent's log folder (opened by "Obre la carpeta de logs").
  std::filesystem::path LogDir;
  // The program that opens an address or a folder in the user's desktop, with the directories
  // it is looked up in (PATH's when empty).
  std::string Opener = "xdg-open";
  std::vector<std::filesystem::path> SearchPath;
  // This program's own executable, for the restart after an agent update.
  std::function<base::Result<std::string>()> Executable;
  // Remembers the agent version a tray restarted for, so a tray whose file on disk is still
  // older does not restart over and over; no memory when empty.
  std::filesystem::path RestartMarker;
};

// The "%.Nf"-free helpers the tray's texts need, public for their tests.
// The longest prefix of `s` that fits in `units` UTF-16 units without splitting a character.
std::string CutUTF16(std::string_view s, size_t units);
// Whether a provider error means that nothing answers at the agent's address.
bool IsAgentUnreachable(const base::Error& err);

class App final : private platform::ShellHandler {
 public:
  explicit App(AppOptions opts);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Opens the window and the icon, polls, and runs the shell's loop on the calling thread until
  // the icon is closed, the agent is shut down or the tray restarts itself.
  base::Error Run();

  // Queues a balloon; any thread.
  void notify(std::string title, std::string text, platform::BalloonIcon icon);
  // A yes/no question; a box that cannot be shown counts as "no".
  bool confirm(std::string_view title, std::string_view text);
  // The API-key dialog: the trimmed key and whether it was saved non-empty.
  std::pair<std::string, bool> askAPIKey();

 private:
  struct PendingNotif {
    std::string Title;
    std::string Text;
    platform::BalloonIcon Icon;
  };

  // platform::ShellHandler
  void OnTimer() override;
  void OnActivate() override;
  void OnCommand(int id) override;
  void OnPosted(int message) override;
  void OnHostRestarted() override;

  void refresh();
  void applyRefresh();
  std::vector<Alert> pendingAlertsLocked() REQUIRES(mu_);
  void notifyUpdateProgress(const UpdateStatus& update);
  void restartSelf(const std::string& agent_version);
  void showQueued();
  void setIconState(IconState state);
  std::vector<platform::MenuItem> buildMenu();
  void openPanel();
  void openLogs();
  void changeAPIKey();
  void completeShutdown();
  void restoreQuarantine(size_t index);
  void toggleYara();
  void toggleSysmon();
  void toggleContainment();
  void later(std::function<void(const base::Context&)> task);
  base::Result<std::string> findOpener() const;

  AppOptions o_;
  base::Logger log_;
  platform::Shell& shell_;
  StatusProvider& provider_;
  const base::Clock& clock_;

  // Loop-thread state.
  IconState icon_state_ = IconState::kNoAnswer;
  platform::IconImage icon_;
  std::string tip_;
  bool key_dialog_open_ = false;

  base::Mutex mu_;
  Status status_ GUARDED_BY(mu_);
  std::string svc_state_ GUARDED_BY(mu_);
  // The last fetch's error; absent before the first fetch ends.
  std::optional<base::Error> last_err_ GUARDED_BY(mu_);
  bool fetched_ GUARDED_BY(mu_) = false;
  uint64_t last_alert_seq_ GUARDED_BY(mu_) = 0;
  base::Time alert_until_ GUARDED_BY(mu_);
  bool polling_ GUARDED_BY(mu_) = false;
  std::vector<PendingNotif> notif_queue_ GUARDED_BY(mu_);
  bool restarting_ GUARDED_BY(mu_) = false;
  std::string last_upd_state_ GUARDED_BY(mu_);
  std::vector<std::string> quarantine_menu_hashes_ GUARDED_BY(mu_);

  // Background tasks: every one is joined before Run returns.
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Mutex tasks_mu_;
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> tasks_
      GUARDED_BY(tasks_mu_);
};

}  // namespace corvane::tray
