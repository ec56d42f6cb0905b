/*
 * Drives the management commands through Main with a fake service manager and command runner,
 * while configuration, rules and keys are real files under a temporary ProgramFiles. The fakes and
 * the directory last for one test, so consecutive runs see what earlier ones left, as they would
 * on a machine. Tests check exit codes and both output streams, then the registered service or the
 * files on disk.
 */
#include "cmd/corvane/entry.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/agent/fake_environment.h"
#include "internal/config/config.h"
#include "internal/platform/group.h"
#include "internal/testing/testing.h"

namespace corvane::entry {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

// Members are built in declaration order: the directory, the variable that points to it, the
// fakes, and last the references into those fakes.
class ManagementTest : public ::testing::Test {
 protected:
  // The body runs once ProgramFiles is set, so the empty configuration lands in the temporary
  // directory.
  ManagementTest() : env_("ProgramFiles", dir_.path().string()) {
    testing::WriteFile(config::Path(), "{}");
  }
  // Puts the program name in front, since Main reads the command from args[1].
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "corvane");
    std::ostringstream out, err;
    int code = Main(args, out, err, fakes_.Fill());
    return {code, out.str(), err.str()};
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  agent::FakeEnvironment fakes_{base::SystemClock(), dir_.path()};
  platform::fake::FakeServiceManager& scm_ = fakes_.service_manager;
  platform::fake::FakeCommandRunner& commands_ = fakes_.commands;
};

TEST_F(ManagementTest, InstallStartStopStatusRemove) {
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  // Order matters, as each step starts from the state the previous one left. The second install
  // shows that repeating it is no error.
  const Step steps[] = {
      {{"status"}, 0, "Estat del servei: no instal·lat\n"},
      {{"install"}, 0, ""},  // checked below: the identifier is new
      {{"install"}, 0, ""},
      {{"status"}, 0, "Estat del servei: aturat\n"},
      {{"start"}, 0, "Servei arrencat.\n"},
      {{"status", "ignored"}, 0, "Estat del servei: actiu\n"},
      {{"stop"}, 0, "Servei aturat.\n"},
      {{"uninstall"}, 0, "Servei eliminat.\n"},
      {{"status"}, 0, "Estat del servei: no instal·lat\n"},
  };
  std::vector<std::string> install_outputs;
  for (const Step& s : steps) {
    Outcome o = run(s.args);
    EXPECT_EQ(o.code, s.code) << s.args[0] << ": " << o.err;
    // The table cannot hold the new identifier, so install output is collected here and compared
    // after the loop.
    if (s.args[0] == "install") {
      install_outputs.push_back(o.out);
      continue;
    }
    EXPECT_EQ(o.out, s.out) << s.args[0];
  }
  // "Agent ID: CRV-<32 hex>" then "Servei registrat.", the same identifier both times.
  ASSERT_EQ(install_outputs.size(), 2u);
  EXPECT_EQ(install_outputs[0], install_outputs[1]);
  EXPECT_TRUE(install_outputs[0].starts_with("Agent ID: CRV-")) << install_outputs[0];
  EXPECT_TRUE(install_outputs[0].ends_with("\nServei registrat.\n")) << install_outputs[0];
  // The 36 extra characters are the identifier: 4 for the CRV- prefix and 32 hex digits.
  EXPECT_EQ(install_outputs[0].size(), std::string("Agent ID: \nServei registrat.\n").size() + 36);
  EXPECT_TRUE(std::filesystem::exists(config::LocalKeyPath()));
  // Install copies from a rules folder beside the running executable, here the test binary, so the
  // build has to place one there. These checks run after the uninstall, so they also show that
  // removing the service keeps the files.
  EXPECT_TRUE(std::filesystem::exists(config::RulesDir() / "corvane_default.yar"))
      << "a fresh installation gets the shipped rules";
  EXPECT_TRUE(std::filesystem::exists(config::InstallDir() / "deploy" / "sysmon-corvane.xml"))
      << "and the Sysmon configuration";
  EXPECT_EQ(scm_.Get("Corvane"), std::nullopt);
}

