/*
 * Runs the updater end to end against real parts: a loopback HTTPS server hands out ZIP archives
 * built in the test, a real YARA engine reloads the installed rules, and a sample file is scanned
 * to see which rules are in force. One fixture sets up the server, a fake clock, the captured logs
 * and a rules folder with one own rule; a second one derives from it and starts with a set already
 * installed. The usual path is to choose what the host serves, call Update or let Run reach its
 * time on the fake clock, then compare folder, VERSION.json, reported state, logs and matches. The
 * last tests need neither server nor engine and check the name, source, Sigma and VERSION.json
 * helpers directly.
 */
#include "internal/rulesupdate/rulesupdate.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/base/timefmt.h"
#include "internal/testing/https_fixture.h"
#include "internal/testing/testing.h"
#include "internal/testing/textlog.h"
#include "internal/testing/zip_fixture.h"
#include "internal/yaralog/yaralog.h"
#include "internal/yarascan/engine.h"

namespace corvane::rulesupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::ZipEntry;

// Markers go into rules as hex strings, so that the rule files themselves never match.
std::string hex(std::string_view s) {
  // "OWN" gives "4F 57 4E ", with a space after the last byte too. Taking each byte as unsigned
  // char keeps values from 0x80 up at two hex digits instead of a negative number.
  std::string out;
  for (unsigned char c : s) {
    out += fmt::format("{:02X} ", c);
  }
  return out;
}

std::string markerRule(std::string_view name, std::string_view marker) {
  // Doubled braces are literal braces to fmt, so with marker "OWN" the string line reads "$m = {
  // 4F 57 4E }". The space before the closing brace is the one hex() leaves at the end.
  return fmt::format(
      "rule {} {{\n  strings:\n    $m = {{ {}}}\n  condition:\n    $m\n}}\n", name, hex(marker));
}

// The files of a folder, names only; empty when it does not exist.
std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // The error_code overload does not throw on a missing folder: it yields an end iterator, so the
  // loop runs zero times and the result is the empty set.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// Every path under `root`, relative to it.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  // The recursive iterator does not descend into linked folders by default, and unlike filesIn
  // this one throws when the root is missing.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

fs::path madeDir(const fs::path& p) {
  // Does nothing when the folder is already there. Returning the path lets a constructor's
  // initialiser list create a folder and pass it on in one expression.
  fs::create_directories(p);
  return p;
}

// The archive the loopback code host serves, as the test sets it.
class ArchiveHost {
 public:
  explicit ArchiveHost(const fs::path& dir) : server_(madeDir(dir)) {
    // The handler is registered before the server starts, so no request can arrive without it. It
    // holds a pointer to this object, which therefore has to stay where it was built.
    server_.http().Get("/repo/zip/master",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         // The handler runs on a server thread while the test thread calls Serve,
                         // Requests or UserAgent, so both sides take the same mutex. The request
                         // is counted whatever status is about to be answered.
                         std::lock_guard l(mu_);
                         requests_++;
                         user_agent_ = req.get_header_value("User-Agent");
                         res.status = status_;
                         res.set_content(body_, "application/zip");
                       });
    EXPECT_FALSE(server_.Start());
  }

  void Serve(std::string body, int status = 200) {
    // Body and status change under one lock, so a request gets the old pair or the new pair, never
    // a mixture.
    std::lock_guard l(mu_);
    body_ = std::move(body);
    status_ = status;
  }
  int Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::string UserAgent() {
    std::lock_guard l(mu_);
    return user_agent_;
  }
  std::string URL() const { return server_.URL("/repo/zip/master"); }
  std::string CAFile() const { return server_.CAFile().string(); }

 private:
  std::mutex mu_;
  std::string body_;
  int status_ = 200;
  int requests_ = 0;
  std::string user_agent_;
  // Last: destroyed first, so the server has stopped before what its handler reads goes.
  testing::HTTPSServer server_;
};

class RulesUpdateTest : public ::testing::Test {
 protected:
  RulesUpdateTest()
      : host_(dir_ / "pki"), clock_(base::ParseRFC3339("2026-03-01T10:00:00Z").value()) {}

