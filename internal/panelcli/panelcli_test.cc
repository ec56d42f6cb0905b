// The console panel as a person sees it: on a pseudo-terminal of the test's own, against the
// agent's real local API in a temporary installation, with the service manager faked.
#include "internal/panelcli/panelcli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/platform/fake/fake_service.h"
#include "internal/testing/testing.h"
#include "internal/tray/agent_fixture.h"

namespace corvane::panelcli {
namespace {

using namespace std::chrono_literals;

// logs_sent is above a million so that the exponent form shows, and "alerts" has no row in the
// panel's table, so it must not appear on the screen.
constexpr std::string_view kStatus = R"({"agent_id":"CRV-0123","gateway":"127.0.0.1:50051",
  "logs_sent":1234567,"last_batch":"2026-01-01T10:00:00Z","batches_ok":12,"batches_err":0,
  "pending":3,"yara_active":true,"alerts":[]})";

// The screen of a pseudo-terminal: everything the program wrote (and the terminal echoed), with
// the terminal's carriage returns left out.
class Pty {
 public:
  Pty() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    // The thread starts only once master_ is open, since readLoop reads from it straight away.
    reader_ = std::jthread([this] { readLoop(); });
  }
  ~Pty() {
    // The order matters: the reader blocks in read on the master until the slave side is closed,
    // so joining it first would hang. The master is closed last because the reader uses it until
    // it ends.
    closeSlave();
    reader_ = {};  // joined once the master reads end-of-file
    ::close(master_);
  }

  int slave() const { return slave_; }
  void closeSlave() {
    if (slave_ >= 0) {
      ::close(slave_);
      // Marks the descriptor as closed, so a second call, such as the destructor's, does nothing.
      slave_ = -1;
    }
  }
  void Type(std::string_view text) {
    // The bytes pass through the terminal as keystrokes do: they are echoed to the screen, and the
    // panel's read gets them once the line is complete.
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // End of input, as Ctrl+D at the start of a line gives it.
  void TypeEndOfInput() { Type("\x04"); }

  std::string Screen() const {
    base::MutexLock lock(mu_);
    return screen_;
  }
  // Waits until `text` appears `n` times on the screen.
  bool WaitFor(std::string_view text, size_t n = 1) const {
    base::MutexLock lock(mu_);
    // screen_ only grows, so a repeated text has to be awaited by its count: after one command,
    // waiting for "Opció: " with n = 2 means the redrawn prompt, while n = 1 would match the old
    // one at once. The result is false if ten seconds pass first.
    return cv_.WaitFor(mu_, 10s, [&]() REQUIRES(mu_) { return count(screen_, text) >= n; });
  }
  static size_t count(std::string_view s, std::string_view text) {
    size_t n = 0;
    // The search resumes one byte after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = s.find(text); at != std::string_view::npos; at = s.find(text, at + 1)) {
      n++;
    }
    return n;
  }

 private:
  void readLoop() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return;
      }
      base::MutexLock lock(mu_);
      for (ssize_t i = 0; i < n; i++) {
        // The terminal's output processing turns "\n" into "\r\n"; dropping the "\r" lets expected
        // texts use plain "\n".
        if (buf[i] != '\r') {
          screen_.push_back(buf[i]);
        }
      }
      cv_.SignalAll();
    }
  }

  int master_ = -1;
  int slave_ = -1;
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::string screen_ GUARDED_BY(mu_);
  // Declared after the mutex, condition variable and buffer that the thread uses, so they exist
  // before it starts.
  std::jthread reader_;
};

