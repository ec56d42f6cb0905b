/*
 * Serves the agent's local API over TLS: a table of routes, a key check, handlers that answer in
 * JSON, and an orderly stop. Run binds the port and hands connections to a worker pool; a request
 * passes the pre-routing handler, has its body read within the route's limit, and reaches its
 * handler through dispatch. Settings changed through the API are written to the configuration file
 * and take effect by a delayed restart. Restarts, shutdowns and update checks run as named
 * background tasks, which outlive the request that started them and are cancelled and joined when
 * Run ends or the Server is destroyed.
 */
#include "internal/api/server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <set>

#include "internal/api/bodies.h"
#include "internal/api/connections.h"
#include "internal/api/pool.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/thread_name.h"

namespace corvane::api {

using base::Error;

namespace {

// Connections served at once. Workers start as connections come (none while nobody asks); a
// loopback API for the tray and the command line rarely has more than two at a time.
constexpr size_t kWorkers = 16;
// A worker stays with its connection between requests, so an idle client would hold one of the 16
// without this bound.
constexpr time_t kKeepAliveSeconds = 5;
constexpr size_t kKeepAliveRequests = 100;
// What is read and thrown away of a body over its route's limit, so the answer reaches a client
// that is still sending; a longer body ends the connection.
constexpr size_t kDrainLimit = 1024 * 1024;

constexpr std::string_view kSwitchSaved = "desat; el servei es reinicia per aplicar-ho";
constexpr std::string_view kManualReason = "contenció manual via API";

// host:port, with an address that holds a colon in square brackets.
std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

// Used for the routing answers 404 and 405, which are plain text; the answers behind them are
// JSON.
void plain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
}

// Judged from the headers alone, before anything is read. A chunked request has no Content-Length,
// so Transfer-Encoding counts as a body by itself.
bool hasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) {
    return true;
  }
  std::string len = req.get_header_value("Content-Length");
  return !len.empty() && len != "0";
}

// Rounds to two decimals, halves upwards: 12.346 becomes 1234.6, then 1235.1, which is floored to
// 1235 and gives 12.35.
double round2(double v) { return std::floor(v * 100 + 0.5) / 100; }

// SHA-256 brings keys of whatever length to 32 bytes, so authorized() can compare them over one
// fixed length.
std::array<unsigned char, 32> digestOf(std::string_view text) {
  std::array<unsigned char, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

}  // namespace

// One accepted request as the handlers see it.
struct Server::Request {
  // Absent when the body was longer than the route's limit or could not be read whole.
  std::optional<std::string> body;
};

// One answer: a JSON object, encoded with a line feed after it.
struct Server::Reply {
  int status = 200;
  std::string json;

  // A template because handlers pass two kinds of object: nlohmann::json sorts its keys,
  // ordered_json keeps the order in which they were added.
  template <typename J>
  static Reply Of(int status, const J& object) {
    Reply r{status, base::json::Dump(object, {.EscapeHTML = true})};
    r.json.push_back('\n');
    return r;
  }
  static Reply Fail(int status, std::string_view text) {
    nlohmann::json j = nlohmann::json::object();
    j["error"] = text;
    return Of(status, j);
  }
};

// One row of the routing table. `key` asks for an accepted key before the handler runs. `limit`
// also decides where that check happens: with 0 it is done before routing, otherwise in the POST
// handler once the body has been read or dropped.
struct Server::Route {
  std::string_view method;  // "GET" routes also answer HEAD
  std::string_view path;
  bool key;
  size_t limit;  // 0: no body is read
  Reply (Server::*handle)(const Request&);
};

Server::Server(Options opts)
    : opts_(std::move(opts)), log_(opts_.Log.With({{"component", "api"}})) {
  // Two contexts with different ends: requests are cancelled only when the grace period of a stop
  // runs out, background tasks as soon as stopTasks() is called. Neither hangs from the context
  // given to Run.
  std::tie(request_ctx_, cancel_requests_) = base::WithCancel(base::Context::Background());
  std::tie(tasks_ctx_, cancel_tasks_) = base::WithCancel(base::Context::Background());
  // Paths are unique in this table, which findRoute relies on. Run hands pointers to these rows to
  // the HTTP library, so the table must not change while it serves.
  routes_ = {
      {"GET", "/health", false, 0, &Server::handleHealth},
      {"GET", "/status", true, 0, &Server::handleStatus},
      {"POST", "/actions", true, kActionsBodyLimit, &Server::handleActions},
      {"POST", "/yara/scan", true, kScanBodyLimit, &Server::handleYaraScan},
      {"POST", "/yara/mode", true, kModeBodyLimit, &Server::handleYaraMode},
      {"POST", "/config/apikey", true, kAPIKeyBodyLimit, &Server::handleSetAPIKey},
      {"POST", "/shutdown", true, 0, &Server::handleShutdown},
      {"POST", "/update/check", true, 0, &Server::handleUpdateCheck},
      {"POST", "/update/enable", true, kEnableBodyLimit, &Server::handleUpdateEnable},
      {"POST", "/sysmon/enable", true, kEnableBodyLimit, &Server::handleSysmonEnable},
      {"POST", "/containment/kill", true, kKillBodyLimit, &Server::handleContainmentKill},
      {"POST", "/containment/enable", true, kEnableBodyLimit, &Server::handleContainmentEnable},
      {"GET", "/quarantine/list", true, 0, &Server::handleQuarantineList},
      {"POST", "/quarantine/restore", true, kRestoreBodyLimit, &Server::handleQuarantineRestore},
  };
}

