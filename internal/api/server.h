// The local control API: JSON over HTTPS on the loopback address, through which the tray program
// and local administrators read the agent's status and operate it (response actions, YARA scans
// and mode, the gateway key, the self-update, Sysmon and containment switches, manual kills, the
// quarantine, update checks, a full stop).
//
// The Server owns the routes, the key check and the TLS certificate; the work is done by the
// components the agent hands over. Every route but GET /health wants an accepted key in the
// header "X-ZOZE-API-Key". Keys are held only as SHA-256 digests and a presented key is compared
// with every one of them in constant time. Unknown paths (404) and methods (405) are answered
// before the key is looked at; bodies are read only for accepted requests and never beyond their
// route's limit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/actions/actions.h"
#include "internal/api/certificate.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/platform/fs.h"
#include "internal/platform/machineload.h"
#include "internal/yaralog/yaralog.h"
#include "internal/yarascan/yarascan.h"

namespace corvane::api {

inline constexpr std::string_view kKeyHeader = "X-ZOZE-API-Key";

// Returns the status dictionary encoded as one JSON object; called on the server's threads, so
// it guards itself.
using StatusFunc = std::function<std::string()>;
// Checks a candidate gateway key with the gateway.
using VerifyKeyFunc = std::function<base::Error(const base::Context& ctx, std::string_view key)>;
// Runs one self-update check.
using UpdateCheckFunc = std::function<base::Error(const base::Context& ctx)>;

struct KillOutcome {
  bool Killed = false;
  std::string Detail;
};
// Contains one process: (PID, image, reason).
using KillFunc =
    std::function<KillOutcome(int32_t pid, const std::string& image, const std::string& reason)>;

// Limits on a client's connection; the defaults are the program's.
struct ConnectionTimes {
  std::chrono::milliseconds HeaderRead{std::chrono::seconds(10)};
  std::chrono::milliseconds RequestRead{std::chrono::seconds(30)};
  std::chrono::milliseconds ResponseWrite{std::chrono::seconds(60)};
  // How long a stop waits for running requests before it cuts them off.
  std::chrono::milliseconds ShutdownGrace{std::chrono::seconds(5)};
};

// Delays and deadlines of the work the API starts, measured on the server's clock.
inline constexpr base::Duration kRestartDelay = std::chrono::milliseconds(1500);
inline constexpr base::Duration kSwitchRestartDelay = std::chrono::milliseconds(500);
inline constexpr base::Duration kShutdownDelay = std::chrono::milliseconds(1500);
inline constexpr auto kVerifyKeyTimeout = std::chrono::seconds(15);
inline constexpr auto kUpdateCheckTimeout = std::chrono::minutes(20);

struct Options {
  // The agent's logger; the server adds component=api.
  base::Logger Log;
  // Runs the actions, lists and restores the quarantine. Required.
  actions::Handler* Actions = nullptr;
  // Scans for POST /yara/scan. Required.
  std::shared_ptr<yarascan::Scanner> Yara;
  // Receives the scan lines of POST /yara/scan. Required.
  yaralog::Log* YaraLog = nullptr;
  // Times the scans and drives the delays of restarts and the stop. Required.
  const base::Clock* Clock = nullptr;
  // The machine's processor and memory use for GET /health. Required.
  platform::MachineLoad* Load = nullptr;
  std::string Hostname;

  StatusFunc Status;
  VerifyKeyFunc VerifyKey;         // may be empty: keys are stored unverified
  std::function<void()> Restart;   // may be empty: changes wait for the next start
  std::function<void()> Shutdown;  // may be empty: POST /shutdown answers 501
  UpdateCheckFunc UpdateCheck;     // may be empty: POST /update/check answers 503

  // The configuration in force: api_bind, api_port and api_key are read.
  config::Config Config;
  // Where agent.json is read and rewritten. Required.
  platform::FileSystem* FS = nullptr;
  // agent.json, which the configuration routes rewrite one key at a time.
  std::filesystem::path ConfigFile;
  // The local key files, read in this order.
  std::vector<std::filesystem::path> KeyFiles;
  // Where the certificate is, or goes.
  CertificateOptions Certificate;
  ConnectionTimes Times;
};

class Server {
 public:
  // Loads the keys: every non-empty key of the key files (a file that cannot be read is
  // skipped; one that reads but is not a key file fails with "<name> invàlid: <cause>") and the
  // configured api_key, each distinct text once.
  static base::Result<std::unique_ptr<Server>> New(Options opts);
  // Joins the tasks the API started.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The manual kill; set once, before Run.
  void SetKillFunc(KillFunc kill) { kill_ = std::move(kill); }

  // Serves until `ctx` ends: no error after that orderly stop. Fails when the certificate cannot
  // be had or the address cannot be listened on. Running requests get ShutdownGrace to finish;
  // the restarts, stop and update checks the API started are then cancelled and joined.
  base::Error Run(const base::Context& ctx);

  // The port listened on once Run listens; 0 when `timeout` passed first or Run failed.
  int WaitListening(std::chrono::milliseconds timeout);

  // How many distinct keys are accepted.
  size_t KeyCount() const { return keys_.size(); }

 private:
  struct Route;
  struct Request;
  struct Reply;
  using Digest = std::array<unsigned char, 32>;

  explicit Server(Options opts);
  base::Error loadKeys();
  bool authorized(std::string_view key) const;
  const Route* findRoute(std::string_view path) const;
  Reply dispatch(const Route& route, const Request& req);

  Reply handleHealth(const Request& req);
  Reply handleStatus(const Request& req);
  Reply handleActions(const Request& req);
  Reply handleYaraScan(const Request& req);
  Reply handleYaraMode(const Request& req);
  Reply handleSetAPIKey(const Request& req);
  Reply handleShutdown(const Request& req);
  Reply handleUpdateCheck(const Request& req);
  Reply handleUpdateEnable(const Request& req);
  Reply handleSysmonEnable(const Request& req);
  Reply handleContainmentEnable(const Request& req);
  Reply handleSwitch(const Request& req,
                     std::string_view key,
                     std::string_view warning,
                     std::string_view value_key);
  Reply handleContainmentKill(const Request& req);
  Reply handleQuarantineList(const Request& req);
  Reply handleQuarantineRestore(const Request& req);
  Reply actionReply(const actions::Result& r);

  base::Error writeConfig(std::string_view key, const nlohmann::json& value);
  void scheduleRestart(base::Duration delay, bool log);
  // Starts `fn` on a task of its own unless a task of the same kind still runs; the tasks end
  // when the server stops and are joined then.
  bool startTask(const std::string& kind, std::function<void(const base::Context&)> fn);
  void stopTasks();
  void setListening(int port);

  Options opts_;
  base::Logger log_;
  KillFunc kill_;
  std::vector<Digest> keys_;
  std::vector<Route> routes_;

  // Handed to the handlers; cancelled when a stop gives up waiting for them.
  base::Context request_ctx_;
  base::CancelFunc cancel_requests_;

  base::Mutex cpu_mu_;
  std::optional<platform::CPUTimes> last_cpu_ GUARDED_BY(cpu_mu_);

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex tasks_mu_;
  std::map<std::string, Task> tasks_ GUARDED_BY(tasks_mu_);
  bool tasks_closed_ GUARDED_BY(tasks_mu_) = false;
  base::Context tasks_ctx_;
  base::CancelFunc cancel_tasks_;

  base::Mutex listen_mu_;
  base::CondVar listen_cv_;
  int listening_port_ GUARDED_BY(listen_mu_) = 0;
  bool listen_finished_ GUARDED_BY(listen_mu_) = false;
};

}  // namespace corvane::api
