// Execute for every action type, with the Windows and the Linux tools, through a runner that
// records the commands instead of running them; and the runner's error texts with real programs.
#include "internal/actions/actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/platform/fake/fake_exec.h"
#include "internal/platform/fake/process.h"
#include "internal/testing/testing.h"

namespace corvane::actions {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The fakes live as long as the test while each handler() call builds a new Handler over them, so
// commands, processes and log lines pile up across calls until a test clears them.
class ActionsTest : public ::testing::Test {
 protected:
  // Destroys the Handler of the previous call, so a reference from an earlier call must not be
  // used afterwards. With a null runner the recording fake takes the commands.
  Handler& handler(Tools tools, platform::CommandRunner* runner = nullptr) {
    handler_ =
        std::make_unique<Handler>(log_.logger(),
                                  Options{.QuarantineDir = dir_ / "quarantine", .Tools = tools},
                                  Facilities{.FS = platform::RealFileSystem(),
                                             .Runner = runner != nullptr ? *runner : runner_,
                                             .Processes = procs_,
                                             .Clock = clock_,
                                             .Detections = detections_});
    return *handler_;
  }

  Result exec(Tools tools, std::string_view type, std::string_view target) {
    return handler(tools).Execute(base::Context(), type, target, "", "");
  }

  // Stands for a program that ran to its end, whatever its exit code. A script returns base::Error
  // instead when the program could not be started or was cut short.
  static platform::CommandResult exited(int code, std::string out = "", std::string err = "") {
    return platform::CommandResult{code, std::move(out), std::move(err)};
  }

  // Dest and Message stay empty, which is the form expected of an action that only runs commands
  // or signals processes.
  static Result ok(std::string_view action, std::string_view target) {
    return Result{.Status = "ok", .Action = std::string(action), .Target = std::string(target)};
  }
  // Failures are expected without Action or Target: the message alone has to tell what went wrong.
  static Result error(std::string message) {
    return Result{.Status = "error", .Message = std::move(message)};
  }