  void SetUp() override {
    // The order matters: own.yar has to be on disk before the engine is created over the folder,
    // so that the own rule is loaded before any external set arrives.
    auto lib = yarascan::Library::Init();
    ASSERT_TRUE(lib.ok()) << lib.error().Message();
    rules_ = madeDir(dir_ / "install" / "rules");
    testing::WriteFile(rules_ / "own.yar", markerRule("own", "OWN-MARKER"));
    yaralog::Init(dir_ / "logs", "test", clock_);
    auto engine = yarascan::New(*lib, rules_.string(), base::Logger::Discard());
    ASSERT_TRUE(engine.ok()) << engine.error().Message();
    engine_ = std::move(*engine);
    target_ = dir_ / "targets" / "sample.bin";
    // The sample holds all the markers the fixtures use, so a loaded marker rule matches whatever
    // its origin. The list of matching rules thus tells which rule files are in force.
    testing::WriteFile(target_, "xx OWN-MARKER xx OLD-MARKER xx NEW-MARKER xx APT-MARKER xx");
  }
  // Closes the process-wide YARA log while the temporary folder still exists, since members are
  // destroyed only after TearDown. The next test opens it again in its own folder.
  void TearDown() override { yaralog::Global().Close(); }

  std::unique_ptr<Updater> newUpdater(Updater::ReloadFunc reload = nullptr) {
    if (!reload) {
      // Reloads the same engine that matching() scans with, so an update's effect shows in the
      // next scan. The raw pointer is enough because the fixture's engine outlives the updaters
      // made here.
      reload = [e = engine_.get()] { return e->Reload(); };
    }
    return Updater::New({.RulesDir = rules_,
                         .URL = host_.URL(),
                         .IntervalHours = 24,
                         .Reloader = std::move(reload),
                         .ExtraCAFile = host_.CAFile()},
                        log_.logger(),
                        clock_);
  }