// The screen without colour sequences: what a person reads.
std::string plain(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\x1b') {
      size_t m = s.find('m', i);
      // Skips from the escape byte through the next 'm', so "\x1b[92mOK\x1b[0m" becomes "OK". An
      // escape with no 'm' after it is kept as it is.
      if (m != std::string_view::npos) {
        i = m;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Keeps two copies of a screen: .txt as plain text and .ansi with its colour sequences.
void saveArtifact(std::string_view name, std::string_view screen) {
  std::filesystem::path dir = CORVANE_ARTIFACT_DIR;
  corvane::testing::WriteFile(dir / (std::string(name) + ".txt"), plain(screen));
  corvane::testing::WriteFile(dir / (std::string(name) + ".ansi"), screen);
}

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Start().ok());
    agent_.SetStatus(std::string(kStatus));
    services_.Put("Corvane", {.state = platform::ServiceState::kRunning});
  }

  // A test that failed halfway leaves the menu waiting for input: end it the way a person would.
  void TearDown() override {
    // The loop is skipped when no menu was started. Otherwise it makes up to 50 tries, each
    // waiting up to 100 ms for the menu to end.
    for (int i = 0; i < 50 && menu_.joinable(); i++) {
      {
        // The inner scope releases the lock before typing, so the menu thread can take it to store
        // its result.
        base::MutexLock lock(mu_);
        if (end_) {
          break;
        }
      }
      // The menu may be blocked at a prompt or in the pause after a service command, so each round
      // both ends the input and moves the fake clock.
      pty_.TypeEndOfInput();
      clock_.Advance(1s);
      base::MutexLock lock(mu_);
      cv_.WaitFor(mu_, 100ms, [&]() REQUIRES(mu_) { return end_.has_value(); });
    }
  }

  Options options(bool color = true) {
    return Options{.Files = agent_.Files(),
                   .Services = services_.Connector(),
                   .In = pty_.slave(),
                   .Out = pty_.slave(),
                   .Color = color,
                   .Version = "2.28.0",
                   .Clock = &clock_,
                   .Timeout = kStatusTimeout};
  }

  // Runs the menu on its own thread; the result is there once it ends.
  void startMenu(Options opts) {
    // The lambda owns its options and is mutable so that it can move them into the panel, which
    // lives entirely on this thread.
    menu_ = std::jthread([this, opts = std::move(opts)]() mutable {
      Panel panel(std::move(opts));
      MenuEnd end = panel.RunMenu();
      base::MutexLock lock(mu_);
      end_ = end;
      cv_.SignalAll();
    });
  }
  std::optional<MenuEnd> waitMenuEnd() {
    base::MutexLock lock(mu_);
    // If the menu has not ended after ten seconds, end_ is still empty, so the caller's comparison
    // fails instead of blocking forever.
    cv_.WaitFor(mu_, 10s, [&]() REQUIRES(mu_) { return end_.has_value(); });
    return end_;
  }
  // The pause that follows a service command.
  void passPause() {
    // The success message is written before the sleep begins, so seeing it does not prove that the
    // menu is asleep yet. Waiting for the sleeper first makes sure the advance counts towards its
    // pause.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(1s);
  }
  std::optional<platform::ServiceState> serviceState() {
    auto svc = services_.Get("Corvane");
    return svc ? std::optional(svc->state) : std::nullopt;
  }

  tray::testing::AgentFixture agent_;
  platform::fake::FakeServiceManager services_;
  corvane::testing::FakeClock clock_{base::Time(std::chrono::seconds(1'767'225'600))};
  Pty pty_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<MenuEnd> end_ GUARDED_BY(mu_);
  // Declared last, so it is destroyed and joined first, while the terminal, clock and services
  // that the menu uses still exist.
  std::jthread menu_;
};

TEST_F(PanelTest, StatusBlockAsAPersonSeesIt) {
  Panel panel(options());
  panel.PrintStatus();
  // The terminal may hand the block over in pieces: wait for its last line and the blank one.
  ASSERT_TRUE(pty_.WaitFor("YARA actiu   : true\n\n")) << pty_.Screen();
  std::string screen = pty_.Screen();
  saveArtifact("status", screen);

  std::string rule;
  for (int i = 0; i < 37; i++) {
    rule += "─";
  }
  // The whole screen is compared, so an extra row, a changed order or a stray colour sequence
  // fails the test too.
  const std::string want =
      "\n"
      "\x1b[1m┌" +
      rule +
      "┐\x1b[0m\n"
      "\x1b[1m│      Corvane — Estat                │\x1b[0m\n"
      "\x1b[1m└" +
      rule +
      "┘\x1b[0m\n"
      "  Estat:         \x1b[92m● ACTIU\x1b[0m\n"
      "  Servei:        actiu\n"
      "  Agent ID     : CRV-0123\n"
      "  Gateway      : 127.0.0.1:50051\n"
      "  Logs enviats : 1.234567e+06\n"
      "  Últim batch  : 2026-01-01T10:00:00Z\n"
      "  Batches OK   : 12\n"
      "  Batches ERR  : 0\n"
      "  Pendents     : 3\n"
      "  YARA actiu   : true\n"
      "\n";
  EXPECT_EQ(screen, want);
}

TEST_F(PanelTest, AStoppedAgentShowsNoAnswerTheServiceAndTheError) {
  agent_.Stop();
  services_.Put("Corvane", {.state = platform::ServiceState::kStopped});
  Panel panel(options());
  panel.PrintStatus();
  ASSERT_TRUE(pty_.WaitFor(")\x1b[0m\n\n"));
  std::string screen = pty_.Screen();
  saveArtifact("status-stopped", screen);
  // The match stops after the request's URL, leaving the cause that follows it unchecked.
  EXPECT_NE(screen.find("  Estat:         \x1b[91m○ NO RESPON\x1b[0m\n"
                        "  Servei:        aturat\n"
                        "  \x1b[93m(Get \"https://127.0.0.1:" +
                        std::to_string(agent_.Port()) + "/status\": "),
            std::string::npos)
      << screen;
}

TEST_F(PanelTest, MissingKeysLeaveTheirRowsOutAndNothingIsColouredWhenNotWanted) {
  // Only two of the keys have a row, and they are not neighbours in the table; the check below
  // expects their lines to follow each other with no gap. "other" has no row at all.
  agent_.SetStatus(R"({"agent_id":"CRV-1","pending":0,"other":"x"})");
  Panel panel(options(/*color=*/false));
  panel.PrintStatus();
  ASSERT_TRUE(pty_.WaitFor("Pendents     : 0\n\n")) << pty_.Screen();
  std::string screen = pty_.Screen();
  EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
  EXPECT_NE(screen.find("  Agent ID     : CRV-1\n  Pendents     : 0\n\n"), std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("Gateway"), std::string::npos);
}

TEST_F(PanelTest, MenuPausesResumesRefusesAndEndsAtEndOfInput) {
  termios before{};
  // Taken before the menu starts, for the comparison at the end: the panel must leave the
  // terminal's modes and control characters as it found them.
  ASSERT_EQ(::tcgetattr(pty_.slave(), &before), 0);
  startMenu(options());
  // The prompt with the end of its colour: the whole first screen.
  ASSERT_TRUE(pty_.WaitFor("Opció: \x1b[0m"));
  std::string first = pty_.Screen();
  EXPECT_NE(first.find("\x1b[1m ║   Corvane v2.28.0  Panell control    ║\x1b[0m\n"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("   \x1b[96m1\x1b[0m. Pausar agent\n"
                       "   \x1b[96m2\x1b[0m. Reprendre agent\n"
                       "   \x1b[96m3\x1b[0m. Refrescar estat\n"
                       "   \x1b[91m4\x1b[0m. Desinstal·lar agent\n"
                       "   \x1b[91m0\x1b[0m. Sortir\n"
                       "\x1b[1m\n  Opció: \x1b[0m"),
            std::string::npos)
      << first;

  // The spaces around the digit check that the choice is trimmed before it is compared.
  pty_.Type(" 1 \n");
  ASSERT_TRUE(pty_.WaitFor("\x1b[92m  Agent aturat.\x1b[0m\n"));
  EXPECT_EQ(serviceState(), platform::ServiceState::kStopped);
  // The fake clock has to be moved by hand; without this the menu would stay in its pause and the
  // second prompt would not come.
  passPause();
  ASSERT_TRUE(pty_.WaitFor("Opció: ", 2));

  pty_.Type("2\n");
  ASSERT_TRUE(pty_.WaitFor("\x1b[92m  Agent arrencat.\x1b[0m\n"));
  EXPECT_EQ(serviceState(), platform::ServiceState::kRunning);
  passPause();
  ASSERT_TRUE(pty_.WaitFor("Opció: ", 3));

  // Starts with a valid choice but must be refused, since the whole line is compared. A refusal
  // has no pause, so the clock is not advanced here.
  pty_.Type("10\n");
  ASSERT_TRUE(pty_.WaitFor("\x1b[91m  Opció invàlida.\x1b[0m\n"));
  ASSERT_TRUE(pty_.WaitFor("Opció: ", 4));

  pty_.Type("3\n");
  ASSERT_TRUE(pty_.WaitFor("Opció: ", 5));
  // One status block for each of the five prompts so far: every pass of the loop draws it again,
  // after the refused choice as well.
  EXPECT_EQ(Pty::count(pty_.Screen(), "Corvane — Estat"), 5u);

  pty_.Type("4\n");
  ASSERT_TRUE(pty_.WaitFor("Escriu DESINSTALLA per confirmar: "));
  // The right word in lower case must cancel, leaving the installation in place.
  pty_.Type("desinstalla\n");
  ASSERT_TRUE(pty_.WaitFor("\x1b[93m  Cancel·lat.\x1b[0m\n"));
  ASSERT_TRUE(pty_.WaitFor("Opció: \x1b[0m", 6));
  EXPECT_TRUE(std::filesystem::exists(agent_.InstallDir()));

  pty_.TypeEndOfInput();
  EXPECT_EQ(waitMenuEnd(), MenuEnd::kEndOfInput);
  std::string screen = pty_.Screen();
  saveArtifact("menu", screen);
  // The farewell belongs to choice 0; at end of input the prompt stays the last thing on the
  // screen.
  EXPECT_EQ(screen.find("Panell tancat"), std::string::npos);
  EXPECT_TRUE(screen.ends_with("Opció: \x1b[0m")) << screen.substr(screen.size() - 40);

  termios after{};
  ASSERT_EQ(::tcgetattr(pty_.slave(), &after), 0);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_oflag, after.c_oflag);
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(0, std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc));
}

TEST_F(PanelTest, ZeroLeavesWithAFarewell) {
  startMenu(options());
  ASSERT_TRUE(pty_.WaitFor("Opció: "));
  pty_.Type("0\n");
  EXPECT_EQ(waitMenuEnd(), MenuEnd::kLeft);
  // The menu can end before the reader thread has copied its last output, so the farewell is
  // awaited rather than looked up.
  ASSERT_TRUE(pty_.WaitFor("\x1b[92m\n  Panell tancat.\x1b[0m\n"));
}

TEST_F(PanelTest, ServiceErrorsAreShownAndTheMenuGoesOn) {
  // A service that is not there cannot be stopped.
  platform::fake::FakeServiceManager empty;
  // Only the service manager is swapped; the agent's API still answers, so the status block shows
  // normally with the service reported as not installed.
  Options opts = options();
  opts.Services = empty.Connector();
  startMenu(opts);
  ASSERT_TRUE(pty_.WaitFor("Opció: "));
  EXPECT_NE(pty_.Screen().find("  Servei:        no instal·lat\n"), std::string::npos);
  pty_.Type("1\n");
  ASSERT_TRUE(pty_.WaitFor("\x1b[91m  Error: "));
  EXPECT_EQ(pty_.Screen().find("Agent aturat."), std::string::npos);
  // No passPause here: report returns before its sleep when the command fails, so the prompt comes
  // back by itself.
  ASSERT_TRUE(pty_.WaitFor("Opció: ", 2));
  pty_.Type("0\n");
  EXPECT_EQ(waitMenuEnd(), MenuEnd::kLeft);
}

TEST_F(PanelTest, UninstallRemovesTheServiceAndTheInstallation) {
  startMenu(options());
  ASSERT_TRUE(pty_.WaitFor("Opció: "));
  pty_.Type("4\n");
  ASSERT_TRUE(
      pty_.WaitFor("\x1b[91m\n  DESINSTAL·LACIÓ — elimina el servei i tots els fitxers.\x1b[0m\n"
                   "\x1b[91m  Escriu DESINSTALLA per confirmar: \x1b[0m"));
  // Spaces around the word are trimmed, so this still confirms.
  pty_.Type("  DESINSTALLA \n");
  EXPECT_EQ(waitMenuEnd(), MenuEnd::kUninstalled);
  ASSERT_TRUE(pty_.WaitFor("\x1b[92m  Agent desinstal·lat.\x1b[0m\n"));
  saveArtifact("uninstall", pty_.Screen());
  EXPECT_FALSE(services_.Get("Corvane").has_value());
  EXPECT_FALSE(std::filesystem::exists(agent_.InstallDir()));
}

TEST_F(PanelTest, AFailedUninstallKeepsTheInstallationAndReturnsToTheMenu) {
  // Makes removing the service fail, which must stop the uninstall before it deletes any file.
  services_.FailDelete(base::Errorf("el servei està marcat per esborrar"));
  startMenu(options());
  ASSERT_TRUE(pty_.WaitFor("Opció: "));
  pty_.Type("4\n");
  ASSERT_TRUE(pty_.WaitFor("confirmar: "));
  pty_.Type("DESINSTALLA\n");
  ASSERT_TRUE(pty_.WaitFor("\x1b[91m  Error: "));
  ASSERT_TRUE(pty_.WaitFor("Opció: ", 2));
  EXPECT_TRUE(std::filesystem::exists(agent_.InstallDir() / "config" / "agent.json"));
  pty_.TypeEndOfInput();
  EXPECT_EQ(waitMenuEnd(), MenuEnd::kEndOfInput);
}

TEST_F(PanelTest, AnOverlongLineIsRefusedWhole) {
  // A terminal holds at most a few thousand characters per line: this input comes from a pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Options opts = options(/*color=*/false);
  opts.In = fds[0];
  startMenu(opts);
  ASSERT_TRUE(pty_.WaitFor("Opció: "));
  // The line is 65,547 characters long, 11 over kMaxLine, and trimmed it would be "1". Had the
  // limit not applied, the agent would be paused; the "0" after it shows that the next line is
  // still read correctly.
  std::string line = "1" + std::string(kMaxLine + 10, ' ') + "\n0\n";
  // The input is 65,550 bytes, more than a Linux pipe holds by default, so the write can block
  // until the menu reads; on the test's own thread it would hold up the wait below.
  std::jthread writer([&] {
    (void)!::write(fds[1], line.data(), line.size());
    ::close(fds[1]);
  });
  EXPECT_EQ(waitMenuEnd(), MenuEnd::kLeft);
  ::close(fds[0]);
  // The farewell is the menu's last output: once it is on the screen, all the rest is.
  ASSERT_TRUE(pty_.WaitFor("  Panell tancat.\n")) << pty_.Screen();
  std::string screen = pty_.Screen();
  EXPECT_NE(screen.find("  Opció invàlida.\n"), std::string::npos);
  EXPECT_EQ(screen.find("Agent aturat."), std::string::npos);
  EXPECT_EQ(serviceState(), platform::ServiceState::kRunning);
}

TEST(PanelColorTest, OnlyForATerminalWithoutNoColor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe is not a terminal, so no colour is wanted whatever NO_COLOR holds.
  EXPECT_FALSE(ColorWanted(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    // Unset explicitly, so the result does not depend on the environment the tests run in.
    corvane::testing::ScopedEnv env("NO_COLOR", std::nullopt);
    EXPECT_TRUE(ColorWanted(slave));
  }
  {
    corvane::testing::ScopedEnv env("NO_COLOR", "1");
    EXPECT_FALSE(ColorWanted(slave));
  }
  ::close(slave);
  ::close(master);
}

TEST(PanelFormatTest, ValuesInTheirDefaultForm) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The numbers sit on both sides of each switch to exponent form: 999999 and 1000000 above,
  // 0.0001 and 0.00001 below. They also cover unsigned, negative and fractional JSON numbers,
  // which share one branch.
  const Case cases[] = {
      {R"("text as is")", "text as is"},
      {"true", "true"},
      {"false", "false"},
      {"0", "0"},
      {"999999", "999999"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"12.5", "12.5"},
      {"-3", "-3"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"null", "<nil>"},
      {R"([1, "a"])", "[1 a]"},
      {R"({"b": 1, "a": true})", "map[a:true b:1]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatValue(nlohmann::json::parse(c.json)), c.want) << c.json;
  }
}

}  // namespace
}  // namespace corvane::panelcli