// Tasks may use this object, so they are joined before its members go. After a finished Run there
// are none left and this does nothing more.
Server::~Server() { stopTasks(); }

// Builds the server without opening a port. A key file with invalid content makes it fail, while
// having no key at all is only logged.
base::Result<std::unique_ptr<Server>> Server::New(Options opts) {
  std::unique_ptr<Server> s(new Server(std::move(opts)));
  if (Error err = s->loadKeys()) {
    return err;
  }
  if (s->keys_.empty()) {
    s->log_.Warn("cap clau d'API carregada: l'API local només servirà /health");
  }
  // CPU load is worked out between two samples. Taking the first one here gives the first /health
  // request something to compare with.
  if (auto cpu = s->opts_.Load->CPU(); cpu.ok()) {
    base::MutexLock l(s->cpu_mu_);
    s->last_cpu_ = *cpu;
  }
  return s;
}

// Changes to the files take effect at the next start.
Error Server::loadKeys() {
  // A set, so a key found in several files, or in a file and in the configuration, is held once.
  std::set<std::string> texts;
  for (const std::filesystem::path& file : opts_.KeyFiles) {
    auto data = base::ReadFile(file);
    if (!data.ok()) {
      // A file that cannot be read is passed over, as an absent one would be. One that can be read
      // but holds something else than expected ends the start with an error.
      continue;
    }
    std::vector<std::string> keys;
    auto doc = base::json::ParseOrdered(*data);
    Error err = doc.ok() ? Error() : doc.error();
    // A document that is just `null` is let through here along with objects; arrays, strings and
    // numbers are refused by type name.
    if (!err && !doc->is_object() && !doc->is_null()) {
      err = Error(fmt::format("s'esperava un objecte JSON, no {}", base::json::TypeName(*doc)));
    }
    if (!err) {
      err = base::json::FieldReader(*doc).StringList("keys", keys);
    }
    if (err) {
      return base::Errorf("{} invàlid: {}", file.filename().string(), err);
    }
    for (std::string& k : keys) {
      // An empty key must never be held: a request without the key header is checked as the empty
      // text, and would then match.
      if (!k.empty()) {
        texts.insert(std::move(k));
      }
    }
  }
  if (!opts_.Config.APIKey.empty()) {
    texts.insert(opts_.Config.APIKey);
  }
  // From here on the server holds digests; the texts go with this set when the method returns.
  for (const std::string& t : texts) {
    keys_.push_back(digestOf(t));
  }
  return Error();
}

// Every held digest is compared, each over all its bytes, whatever the outcome: the time taken
// says nothing about which key, or how much of one, matched.
bool Server::authorized(std::string_view key) const {
  const Digest d = digestOf(key);
  int equal = 0;
  for (const Digest& k : keys_) {
    equal |= static_cast<int>(CRYPTO_memcmp(d.data(), k.data(), d.size()) == 0);
  }
  // With no keys held the loop does not run, so the answer is false and routes that need a key
  // answer 401.
  return equal != 0;
}

// Looks at the path alone and leaves the method to the caller, which can then tell an unknown path
// (404) from a wrong method (405). The match is exact, so a trailing slash is a different path.
const Server::Route* Server::findRoute(std::string_view path) const {
  for (const Route& r : routes_) {
    if (r.path == path) {
      return &r;
    }
  }
  return nullptr;
}

// Keeps an exception from leaving the handler. Its text goes to the log, and the client gets a
// general 500.
Server::Reply Server::dispatch(const Route& route, const Request& req) {
  try {
    return (this->*route.handle)(req);
  } catch (const std::exception& e) {
    log_.Error("pànic recuperat a l'API local", {{"ruta", route.path}, {"panic", e.what()}});
  } catch (...) {
    log_.Error("pànic recuperat a l'API local", {{"ruta", route.path}, {"panic", "desconegut"}});
  }
  return Reply::Fail(500, "error intern");
}