  // The rules that match the sample now.
  std::vector<std::string> matching() {
    auto m = engine_->ScanFile({}, target_.string());
    // A failed scan is recorded as a test failure and then yields an empty list instead of reading
    // a value that is not there. Sorting makes the result independent of the order in which the
    // engine reports matches.
    EXPECT_TRUE(m.ok()) << m.error().Message();
    std::vector<std::string> out;
    for (const auto& match : m.value_or(std::vector<yarascan::Match>{})) {
      out.push_back(match.Rule);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A branch archive holding one rule file of the given name and rule.
  static std::string archiveWith(const std::string& file, const std::string& rule) {
    return testing::BuildZip(
        {{.name = "repo-master/"}, {.name = "repo-master/yara/" + file, .data = rule}});
  }

  std::vector<std::string> updateLog() {
    return testing::TextLogEntries(dir_ / "logs" / yaralog::FileName("test"), "ACTUALITZA");
  }

  // Declaration order is construction order: host_ is built from a path inside dir_, so dir_ must
  // come first. In reverse, dir_ is destroyed last, after the server and the engine that use files
  // in it.
  testing::TempDir dir_;
  ArchiveHost host_;
  testing::FakeClock clock_;
  testing::LogCapture log_;
  fs::path rules_;
  fs::path target_;
  std::unique_ptr<yarascan::Scanner> engine_;
};

TEST_F(RulesUpdateTest, InstallsTheUsableRuleFilesOfABranchArchive) {
  // Two files are installed: "APT Foo.Bar.yara" with two rules and crime_old.yar with one, hence 2
  // files and 3 rules. Three are counted as skipped: Gen_Suspicious_Strings and expl_log4j by
  // name, signed.yar because its text holds "pe.signatures". The empty file is neither installed
  // nor counted, and the README, notes.txt and the rule outside "/yara/" are not candidates at
  // all.
  host_.Serve(testing::BuildZip({
      {.name = "repo-master/", .directory = true},
      {.name = "repo-master/README.md", .data = "# rules\n"},
      {.name = "repo-master/other/outside.yar", .data = markerRule("outside", "OWN-MARKER")},
      {.name = "repo-master/yara/", .directory = true},
      {.name = "repo-master/yara/APT Foo.Bar.yara",
       .data = markerRule("apt_foo", "APT-MARKER") + markerRule("apt_foo_2", "NEW-MARKER")},
      {.name = "repo-master/yara/crime_old.yar", .data = markerRule("crime_old", "OLD-MARKER")},
      {.name = "repo-master/yara/Gen_Suspicious_Strings.yar", .data = markerRule("s", "OWN")},
      {.name = "repo-master/yara/expl_log4j.yar", .data = markerRule("e", "OWN")},
      {.name = "repo-master/yara/signed.yar",
       .data = "import \"pe\"\nrule sig { condition: pe.signatures[0].issuer contains \"x\" }\n"},
      {.name = "repo-master/yara/empty.yar", .data = ""},
      {.name = "repo-master/yara/notes.txt", .data = "not rules"},
  }));
  auto u = newUpdater();
  EXPECT_EQ(u->State().State, "inactiu");

  base::Error err = u->Update({});
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(filesIn(rules_), (std::set<std::string>{"external", "own.yar"}))
      << "neither staging nor backup is left";
  EXPECT_EQ(filesIn(rules_ / "external"),
            (std::set<std::string>{"VERSION.json", "ext_apt_foo_bar.yar", "ext_crime_old.yar"}));
  EXPECT_EQ(testing::ReadFile(rules_ / "external" / "ext_crime_old.yar"),
            markerRule("crime_old", "OLD-MARKER"));
  EXPECT_THAT(matching(), ElementsAre("apt_foo", "apt_foo_2", "crime_old", "own"));

  // The version and both times come from the fake clock, which does not move during the update, so
  // exact values can be compared.
  Meta want{.Source = host_.URL(),
            .Version = "2026-03-01",
            .DownloadedAt = clock_.Now(),
            .Files = 2,
            .Rules = 3,
            .Skipped = 3};
  EXPECT_EQ(u->Meta(), want);
  EXPECT_EQ(testing::ReadFile(rules_ / "external" / "VERSION.json"),
            fmt::format("{{\n  \"source\": \"{}\",\n  \"version\": \"2026-03-01\",\n"
                        "  \"downloaded_at\": \"2026-03-01T10:00:00Z\",\n  \"files\": 2,\n"
                        "  \"rules\": 3,\n  \"skipped\": 3\n}}",
                        host_.URL()));
  StateReport s = u->State();
  EXPECT_EQ(s.State, "ok");
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.Attempts, 1);
  EXPECT_EQ(s.LastAttempt, clock_.Now());
  EXPECT_EQ(host_.UserAgent(), "Corvane-RulesUpdate");

  EXPECT_THAT(updateLog(),
              ElementsAre("descarregant joc extern de " + host_.URL(),
                          "joc extern actualitzat: " + host_.URL() +
                              " v2026-03-01 — 2 fitxers, 3 regles, 3 omesos"));
  EXPECT_EQ(
      log_.Count({"msg=\"joc de regles extern actualitzat\"", "fitxers=2", "regles=3", "omesos=3"}),
      1u)
      << log_.All();

  // A later updater finds what is installed.
  auto again = newUpdater();
  // What is installed survives in VERSION.json, while state and attempt count belong to one
  // Updater object and start afresh: "inactiu" and 0 although a set is in place.
  EXPECT_EQ(again->Meta(), want);
  EXPECT_EQ(again->State().State, "inactiu");
  EXPECT_EQ(again->State().Attempts, 0);
}

TEST_F(RulesUpdateTest, EntryNamesNeverChooseWhereFilesGo) {
  const std::string rule = markerRule("r", "NEW-MARKER");
  // Each name contains "/yara/" once "\" is written "/", so all of them pass the folder test and
  // only the last path segment is used. The link entry is passed over, which leaves four files. In
  // the last name the two-byte é, the space and the stray byte FF each become one "_", giving
  // "ext_caf___.yar".
  host_.Serve(testing::BuildZip({
      {.name = "repo-master/yara/../../../../escaped.yar", .data = rule},
      {.name = "/repo-master/yara/absolute.yar", .data = rule},
      {.name = "repo-master\\yara\\..\\..\\backslash.yar", .data = rule},
      {.name = "repo-master/yara/link.yar", .data = "../../../../outside.yar", .symlink = true},
      {.name = "repo-master/yara/caf\xC3\xA9 \xFF.yar", .data = rule},
  }));
  // The whole temporary folder is compared, not just the rules folder. Joined to the staging
  // folder install/rules/external.new, the first entry name would climb to install/escaped.yar,
  // which this snapshot covers.
  const std::set<std::string> before = tree(dir_.path());

  auto u = newUpdater();
  base::Error err = u->Update({});
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(filesIn(rules_ / "external"),
            (std::set<std::string>{"VERSION.json",
                                   "ext_escaped.yar",
                                   "ext_absolute.yar",
                                   "ext_backslash.yar",
                                   "ext_caf___.yar"}));
  std::set<std::string> added;
  for (const std::string& p : tree(dir_.path())) {
    // The update itself writes to the YARA log under logs, so new paths there are expected and
    // left out of the comparison.
    if (!before.contains(p) && !p.starts_with("logs")) {
      added.insert(p);
    }
  }
  EXPECT_THAT(added,
              UnorderedElementsAre("install/rules/external",
                                   "install/rules/external/VERSION.json",
                                   "install/rules/external/ext_escaped.yar",
                                   "install/rules/external/ext_absolute.yar",
                                   "install/rules/external/ext_backslash.yar",
                                   "install/rules/external/ext_caf___.yar"));
  for (const std::string& p : added) {
    EXPECT_FALSE(fs::is_symlink(dir_ / p)) << p;
  }
  EXPECT_EQ(u->Meta().Files, 4);
}

TEST_F(RulesUpdateTest, AnEntryDeclaringTwoGigabytesIsReadToThePerEntryLimit) {
  const std::string rule = markerRule("huge", "NEW-MARKER");
  // The rule text comes first and about 2 GiB of spaces follow. Cutting at 8 MiB (8388608 bytes)
  // therefore removes only blanks, and the truncated file still compiles and matches.
  testing::RawDeflate bomb = testing::DeflateRepeated(rule, ' ', 2ULL << 30);
  // The compressed form has to fit the archive limit of 64 MiB; otherwise the archive's size and
  // not the per-entry limit would decide the outcome.
  ASSERT_LT(bomb.compressed.size(), kMaxArchiveBytes);
  host_.Serve(testing::BuildZip(
      {{.name = "repo-master/yara/huge.yar", .raw = bomb},
       {.name = "repo-master/yara/small.yar", .data = markerRule("small", "OLD-MARKER")}}));

  auto u = newUpdater();
  base::Error err = u->Update({});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(fs::file_size(rules_ / "external" / "ext_huge.yar"),
            static_cast<uintmax_t>(kMaxEntryBytes));
  EXPECT_EQ(u->Meta().Files, 2);
  EXPECT_THAT(matching(), ElementsAre("huge", "own", "small"));
}

// A set installed by a first update, whose rule matches OLD-MARKER.
class InstalledSetTest : public RulesUpdateTest {
 protected:
  void SetUp() override {
    // The base SetUp comes first because it creates the engine and the rules folder that this
    // update installs into.
    RulesUpdateTest::SetUp();
    host_.Serve(archiveWith("old.yar", markerRule("old_rule", "OLD-MARKER")));
    updater_ = newUpdater();
    base::Error err = updater_->Update({});
    ASSERT_FALSE(err) << err.Message();
    installed_ = updater_->Meta();
    version_json_ = testing::ReadFile(rules_ / "external" / "VERSION.json");
    ASSERT_THAT(matching(), ElementsAre("old_rule", "own"));
    // Two days later a new installation would be dated 2026-03-03, so a version of 2026-03-01 can
    // only come from the first set.
    clock_.Advance(48h);
  }

