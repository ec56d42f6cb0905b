// A desktop shell that records what the tray draws and asks, and lets a test play the user: its
// loop runs queued events on the thread that called RunLoop, in order.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/shell.h"

namespace corvane::platform::fake {

class FakeShell final : public Shell {
 public:
  struct Balloon {
    std::string Title;
    std::string Text;
    BalloonIcon Icon = BalloonIcon::kInfo;
  };
  struct Question {
    std::string Title;
    std::string Text;
  };
  // Answers a confirmation; the default answers no.
  using ConfirmScript = std::function<base::Result<bool>(const Question&)>;

  // Before the tray starts: Open fails with `err`; the desktop's icon size.
  void FailOpen(base::Error err);
  void SetIconSize(int px);
  void SetConfirm(ConfirmScript script);
  // The key dialogs' outcomes, one per dialog in order; a dialog beyond them is cancelled.
  void QueueKeyEntry(base::Result<KeyEntry> entry);

  // The user and the system, from the test's thread: each runs on the loop in turn.
  void Timer();
  void Activate();
  void Command(int id);
  void HostRestarted();
  // Waits until everything queued so far has run on the loop; false when the loop ended first
  // or `timeout` passed.
  bool Sync(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // What the tray did.
  bool Running() const;
  bool Ended() const;
  bool IconShown() const;
  int IconAdds() const;
  IconImage Icon() const;
  std::string Tip() const;
  std::vector<MenuItem> Menu() const;
  std::vector<Balloon> Balloons() const;
  std::vector<Question> Questions() const;
  int KeyDialogs() const;
  // How many times the tray has handled a posted `message`.
  int Delivered(int message) const;
  std::optional<std::chrono::milliseconds> TimerPeriod() const;
  // Waits until `cond` holds on the recorded state (checked under the shell's lock).
  bool WaitUntil(const std::function<bool(const FakeShell&)>& cond,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Shell
  base::Error Open(ShellHandler& handler) override;
  int IconSize() const override;
  base::Error AddIcon(const IconImage& icon, std::string_view tip) override;
  base::Error SetIcon(const IconImage& icon) override;
  base::Error SetTip(std::string_view tip) override;
  void DeleteIcon() override;
  void SetMenu(std::vector<MenuItem> menu) override;
  void ShowBalloon(std::string_view title, std::string_view text, BalloonIcon icon) override;
  base::Result<bool> Confirm(std::string_view title, std::string_view text) override;
  base::Result<KeyEntry> AskKey() override;
  void StartTimer(std::chrono::milliseconds period) override;
  void Post(int message) override;
  void RunLoop() override;
  void Quit() override;

 private:
  void enqueue(std::function<void(ShellHandler&)> fn);

  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  ShellHandler* handler_ GUARDED_BY(mu_) = nullptr;
  base::Error open_err_ GUARDED_BY(mu_);
  int icon_px_ GUARDED_BY(mu_) = 16;
  ConfirmScript confirm_ GUARDED_BY(mu_);
  std::deque<base::Result<KeyEntry>> key_entries_ GUARDED_BY(mu_);
  std::deque<std::function<void(ShellHandler&)>> queue_ GUARDED_BY(mu_);
  uint64_t queued_ GUARDED_BY(mu_) = 0;
  uint64_t ran_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  bool shown_ GUARDED_BY(mu_) = false;
  int adds_ GUARDED_BY(mu_) = 0;
  IconImage icon_ GUARDED_BY(mu_);
  std::string tip_ GUARDED_BY(mu_);
  std::vector<MenuItem> menu_ GUARDED_BY(mu_);
  std::vector<Balloon> balloons_ GUARDED_BY(mu_);
  std::vector<Question> questions_ GUARDED_BY(mu_);
  int key_dialogs_ GUARDED_BY(mu_) = 0;
  std::map<int, int> delivered_ GUARDED_BY(mu_);
  std::optional<std::chrono::milliseconds> period_ GUARDED_BY(mu_);
};

}  // namespace corvane::platform::fake
