/*
 * Runs the service functions and Handler against an in-memory service manager and a recording
 * status object. The first tests call Install, Remove, Control and Query through the fake's
 * connector, then read the stored service back with Get or overwrite it with Put. The Handler
 * tests call Execute directly when the run function returns by itself. When a stop has to arrive
 * in mid-run, Execute goes on a second thread, and the test waits for the running state before it
 * sends controls. Messages are compared literally, so a change of wording in the service code
 * needs the same change here.
 */
#include "internal/winsvc/winsvc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/base/mutex.h"
#include "internal/platform/fake/fake_service.h"
#include "internal/testing/testing.h"

namespace corvane::winsvc {
namespace {

using namespace std::chrono_literals;
using platform::ServiceControl;
using platform::ServiceState;
using platform::fake::FakeServiceManager;

TEST(WinsvcTest, InstallCreatesThenReconfiguresWithTheSameSettings) {
  FakeServiceManager scm;
  // The environment argument is left out here, so the stored environment must be empty; the second
  // install below passes one.
  ASSERT_TRUE(Install(scm.Connector(), "/opt/Corvane/corvane").ok());
  auto svc = scm.Get("Corvane");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->creates, 1);
  EXPECT_EQ(svc->config.display_name, "Corvane Security Agent");
  EXPECT_EQ(svc->config.program, "/opt/Corvane/corvane");
  EXPECT_EQ(svc->config.args, std::vector<std::string>{"run"});
  EXPECT_TRUE(svc->config.auto_start);
  // Fatal on purpose: the next lines index the first three actions, and a shorter list would be
  // read past its end.
  ASSERT_EQ(svc->recovery.size(), 3u);
  EXPECT_EQ(svc->recovery[0].restart_delay, 5s);
  EXPECT_EQ(svc->recovery[1].restart_delay, 10s);
  EXPECT_EQ(svc->recovery[2].restart_delay, 30s);
  EXPECT_EQ(svc->reset_after, 60s);
  EXPECT_EQ(svc->config.no_restart_exit_codes, std::vector<int>{kExitConfigError});
  EXPECT_TRUE(svc->config.environment.empty());
  EXPECT_TRUE(scm.EventSourceRegistered("Corvane"));