  // The installed set is exactly the first one, on disk, in memory and in the engine.
  void expectOldSetInForce() {
    // The exact folder listing also shows that neither "external.new" nor "external.old" is left
    // behind.
    EXPECT_EQ(filesIn(rules_), (std::set<std::string>{"external", "own.yar"}));
    EXPECT_EQ(filesIn(rules_ / "external"), (std::set<std::string>{"VERSION.json", "ext_old.yar"}));
    EXPECT_EQ(testing::ReadFile(rules_ / "external" / "VERSION.json"), version_json_);
    EXPECT_EQ(updater_->Meta(), installed_);
    EXPECT_THAT(matching(), ElementsAre("old_rule", "own"));
  }

  std::unique_ptr<Updater> updater_;
  Meta installed_;
  std::string version_json_;
};

TEST_F(InstalledSetTest, ANewSetReplacesTheOldOne) {
  host_.Serve(archiveWith("new.yar", markerRule("new_rule", "NEW-MARKER")));
  base::Error err = updater_->Update({});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(filesIn(rules_ / "external"), (std::set<std::string>{"VERSION.json", "ext_new.yar"}));
  EXPECT_THAT(matching(), ElementsAre("new_rule", "own"));
  EXPECT_EQ(updater_->Meta().Version, "2026-03-03");
  // The second attempt of the same object; the first was the installation in SetUp.
  EXPECT_EQ(updater_->State().Attempts, 2);
}

TEST_F(InstalledSetTest, FailedAttemptsLeaveTheInstalledSetInForce) {
  const std::string good = archiveWith("new.yar", markerRule("new_rule", "NEW-MARKER"));
  // "error" is compared as a prefix because the rest may come from the ZIP or TLS library.
  // "last_error" is set where the recorded text is shorter than the returned one: "extraient: "
  // plus a detail is recorded as plain "extraient".
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string url;  // empty: the host's
    bool trust = true;
    std::string error;       // returned
    std::string last_error;  // recorded; empty: the returned error
  };
  const std::string url = host_.URL();
  // Each case breaks one thing and keeps the rest good: the 404 answer still carries a valid
  // archive, and the untrusted case differs only in lacking the host's CA file. Half an archive
  // fails as a whole because a ZIP's central directory stands at its end. The http address is
  // refused for its scheme, so nothing has to listen there. The untrusted case must stay last,
  // since the log check after the loop looks at the newest entry.
  const std::vector<Case> cases = {
      {"status", good, 404, "", true, "descàrrega: resposta 404 Not Found"},
      {"plain_http",
       good,
       200,
       "http://127.0.0.1:9/rules.zip",
       true,
       "descàrrega: Get \"http://127.0.0.1:9/rules.zip\": només s'admeten adreces https"},
      {"truncated", good.substr(0, good.size() / 2), 200, "", true, "extraient: ", "extraient"},
      {"not_a_zip", "<html>", 200, "", true, "extraient: ", "extraient"},
      {"outside_yara",
       testing::BuildZip({{.name = "repo-master/rules/new.yar", .data = markerRule("n", "NEW")}}),
       200,
       "",
       true,
       "l'arxiu no contenia cap regla utilitzable",
       "arxiu buit"},
      {"untrusted_server", good, 200, "", false, "descàrrega: Get \"" + url + "\": "},
  };
  int attempts = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.Serve(c.body, c.status);
    // A new updater per case starts its count at zero, so Attempts is 1 each time. Its Meta can
    // equal the installed one only by being read from VERSION.json and left alone by the failure.
    auto u = Updater::New({.RulesDir = rules_,
                           .URL = c.url.empty() ? url : c.url,
                           .Reloader = [e = engine_.get()] { return e->Reload(); },
                           .ExtraCAFile = c.trust ? host_.CAFile() : ""},
                          log_.logger(),
                          clock_);
    base::Error err = u->Update({});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), ::testing::StartsWith(c.error));
    StateReport s = u->State();
    EXPECT_EQ(s.State, "error");
    EXPECT_EQ(s.LastError, c.last_error.empty() ? err.Message() : c.last_error);
    EXPECT_EQ(s.Attempts, 1);
    attempts++;
    EXPECT_EQ(u->Meta(), installed_);
    expectOldSetInForce();
  }
  EXPECT_THAT(updateLog().back(),
              HasSubstr("ERROR actualitzant " + url + ": descàrrega: Get \"" + url));
  EXPECT_THAT(updateLog().back(), HasSubstr("(es manté el joc anterior)"));
}