// Handlers.

Server::Reply Server::handleHealth(const Request&) {
  nlohmann::json j = nlohmann::json::object();
  j["status"] = "ok";
  j["hostname"] = opts_.Hostname;
  // The figure covers the time since the previous sample, that is, since the last /health request
  // or the start. The field is left out when there is no sample to compare with or no percentage
  // comes of it.
  if (auto now = opts_.Load->CPU(); now.ok()) {
    base::MutexLock l(cpu_mu_);
    if (last_cpu_) {
      if (auto pct = platform::CPUPercent(*last_cpu_, *now)) {
        j["cpu"] = round2(*pct);
      }
    }
    // Stored even when no percentage was found, so the next request measures from here.
    last_cpu_ = *now;
  }
  if (auto mem = opts_.Load->MemoryUsedPercent(); mem.ok()) {
    j["mem"] = round2(*mem);
  }
  return Reply::Of(200, j);
}

Server::Reply Server::handleStatus(const Request&) {
  if (!opts_.Status) {
    return Reply::Fail(500, "estat no disponible");
  }
  // The status arrives already encoded, so it bypasses Reply::Of and gets its line feed here.
  std::string body = opts_.Status();
  body.push_back('\n');
  return Reply{200, std::move(body)};
}

Server::Reply Server::actionReply(const actions::Result& r) {
  // 422 tells a request that was understood but whose action did not succeed from a malformed one,
  // which gets 400.
  return Reply::Of(r.ok() ? 200 : 422, actions::ToJSON(r));
}

Server::Reply Server::handleActions(const Request& req) {
  // An absent body, too long or cut off, is turned into a decoding error, so both cases share one
  // answer. The other handlers with a body do the same.
  auto body = req.body ? DecodeActionBody(*req.body)
                       : base::Result<actions::Request>(Error("cos massa llarg"));
  if (!body.ok()) {
    return Reply::Fail(400, "cos JSON invàlid");
  }
  if (body->ActionType.empty()) {
    return Reply::Fail(400, "falta action_type");
  }
  // Passing the request context lets a stop that has used up its grace period cancel the action.
  return actionReply(opts_.Actions->Execute(request_ctx_, *body));
}

Server::Reply Server::handleYaraScan(const Request& req) {
  auto body = req.body ? DecodeScanBody(*req.body) : base::Result<ScanBody>(Error("llarg"));
  // A NUL would cut the path short where the system reads it: another file than the one named.
  if (!body.ok() || body->Path.empty() || body->Path.find('\0') != std::string::npos) {
    return Reply::Fail(400, "ruta invàlida");
  }
  const std::string& path = body->Path;
  // A relative path would depend on the working directory of this process, which the client does
  // not know.
  if (!std::filesystem::path(path).is_absolute()) {
    return Reply::Fail(400, "la ruta ha de ser absoluta");
  }
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is scanned as a directory.
  if (::stat(path.c_str(), &st) != 0) {
    return Reply::Fail(400, "ruta inexistent");
  }
  const bool dir = S_ISDIR(st.st_mode);
  const std::string_view trigger = dir ? "api:manual(directori)" : "api:manual";

  const base::Time start = opts_.Clock->Now();
  std::vector<yarascan::Match> matches;
  Error err;
  if (dir) {
    // A directory scan can bring matches and an error together. The error wins: the answer is then
    // 500 and the matches are not reported.
    yarascan::ScanResults r = opts_.Yara->ScanDirectory(request_ctx_, path);
    matches = std::move(r.matches);
    err = r.err;
  } else if (auto r = opts_.Yara->ScanFile(request_ctx_, path); r.ok()) {
    matches = std::move(*r);
  } else {
    err = r.error();
  }
  if (err) {
    opts_.YaraLog->Line(
        yaralog::kKindScan, "{} -> ERROR: {} [{}]", path, err.Message(), std::string(trigger));
    return Reply::Fail(500, err.Message());
  }
  // Logged right after the scan, so the duration leaves out the work on the matches below. A
  // directory is logged with size 0, since the size of its own entry says nothing about the files
  // in it.
  opts_.YaraLog->Scan(path,
                      dir ? 0 : static_cast<int64_t>(st.st_size),
                      opts_.Clock->Now() - start,
                      static_cast<int>(matches.size()),
                      trigger);
  nlohmann::json results = nlohmann::json::array();
  // Each match goes both to the YARA log and into the answer.
  for (const yarascan::Match& m : matches) {
    opts_.YaraLog->Match(m.FilePath,
                         m.Rule,
                         m.Namespace,
                         m.Severity(),
                         m.MetaValue("category"),
                         m.MetaValue("description"),
                         yarascan::kOriginFile);
    results.push_back(yarascan::ToJSON(m));
  }
  nlohmann::json j = nlohmann::json::object();
  j["count"] = matches.size();
  j["results"] = std::move(results);
  return Reply::Of(200, j);
}

