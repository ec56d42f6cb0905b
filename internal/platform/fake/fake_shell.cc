/*
 * Simulates a desktop shell with a message loop. Test calls such as Timer or Command queue
 * closures, and RunLoop passes them one by one to the handler given to Open, which must therefore
 * succeed before anything is delivered. What the handler does to the icon, menu and dialogs is
 * recorded under mu_ for the getters. Changes signal cv_, on which the loop, Sync and WaitUntil
 * wait.
 */
#include "internal/platform/fake/fake_shell.h"

namespace corvane::platform::fake {

void FakeShell::FailOpen(base::Error err) {
  base::MutexLock lock(mu_);
  open_err_ = std::move(err);
}

void FakeShell::SetIconSize(int px) {
  base::MutexLock lock(mu_);
  icon_px_ = px;
}

void FakeShell::SetConfirm(ConfirmScript script) {
  base::MutexLock lock(mu_);
  confirm_ = std::move(script);
}

void FakeShell::QueueKeyEntry(base::Result<KeyEntry> entry) {
  base::MutexLock lock(mu_);
  key_entries_.push_back(std::move(entry));
}

// queued_ counts closures ever added and ran_ those finished; Sync compares the two, so anything
// meant for the loop must be added here.
void FakeShell::enqueue(std::function<void(ShellHandler&)> fn) {
  base::MutexLock lock(mu_);
  queue_.push_back(std::move(fn));
  queued_++;
  cv_.SignalAll();
}

void FakeShell::Timer() {
  enqueue([](ShellHandler& h) { h.OnTimer(); });
}
void FakeShell::Activate() {
  enqueue([](ShellHandler& h) { h.OnActivate(); });
}
void FakeShell::Command(int id) {
  enqueue([id](ShellHandler& h) { h.OnCommand(id); });
}
void FakeShell::HostRestarted() {
  enqueue([](ShellHandler& h) { h.OnHostRestarted(); });
}

bool FakeShell::Sync(std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  // Fixes the goal at the time of the call: with 5 queued and 3 run it waits for ran_ to reach 5,
  // and later arrivals do not prolong it. Called from inside a handler callback it can only time
  // out, as that callback is not yet counted.
  const uint64_t target = queued_;
  // The second test tells finished work from a loop that ended with closures still queued.
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return ran_ >= target || ended_; }) &&
         ran_ >= target;
}

bool FakeShell::Running() const {
  base::MutexLock lock(mu_);
  return running_;
}
bool FakeShell::Ended() const {
  base::MutexLock lock(mu_);
  return ended_;
}
bool FakeShell::IconShown() const {
  base::MutexLock lock(mu_);
  return shown_;
}
int FakeShell::IconAdds() const {
  base::MutexLock lock(mu_);
  return adds_;
}
IconImage FakeShell::Icon() const {
  base::MutexLock lock(mu_);
  return icon_;
}
std::string FakeShell::Tip() const {
  base::MutexLock lock(mu_);
  return tip_;
}
std::vector<MenuItem> FakeShell::Menu() const {
  base::MutexLock lock(mu_);
  return menu_;
}
std::vector<FakeShell::Balloon> FakeShell::Balloons() const {
  base::MutexLock lock(mu_);
  return balloons_;
}
std::vector<FakeShell::Question> FakeShell::Questions() const {
  base::MutexLock lock(mu_);
  return questions_;
}
int FakeShell::KeyDialogs() const {
  base::MutexLock lock(mu_);
  return key_dialogs_;
}
int FakeShell::Delivered(int message) const {
  base::MutexLock lock(mu_);
  auto it = delivered_.find(message);
  return it == delivered_.end() ? 0 : it->second;
}
std::optional<std::chrono::milliseconds> FakeShell::TimerPeriod() const {
  base::MutexLock lock(mu_);
  return period_;
}

bool FakeShell::WaitUntil(const std::function<bool(const FakeShell&)>& cond,
                          std::chrono::milliseconds timeout) const {
  // The condition reads through the public getters, which take the lock themselves: poll it on
  // every change of the recorded state.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond(*this)) {
      return true;
    }
    // Taken only after cond has returned, and released before the next pass calls it again. The
    // deadline is tested after cond, so even a zero time-out checks the condition once.
    base::MutexLock lock(mu_);
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    (void)cv_.WaitFor(mu_, std::chrono::milliseconds(20), [] { return false; });
  }
}