// The unit runs the agent on the installation it was installed for, wherever that is.
TEST_F(ManagementTest, InstallCarriesTheInstallationDirectory) {
  Outcome o = run({"install"});
  ASSERT_EQ(o.code, 0) << o.err;
  auto svc = scm_.Get("Corvane");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->config.environment,
            std::vector<std::string>{"ProgramFiles=" + dir_.path().string()});
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Corvane" / "rules" / "corvane_default.yar"));

  // A relative directory is made absolute: the service does not run in this working directory.
  testing::ScopedEnv relative("ProgramFiles", "relative-dir");
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  // Read back after the change of directory instead of built from dir_, because the system may
  // report the same place with symbolic links resolved.
  const std::filesystem::path want = std::filesystem::current_path() / "relative-dir";
  o = run({"install"});
  // Restored before the assertion, which would otherwise return early and leave later tests in a
  // directory about to be deleted.
  std::filesystem::current_path(cwd);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(scm_.Get("Corvane")->config.environment,
            std::vector<std::string>{"ProgramFiles=" + want.string()});
}

TEST_F(ManagementTest, FailuresGoToStandardErrorWithExitOne) {
  Outcome remove = run({"remove"});
  EXPECT_EQ(remove.code, 1);
  EXPECT_TRUE(
      remove.err.starts_with("desinstal·lació del servei: el servei Corvane no està instal·lat: "))
      << remove.err;
  EXPECT_EQ(remove.out, "");

  Outcome start = run({"start"});
  EXPECT_EQ(start.code, 1);
  EXPECT_TRUE(start.err.starts_with("start: obrint el servei Corvane: ")) << start.err;

  // The failure stays in force, so the status call below meets it as well.
  scm_.FailConnect(base::Error("accés denegat"));
  Outcome install = run({"install"});
  EXPECT_EQ(install.code, 1);
  EXPECT_EQ(install.err, "instal·lació del servei: accés denegat\n");
  Outcome status = run({"status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err, "connectant amb el SCM: accés denegat\n");
}

TEST_F(ManagementTest, InstallLeavesAnOperatorsRulesAlone) {
  // One .yar file of any name is enough to stop the copying of defaults.
  testing::WriteFile(config::RulesDir() / "site.yar", "rule site { condition: false }");
  ASSERT_EQ(run({"install"}).code, 0);
  EXPECT_FALSE(std::filesystem::exists(config::RulesDir() / "corvane_default.yar"));
  EXPECT_EQ(testing::ReadFile(config::RulesDir() / "site.yar"), "rule site { condition: false }");
}

// The tray's users read the key, the certificate and agent.json through the group install makes.
TEST_F(ManagementTest, InstallMakesTheTrayGroup) {
  ASSERT_EQ(run({"install"}).code, 0);
  const std::vector<std::string> groupadd = {"groupadd", "--system", "corvane"};
  // The expectation depends on the machine running the test: groupadd is called only where the
  // group is missing.
  if (platform::LookupGroup("corvane").ok()) {
    EXPECT_TRUE(commands_.Commands().empty()) << "this machine has the group already";
  } else {
    EXPECT_EQ(commands_.Commands(), std::vector<std::vector<std::string>>{groupadd});
  }

  // A failure is a warning: the service is registered anyway.
  commands_.SetScript([](const std::vector<std::string>&) -> base::Result<platform::CommandResult> {
    return platform::CommandResult{.exit_code = 10, .out = "", .err = "groupadd: failure\n"};
  });
  // The fake runner creates no real group, so the second install tries again and meets the
  // scripted exit code 10.
  if (!platform::LookupGroup("corvane").ok()) {
    Outcome o = run({"install"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err,
              "avís: no s'ha pogut crear el grup corvane: groupadd corvane: codi 10 (groupadd: "
              "failure)\n");
    EXPECT_TRUE(o.out.ends_with("Servei registrat.\n"));
  }
}

TEST_F(ManagementTest, InstallKeepsAnOperatorsSysmonConfiguration) {
  // Written before the install, so the copy finds its target taken and leaves the content as it
  // was.
  testing::WriteFile(config::InstallDir() / "deploy" / "sysmon-corvane.xml", "<Sysmon/>");
  ASSERT_EQ(run({"install"}).code, 0);
  EXPECT_EQ(testing::ReadFile(config::InstallDir() / "deploy" / "sysmon-corvane.xml"), "<Sysmon/>");
}

TEST_F(ManagementTest, InstallRegistersThisProgram) {
  ASSERT_EQ(run({"install"}).code, 0);
  auto svc = scm_.Get("Corvane");
  ASSERT_TRUE(svc);
  // The service manager starts the program from a directory of its own, so a relative path would
  // not do.
  EXPECT_TRUE(std::filesystem::path(svc->config.program).is_absolute());
  EXPECT_TRUE(std::filesystem::exists(svc->config.program));
  // With run, Main takes the service path when the service manager started it, and the foreground
  // path otherwise.
  EXPECT_EQ(svc->config.args, std::vector<std::string>{"run"});
}

}  // namespace
}  // namespace corvane::entry