  testing::TempDir dir_;
  testing::LogCapture log_;
  testing::FakeClock clock_{base::Time(std::chrono::seconds(1718000000))};
  platform::fake::FakeCommandRunner runner_;
  platform::fake::Processes procs_;
  detlog::Log detections_;
  // Declared last, so it is destroyed first, while the logger, the fakes and the directory it was
  // built from still exist.
  std::unique_ptr<Handler> handler_;
};

TEST_F(ActionsTest, BlockAddsTheInboundThenTheOutboundRule) {
  EXPECT_EQ(exec(Tools::kWindows, "block_ip", "10.0.0.5"), ok("block_ip", "10.0.0.5"));
  // The expected list comes from the builder itself, so this checks that the handler runs
  // precisely those commands in that order, not how their arguments are spelled.
  EXPECT_EQ(runner_.Commands(), windows_tools::BlockAddress("10.0.0.5"));
  // One entry per command: each netsh call gets its own 30 seconds, rather than both sharing one
  // limit.
  EXPECT_THAT(runner_.Timeouts(), ElementsAre(30s, 30s));
  EXPECT_EQ(log_.Count({"INFO",
                        "acció executada",
                        "component=actions",
                        "action=block_ip",
                        "target=10.0.0.5",
                        "status=ok"}),
            1u);

  // Without this the two netsh commands would still stand in front of the three nft ones (table,
  // input rule, output rule) and the comparison would fail.
  runner_.Clear();
  EXPECT_EQ(exec(Tools::kLinux, "block_ip", "10.0.0.5"), ok("block_ip", "10.0.0.5"));
  EXPECT_EQ(runner_.Commands(), linux_tools::BlockAddress("10.0.0.5"));
}

TEST_F(ActionsTest, BlockStopsAtTheFirstFailingCommandKeepingWhatWasAdded) {
  runner_.SetScript(
      [](const std::vector<std::string>& argv) -> base::Result<platform::CommandResult> {
        // The inbound command ends in "dir=in" and the outbound one in "dir=out", so the first
        // succeeds and only the second fails.
        if (argv.back() == "dir=out") {
          return exited(1, "  Ja existeix una regla.\r\n", "accés denegat\n");
        }
        return exited(0);
      });
  // Standard output comes first, then standard error, joined and trimmed only at the outer ends:
  // the two leading spaces and the last newline go, the "\r\n" between the texts stays.
  EXPECT_EQ(exec(Tools::kWindows, "block_ip", "10.0.0.5"),
            error("netsh: exit status 1 (Ja existeix una regla.\r\naccés denegat)"));
  EXPECT_EQ(runner_.Commands().size(), 2u) << "the inbound rule was added and stays";
  EXPECT_EQ(log_.Count({"acció executada", "action=block_ip", "status=error"}), 1u);
}

TEST_F(ActionsTest, AddressesThatFailTheCheckRunNothing) {
  for (std::string_view type : {"block_ip", "unblock_ip"}) {
    // The unspecified address of both families, a prefix length, a host name and an empty target:
    // each must be refused before a command is built.
    for (std::string_view target : {"0.0.0.0", "::", "10.0.0.0/8", "host.local", ""}) {
      for (Tools tools : {Tools::kWindows, Tools::kLinux}) {
        EXPECT_EQ(exec(tools, type, target),
                  error(fmt::format("adreça IP invàlida: \"{}\"", target)))
            << type << " " << target;
      }
    }
  }
  // The runner is not cleared inside the loops, so this one check covers all 20 combinations of
  // type, target and tools.
  EXPECT_THAT(runner_.Commands(), IsEmpty());
}

TEST_F(ActionsTest, UnblockSucceedsWhateverTheDeletionsAnswer) {
  // Every deletion answers with a failure, as happens when no rule of that name exists. Unblocking
  // an address that is not blocked must still succeed.
  runner_.SetScript([](const std::vector<std::string>&) -> base::Result<platform::CommandResult> {
    return exited(1, "No hi ha cap regla que coincideixi.");
  });
  EXPECT_EQ(exec(Tools::kWindows, "unblock_ip", "10.0.0.5"), ok("unblock_ip", "10.0.0.5"));
  // Both deletions are recorded, so a failing first one does not stop the second, unlike when
  // blocking.
  EXPECT_EQ(runner_.Commands(), windows_tools::UnblockAddress("10.0.0.5"));

  // Without the tool at all, there is nothing blocked either.
  runner_.Clear();
  runner_.SetScript([](const std::vector<std::string>&) -> base::Result<platform::CommandResult> {
    return base::Error("executant nft: no such file or directory", base::Code::kNotFound);
  });
  EXPECT_EQ(exec(Tools::kLinux, "unblock_ip", "10.0.0.5"), ok("unblock_ip", "10.0.0.5"));
  // With no listing there are no handles, hence no delete command follows the failed query.
  EXPECT_THAT(runner_.Commands(), ElementsAre(linux_tools::ListFirewallRules()));
}

TEST_F(ActionsTest, LinuxUnblockDeletesTheRulesTheListingNames) {
  const std::string listing = R"({"nftables": [
    {"rule": {"family": "inet", "table": "corvane", "chain": "input", "handle": 11,
              "comment": "CORVANE_BLOCK_10.0.0.5"}},
    {"rule": {"family": "inet", "table": "corvane", "chain": "output", "handle": 12,
              "comment": "CORVANE_BLOCK_10.0.0.5_OUT"}},
    {"rule": {"family": "inet", "table": "corvane", "chain": "input", "handle": 13,
              "comment": "CORVANE_BLOCK_10.0.0.6"}}]})";
  runner_.SetScript(
      [&](const std::vector<std::string>& argv) -> base::Result<platform::CommandResult> {
        // Only the query succeeds; both deletions then fail, which shows that on Linux too their
        // outcome does not change the result.
        if (argv == linux_tools::ListFirewallRules()) {
          return exited(0, listing);
        }
        return exited(1, "", "Error: Could not process rule");
      });
  EXPECT_EQ(exec(Tools::kLinux, "unblock_ip", "10.0.0.5"), ok("unblock_ip", "10.0.0.5"));
  EXPECT_THAT(
      runner_.Commands(),
      ElementsAre(
          linux_tools::ListFirewallRules(),
          ElementsAre("nft", "delete", "rule", "inet", "corvane", "input", "handle", "11"),
          ElementsAre("nft", "delete", "rule", "inet", "corvane", "output", "handle", "12")));
}