base::Error FakeShell::Open(ShellHandler& handler) {
  base::MutexLock lock(mu_);
  if (open_err_) {
    return open_err_;
  }
  // Only the address is kept, so the handler must live until the loop has ended.
  handler_ = &handler;
  return base::Error();
}

int FakeShell::IconSize() const {
  base::MutexLock lock(mu_);
  return icon_px_;
}

base::Error FakeShell::AddIcon(const IconImage& icon, std::string_view tip) {
  base::MutexLock lock(mu_);
  icon_ = icon;
  tip_ = std::string(tip);
  shown_ = true;
  // SetIcon leaves this count alone, so a test can tell a repeated add from a mere change of
  // image.
  adds_++;
  cv_.SignalAll();
  return base::Error();
}

base::Error FakeShell::SetIcon(const IconImage& icon) {
  base::MutexLock lock(mu_);
  icon_ = icon;
  cv_.SignalAll();
  return base::Error();
}

base::Error FakeShell::SetTip(std::string_view tip) {
  base::MutexLock lock(mu_);
  tip_ = std::string(tip);
  cv_.SignalAll();
  return base::Error();
}

void FakeShell::DeleteIcon() {
  base::MutexLock lock(mu_);
  // Only the flag changes; Icon and Tip still return the last values.
  shown_ = false;
  cv_.SignalAll();
}

void FakeShell::SetMenu(std::vector<MenuItem> menu) {
  base::MutexLock lock(mu_);
  menu_ = std::move(menu);
  cv_.SignalAll();
}

void FakeShell::ShowBalloon(std::string_view title, std::string_view text, BalloonIcon icon) {
  base::MutexLock lock(mu_);
  balloons_.push_back(Balloon{std::string(title), std::string(text), icon});
  cv_.SignalAll();
}

base::Result<bool> FakeShell::Confirm(std::string_view title, std::string_view text) {
  Question q{std::string(title), std::string(text)};
  ConfirmScript script;
  {
    base::MutexLock lock(mu_);
    questions_.push_back(q);
    // The question is recorded and signalled before the script runs, so a test can see it while
    // the script is still deciding. The copy is called without the lock, so the script may use the
    // getters; with no script the answer is false.
    script = confirm_;
    cv_.SignalAll();
  }
  return script ? script(q) : base::Result<bool>(false);
}

base::Result<KeyEntry> FakeShell::AskKey() {
  base::MutexLock lock(mu_);
  key_dialogs_++;
  cv_.SignalAll();
  // With nothing queued the dialog returns a default KeyEntry; otherwise results, errors included,
  // come in the order queued.
  if (key_entries_.empty()) {
    return KeyEntry{};
  }
  auto entry = std::move(key_entries_.front());
  key_entries_.pop_front();
  return entry;
}

void FakeShell::StartTimer(std::chrono::milliseconds period) {
  base::MutexLock lock(mu_);
  // Only noted: no clock runs here, and OnTimer is called just when a test calls Timer.
  period_ = period;
}

void FakeShell::Post(int message) {
  enqueue([this, message](ShellHandler& h) {
    // The count rises after the handler returns, so a test that sees it knows the message was
    // fully handled. Locking here works because RunLoop calls closures with mu_ released.
    h.OnPosted(message);
    base::MutexLock lock(mu_);
    delivered_[message]++;
  });
}

void FakeShell::RunLoop() {
  base::MutexLock lock(mu_);
  running_ = true;
  cv_.SignalAll();
  while (!quit_) {
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return quit_ || !queue_.empty(); });
    // Quitting comes before queued work: closures still waiting are dropped. If Quit precedes
    // RunLoop, nothing runs and the loop ends at once.
    if (quit_) {
      break;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    ShellHandler* handler = handler_;
    // The handler calls back into methods that lock mu_, such as SetIcon, Post or Quit, and would
    // deadlock if it were still held.
    lock.Unlock();
    fn(*handler);
    lock.Lock();
    ran_++;
    cv_.SignalAll();
  }
  running_ = false;
  // Releases a waiting Sync early, since no further closure will run.
  ended_ = true;
  cv_.SignalAll();
}

void FakeShell::Quit() {
  base::MutexLock lock(mu_);
  quit_ = true;
  cv_.SignalAll();
}

}  // namespace corvane::platform::fake
