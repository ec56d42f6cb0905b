/*
 * Runs the real API server on its own thread against fake clock, processes, load and command
 * runner, all kept in one heap-allocated State. The constructor lays out the installation on disk;
 * Start then builds the scan engine and the server, waits for the port and records it in
 * agent.json. Callbacks given to the server hold a plain pointer to State, so Stop must join the
 * server thread before State goes away. The status body and its hold flags are shared between the
 * test and the server under one mutex.
 */
#include "internal/tray/agent_fixture.h"

#include <atomic>
#include <optional>
#include <thread>

#include "internal/actions/actions.h"
#include "internal/api/server.h"
#include "internal/base/mutex.h"
#include "internal/detlog/detlog.h"
#include "internal/platform/fake/fake_exec.h"
#include "internal/platform/fake/machineload.h"
#include "internal/platform/fake/process.h"
#include "internal/platform/fs.h"
#include "internal/testing/testing.h"
#include "internal/yaralog/yaralog.h"
#include "internal/yarascan/engine.h"

namespace corvane::tray::testing {

using namespace std::chrono_literals;

namespace {

// The marker written in hexadecimal, so the rule file does not match itself.
constexpr std::string_view kRule = R"(rule Tray_Test_Marker
{
    meta:
        severity = "high"
    strings:
        $m = { 54 52 41 59 2D 54 45 53 54 }
    condition:
        $m
}
)";

}  // namespace

