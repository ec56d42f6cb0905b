// The tray's behaviour through a recording shell and a scripted agent: icon states, tooltips,
// alert and update balloons, the menu, every command, the confirmations and the key dialog.
#include "internal/tray/app.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <thread>

#include "internal/base/strings.h"
#include "internal/platform/fake/fake_exec.h"
#include "internal/platform/fake/fake_shell.h"
#include "internal/testing/testing.h"

namespace corvane::tray {
namespace {

using namespace std::chrono_literals;
using platform::BalloonIcon;
using platform::KeyEntry;
using platform::MenuItem;
using platform::fake::FakeShell;
using Balloon = FakeShell::Balloon;

// A scripted agent. The test thread sets answers while the tray calls in from its loop and its
// background tasks, so all state sits behind `mu_`. Commands go through `op` or `SetAPIKey` and
// land in `calls_`; `Fetch`, `ServiceState` and `PanelURL` leave no entry there, so polling never
// disturbs an assertion on `Calls()`.
class FakeProvider final : public StatusProvider {
 public:
  void SetStatus(base::Result<Status> s) {
    base::MutexLock lock(mu_);
    status_ = std::move(s);
  }
  void SetServiceState(std::string s) {
    base::MutexLock lock(mu_);
    svc_ = std::move(s);
  }
  // The error the named operation returns from now on.
  void Fail(const std::string& op, base::Error err) {
    base::MutexLock lock(mu_);
    // Keyed by the bare operation name, without arguments: "Control" covers both start and stop.
    // Storing an empty `base::Error` makes the operation succeed again, which is how the command
    // table switches between its passing and failing runs.
    errs_[op] = std::move(err);
  }
  // The next SetAPIKey's answer: the verified flag, or an error when `err` is not empty.
  void QueueKeyAnswer(bool verified, std::string err = "") {
    base::MutexLock lock(mu_);
    // Answers are used up in the order queued. A test that expects a refused check followed by a
    // forced save must therefore queue two, the check's first.
    keys_.push_back({verified, std::move(err)});
  }
  void SetPanelURL(std::string url) {
    base::MutexLock lock(mu_);
    url_ = std::move(url);
  }
  std::vector<std::string> Calls() const {
    base::MutexLock lock(mu_);
    return calls_;
  }
  int Fetches() const {
    base::MutexLock lock(mu_);
    return fetches_;
  }
  bool Called(const std::string& call) const {
    // Searches a snapshot: `Calls()` takes `mu_` itself and releases it, so this method must not
    // hold the lock when calling it.
    auto c = Calls();
    return std::find(c.begin(), c.end(), call) != c.end();
  }

  base::Error CheckUpdate() override { return op("CheckUpdate"); }
  base::Error Control(const std::string& command) override {
    return op("Control(" + command + ")");
  }
  base::Result<Status> Fetch() override {
    base::MutexLock lock(mu_);
    // Counted for failing answers too, and before the tray has applied the result. A higher count
    // tells that a refresh has begun, not that the icon or menu already shows it.
    fetches_++;
    return status_;
  }
  std::string PanelURL() override {
    base::MutexLock lock(mu_);
    return url_;
  }
  base::Error RestoreQuarantine(const std::string& hash) override {
    return op("RestoreQuarantine(" + hash + ")");
  }
  base::Result<std::string> ServiceState() override {
    base::MutexLock lock(mu_);
    return svc_;
  }
  // Bypasses `op`, so `Fail("SetAPIKey", ...)` has no effect here; scripted errors come from
  // `QueueKeyAnswer`. The recorded call carries the mode, as in "SetAPIKey(bad,force)", which lets
  // a test tell the checked attempt from the forced one.
  base::Result<bool> SetAPIKey(const std::string& key, bool force) override {
    base::MutexLock lock(mu_);
    calls_.push_back("SetAPIKey(" + key + "," + (force ? "force" : "check") + ")");
    // With nothing queued the answer is "saved but not verified" rather than an error.
    if (keys_.empty()) {
      return false;
    }
    // Copies the pair on purpose: a reference into the deque would dangle after `pop_front`.
    auto [verified, err] = keys_.front();
    keys_.pop_front();
    if (!err.empty()) {
      return base::Error(err);
    }
    return verified;
  }
  base::Error SetAutonomousContainment(bool on) override {
    return op(std::string("SetAutonomousContainment(") + (on ? "on" : "off") + ")");
  }
  base::Error SetSelfUpdate(bool on) override {
    return op(std::string("SetSelfUpdate(") + (on ? "on" : "off") + ")");
  }
  base::Error SetSysmonDeploy(bool on) override {
    return op(std::string("SetSysmonDeploy(") + (on ? "on" : "off") + ")");
  }
  base::Error SetYaraMode(const std::string& mode) override {
    return op("SetYaraMode(" + mode + ")");
  }
  base::Error Shutdown() override { return op("Shutdown"); }

 private:
  // Records the call before looking up its error, so an operation that fails still counts as
  // called.
  base::Error op(const std::string& call) {
    base::MutexLock lock(mu_);
    calls_.push_back(call);
    // Strips the arguments to get the key `Fail` uses: "Control(stop)" gives "Control". For
    // "Shutdown" `find` returns npos, and `substr` then keeps the whole name.
    const std::string name = call.substr(0, call.find('('));
    auto it = errs_.find(name);
    return it == errs_.end() ? base::Error() : it->second;
  }

