// Runs the real corvane binary: version and unknown commands, a missing configuration, and a
// foreground run that writes its main log to file and standard error and stops on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/timefmt.h"
#include "internal/platform/exec.h"
#include "internal/platform/system.h"
#include "internal/testing/process.h"
#include "internal/testing/testing.h"

namespace corvane {
namespace {

using testing::ChildProcess;

class EntryE2ETest : public ::testing::Test {
 protected:
  EntryE2ETest() : env_("ProgramFiles", dir_.path().string()) {}
  std::filesystem::path installDir() const { return dir_ / "Corvane"; }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(EntryE2ETest, VersionCommands) {
  for (const char* arg : {"version", "-v", "--version"}) {
    auto r = testing::RunToCompletion({CORVANE_BIN, arg});
    EXPECT_EQ(r.exit_code, 0) << arg;
    EXPECT_TRUE(r.out.starts_with("Corvane 2.28.0 (")) << r.out;
    EXPECT_TRUE(r.out.ends_with(")\n")) << r.out;
  }
}

// The build time shown is when the program was linked (the build writes it into the program
// after the link), not when the build was configured: the minute of the program file's time.
TEST_F(EntryE2ETest, VersionShowsTheLinkTime) {
  auto r = testing::RunToCompletion({CORVANE_BIN, "version"});
  ASSERT_EQ(r.exit_code, 0);
  auto open = r.out.find('(');
  ASSERT_NE(open, std::string::npos) << r.out;
  auto shown =
      base::ParseRFC3339(r.out.substr(open + 1, r.out.size() - open - 3).insert(16, ":00"));
  ASSERT_TRUE(shown.ok()) << r.out;
  auto written = std::filesystem::last_write_time(CORVANE_BIN);
  auto written_utc = std::chrono::file_clock::to_sys(written);
  auto diff = std::chrono::floor<std::chrono::minutes>(written_utc) - *shown;
  EXPECT_LE(std::chrono::abs(diff), std::chrono::minutes(1))
      << r.out << " against the program written at "
      << base::FormatRFC3339Nano(
             std::chrono::time_point_cast<std::chrono::nanoseconds>(written_utc));
}

TEST_F(EntryE2ETest, UnknownCommandExitsTwo) {
  auto r = testing::RunToCompletion({CORVANE_BIN, "foo", "bar"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "subordre desconeguda: foo\n");
  EXPECT_EQ(r.out, "");
}

// A configuration error has an exit code of its own, which the service does not restart after.
TEST_F(EntryE2ETest, MissingConfigurationEndsWithTheConfigurationCode) {
  auto r = testing::RunToCompletion({CORVANE_BIN, "debug"});
  EXPECT_EQ(r.exit_code, 78);
  EXPECT_NE(
      r.err.find(
          "level=ERROR msg=\"no s'ha pogut carregar la configuració\" err=\"config no trobada a "),
      std::string::npos)
      << r.err;
}

TEST_F(EntryE2ETest, InvalidConfigurationNamesTheFile) {
  testing::WriteFile(installDir() / "config" / "agent.json", "{\"api_port\": \"x\"}");
  auto r = testing::RunToCompletion({CORVANE_BIN, "run"});
  EXPECT_EQ(r.exit_code, 78);
  EXPECT_NE(r.err.find("config invàlida (" + (installDir() / "config" / "agent.json").string()),
            std::string::npos)
      << r.err;
}

TEST_F(EntryE2ETest, ForegroundRunLogsToFileAndStderrAndStopsOnSigterm) {
  // Everything that would leave the machine points at loopback or is off.
  testing::WriteFile(installDir() / "config" / "agent.json",
                     R"({"gateway_fallback": [{"host": "127.0.0.1", "port": 9}],
                         "tls_ca_cert": "insecure", "public_ip_enabled": false,
                         "self_update_enabled": false, "rules_update_enabled": false,
                         "api_port": 0})");
  ChildProcess child({CORVANE_BIN, "debug"});
  std::string host = platform::Hostname().value_or("unknown-host");
  std::filesystem::path log_path;
  ASSERT_TRUE(testing::WaitFor([&] {
    auto text = testing::ReadFile(installDir() / "config" / "agent.json");
    auto at = text.find("\"CRV-");
    if (at == std::string::npos) {
      return false;
    }
    log_path = installDir() / "logs" / ("CORVANE_" + host + "_" + text.substr(at + 1, 36) + ".log");
    return child.Stderr().find("Corvane arrencant") != std::string::npos &&
           std::filesystem::exists(log_path);
  })) << child.Stderr();
  child.Signal(SIGTERM);
  auto code = child.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(code.has_value()) << "the agent did not stop after SIGTERM";
  EXPECT_EQ(*code, 0);
  std::string file = testing::ReadFile(log_path);
  EXPECT_NE(file.find("msg=\"Corvane aturat\""), std::string::npos) << file;
  EXPECT_EQ(file, child.Stderr()) << "the same lines go to the file and to standard error";
}

// `corvane debug | less` and then quitting less: the agent's writes to standard error fail, and
// the agent keeps running and stops normally instead of dying of SIGPIPE.
TEST_F(EntryE2ETest, ClosedStandardErrorDoesNotKillTheAgent) {
  testing::WriteFile(installDir() / "config" / "agent.json",
                     R"({"gateway_fallback": [{"host": "127.0.0.1", "port": 9}],
                         "tls_ca_cert": "insecure", "public_ip_enabled": false,
                         "self_update_enabled": false, "rules_update_enabled": false,
                         "api_port": 0})");
  auto child = platform::Spawn({CORVANE_BIN, "debug"});
  ASSERT_TRUE(child.ok()) << child.error().Message();
  child->err.reset();  // nobody reads standard error any more
  std::filesystem::path logs = installDir() / "logs";
  auto logged = [&](std::string_view text) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logs, ec)) {
      if (e.path().filename().string().starts_with("CORVANE_") &&
          testing::ReadFile(e.path()).find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(testing::WaitFor([&] { return logged("Corvane arrencant"); }));
  ::kill(child->pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(logged("Corvane aturat"));
}

TEST_F(EntryE2ETest, StatusWithoutTheServiceSaysNotInstalled) {
  if (std::filesystem::exists("/etc/systemd/system/corvane.service")) {
    GTEST_SKIP() << "the service is installed on this machine";
  }
  auto r = testing::RunToCompletion({CORVANE_BIN, "status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Estat del servei: no instal·lat\n");
}

}  // namespace
}  // namespace corvane
