/*
 * Runs real programs through the command runner, Spawn and StartDetached and checks what reaches
 * them and what comes back. The Run tests cover output, exit codes, time limits, cancellation and
 * inherited descriptors. Detached programs are not children of the test, so they run a script that
 * records its own process ID, session, arguments and variables in a file, and the test waits for
 * that file.
 */
#include "internal/platform/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/testing/testing.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(ExecTest, CapturesOutputAndExitCodeWithoutAShell) {
  auto r = RealCommandRunner().Run({}, {"sh", "-c", "echo out; echo err >&2; exit 3"}, 10s);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");

  // Arguments reach the program as they are: no word splitting, no expansion.
  auto echo = RealCommandRunner().Run({}, {"printf", "%s|", "a b", "$HOME", ";rm -rf x"}, 10s);
  ASSERT_TRUE(echo.ok());
  // printf repeats its format for each argument left over, so every argument shows up with its own
  // bar behind it.
  EXPECT_EQ(echo->out, "a b|$HOME|;rm -rf x|");
}

TEST(ExecTest, MissingProgramIsAnError) {
  auto r = RealCommandRunner().Run({}, {"/nonexistent/program"}, 10s);
  ASSERT_FALSE(r.ok());
  // The failure comes from the spawn itself as an error, not as a shell's exit code 127.
  EXPECT_TRUE(r.error().Is(base::Code::kNotFound)) << r.error().Message();
}

TEST(ExecTest, TimeoutKillsTheProgram) {
  auto start = std::chrono::steady_clock::now();
  auto r = RealCommandRunner().Run({}, {"sleep", "30"}, 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Code::kDeadlineExceeded));
  // Run waits for the killed child before it returns. The bound lies well above 200 ms for slow
  // machines and well below the 30 s that an unkilled sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// The child's end decides, not its pipes: a background grandchild that keeps them open does not
// hold the call, and a child that closes them and runs on is still bounded by the time-out.
TEST(ExecTest, TheChildsEndNotItsPipesEndsTheCall) {
  auto r = RealCommandRunner().Run({}, {"sh", "-c", "sleep 30 & echo $!"}, 20s);
  // Waiting for the pipes to close would take 30 s and run into the 20 s limit, so success shows
  // that the shell's end was enough.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0);
  // The shell printed the ID of its background sleep, which Run does not kill; the test ends it so
  // that it does not linger.
  pid_t grandchild = std::stoi(r->out);
  ::kill(grandchild, SIGKILL);

  // Both pipes end at once while the shell runs on, so only the 300 ms limit can finish this call.
  auto quiet = RealCommandRunner().Run({}, {"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, 300ms);
  ASSERT_FALSE(quiet.ok());
  EXPECT_TRUE(quiet.error().Is(base::Code::kDeadlineExceeded)) << quiet.error().Message();
}

TEST(ExecTest, ChildrenInheritNoOtherDescriptors) {
  int fd = ::dup(STDIN_FILENO);  // dup clears close-on-exec, as careless libraries leave it
  // Descriptors 0 to 2 are replaced in the child anyway, so only a number from 3 up tests
  // anything.
  ASSERT_GE(fd, 3);
  auto r = RealCommandRunner().Run(
      {},
      {"sh", "-c", "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo open; fi"},
      10s);
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->out, "");
}

TEST(ExecTest, CancelledContextRunsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The context is checked before the spawn, and the code has to be the one for cancellation, not
  // for an expired limit.
  auto r = RealCommandRunner().Run(ctx, {"sleep", "30"}, 60s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Code::kCancelled));
}

}  // namespace
}  // namespace corvane::platform