TEST_F(ActionsTest, NamedActionsRunTheirToolWithTheTargetAsOneArgument) {
  struct Case {
    std::string_view type;
    std::string_view target;
    Command windows;
    Command linux;
  };
  const Case cases[] = {
      {"stop_service",
       "Print Spooler",
       {"sc", "stop", "Print Spooler"},
       {"systemctl", "stop", "--", "Print Spooler"}},
      {"start_service", "cups", {"sc", "start", "cups"}, {"systemctl", "start", "--", "cups"}},
      {"disable_user",
       "DOMAIN\\user",
       {"net", "user", "DOMAIN\\user", "/active:no"},
       {"usermod", "--lock", "--expiredate", "1", "--", "DOMAIN\\user"}},
  };
  for (const auto& c : cases) {
    // Needed for each case, since the check below expects exactly two commands: the Windows one,
    // then the Linux one.
    runner_.Clear();
    EXPECT_EQ(exec(Tools::kWindows, c.type, c.target), ok(c.type, c.target));
    EXPECT_EQ(exec(Tools::kLinux, c.type, c.target), ok(c.type, c.target));
    EXPECT_THAT(runner_.Commands(), ElementsAre(c.windows, c.linux)) << c.type;
  }

  runner_.Clear();
  // Tested apart from the table because only Windows runs a program for it; on Linux the processes
  // are signalled through procs_.
  EXPECT_EQ(exec(Tools::kWindows, "kill_process", "notepad.exe"),
            ok("kill_process", "notepad.exe"));
  EXPECT_THAT(runner_.Commands(), ElementsAre(ElementsAre("taskkill", "/F", "/IM", "notepad.exe")));
}

TEST_F(ActionsTest, NamesThatFailTheCheckRunNothing) {
  // One character more than the 128 a name may have, and made of allowed letters, so that only its
  // length can be the reason for refusal.
  const std::string long_name(129, 'a');
  struct Case {
    std::string_view type;
    std::string_view message;
  };
  for (const Case& c : {Case{"kill_process", "nom de procés invàlid"},
                        Case{"stop_service", "nom de servei invàlid"},
                        Case{"start_service", "nom de servei invàlid"},
                        Case{"disable_user", "nom d'usuari invàlid"}}) {
    // A ";" and a "&" are outside the allowed characters; the other two break the upper and the
    // lower length limit.
    for (std::string_view target : {std::string_view("a;b"),
                                    std::string_view("x&y"),
                                    std::string_view(long_name),
                                    std::string_view("")}) {
      for (Tools tools : {Tools::kWindows, Tools::kLinux}) {
        EXPECT_EQ(exec(tools, c.type, target), error(fmt::format("{}: \"{}\"", c.message, target)));
      }
    }
  }
  EXPECT_THAT(runner_.Commands(), IsEmpty());
  // Killing on Linux leaves no trace in the runner, so the process fake has to be checked as well.
  EXPECT_THAT(procs_.Terminated(), IsEmpty());
}

TEST_F(ActionsTest, FailingToolGivesItsErrorText) {
  runner_.SetScript([](const std::vector<std::string>&) -> base::Result<platform::CommandResult> {
    // The trailing "\r\n" that Windows programs print must not end up inside the parentheses of
    // the message.
    return exited(1060, "El servei especificat no existeix.\r\n");
  });
  EXPECT_EQ(exec(Tools::kWindows, "stop_service", "nosuch"),
            error("sc: exit status 1060 (El servei especificat no existeix.)"));
  runner_.SetScript([](const std::vector<std::string>&) -> base::Result<platform::CommandResult> {
    return base::Error("usermod: temps esgotat", base::Code::kDeadlineExceeded);
  });
  // The message is the program name, the failure and the output in parentheses. Here the runner's
  // error already begins with the name, so it appears twice, and with no output the parentheses
  // are empty.
  EXPECT_EQ(exec(Tools::kLinux, "disable_user", "jdoe"),
            error("usermod: usermod: temps esgotat ()"));
}

