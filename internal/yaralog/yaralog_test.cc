/*
 * Checks the exact text of the YARA log by writing to temporary directories with a fixed clock and
 * time zone, then reading the file back. The fixture supplies the time, the zone and a helper that
 * checks and strips the time stamps. Most messages are covered by one table, in which each case
 * makes a single call on a fresh log. The size and duration texts are tested directly, and the
 * last test goes through the process-wide log and its shorthands.
 */
#include "internal/yaralog/yaralog.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "internal/testing/testing.h"

namespace corvane::yaralog {
namespace {

using namespace std::chrono_literals;

// 09:15:30 in UTC. The date is cast to nanoseconds so that the sum has the precision of the
// clock's time type.
base::Time at() {
  using namespace std::chrono;
  return time_point_cast<nanoseconds>(sys_days(year(2026) / 3 / 1)) + 9h + 15min + 30s;
}

// One hour later than at(), because lines are stamped in local time and the fixture's zone is
// UTC+1. The two trailing spaces are part of the stamp and separate it from the kind.
constexpr std::string_view kStamp = "2026-03-01 10:15:30  ";

class YaralogTest : public ::testing::Test {
 protected:
  // In POSIX notation "CET-1" means one hour ahead of UTC. The variable is set in the initialiser
  // list, so tzset() in the body already reads the new value.
  YaralogTest() : tz_("TZ", "CET-1"), clock_(at()) { tzset(); }
  ~YaralogTest() override { tzset(); }

  std::filesystem::path file() const { return dir_ / "YARA_PC01_CRV-1.txt"; }

  std::vector<std::string> linesAfterStart() const { return linesAfterStart(file()); }

  // The lines written after the INICI line, without the time stamp.
  static std::vector<std::string> linesAfterStart(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::string text = testing::ReadFile(path);
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      // Checked on every line, the start line included. The substr below relies on it: the stamp
      // is 21 characters long, and a shorter line would make substr throw.
      EXPECT_TRUE(line.starts_with(kStamp)) << line;
      // Init always writes one line of its own, so the first line is skipped whatever it says, and
      // callers compare only what they wrote.
      if (!first) {
        out.push_back(line.substr(kStamp.size()));
      }
      first = false;
    }
    return out;
  }