TEST_F(InstalledSetTest, ASetThatDoesNotCompileIsRolledBackAndTheOldRulesKeepScanning) {
  // Same namespace as an own rule file, same rule name: the combined compilation refuses it.
  testing::WriteFile(rules_ / "ext_clash.yar", markerRule("clash", "OWN-MARKER"));
  // Succeeds, because at this point the rule "clash" exists only in the own file; the clash starts
  // when the archive's clash.yar is extracted as ext_clash.yar.
  ASSERT_FALSE(engine_->Reload());
  ASSERT_THAT(matching(), ElementsAre("clash", "old_rule", "own"));
  // new.yar is valid by itself, yet new_rule must not match afterwards: the set is accepted or
  // rolled back as a whole.
  host_.Serve(testing::BuildZip(
      {{.name = "repo-master/yara/clash.yar", .data = markerRule("clash", "NEW-MARKER")},
       {.name = "repo-master/yara/new.yar", .data = markerRule("new_rule", "NEW-MARKER")}}));

  base::Error err = updater_->Update({});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("el joc nou no compila: "));
  StateReport s = updater_->State();
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.LastError, err.Message());
  EXPECT_EQ(log_.Count({"level=ERROR", "msg=\"el joc nou no compila; es restaura l'anterior\""}),
            1u);
  // This message belongs to a rollback whose own reload fails. Here the restored set compiles, so
  // it must not appear.
  EXPECT_EQ(log_.Count({"tampoc s'ha pogut recarregar"}), 0u);

  EXPECT_EQ(filesIn(rules_), (std::set<std::string>{"external", "ext_clash.yar", "own.yar"}));
  EXPECT_EQ(filesIn(rules_ / "external"), (std::set<std::string>{"VERSION.json", "ext_old.yar"}));
  EXPECT_EQ(testing::ReadFile(rules_ / "external" / "VERSION.json"), version_json_);
  EXPECT_EQ(updater_->Meta(), installed_);
  EXPECT_THAT(matching(), ElementsAre("clash", "old_rule", "own"));
}

TEST_F(RulesUpdateTest, AFirstSetThatDoesNotCompileLeavesNoExternalFolder) {
  // Without own rules, a set of which nothing compiles loads nothing at all.
  fs::remove(rules_ / "own.yar");
  host_.Serve(archiveWith("broken.yar", "rule broken { condition: nonsense( }\n"));
  auto u = newUpdater();
  base::Error err = u->Update({});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("el joc nou no compila: cap regla YARA"));
  // A first installation has no backup to restore, so rolling back means removing the new folder.
  // With own.yar deleted above, nothing remains.
  EXPECT_THAT(filesIn(rules_), IsEmpty());
  EXPECT_EQ(u->Meta(), Meta{});
  EXPECT_EQ(log_.Count({"level=ERROR", "tampoc s'ha pogut recarregar el joc anterior"}), 1u)
      << "with nothing left to load, the reload after the rollback fails too";
  EXPECT_THAT(matching(), IsEmpty()) << "the engine holds the empty set its last reload made";
}