TEST_F(ActionsTest, LinuxKillSignalsEveryProcessOfThatExecutableName) {
  // The executable path is a Result, so that a process whose path cannot be read can be registered
  // too.
  auto add = [&](int32_t pid, std::string name, base::Result<std::string> exe) {
    procs_.Add({.Info = {.PID = pid, .Name = std::move(name)}, .Exe = std::move(exe)});
  };
  add(100, "evil", std::string("/tmp/evil"));
  // Linux appends " (deleted)" to the path of a running executable whose file was removed; the
  // process must still be found by its name.
  add(101, "evil", std::string("/home/jdoe/evil (deleted)"));
  // The whole file name has to match, and in the same case: neither this one nor "EVIL" below may
  // be touched.
  add(102, "evil-helper", std::string("/tmp/evil-helper"));
  add(103, "EVIL", std::string("/tmp/EVIL"));
  add(104, "evil", base::Error("no exe", base::Code::kPermissionDenied));  // by its name then
  add(105, "bash", std::string("/usr/bin/bash"));
  add(106, "evil", std::string("/opt/Corvane/evil"));
  procs_.SetSelfPID(106);  // the agent itself is never among them

  EXPECT_EQ(exec(Tools::kLinux, "kill_process", "evil"), ok("kill_process", "evil"));
  // 100 matches by path, 101 once the suffix is ignored, 104 by its process name. 106 would match
  // too, but is the agent's own PID.
  EXPECT_THAT(procs_.Terminated(), ElementsAre(100, 101, 104));
  EXPECT_THAT(runner_.Commands(), IsEmpty());

  // The three signalled processes are gone by now. Only the agent still bears the name, and it
  // does not count, so finding nothing is an error.
  EXPECT_EQ(exec(Tools::kLinux, "kill_process", "evil"), error("cap procés amb el nom \"evil\""));

  // A process that was found but cannot be stopped turns the result into an error that carries the
  // cause.
  procs_.FailTerminate(105, base::Error("kill 105: operation not permitted"));
  EXPECT_EQ(exec(Tools::kLinux, "kill_process", "bash"),
            error("no s'han pogut aturar tots els processos \"bash\": kill 105: operation not "
                  "permitted"));

  procs_.FailList(base::Error("open /proc: permission denied"));
  EXPECT_EQ(exec(Tools::kLinux, "kill_process", "bash"),
            error("llistant els processos: open /proc: permission denied"));
}

TEST_F(ActionsTest, IsolationIsNotImplementedOnEitherSystem) {
  // Both directions share one message, which names isolate_host even for unisolate_host. The
  // targets "x" and "" get the same answer, so the target plays no part.
  for (std::string_view type : {"isolate_host", "unisolate_host"}) {
    EXPECT_EQ(exec(Tools::kWindows, type, "x"),
              error("isolate_host encara no implementat a windows"));
    EXPECT_EQ(exec(Tools::kLinux, type, ""), error("isolate_host encara no implementat a linux"));
  }
  // One line for each system: an unimplemented action is still logged as carried out with an
  // error, which an unknown type is not.
  EXPECT_EQ(log_.Count({"acció executada", "action=unisolate_host", "status=error"}), 2u);
  EXPECT_THAT(runner_.Commands(), IsEmpty());
}

TEST_F(ActionsTest, UnknownActionTypesAreRefusedExactly) {
  // Wrong case, a trailing space, nothing at all and a foreign word: types are compared as they
  // arrive, without trimming or folding case.
  for (std::string_view type : {"Block_IP", "block_ip ", "", "shutdown"}) {
    EXPECT_EQ(exec(Tools::kWindows, type, "10.0.0.5"),
              error(fmt::format("acció desconeguda: \"{}\"", type)));
  }
  EXPECT_THAT(runner_.Commands(), IsEmpty());
  EXPECT_EQ(log_.Count({"acció executada"}), 0u);
}

// The real runner with stand-ins for the Windows tools on the search path.
class RealRunnerTest : public ActionsTest {
 protected:
  RealRunnerTest() : path_("PATH", (bin_.path()).string() + ":/usr/bin:/bin") {}

  // The file needs its execute permission set, or the runner could not start it as a program.
  void tool(std::string_view name, std::string_view script) {
    testing::WriteFile(bin_ / name, "#!/bin/sh\n" + std::string(script) + "\n");
    ::chmod((bin_ / name).c_str(), 0755);
  }

  // Must stay before path_, whose initialiser reads this directory's path: members are initialised
  // in the order of their declaration.
  testing::TempDir bin_;
  testing::ScopedEnv path_;
};