  testing::ScopedEnv tz_;
  testing::TempDir dir_;
  // Init takes the clock by reference, so it has to outlive every log opened with it; the logs
  // local to a test are gone before the fixture is.
  testing::FakeClock clock_;
};

TEST_F(YaralogTest, InitWritesTheStartLine) {
  Log log;
  // Comes before Init, so it must not show up: the whole file is compared below and holds just two
  // lines.
  log.Line("MOTOR", "abans d'obrir");  // dropped
  log.Init(dir_.path(), "PC01_CRV-1", clock_);
  // The kind is padded to ten columns plus a space, so the five letters of "MOTOR" are followed by
  // six spaces.
  log.Line(kKindEngine, "motor={} regles_dir={}", "local", "/opt/Corvane/rules");
  EXPECT_EQ(testing::ReadFile(file()),
            "2026-03-01 10:15:30  INICI      registre de YARA obert\n"
            "2026-03-01 10:15:30  MOTOR      motor=local regles_dir=/opt/Corvane/rules\n");
}

TEST_F(YaralogTest, MessageOperationsWriteTheirLines) {
  const std::vector<std::string> names{"a.yar", "b.yar"};
  struct Case {
    std::string name;
    std::function<void(Log&)> call;
    // The expected lines without stamp or start line; an empty list means the call must write
    // nothing.
    std::vector<std::string> lines;
  };
  // Padding counts characters, not bytes: "DETECCIÓ" has eight letters but nine bytes in UTF-8,
  // and still gets three spaces. "ACTUALITZA" fills all ten columns and gets one.
  const Case cases[] = {
      {"rules loaded",
       [](Log& l) { l.RulesLoaded(3, 2, 120, 0, {}); },
       {"REGLES     carregades: 5 fitxers (3 propis + 2 externs), 120 regles, 0 descartats"}},
      {"rules loaded with rejects",
       [&](Log& l) { l.RulesLoaded(1, 4, 7, 2, names); },
       {"REGLES     carregades: 5 fitxers (1 propis + 4 externs), 7 regles, 2 descartats",
        "REGLES     descartats per incompatibilitat: a.yar, b.yar"}},
      {"rejects without names",
       [](Log& l) { l.RulesLoaded(1, 0, 7, 2, {}); },
       {"REGLES     carregades: 1 fitxers (1 propis + 0 externs), 7 regles, 2 descartats"}},
      {"update ok",
       [](Log& l) { l.RulesUpdate("ok", "owner/repo", "1.4", 10, 300, 2, ""); },
       {"ACTUALITZA joc extern actualitzat: owner/repo v1.4 — 10 fitxers, 300 regles, 2 omesos"}},
      {"update error",
       [](Log& l) { l.RulesUpdate("error", "owner/repo", "", 0, 0, 0, "HTTP 404"); },
       {"ACTUALITZA ERROR actualitzant owner/repo: HTTP 404 (es manté el joc anterior)"}},
      {"update downloading",
       [](Log& l) { l.RulesUpdate("descarregant", "https://r/x.zip", "", 0, 0, 0, ""); },
       {"ACTUALITZA descarregant joc extern de https://r/x.zip"}},
      {"update other status",
       [](Log& l) { l.RulesUpdate("sense canvis", "s", "v", 1, 1, 1, ""); },
       {}},
      {"clean scan",
       [](Log& l) { l.Scan("C:\\a.exe", 1023, 1234567800ns, 0, "fswatch:C:\\Users"); },
       {"ESCANEIG   C:\\a.exe (1023 B) -> NET [fswatch:C:\\Users, 1.234s]"}},
      {"scan with matches",
       [](Log& l) { l.Scan("C:\\b.dll", 1048576, 15ms + 900us, 2, "sysmon:process_create"); },
       {"ESCANEIG   C:\\b.dll (1.0 MB) -> 2 COINCIDÈNCIES [sysmon:process_create, 15ms]"}},
      {"match with origin and description",
       [](Log& l) {
         // The origin is the last argument but appears on the first line, next to the path; the
         // description comes last in the output.
         l.Match(
             "C:\\m.exe", "EICAR", "extern", "critical", "malware", "fitxer de prova", "gateway");
       },
       {"DETECCIÓ   C:\\m.exe [origen: gateway]",
        "DETECCIÓ     regla=EICAR espai=extern severitat=critical categoria=malware",
        "DETECCIÓ     descripció=fitxer de prova"}},
      {"match bare",
       [](Log& l) { l.Match("C:\\m.exe", "R", "propi", "high", "", "", ""); },
       {"DETECCIÓ   C:\\m.exe", "DETECCIÓ     regla=R espai=propi severitat=high categoria="}},
      {"trust excluded",
       [](Log& l) { l.Trust("C:\\s.exe", true, "signat per editor de confiança", "Editor SA"); },
       {"CONFIANÇA  C:\\s.exe -> EXCLÒS (rebaixat a medium): signat per editor de confiança",
        "CONFIANÇA    signant=Editor SA"}},
      {"trust not excluded",
       [](Log& l) { l.Trust("C:\\u.exe", false, "sense signatura", ""); },
       {"CONFIANÇA  C:\\u.exe -> NO exclòs: sense signatura"}},
      {"quarantine ok",
       [](Log& l) { l.Quarantine("C:\\q.exe", "EICAR", "C:\\Q\\ab.quarantine", ""); },
       {"QUARANTENA C:\\q.exe -> OK (regla EICAR) dest=C:\\Q\\ab.quarantine"}},
      {"quarantine failed",
       [](Log& l) { l.Quarantine("C:\\q.exe", "EICAR", "", "accés denegat"); },
       {"QUARANTENA C:\\q.exe -> FALLIDA (regla EICAR): accés denegat"}},
  };
  for (const Case& c : cases) {
    // A new directory and log per case, so the file holds only that case's lines after the start
    // line.
    testing::TempDir dir;
    Log log;
    log.Init(dir.path(), "PC01_CRV-1", clock_);
    c.call(log);
    EXPECT_EQ(linesAfterStart(dir / "YARA_PC01_CRV-1.txt"), c.lines) << c.name;
  }
}

TEST(ReadableSizeTest, UnitsAndRounding) {
  struct Case {
    int64_t bytes;
    std::string_view text;
  };
  // Holds both sides of each unit limit, 1023 and 1024, then 1048575 and 1048576. The last value
  // is 5 × 1024 MB and shows that no larger unit takes over.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 kB"},
      {1536, "1.5 kB"},
      {1048575, "1024.0 kB"},
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {5368709120, "5120.0 MB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadableSize(c.bytes), c.text) << c.bytes;
  }
}

TEST(ElapsedTextTest, CutToWholeMilliseconds) {
  EXPECT_EQ(ElapsedText(1234567800ns), "1.234s");
  EXPECT_EQ(ElapsedText(15ms + 999us), "15ms");
  // Under one millisecond nothing is left after the cut, and zero is written in seconds, not as
  // "0ms".
  EXPECT_EQ(ElapsedText(999us), "0s");
  // 61005 ms splits into one minute and 1.005 seconds.
  EXPECT_EQ(ElapsedText(61s + 5ms), "1m1.005s");
}

TEST_F(YaralogTest, GlobalLogDropsWritesUntilInitAndAfterClose) {
  // Relies on the process-wide log not having been opened yet; the other tests here use logs of
  // their own.
  Scan("C:\\abans.exe", 1, 1ms, 0, "t");
  Init(dir_.path(), "PC01_CRV-1", clock_);
  Quarantine("C:\\q.exe", "R", "D", "");
  // The global log outlives the fixture, whose clock and directory it uses, so it is closed before
  // they go. The scan after it must leave no line.
  Global().Close();
  Scan("C:\\despres.exe", 1, 1ms, 0, "t");
  EXPECT_EQ(linesAfterStart(),
            std::vector<std::string>{"QUARANTENA C:\\q.exe -> OK (regla R) dest=D"});
}

}  // namespace
}  // namespace corvane::yaralog
