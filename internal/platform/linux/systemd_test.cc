/*
 * Checks the text of generated unit files, the quoting of their values and the systemctl commands
 * behind each service operation. Most manager tests write real files to a temporary unit
 * directory, while a fake runner records commands and plays back scripted answers, so no systemd
 * is needed. Expected files are often compared with UnitFile itself, whose exact text is pinned by
 * the first test. Only the last test uses the real runner and unit directory, and it skips itself
 * where systemd is not running.
 */
#include "internal/platform/linux/systemd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/platform/fake/fake_exec.h"
#include "internal/testing/testing.h"

namespace corvane::platform {
namespace {

using Argv = std::vector<std::string>;

// The base configuration of these tests. Of the three recovery delays only the first reaches the
// unit, as RestartSec=5, because systemd is given one fixed delay; reset_failures_after leaves no
// trace in the file.
ServiceConfig agentConfig(std::string program = "/opt/Corvane/corvane") {
  return ServiceConfig{
      .name = "Corvane",
      .display_name = "Corvane Security Agent",
      .description = "Corvane: agent de seguretat d'endpoint — recol·lecció",
      .program = std::move(program),
      .args = {"run"},
      .auto_start = true,
      .recovery = {{std::chrono::seconds(5)},
                   {std::chrono::seconds(10)},
                   {std::chrono::seconds(30)}},
      .reset_failures_after = std::chrono::seconds(60),
  };
}

// Compares the whole text, so an added, dropped or moved line shows up here. With recovery actions
// present the start limit is switched off, which is why StartLimitIntervalSec=0 follows [Unit].
TEST(SystemdTest, UnitFileCarriesCommandRestartAndNames) {
  EXPECT_EQ(UnitFile(agentConfig()),
            "[Unit]\n"
            "StartLimitIntervalSec=0\n"
            "Description=Corvane Security Agent\n"
            "X-Corvane-Description=Corvane: agent de seguretat d'endpoint — recol·lecció\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n[Service]\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/Corvane/corvane\" \"run\"\n"
            "TimeoutStopSec=30\n"
            "KillMode=mixed\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
}

// A configuration error is not answered with a restart, and the service runs on the
// installation it was installed for.
TEST(SystemdTest, UnitFileCarriesExitCodesWithoutRestartAndTheEnvironment) {
  ServiceConfig cfg = agentConfig();
  cfg.no_restart_exit_codes = {78};
  // The space in the path shows why the assignment is quoted: unquoted, systemd would split it at
  // the space into two assignments.
  cfg.environment = {"ProgramFiles=/srv/My Dir"};
  std::string unit = UnitFile(cfg);
  EXPECT_NE(unit.find("Restart=on-failure\nRestartSec=5\nRestartPreventExitStatus=78\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nEnvironment=\"ProgramFiles=/srv/My Dir\"\nExecStart="), std::string::npos)
      << unit;
}

TEST(SystemdTest, EnvironmentCannotEscapeItsQuotes) {
  EXPECT_EQ(QuoteEnvironment("A=/opt"), "\"A=/opt\"");
  EXPECT_EQ(QuoteEnvironment("A=x\"y\\z"), "\"A=x\\\"y\\\\z\"");
  // Only the percent sign is doubled. Environment= does not expand variables, so a doubled dollar
  // sign would reach the program as two characters.
  EXPECT_EQ(QuoteEnvironment("A=%h $HOME"), "\"A=%%h $HOME\"");
  // The line break becomes a backslash and an n, so the text after it stays inside the value and
  // does not become a directive of its own.
  EXPECT_EQ(QuoteEnvironment("A=x\nExecStartPre=/bin/evil"), "\"A=x\\nExecStartPre=/bin/evil\"");
}

TEST(SystemdTest, ExecWordsCannotEscapeTheirQuotes) {
  EXPECT_EQ(QuoteExecWord("/opt/My Dir/corvane"), "\"/opt/My Dir/corvane\"");
  EXPECT_EQ(QuoteExecWord("/a\"b\\c"), "\"/a\\\"b\\\\c\"");
  // Unlike in Environment=, the dollar sign is doubled too, because ExecStart expands variables.
  EXPECT_EQ(QuoteExecWord("/x/%h/$HOME"), "\"/x/%%h/$$HOME\"");
  EXPECT_EQ(QuoteExecWord("/x\nExecStartPre=/bin/evil"), "\"/x\\nExecStartPre=/bin/evil\"");
}

// A unit directory of its own and a command runner that records what would have run.
class SystemdUnitTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fake::FakeCommandRunner runner_;
  // Declared last because it keeps a reference to runner_ and works in the directory of dir_:
  // members are built in this order and destroyed in reverse.
  SystemdServiceManager mgr_{runner_, dir_.path()};
};

TEST_F(SystemdUnitTest, CreateWritesUnitReloadsAndEnables) {
  // Open looks for the unit file alone, so before Create it reports not found without running a
  // command. That is why the command list below starts with the reload.
  EXPECT_TRUE(mgr_.Open("Corvane").error().Is(base::Code::kNotFound));

  auto svc = mgr_.Create(agentConfig());
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  EXPECT_EQ(testing::ReadFile(dir_ / "corvane.service"), UnitFile(agentConfig()));
  // The reload comes before enable, so systemd has read the new file by the time the unit is
  // enabled. The enable command is there because auto_start is set.
  EXPECT_EQ(runner_.Commands(),
            (std::vector<Argv>{{"systemctl", "daemon-reload"},
                               {"systemctl", "enable", "corvane.service"}}));
  ASSERT_TRUE(mgr_.Open("Corvane").ok());
}

TEST_F(SystemdUnitTest, HandleOperationsUseTheseSystemctlCommands) {
  auto svc = mgr_.Create(agentConfig());
  ASSERT_TRUE(svc.ok());
  // Drops the commands recorded by Create, leaving only those of the handle's operations.
  runner_.Clear();

  ASSERT_TRUE((*svc)->Start({"run"}).ok());
  ASSERT_TRUE((*svc)->Stop().ok());
  ASSERT_TRUE((*svc)->Delete().ok());
  // The show command comes from Stop, which asks for the state before it sends the stop. The run
  // argument given to Start does not appear, since ExecStart already holds it.
  EXPECT_EQ(runner_.Commands(),
            (std::vector<Argv>{
                {"systemctl", "start", "corvane.service"},
                {"systemctl", "show", "--property=ActiveState", "--value", "corvane.service"},
                {"systemctl", "stop", "--no-block", "corvane.service"},
                {"systemctl", "disable", "corvane.service"},
                {"systemctl", "daemon-reload"},
            }));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "corvane.service"));
}

