/*
 * Runs the configuration loader and the agent.json rewriter against real files in a temporary
 * installation folder. The loading tests write JSON text, read it back through Load and compare
 * the resulting fields, which covers defaults, replaced values, key matching and error messages.
 * The rewriting tests call setConfigField or setConfigFieldAt, then inspect the bytes on disk, the
 * file mode and any leftover temporary file. Some of them pass a file system that fails at a
 * chosen step. The tests find the file through Path(), which depends on the ProgramFiles variable,
 * so the fixture has to set that variable before a path is asked for.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/platform/fake/faulty_fs.h"
#include "internal/platform/group.h"
#include "internal/testing/testing.h"

namespace corvane::config {
namespace {

using namespace std::chrono_literals;

// An installation directory of our own: ProgramFiles points into a temporary folder.
class ConfigTest : public ::testing::Test {
 protected:
  // The directory is created here because the tests write files straight into ConfigDir(), some
  // without going through the loader first.
  ConfigTest() : env_("ProgramFiles", dir_.path().string()) {
    std::filesystem::create_directories(ConfigDir());
  }
  // Replaces the whole file, so one test can call it repeatedly and each round starts from exactly
  // this text.
  void writeConfig(std::string_view text) { testing::WriteFile(Path(), text); }
  // Goes through the file on disk rather than parsing the text directly. A failed load is recorded
  // but does not stop the test, and the returned configuration is then whatever Load gave along
  // with the error. Use Load itself where an error is the expected result.
  Config load(std::string_view text) {
    writeConfig(text);
    auto [cfg, err] = Load();
    EXPECT_TRUE(err.ok()) << err.Message();
    return cfg;
  }

  // The order of these two members matters: env_ is initialised from dir_.path(), so dir_ has to
  // be declared first. Destruction runs the other way round, so the variable is dealt with before
  // the folder goes.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

// Pins the values an installation gets when it sets nothing. Changing a default in the loader has
// to be matched here, and several other tests rely on the same numbers, such as port 8443 and
// interval 30.
TEST_F(ConfigTest, EmptyObjectGivesEveryDefault) {
  Config c = load("{}");
  EXPECT_EQ(c.Interval, 30);
  EXPECT_EQ(c.SendInterval(), 30s);
  EXPECT_EQ(c.APIBind, "127.0.0.1");
  EXPECT_EQ(c.APIPort, 8443);
  EXPECT_EQ(c.PanelPort, 0);
  EXPECT_EQ(c.GRPCTimeout(), 30s);
  EXPECT_EQ(c.RetryBackoff(), 2s);
  EXPECT_EQ(c.MaxRetries, 3);
  EXPECT_EQ(c.TLSCACert, "system");
  EXPECT_EQ(c.YaraScanIntervalS, 3600);
  EXPECT_EQ(c.YaraMaxUploadMB, 25);
  // ASSERT rather than EXPECT, since the next lines index element 0 and would read past the end of
  // an empty list.
  ASSERT_EQ(c.GatewayFallback.size(), 1u);
  EXPECT_EQ(c.GatewayFallback[0].Port, 443);
  EXPECT_EQ(c.GatewayFallback[0].Priority, 10);
  EXPECT_EQ(c.GatewayFallback[0].Weight, 100);
  EXPECT_EQ(c.DNSResolvers, (std::vector<std::string>{"1.1.1.1:53", "1.0.0.1:53", "8.8.8.8:53"}));
  EXPECT_EQ(c.InstallerPathPatterns.size(), 6u);
  EXPECT_TRUE(c.FSWatchOn());
  EXPECT_TRUE(c.SelfUpdateOn());
  EXPECT_TRUE(c.RulesUpdateOn());
  EXPECT_TRUE(c.PublicIPOn());
  EXPECT_EQ(c.SpoolMaxMB(), 256);
  EXPECT_EQ(c.SelfUpdateJitter(), 60);
  EXPECT_FALSE(c.SysmonDeploy);
}

TEST_F(ConfigTest, ValuesFixedAtLoad) {
  EXPECT_EQ(load(R"({"send_interval_seconds": -5})").Interval, 30);
  EXPECT_EQ(load(R"({"send_interval_seconds": 0})").Interval, 30);
  EXPECT_EQ(load(R"({"send_interval_seconds": 7})").Interval, 7);
  EXPECT_EQ(load(R"({"api_bind": ""})").APIBind, "127.0.0.1");
  EXPECT_EQ(load(R"({"grpc_timeout_s": 0.0000000015})").GRPCTimeout(), 1ns) << "truncated";
  EXPECT_EQ(load(R"({"grpc_retry_backoff_s": 1})").RetryBackoff(), 1s)
      << "integers read as numbers";
}

// Values out of range are replaced by a usable one and listed, so the agent can say so in its log;
// values in range are kept as written and list nothing.
TEST_F(ConfigTest, OutOfRangeValuesAreReplacedAndListed) {
  // One row of the table: the document, a reader for the field concerned, the value expected from
  // it and the expected list of adjustments. Values are compared as text so that ports, counts and
  // durations fit one table. An adjustment holds the key, the value as given and the value used
  // instead.
  struct Case {
    std::string json;
    std::function<std::string(const Config&)> read;
    std::string want;
    std::vector<Adjustment> adjusted;
  };
  auto retries = [](const Config& c) { return std::to_string(c.MaxRetries); };
  // The count is in nanoseconds, so the 30 second default reads as 30000000000 and 0.5 seconds as
  // 500000000.
  auto timeout = [](const Config& c) { return std::to_string(c.GRPCTimeout().count()); };
  auto backoff = [](const Config& c) { return std::to_string(c.RetryBackoff().count()); };
  auto api = [](const Config& c) { return std::to_string(c.APIPort); };
  auto panel = [](const Config& c) { return std::to_string(c.PanelPort); };
  // Looks at the second entry, so the expected key gateway_fallback[1].port also proves that the
  // index in the list is zero-based. The first entry is valid in both rows and must not be listed.
  auto fallback = [](const Config& c) { return std::to_string(c.GatewayFallback.at(1).Port); };
  auto workers = [](const Config& c) { return std::to_string(c.ScanQueueOptions().Workers); };
  auto budget = [](const Config& c) { return std::to_string(c.EventsPerCycle); };
  auto interval = [](const Config& c) { return std::to_string(c.Interval); };
  // Rows sit on both sides of the limits: port 65535 is kept while 65536 and 70000 are replaced,
  // and 64 workers are kept while 1000000 becomes 64. Zero is a legal port and a legal backoff,
  // but not a legal timeout, retry count or event budget. Too many events are cut to 5600, too few
  // go back to 150. Negative workers give 2 without being listed, unlike workers above the limit.
  // Timeouts are listed as floating-point text, so a written 0 appears as "0.0".
  const Case cases[] = {
      {R"({"grpc_max_retries": 0})", retries, "1", {{"grpc_max_retries", "0", "1"}}},
      {R"({"grpc_max_retries": -3})", retries, "1", {{"grpc_max_retries", "-3", "1"}}},
      {R"({"grpc_max_retries": 1})", retries, "1", {}},
      {R"({"grpc_timeout_s": 0})", timeout, "30000000000", {{"grpc_timeout_s", "0.0", "30"}}},
      {R"({"grpc_timeout_s": -2.5})", timeout, "30000000000", {{"grpc_timeout_s", "-2.5", "30"}}},
      {R"({"grpc_timeout_s": 0.5})", timeout, "500000000", {}},
      {R"({"grpc_retry_backoff_s": -1})",
       backoff,
       "2000000000",
       {{"grpc_retry_backoff_s", "-1.0", "2"}}},
      {R"({"grpc_retry_backoff_s": 0})", backoff, "0", {}},
      {R"({"api_port": 0})", api, "0", {}},
      {R"({"api_port": -1})", api, "8443", {{"api_port", "-1", "8443"}}},
      {R"({"api_port": 70000})", api, "8443", {{"api_port", "70000", "8443"}}},
      {R"({"api_port": 65535})", api, "65535", {}},
      {R"({"panel_port": 0})", panel, "0", {}},
      {R"({"panel_port": -1})", panel, "0", {{"panel_port", "-1", "0"}}},
      {R"({"panel_port": 65536})", panel, "0", {{"panel_port", "65536", "0"}}},
      {R"({"gateway_fallback": [{"host": "a", "port": 1}, {"host": "b", "port": 0}]})",
       fallback,
       "0",
       {}},
      {R"({"gateway_fallback": [{"host": "a", "port": 1}, {"host": "b", "port": 99999}]})",
       fallback,
       "0",
       {{"gateway_fallback[1].port", "99999", "0"}}},
      {R"({"scan_queue": {"workers": 1000000}})",
       workers,
       "64",
       {{"scan_queue.workers", "1000000", "64"}}},
      {R"({"scan_queue": {"workers": 64}})", workers, "64", {}},
      {R"({"scan_queue": {"workers": -4}})", workers, "2", {}},
      {"{}", budget, "150", {}},
      {R"({"events_per_cycle": 0})", budget, "150", {{"events_per_cycle", "0", "150"}}},
      {R"({"events_per_cycle": 1000000})",
       budget,
       "5600",
       {{"events_per_cycle", "1000000", "5600"}}},
      {R"({"events_per_cycle": 600})", budget, "600", {}},
      {R"({"send_interval_seconds": -5})", interval, "30", {{"send_interval_seconds", "-5", "30"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Config cfg = load(c.json);
    EXPECT_EQ(c.read(cfg), c.want);
    // Compares the complete list, so an additional adjustment for some other key fails the row
    // just as a missing one does.
    EXPECT_EQ(cfg.Adjustments, c.adjusted);
  }
}

// Whatever stands where agent.json should be (a FIFO, a device, a huge or absurdly nested file)
// ends the load at once with a clear error; nothing hangs, nothing runs out of memory or stack.
TEST_F(ConfigTest, UnreadableFilesGiveAClearErrorAtOnce) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // loader that opened it like an ordinary file would hang the test instead of failing it.
  std::filesystem::path fifo = ConfigDir() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::path big = ConfigDir() / "big.json";
  // The value alone fills the limit and the JSON around it adds 8 bytes, so the file is just over
  // what may be read.
  testing::WriteFile(big, "{\"k\":\"" + std::string(kMaxFileBytes, 'x') + "\"}");
  std::filesystem::path deep = ConfigDir() / "deep.json";
  // This file holds 200006 bytes, well below the size limit, so the nesting check is what has to
  // refuse it. Without that check a recursive parser could run out of stack on 100000 open
  // brackets.
  testing::WriteFile(deep, "{\"k\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  const Case cases[] = {
      {fifo, "open " + fifo.string() + ": no és un fitxer normal"},
      {"/dev/zero", "open /dev/zero: no és un fitxer normal"},
      {big, big.string() + ": el fitxer passa de 1048576 bytes"},
      {deep, "config invàlida (" + deep.string() + "): JSON massa niat: més de 64 nivells"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto [cfg, err] = Load(c.path);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(), c.message);
    // A failed load still hands back usable defaults next to the error.
    EXPECT_EQ(cfg.APIPort, 8443);
    // The rewriter has to read the file before changing it, so it must refuse the same inputs, and
    // must do so without hanging on the FIFO or the device.
    base::Error write = setConfigFieldAt(platform::RealFileSystem(), c.path, "agent_id", "CRV-1");
    ASSERT_FALSE(write.ok());
  }
  EXPECT_EQ(testing::ReadFile(deep).size(), 200006U) << "left untouched";
}

// The rewrite adds indentation and line ends only; one that would pass the size limit is refused
// and leaves the file as it was, so agent.json always loads again.
TEST_F(ConfigTest, RewriteNeverProducesAFileThatCannotBeLoaded) {
  // Within the limit: the file grows by the indentation of its 2 levels and nothing else.
  std::string list;
  for (int i = 0; i < 1000; i++) {
    list += (i > 0 ? "," : "") + std::string("\"e") + std::to_string(i) + "\"";
  }
  writeConfig(R"({"trusted_publishers":[)" + list + "]}");
  size_t before = testing::ReadFile(Path()).size();
  ASSERT_TRUE(setConfigField(platform::RealFileSystem(), "agent_id", "CRV-1").ok());
  std::string after = testing::ReadFile(Path());
  // Each of the 1000 entries gains a line end and 8 spaces, the two key lines a line end and 4
  // spaces, and the closing brace a line end: 9011 bytes. The 8 bytes added in the check below
  // cover the line of the closing bracket (5) and the space after each of the two colons (2).
  size_t indentation = 1000 * (1 + 8) + 2 * (1 + 4) + 1;  // line end and indent of each line
  EXPECT_LE(after.size(), before + indentation + std::string(R"(,"agent_id":"CRV-1")").size() + 8);
  // Loads the rewritten text again to show that no entry was lost on the way.
  EXPECT_EQ(load(after).TrustedPublishers.size(), 1000U);

  // Compact enough to load, too long once indented: refused, untouched.
  std::string many;
  // Each further element costs 2 bytes here but 9 more once it has its own indented line. The loop
  // stops at 1047577 bytes, so the document still fits the limit of 1048576, while over half a
  // million elements would take the indented form to several megabytes.
  for (int i = 0; many.size() < kMaxFileBytes - 1000; i++) {
    many += (i > 0 ? ",1" : "1");
  }
  std::string compact = R"({"k":[)" + many + "]}";
  writeConfig(compact);
  // Establishes that the file itself is acceptable, so the refusal below can come only from the
  // size of the result.
  ASSERT_TRUE(Load().second.ok());
  base::Error err = setConfigField(platform::RealFileSystem(), "agent_id", "CRV-1");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "serialitzant configuració: el resultat passaria de 1048576 bytes");
  EXPECT_EQ(testing::ReadFile(Path()), compact);
  // The refusal must not leave a partial result beside the original either.
  EXPECT_FALSE(std::filesystem::exists(Path().string() + ".tmp"));
}

// A null switch or number counts as absent and gives the default. The two numbers differ in their
// treatment of small values: a spool size of 0 or -1 goes back to 256, while a jitter of 0 or -3
// is passed on as written. Code that uses the jitter therefore has to cope with a negative number.
TEST_F(ConfigTest, OptionalSwitchesAndNumbers) {
  struct Case {
    const char* json;
    bool fswatch;
    int64_t spool;
    int64_t jitter;
  };
  const Case cases[] = {
      {R"({"fswatch_enabled": false})", false, 256, 60},
      {R"({"fswatch_enabled": null})", true, 256, 60},
      {R"({"fswatch_enabled": true, "spool_max_mb": 0})", true, 256, 60},
      {R"({"spool_max_mb": -1})", true, 256, 60},
      {R"({"spool_max_mb": 1})", true, 1, 60},
      {R"({"self_update_jitter_minutes": 0})", true, 256, 0},
      {R"({"self_update_jitter_minutes": -3})", true, 256, -3},
      {R"({"self_update_jitter_minutes": null})", true, 256, 60},
  };
  for (const Case& c : cases) {
    Config cfg = load(c.json);
    EXPECT_EQ(cfg.FSWatchOn(), c.fswatch) << c.json;
    EXPECT_EQ(cfg.SpoolMaxMB(), c.spool) << c.json;
    EXPECT_EQ(cfg.SelfUpdateJitter(), c.jitter) << c.json;
  }
}

// The two switches have opposite defaults: detection is on unless turned off, while updating is
// off unless turned on. A null for sigma_enabled leaves it on.
TEST_F(ConfigTest, SigmaSwitches) {
  Config d = load("{}");
  EXPECT_TRUE(d.SigmaOn());
  EXPECT_FALSE(d.SigmaUpdateEnabled) << "the external collection has no address of its own";
  EXPECT_EQ(d.SigmaUpdateURL, "");
  EXPECT_EQ(d.SigmaUpdateIntervalHours, 0);

  Config c = load(R"({"sigma_enabled": false, "sigma_update_enabled": true,
                      "sigma_update_url": "https://127.0.0.1:9/s.zip",
                      "sigma_update_interval_hours": 6})");
  EXPECT_FALSE(c.SigmaOn());
  EXPECT_TRUE(c.SigmaUpdateEnabled);
  EXPECT_EQ(c.SigmaUpdateURL, "https://127.0.0.1:9/s.zip");
  EXPECT_EQ(c.SigmaUpdateIntervalHours, 6);
  EXPECT_TRUE(load(R"({"sigma_enabled": null})").SigmaOn());

  // Parse takes the text and a name for it, so no file is needed. The text "yes" is not accepted
  // as a boolean, and the message has to mention the key so that the user can find it.
  auto [bad, err] = Parse(R"({"sigma_update_enabled": "yes"})", "agent.json");
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("sigma_update_enabled"), std::string::npos) << err.Message();
}

// Position in the document decides between spellings of one key, and an exact lower-case match
// gets no preference: Api_Port 2 followed by api_port 1 gives 1, and the reverse order gives 2.
// Keys of nested objects are matched the same way.
TEST_F(ConfigTest, KeysMatchWhateverTheCaseAndLaterDuplicateWins) {
  EXPECT_EQ(load(R"({"API_PORT": 9000})").APIPort, 9000);
  EXPECT_EQ(load(R"({"api_port": 1, "Api_Port": 2})").APIPort, 2);
  EXPECT_EQ(load(R"({"Api_Port": 2, "api_port": 1})").APIPort, 1);
  EXPECT_EQ(load(R"({"api_port": 1, "API_PORT": 2, "api_port": 3})").APIPort, 3);
  EXPECT_EQ(load(R"({"scan_queue": {"WORKERS": 4}})").ScanQueueOptions().Workers, 4);
}

// A list in the file takes the place of the default list and is not appended to it. An empty list
// is a value of its own, so dns_resolvers can be emptied, whereas null keeps the defaults. Members
// left out of a gateway entry become 0 and do not take the 10 and 100 of the default entry.
TEST_F(ConfigTest, ListsReplaceDefaultsAndNullKeepsThem) {
  Config c = load(R"({"dns_resolvers": ["127.0.0.1:5353"], "installer_path_patterns": null,
                      "gateway_fallback": [{"host": "127.0.0.1", "port": 0}, {"HOST": "::1", "port": 9, "priority": 5, "weight": 7}]})");
  EXPECT_EQ(c.DNSResolvers, std::vector<std::string>{"127.0.0.1:5353"});
  EXPECT_EQ(c.InstallerPathPatterns.size(), 6u);
  ASSERT_EQ(c.GatewayFallback.size(), 2u);
  EXPECT_EQ(c.GatewayFallback[0], (GatewayEntry{"127.0.0.1", 0, 0, 0}));
  EXPECT_EQ(c.GatewayFallback[1], (GatewayEntry{"::1", 9, 5, 7}));
  EXPECT_TRUE(load(R"({"dns_resolvers": []})").DNSResolvers.empty());
}

// The unknown key holds an object, which shows that a file with settings this agent does not know
// still loads, whatever their shape.
TEST_F(ConfigTest, NestedObjects) {
  Config c = load(R"({"work_hours": {"start": "08:00", "end": "18:00", "days": ["mon", "tue"]},
                      "yara_mode": "off", "unknown_key": {"x": 1}})");
  EXPECT_EQ(c.WorkHours.Start, "08:00");
  EXPECT_EQ(c.WorkHours.End, "18:00");
  EXPECT_EQ(c.WorkHours.Days, (std::vector<std::string>{"mon", "tue"}));
  EXPECT_EQ(c.YaraMode, "off");
}

// An empty string means the same as a missing key. A value of the wrong type is an error and does
// not fall back to the default directory.
TEST_F(ConfigTest, EventStoreDirDefaultsUnderTheInstallDirectory) {
  EXPECT_EQ(load("{}").EventStorePath(), InstallDir() / "eventlog");
  EXPECT_EQ(load(R"({"event_store_dir": ""})").EventStorePath(), InstallDir() / "eventlog");
  EXPECT_EQ(load(R"({"event_store_dir": "/srv/events"})").EventStorePath(), "/srv/events");
  writeConfig(R"({"event_store_dir": 5})");
  EXPECT_FALSE(Load().second.ok());
}

// The path is kept as written and the file need not exist at load time. Anything but a string
// makes the load fail, so a mistyped setting is not silently ignored.
TEST_F(ConfigTest, DownloadAuthoritiesAddToTheSystemStoreOnlyWhenNamed) {
  EXPECT_EQ(load("{}").DownloadCAFile, "");
  EXPECT_EQ(load(R"({"download_ca_file": "/etc/corvane/site-ca.pem"})").DownloadCAFile,
            "/etc/corvane/site-ca.pem");
  writeConfig(R"({"download_ca_file": true})");
  EXPECT_FALSE(Load().second.ok());
}

// Zero or negative numbers give the defaults. An empty exclude_dirs also brings back the 5
// built-in directories, unlike dns_resolvers, where an empty list stays empty.
TEST_F(ConfigTest, ScanQueueOptionsApplyDefaultsAndFloors) {
  Config c = load(R"({"scan_queue": {"workers": 0, "queue_size": -1, "exclude_dirs": []}})");
  auto o = c.ScanQueueOptions();
  EXPECT_EQ(o.Workers, 2);
  EXPECT_EQ(o.QueueSize, 512);
  EXPECT_EQ(o.MaxPerMinute, 120);
  EXPECT_EQ(o.Burst, 30);
  EXPECT_EQ(o.MaxFileSize, 64LL * 1024 * 1024);
  EXPECT_EQ(o.DedupTTL, 30min);
  EXPECT_EQ(o.ExcludeDirs.size(), 5u);
  EXPECT_EQ(o.ExcludeDirs[4], "c:\\$recycle.bin");
  EXPECT_FALSE(o.VerifySignature);

  // Every number here differs from its default, so an option that is not carried over shows up.
  // Sizes turn from megabytes into bytes and the lifetime from minutes into a duration. The
  // publishers and installer patterns come from the top level of the document, not from
  // scan_queue.
  c = load(R"({"scan_queue": {"workers": 6, "queue_size": 10, "max_per_minute": 5, "burst": 2,
               "max_file_size_mb": 3, "dedup_ttl_minutes": 1, "scan_process_memory": true,
               "exclude_dirs": ["/tmp/x"]}, "trusted_publishers": ["ACME"]})");
  o = c.ScanQueueOptions();
  EXPECT_EQ(o.Workers, 6);
  EXPECT_EQ(o.QueueSize, 10);
  EXPECT_EQ(o.MaxPerMinute, 5);
  EXPECT_EQ(o.Burst, 2);
  EXPECT_EQ(o.MaxFileSize, 3LL * 1024 * 1024);
  EXPECT_EQ(o.DedupTTL, 1min);
  EXPECT_TRUE(o.ScanProcessMemory);
  EXPECT_EQ(o.ExcludeDirs, std::vector<std::string>{"/tmp/x"});
  EXPECT_EQ(o.TrustedPublishers, std::vector<std::string>{"ACME"});
  EXPECT_EQ(o.InstallerPathPatterns.size(), 6u);
}

// Huge values mean "practically forever"; they must never wrap into negative durations.
TEST_F(ConfigTest, HugeDurationsSaturateInsteadOfWrapping) {
  // A minute is 60,000,000,000 nanoseconds, so the longest whole number that fits a signed 64-bit
  // count is 153722867 minutes, about 292 years. That value must convert exactly, and one minute
  // more must give the maximum, as multiplying it out would overflow.
  const int64_t longest_minutes = std::numeric_limits<int64_t>::max() / 60'000'000'000;
  struct Case {
    int64_t minutes;
    std::chrono::nanoseconds want;
  } cases[] = {
      {longest_minutes, std::chrono::minutes(longest_minutes)},
      {longest_minutes + 1, std::chrono::nanoseconds::max()},
      {200'000'000, std::chrono::nanoseconds::max()},
  };
  for (const Case& c : cases) {
    Config cfg =
        load(R"({"scan_queue": {"dedup_ttl_minutes": )" + std::to_string(c.minutes) + "}}");
    EXPECT_EQ(cfg.ScanQueueOptions().DedupTTL, c.want) << c.minutes;
  }
  Config slow = load(R"({"send_interval_seconds": 9223372036854775807})");
  // Checks a lower bound instead of an exact cap. A wrapped product would be negative or
  // arbitrary, and a cap under 99 years would also fail.
  EXPECT_GT(slow.SendInterval(), std::chrono::hours(24 * 365 * 99));
}

// The code kNotFound has to survive the text put in front of the message, since that is how a
// caller tells a missing file from a broken one.
TEST_F(ConfigTest, MissingFileGivesNotFoundErrorWithDefaults) {
  auto [cfg, err] = Load();
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Is(base::Code::kNotFound));
  EXPECT_TRUE(err.Message().starts_with("config no trobada a " + Path().string() + ": "))
      << err.Message();
  EXPECT_EQ(cfg.APIPort, 8443);
  EXPECT_EQ(cfg.Interval, 30);
}

TEST_F(ConfigTest, InvalidContentNamesTheFileAndReturnsDefaults) {
  // Covers an empty file, a cut-off document, a root that is not an object and wrong types at
  // several depths. Integers are strict: 30.5 is refused, and so is 1e3, because JSON written with
  // an exponent parses as floating point even when its value is whole.
  const char* bad[] = {
      "",
      "{",
      "[]",
      R"({"send_interval_seconds": "30"})",
      R"({"send_interval_seconds": 30.5})",
      R"({"api_port": 1e3})",
      R"({"fswatch_enabled": "false"})",
      R"({"dns_resolvers": "1.1.1.1:53"})",
      R"({"dns_resolvers": [53]})",
      R"({"gateway_fallback": [{"host": "a", "port": "443"}]})",
      R"({"gateway_fallback": ["a"]})",
      R"({"work_hours": "9-5"})",
      R"({"scan_queue": {"burst": true}})",
      R"({"grpc_timeout_s": "30"})",
  };
  for (const char* text : bad) {
    writeConfig(std::string(text) + R"()");
    auto [cfg, err] = Load();
    ASSERT_FALSE(err.ok()) << text;
    EXPECT_TRUE(err.Message().starts_with("config invàlida (" + Path().string() + "): "))
        << err.Message();
    // Values read before the faulty key must not leak out; the caller gets plain defaults.
    EXPECT_EQ(cfg.APIPort, 8443) << text;
    EXPECT_EQ(cfg.Interval, 30) << text;
  }
  // A JSON null document decodes to nothing and is not an error.
  EXPECT_EQ(load("null").APIPort, 8443);
}

TEST_F(ConfigTest, PathsFollowProgramFiles) {
  EXPECT_EQ(InstallDir(), dir_.path() / "Corvane");
  EXPECT_EQ(Path(), dir_.path() / "Corvane" / "config" / "agent.json");
  EXPECT_EQ(LocalKeyPath(), dir_.path() / "Corvane" / "localkey" / "api_keys.json");
  EXPECT_EQ(LogDir(), dir_.path() / "Corvane" / "logs");
  // Removing the variable for the rest of the test brings out the fixed fallback directory. The
  // result also shows that the location is looked up on every call and not remembered from the
  // first one.
  testing::ScopedEnv unset("ProgramFiles", std::nullopt);
  EXPECT_EQ(InstallDir(), std::filesystem::path("/opt/Corvane"));
}

TEST_F(ConfigTest, SetConfigFieldKeepsOtherKeysSortedWithFourSpaces) {
  writeConfig(R"({"zeta": {"b": 2, "a": [1, "x<y"]}, "identity": {"hostname": "h", "macs": []},
                  "agent_id": "CRV-1", "yara_mode": "local"})");
  ASSERT_TRUE(setConfigField(platform::RealFileSystem(), "yara_mode", "off").ok());
  EXPECT_EQ(testing::ReadFile(Path()),
            "{\n"
            "    \"agent_id\": \"CRV-1\",\n"
            "    \"identity\": {\n"
            "        \"hostname\": \"h\",\n"
            "        \"macs\": []\n"
            "    },\n"
            "    \"yara_mode\": \"off\",\n"
            "    \"zeta\": {\n"
            "        \"a\": [\n"
            "            1,\n"
            "            \"x\\u003cy\"\n"
            "        ],\n"
            "        \"b\": 2\n"
            "    }\n"
            "}");
  // The owner's, and the tray group's when this machine has that group.
  struct stat st {};
  // Others have no access in either case: the mode is 0640 when the group exists and 0600 when it
  // does not, so the test passes on machines with and without it.
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  auto tray = platform::LookupGroup(kTrayGroup);
  EXPECT_EQ(st.st_mode & 0777, tray.ok() ? 0640u : 0600u);
  if (tray.ok()) {
    EXPECT_EQ(st.st_gid, *tray);
  }
  // Reads the rewritten text back through the loader, which confirms that the escaped and indented
  // form is still valid input.
  EXPECT_EQ(load(testing::ReadFile(Path())).YaraMode, "off");
}

// The rewriter does not create a missing file, and it refuses one it cannot interpret as an
// object. Writing a fresh document instead would discard the user's other settings.
TEST_F(ConfigTest, SetConfigFieldFailuresLeaveTheFileUntouched) {
  // Missing file.
  base::Error err = setConfigField(platform::RealFileSystem(), "yara_mode", "off");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Message().starts_with("llegint " + Path().string())) << err.Message();

  // Malformed file: reported, never rewritten.
  writeConfig("{broken");
  err = setConfigField(platform::RealFileSystem(), "yara_mode", "off");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Message().starts_with("interpretant " + Path().string())) << err.Message();
  EXPECT_EQ(testing::ReadFile(Path()), "{broken");

  // Not an object.
  writeConfig("[1]");
  EXPECT_FALSE(setConfigField(platform::RealFileSystem(), "yara_mode", "off").ok());
  EXPECT_EQ(testing::ReadFile(Path()), "[1]");

  // A rename that cannot happen (a directory where agent.json should be replaced) leaves no
  // temporary file behind.
  std::filesystem::path target = ConfigDir() / "dir.json";
  // A file cannot be renamed over a directory, so this target can never be replaced. The call has
  // to fail at whichever step meets the directory first.
  std::filesystem::create_directories(target / "x");
  testing::WriteFile(ConfigDir() / "src.json", "{}");
  err = setConfigFieldAt(platform::RealFileSystem(), target, "k", 1);
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(std::filesystem::exists(ConfigDir() / "dir.json.tmp"));
}

// A write that fails on the disk names its step and leaves agent.json as it was.
TEST_F(ConfigTest, SetConfigFieldReportsTheFailedStep) {
  const std::string tmp = Path().string() + ".tmp";
  // Each row pairs the expected start of the message with the fault that causes it. A failed sync
  // is reported against the temporary file and a failed rename against agent.json, which tells the
  // two steps apart.
  const std::pair<std::string, std::function<void(platform::fake::FaultyFileSystem&)>> cases[] = {
      {"escrivint " + tmp + ": ", [](platform::fake::FaultyFileSystem& fs) { fs.FailSync(EIO); }},
      {"desant " + Path().string() + ": ",
       [](platform::fake::FaultyFileSystem& fs) { fs.FailRename(EXDEV); }},
  };
  for (const auto& [prefix, arm] : cases) {
    SCOPED_TRACE(prefix);
    writeConfig(R"({"yara_mode": "on"})");
    // A new wrapper for each row keeps a fault armed for one case from affecting the next. The
    // initial content is written outside the wrapper, so the fault can hit only the code under
    // test.
    platform::fake::FaultyFileSystem fs(platform::RealFileSystem());
    arm(fs);
    base::Error err = setConfigField(fs, "yara_mode", "off");
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.Message().starts_with(prefix)) << err.Message();
    EXPECT_EQ(testing::ReadFile(Path()), R"({"yara_mode": "on"})");
    EXPECT_FALSE(std::filesystem::exists(tmp));
  }
}

// Each update reads the whole file, changes one key and writes everything back. Without mutual
// exclusion, two threads could start from the same content and the later rename would drop the
// other's key. Eight writers with a key of their own make such a loss visible.
TEST_F(ConfigTest, OverlappingWritersLoseNoKey) {
  writeConfig("{}");
  std::vector<std::jthread> writers;
  for (int i = 0; i < 8; i++) {
    writers.emplace_back([i] {
      for (int j = 0; j < 5; j++) {
        // A failed ASSERT inside the lambda leaves only that writer's loop; the others go on.
        ASSERT_TRUE(setConfigField(platform::RealFileSystem(), "k" + std::to_string(i), j).ok());
      }
    });
  }
  // Destroying a jthread joins it, so all writes are finished before the file is read. Reading
  // earlier would make the check below depend on timing.
  writers.clear();
  auto parsed = nlohmann::json::parse(testing::ReadFile(Path()));
  for (int i = 0; i < 8; i++) {
    // 4 is the last value each writer stores, so an older value would mean that a later update was
    // overwritten with stale content.
    EXPECT_EQ(parsed["k" + std::to_string(i)], 4);
  }
  EXPECT_FALSE(std::filesystem::exists(Path().string() + ".tmp"));
}

// A marker file next to agent.json carries a choice that is merged into sysmon_deploy. Only the
// exact word "true", after trimming, means yes: "TRUE" counts as no. The first result tells
// whether the setting changed, not whether a marker was found, so "yes" over an unset value gives
// false for both.
TEST_F(ConfigTest, SysmonChoiceMarker) {
  struct Case {
    const char* marker;  // null: no marker
    bool configured;
    bool applied, want;
  };
  const Case cases[] = {
      {nullptr, false, false, false},
      {" true\n", false, true, true},
      {"true", true, false, true},
      {"TRUE", true, true, false},
      {"yes", false, false, false},
  };
  for (const Case& c : cases) {
    writeConfig(c.configured ? R"({"sysmon_deploy": true})" : "{}");
    if (c.marker != nullptr) {
      testing::WriteFile(ConfigDir() / "sysmon_choice", c.marker);
    }
    auto [applied, want] = ApplySysmonChoice(platform::RealFileSystem());
    EXPECT_EQ(applied, c.applied) << (c.marker ? c.marker : "(none)");
    EXPECT_EQ(want, c.want) << (c.marker ? c.marker : "(none)");
    // The marker is gone even when it changed nothing; otherwise it would override a later edit of
    // the setting.
    EXPECT_FALSE(std::filesystem::exists(ConfigDir() / "sysmon_choice"));
    auto [cfg, err] = Load();
    // When nothing was applied, the file must still give the value it was written with.
    EXPECT_EQ(cfg.SysmonDeploy, c.applied ? c.want : c.configured);
  }
}

}  // namespace
}  // namespace corvane::config