namespace corvane::platform {
namespace {

TEST(SpawnTest, ExtraEnvironmentWinsOverInheritedValues) {
  testing::ScopedEnv inherited("CORVANE_SPAWN_TEST", "inherited");
  auto child =
      Spawn({"sh", "-c", "printf %s \"$CORVANE_SPAWN_TEST\""}, {"CORVANE_SPAWN_TEST=given"});
  ASSERT_TRUE(child.ok()) << child.error().Message();
  std::string out;
  char buf[64];
  // Reads to the end of the pipe, which comes only because Spawn has closed this process's copy of
  // the write end.
  for (ssize_t n; (n = ::read(child->out.get(), buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  EXPECT_EQ(out, "given");
}

// A script that writes its process ID, session leader flag, arguments and chosen variables.
std::string recorderScript(const std::filesystem::path& out) {
  // Field 6 of /proc/PID/stat is the session ID. The script writes to a .tmp file and renames it,
  // so once the final name exists its content is complete.
  return "#!/bin/sh\n"
         "{ echo \"pid=$$\"; echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"; "
         "echo \"only=${ONLY_VAR:-}\"; echo \"home=${HOME:-}\"; "
         "for a in \"$@\"; do echo \"arg=$a\"; done; } > " +
         out.string() + ".tmp && mv " + out.string() + ".tmp " + out.string() + "\n";
}

TEST(StartTest, StartsDetachedWithArgumentsOneByOne) {
  testing::TempDir dir;
  auto script = dir / "installer.sh";
  auto out = dir / "ran";
  testing::WriteFile(script, recorderScript(out));
  // The script is executed directly, not handed to a shell by name, so it needs the execute bit.
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);

  auto pid = RealCommandRunner().Start({script.string(), "/VERYSILENT", "a b", "$HOME"});
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  // Start returns as soon as the program has been executed, not when it is done, so its file may
  // appear later.
  ASSERT_TRUE(testing::WaitFor([&] { return std::filesystem::exists(out); }));
  std::string got = testing::ReadFile(out);
  // The returned ID must be the program's own, not that of the process between the two forks.
  EXPECT_NE(got.find("pid=" + std::to_string(*pid) + "\n"), std::string::npos) << got;
  // A session of its own, not this process's.
  EXPECT_EQ(got.find("sid=" + std::to_string(::getsid(0)) + "\n"), std::string::npos) << got;
  // Makes sure that a session line was written at all; without one, the check above would pass for
  // nothing.
  EXPECT_NE(got.find("sid="), std::string::npos) << got;
  EXPECT_NE(got.find("arg=/VERYSILENT\narg=a b\narg=$HOME\n"), std::string::npos) << got;
  // Not this process's child: nothing is left to reap here.
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
}

TEST(StartTest, GivenEnvironmentReplacesThisProcesssOwn) {
  testing::TempDir dir;
  auto script = dir / "prog.sh";
  auto out = dir / "ran";
  testing::WriteFile(script, recorderScript(out));
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  testing::ScopedEnv leak("ONLY_VAR", "del servei");

  DetachedOptions opts;
  // HOME is left out on purpose: an empty home line in the record shows that nothing was inherited
  // besides the given list.
  opts.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "ONLY_VAR=de la sessio"};
  // Setting a user, even the current one, takes the branch that calls setgroups, setgid and
  // setuid.
  opts.UID = ::getuid();
  opts.GID = ::getgid();
  opts.Dir = dir.path().string();
  auto pid = StartDetached({script.string()}, opts);
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  ASSERT_TRUE(testing::WaitFor([&] { return std::filesystem::exists(out); }));
  std::string got = testing::ReadFile(out);
  EXPECT_NE(got.find("only=de la sessio\n"), std::string::npos) << got;
  EXPECT_NE(got.find("home=\n"), std::string::npos) << got;
}

TEST(StartTest, ProgramThatCannotRunIsAnError) {
  testing::TempDir dir;
  auto not_exec = dir / "data.exe";
  testing::WriteFile(not_exec, "MZ no executable here");
  ASSERT_EQ(::chmod(not_exec.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string want;
  };
  // The first path does not exist and the second lacks the execute bit. Both fail only at the exec
  // in the second child, so the expected text shows that its report made it back through the pipe.
  for (const Case& c : std::vector<Case>{{"/nonexistent/installer", "executant /nonexistent"},
                                         {not_exec.string(), "executant " + not_exec.string()}}) {
    auto r = RealCommandRunner().Start({c.path});
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  // An empty argument list is refused before anything is forked.
  EXPECT_FALSE(RealCommandRunner().Start({}).ok());
}

}  // namespace
}  // namespace corvane::platform