  mutable base::Mutex mu_;
  base::Result<Status> status_ GUARDED_BY(mu_) = Status{};
  std::string svc_ GUARDED_BY(mu_) = "actiu";
  std::map<std::string, base::Error> errs_ GUARDED_BY(mu_);
  std::deque<std::pair<bool, std::string>> keys_ GUARDED_BY(mu_);
  std::string url_ GUARDED_BY(mu_) = "http://127.0.0.1:8444/panel";
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  int fetches_ GUARDED_BY(mu_) = 0;
};

// A healthy agent whose version equals the one in `options()`. That match matters: a different
// version makes the tray try to restart itself, so tests that change it must expect that or block
// it through `exe_`.
Status activeStatus() {
  Status s;
  s.Version = "2.28.0";
  s.Gateway = "gw.example.test:443";
  s.LogsSent = 42;
  return s;
}

// The message is derived from the sequence number, so "alerta 12" in a balloon identifies the
// alert and the order of the texts shows the order of display.
Alert alert(uint64_t seq, std::string severity = "high", std::string ioa = "") {
  return Alert{.Seq = seq,
               .Severity = std::move(severity),
               .IOA = std::move(ioa),
               .Message = "alerta " + std::to_string(seq)};
}

// Texts of a menu's entries, submenus inlined after their own entry.
std::vector<std::string> texts(const std::vector<MenuItem>& menu) {
  std::vector<std::string> out;
  for (const MenuItem& m : menu) {
    // Separators become "---" and submenu entries get a ">" prefix, so one flat comparison checks
    // order, grouping and nesting. One submenu level is followed.
    out.push_back(m.Separator ? "---" : m.Text);
    for (const MenuItem& s : m.Submenu) {
      out.push_back(">" + s.Text);
    }
  }
  return out;
}

// Depth-first search, with an entry tested before its own submenu. The pointer refers into `menu`,
// so the vector must outlive it; a caller that reads fields keeps the menu in a local variable.
// Gives nullptr when no text matches exactly.
const MenuItem* findItem(const std::vector<MenuItem>& menu, std::string_view text) {
  for (const MenuItem& m : menu) {
    if (m.Text == text) {
      return &m;
    }
    if (const MenuItem* s = findItem(m.Submenu, text)) {
      return s;
    }
  }
  return nullptr;
}

// The expected image for a state, compared byte by byte with what the shell received. The
// comparison holds because 16 pixels is also the size the tray draws for this shell. A failed
// drawing marks the test as failed and yields an empty image instead of dereferencing an error.
platform::IconImage iconFor(IconState s, int px = 16) {
  auto icon = MakeIcon(px, s);
  EXPECT_TRUE(icon.ok());
  return icon.ok() ? *icon : platform::IconImage{};
}

// Runs a real `App` on the `loop_` thread against fakes, while the test body drives the shell from
// its own thread. Time moves by `clock_.Advance`, so a delay in the tray ends when the test says
// so. The usual order is to script the provider, call `Start()`, act, wait for the effect, then
// check.
class AppTest : public ::testing::Test {
 protected:
  // Built afresh on each call from the fixture's current members. `build_time_` is copied, so it
  // must be set before `Start()`; `exe_` is read through the lambda when the tray asks for it. The
  // marker path stays the same within a test, which lets a second instance see what the first one
  // remembered.
  AppOptions options() {
    return AppOptions{
        .Provider = &provider_,
        .Shell = &shell_,
        .Runner = &runner_,
        .Clock = &clock_,
        .Log = logs_.logger(),
        .Interval = 5s,
        .Version = "2.28.0",
        .BuildTime = build_time_,
        .LogDir = "/opt/Corvane/logs",
        .Opener = "xdg-open",
        .SearchPath = {bin_.path()},
        .Executable = [this]() -> base::Result<std::string> { return exe_; },
        .RestartMarker = marker_.path() / "tray-restart",
    };
  }

  // Starts the tray and waits for its first poll to be applied.
  void Start() {
    // The opener is looked up in `bin_`, so a file must exist there and be executable. Its content
    // does not matter, because `runner_` records the command instead of running it.
    corvane::testing::WriteFile(bin_.path() / "xdg-open", "#!/bin/sh\n");
    std::filesystem::permissions(bin_.path() / "xdg-open", std::filesystem::perms::owner_all);
    app_ = std::make_unique<App>(options());
    // `run_err_` is written by the loop thread without a lock, so a test may read it after joining
    // `loop_` and not before.
    loop_ = std::jthread([this] { run_err_ = app_->Run(); });
    // A failed ASSERT in a helper leaves the helper, not the test that called it; the test body
    // goes on to its next line.
    ASSERT_TRUE(
        shell_.WaitUntil([](const FakeShell& s) { return s.Delivered(kMsgRefreshReady) >= 1; }));
  }
  // One timer tick, waited for until its fetch has been applied.
  void Poll() {
    // Read before the tick: a fetch that finished between the tick and a later reading would
    // already be counted, and the wait would then look for one more that never comes.
    const int before = shell_.Delivered(kMsgRefreshReady);
    shell_.Timer();
    ASSERT_TRUE(shell_.WaitUntil(
        [before](const FakeShell& s) { return s.Delivered(kMsgRefreshReady) > before; }));
  }
  void Stop() {
    // Lets `Stop()` run twice, and after a test that joined the loop itself or never started it:
    // `join()` leaves the thread not joinable.
    if (loop_.joinable()) {
      shell_.Post(kMsgExit);
      loop_.join();
    }
  }
  // Needed even when a test ends early on a failed ASSERT. The destructor of `loop_` joins without
  // posting `kMsgExit`, so a loop still running at that point would block forever.
  void TearDown() override { Stop(); }

  bool WaitBalloons(size_t n) {
    // Balloons accumulate over the whole test, so `n` is a total since the start, not a number of
    // new ones. The wait accepts more than `n`; a test that forbids extras must compare the size
    // itself.
    return shell_.WaitUntil([n](const FakeShell& s) { return s.Balloons().size() >= n; });
  }
  std::vector<std::string> balloonTexts() {
    std::vector<std::string> out;
    for (const Balloon& b : shell_.Balloons()) {
      out.push_back(b.Text);
    }
    return out;
  }
  // Runs a menu command and waits until the loop has handled it.
  void Command(int id) {
    shell_.Command(id);
    // Covers the loop's part alone. A command that hands its work to a background task may still
    // be running when this returns, so its result needs `WaitBalloons` as well.
    ASSERT_TRUE(shell_.Sync());
  }