Server::Reply Server::handleYaraMode(const Request& req) {
  auto body = req.body ? DecodeModeBody(*req.body) : base::Result<ModeBody>(Error("llarg"));
  if (!body.ok()) {
    return Reply::Fail(400, "cos invàlid");
  }
  const std::string& mode = body->Mode;
  // The empty text is a valid mode and is written like the others; it does not mean that the field
  // was missing.
  if (mode != "" && mode != "local" && mode != "off" && mode != "remote") {
    return Reply::Fail(400, "mode invàlid (valors: \"\", local, off, remote)");
  }
  // Written before a restart is scheduled: when writing fails, the agent goes on with the settings
  // it has.
  if (Error err = writeConfig("yara_mode", mode)) {
    log_.Error("no s'ha pogut desar yara_mode", {{"err", err}});
    return Reply::Fail(500, err.Message());
  }
  log_.Info("yara_mode actualitzat; l'agent es reiniciarà per aplicar-ho", {{"mode", mode}});
  nlohmann::json j = nlohmann::json::object();
  j["status"] = "ok";
  j["mode"] = mode;
  j["restarting"] = static_cast<bool>(opts_.Restart);
  // The restart waits on another thread, which leaves time for this answer to reach the client.
  scheduleRestart(kRestartDelay, /*log=*/true);
  return Reply::Of(200, j);
}

Server::Reply Server::handleSetAPIKey(const Request& req) {
  auto body = req.body ? DecodeAPIKeyBody(*req.body) : base::Result<APIKeyBody>(Error("llarg"));
  if (!body.ok()) {
    return Reply::Fail(400, "cos invàlid");
  }
  // Trimmed before the check, so a key of blanks counts as empty and a line feed pasted along with
  // a key is not saved.
  const std::string key(base::TrimSpace(body->Key));
  if (key.empty()) {
    return Reply::Fail(400, "la clau no pot ser buida");
  }
  bool verified = false;
  // Three ways on from the check: a good key is saved as verified; a failed one is refused with
  // 400 and nothing written; a failed one with Force is saved with verified=false. Without a
  // VerifyKey function the key is saved unverified too.
  if (opts_.VerifyKey) {
    auto [vctx, cancel] = base::WithTimeout(request_ctx_, kVerifyKeyTimeout);
    Error err = opts_.VerifyKey(vctx, key);
    if (err && !body->Force) {
      nlohmann::json j = nlohmann::json::object();
      j["error"] = err.Message();
      j["verified"] = false;
      // Tells the client that the same request with Force set would be accepted.
      j["can_force"] = true;
      return Reply::Of(400, j);
    }
    if (err) {
      log_.Warn("clau API desada sense verificar (force)", {{"err", err}});
    }
    verified = !err;
  }
  if (Error err = writeConfig("api_key", key)) {
    log_.Error("no s'ha pogut desar la clau API", {{"err", err}});
    return Reply::Fail(500, err.Message());
  }
  log_.Info("clau API actualitzada; l'agent es reiniciarà per aplicar-la",
            {{"verified", verified}});
  nlohmann::json j = nlohmann::json::object();
  j["status"] = "ok";
  j["verified"] = verified;
  j["restarting"] = static_cast<bool>(opts_.Restart);
  scheduleRestart(kRestartDelay, /*log=*/true);
  return Reply::Of(200, j);
}

Server::Reply Server::handleShutdown(const Request&) {
  if (!opts_.Shutdown) {
    return Reply::Fail(501, "aturada no disponible en aquesta plataforma");
  }
  log_.Warn("s'ha demanat l'aturada completa de Corvane des de l'API local");
  // The task takes copies of the clock pointer and the function, so it needs nothing from this
  // object while it waits.
  const base::Clock* clock = opts_.Clock;
  startTask("shutdown", [clock, fn = opts_.Shutdown](const base::Context& ctx) {
    // Sleep gives false when the context ends first; the server is then stopping already and the
    // function is not called.
    if (clock->Sleep(ctx, kShutdownDelay)) {
      fn();
    }
  });
  nlohmann::json j = nlohmann::json::object();
  j["status"] = "ok";
  j["stopping"] = true;
  return Reply::Of(200, j);
}

