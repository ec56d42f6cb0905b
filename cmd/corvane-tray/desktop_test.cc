// The built tray on a real desktop: a private X server (Xvfb) with an X tray host (trayer), a
// private session bus with a notification server (dunst), and a running agent API. The test
// right-clicks the icon, picks menu entries with the keyboard, types into the key dialog, clicks
// its button, and reads the notifications back from the server. Screenshots of each step go to
// <build>/artifacts/tray/.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "internal/testing/process.h"
#include "internal/testing/testing.h"
#include "internal/tray/agent_fixture.h"

namespace corvane::traycmd {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::RunToCompletion;
using corvane::testing::WaitFor;

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// Stops a child politely (so the X server removes its lock file), then for good.
void stop(std::unique_ptr<ChildProcess>& child) {
  if (!child) {
    return;
  }
  if (child->Running()) {
    child->Signal(SIGTERM);
    (void)child->Wait(5s);
  }
  child.reset();  // kills what is left and reaps it
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// A desktop session of its own: X server, session bus, tray host and notification server.
class Desktop {
 public:
  ~Desktop() {
    stop(dunst_);
    stop(trayer_);
    stop(bus_);
    stop(x_);
  }

  // The environment every program of the session gets: no accessibility bus, settings or
  // virtual file systems that the session bus would start on its own.
  std::vector<std::string> Env() const {
    return {"DISPLAY=" + display_,
            "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
            "NO_AT_BRIDGE=1",
            "GSETTINGS_BACKEND=memory",
            "GIO_USE_VFS=local",
            "XDG_CONFIG_HOME=" + (dir_.path() / "config").string()};
  }

  void Start() {
    x_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"});
    ASSERT_TRUE(WaitFor([&] { return x_->Stdout().find('\n') != std::string::npos; }, 20s))
        << x_->Stderr();
    display_ = ":" + x_->Stdout().substr(0, x_->Stdout().find('\n'));
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(WaitFor([&] { return bus_->Stdout().find('\n') != std::string::npos; }, 20s))
        << bus_->Stderr();
    bus_address_ = bus_->Stdout().substr(0, bus_->Stdout().find('\n'));
    trayer_ = std::make_unique<ChildProcess>(std::vector<std::string>{"trayer",
                                                                      "--edge",
                                                                      "top",
                                                                      "--align",
                                                                      "left",
                                                                      "--widthtype",
                                                                      "pixel",
                                                                      "--width",
                                                                      "64",
                                                                      "--heighttype",
                                                                      "pixel",
                                                                      "--height",
                                                                      "32",
                                                                      "--SetDockType",
                                                                      "false",
                                                                      "--transparent",
                                                                      "false",
                                                                      "--tint",
                                                                      "0x404040"},
                                             Env());
    dunst_ = std::make_unique<ChildProcess>(std::vector<std::string>{"dunst"}, Env());
    ASSERT_TRUE(WaitFor(
        [&] {
          return !Windows({"--name", "^panel$"}).empty();
        },
        20s))
        << trayer_->Stderr();
    ASSERT_TRUE(WaitFor(
        [&] {
          return Tool({"dunstctl", "count", "displayed"}) == "0\n";
        },
        20s))
        << dunst_->Stderr();
  }

  // Runs a program of the session; its output.
  std::string Tool(std::vector<std::string> args) const {
    std::vector<std::string> argv{"env"};
    for (const auto& e : Env()) {
      argv.push_back(e);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return RunToCompletion(argv, 20s).out;
  }

  // The visible windows matching an xdotool search.
  std::vector<std::string> Windows(std::vector<std::string> search) const {
    std::vector<std::string> args{"xdotool", "search", "--onlyvisible"};
    args.insert(args.end(), search.begin(), search.end());
    std::stringstream out(Tool(args));
    std::vector<std::string> ids;
    for (std::string id; std::getline(out, id);) {
      if (!id.empty()) {
        ids.push_back(id);
      }
    }
    return ids;
  }

  Geometry WindowGeometry(const std::string& id) const {
    std::stringstream out(Tool({"xdotool", "getwindowgeometry", "--shell", id}));
    std::map<std::string, int> v;
    for (std::string line; std::getline(out, line);) {
      if (size_t eq = line.find('='); eq != std::string::npos) {
        v[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
      }
    }
    return Geometry{v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]};
  }

  // One visible window whose name matches `pattern`, waited for.
  std::string WaitWindow(const std::string& pattern) const {
    std::string found;
    WaitFor(
        [&] {
          auto ids = Windows({"--name", pattern});
          found = ids.empty() ? "" : ids.front();
          return !found.empty();
        },
        20s);
    return found;
  }

  bool WaitGone(const std::string& pattern) const {
    return WaitFor([&] { return Windows({"--name", pattern}).empty(); }, 20s);
  }

  // Gives the keyboard to a window (there is no window manager to do it).
  bool Focus(const std::string& id) const {
    return WaitFor(
        [&] {
          Tool({"xdotool", "windowfocus", id});
          return Tool({"xdotool", "getwindowfocus"}) == id + "\n";
        },
        10s);
  }

  void Screenshot(const std::string& name) const {
    std::filesystem::create_directories(CORVANE_ARTIFACTS_DIR);
    Tool({"import", "-window", "root", std::string(CORVANE_ARTIFACTS_DIR) + "/" + name});
  }

  // Whether the notification server got a notification containing `text` (shown ones are closed
  // into its history to be read).
  bool WaitNotification(const std::string& text) const {
    return WaitFor(
        [&] {
          Tool({"dunstctl", "close-all"});
          return Tool({"dunstctl", "history"}).find(text) != std::string::npos;
        },
        20s);
  }
  bool WaitDisplayed() const {
    return WaitFor([&] { return Tool({"dunstctl", "count", "displayed"}) != "0\n"; }, 20s);
  }

 private:
  corvane::testing::TempDir dir_;
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<ChildProcess> x_, bus_, trayer_, dunst_;
};

class DesktopTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool :
         {"Xvfb", "dbus-daemon", "trayer", "dunst", "dunstctl", "xdotool", "import", "env"}) {
      if (!onPath(tool)) {
        GTEST_SKIP() << tool << " is missing (scripts/setup-deps.sh installs it)";
      }
    }
    desktop_.Start();
  }
  void TearDown() override { stop(tray_); }