// A collection of the size real ones have: hundreds of files, thousands of strings.
std::string largeCollection(int files, int strings_per_file, std::string_view marker_rule_file) {
  // A fixed seed gives the same collection on each run, so a failure can be repeated.
  testing::SeededRandom rnd(20260301);
  std::vector<ZipEntry> entries;
  for (int f = 0; f < files; f++) {
    std::string text;
    // Each file gets two rules that share its strings: with 40 per file, 20 each. 300 files make
    // 600 rules and 12000 strings, and marker.yar brings the totals to 301 files and 601 rules.
    // The strings are 12 random bytes and two must be found, so a chance match in the short sample
    // is practically ruled out.
    for (int r = 0; r < 2; r++) {
      text += fmt::format("rule gen_{}_{} {{\n  meta:\n    author = \"gen\"\n  strings:\n", f, r);
      for (int s = 0; s < strings_per_file / 2; s++) {
        std::string bytes;
        for (int b = 0; b < 12; b++) {
          bytes += fmt::format("{:02X} ", rnd.Below(256));
        }
        text += fmt::format("    $s{} = {{ {}}}\n", s, bytes);
      }
      text += "  condition:\n    2 of them\n}\n";
    }
    entries.push_back({.name = fmt::format("repo-master/yara/gen_{:03}.yar", f), .data = text});
  }
  entries.push_back({.name = "repo-master/yara/marker.yar", .data = std::string(marker_rule_file)});
  return testing::BuildZip(entries);
}

TEST_F(InstalledSetTest, ScansGoOnWhileALargeCollectionIsSwappedIn) {
  host_.Serve(largeCollection(300, 40, markerRule("new_rule", "NEW-MARKER")));

  std::atomic<bool> stop{false};
  std::atomic<int> scans{0};
  std::mutex mu;
  std::vector<std::string> faults;
  // Scans without pause on its own thread while the test thread swaps the set, so scans fall
  // before, during and after the reload. It uses the same engine object that the updater reloads.
  std::thread scanner([&] {
    while (!stop) {
      auto m = engine_->ScanFile({}, target_.string());
      std::set<std::string> names;
      if (m.ok()) {
        for (const auto& match : *m) {
          names.insert(match.Rule);
        }
      }
      // Every scan sees the own rules and one external set, old or new: never none.
      if (!m.ok() || !names.contains("own") ||
          names.contains("old_rule") == names.contains("new_rule")) {
        // Reached when the scan failed, the own rule was missing, or old_rule and new_rule were
        // both present or both absent, since equal answers to the two lookups mean no set or a
        // mixture. For example, {own, old_rule} is fine, while {own} alone is recorded.
        std::lock_guard l(mu);
        faults.push_back(m.ok() ? fmt::format("{}", fmt::join(names, ",")) : m.error().Message());
      }
      scans++;
    }
  });
  // Without this wait a quick update could finish before the thread's first scan, and nothing
  // would have been tested during the swap.
  ASSERT_TRUE(testing::WaitFor([&] { return scans > 0; }));
  base::Error err = updater_->Update({});
  // The thread is stopped and joined before the result is asserted, because a fatal assertion
  // returns at once and destroying a joinable std::thread ends the process. After the join, faults
  // can be read without the mutex.
  stop = true;
  scanner.join();

  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(faults, IsEmpty());
  EXPECT_EQ(updater_->Meta().Files, 301);
  EXPECT_EQ(updater_->Meta().Rules, 601);
  EXPECT_THAT(matching(), ElementsAre("new_rule", "own"));
}

TEST_F(RulesUpdateTest, TheFirstAttemptComesFifteenSecondsAfterTheStartWhenNothingIsInstalled) {
  host_.Serve(archiveWith("a.yar", markerRule("a", "APT-MARKER")));
  auto u = newUpdater();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&, u = u.get(), &ctx = ctx] { (void)u->Run(ctx); });

  // Waits until Run is asleep on the fake clock. Advancing earlier could move the time before the
  // sleep begins, and its deadline would then be counted from the later moment.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(14s);
  // Run is still asleep after 14 s, one second short of kFirstAttemptDelay, so the request count
  // can be read without a race against a download.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(host_.Requests(), 0);
  clock_.Advance(1s);
  ASSERT_TRUE(testing::WaitFor([&] { return u->State().State == "ok"; }));
  EXPECT_EQ(host_.Requests(), 1);

  // Then once per interval.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(24h - 1s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(host_.Requests(), 1);
  clock_.Advance(1s);
  // The state is already "ok" from the first attempt, so the count is needed to tell the second
  // one apart. The state is needed as well, so that the wait does not end while that attempt is
  // still running.
  ASSERT_TRUE(
      testing::WaitFor([&] { return u->State().Attempts == 2 && u->State().State == "ok"; }));
  EXPECT_EQ(host_.Requests(), 2);
  // Needed before the scope ends: the jthread's destructor joins, and Run returns only when its
  // context does.
  cancel();
}