Server::Reply Server::handleUpdateCheck(const Request&) {
  if (!opts_.UpdateCheck) {
    return Reply::Fail(503, "l'auto-actualització està desactivada en aquest agent");
  }
  // One check at a time: a request while one runs joins it.
  startTask("update-check", [this](const base::Context& ctx) {
    // The time limit hangs from the task's context and not from the request's, so the check goes
    // on after the answer has been sent.
    auto [cctx, cancel] = base::WithTimeout(ctx, kUpdateCheckTimeout);
    if (Error err = opts_.UpdateCheck(cctx)) {
      log_.Warn("comprovació d'actualització forçada fallida", {{"err", err}});
    }
  });
  nlohmann::json j = nlohmann::json::object();
  j["status"] = "comprovació iniciada; mira l'estat al panell o a detections.txt";
  // 202 because the outcome is not known yet; a failure shows in the log and not in this answer.
  return Reply::Of(202, j);
}

Server::Reply Server::handleUpdateEnable(const Request& req) {
  return handleSwitch(
      req, "self_update_enabled", "auto-actualització canviada des de la safata", "activada");
}

Server::Reply Server::handleSysmonEnable(const Request& req) {
  return handleSwitch(
      req, "sysmon_deploy", "desplegament de Sysmon canviat des de la safata", "activat");
}

Server::Reply Server::handleContainmentEnable(const Request& req) {
  return handleSwitch(
      req, "autonomous_containment", "contenció autònoma canviada des de la safata", "activada");
}

// The shared path of the three on/off routes. `key` is the configuration field to write and
// `value_key` the name of the logged value: /sysmon/enable with Enabled true writes
// sysmon_deploy=true and logs activat=true.
Server::Reply Server::handleSwitch(const Request& req,
                                   std::string_view key,
                                   std::string_view warning,
                                   std::string_view value_key) {
  auto body = req.body ? DecodeEnableBody(*req.body) : base::Result<EnableBody>(Error("llarg"));
  if (!body.ok()) {
    return Reply::Fail(400, "cos invàlid");
  }
  if (Error err = writeConfig(key, body->Enabled)) {
    return Reply::Fail(500, err.Message());
  }
  log_.Warn(warning, {{std::string(value_key), body->Enabled}});
  nlohmann::json j = nlohmann::json::object();
  j["enabled"] = body->Enabled;
  j["status"] = kSwitchSaved;
  // No log line at the restart, since the warning above has already recorded the change.
  scheduleRestart(kSwitchRestartDelay, /*log=*/false);
  return Reply::Of(200, j);
}

Server::Reply Server::handleContainmentKill(const Request& req) {
  if (!kill_) {
    return Reply::Fail(503, "contenció no disponible");
  }
  auto body = req.body ? DecodeKillBody(*req.body) : base::Result<KillBody>(Error("llarg"));
  if (!body.ok()) {
    return Reply::Fail(400, "cos JSON invàlid");
  }
  // The image is required next to the process number, and both are handed to kill_ together.
  if (body->PID <= 0 || body->Image.empty()) {
    return Reply::Fail(400, "cal pid (>0) i image");
  }
  const std::string reason = body->Reason.empty() ? std::string(kManualReason) : body->Reason;
  KillOutcome out = kill_(body->PID, body->Image, reason);
  nlohmann::json j = nlohmann::json::object();
  j["killed"] = out.Killed;
  j["detail"] = out.Detail;
  // A process that was not killed gives 422, with the explanation in `detail`.
  return Reply::Of(out.Killed ? 200 : 422, j);
}

Server::Reply Server::handleQuarantineList(const Request&) {
  auto items = opts_.Actions->ListQuarantine();
  if (!items.ok()) {
    return Reply::Fail(500, items.error().Message());
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Keeps two answers apart: `null` when there is no list at all, and an empty array when there is
  // a list without entries.
  if (!items->has_value()) {
    j["items"] = nullptr;
  } else {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const actions::QuarantineMeta& m : **items) {
      list.push_back(actions::ToJSON(m));
    }
    j["items"] = std::move(list);
  }
  return Reply::Of(200, j);
}

Server::Reply Server::handleQuarantineRestore(const Request& req) {
  auto body = req.body ? DecodeRestoreBody(*req.body) : base::Result<RestoreBody>(Error("llarg"));
  if (!body.ok()) {
    return Reply::Fail(400, "cos JSON invàlid");
  }
  if (body->Hash.empty()) {
    return Reply::Fail(400, "cal indicar 'hash'");
  }
  // Goes through the same Execute as /actions, with the hash as the target, so both routes answer
  // a restore in the same form.
  return actionReply(
      opts_.Actions->Execute(request_ctx_, "restore_quarantine", body->Hash, "", ""));
}