  FakeShell shell_;
  FakeProvider provider_;
  platform::fake::FakeCommandRunner runner_;
  corvane::testing::FakeClock clock_{base::Time(std::chrono::seconds(1'767'225'600))};
  corvane::testing::LogCapture logs_;
  corvane::testing::TempDir bin_;
  corvane::testing::TempDir marker_;
  // Empty by default, and the menu then has no "compilat" line.
  std::string build_time_;
  // What the tray learns about its own path. Setting an error here keeps it from restarting itself
  // when the agent's version differs.
  base::Result<std::string> exe_ = std::string("/opt/Corvane/corvane-tray");
  std::unique_ptr<App> app_;
  // Declared after `app_` and the fakes: members are destroyed in reverse order, so the thread is
  // joined before anything it uses goes away.
  std::jthread loop_;
  base::Error run_err_;
};

TEST_F(AppTest, StartsAmberConnectingThenTurnsGreenWithTheActivityTip) {
  provider_.SetStatus(activeStatus());
  // Starts by hand instead of through `Start()`, to wait first for the icon to be added and then
  // for the first poll's result.
  app_ = std::make_unique<App>(options());
  loop_ = std::jthread([this] { run_err_ = app_->Run(); });
  ASSERT_TRUE(shell_.WaitUntil([](const FakeShell& s) { return s.IconAdds() == 1; }));
  ASSERT_TRUE(
      shell_.WaitUntil([](const FakeShell& s) { return s.Delivered(kMsgRefreshReady) >= 1; }));
  EXPECT_EQ(shell_.Tip(), "Corvane v2.28.0 — actiu\ngw.example.test:443\n42 logs enviats");
  EXPECT_EQ(shell_.Icon().BGRA, iconFor(IconState::kActive).BGRA);
  EXPECT_EQ(shell_.TimerPeriod(), std::chrono::milliseconds(5000));
  // Joining the loop first makes `run_err_` readable and guarantees that `Run` has finished, and
  // with it the removal of the icon.
  Stop();
  EXPECT_FALSE(run_err_) << run_err_.Message();
  EXPECT_FALSE(shell_.IconShown());
}

TEST_F(AppTest, TheFirstIconIsAmberWithTheConnectingTip) {
  // The shell records the icon as added, before any poll result is applied.
  provider_.SetStatus(base::Errorf("l'agent no respon"));
  Start();
  // One add: the result of the poll must change the icon already there, not register another.
  EXPECT_EQ(shell_.IconAdds(), 1);
  EXPECT_EQ(shell_.Icon().BGRA, iconFor(IconState::kNoAnswer).BGRA);
}

// Starts healthy and then loses the agent, so the amber dot and the short menu must replace a good
// state already on display. The commands an absent agent could not serve, such as YARA, Sysmon and
// quarantine, are gone from the menu.
TEST_F(AppTest, AStoppedAgentTurnsAmberWithTheNoAnswerTipAndOffersToStartIt) {
  provider_.SetStatus(activeStatus());
  Start();
  provider_.SetStatus(base::Errorf("l'agent no respon"));
  Poll();
  EXPECT_EQ(shell_.Icon().BGRA, iconFor(IconState::kNoAnswer).BGRA);
  EXPECT_EQ(shell_.Tip(), "Corvane v2.28.0 — l'agent no respon");
  EXPECT_EQ(texts(shell_.Menu()),
            (std::vector<std::string>{"Corvane v2.28.0 — no respon",
                                      "---",
                                      "Mostra l'estat…",
                                      "---",
                                      "Arrenca Corvane",
                                      "Obre la carpeta de logs",
                                      "---",
                                      "Tanca només la icona"}));
  // The same identifier serves "Reprèn l'agent" and "Arrenca Corvane"; here it must send a start
  // to the service.
  Command(kCmdResume);
  ASSERT_TRUE(WaitBalloons(1));
  EXPECT_EQ(shell_.Balloons()[0].Text, "Agent actiu.");
  EXPECT_TRUE(provider_.Called("Control(start)"));
}

TEST_F(AppTest, TheTipIsCutTo127UnitsWithoutSplittingACharacter) {
  Status s = activeStatus();
  s.Gateway = std::string(100, 'g') + "😀😀😀😀😀😀😀😀😀😀";
  provider_.SetStatus(s);
  Start();
  const std::string tip = shell_.Tip();
  // Cutting an already cut text again must change nothing, which proves the tip is at most 127
  // units long.
  EXPECT_EQ(tip, CutUTF16(tip, 127));
  EXPECT_TRUE(base::ValidUTF8(tip));
  // "Corvane v2.28.0 — actiu\n" is 24 units, 100 g's, then whole emoji of 2 units each.
  EXPECT_EQ(tip.substr(tip.size() - 4), "😀");
  // "a" is 1 unit and the emoji 2, so the emoji needs a limit of 3; with 2 it is dropped whole.
  EXPECT_EQ(CutUTF16("a😀b", 2), "a");
  EXPECT_EQ(CutUTF16("a😀b", 3), "a😀");
  // A limit beyond the end returns the text unchanged. The limit counts UTF-16 units, not bytes:
  // these two letters take 4 bytes but 2 units.
  EXPECT_EQ(CutUTF16("àé", 10), "àé");
}

TEST(IconTest, TheDotHasTheStatesColourAnOutlineAndStaysInTheCorner) {
  struct Case {
    int px;
    IconState state;
    RGB colour;
    int size;
  };
  // The sizes show the two drawings there are: 31 falls back to 16 pixels, and 48 is held at 32.
  // The last case passes a state outside the enumeration, which must be drawn in the active green.
  for (const Case& c : {Case{16, IconState::kActive, {46, 160, 67}, 16},
                        Case{16, IconState::kNoAnswer, {224, 160, 22}, 16},
                        Case{31, IconState::kAlert, {209, 51, 46}, 16},
                        Case{32, IconState::kAlert, {209, 51, 46}, 32},
                        Case{48, static_cast<IconState>(7), {46, 160, 67}, 32}}) {
    auto icon = MakeIcon(c.px, c.state);
    ASSERT_TRUE(icon.ok());
    ASSERT_EQ(icon->Width, c.size);
    ASSERT_EQ(icon->Height, c.size);
    // The mask has one bit per pixel: 16 pixels make 2 bytes a row, 32 make 4.
    EXPECT_EQ(icon->MaskStride(), c.size == 16 ? 2 : 4);
    // The dot's radius grows with the icon but stays at 2 or more: 16 gives 2, 32 gives 4. The
    // nearest centre pixel is then 13 or 27 on both axes.
    const int r = std::max(c.size / 8, 2);
    const int cx = c.size - r - 1;  // the pixel nearest the dot's centre
    auto at = [&](int x, int y) {
      // Pixels are stored as blue, green, red, alpha, row after row, so red is byte 2 and the
      // order is reversed here.
      const uint8_t* p = &icon->BGRA[static_cast<size_t>((y * c.size + x) * 4)];
      return RGB{p[2], p[1], p[0]};
    };
    EXPECT_EQ(at(cx, cx), c.colour) << c.px;
    EXPECT_FALSE(icon->Transparent(cx, cx));
    // The pixel straight above the centre by exactly the radius: row 11 for 16 pixels (13 - 2) and
    // row 23 for 32 (27 - 4). It must belong to the outline, not to the coloured disc.
    EXPECT_EQ(at(cx, c.size - 2 * r - 1), kDotOutline) << c.px;
    // The top-left corner is outside the shield: transparent and black.
    EXPECT_TRUE(icon->Transparent(0, 0));
    EXPECT_EQ(at(0, 0), (RGB{0, 0, 0}));
    // The shield's middle is opaque, with full alpha.
    EXPECT_FALSE(icon->Transparent(c.size / 2, c.size / 4));
    // Byte 3 of the pixel is its alpha. For 16 pixels that is (4 * 16 + 8) * 4 + 3 = 291.
    EXPECT_EQ(icon->BGRA[static_cast<size_t>(((c.size / 4) * c.size + c.size / 2) * 4 + 3)], 255);
  }
}

TEST_F(AppTest, AFirstPollWithManyAlertsIsSilentLaterOnesShowTheNewestThreeSpaced) {
  Status s = activeStatus();
  for (uint64_t i = 1; i <= 5; i++) {
    s.Alerts.push_back(alert(i));
  }
  provider_.SetStatus(s);
  Start();
  // Lets the loop work through what is queued before the check that nothing was shown; without it,
  // an unwanted balloon could simply not have arrived yet.
  ASSERT_TRUE(shell_.Sync());
  EXPECT_TRUE(shell_.Balloons().empty());
  // Five alerts exceed `kMaxAlertBalloons`, so the first poll treats them as old news: no balloon
  // and no red dot. Their sequence numbers still count as seen, since the next poll shows 6 and 7
  // alone although 1 to 5 are still in the list.
  EXPECT_EQ(shell_.Icon().BGRA, iconFor(IconState::kActive).BGRA);

  // Two more: both shown, 400 ms apart, and the dot turns red.
  s.Alerts.push_back(alert(6, "critical", "T1059"));
  s.Alerts.push_back(alert(7));
  provider_.SetStatus(s);
  Poll();
  EXPECT_EQ(shell_.Icon().BGRA, iconFor(IconState::kAlert).BGRA);
  ASSERT_TRUE(WaitBalloons(1));
  // Waits until the tray is really asleep on the fake clock. Advancing earlier would move the time
  // before the pause began, and the pause would then still need its full 400 ms.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(shell_.Balloons().size(), 1u) << "the second waits its 400 ms";
  clock_.Advance(400ms);
  ASSERT_TRUE(WaitBalloons(2));
  auto b = shell_.Balloons();
  EXPECT_EQ(b[0].Title, "Corvane — T1059");
  EXPECT_EQ(b[0].Text, "alerta 6");
  // The severity picks the icon: "critical" gives the error one, "high" the warning one. The title
  // carries the IOA, or "alerta" when there is none.
  EXPECT_EQ(b[0].Icon, BalloonIcon::kError);
  EXPECT_EQ(b[1].Title, "Corvane — alerta");
  EXPECT_EQ(b[1].Icon, BalloonIcon::kWarning);
  // The pause follows the last balloon too, so it has to be let through before the next batch.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(400ms);

  // Seven at once: the three highest only. The pause after the second balloon may not have seen
  // its end yet, so each pause of these is waited for by its own start.
  const size_t sleeps = clock_.SleepCalls();
  for (uint64_t i = 8; i <= 14; i++) {
    s.Alerts.push_back(alert(i));
  }
  provider_.SetStatus(s);
  Poll();
  for (size_t i = 0; i < 3; i++) {
    // Balloons 1 and 2 came from the earlier batch, so this batch's first is the third in total.
    ASSERT_TRUE(WaitBalloons(3 + i));
    ASSERT_TRUE(clock_.WaitForSleepCalls(sleeps + i + 1));
    clock_.Advance(400ms);
  }
  ASSERT_TRUE(shell_.Sync());
  auto all = balloonTexts();
  // Skips the two balloons of the earlier batch. Of 8 to 14 the three highest remain, shown in
  // ascending order; 8 to 11 are dropped, not postponed.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end()),
            (std::vector<std::string>{"alerta 12", "alerta 13", "alerta 14"}));

  // A minute after the last alert the dot is green again.
  clock_.Advance(61s);
  Poll();
  EXPECT_EQ(shell_.Icon().BGRA, iconFor(IconState::kActive).BGRA);
}

TEST_F(AppTest, AFirstPollWithFewAlertsShowsThem) {
  Status s = activeStatus();
  // Given out of order on purpose: the balloons must appear by sequence number, 1 before 3. Two
  // alerts are within the limit of three, so even a first poll shows them and turns the dot red.
  s.Alerts = {alert(3), alert(1)};
  provider_.SetStatus(s);
  Start();
  ASSERT_TRUE(WaitBalloons(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(400ms);
  ASSERT_TRUE(WaitBalloons(2));
  EXPECT_EQ(balloonTexts(), (std::vector<std::string>{"alerta 1", "alerta 3"}));
  EXPECT_EQ(shell_.Icon().BGRA, iconFor(IconState::kAlert).BGRA);
}

// Walks one tray through a sequence of update states, so each row depends on those before it.
// "al-dia" speaks up just when it follows "comprovant", and an empty state counts as no
// observation at all, which is why the poll made by `Start()` does not use up the silent first
// one.
TEST_F(AppTest, UpdateProgressBalloonsFollowTheStateChanges) {
  struct Step {
    std::string state;
    std::string available;
    std::string last_error;
    std::optional<Balloon> shown;
  };
  const std::vector<Step> steps = {
      {"comprovant", "", "", std::nullopt},  // first observation: nothing
      {"comprovant", "", "", std::nullopt},  // unchanged
      {"al-dia", "", "", Balloon{"Corvane", "Ja tens la versió més recent.", BalloonIcon::kInfo}},
      {"descarregant",
       "2.29.0",
       "",
       Balloon{
           "Corvane", "Actualització trobada: versió 2.29.0. Descarregant…", BalloonIcon::kInfo}},
      {"", "", "", std::nullopt},  // empty: ignored, the previous state stays
      {"error",
       "",
       "",
       Balloon{"Corvane", "Actualització fallida: error desconegut", BalloonIcon::kError}},
      {"descarregant",
       "",
       "",
       Balloon{"Corvane", "Descarregant actualització…", BalloonIcon::kInfo}},
      {"instal·lant",
       "2.29.0",
       "",
       Balloon{"Corvane",
               "Instal·lant la versió 2.29.0. El servei es reiniciarà.",
               BalloonIcon::kInfo}},
      {"error", "", "hash", Balloon{"Corvane", "Actualització fallida: hash", BalloonIcon::kError}},
      {"al-dia", "", "", std::nullopt},  // not after "comprovant"
  };
  Status s = activeStatus();
  provider_.SetStatus(s);
  Start();
  size_t expected = 0;
  for (const Step& step : steps) {
    s.Update = UpdateStatus{
        .State = step.state, .Available = step.available, .LastError = step.last_error};
    provider_.SetStatus(s);
    Poll();
    // Gives a balloon queued by the poll time to be shown, so that the exact count below catches
    // an unwanted one as well as a missing one.
    ASSERT_TRUE(shell_.Sync());
    if (step.shown) {
      expected++;
    }
    auto b = shell_.Balloons();
    ASSERT_EQ(b.size(), expected) << step.state;
    if (step.shown) {
      EXPECT_EQ(b.back().Title, step.shown->Title);
      EXPECT_EQ(b.back().Text, step.shown->Text);
      EXPECT_EQ(b.back().Icon, step.shown->Icon);
    }
  }
}

TEST_F(AppTest, TheMenuOfARunningAgent) {
  // Must come before `Start()`, which copies it into the options.
  build_time_ = "2026-08-24T12:51Z";
  Status s = activeStatus();
  s.Version = "2.27.0";
  s.YaraActive = true;
  s.Sysmon = SysmonStatus{.Enabled = true, .Installed = true, .Managed = true};
  s.Update.Enabled = true;
  // One path with backslashes and one with slashes: the menu must show the bare file name for
  // both, whatever system the tray runs on. The rule follows in parentheses when there is one.
  s.QuarantineItems = {{.OriginalPath = "C:\\Users\\x\\mal.exe", .SHA256 = "aa", .Rule = "Evil"},
                       {.OriginalPath = "/tmp/b.bin", .SHA256 = "bb"}};
  provider_.SetStatus(s);
  exe_ = base::Errorf("sense /proc");  // the version differs: no restart here
  Start();
  auto menu = shell_.Menu();
  EXPECT_EQ(texts(menu),
            (std::vector<std::string>{"Corvane v2.28.0 — actiu",
                                      "  compilat: 2026-08-24T12:51Z",
                                      "  ⚠ agent v2.27.0 (versions diferents!)",
                                      "  Gateway: gw.example.test:443",
                                      "  Logs enviats: 42",
                                      "---",
                                      "Mostra l'estat…",
                                      "---",
                                      "Pausa l'agent",
                                      "Obre la carpeta de logs",
                                      "Desactiva l'escaneig YARA",
                                      "Desactiva el desplegament de Sysmon",
                                      "Activa la contenció autònoma (experimental)…",
                                      "Torna a introduir la clau API…",
                                      "Comprova si hi ha actualitzacions",
                                      "Desactiva l'auto-actualització",
                                      "Quarantena (2)…",
                                      ">mal.exe (Evil)",
                                      ">b.bin",
                                      "---",
                                      "Atura Corvane per complet",
                                      "Tanca només la icona"}));
  EXPECT_TRUE(menu[0].Disabled);
  // A quarantine entry's identifier is `kCmdQuarantineFirst` plus its position, so the second file
  // gets 2001. That offset is what later leads back to the file's hash.
  EXPECT_EQ(findItem(menu, "mal.exe (Evil)")->Id, 2000);
  EXPECT_EQ(findItem(menu, "b.bin")->Id, 2001);
  EXPECT_EQ(findItem(menu, "Pausa l'agent")->Id, kCmdPause);
  EXPECT_EQ(findItem(menu, "Tanca només la icona")->Id, kCmdCloseIcon);
}

// The other side of each toggle. A stopped service offers to resume instead of pause, Sysmon
// installed by someone else is shown but cannot be clicked, and an empty quarantine becomes a
// disabled entry without a submenu.
TEST_F(AppTest, TheMenuOfOtherStates) {
  Status s = activeStatus();
  s.Gateway = "";
  s.Sysmon = SysmonStatus{.Enabled = false, .Installed = true, .Managed = false};
  s.AutonomousContainment = true;
  provider_.SetStatus(s);
  provider_.SetServiceState("aturat");
  Start();
  auto menu = shell_.Menu();
  EXPECT_EQ(texts(menu),
            (std::vector<std::string>{"Corvane v2.28.0 — aturat",
                                      "---",
                                      "Mostra l'estat…",
                                      "---",
                                      "Reprèn l'agent",
                                      "Obre la carpeta de logs",
                                      "Activa l'escaneig YARA",
                                      "Sysmon: instal·lat per un tercer",
                                      "Desactiva la contenció autònoma",
                                      "Torna a introduir la clau API…",
                                      "Comprova si hi ha actualitzacions",
                                      "Activa l'auto-actualització",
                                      "Quarantena (buida)",
                                      "---",
                                      "Atura Corvane per complet",
                                      "Tanca només la icona"}));
  EXPECT_TRUE(findItem(menu, "Sysmon: instal·lat per un tercer")->Disabled);
  EXPECT_TRUE(findItem(menu, "Quarantena (buida)")->Disabled);
  s.Sysmon = SysmonStatus{};
  provider_.SetStatus(s);
  // The menu is built from the last status applied, so a new one needs a poll before the menu is
  // opened again.
  Poll();
  EXPECT_NE(findItem(shell_.Menu(), "Activa Sysmon (detecció de processos)…"), nullptr);
}

// Commands that call the agent in the background and report with a balloon.
TEST_F(AppTest, BackgroundCommandsReportSuccessAndFailure) {
  struct Case {
    int id;
    std::string op;       // the provider operation that runs
    std::string call;     // as recorded
    std::string ok_text;  // balloon on success
    BalloonIcon ok_icon;
    std::string err_text;  // balloon prefix on failure
  };
  const std::vector<Case> cases = {
      {kCmdPause,
       "Control",
       "Control(stop)",
       "Agent pausat.",
       BalloonIcon::kWarning,
       "No s'ha pogut pausar l'agent: "},
      {kCmdCheckUpdate,
       "CheckUpdate",
       "CheckUpdate",
       "Comprovant actualitzacions…",
       BalloonIcon::kInfo,
       "No s'ha pogut comprovar: "},
      {kCmdSelfUpdate,
       "SetSelfUpdate",
       "SetSelfUpdate(on)",
       "Auto-actualització ACTIVADA. El servei es reinicia per aplicar-ho.",
       BalloonIcon::kInfo,
       "No s'ha pogut canviar: "},
      {kCmdYara,
       "SetYaraMode",
       "SetYaraMode()",
       "Escaneig YARA activat. L'agent s'està reiniciant…",
       BalloonIcon::kInfo,
       "No s'ha pogut canviar l'escaneig YARA: "},
  };
  provider_.SetStatus(activeStatus());
  Start();
  for (const Case& c : cases) {
    // Success runs first, failure second, on the same tray. The scripted status never changes, so
    // both runs ask for the same thing: the YARA toggle sends an empty mode, meaning "on", each
    // time.
    for (bool fail : {false, true}) {
      SCOPED_TRACE(c.call + (fail ? " failing" : ""));
      provider_.Fail(c.op,
                     fail ? base::Errorf("resposta 500 Internal Server Error") : base::Error());
      // Taken before the command, because balloons from earlier cases are still in the list.
      const size_t before = shell_.Balloons().size();
      Command(c.id);
      ASSERT_TRUE(WaitBalloons(before + 1));
      const Balloon b = shell_.Balloons().back();
      EXPECT_EQ(b.Title, "Corvane");
      if (fail) {
        EXPECT_EQ(b.Text, c.err_text + "resposta 500 Internal Server Error");
        EXPECT_EQ(b.Icon, BalloonIcon::kError);
      } else {
        EXPECT_EQ(b.Text, c.ok_text);
        EXPECT_EQ(b.Icon, c.ok_icon);
      }
      EXPECT_TRUE(provider_.Called(c.call));
      // Let a waiting refresh (after YARA's restart) go by.
      if (!fail && c.id == kCmdYara) {
        // After a successful change the tray sleeps `kRestartSettle` and then fetches again.
        // Ending that wait here, and seeing its fetch, keeps a leftover sleeper out of the cases
        // that follow; a failed change leaves none.
        ASSERT_TRUE(clock_.WaitForSleepers(1));
        const int fetches = provider_.Fetches();
        clock_.Advance(kRestartSettle);
        ASSERT_TRUE(corvane::testing::WaitFor([&] { return provider_.Fetches() > fetches; }));
      }
    }
  }
  EXPECT_EQ(logs_.Count({"no s'ha pogut desar el mode YARA", "resposta 500"}), 1u);
}

TEST_F(AppTest, YaraOffWhenActive) {
  Status s = activeStatus();
  s.YaraActive = true;
  provider_.SetStatus(s);
  Start();
  // The toggle acts on the last fetched status: YARA is reported active, so "off" is sent.
  Command(kCmdYara);
  ASSERT_TRUE(WaitBalloons(1));
  EXPECT_EQ(shell_.Balloons()[0].Text, "Escaneig YARA desactivat. L'agent s'està reiniciant…");
  EXPECT_TRUE(provider_.Called("SetYaraMode(off)"));
}

TEST_F(AppTest, SysmonAndContainmentAskFirstAndANoStops) {
  Status s = activeStatus();
  provider_.SetStatus(s);
  Start();
  // Off: activation asks; "no" calls nothing.
  Command(kCmdSysmon);
  ASSERT_EQ(shell_.Questions().size(), 1u);
  EXPECT_EQ(shell_.Questions()[0].Title, "Corvane — Sysmon");
  EXPECT_NE(shell_.Questions()[0].Text.find("CONTROLADOR AL NUCLI"), std::string::npos);
  Command(kCmdContainment);
  ASSERT_EQ(shell_.Questions().size(), 2u);
  EXPECT_EQ(shell_.Questions()[1].Title, "Corvane — Contenció autònoma");
  // Holds because polling is not recorded: an entry here could come from a command alone. With no
  // answer scripted, the shell's confirmation counts as "no".
  EXPECT_TRUE(provider_.Calls().empty());

  shell_.SetConfirm([](const FakeShell::Question&) { return base::Result<bool>(true); });
  Command(kCmdSysmon);
  ASSERT_TRUE(WaitBalloons(1));
  EXPECT_TRUE(provider_.Called("SetSysmonDeploy(on)"));
  EXPECT_EQ(shell_.Balloons()[0].Text,
            "Sysmon ACTIVAT. El servei es reinicia i, tot seguit, descarregarà i verificarà "
            "Sysmon. Pot trigar uns minuts.");
  Command(kCmdContainment);
  ASSERT_TRUE(WaitBalloons(2));
  EXPECT_TRUE(provider_.Called("SetAutonomousContainment(on)"));
  EXPECT_EQ(shell_.Balloons()[1].Text, "Contenció autònoma activada. L'agent es reinicia.");

  // On and managed: releasing asks its own question; containment off asks nothing.
  s.Sysmon = SysmonStatus{.Enabled = true, .Installed = true, .Managed = true};
  s.AutonomousContainment = true;
  provider_.SetStatus(s);
  // The toggles decide their direction and whether to ask from the status the tray holds, so the
  // new one must be applied before the commands run.
  Poll();
  const size_t asked = shell_.Questions().size();
  Command(kCmdSysmon);
  ASSERT_EQ(shell_.Questions().size(), asked + 1);
  EXPECT_NE(shell_.Questions().back().Text.find("NO es desinstal·larà"), std::string::npos);
  Command(kCmdContainment);
  EXPECT_EQ(shell_.Questions().size(), asked + 1);
  // Both calls run in the background, so the recorded operations are checked after both balloons
  // have arrived.
  ASSERT_TRUE(WaitBalloons(4));
  EXPECT_TRUE(provider_.Called("SetSysmonDeploy(off)"));
  EXPECT_TRUE(provider_.Called("SetAutonomousContainment(off)"));

  // Deployment on but nothing installed: no question.
  s.Sysmon = SysmonStatus{.Enabled = true};
  provider_.SetStatus(s);
  Poll();
  provider_.Fail("SetSysmonDeploy", base::Errorf("l'agent ha retornat 500"));
  Command(kCmdSysmon);
  EXPECT_EQ(shell_.Questions().size(), asked + 1);
  ASSERT_TRUE(WaitBalloons(5));
  EXPECT_EQ(shell_.Balloons().back().Text, "No s'ha pogut canviar Sysmon: l'agent ha retornat 500");
  EXPECT_EQ(logs_.Count({"no s'ha pogut canviar el desplegament de Sysmon"}), 1u);
}

// An error from the dialog must never be taken for consent: the shutdown is not sent, and the user
// and the log both learn why nothing happened.
TEST_F(AppTest, AFailedConfirmationCountsAsNoAndSaysSo) {
  provider_.SetStatus(activeStatus());
  shell_.SetConfirm([](const FakeShell::Question&) {
    return base::Result<bool>(base::Errorf("sense pantalla"));
  });
  Start();
  Command(kCmdShutdown);
  ASSERT_TRUE(WaitBalloons(1));
  EXPECT_EQ(shell_.Balloons()[0].Text, "No s'ha pogut mostrar el diàleg de confirmació.");
  EXPECT_EQ(shell_.Balloons()[0].Icon, BalloonIcon::kError);
  EXPECT_FALSE(provider_.Called("Shutdown"));
  EXPECT_EQ(logs_.Count({"no s'ha pogut mostrar el diàleg de confirmació", "sense pantalla"}), 1u);
}

TEST_F(AppTest, RestoringFromQuarantineAsksAndUsesTheMenusHash) {
  Status s = activeStatus();
  s.QuarantineItems = {{.OriginalPath = "/a", .SHA256 = "h0"},
                       {.OriginalPath = "/b", .SHA256 = "h1"}};
  provider_.SetStatus(s);
  shell_.SetConfirm([](const FakeShell::Question& q) {
    // Says "yes" to this one title, so a question with any other title would stop the restore and
    // the test would fail.
    return base::Result<bool>(q.Title == "Corvane — Restaurar de la quarantena");
  });
  Start();
  // The second entry, so the call must carry "h1"; a mix-up of positions would restore the wrong
  // file.
  Command(kCmdQuarantineFirst + 1);
  ASSERT_TRUE(WaitBalloons(1));
  EXPECT_TRUE(provider_.Called("RestoreQuarantine(h1)"));
  EXPECT_EQ(shell_.Balloons()[0].Text, "Fitxer restaurat de la quarantena.");
  provider_.Fail("RestoreQuarantine", base::Errorf("ja no hi és"));
  Command(kCmdQuarantineFirst);
  ASSERT_TRUE(WaitBalloons(2));
  EXPECT_EQ(shell_.Balloons()[1].Text, "No s'ha pogut restaurar: ja no hi és");
  EXPECT_EQ(logs_.Count({"no s'ha pogut restaurar el fitxer de la quarantena", "hash=h0"}), 1u);
  // Beyond the menu's entries: nothing at all.
  const size_t asked = shell_.Questions().size();
  // Position 2 in a list of two: the command is dropped before any question is asked.
  Command(kCmdQuarantineFirst + 2);
  EXPECT_EQ(shell_.Questions().size(), asked);
}

TEST_F(AppTest, OpeningThePanelAndTheLogFolder) {
  provider_.SetStatus(activeStatus());
  Start();
  const std::string opener = (bin_.path() / "xdg-open").string();
  // Not waited for on its own: the `Sync` of the next command covers it, and the recorded order
  // shows that activating the icon opens the panel just as the menu entry does.
  shell_.Activate();
  Command(kCmdShowStatus);
  Command(kCmdOpenLogs);
  // The opener appears with its full path, as found in `SearchPath`, not as the bare "xdg-open".
  EXPECT_EQ(runner_.Commands(),
            (std::vector<std::vector<std::string>>{{opener, "http://127.0.0.1:8444/panel"},
                                                   {opener, "http://127.0.0.1:8444/panel"},
                                                   {opener, "/opt/Corvane/logs"}}));
  runner_.SetScript([](const std::vector<std::string>&) -> base::Result<platform::CommandResult> {
    return base::Errorf("no es pot executar");
  });
  Command(kCmdShowStatus);
  // A failure to open the log folder is logged without a balloon: the second balloon of this test
  // is the one about the panel's address.
  Command(kCmdOpenLogs);
  ASSERT_TRUE(WaitBalloons(1));
  EXPECT_EQ(shell_.Balloons()[0].Text, "No s'ha pogut obrir el navegador.");
  EXPECT_EQ(logs_.Count({"no s'ha pogut obrir el tauler"}), 1u);
  EXPECT_EQ(logs_.Count({"no s'ha pogut obrir la carpeta de logs"}), 1u);
  // An empty address means there is nothing to open, and the user gets a different message from
  // that of a browser that failed to start.
  provider_.SetPanelURL("");
  Command(kCmdShowStatus);
  ASSERT_TRUE(WaitBalloons(2));
  EXPECT_EQ(shell_.Balloons()[1].Text, "No s'ha pogut determinar l'adreça del tauler.");
}

TEST_F(AppTest, ClosingTheIconSaysSoAndEndsTheLoopAfterHalfASecond) {
  provider_.SetStatus(activeStatus());
  Start();
  Command(kCmdCloseIcon);
  ASSERT_TRUE(WaitBalloons(1));
  EXPECT_EQ(shell_.Balloons()[0].Text,
            "La icona s'ha tancat. L'agent continua actiu en segon pla.");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The loop must stay alive during the delay, or the icon would vanish together with the balloon
  // that explains it.
  EXPECT_FALSE(shell_.Ended());
  clock_.Advance(kCloseDelay);
  // Joins without posting `kMsgExit`: the tray has to end by itself. `TearDown` then finds nothing
  // left to stop.
  loop_.join();
  EXPECT_TRUE(shell_.Ended());
  EXPECT_FALSE(shell_.IconShown());
  EXPECT_FALSE(run_err_);
}

TEST_F(AppTest, CompleteShutdownWaitsForTheAgentToGoThenExits) {
  provider_.SetStatus(activeStatus());
  shell_.SetConfirm([](const FakeShell::Question& q) {
    return base::Result<bool>(q.Title == "Corvane — aturada completa");
  });
  Start();
  Command(kCmdShutdown);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(kShutdownPollDelay);  // the agent still answers once
  // The second sleep proves that the first check found the agent still answering and went back to
  // waiting. Changing the status before that point could make the first check see it gone, and the
  // test would no longer cover a repeated one.
  ASSERT_TRUE(clock_.WaitForSleepCalls(2));
  provider_.SetStatus(base::Errorf("l'agent no respon"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The second check gets an error from the fetch, takes the agent as gone and ends the loop, well
  // before `kShutdownPolls` runs out.
  clock_.Advance(kShutdownPollDelay);
  loop_.join();
  EXPECT_TRUE(provider_.Called("Shutdown"));
  EXPECT_TRUE(shell_.Ended());
}

TEST_F(AppTest, AShutdownFailureOtherThanUnreachableIsReported) {
  provider_.SetStatus(activeStatus());
  shell_.SetConfirm([](const FakeShell::Question&) { return base::Result<bool>(true); });
  provider_.Fail("Shutdown", base::Errorf("l'agent ha retornat 403 Forbidden"));
  Start();
  Command(kCmdShutdown);
  ASSERT_TRUE(WaitBalloons(1));
  EXPECT_EQ(shell_.Balloons()[0].Text,
            "No s'ha pogut aturar l'agent: l'agent ha retornat 403 Forbidden");
  EXPECT_EQ(logs_.Count({"no s'ha pogut aturar l'agent"}), 1u);
  // A 403 comes from an agent that is still running, so the tray stays to watch it.
  EXPECT_FALSE(shell_.Ended());
}

TEST(UnreachableTest, RecognisesRefusedConnections) {
  // The errors carry nothing but text, so recognition rests on the wording: the usual "Connection
  // refused" and the Windows phrase "actively refused". An HTTP error means something did answer,
  // and an empty error is no failure at all.
  EXPECT_TRUE(IsAgentUnreachable(base::Errorf("Failed to connect: Connection refused")));
  EXPECT_TRUE(
      IsAgentUnreachable(base::Errorf("dial tcp: connectex: No connection could be made "
                                      "because the target machine actively refused it")));
  EXPECT_FALSE(IsAgentUnreachable(base::Errorf("l'agent ha retornat 500")));
  EXPECT_FALSE(IsAgentUnreachable(base::Error()));
}

TEST_F(AppTest, TheKeyDialogTrimsAndRefusesBlankOrCancelled) {
  provider_.SetStatus(activeStatus());
  Start();
  struct Case {
    base::Result<KeyEntry> entry;
    std::pair<std::string, bool> want;
  };
  std::vector<Case> cases;
  // The second field of the entry says whether the dialog was accepted. Spaces and tabs are
  // trimmed at both ends, and a key that is blank after that counts as not given, even if
  // accepted.
  cases.push_back({KeyEntry{"  clau-123 \t", true}, {"clau-123", true}});
  cases.push_back({KeyEntry{"   ", true}, {"", false}});
  cases.push_back({KeyEntry{"", true}, {"", false}});
  cases.push_back({KeyEntry{"clau", false}, {"", false}});  // cancelled or closed
  cases.push_back({base::Result<KeyEntry>(base::Errorf("sense pantalla")), {"", false}});
  for (auto& c : cases) {
    shell_.QueueKeyEntry(c.entry);
  }
  std::vector<std::pair<std::string, bool>> got;
  // Called from one other thread while the loop idles: nothing else opens a dialog meanwhile.
  std::jthread asker([&] {
    for (size_t i = 0; i < cases.size(); i++) {
      got.push_back(app_->askAPIKey());
    }
  });
  // The join also makes `got` readable here, since the other thread filled it without a lock.
  asker.join();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(got[i], cases[i].want) << i;
  }
  // The four cases before the failing one raise nothing, because the first balloon is already the
  // error's. A cancelled or blank dialog is the user's choice and stays silent.
  ASSERT_TRUE(WaitBalloons(1));
  EXPECT_EQ(shell_.Balloons()[0].Text, "No s'ha pogut obrir el diàleg de la clau API.");
  EXPECT_EQ(logs_.Count({"no s'ha pogut crear el diàleg de clau API"}), 1u);
}

TEST_F(AppTest, ChangingTheKey) {
  provider_.SetStatus(activeStatus());
  Start();
  // Cancelled: logged, nothing sent.
  Command(kCmdAPIKey);
  EXPECT_EQ(logs_.Count({"canvi de clau API cancel·lat o diàleg no obert"}), 1u);

  // Verified at once.
  shell_.QueueKeyEntry(KeyEntry{" good ", true});
  provider_.QueueKeyAnswer(true);
  Command(kCmdAPIKey);
  ASSERT_TRUE(WaitBalloons(1));
  EXPECT_EQ(shell_.Balloons()[0].Text, "Clau API verificada i desada. L'agent s'està reiniciant…");
  // The key arrives trimmed and goes out first with "check", never straight away with "force".
  EXPECT_TRUE(provider_.Called("SetAPIKey(good,check)"));
  EXPECT_EQ(logs_.Count({"clau API introduïda; verificant contra el Gateway"}), 1u);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  const int fetches = provider_.Fetches();
  clock_.Advance(kRestartSettle);
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return provider_.Fetches() > fetches; }));

  // Refused by the gateway, the user declines to force it.
  shell_.QueueKeyEntry(KeyEntry{"bad", true});
  // An error here means the check failed and nothing was saved. The shell still answers "no", so
  // the old key stays and no second call is made.
  provider_.QueueKeyAnswer(false, "clau rebutjada");
  Command(kCmdAPIKey);
  ASSERT_TRUE(WaitBalloons(2));
  EXPECT_EQ(shell_.Balloons()[1].Text, "Clau NO desada. Es manté l'anterior.");
  EXPECT_EQ(shell_.Balloons()[1].Icon, BalloonIcon::kWarning);
  auto q = shell_.Questions();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Title, "Corvane — clau API");
  EXPECT_EQ(q[0].Text,
            "No s'ha pogut validar la clau:\n\nclau rebutjada\n\nVols desar-la igualment?");
  EXPECT_EQ(logs_.Count({"la clau API no s'ha pogut verificar", "clau rebutjada"}), 1u);
  EXPECT_FALSE(provider_.Called("SetAPIKey(bad,force)"));

  // Refused, forced: saved unverified; a forced save that fails says so.
  shell_.SetConfirm([](const FakeShell::Question&) { return base::Result<bool>(true); });
  shell_.QueueKeyEntry(KeyEntry{"bad", true});
  // Two answers for one command: the first refuses the check, the second accepts the forced save
  // without verifying it. That is why the balloon says "desada" and not "verificada i desada".
  provider_.QueueKeyAnswer(false, "clau rebutjada");
  provider_.QueueKeyAnswer(false);
  Command(kCmdAPIKey);
  ASSERT_TRUE(WaitBalloons(3));
  EXPECT_EQ(shell_.Balloons()[2].Text, "Clau API desada. L'agent s'està reiniciant…");
  EXPECT_TRUE(provider_.Called("SetAPIKey(bad,force)"));
  // The forced save restarts the agent as well; its settling pause is ended here so it does not
  // linger into the last case.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(kRestartSettle);

  shell_.QueueKeyEntry(KeyEntry{"bad", true});
  provider_.QueueKeyAnswer(false, "clau rebutjada");
  // The forced save itself fails. The message must be about saving, with the agent's error, and
  // not repeat the gateway's refusal.
  provider_.QueueKeyAnswer(false, "l'agent ha retornat 500");
  Command(kCmdAPIKey);
  ASSERT_TRUE(WaitBalloons(4));
  EXPECT_EQ(shell_.Balloons()[3].Text, "No s'ha pogut desar la clau: l'agent ha retornat 500");
}

TEST_F(AppTest, ANewAgentVersionRestartsTheTrayOncePerVersion) {
  Status s = activeStatus();
  s.Version = "2.29.0";
  provider_.SetStatus(s);
  Start();
  // No `Stop()`: the tray must leave its loop on its own once the new process has been started.
  loop_.join();  // the restart ends this instance
  EXPECT_EQ(runner_.Commands(),
            (std::vector<std::vector<std::string>>{{"/opt/Corvane/corvane-tray"}}));
  EXPECT_EQ(
      logs_.Count({"l'agent s'ha actualitzat: la safata es reinicia per adoptar el binari nou",
                   "safata=2.28.0",
                   "agent=2.29.0"}),
      1u);
  // The next instance, still 2.28.0 on disk, does not restart again for the same agent.
  FakeShell shell2;
  // The same options, so the same marker file and the same recorder of commands, but a new shell
  // because the first one's loop has ended.
  AppOptions o = options();
  o.Shell = &shell2;
  // Declared between `shell2` and the thread, so that on leaving the test the thread is joined
  // first, then the app goes, then its shell.
  App second(o);
  std::jthread t([&] { EXPECT_FALSE(second.Run()); });
  ASSERT_TRUE(
      shell2.WaitUntil([](const FakeShell& s) { return s.Delivered(kMsgRefreshReady) >= 1; }));
  ASSERT_TRUE(shell2.Sync());
  // Still the one command of the first instance: the marker names 2.29.0, so the second tray
  // accepts the mismatch and keeps running instead of starting yet another copy.
  EXPECT_EQ(runner_.Commands().size(), 1u);
  EXPECT_FALSE(shell2.Ended());
  shell2.Post(kMsgExit);
}

TEST_F(AppTest, ARestartThatCannotStartIsLoggedAndTheTrayKeepsRunning) {
  Status s = activeStatus();
  s.Version = "2.29.0";
  provider_.SetStatus(s);
  runner_.SetScript([](const std::vector<std::string>&) -> base::Result<platform::CommandResult> {
    return base::Errorf("exec: no existeix");
  });
  Start();
  EXPECT_EQ(logs_.Count({"no s'ha pogut rellançar la safata", "no existeix"}), 1u);
  // Ending here would leave the user with no icon at all, since the replacement never started.
  EXPECT_FALSE(shell_.Ended());
}

TEST_F(AppTest, AnUnknownExecutableIsLoggedOnce) {
  Status s = activeStatus();
  s.Version = "2.29.0";
  provider_.SetStatus(s);
  exe_ = base::Errorf("sense /proc/self/exe");
  Start();
  // A second poll sees the same version mismatch again; it must not add another log line every few
  // seconds.
  Poll();
  EXPECT_EQ(logs_.Count({"no s'ha pogut determinar el propi executable"}), 1u);
  EXPECT_TRUE(runner_.Commands().empty());
}

TEST_F(AppTest, TheIconComesBackWhenItsHostRestarts) {
  provider_.SetStatus(activeStatus());
  Start();
  // A restarted host has lost its icons, so the tray must add its own again, with the current
  // picture and tip and not the amber ones it starts with. No poll is made in between.
  shell_.HostRestarted();
  ASSERT_TRUE(shell_.Sync());
  EXPECT_EQ(shell_.IconAdds(), 2);
  EXPECT_EQ(shell_.Tip(), "Corvane v2.28.0 — actiu\ngw.example.test:443\n42 logs enviats");
  EXPECT_EQ(shell_.Icon().BGRA, iconFor(IconState::kActive).BGRA);
  EXPECT_EQ(logs_.Count({"Explorer reiniciat, es torna a registrar la icona"}), 1u);
}

TEST_F(AppTest, AWindowThatCannotOpenEndsRunWithItsError) {
  shell_.FailOpen(base::Errorf("no hi ha cap pantalla"));
  // Uses its own `App` and calls `Run` on the test's thread, which works because a failed opening
  // returns at once instead of entering the loop.
  App app(options());
  base::Error err = app.Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no hi ha cap pantalla");
}

TEST_F(AppTest, OnlyOnePollRunsAtATime) {
  provider_.SetStatus(activeStatus());
  Start();
  const int fetches = provider_.Fetches();
  for (int i = 0; i < 5; i++) {
    shell_.Timer();
  }
  ASSERT_TRUE(shell_.Sync());
  // One result came from `Start()`, so a second proves that the ticks led to at least one more
  // poll.
  ASSERT_TRUE(corvane::testing::WaitFor([&] { return shell_.Delivered(kMsgRefreshReady) >= 2; }));
  ASSERT_TRUE(shell_.Sync());
  // How many ticks find a poll still running depends on the threads' timing, so the test sets
  // bounds: at most one fetch per tick, and at least one for all five.
  EXPECT_LE(provider_.Fetches() - fetches, 5);
  EXPECT_GE(provider_.Fetches() - fetches, 1);
}

}  // namespace
}  // namespace corvane::tray