  // Someone changed the service by hand; a second install puts every setting back.
  auto changed = *svc;
  // Only the copy changes here. The fake sees the edits once Put stores the record under the same
  // name.
  changed.config.program = "/tmp/other";
  changed.config.auto_start = false;
  changed.recovery.clear();
  scm.Put("Corvane", changed);
  ASSERT_TRUE(Install(scm.Connector(), "/opt/Corvane/corvane", {"ProgramFiles=/srv"}).ok());
  svc = scm.Get("Corvane");
  // The creation count stays at 1 while updates goes to 1: the existing service was reconfigured,
  // not deleted and created again.
  EXPECT_EQ(svc->creates, 1);
  EXPECT_EQ(svc->updates, 1);
  EXPECT_EQ(svc->config.environment, std::vector<std::string>{"ProgramFiles=/srv"});
  EXPECT_EQ(svc->config.program, "/opt/Corvane/corvane");
  EXPECT_TRUE(svc->config.auto_start);
  EXPECT_EQ(svc->recovery.size(), 3u);
}

// Each block has a fake of its own, so a failure set for one step cannot reach the next. Install
// returns a connection error with its text unchanged, while Control and Query put "connectant amb
// el SCM: " before it.
TEST(WinsvcTest, InstallErrors) {
  FakeServiceManager scm;
  scm.FailConnect(base::Error("access denied"));
  EXPECT_EQ(Install(scm.Connector(), "/x").Message(), "access denied");

  FakeServiceManager existing;
  ASSERT_TRUE(Install(existing.Connector(), "/x").ok());
  // Set after a first install has succeeded, so that the second call finds the service and takes
  // the reconfiguring path.
  existing.FailUpdate(base::Error("bloquejat"));
  EXPECT_EQ(Install(existing.Connector(), "/x").Message(),
            "reconfigurant servei existent: bloquejat");

  FakeServiceManager recovery;
  // Unlike the event source below, recovery actions are not optional: failing to set them fails
  // the whole install.
  recovery.FailRecovery(base::Error("no"));
  EXPECT_EQ(Install(recovery.Connector(), "/x").Message(), "configurant recuperació: no");

  FakeServiceManager source;
  source.FailEventSource(base::Error("ja existeix"));
  EXPECT_TRUE(Install(source.Connector(), "/x").ok()) << "an event-source failure is ignored";
}

TEST(WinsvcTest, RemoveStopsFirstAndFailsWhenMissing) {
  FakeServiceManager scm;
  ASSERT_TRUE(Install(scm.Connector(), "/x").ok());
  // Started first, so that Remove meets a running service and not one already stopped.
  ASSERT_TRUE(Control(scm.Connector(), "start").ok());
  ASSERT_TRUE(Remove(scm.Connector()).ok());
  EXPECT_FALSE(scm.Get("Corvane"));

  base::Error err = Remove(scm.Connector());
  ASSERT_FALSE(err.ok());
  // Only the prefix is compared; what follows it is the text of the underlying error.
  EXPECT_TRUE(err.Message().starts_with("el servei Corvane no està instal·lat: ")) << err.Message();
}

TEST(WinsvcTest, ControlAndQuery) {
  FakeServiceManager scm;
  // A missing service is an ordinary answer for Query, which returns a word, but an error for
  // Control, which has nothing to act on.
  EXPECT_EQ(*Query(scm.Connector()), "no instal·lat");
  EXPECT_TRUE(
      Control(scm.Connector(), "start").Message().starts_with("obrint el servei Corvane: "));

  ASSERT_TRUE(Install(scm.Connector(), "/x").ok());
  EXPECT_EQ(*Query(scm.Connector()), "aturat");
  ASSERT_TRUE(Control(scm.Connector(), "start").ok());
  // The start request carries "run" itself, the same argument the configuration stores.
  EXPECT_EQ(scm.Get("Corvane")->last_start_args, std::vector<std::string>{"run"});
  EXPECT_EQ(*Query(scm.Connector()), "actiu");
  ASSERT_TRUE(Control(scm.Connector(), "stop").ok());
  EXPECT_EQ(*Query(scm.Connector()), "aturat");

  // The service exists and is stopped at this point, so the error comes from the action's name
  // alone.
  EXPECT_EQ(Control(scm.Connector(), "restart").Message(), "acció desconeguda: restart");

  struct Case {
    ServiceState state;
    const char* word;
  };
  // Start and stop leave the fake in "actiu" or "aturat", as checked above, so these three states
  // are written into the record by hand.
  for (const Case& c : {Case{ServiceState::kStartPending, "arrencant"},
                        Case{ServiceState::kStopPending, "aturant-se"},
                        Case{ServiceState::kOther, "desconegut"}}) {
    auto svc = *scm.Get("Corvane");
    svc.state = c.state;
    scm.Put("Corvane", svc);
    EXPECT_EQ(*Query(scm.Connector()), c.word);
  }

  // Stays last: once connecting fails, nothing after it in this test could reach the service.
  scm.FailConnect(base::Error("sense accés"));
  EXPECT_EQ(Query(scm.Connector()).error().Message(), "connectant amb el SCM: sense accés");
  EXPECT_EQ(Control(scm.Connector(), "stop").Message(), "connectant amb el SCM: sense accés");
}

// Records every state reported, and lets a test wait for one.
class RecordingStatus final : public platform::ServiceStatus {
 public:
  // In the stop tests the handler reports while the test thread waits or reads, so the list
  // changes only under the mutex. The signal makes WaitFor look at the list again.
  void Report(ServiceState state, bool accepts_stop) override {
    base::MutexLock lock(mu_);
    reports_.push_back({state, accepts_stop});
    cv_.SignalAll();
  }
  // Searches the whole history, not just the latest report, so a state that came and went before
  // the call still counts. Returns false when ten seconds pass without it.
  bool WaitFor(ServiceState state) {
    base::MutexLock lock(mu_);
    // The lambda carries its own REQUIRES because Clang's thread-safety analysis does not pass the
    // caller's lock on to a lambda's body.
    return cv_.WaitFor(mu_, 10s, [&]() REQUIRES(mu_) {
      for (auto& r : reports_) {
        if (r.first == state) {
          return true;
        }
      }
      return false;
    });
  }
  // Returns a copy made under the lock, in order of arrival and without the accepts-stop flags, so
  // the caller can compare it while reports may still come in.
  std::vector<ServiceState> States() {
    base::MutexLock lock(mu_);
    std::vector<ServiceState> out;
    for (auto& r : reports_) {
      out.push_back(r.first);
    }
    return out;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::pair<ServiceState, bool>> reports_ GUARDED_BY(mu_);
};

TEST(WinsvcTest, StopRequestCancelsTheRunAndEndsWithZero) {
  testing::LogCapture logs;
  Handler h(
      [](const base::Context& ctx) {
        // Returns only once the context is cancelled, so the run can end only through the stop
        // request below.
        ctx.Wait();
        return base::Error();
      },
      logs.logger());
  RecordingStatus status;
  // Execute blocks until the run ends, hence the second thread. It uses the handler and the status
  // by reference, so both are declared before the future and outlive it.
  std::future<int> code = std::async(std::launch::async, [&] { return h.Execute(status); });
  // Fixes the order of the reports: a control sent earlier could arrive before the run had
  // started.
  ASSERT_TRUE(status.WaitFor(ServiceState::kRunning));
  // These two controls together add one report, the second kRunning in the expected list; neither
  // may end the run.
  h.Control(ServiceControl::kInterrogate);
  h.Control(ServiceControl::kOther);
  h.Control(ServiceControl::kStop);
  EXPECT_EQ(code.get(), 0);
  EXPECT_FALSE(h.abandoned());
  EXPECT_EQ(status.States(),
            (std::vector<ServiceState>{ServiceState::kStartPending,
                                       ServiceState::kRunning,
                                       ServiceState::kRunning,
                                       ServiceState::kStopPending,
                                       ServiceState::kStopped}));
  EXPECT_EQ(logs.Count({"aturada forçada"}), 0u);
}

TEST(WinsvcTest, RunIgnoringCancellationIsAbandonedAfterTheBound) {
  testing::LogCapture logs;
  // The run function holds copies of the shared future and the flag's pointer, because its thread
  // goes on after Execute has returned and must not depend on the test's locals.
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> released = release->get_future().share();
  // The 100 ms bound replaces the default of 20 seconds, which the test would otherwise sit
  // through in full.
  Handler h(
      [released, finished](const base::Context&) {
        released.wait();  // deaf to cancellation
        *finished = true;
        return base::Error();
      },
      logs.logger(),
      100ms);
  RecordingStatus status;
  std::future<int> code = std::async(std::launch::async, [&] { return h.Execute(status); });
  ASSERT_TRUE(status.WaitFor(ServiceState::kRunning));
  h.Control(ServiceControl::kShutdown);
  // Giving up on the run still counts as an orderly stop for the exit code; only abandoned() and
  // the warning tell the two apart.
  EXPECT_EQ(code.get(), 0);
  EXPECT_TRUE(h.abandoned());
  EXPECT_EQ(status.States().back(), ServiceState::kStopped);
  EXPECT_EQ(logs.Count({"level=WARN", "msg=\"aturada forçada per timeout\""}), 1u);
  // Lets the leftover thread finish inside this test instead of staying blocked; the flag turns
  // true only after the wait on the future.
  release->set_value();
  EXPECT_TRUE(testing::WaitFor([&] { return finished->load(); }));
}

// A plain error ends with 1 even when its text speaks of the configuration: the message does not
// lead to kExitConfigError.
TEST(WinsvcTest, RunFailingAtStartEndsWithOne) {
  testing::LogCapture logs;
  Handler h(
      [](const base::Context&) { return base::Error("config no trobada a /x: no such file"); },
      logs.logger());
  RecordingStatus status;
  EXPECT_EQ(h.Execute(status), 1);
  EXPECT_EQ(status.States().back(), ServiceState::kStopped);
  EXPECT_EQ(logs.Count({"level=ERROR",
                        "msg=\"l'agent ha acabat amb error\"",
                        "err=\"config no trobada a /x: no such file\""}),
            1u)
      << logs.All();
}

// No stop is requested here: a run that returns without error gives 0 just as a stopped one does.
TEST(WinsvcTest, RunEndingCleanlyByItselfEndsWithZero) {
  testing::LogCapture logs;
  Handler h([](const base::Context&) { return base::Error(); }, logs.logger());
  RecordingStatus status;
  EXPECT_EQ(h.Execute(status), 0);
}

}  // namespace
}  // namespace corvane::winsvc