// Stop has to report an error here, because systemctl itself would accept the command and the
// caller would believe something had been stopped.
TEST_F(SystemdUnitTest, StoppingAServiceThatIsNotRunningFails) {
  auto svc = mgr_.Create(agentConfig());
  ASSERT_TRUE(svc.ok());
  runner_.SetScript([](const Argv&) -> base::Result<CommandResult> {
    return CommandResult{.exit_code = 0, .out = "inactive\n"};
  });
  runner_.Clear();
  base::Error err = (*svc)->Stop();
  EXPECT_EQ(err.Message(), "systemctl stop: el servei corvane.service no està en marxa");
  // The one command is the state query.
  EXPECT_EQ(runner_.Commands().size(), 1u) << "no stop command is sent";
}

TEST_F(SystemdUnitTest, QueryMapsActiveStates) {
  auto svc = mgr_.Create(agentConfig());
  ASSERT_TRUE(svc.ok());
  struct Case {
    const char* active_state;
    ServiceState want;
  };
  // The answers end in a newline as systemctl prints them, so the table also covers the trimming.
  // A state that Query does not know maps to kOther and is not an error.
  const Case cases[] = {
      {"active\n", ServiceState::kRunning},
      {"activating\n", ServiceState::kStartPending},
      {"deactivating\n", ServiceState::kStopPending},
      {"inactive\n", ServiceState::kStopped},
      {"failed\n", ServiceState::kStopped},
      {"maintenance\n", ServiceState::kOther},
  };
  for (const Case& c : cases) {
    runner_.SetScript([&](const Argv& argv) -> base::Result<CommandResult> {
      EXPECT_EQ(
          argv,
          (Argv{"systemctl", "show", "--property=ActiveState", "--value", "corvane.service"}));
      return CommandResult{0, c.active_state, ""};
    });
    auto st = (*svc)->Query();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(*st, c.want) << c.active_state;
  }
}

// Create writes the unit first and then reloads, so the failure comes from daemon-reload and ends
// Create before enable. The message is the subcommand followed by the trimmed error output.
TEST_F(SystemdUnitTest, FailingSystemctlReportsItsMessage) {
  runner_.SetScript([](const Argv&) -> base::Result<CommandResult> {
    return CommandResult{1, "", "Failed to connect to bus: No such file or directory\n"};
  });
  auto svc = mgr_.Create(agentConfig());
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.error().Message(),
            "systemctl daemon-reload: Failed to connect to bus: No such file or directory");
}

TEST_F(SystemdUnitTest, RecoveryRewritesOnlyTheRestartPolicy) {
  auto cfg = agentConfig();
  // Without recovery actions the unit says Restart=no and has no start limit line, so SetRecovery
  // must both replace a line and add one.
  cfg.recovery.clear();
  auto svc = mgr_.Create(cfg);
  ASSERT_TRUE(svc.ok());
  EXPECT_NE(testing::ReadFile(dir_ / "corvane.service").find("Restart=no\n"), std::string::npos);
  ASSERT_TRUE((*svc)->SetRecovery(agentConfig().recovery, std::chrono::seconds(60)).ok());
  // Equality with a freshly generated unit holds only while SetRecovery and UnitFile put the
  // policy lines in the same place, directly after [Unit] and [Service].
  EXPECT_EQ(testing::ReadFile(dir_ / "corvane.service"), UnitFile(agentConfig()));
}

TEST(SystemdTest, RealSystemdAnswersForAMissingUnit) {
  if (::access("/run/systemd/system", F_OK) != 0) {
    GTEST_SKIP() << "systemd is not running on this machine";
  }
  SystemdServiceManager mgr(RealCommandRunner(), kSystemdUnitDir);
  auto svc = mgr.Open("corvane-test-unit-that-does-not-exist");
  EXPECT_TRUE(svc.error().Is(base::Code::kNotFound));
}

}  // namespace
}  // namespace corvane::platform