TEST_F(RulesUpdateTest, ARecentSetWaitsForTheInterval) {
  // Must be written before newUpdater(), since the updater reads VERSION.json when it is created.
  // The set is 3 h old, less than the 24 h interval, so the early attempt at 15 s is left out.
  testing::WriteFile(
      rules_ / "external" / "VERSION.json",
      EncodeMeta(
          {.Source = "https://codeload.code.corvane.example/acme/rules/zip/refs/heads/master",
           .Version = "2026-03-01",
           .DownloadedAt = clock_.Now() - 3h,
           .Files = 12,
           .Rules = 340,
           .Skipped = 2}));
  testing::WriteFile(rules_ / "external" / "ext_a.yar", markerRule("a", "APT-MARKER"));
  host_.Serve(archiveWith("a.yar", markerRule("a", "APT-MARKER")));
  auto u = newUpdater();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&, u = u.get(), &ctx = ctx] { (void)u->Run(ctx); });

  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(log_.Count({"level=INFO",
                        "msg=\"joc de regles extern vigent\"",
                        "versio=2026-03-01",
                        "regles=340",
                        "antiguitat=3h0m0s"}),
            1u)
      << log_.All();
  // The wait is a full interval from the start, not the 21 h left until the set is a day old. At
  // this point the set is 27 h less one second old and still nothing has been requested.
  clock_.Advance(24h - 1s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(host_.Requests(), 0);
  clock_.Advance(1s);
  ASSERT_TRUE(testing::WaitFor([&] { return u->State().State == "ok"; }));
  EXPECT_EQ(host_.Requests(), 1);
  cancel();
}

TEST_F(RulesUpdateTest, RunEndsWithItsContext) {
  auto u = newUpdater();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Run reports no error when its context ends, so cancellation counts as a normal stop.
  std::jthread run([&, u = u.get(), &ctx = ctx] { EXPECT_FALSE(u->Run(ctx)); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  cancel();
  // Joined explicitly so that Run has finished before the requests are counted. It was cancelled
  // during the first 15 s delay, hence zero.
  run.join();
  EXPECT_EQ(host_.Requests(), 0);
}

TEST_F(RulesUpdateTest, StatusInfoBeforeAndAfterAnAttempt) {
  auto u = newUpdater();
  // Comparing the whole object also proves that "last_error" and "last_attempt" are absent before
  // an attempt. A zero time is written as year 1.
  EXPECT_EQ(u->StatusInfo(),
            nlohmann::json({{"version", ""},
                            {"files", 0},
                            {"rules", 0},
                            {"skipped", 0},
                            {"downloaded_at", "0001-01-01T00:00:00Z"},
                            {"source", ""},
                            {"state", "inactiu"},
                            {"attempts", 0}}));
  host_.Serve("", 503);
  ASSERT_TRUE(u->Update({}));
  nlohmann::json j = u->StatusInfo();
  EXPECT_EQ(j["state"], "error");
  EXPECT_EQ(j["attempts"], 1);
  EXPECT_EQ(j["last_error"], "descàrrega: resposta 503 Service Unavailable");
  EXPECT_EQ(j["last_attempt"], "2026-03-01T10:00:00Z");
}

TEST(ShortSourceTest, OwnerAndRepositoryOnTheCodeHost) {
  // The "codeload." subdomain counts as the code host too, and the path after the repository is
  // dropped. With a single segment, that segment is the whole result. Other hosts keep the full
  // address even when their path looks like owner/repository.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"https://codeload.code.corvane.example/acme/yara-rules/zip/refs/heads/master",
       "acme/yara-rules"},
      {"https://code.corvane.example/acme/yara-rules", "acme/yara-rules"},
      {"https://code.corvane.example/acme", "acme"},
      {"https://mirror.example/rules.zip", "https://mirror.example/rules.zip"},
      {"https://127.0.0.1:8443/repo/zip/master", "https://127.0.0.1:8443/repo/zip/master"},
  };
  for (const auto& [source, want] : cases) {
    EXPECT_EQ(ShortSource(source), want) << source;
  }
}