// Member order matters: `program_files` is initialised from `dir`, so `dir` comes first, and on
// destruction the environment variable is restored before the directory object goes.
struct AgentFixture::State {
  corvane::testing::TempDir dir;
  corvane::testing::ScopedEnv program_files{"ProgramFiles", dir.path().string()};
  corvane::testing::LogCapture logs;
  corvane::testing::FakeClock clock{base::Time(std::chrono::seconds(1'767'225'600))};
  platform::fake::MachineLoad load;
  platform::fake::FakeCommandRunner runner;
  platform::fake::Processes procs;
  yaralog::Log yara_log;
  detlog::Log detections;
  std::unique_ptr<actions::Handler> actions;
  // Atomic because the server's Restart callback increments it while the test reads it.
  std::atomic<int> restarts{0};
  bool update_check = false;
  std::optional<std::string> accepted_key;
  std::string cert_group;

  base::Mutex mu;
  base::CondVar cv;
  std::string status GUARDED_BY(mu) = R"({"agent_id":"CRV-TEST"})";
  bool held GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;

  std::unique_ptr<api::Server> server;
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread thread;
  base::Error run_err;
  int port = 0;

  std::filesystem::path install() const { return dir.path() / "Corvane"; }

  // Called by the server for each status request, and blocks while the status is held. The body is
  // read after the wait, so a request held back answers with the newest text set, not the one
  // current when it arrived.
  std::string statusBody() {
    base::MutexLock lock(mu);
    while (held && !stopping) {
      cv.Wait(mu);
    }
    return status;
  }
};

// The rule and key files are written here because Start hands their paths to the engine and the
// server. The empty agent.json is replaced once the port is known.
AgentFixture::AgentFixture() : s_(std::make_unique<State>()) {
  const auto install = s_->install();
  corvane::testing::WriteFile(install / "localkey" / "api_keys.json",
                              R"({"keys":[")" + std::string(kLocalKey) + R"("]})");
  corvane::testing::WriteFile(install / "config" / "agent.json", "{}");
  corvane::testing::WriteFile(install / "rules" / "test.yar", kRule);
  s_->yara_log.Init(install / "logs", "host_test", s_->clock);
  s_->detections.Init(install / "logs", "host_test", s_->clock);
  s_->load.SetCPU(platform::CPUTimes{.Busy = 100, .Total = 1000});
  s_->actions =
      std::make_unique<actions::Handler>(s_->logs.logger(),
                                         actions::Options{.QuarantineDir = install / "quarantine"},
                                         actions::Facilities{.FS = platform::RealFileSystem(),
                                                             .Runner = s_->runner,
                                                             .Processes = s_->procs,
                                                             .Clock = s_->clock,
                                                             .Detections = s_->detections});
}

AgentFixture::~AgentFixture() {
  // The server has pointers to these logs, so it must be gone before they close.
  Stop();
  s_->yara_log.Close();
  s_->detections.Close();
}

// Can be called again after Stop, and then asks for the same port as before. Stop must come
// between two starts, since the old server would otherwise be replaced while its thread still runs
// in it. The options are read here, so setters for the key, group and update check have no effect
// on a server already built.
base::Error AgentFixture::Start() {
  const auto install = s_->install();
  auto lib = yarascan::Library::Init();
  if (!lib.ok()) {
    return lib.error();
  }
  auto engine = yarascan::New(*lib, (install / "rules").string(), s_->logs.logger());
  if (!engine.ok()) {
    return engine.error();
  }
  config::Config cfg;
  cfg.APIPort = s_->port;  // 0 the first time: any free port
  api::Options opts{
      .Log = s_->logs.logger(),
      .Actions = s_->actions.get(),
      .Yara = std::move(*engine),
      .YaraLog = &s_->yara_log,
      .Clock = &s_->clock,
      .Load = &s_->load,
      .Hostname = "host-test",
      .Status = [s = s_.get()] { return s->statusBody(); },
      .VerifyKey =
          s_->accepted_key ? api::VerifyKeyFunc([key = *s_->accepted_key](const base::Context&,
                                                                          std::string_view k) {
            return k == key ? base::Error() : base::Errorf("el Gateway ha rebutjat la clau");
          })
                           : nullptr,
      .Restart = [s = s_.get()] { s->restarts++; },
      .Shutdown = [] {},
      .UpdateCheck = s_->update_check
                         ? api::UpdateCheckFunc([](const base::Context&) { return base::Error(); })
                         : nullptr,
      .Config = cfg,
      .FS = &platform::RealFileSystem(),
      .ConfigFile = install / "config" / "agent.json",
      .KeyFiles = Files().KeyFiles(),
      .Certificate = {.Dir = install / "certs",
                      .Hostname = "host-test",
                      .ReadGroup = s_->cert_group},
      .Times = {.HeaderRead = 2s, .RequestRead = 2s, .ResponseWrite = 5s, .ShutdownGrace = 300ms},
  };
  auto server = api::Server::New(std::move(opts));
  if (!server.ok()) {
    return server.error();
  }
  s_->server = std::move(*server);
  {
    base::MutexLock lock(s_->mu);
    // A previous Stop leaves this set, and HoldStatus would have no effect on the new server if it
    // stayed so.
    s_->stopping = false;
  }
  std::tie(s_->ctx, s_->cancel) = base::WithCancel(base::Context::Background());
  s_->thread = std::jthread([s = s_.get()] { s->run_err = s->server->Run(s->ctx); });
  // Zero means that the server did not listen within ten seconds. Stop then ends the thread first,
  // and the stored port stays 0, so another Start takes any free port.
  s_->port = s_->server->WaitListening(10s);
  if (s_->port == 0) {
    Stop();
    return base::Errorf("el servidor de prova no escolta: {}", s_->logs.All());
  }
  WriteConfig(R"({"api_bind": "127.0.0.1", "api_port": )" + std::to_string(s_->port) + "}");
  return {};
}

// Does nothing when no server exists, so it may be called twice or before Start, when `cancel` is
// not yet set. Held requests are released first, because a handler still waiting in statusBody
// could not finish; then the context ends Run, and the server is destroyed only after its thread
// has joined.
void AgentFixture::Stop() {
  if (!s_->server) {
    return;
  }
  {
    base::MutexLock lock(s_->mu);
    s_->stopping = true;
  }
  s_->cv.SignalAll();
  s_->cancel();
  s_->thread.join();
  s_->server.reset();
}

void AgentFixture::SetCertificateGroup(std::string group) { s_->cert_group = std::move(group); }

void AgentFixture::EnableUpdateCheck() { s_->update_check = true; }

void AgentFixture::AcceptOnlyKey(std::string key) { s_->accepted_key = std::move(key); }

void AgentFixture::SetStatus(std::string body) {
  base::MutexLock lock(s_->mu);
  s_->status = std::move(body);
}

void AgentFixture::HoldStatus(bool held) {
  {
    base::MutexLock lock(s_->mu);
    s_->held = held;
  }
  // Wakes every waiter, as several requests may be held at once. On a call that sets the hold they
  // check the flag again and go back to waiting.
  s_->cv.SignalAll();
}

std::filesystem::path AgentFixture::Root() const { return s_->dir.path(); }
std::filesystem::path AgentFixture::InstallDir() const { return s_->install(); }
int AgentFixture::Port() const { return s_->port; }
int AgentFixture::Restarts() const { return s_->restarts.load(); }
std::string AgentFixture::Log() const { return s_->logs.All(); }

void AgentFixture::WriteConfig(std::string_view text) {
  corvane::testing::WriteFile(s_->install() / "config" / "agent.json", text);
}

}  // namespace corvane::tray::testing