TEST_F(RealRunnerTest, OutputOfBothStreamsAndTheExitStatusMakeTheMessage) {
  // The arguments are "stop" and "fake svc", so $2 shows the name arriving whole despite its
  // space. An exit status keeps only 8 bits here, so 1060 is not possible; 36 is 1060 modulo 256.
  tool("sc", "echo \"  [SC] OpenService FAILED 1060:\"; echo \"$2 no existeix\" >&2; exit 36");
  Result r = handler(Tools::kWindows, &platform::RealCommandRunner())
                 .Execute(base::Context(), "stop_service", "fake svc", "", "");
  EXPECT_EQ(r, error("sc: exit status 36 ([SC] OpenService FAILED 1060:\nfake svc no existeix)"));

  tool("net", "exit 0");
  r = handler(Tools::kWindows, &platform::RealCommandRunner())
          .Execute(base::Context(), "disable_user", "jdoe", "", "");
  EXPECT_EQ(r, ok("disable_user", "jdoe"));
}

TEST_F(RealRunnerTest, AMissingToolIsAnErrorResult) {
  Result r = handler(Tools::kWindows, &platform::RealCommandRunner())
                 .Execute(base::Context(), "block_ip", "10.0.0.5", "", "");
  EXPECT_EQ(r.Status, "error");
  // Only the beginning is compared, because the rest of the text comes from the system.
  EXPECT_THAT(r.Message, StartsWith("netsh: executant netsh: "));
  EXPECT_THAT(r.Message, HasSubstr("()"));
}

TEST_F(RealRunnerTest, TheCallersContextBoundsACommandThatHangs) {
  // With exec the shell becomes the sleep itself. Otherwise stopping the shell could leave a child
  // that keeps the output streams open.
  tool("taskkill", "exec sleep 60");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  Result r = handler(Tools::kWindows, &platform::RealCommandRunner())
                 .Execute(ctx, "kill_process", "notepad.exe", "", "");
  // Stopped at the caller's deadline, long before the sleep's 60 seconds or the 30-second limit.
  EXPECT_EQ(r.Status, "error");
  EXPECT_THAT(r.Message, StartsWith("taskkill: "));
  EXPECT_THAT(r.Message, ::testing::EndsWith("()"));
  // Either wording will do: the runner's own timeout text or that of the expired context.
  EXPECT_THAT(r.Message,
              ::testing::AnyOf(HasSubstr("temps esgotat"), HasSubstr("deadline exceeded")));
}

TEST(ResultJSON, KeysInOrderEmptyOnesLeftOut) {
  Result full{.Status = "ok",
              .Action = "quarantine_file",
              .Target = "/tmp/x",
              .Dest = "/q/h.quarantine",
              .Message = "m"};
  EXPECT_EQ(
      ToJSON(full).dump(),
      R"({"status":"ok","action":"quarantine_file","target":"/tmp/x","dest":"/q/h.quarantine","message":"m"})");
  EXPECT_EQ(ToJSON(Result{.Status = "error", .Message = "no"}).dump(),
            R"({"status":"error","message":"no"})");
}

TEST(RequestJSON, ReadsTheBodyWhateverTheKeyCase) {
  auto r = RequestFromJSON(nlohmann::ordered_json::parse(
      R"({"Action_Type": "block_ip", "target": "10.0.0.5", "orchestrator_ip": "10.1.1.1",
          "extra": 3})"));
  // Must be an assertion that ends the test, since the next lines dereference r.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(
      *r, (Request{.ActionType = "block_ip", .Target = "10.0.0.5", .OrchestratorIP = "10.1.1.1"}));
  // Written back, the key is in lower case and the unknown "extra" is gone.
  EXPECT_EQ(ToJSON(*r).dump(),
            R"({"action_type":"block_ip","target":"10.0.0.5","orchestrator_ip":"10.1.1.1"})");

  // A number is not converted to text, and a body that is not an object is refused as well.
  EXPECT_FALSE(RequestFromJSON(nlohmann::ordered_json::parse(R"({"target": 5})")).ok());
  EXPECT_FALSE(RequestFromJSON(nlohmann::ordered_json::parse("[1]")).ok());
}

}  // namespace
}  // namespace corvane::actions
