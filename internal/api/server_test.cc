// The local API over real HTTPS on loopback: the client trusts only the certificate the server
// generated (as the only root, with its public key pinned).
#include "internal/api/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/gateway/gateway.h"
#include "internal/platform/fake/fake_exec.h"
#include "internal/platform/fake/machineload.h"
#include "internal/platform/fake/process.h"
#include "internal/sender/sender.h"
#include "internal/testing/gateway_harness.h"
#include "internal/testing/https_client.h"
#include "internal/testing/testing.h"
#include "internal/testing/textlog.h"
#include "internal/yarascan/engine.h"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::HTTPSClient;
using testing::HTTPSResponse;

// The three keys come from three sources: kLocalKey from localkey/api_keys.json, kLegacyKey from
// config/api_keys.json and kGatewayKey from the configured api_key. They must stay distinct,
// because equal texts count once and the expected KeyCount of 3 would drop.
constexpr std::string_view kLocalKey = "local-key-0123456789abcdef";
constexpr std::string_view kLegacyKey = "legacy-key";
constexpr std::string_view kGatewayKey = "gateway-key";
// Compared byte for byte with the body of GET /status, so it must stay compact; the server is
// expected to pass the text through and add one line feed.
constexpr std::string_view kStatus = R"({"agent_id":"CRV-1","alerts":[]})";
// The marker, written as hexadecimal in the rule so the rule file itself does not match.
constexpr std::string_view kMarker = "API-TEST-MARKER";
// Saved as rules/test.yar for the engine. The meta values reappear in the scan results and in the
// detection lines of the YARA log, so a change here has to be repeated in those expectations.
constexpr std::string_view kRule = R"(rule Api_Test_Marker
{
    meta:
        severity = "critical"
        category = "test"
        description = "marca de prova"
    strings:
        $m = { 41 50 49 2D 54 45 53 54 2D 4D 41 52 4B 45 52 }
    condition:
        $m
}
)";

// With exceptions off, a malformed body yields a discarded value, so a comparison with the
// expected object fails as a normal test failure and not through a parse exception.
nlohmann::json parse(const HTTPSResponse& r) {
  return nlohmann::json::parse(r.Body, nullptr, /*allow_exceptions=*/false);
}

// A server on a free loopback port, with real actions, a real YARA engine and a temporary
// installation; time limits short enough to test.
// Whether a thread of this process is named `name` (the API names its task threads).
bool threadRunning(std::string_view name) {
  // With an error code the iterator does not throw when the directory cannot be opened; it then
  // equals the end iterator and the function returns false.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // Linux ends the name in comm with a line feed and cuts names to 15 characters. "api restart"
    // has 11, so an exact comparison works; a longer task name would never match.
    if (testing::ReadFile(task.path() / "comm") == std::string(name) + "\n") {
      return true;
    }
  }
  return false;
}

// Fixture that lays out an installation in a temporary directory, runs one server on its own
// thread and talks to it through an HTTPS client. A test adjusts options() if it needs to, calls
// start(), sends requests with get() and post(), and moves the fake clock to release delayed work.
// The server holds pointers to the logs, clock, load and actions kept here, so it has to be gone
// before they are.
class APITest : public ::testing::Test {
 protected:
  // The key files, agent.json and the rules must exist before a test builds a server: Server::New
  // reads the keys and options() compiles the rules. Tests that want other files change them after
  // this and before start().
  APITest() {
    testing::WriteFile(keyFile(), R"({"keys":[")" + std::string(kLocalKey) + R"("]})");
    // The second key is empty on purpose: the server must skip it, which the expected count of 3
    // keys checks.
    testing::WriteFile(legacyKeyFile(), R"({"keys":[")" + std::string(kLegacyKey) + R"(", ""]})");
    testing::WriteFile(configFile(), kConfig);
    testing::WriteFile(dir_ / "rules" / "test.yar", kRule);
    yara_log_.Init(dir_ / "logs", "host_test", clock_);
    detections_.Init(dir_ / "logs", "host_test", clock_);
    // The starting point for the processor share in /health. The health test later moves the
    // counters to 400 of 2000 and expects the share of the difference.
    load_.SetCPU(platform::CPUTimes{.Busy = 100, .Total = 1000});
    load_.SetMemory(42.5);
    actions_ =
        std::make_unique<actions::Handler>(logs_.logger(),
                                           actions::Options{.QuarantineDir = quarantineDir()},
                                           actions::Facilities{.FS = platform::RealFileSystem(),
                                                               .Runner = runner_,
                                                               .Processes = procs_,
                                                               .Clock = clock_,
                                                               .Detections = detections_});
  }
  ~APITest() override {
    // The server goes first, because a request still running could write to the logs closed below.
    stop();
    yara_log_.Close();
    detections_.Close();
  }

  // The key "unknown" shows that a rewrite keeps entries the server does not use. The array on one
  // line is a marker too: a rewrite spreads it over several lines, so equality with this text
  // proves that agent.json was not rewritten at all.
  static constexpr std::string_view kConfig =
      "{\n    \"api_key\": \"gateway-key\",\n    \"unknown\": [1, 2]\n}";

  // Both key files have the same name and differ in their directory; an error about a bad key file
  // gives only that name.
  std::filesystem::path keyFile() const { return dir_ / "localkey" / "api_keys.json"; }
  std::filesystem::path legacyKeyFile() const { return dir_ / "config" / "api_keys.json"; }
  std::filesystem::path configFile() const { return dir_ / "config" / "agent.json"; }
  std::filesystem::path certsDir() const { return dir_ / "certs"; }
  std::filesystem::path quarantineDir() const { return dir_ / "quarantine"; }
  // The host_test in the name is the one handed to yara_log_.Init in the constructor; the two must
  // agree.
  std::filesystem::path yaraLog() const { return dir_ / "logs" / "YARA_host_test.txt"; }

  // Compiles whatever is in the rules directory at the moment of the call, so each call of
  // options() gets an engine of its own.
  std::shared_ptr<yarascan::Scanner> engine() {
    auto lib = yarascan::Library::Init();
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns one.
    EXPECT_TRUE(lib.ok());
    auto s = yarascan::New(*lib, (dir_ / "rules").string(), logs_.logger());
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return std::move(*s);
  }

  // The default set-up, which tests change field by field before start(). VerifyKey and
  // UpdateCheck are empty, so keys are stored unverified and update checks answer 503. Restart and
  // Shutdown just count their calls. The time limits are short: 1 s for headers, 2 s for a request
  // and 300 ms of grace at a stop, which bounds how long the slow-client and stop tests take.
  Options options() {
    config::Config cfg;
    cfg.APIKey = std::string(kGatewayKey);
    // Port 0 lets the system pick a free port, so tests can run side by side; start() learns the
    // number from WaitListening.
    cfg.APIPort = 0;
    return Options{
        .Log = logs_.logger(),
        .Actions = actions_.get(),
        .Yara = engine(),
        .YaraLog = &yara_log_,
        .Clock = &clock_,
        .Load = &load_,
        .Hostname = "host-test",
        .Status = [] { return std::string(kStatus); },
        .VerifyKey = nullptr,
        .Restart = [this] { restarts_++; },
        .Shutdown = [this] { shutdowns_++; },
        .UpdateCheck = nullptr,
        .Config = cfg,
        .FS = &platform::RealFileSystem(),
        .ConfigFile = configFile(),
        .KeyFiles = {keyFile(), legacyKeyFile()},
        .Certificate = {.Dir = certsDir(), .Hostname = "host-test", .ReadGroup = ""},
        .Times = {.HeaderRead = 1s, .RequestRead = 2s, .ResponseWrite = 5s, .ShutdownGrace = 300ms},
    };
  }