  void StartTray() {
    std::vector<std::string> env = desktop_.Env();
    env.push_back("LOCALAPPDATA=" + (dir_.path() / "appdata").string());
    tray_ = std::make_unique<ChildProcess>(std::vector<std::string>{CORVANE_TRAY_BIN}, env);
  }

  // Right-clicks the icon and waits for its menu.
  void OpenMenu(const std::string& icon) {
    const Geometry g = desktop_.WindowGeometry(icon);
    ASSERT_GT(g.width, 0);
    desktop_.Tool({"xdotool",
                   "mousemove",
                   std::to_string(g.x + g.width / 2),
                   std::to_string(g.y + g.height / 2),
                   "click",
                   "3"});
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const auto& id : desktop_.Windows({"--class", "corvane-tray"})) {
            if (desktop_.WindowGeometry(id).width > 100) {
              return true;
            }
          }
          return false;
        },
        20s))
        << "no menu";
  }
  // Picks the `n`th entry that can be chosen (counted from the top), or the last with n = -1.
  void Pick(int n) {
    std::vector<std::string> keys{"xdotool", "key", "--delay", "20"};
    if (n < 0) {
      keys.push_back("Up");
    }
    for (int i = 0; i < n; i++) {
      keys.push_back("Down");
    }
    keys.push_back("Return");
    desktop_.Tool(keys);
  }

  corvane::testing::TempDir dir_;
  Desktop desktop_;
  std::unique_ptr<ChildProcess> tray_;
};

// The entries that can be chosen in a running agent's menu, counted from the top.
constexpr int kYaraEntry = 4;
constexpr int kContainmentEntry = 6;
constexpr int kKeyEntry = 7;