// Work started by the API.

Error Server::writeConfig(std::string_view key, const nlohmann::json& value) {
  return config::setConfigFieldAt(*opts_.FS, opts_.ConfigFile, key, value);
}

// Without a Restart function this does nothing, and a saved setting waits for the next start. When
// a restart is already waiting, the delay and `log` of a later call are dropped: the first call's
// values hold.
void Server::scheduleRestart(base::Duration delay, bool log) {
  if (!opts_.Restart) {
    return;
  }
  // Several changes close together need one restart; the first one scheduled carries them all.
  startTask("restart", [this, delay, log](const base::Context& ctx) {
    if (!opts_.Clock->Sleep(ctx, delay)) {
      return;  // the agent is stopping anyway
    }
    if (log) {
      log_.Info("reiniciant l'agent per aplicar la configuració nova");
    }
    opts_.Restart();
  });
}

// Runs `fn` on its own thread, with at most one running task per `kind`. Gives false, and drops
// `fn`, when one of that kind is still running or the server has closed its tasks. `fn` should
// watch its context, because stopTasks() waits for it, and must not throw: an exception that
// leaves a thread ends the process.
bool Server::startTask(const std::string& kind, std::function<void(const base::Context&)> fn) {
  base::MutexLock l(tasks_mu_);
  if (tasks_closed_) {
    return false;
  }
  // Creates an empty entry the first time a kind is used; its thread is not joinable, so the check
  // below is skipped.
  Task& t = tasks_[kind];
  if (t.thread.joinable()) {
    if (!t.done->load()) {
      return false;
    }
    t.thread.join();  // finished already
  }
  // Shared between the entry and the thread. A fresh flag per run keeps a new task from being
  // taken for finished because of the old one.
  t.done = std::make_shared<std::atomic<bool>>(false);
  t.thread = std::jthread([kind, fn = std::move(fn), ctx = tasks_ctx_, done = t.done] {
    base::SetThreadName("api " + kind);
    fn(ctx);
    // Set last, so a true flag means that `fn` has returned and the join above has next to nothing
    // to wait for.
    done->store(true);
  });
  return true;
}

// Must not be called from a task, which would then wait for itself. A second call finds an empty
// map and has nothing to join.
void Server::stopTasks() {
  std::map<std::string, Task> tasks;
  {
    // The lock covers closing and taking over the map, not the joins: a handler that calls
    // startTask meanwhile gets its refusal at once.
    base::MutexLock l(tasks_mu_);
    tasks_closed_ = true;
    tasks.swap(tasks_);
  }
  // Cancelled before the join, or a restart still in its delay would hold up the stop for the rest
  // of it.
  cancel_tasks_();
  tasks.clear();  // joins
}

// Serving.

void Server::setListening(int port) {
  base::MutexLock l(listen_mu_);
  listening_port_ = port;
  // Port 0 stands for "Run has ended"; it releases waiters that would otherwise sit out their
  // timeout.
  listen_finished_ = port == 0;
  listen_cv_.SignalAll();
}

int Server::WaitListening(std::chrono::milliseconds timeout) {
  base::MutexLock l(listen_mu_);
  listen_cv_.WaitFor(listen_mu_, timeout, [this]() REQUIRES(listen_mu_) {
    return listening_port_ != 0 || listen_finished_;
  });
  // 0 when the time ran out, when Run failed before listening, or when it has already ended.
  return listening_port_;
}