  // Builds and runs a server; the client trusts the certificate it generated.
  void start(Options opts, KillFunc kill = nullptr) {
    // A failed ASSERT leaves start() but not the test that called it, and server_ stays null,
    // which stop() accepts.
    auto s = Server::New(std::move(opts));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    if (kill) {
      // The kill function has to be set before Run starts on the other thread, because SetKillFunc
      // stores it without a lock.
      server_->SetKillFunc(std::move(kill));
    }
    // Each start gets a fresh context; calling cancel_ is what makes Run return in stop().
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    // run_err_ is written on this thread and must not be read until the thread has been joined.
    runner_thread_ = std::jthread([this] { run_err_ = server_->Run(ctx_); });
    // Returns 0 when Run failed or ten seconds passed; the assertion below then prints the
    // captured log, which may hold the cause.
    port_ = server_->WaitListening(10s);
    ASSERT_GT(port_, 0) << logs_.All();
    // Made only once the server listens, because agent.crt is created by Run, not by New, and the
    // port is not known earlier.
    client_ = std::make_unique<HTTPSClient>(url(), certsDir() / "agent.crt");
  }
  void start() { start(options()); }

  // Stops the server; its Run must end without error.
  void stop() {
    // Makes a second call harmless: a test may call stop() itself and the destructor calls it
    // again. It also covers tests that never started a server.
    if (!server_) {
      return;
    }
    // The order matters: the cancel lets Run return, the join waits for that and makes run_err_
    // readable, and only then is the server destroyed. Joining without the cancel would wait for
    // ever.
    cancel_();
    runner_thread_.join();
    EXPECT_TRUE(run_err_.ok()) << run_err_.Message();
    server_.reset();
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Leaving the key out sends the accepted local key; nullopt asks the client for a request
  // without a key, which is not the same case as an empty one.
  HTTPSResponse get(std::string_view path, std::optional<std::string_view> key = kLocalKey) {
    return client_->Get(path, key ? std::optional<std::string>(*key) : std::nullopt);
  }
  HTTPSResponse post(std::string_view path,
                     std::string body,
                     std::optional<std::string_view> key = kLocalKey) {
    return client_->Post(
        path, std::move(body), key ? std::optional<std::string>(*key) : std::nullopt);
  }

  // An error answer's object, with <, > and & escaped as in every answer.
  static std::string errorJSON(std::string_view text) {
    // The kill route's text "cal pid (>0) i image" is a case where the escaping matters: its >
    // does not appear literally in the answer.
    return base::json::Dump(nlohmann::json{{"error", text}}, {.EscapeHTML = true});
  }
  // The body of a JSON answer: the object and one line feed.
  static std::string answer(std::string_view object) { return std::string(object) + "\n"; }

  // Members are destroyed in reverse order, so the directory goes last, after the logs and the
  // actions that work inside it. Keep it first.
  testing::TempDir dir_;
  testing::LogCapture logs_;
  // Time stands still unless a test calls Advance. Scans therefore take exactly 0s in the log, and
  // a scheduled restart or stop waits until the test releases it.
  testing::FakeClock clock_{base::Time(std::chrono::seconds(1'767'225'600))};
  platform::fake::MachineLoad load_;
  platform::fake::FakeCommandRunner runner_;
  platform::fake::Processes procs_;
  yaralog::Log yara_log_;
  detlog::Log detections_;
  std::unique_ptr<actions::Handler> actions_;
  // Atomic because the server calls the restart and shutdown functions on its task threads while
  // the test polls the counts.
  std::atomic<int> restarts_{0};
  std::atomic<int> shutdowns_{0};

  std::unique_ptr<Server> server_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  // Declared after server_, so it is destroyed, and thereby joined, before the server that its Run
  // call uses.
  std::jthread runner_thread_;
  base::Error run_err_;
  int port_ = 0;
  std::unique_ptr<HTTPSClient> client_;
};

// ---------------------------------------------------------------------------------------------
// Keys and routing.

TEST_F(APITest, HealthAnswersWithoutAKeyAndNothingElseDoes) {
  start();
  // Set after start, when the server already has its first reading. The expected 30.0 is the share
  // since then: (400 - 100) of (2000 - 1000). Counting from zero would give 400 of 2000, which is
  // 20.
  load_.SetCPU(platform::CPUTimes{.Busy = 400, .Total = 2000});
  HTTPSResponse health = get("/health", std::nullopt);
  EXPECT_EQ(health.Status, 200) << health.Error;
  EXPECT_EQ(health.Headers["content-type"], "application/json");
  EXPECT_EQ(
      parse(health),
      nlohmann::json({{"cpu", 30.0}, {"hostname", "host-test"}, {"mem", 42.5}, {"status", "ok"}}));
  // The object ends with exactly one line feed; a body that ended right at the brace would fail
  // here.
  EXPECT_TRUE(health.Body.ends_with("}\n"));

  struct Route {
    std::string method;
    std::string path;
  };
  // Lists the routes that need a key, with HEAD next to GET for /status. A new keyed route belongs
  // here, otherwise nothing in this test notices when its key check is missing.
  const Route keyed[] = {
      {"GET", "/status"},
      {"HEAD", "/status"},
      {"POST", "/actions"},
      {"POST", "/yara/scan"},
      {"POST", "/yara/mode"},
      {"POST", "/config/apikey"},
      {"POST", "/shutdown"},
      {"POST", "/update/check"},
      {"POST", "/update/enable"},
      {"POST", "/sysmon/enable"},
      {"POST", "/containment/kill"},
      {"POST", "/containment/enable"},
      {"GET", "/quarantine/list"},
      {"POST", "/quarantine/restore"},
  };
  for (const Route& r : keyed) {
    // No header, an empty key, a wrong one, and the right key in capitals, which must fail because
    // keys are compared with their case.
    for (std::optional<std::string> key :
         {std::optional<std::string>(),
          std::optional<std::string>(""),
          std::optional<std::string>("wrong"),
          std::optional<std::string>("LOCAL-KEY-0123456789ABCDEF")}) {
      SCOPED_TRACE(r.method + " " + r.path + " key=" + key.value_or("<none>"));
      std::vector<std::string> headers;
      if (key) {
        headers.push_back("X-ZOZE-API-Key: " + *key);
      }
      std::optional<std::string> body;
      if (r.method == "POST") {
        // Holds usable fields for several routes at once: if the key check let a request through,
        // the mode, switch, key and kill routes would have something to act on and the checks at
        // the end would show it.
        body = R"({"mode":"off","enabled":true,"key":"x","pid":1,"image":"a","hash":"h"})";
      }
      HTTPSResponse res = client_->Do(r.method, r.path, body, headers);
      EXPECT_EQ(res.Status, 401) << res.Error;
      // An answer to HEAD carries no body, so only its status can be compared.
      if (r.method != "HEAD") {
        EXPECT_EQ(res.Body, answer(R"({"error":"Unauthorized"})"));
      }
    }
  }
  // Byte equality with kConfig covers the whole loop: one accepted request to a configuration
  // route would have reformatted the file.
  EXPECT_EQ(testing::ReadFile(configFile()), kConfig) << "nothing was written";
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(shutdowns_, 0);
}

TEST_F(APITest, KeysOfBothFilesAndTheConfiguredGatewayKeyAreAccepted) {
  start();
  // One key from the local file, one from the legacy file and the api_key of the options.
  EXPECT_EQ(server_->KeyCount(), 3u) << "the empty key of the legacy file does not count";
  for (std::string_view key : {kLocalKey, kLegacyKey, kGatewayKey}) {
    HTTPSResponse res = get("/status", key);
    EXPECT_EQ(res.Status, 200) << key;
    EXPECT_EQ(res.Body, answer(kStatus));
  }
  // Exact texts only.
  for (std::string_view key : {"local-key-0123456789abcdeF", "local-key-0123456789abcde", ""}) {
    EXPECT_EQ(get("/status", key).Status, 401) << key;
  }
  // HEAD passes the same key check as GET and gets the same status, without the body.
  HTTPSResponse head = client_->Do("HEAD", "/status", std::nullopt, {"X-ZOZE-API-Key: legacy-key"});
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
}

TEST_F(APITest, WithoutAnyKeyOnlyHealthIsServed) {
  // All three sources have to be emptied before the server is built, since New reads the files
  // once; the configured key would otherwise still open the routes.
  std::filesystem::remove(keyFile());
  std::filesystem::remove(legacyKeyFile());
  Options o = options();
  o.Config.APIKey.clear();
  start(std::move(o));
  EXPECT_EQ(server_->KeyCount(), 0u);
  EXPECT_EQ(logs_.Count({"level=WARN",
                         "cap clau d'API carregada: l'API local només servirà /health",
                         "component=api"}),
            1u);
  EXPECT_EQ(get("/health", std::nullopt).Status, 200);
  // An empty key must not match an empty set of keys: with nothing loaded, the answer is still
  // 401.
  EXPECT_EQ(get("/status", "").Status, 401);
  EXPECT_EQ(get("/status", std::nullopt).Status, 401);
}

TEST_F(APITest, AKeyFileThatIsNotOneStopsTheServerFromBeingBuilt) {
  struct Case {
    std::string content;
    std::string cause;
  };
  // An empty file, a key that is not text, a list at the top level, and a text where the list
  // should be. Each can be read but does not have the form of a key file.
  const Case cases[] = {
      {"", ""},
      {"{\"keys\": [1]}", ""},
      {"[\"k\"]", ""},
      {"{\"keys\": \"k\"}", ""},
  };
  for (const Case& c : cases) {
    testing::WriteFile(legacyKeyFile(), c.content);
    auto s = Server::New(options());
    ASSERT_FALSE(s.ok()) << c.content;
    // The local key file is intact in each round, so the error can only come from the legacy file.
    EXPECT_TRUE(s.error().Message().starts_with("api_keys.json invàlid: ")) << s.error().Message();
  }
  // One that cannot be read is skipped.
  std::filesystem::remove(legacyKeyFile());
  // A directory in the file's place cannot be read as a file even by root, whereas removed
  // permissions would not stop a test run as root.
  std::filesystem::create_directories(legacyKeyFile());
  auto s = Server::New(options());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The local key and the configured one remain; the unreadable legacy file costs only its own
  // key.
  EXPECT_EQ((*s)->KeyCount(), 2u);
}

TEST_F(APITest, RoutingComesBeforeTheKey) {
  start();
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string allow;
  };
  // "/status/" is a path of its own and not another spelling of "/status". GET routes take HEAD as
  // well, as the Allow value says, while POST routes refuse it.
  const Case cases[] = {
      {"GET", "/nope", 404, ""},
      {"POST", "/status/", 404, ""},
      {"GET", "/", 404, ""},
      {"POST", "/health", 405, "GET, HEAD"},
      {"DELETE", "/status", 405, "GET, HEAD"},
      {"GET", "/actions", 405, "POST"},
      {"PUT", "/yara/mode", 405, "POST"},
      {"HEAD", "/shutdown", 405, "POST"},
  };
  for (const Case& c : cases) {
    // The same answer with and without a key shows that the key plays no part here. If it were
    // checked first, the round without one would give 401.
    for (bool with_key : {false, true}) {
      SCOPED_TRACE(c.method + " " + c.path);
      std::vector<std::string> headers;
      if (with_key) {
        headers.push_back("X-ZOZE-API-Key: " + std::string(kLocalKey));
      }
      HTTPSResponse res = client_->Do(c.method, c.path, std::nullopt, headers);
      EXPECT_EQ(res.Status, c.status);
      EXPECT_EQ(res.Headers["allow"], c.allow);
      if (c.method != "HEAD") {
        // These two answers are plain text, unlike the JSON errors that the handlers give.
        EXPECT_EQ(res.Body, c.status == 404 ? "404 page not found\n" : "Method Not Allowed\n");
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Every route's errors, and nothing written by any of them.

TEST_F(APITest, ErrorTextsOfEveryRoute) {
  // Shutdown is removed to get its 501; UpdateCheck is already empty in options(), which gives the
  // 503.
  Options o = options();
  o.Shutdown = nullptr;
  // The kill route needs a function here: without one a well-formed request ends in 503, and the
  // checks on its body could not be told apart from that.
  start(std::move(o), [](int32_t, const std::string&, const std::string&) {
    return KillOutcome{.Killed = false, .Detail = "no"};
  });
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"/actions", "{", 400, "cos JSON invàlid"},
      {"/actions", R"({"action_type": 5})", 400, "cos JSON invàlid"},
      {"/actions", R"({"target": "x"})", 400, "falta action_type"},
      {"/actions", "", 400, "cos JSON invàlid"},
      {"/yara/scan", "{", 400, "ruta invàlida"},
      {"/yara/scan", R"({"path": ""})", 400, "ruta invàlida"},
      {"/yara/scan", R"({"path": 7})", 400, "ruta invàlida"},
      {"/yara/scan", R"({"path": "/tmp\u0000/x"})", 400, "ruta invàlida"},
      {"/yara/scan", R"({"path": "relative/file.exe"})", 400, "la ruta ha de ser absoluta"},
      {"/yara/scan", R"({"path": "C:\\Users\\x.exe"})", 400, "la ruta ha de ser absoluta"},
      {"/yara/scan", R"({"path": "/no/such/file.exe"})", 400, "ruta inexistent"},
      {"/yara/mode", "{", 400, "cos invàlid"},
      {"/yara/mode", R"({"mode": 1})", 400, "cos invàlid"},
      {"/yara/mode", R"({"mode": "fast"})", 400, "mode invàlid (valors: \"\", local, off, remote)"},
      {"/yara/mode", R"({"mode": "OFF"})", 400, "mode invàlid (valors: \"\", local, off, remote)"},
      {"/config/apikey", "[]", 400, "cos invàlid"},
      {"/config/apikey", R"({"key": 1})", 400, "cos invàlid"},
      {"/config/apikey", R"({"key": "k", "force": "yes"})", 400, "cos invàlid"},
      {"/config/apikey", R"({"key": " \t "})", 400, "la clau no pot ser buida"},
      {"/config/apikey", R"({})", 400, "la clau no pot ser buida"},
      {"/update/enable", "{", 400, "cos invàlid"},
      {"/sysmon/enable", R"({"enabled": "true"})", 400, "cos invàlid"},
      {"/containment/enable", R"({"enabled": 1})", 400, "cos invàlid"},
      {"/containment/kill", "{", 400, "cos JSON invàlid"},
      {"/containment/kill", R"({"pid": "12", "image": "a.exe"})", 400, "cos JSON invàlid"},
      {"/containment/kill", R"({"pid": 1.5, "image": "a.exe"})", 400, "cos JSON invàlid"},
      {"/containment/kill", R"({"pid": 4294967296, "image": "a.exe"})", 400, "cos JSON invàlid"},
      {"/containment/kill", R"({"pid": 1e999, "image": "a.exe"})", 400, "cos JSON invàlid"},
      {"/containment/kill", R"({"pid": 0, "image": "a.exe"})", 400, "cal pid (>0) i image"},
      {"/containment/kill", R"({"pid": -4, "image": "a.exe"})", 400, "cal pid (>0) i image"},
      {"/containment/kill", R"({"pid": 12})", 400, "cal pid (>0) i image"},
      {"/quarantine/restore", "{", 400, "cos JSON invàlid"},
      {"/quarantine/restore", R"({"hash": ""})", 400, "cal indicar 'hash'"},
      {"/shutdown", "", 501, "aturada no disponible en aquesta plataforma"},
      {"/update/check", "", 503, "l'auto-actualització està desactivada en aquest agent"},
  };
  // One server answers the whole list in turn, so each case also shows that the error before it
  // left the server working.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    HTTPSResponse res = post(c.path, c.body);
    EXPECT_EQ(res.Status, c.status) << res.Error;
    EXPECT_EQ(res.Headers["content-type"], "application/json");
    EXPECT_EQ(res.Body, answer(errorJSON(c.error)));
  }
  // Several bodies above go to routes that rewrite agent.json, so the check has to happen before
  // writing, not after.
  EXPECT_EQ(testing::ReadFile(configFile()), kConfig) << "nothing was written";
  EXPECT_EQ(restarts_, 0);
  EXPECT_TRUE(runner_.Commands().empty()) << "no action ran";
}

TEST_F(APITest, KillWithoutContainmentIsUnavailable) {
  start();
  // The body is well formed, so the missing kill function is the sole reason left for the 503.
  HTTPSResponse res = post("/containment/kill", R"({"pid": 12, "image": "a.exe"})");
  EXPECT_EQ(res.Status, 503);
  EXPECT_EQ(res.Body, answer(R"({"error":"contenció no disponible"})"));
}

TEST_F(APITest, BodiesOverTheLimitAreRefusedAndWriteNothing) {
  bool killed = false;
  // The function records a call instead of refusing the route: if the oversized body were
  // accepted, the flag would show it.
  start(options(), [&](int32_t, const std::string&, const std::string&) {
    killed = true;
    return KillOutcome{};
  });
  struct Case {
    std::string path;
    std::string valid;  // accepted at the limit
    size_t limit;
    std::string error;
  };
  // The expected texts are those for a body that does not parse. For /yara/scan this tells the two
  // cases apart: an accepted "relative" would be answered with "la ruta ha de ser absoluta".
  const Case cases[] = {
      {"/actions",
       R"({"action_type":"block_ip","target":"10.0.0.5"})",
       64 * 1024,
       "cos JSON invàlid"},
      {"/yara/scan", R"({"path":"relative"})", 8 * 1024, "ruta invàlida"},
      {"/yara/mode", R"({"mode":"off"})", 1024, "cos invàlid"},
      {"/config/apikey", R"({"key":"new-key"})", 4 * 1024, "cos invàlid"},
      {"/update/enable", R"({"enabled":true})", 1024, "cos invàlid"},
      {"/sysmon/enable", R"({"enabled":true})", 1024, "cos invàlid"},
      {"/containment/enable", R"({"enabled":true})", 1024, "cos invàlid"},
      {"/containment/kill", R"({"pid":1,"image":"a.exe"})", 8 * 1024, "cos JSON invàlid"},
      {"/quarantine/restore", R"({"hash":"ab"})", 4 * 1024, "cos JSON invàlid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Pads valid JSON with spaces to one byte over the limit. JSON allows trailing spaces, so the
    // length is the only reason to refuse. For /yara/mode: 14 bytes plus 1024 + 1 - 14 = 1011
    // spaces make 1025.
    std::string over = c.valid + std::string(c.limit + 1 - c.valid.size(), ' ');
    HTTPSResponse res = post(c.path, over);
    EXPECT_EQ(res.Status, 400) << res.Error;
    EXPECT_EQ(res.Body, answer(errorJSON(c.error)));
  }
  EXPECT_EQ(testing::ReadFile(configFile()), kConfig);
  EXPECT_TRUE(runner_.Commands().empty());
  EXPECT_FALSE(killed);

  // Far beyond: the connection ends, and the server goes on serving.
  HTTPSResponse huge = post("/actions", std::string(8 * 1024 * 1024, ' '));
  if (huge.Status != 0) {
    EXPECT_EQ(huge.Status, 400);
  }
  // A new client with a connection of its own, since the old connection may have been closed in
  // the middle of the large request.
  HTTPSClient fresh(url(), certsDir() / "agent.crt");
  EXPECT_EQ(fresh.Get("/health").Status, 200);

  // Exactly at the limit is accepted.
  std::string at = std::string(R"({"mode":"off"})");
  // 14 bytes of JSON and 1010 spaces, exactly 1024. This request does rewrite agent.json, so it
  // has to come after the check that the file is unchanged.
  at.resize(1024, ' ');
  EXPECT_EQ(post("/yara/mode", at).Status, 200);
}

// ---------------------------------------------------------------------------------------------
// The routes' work.

TEST_F(APITest, ActionsRunThroughTheHandler) {
  start();
  HTTPSResponse ok =
      post("/actions", R"({"action_type":"block_ip","target":"10.0.0.5","extra":1})");
  EXPECT_EQ(ok.Status, 200) << ok.Body;
  // Compared as text to fix the key order too: status comes first, where sorting by name would put
  // action first. The unknown field "extra" in the request is ignored.
  EXPECT_EQ(ok.Body, answer(R"({"status":"ok","action":"block_ip","target":"10.0.0.5"})"));
  EXPECT_FALSE(runner_.Commands().empty());

  HTTPSResponse bad = post("/actions", R"({"action_type":"block_ip","target":"not an address"})");
  // 422 means the request was well formed but the action itself failed; a body that cannot be used
  // gets 400.
  EXPECT_EQ(bad.Status, 422);
  // ordered_json keeps the keys in the order of the text. Plain json sorts them, so the check on
  // the first key would test the parser and not the answer.
  auto result = nlohmann::ordered_json::parse(bad.Body);
  EXPECT_EQ(result["status"], "error");
  EXPECT_EQ(result.begin().key(), "status") << "the result keeps its own key order";
}

TEST_F(APITest, YaraScanOfAFileAndOfADirectory) {
  start();
  // A directory apart from the installation, so that the directory scan meets just the three files
  // written here and not the rules or the logs.
  testing::TempDir scan;
  const auto marked = scan / "dropper.exe";
  // 11 bytes before the marker, 15 of marker and 5 after it: 31 in all, the size expected in the
  // log line below.
  testing::WriteFile(marked, "MZ padding " + std::string(kMarker) + " more");
  testing::WriteFile(scan / "clean.exe", "MZ nothing here");
  testing::WriteFile(scan / "notes.txt", std::string(kMarker));  // not a candidate

  HTTPSResponse file = post("/yara/scan", nlohmann::json{{"path", marked.string()}}.dump());
  ASSERT_EQ(file.Status, 200) << file.Body;
  nlohmann::json j = parse(file);
  EXPECT_EQ(j["count"], 1);
  ASSERT_EQ(j["results"].size(), 1u);
  EXPECT_EQ(j["results"][0]["rule"], "Api_Test_Marker");
  EXPECT_EQ(j["results"][0]["namespace"], "test");
  EXPECT_EQ(j["results"][0]["filepath"], marked.string());
  EXPECT_EQ(j["results"][0]["meta"]["severity"], "critical");
  EXPECT_TRUE(file.Body.starts_with("{\"count\":1,\"results\":[")) << file.Body;

  HTTPSResponse dir = post("/yara/scan", nlohmann::json{{"path", scan.path().string()}}.dump());
  ASSERT_EQ(dir.Status, 200) << dir.Body;
  // One match from three files: clean.exe lacks the marker, and notes.txt has it but is not
  // scanned. A count of 2 would mean that the choice of files changed.
  EXPECT_EQ(parse(dir)["count"], 1);

  HTTPSResponse clean =
      post("/yara/scan", nlohmann::json{{"path", (scan / "clean.exe").string()}}.dump());
  // No match gives an empty list and not null, so a client can go through the results without a
  // special case.
  EXPECT_EQ(clean.Body, answer(R"({"count":0,"results":[]})"));

  // Closed before reading, so that the lines are in the file. The destructor closes the log again,
  // so Close has to accept a second call.
  yara_log_.Close();
  // One line per request, in the order sent. A directory is logged with 0 B and its own origin
  // text, and the times are 0s because the fake clock does not move.
  EXPECT_THAT(
      testing::TextLogEntries(yaraLog(), "ESCANEIG"),
      ElementsAre(marked.string() + " (" + std::to_string(11 + kMarker.size() + 5) +
                      " B) -> 1 COINCIDÈNCIES [api:manual, 0s]",
                  scan.path().string() + " (0 B) -> 1 COINCIDÈNCIES [api:manual(directori), 0s]",
                  (scan / "clean.exe").string() + " (15 B) -> NET [api:manual, 0s]"));
  // The same three lines appear twice because the marked file was found by the file scan and again
  // by the directory scan; the scan of clean.exe adds none.
  EXPECT_THAT(testing::TextLogEntries(yaraLog(), "DETECCIÓ"),
              ElementsAre(marked.string() + " [origen: fitxer]",
                          "  regla=Api_Test_Marker espai=test severitat=critical categoria=test",
                          "  descripció=marca de prova",
                          marked.string() + " [origen: fitxer]",
                          "  regla=Api_Test_Marker espai=test severitat=critical categoria=test",
                          "  descripció=marca de prova"));
}

TEST_F(APITest, AFailedScanIsLoggedAndAnswered500) {
  Options o = options();
  // A scanner whose scans fail with the given cause, which lets the test reach the error path with
  // sound rules on disk.
  o.Yara = yarascan::NewUnavailable(base::Error("cap regla"));
  start(std::move(o));
  // The file has to exist: a missing path is answered 400 before the scanner is asked.
  testing::WriteFile(dir_ / "x.exe", "x");
  HTTPSResponse res =
      post("/yara/scan", nlohmann::json{{"path", (dir_ / "x.exe").string()}}.dump());
  EXPECT_EQ(res.Status, 500);
  EXPECT_EQ(res.Body, answer(R"({"error":"motor YARA no disponible: cap regla"})"));
  yara_log_.Close();
  // A failed scan still leaves its line, with the error in place of the size, the outcome and the
  // duration.
  EXPECT_THAT(testing::TextLogEntries(yaraLog(), "ESCANEIG"),
              ElementsAre((dir_ / "x.exe").string() +
                          " -> ERROR: motor YARA no disponible: cap regla [api:manual]"));
}

// The configuration routes write agent.json (other keys kept) and end the run for a restart.
TEST_F(APITest, ModeAndSwitchesWriteTheConfigurationAndRestart) {
  start();
  HTTPSResponse mode = post("/yara/mode", R"({"mode":"off"})");
  EXPECT_EQ(mode.Status, 200);
  EXPECT_EQ(mode.Body, answer(R"({"mode":"off","restarting":true,"status":"ok"})"));
  // Fixes the form of a rewrite: indentation by four spaces, the existing keys in their old order,
  // the new key at the end and no final line feed.
  EXPECT_EQ(testing::ReadFile(configFile()),
            "{\n    \"api_key\": \"gateway-key\",\n    \"unknown\": [\n        1,\n        2\n"
            "    ],\n    \"yara_mode\": \"off\"\n}");
  EXPECT_EQ(logs_.Count({"level=INFO",
                         "msg=\"yara_mode actualitzat; l'agent es reiniciarà per aplicar-ho\"",
                         "component=api",
                         "mode=off"}),
            1u);
  // The restart comes 1.5 s later, on a task of its own.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(1499ms);
  EXPECT_EQ(restarts_, 0);
  clock_.Advance(1ms);
  // The restart task counts as running until its thread ends, and a change made before then is
  // left to it: each change below waits for the task before to be over.
  auto restarted = [&](int n) { return restarts_ == n && !threadRunning("api restart"); };
  ASSERT_TRUE(testing::WaitFor([&] { return restarted(1); }));
  // Polled, because the task writes this line on its own thread.
  ASSERT_TRUE(testing::WaitFor([&] {
    return logs_.Count({"msg=\"reiniciant l'agent per aplicar la configuració nova\""}) == 1;
  }));

  // An empty mode is a valid value: it is stored as an empty text, and the key is not removed from
  // the file.
  HTTPSResponse empty = post("/yara/mode", R"({"mode":""})");
  EXPECT_EQ(empty.Body, answer(R"({"mode":"","restarting":true,"status":"ok"})"));
  auto cfg = nlohmann::json::parse(testing::ReadFile(configFile()));
  EXPECT_EQ(cfg["yara_mode"], "");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(1500ms);
  ASSERT_TRUE(testing::WaitFor([&] { return restarted(2); }));

  struct Switch {
    std::string path;
    std::string key;
    std::string warning;
    std::string value_key;
  };
  // Each row pairs a route with the agent.json key it sets, the warning it logs and the field that
  // carries the new value in that line. The field is "activat" for Sysmon and "activada" for the
  // other two.
  const Switch switches[] = {
      {"/update/enable",
       "self_update_enabled",
       "auto-actualització canviada des de la safata",
       "activada"},
      {"/sysmon/enable",
       "sysmon_deploy",
       "desplegament de Sysmon canviat des de la safata",
       "activat"},
      {"/containment/enable",
       "autonomous_containment",
       "contenció autònoma canviada des de la safata",
       "activada"},
  };
  // The two mode changes above have already caused two restarts; each of the six switch requests
  // adds one, for eight at the end.
  int expected = 2;
  for (const Switch& s : switches) {
    // "{}" leaves "enabled" out, which counts as false: an empty object turns the feature off and
    // is not an error.
    for (auto [body, value] : {std::pair{R"({"enabled":true})", true}, std::pair{"{}", false}}) {
      SCOPED_TRACE(s.path + " " + body);
      HTTPSResponse res = post(s.path, body);
      EXPECT_EQ(res.Status, 200);
      EXPECT_EQ(res.Body,
                answer(std::string(R"({"enabled":)") + (value ? "true" : "false") +
                       R"(,"status":"desat; el servei es reinicia per aplicar-ho"})"));
      EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(configFile()))[s.key], value);
      EXPECT_EQ(logs_.Count({"level=WARN",
                             "msg=\"" + s.warning + "\"",
                             s.value_key + "=" + (value ? "true" : "false")}),
                1u);
      // Switches restart after 500 ms, not 1.5 s. As before, the task must be asleep before the
      // clock moves.
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      clock_.Advance(500ms);
      ASSERT_TRUE(testing::WaitFor([&] { return restarted(expected + 1); }));
      expected++;
    }
  }
  EXPECT_EQ(logs_.Count({"msg=\"reiniciant l'agent per aplicar la configuració nova\""}), 2u)
      << "the switches restart without a message";
}

TEST_F(APITest, ConfigurationWritesThatFailAnswer500AndDoNotRestart) {
  start();
  // Removed after the start. The routes read agent.json anew for each change and must report that
  // it is missing, not create a file with a single key in it.
  std::filesystem::remove(configFile());
  for (std::string path : {"/yara/mode", "/update/enable"}) {
    // One body serves both routes; each takes its own field and ignores the other.
    HTTPSResponse res = post(path, R"({"mode":"off","enabled":true})");
    EXPECT_EQ(res.Status, 500);
    EXPECT_TRUE(
        parse(res)["error"].get<std::string>().starts_with("llegint " + configFile().string()))
        << res.Body;
  }
  // Counted once for two failures: only the mode route logs this text, and the switch route
  // reports through its answer.
  EXPECT_EQ(logs_.Count({"level=ERROR", "msg=\"no s'ha pogut desar yara_mode\""}), 1u);
  EXPECT_FALSE(std::filesystem::exists(configFile()));
  EXPECT_EQ(restarts_, 0);
}

TEST_F(APITest, WithoutARestartFunctionTheAnswerSaysSo) {
  Options o = options();
  // The change is still saved and answered 200; "restarting":false tells the client that it takes
  // effect at the next start.
  o.Restart = nullptr;
  start(std::move(o));
  EXPECT_EQ(post("/yara/mode", R"({"mode":"local"})").Body,
            answer(R"({"mode":"local","restarting":false,"status":"ok"})"));
}

// The gateway key is checked with the real gateway before it is stored, unless forced.
TEST_F(APITest, NewGatewayKeyIsVerifiedWithTheGateway) {
  testing::TestGateway gw(testing::GatewayOptions{.Keys = {"good-key"}});
  config::Config scfg;
  scfg.TLSCACert = "insecure";
  scfg.MaxRetries = 1;
  // The test gateway is the one endpoint given, so the verification goes there and nowhere else.
  auto selector = gateway::NewSelector(
      {.Fallback = {gateway::Endpoint{"127.0.0.1", gw.Port(), 0, 0}}, .Logger = logs_.logger()},
      clock_);
  sender::Sender snd(scfg, "agent-1", selector, logs_.logger(), clock_);
  Options o = options();
  o.VerifyKey = [&snd](const base::Context& ctx, std::string_view key) {
    return snd.VerifyAPIKey(ctx, key);
  };
  start(std::move(o));

  // A refused key is not stored. can_force tells the client that repeating the request with
  // "force" will store it anyway.
  HTTPSResponse refused = post("/config/apikey", R"({"key":"bad-key"})");
  EXPECT_EQ(refused.Status, 400);
  EXPECT_EQ(
      refused.Body,
      answer(R"({"can_force":true,"error":"el Gateway ha rebutjat la clau","verified":false})"));
  EXPECT_EQ(testing::ReadFile(configFile()), kConfig);

  // Force does not skip the check: the gateway is still asked and its refusal lands in the
  // warning, but the key is stored. "verified" therefore stays false.
  HTTPSResponse forced = post("/config/apikey", R"({"key":"bad-key","force":true})");
  EXPECT_EQ(forced.Status, 200);
  EXPECT_EQ(forced.Body, answer(R"({"restarting":true,"status":"ok","verified":false})"));
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(configFile()))["api_key"], "bad-key");
  EXPECT_EQ(logs_.Count({"level=WARN",
                         "msg=\"clau API desada sense verificar (force)\"",
                         "err=\"el Gateway ha rebutjat la clau\""}),
            1u);

  // The \n is a JSON escape and arrives as a line feed. Spaces and line feeds around the key are
  // removed before both the check and the write: the gateway knows just "good-key", and that is
  // what the file holds.
  HTTPSResponse good = post("/config/apikey", R"({"key":"  good-key\n"})");
  EXPECT_EQ(good.Body, answer(R"({"restarting":true,"status":"ok","verified":true})"));
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(configFile()))["api_key"], "good-key");
  EXPECT_EQ(logs_.Count({"msg=\"clau API actualitzada; l'agent es reiniciarà per aplicar-la\"",
                         "verified=true"}),
            1u);
  EXPECT_EQ(logs_.All().find("good-key"), std::string::npos) << "the key is never logged";
}