TEST_F(DesktopTrayTest, IconMenuNotificationsAndDialogs) {
  tray::testing::AgentFixture agent;
  agent.AcceptOnlyKey("clau-bona");
  ASSERT_TRUE(agent.Start().ok());
  agent.SetStatus(
      R"({"agent_id":"CRV-DESK","gateway":"127.0.0.1:50051","logs_sent":7,"yara_active":true})");
  StartTray();

  // The icon sits in the tray host, and its title tells the agent answers.
  const std::string icon = desktop_.WaitWindow("actiu$");
  ASSERT_FALSE(icon.empty()) << tray_->Stderr();
  desktop_.Screenshot("icon.png");

  // The menu, then a command against the agent: YARA off, which restarts the agent.
  OpenMenu(icon);
  desktop_.Screenshot("menu.png");
  Pick(kYaraEntry);
  const auto config_file = agent.InstallDir() / "config" / "agent.json";
  auto configHas = [&](std::string_view text) {
    return corvane::testing::ReadFile(config_file).find(text) != std::string::npos;
  };
  ASSERT_TRUE(WaitFor([&] { return configHas(R"("yara_mode": "off")"); }, 20s))
      << corvane::testing::ReadFile(config_file) << agent.Log();
  EXPECT_TRUE(desktop_.WaitNotification("Escaneig YARA desactivat. L'agent s'està reiniciant…"));

  // A new alert raises a notification.
  agent.SetStatus(
      R"({"agent_id":"CRV-DESK","gateway":"127.0.0.1:50051","logs_sent":8,"yara_active":false,)"
      R"("alerts":[{"seq":1,"severity":"critical","ioa":"T1059","message":"Prova d'alerta"}]})");
  ASSERT_TRUE(desktop_.WaitDisplayed());
  desktop_.Screenshot("notification.png");
  EXPECT_TRUE(desktop_.WaitNotification("Prova d'alerta"));
  EXPECT_TRUE(desktop_.WaitNotification("Corvane — T1059"));

  // A confirmation answered "no" changes nothing.
  OpenMenu(icon);
  Pick(kContainmentEntry);
  std::string box = desktop_.WaitWindow("Conten");
  ASSERT_FALSE(box.empty());
  desktop_.Screenshot("confirm-containment.png");
  ASSERT_TRUE(desktop_.Focus(box));
  desktop_.Tool({"xdotool", "key", "alt+n"});
  ASSERT_TRUE(desktop_.WaitGone("Conten"));

  // The key dialog: a key the gateway accepts is saved.
  OpenMenu(icon);
  Pick(kKeyEntry);
  std::string dialog = desktop_.WaitWindow("Clau API del Gateway");
  ASSERT_FALSE(dialog.empty());
  ASSERT_TRUE(desktop_.Focus(dialog));
  desktop_.Tool({"xdotool", "type", "--delay", "10", "  clau-bona "});
  desktop_.Screenshot("key-dialog.png");
  desktop_.Tool({"xdotool", "mousemove", "--window", dialog, "255", "125", "click", "1"});
  ASSERT_TRUE(desktop_.WaitGone("Clau API del Gateway"));
  EXPECT_TRUE(
      desktop_.WaitNotification("Clau API verificada i desada. L'agent s'està reiniciant…"));
  // Saved trimmed.
  EXPECT_TRUE(WaitFor([&] { return configHas(R"("api_key": "clau-bona")"); }, 20s))
      << corvane::testing::ReadFile(config_file);

  // A key the gateway refuses: the tray asks whether to keep it anyway; "no" keeps the old one.
  OpenMenu(icon);
  Pick(kKeyEntry);
  dialog = desktop_.WaitWindow("Clau API del Gateway");
  ASSERT_FALSE(dialog.empty());
  ASSERT_TRUE(desktop_.Focus(dialog));
  desktop_.Tool({"xdotool", "type", "--delay", "10", "clau-dolenta"});
  desktop_.Tool({"xdotool", "mousemove", "--window", dialog, "255", "125", "click", "1"});
  box = desktop_.WaitWindow("clau API$");
  ASSERT_FALSE(box.empty());
  desktop_.Screenshot("key-refused.png");
  ASSERT_TRUE(desktop_.Focus(box));
  desktop_.Tool({"xdotool", "key", "alt+n"});
  EXPECT_TRUE(desktop_.WaitNotification("Clau NO desada. Es manté l'anterior."));
  EXPECT_FALSE(configHas("clau-dolenta"));
  EXPECT_TRUE(configHas(R"("api_key": "clau-bona")"));
  EXPECT_FALSE(configHas("containment")) << "the containment question was answered no";

  // "Tanca només la icona" ends the program; the agent keeps running.
  OpenMenu(icon);
  Pick(-1);
  EXPECT_TRUE(desktop_.WaitNotification("La icona s'ha tancat."));
  auto code = tray_->Wait(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << tray_->Stderr();
}

// Without a display the tray says why, in its log and on its error output, and fails; the
// console modes work all the same.
TEST(TrayWithoutDisplayTest, SaysSoAndExitsNonZero) {
  corvane::testing::TempDir dir;
  corvane::testing::ScopedEnv no_x("DISPLAY", std::nullopt);
  corvane::testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  corvane::testing::ScopedEnv app_data("LOCALAPPDATA", dir.path().string());
  corvane::testing::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  corvane::testing::ScopedEnv program_files("ProgramFiles", dir.path().string());
  auto r = RunToCompletion({CORVANE_TRAY_BIN});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no hi ha cap pantalla"), std::string::npos) << r.err;
  const std::string log = corvane::testing::ReadFile(dir.path() / "Corvane" / "tray.log");
  EXPECT_NE(log.find("msg=\"la safata ha fallat\""), std::string::npos) << log;
  EXPECT_NE(log.find("no hi ha cap pantalla"), std::string::npos) << log;

  // The console modes need no display.
  tray::testing::AgentFixture agent;
  ASSERT_TRUE(agent.Start().ok());
  agent.SetStatus(R"({"agent_id":"CRV-CONSOLE"})");
  auto status = RunToCompletion({CORVANE_TRAY_BIN, "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("CRV-CONSOLE"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace corvane::traycmd