Error Server::Run(const base::Context& ctx) {
  // Run returns through here, whatever the outcome: waiters are released and background tasks
  // joined. Tasks stay closed afterwards, so a server is meant for one Run.
  auto finish = [this](Error err) {
    setListening(0);
    stopTasks();
    return err;
  };
  auto cert = LoadOrGenerateCertificate(opts_.Certificate, *opts_.Clock, log_);
  if (!cert.ok()) {
    return finish(cert.error());
  }

  // Declared before the HTTP server, whose callbacks refer to it, so that it is destroyed after
  // the server.
  ConnectionLimits limits(opts_.Times.HeaderRead, opts_.Times.RequestRead);
  httplib::SSLServer srv([&](SSL_CTX& tls) {
    SSL_CTX_set_min_proto_version(&tls, TLS1_2_VERSION);
    SSL_CTX_set_options(
        &tls, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // OpenSSL takes its own references to the certificate, the key and the chain, so `cert` keeps
    // its ownership.
    bool ok = SSL_CTX_use_certificate(&tls, cert->Cert.get()) == 1 &&
              SSL_CTX_use_PrivateKey(&tls, cert->Key.get()) == 1;
    for (const X509Ptr& c : cert->Chain) {
      ok = ok && SSL_CTX_add1_chain_cert(&tls, c.get()) == 1;
    }
    limits.Attach(&tls);
    // A false result leaves the HTTP server without a TLS context, which is_valid() reports below.
    return ok;
  });
  if (!srv.is_valid()) {
    return finish(Error("API local: no s'ha pogut preparar TLS amb el certificat"));
  }
  srv.new_task_queue = [] { return new WorkerPool(kWorkers, "api"); };
  // The library's default also sets SO_REUSEPORT, with which a second server would share the
  // port instead of failing to listen.
  srv.set_socket_options([](socket_t sock) {
    // Lets an agent that has just restarted bind its port again while old connections are still
    // winding down.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  srv.set_tcp_nodelay(true);
  srv.set_keep_alive_timeout(kKeepAliveSeconds);
  srv.set_keep_alive_max_count(kKeepAliveRequests);
  srv.set_read_timeout(
      std::chrono::duration_cast<std::chrono::microseconds>(opts_.Times.HeaderRead));
  srv.set_write_timeout(
      std::chrono::duration_cast<std::chrono::microseconds>(opts_.Times.ResponseWrite));

  // Sends a JSON answer. no-store keeps status and quarantine data out of client caches.
  auto write = [](httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(reply.json, "application/json");
  };

  // A missing header reads as the empty text, which loadKeys never holds as a key.
  auto keyOK = [&](const Route& route, const httplib::Request& req) {
    return !route.key || authorized(req.get_header_value(std::string(kKeyHeader)));
  };

  // Routing first, then the key: an unknown path or method says nothing about keys. Requests
  // without a body to read are settled here; the others once their body is read.
  srv.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    const Route* route = findRoute(req.path);
    const bool allowed = route != nullptr && (req.method == route->method ||
                                              (route->method == "GET" && req.method == "HEAD"));
    // A route with a body is left to its POST handler, key check included. Answering here would
    // leave the body unread on the connection.
    if (allowed && route->limit > 0) {
      limits.HeadersRead(req.ssl);
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // On a connection kept open, the unread bytes would be taken for the start of the next
    // request.
    if (hasBody(req)) {
      limits.CloseAfterResponse(req.ssl);  // the body stays unread
    }
    limits.BodyRead(req.ssl);
    if (route == nullptr) {
      plain(res, 404, "404 page not found\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!allowed) {
      plain(res, 405, "Method Not Allowed\n");
      // HTTP requires a 405 answer to name the methods that the path does accept.
      res.set_header("Allow", route->method == "GET" ? "GET, HEAD" : "POST");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!keyOK(*route, req)) {
      write(res, Reply::Fail(401, "Unauthorized"));
      return httplib::Server::HandlerResponse::Handled;
    }
    // Unhandled lets the library go on to the handler registered for this path below.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  for (const Route& route : routes_) {
    if (route.method == "GET") {
      // The library answers HEAD through the GET handler, leaving out the body. The key has been
      // checked before routing, so none is asked for here.
      srv.Get(std::string(route.path),
              [&, r = &route](const httplib::Request&, httplib::Response& res) {
                write(res, dispatch(*r, Request{.body = std::string()}));
              });
      continue;
    }
    // Bodies are read here, never kept beyond the route's limit; what comes beyond is read and
    // dropped up to a bound, so the answer still reaches the client, and past that bound the
    // connection ends. The body of a request without an accepted key is dropped unread.
    srv.Post(std::string(route.path),
             [&, r = &route](const httplib::Request& req,
                             httplib::Response& res,
                             const httplib::ContentReader& reader) {
               // Routes with limit 0 skip the reading below and get an empty body, not an absent
               // one; their key was checked before routing.
               Request in{.body = std::string()};
               if (r->limit > 0) {
                 const bool accepted = keyOK(*r, req);
                 // With an accepted key and a limit of 4096, up to 4096 + 1048576 = 1052672 bytes
                 // are taken in before giving up; without one, 4096, none of them kept.
                 const size_t bound = r->limit + (accepted ? kDrainLimit : 0);
                 size_t seen = 0;
                 bool whole = reader([&](const char* data, size_t len) {
                   seen += len;
                   // With a limit of 100, a first chunk of 60 is kept; a second of 60 would make
                   // 120, so the body is reset. It then stays absent, and later chunks only add to
                   // `seen`.
                   if (accepted && in.body && in.body->size() + len <= r->limit) {
                     in.body->append(data, len);
                   } else {
                     in.body.reset();
                   }
                   // Returning false stops the reader, which makes `whole` false.
                   return seen <= bound;
                 });
                 // Either the bound was passed or the body broke off. What was kept may be a part,
                 // so it is dropped and the handler sees no body; the connection cannot carry
                 // another request.
                 if (!whole) {
                   in.body.reset();
                   limits.CloseAfterResponse(req.ssl);
                 }
                 limits.BodyRead(req.ssl);
                 // Answered after the reading, so a client that sends its whole body before
                 // listening still receives the 401.
                 if (!accepted) {
                   write(res, Reply::Fail(401, "Unauthorized"));
                   return;
                 }
               }
               write(res, dispatch(*r, in));
             });
  }
  // The library calls its logger once the answer has been written, which makes it the place to
  // mark the end of a request.
  srv.set_logger([&](const httplib::Request& req, const httplib::Response&) {
    limits.ResponseWritten(req.ssl);
  });

  const std::string host = opts_.Config.APIBind;
  int port = static_cast<int>(opts_.Config.APIPort);
  // A port out of range is not tried at all. For port 0 the system's choice replaces `port`; a
  // failed choice comes back negative and counts as not bound.
  const bool bound = (port < 0 || port > 65535) ? false
                     : port == 0                ? (port = srv.bind_to_any_port(host)) > 0
                                                : srv.bind_to_port(host, port);
  if (!bound) {
    // Names the configured port, because `port` may have been overwritten by a failed choice.
    return finish(base::Errorf("escoltant a {}: l'adreça no està disponible o el port ja és en ús",
                               joinHostPort(host, static_cast<int>(opts_.Config.APIPort))));
  }
  const std::string addr = joinHostPort(host, port);
  log_.Info("API local escoltant", {{"addr", addr}});

  // Not tied to `ctx`: the limits must still be watched during the grace period, after `ctx` has
  // ended.
  auto [watch_ctx, stop_watch] = base::WithCancel(base::Context::Background());
  std::jthread watcher([&limits, wctx = watch_ctx] {
    base::SetThreadName("api límits");
    limits.Run(wctx);
  });

  base::Mutex mu;
  base::CondVar cv;
  bool returned = false;
  bool served = false;
  // listen_after_bind blocks until the server stops, so it gets a thread of its own. That thread
  // uses locals of this method and is joined before the method returns.
  std::jthread listener([&] {
    base::SetThreadName("api escolta");
    bool ok = srv.listen_after_bind();
    base::MutexLock l(mu);
    served = ok;
    returned = true;
    cv.SignalAll();
  });
  // The server ignores a stop until it runs.
  for (;;) {
    {
      base::MutexLock l(mu);
      // `returned` ends the wait too: a server that failed at once would never be seen running.
      if (returned || srv.is_running()) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Announced only now, so whoever WaitListening releases can connect straight away.
  setListening(port);

  bool stopping = false;
  {
    // Registered before `mu` is taken here, because the callback takes it as well. The block ends
    // the registration once the wait is over.
    base::CancelRegistration on_stop = ctx.OnCancel([&] {
      base::MutexLock l(mu);
      stopping = true;
      cv.SignalAll();
    });
    base::MutexLock l(mu);
    // Wakes for either end: the context, or a listener that stopped by itself.
    cv.Wait(mu, [&]() REQUIRES(mu) { return stopping || returned; });
  }

  // Orderly stop: no new connections, idle ones closed at once, running requests get the grace
  // period, then they are cancelled and cut off.
  srv.stop();
  limits.CutIdle();
  bool done;
  {
    base::MutexLock l(mu);
    done = cv.WaitFor(mu, opts_.Times.ShutdownGrace, [&]() REQUIRES(mu) { return returned; });
  }
  if (!done) {
    // Ends the work that watches the request context, such as scans, actions and key checks.
    // Cutting the connections then frees workers held up by a client.
    cancel_requests_();
    limits.CutAll();
  }
  listener.join();
  // The watcher stops after the listener is joined, so the limits hold for the last requests too.
  stop_watch();
  watcher.join();
  // A stop that was asked for is no error, even if requests had to be cut off. Without one the
  // server ended by itself, and the caller is told.
  if (ctx.Done()) {
    return finish(Error());
  }
  (void)served;
  return finish(base::Errorf("l'API local a {} ha deixat de servir", addr));
}

}  // namespace corvane::api