TEST(NamesTest, OutputNamesAndSkipLists) {
  // The endings come off in order, ".yara" and then ".yar", so "double.yar.yara" becomes "double".
  // Inner dots turn into "_". A valid two-byte é gives one "_", while the invalid bytes FF and FE
  // give one each. A bare ".yar" has an empty stem and still gets a usable name.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"apt foo.bar.yara", "ext_apt_foo_bar.yar"},
      {"crime_x.yar", "ext_crime_x.yar"},
      {"double.yar.yara", "ext_double.yar"},
      {"mal-ware_01.yar", "ext_mal-ware_01.yar"},
      {"caf\xC3\xA9.yar", "ext_caf_.yar"},
      {"bad\xFF\xFE.yar", "ext_bad__.yar"},
      {".yar", "ext_.yar"},
  };
  for (const auto& [base, want] : names) {
    EXPECT_EQ(yaraOutputName(base), want) << base;
  }
  for (std::string_view skipped : {"gen_suspicious_strings.yar",
                                   "generic_anomalies.yar",
                                   "general_cloaking.yar",
                                   "gen_webshells_ext_vars.yar",
                                   "thor-webshells.yar",
                                   "expl_citrix.yar",
                                   "configured_vulns_ext_vars.yar"}) {
    EXPECT_TRUE(shouldSkip(skipped)) << skipped;
  }
  EXPECT_FALSE(shouldSkip("apt_lazarus.yar"));
  EXPECT_TRUE(usesUnsupportedFields("condition: pe.number_of_signatures > 0"));
  EXPECT_TRUE(usesUnsupportedFields("pe.signatures[0].subject"));
  // Shares the start "number_of_si" with nothing on the list beyond "number_of_s", so a looser
  // comparison would wrongly leave out rules that use section counts.
  EXPECT_FALSE(usesUnsupportedFields("pe.number_of_sections > 2"));
}

TEST(SigmaCollectionTest, TakesTheMainRuleTreeUnderNamesOfItsOwn) {
  // Two documents, so two rules: the indented "title: nested" is not at top level and is not
  // counted. With one title each in the Proc Creation and escape files the total is 4 rules in 3
  // files.
  const std::string two = "title: A\ndetection: {}\n---\ntitle: B\n  title: nested\n";
  testing::TempDir dir;
  // "/rules/" must match as a complete folder name, so rules-emerging-threats is left out. Files
  // outside the tree or with another ending are not candidates and do not raise Skipped, which
  // stays 0. The upper-case ".YML" is accepted because names are lower-cased first.
  auto counts = ExtractRules(
      testing::BuildZip({
          {.name = "sigma-master/", .directory = true},
          {.name = "sigma-master/rules/windows/proc/Proc Creation.YML", .data = "title: P\n"},
          {.name = "sigma-master/rules/windows/two.yaml", .data = two},
          {.name = "sigma-master/rules/windows/notes.md", .data = "title: not a rule\n"},
          {.name = "sigma-master/rules-emerging-threats/x.yml", .data = "title: E\n"},
          {.name = "sigma-master/deprecated/old.yml", .data = "title: D\n"},
          {.name = "sigma-master/rules/../../escape.yml", .data = "title: Esc\n"},
      }),
      SigmaCollection(),
      dir.path());
  ASSERT_TRUE(counts.ok()) << counts.error().Message();
  EXPECT_EQ(*counts, (Counts{.Files = 3, .Rules = 4, .Skipped = 0}));
  EXPECT_EQ(filesIn(dir.path()),
            (std::set<std::string>{"ext_proc_creation.yml", "ext_two.yml", "ext_escape.yml"}));
  EXPECT_EQ(testing::ReadFile(dir.path() / "ext_two.yml"), two);
  EXPECT_EQ(SigmaCollection().Folder, "sigma-external");
  EXPECT_EQ(sigmaOutputName("a.b.yaml"), "ext_a_b.yml");
  EXPECT_EQ(countSigmaRules(""), 0);
}

TEST(MetaTest, DecodesWhatItEncodes) {
  Meta m{.Source = "https://example.test/a?b=1&c=2",
         .Version = "2026-03-01",
         .DownloadedAt = base::ParseRFC3339("2026-03-01T10:00:00.123456789Z").value(),
         .Files = 7,
         .Rules = 90,
         .Skipped = 1};
  std::string text = EncodeMeta(m);
  EXPECT_THAT(text, HasSubstr("\"source\": \"https://example.test/a?b=1\\u0026c=2\""));
  EXPECT_THAT(text, HasSubstr("\"downloaded_at\": \"2026-03-01T10:00:00.123456789Z\""));
  auto back = DecodeMeta(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, m);
  // Decoding fails as a whole on a count that is not a number, a time that is not RFC 3339, or a
  // top level that is not an object; no partly filled Meta is returned.
  EXPECT_FALSE(DecodeMeta("{\"files\": \"many\"}").ok());
  EXPECT_FALSE(DecodeMeta("{\"downloaded_at\": \"ahir\"}").ok());
  EXPECT_FALSE(DecodeMeta("[]").ok());
}

}  // namespace
}  // namespace corvane::rulesupdate