TEST_F(APITest, QuarantineListAndRestore) {
  start();
  // null means that there is no quarantine directory yet, and the empty list two lines below that
  // it exists with nothing in it. Clients have to accept both.
  EXPECT_EQ(get("/quarantine/list").Body, answer(R"({"items":null})"));
  std::filesystem::create_directories(quarantineDir());
  EXPECT_EQ(get("/quarantine/list").Body, answer(R"({"items":[]})"));

  testing::TempDir user;
  const auto file = user / "invoice.exe";
  testing::WriteFile(file, "payload");
  // Fills the quarantine through the same handler the server uses, without a request, so the list
  // route is tested on an entry it did not create itself.
  actions::Result q = actions_->Execute({}, "quarantine_file", file.string(), "", "Rule_X");
  ASSERT_TRUE(q.ok()) << q.Message;
  HTTPSResponse list = get("/quarantine/list");
  ASSERT_EQ(list.Status, 200);
  // Parsed in text order because the order of each item's keys is checked below.
  nlohmann::ordered_json items = nlohmann::ordered_json::parse(list.Body)["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["original_path"], file.string());
  EXPECT_EQ(items[0]["rule"], "Rule_X");
  std::vector<std::string> keys;
  for (auto it = items[0].begin(); it != items[0].end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_THAT(keys, ElementsAre("original_path", "sha256", "rule", "quarantined_at"));

  std::string hash = items[0]["sha256"];
  HTTPSResponse restored = post("/quarantine/restore", R"({"hash":")" + hash + R"("})");
  EXPECT_EQ(restored.Status, 200) << restored.Body;
  EXPECT_EQ(parse(restored)["status"], "ok");
  EXPECT_EQ(testing::ReadFile(file), "payload");
  // The first restore took the entry out of the quarantine, so the same hash now fails with 422
  // and not with a second copy.
  HTTPSResponse again = post("/quarantine/restore", R"({"hash":")" + hash + R"("})");
  EXPECT_EQ(again.Status, 422);
  EXPECT_EQ(parse(again)["status"], "error");
}

TEST_F(APITest, ManualKillGoesToTheKillFunction) {
  // Written on the server's worker, read here after the answer: the socket orders the two, but
  // ThreadSanitizer does not see that, so the list has a lock.
  base::Mutex mu;
  // Filled by the server's threads; reading it under the same lock at the end completes the
  // pairing.
  std::vector<std::tuple<int32_t, std::string, std::string>> calls;
  start(options(), [&](int32_t pid, const std::string& image, const std::string& reason) {
    base::MutexLock lock(mu);
    calls.emplace_back(pid, image, reason);
    return pid == 4242 ? KillOutcome{true, "procés mort"}
                       : KillOutcome{false, "contenció autònoma desactivada"};
  });
  // The doubled backslashes are JSON escapes, so the kill function gets single ones. The reason is
  // left out, and the default text "contenció manual via API" must take its place.
  HTTPSResponse killed = post("/containment/kill", R"({"pid":4242,"image":"C:\\x\\dump.exe"})");
  EXPECT_EQ(killed.Status, 200);
  EXPECT_EQ(killed.Body, answer(R"({"detail":"procés mort","killed":true})"));
  HTTPSResponse refused =
      post("/containment/kill", R"({"pid":7,"image":"a.exe","reason":"prova"})");
  // A kill that did not happen is 422, with the function's own detail passed on to the client.
  EXPECT_EQ(refused.Status, 422);
  EXPECT_EQ(refused.Body, answer(R"({"detail":"contenció autònoma desactivada","killed":false})"));
  base::MutexLock lock(mu);
  EXPECT_THAT(calls,
              ElementsAre(std::tuple{4242, "C:\\x\\dump.exe", "contenció manual via API"},
                          std::tuple{7, "a.exe", "prova"}));
}

TEST_F(APITest, ShutdownIsAnsweredThenRequested) {
  start();
  HTTPSResponse res = post("/shutdown", "");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, answer(R"({"status":"ok","stopping":true})"));
  // The second request comes while the first one's task still waits on the clock. It is answered
  // and logged as well, but a task of the same kind is running, so no second one starts.
  EXPECT_EQ(post("/shutdown", "").Status, 200);
  EXPECT_EQ(logs_.Count({"level=WARN",
                         "msg=\"s'ha demanat l'aturada completa de Corvane des de l'API local\""}),
            2u);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(1500ms);
  ASSERT_TRUE(testing::WaitFor([&] { return shutdowns_ == 1; }));
  // Stopping joins the server's tasks, so after this line no late shutdown can arrive and the
  // count is final.
  stop();
  EXPECT_EQ(shutdowns_, 1) << "two requests close together stop the agent once";
}

TEST_F(APITest, UpdateCheckRunsOnItsOwnTaskToItsOwnDeadline) {
  std::atomic<bool> ran{false};
  // Written on the update task before it returns its error. The test reads it only after the
  // failure has been logged, which happens later.
  std::optional<base::SteadyTime> deadline;
  Options o = options();
  o.UpdateCheck = [&](const base::Context& ctx) {
    deadline = ctx.Deadline();
    ran = true;
    return base::Error("auto-actualització desactivada");
  };
  start(std::move(o));
  HTTPSResponse res = post("/update/check", "");
  // 202 says that the check was started, not how it ended; its failure shows up in the log alone.
  EXPECT_EQ(res.Status, 202);
  EXPECT_EQ(
      res.Body,
      answer(R"({"status":"comprovació iniciada; mira l'estat al panell o a detections.txt"})"));
  ASSERT_TRUE(testing::WaitFor([&] {
    return logs_.Count({"level=WARN",
                        "msg=\"comprovació d'actualització forçada fallida\"",
                        "err=\"auto-actualització desactivada\""}) == 1;
  }));
  ASSERT_TRUE(deadline.has_value());
  // The deadline is twenty minutes on the real steady clock, not the fake one. Asking for more
  // than 19 leaves a minute for a slow test machine.
  EXPECT_GT(*deadline - std::chrono::steady_clock::now(), 19min);
}

// Stopping waits a little for running requests, then cancels them; work the API scheduled is
// cancelled and joined.
TEST_F(APITest, StopCancelsWhatStillRuns) {
  std::atomic<bool> entered{false};
  std::atomic<bool> cancelled{false};
  Options o = options();
  // Stands for a slow gateway: it holds its request until the server cancels the context, and
  // records that this happened.
  o.VerifyKey = [&](const base::Context& ctx, std::string_view) {
    entered = true;
    ctx.Wait();
    cancelled = true;
    return ctx.Err();
  };
  start(std::move(o));
  // The fake clock is not moved in this test, so this restart can end only by being cancelled.
  EXPECT_EQ(post("/yara/mode", R"({"mode":"off"})").Status, 200);  // a restart is now scheduled
  // The request blocks until the stop, so it needs a thread and a client of its own. Its answer
  // does not matter and is dropped.
  std::jthread stuck([&] {
    HTTPSClient other(url(), certsDir() / "agent.crt");
    (void)other.Post("/config/apikey", R"({"key":"x"})", std::string(kLocalKey));
  });
  // Without this wait the stop could come before the request reached the handler, and the test
  // would pass without cancelling anything.
  ASSERT_TRUE(testing::WaitFor([&] { return entered.load(); }));
  // Run gives the stuck request the 300 ms of grace, then cancels it. Run must still end without
  // error, which stop() checks.
  stop();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(restarts_, 0) << "the scheduled restart was cancelled with the server";
  EXPECT_EQ(logs_.Count({"msg=\"API local escoltant\"", "addr=127.0.0.1:" + std::to_string(port_)}),
            1u);
}

TEST_F(APITest, APortInUseIsAnError) {
  start();
  Options o = options();
  // Takes the port that the first server was given, in place of 0.
  o.Config.APIPort = port_;
  auto second = Server::New(std::move(o));
  ASSERT_TRUE(second.ok());
  // A background context never ends, so Run can return here only because it failed; a successful
  // start would block the test.
  base::Error err = (*second)->Run(base::Context::Background());
  EXPECT_EQ(err.Message(),
            "escoltant a 127.0.0.1:" + std::to_string(port_) +
                ": l'adreça no està disponible o el port ja és en ús");
  EXPECT_EQ(get("/health", std::nullopt).Status, 200) << "the first one still serves";
}

TEST_F(APITest, TheCertificateCannotBeHadSoTheServerDoesNotStart) {
  // A plain file where a directory is needed makes creating the certificate directory fail for
  // root as well.
  testing::WriteFile(dir_ / "blocker", "x");
  Options o = options();
  o.Certificate.Dir = dir_ / "blocker" / "certs";
  auto s = Server::New(std::move(o));
  // New succeeds because the certificate is obtained in Run; the error appears only there.
  ASSERT_TRUE(s.ok());
  base::Error err = (*s)->Run(base::Context::Background());
  EXPECT_TRUE(err.Message().starts_with("creant ")) << err.Message();
  // After a failed Run there is no port to wait for, so the result is 0.
  EXPECT_EQ((*s)->WaitListening(1s), 0);
}

// ---------------------------------------------------------------------------------------------
// TLS and hostile clients.

// A raw TLS connection whose protocol versions the test chooses.
class RawTLS {
 public:
  // Does not verify the server's certificate, which is OpenSSL's default for a client context;
  // these tests look at versions and timing, not at trust.
  RawTLS(int port, int max_version) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Level 0 lets the client itself offer TLS 1.1. At a higher level OpenSSL may refuse it
    // locally, and a failed handshake would say nothing about the server.
    SSL_CTX_set_security_level(ctx_, 0);
    // 0 means the lowest version the library supports, so max_version alone sets the limit.
    SSL_CTX_set_min_proto_version(ctx_, 0);
    SSL_CTX_set_max_proto_version(ctx_, max_version);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Reads give up after 20 seconds, so a server that keeps a connection open fails the test
    // instead of hanging it.
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
  }
  ~RawTLS() {
    // SSL_set_fd does not hand over the descriptor, so the destructor closes it itself, after the
    // SSL object that uses it is freed.
    SSL_free(ssl_);
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool Handshake() { return connected_ && SSL_connect(ssl_) == 1; }
  bool Write(std::string_view s) {
    // True only if the whole text was taken. False is how the slow-client test notices that the
    // connection is gone.
    return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
  }
  // Reads until the server closes the connection (or the read times out: nullopt).
  std::optional<std::string> ReadToEnd() {
    std::string out;
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      // The socket's receive timeout shows up as EAGAIN. Other ends, an orderly close or a reset,
      // count as closed and return what was read so far.
      if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return std::nullopt;
      }
      // SSL_get_error also looks at the thread's error queue, so errors left here could distort
      // the result of a later call on another connection.
      ERR_clear_error();
      return out;
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(APITest, TLSBelow12IsRefused) {
  start();
  RawTLS old(port_, TLS1_1_VERSION);
  EXPECT_FALSE(old.Handshake());
  // Identical to the attempt above but for the highest version, so its success shows that the
  // version was the reason for the refusal.
  RawTLS v12(port_, TLS1_2_VERSION);
  EXPECT_TRUE(v12.Handshake());
  EXPECT_EQ(get("/health", std::nullopt).Status, 200);
}

// A client that sends its headers a byte at a time, each in time for the read timeout, is cut
// off when the header limit passes; others are served meanwhile.
TEST_F(APITest, ASlowClientIsCutOffAndOthersAreServed) {
  start();
  RawTLS slow(port_, TLS1_3_VERSION);
  ASSERT_TRUE(slow.Handshake());
  // Leaves the header block open: without the blank line the request never becomes complete, and
  // each further byte only lengthens the padding.
  const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
  ASSERT_TRUE(slow.Write(head));
  bool cut = false;
  // At most 100 rounds of 200 ms, so at least 20 s of trickling against a header limit of 1 s: the
  // cut is due after about five rounds, and the rest is margin.
  for (int i = 0; i < 100 && !cut; i++) {
    EXPECT_EQ(get("/health", std::nullopt).Status, 200) << "served while the slow one trickles";
    std::this_thread::sleep_for(200ms);  // the slow client's pace
    // A write can still succeed just after the server has closed, so the failure may show up a
    // round or more later.
    cut = !slow.Write("a");
  }
  ASSERT_TRUE(cut) << "the slow client kept its connection";
  auto rest = slow.ReadToEnd();
  ASSERT_TRUE(rest.has_value());
  // The unfinished request must not have been answered as if it were complete.
  EXPECT_EQ(rest->find("200 OK"), std::string::npos);

  // A connection that never starts TLS at all is closed too.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  char c;
  EXPECT_LE(::recv(fd, &c, 1, 0), 0) << "closed, not left waiting";
  ::close(fd);
  EXPECT_EQ(get("/health", std::nullopt).Status, 200);
}

TEST_F(APITest, ManyWrongKeysChangeNothing) {
  start();
  // Alternates a read and a write route, since both must refuse. The requests go through one
  // client, and the correct key has to work right after them: wrong keys lead to no lockout.
  for (int i = 0; i < 1000; i++) {
    std::string key = "guess-" + std::to_string(i);
    HTTPSResponse res =
        i % 2 == 0 ? get("/status", key) : post("/yara/mode", R"({"mode":"off"})", key);
    ASSERT_EQ(res.Status, 401) << i << ": " << res.Error;
  }
  EXPECT_EQ(get("/status").Status, 200);
  EXPECT_EQ(testing::ReadFile(configFile()), kConfig);
  EXPECT_EQ(restarts_, 0);
}

TEST_F(APITest, MalformedRequestsGetClearErrorsAndServingGoesOn) {
  start();
  RawTLS raw(port_, TLS1_3_VERSION);
  ASSERT_TRUE(raw.Handshake());
  // The TLS layer is in order and only the HTTP inside it is malformed, so the 400 comes back over
  // the encrypted connection.
  ASSERT_TRUE(raw.Write("NOT A REQUEST\r\n\r\n"));
  auto answer400 = raw.ReadToEnd();
  ASSERT_TRUE(answer400.has_value());
  EXPECT_TRUE(answer400->starts_with("HTTP/1.1 400")) << *answer400;

  // A body cut short: the declared length never arrives.
  RawTLS cut(port_, TLS1_3_VERSION);
  // Announces 100 bytes and sends 14. Those 14 are a complete, valid mode change with an accepted
  // key, so a server that acted on a partial body would rewrite agent.json and fail the check
  // below.
  ASSERT_TRUE(cut.Handshake());
  ASSERT_TRUE(
      cut.Write("POST /yara/mode HTTP/1.1\r\nHost: x\r\nX-ZOZE-API-Key: " + std::string(kLocalKey) +
                "\r\nContent-Length: 100\r\n\r\n{\"mode\":\"off\"}"));
  auto rest = cut.ReadToEnd();
  // The server's request limit is 2 s here, well under the client's 20 s, so reaching the end
  // means that the server gave up first.
  ASSERT_TRUE(rest.has_value()) << "the request limit ends the wait";
  EXPECT_EQ(testing::ReadFile(configFile()), kConfig);
  EXPECT_EQ(get("/status").Status, 200);
}

}  // namespace
}  // namespace corvane::api
