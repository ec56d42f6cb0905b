/*
 * Checks the exact text of detection log lines, the moment the hook is called and the choice of
 * kind words. The fixture fixes the time zone and the clock, so whole lines can be compared with
 * what Log wrote into a temporary folder. Most tests use a Log of their own; the one for the
 * global log has to close it, because that object outlives the test.
 */
#include "internal/detlog/detlog.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "internal/testing/testing.h"

namespace corvane::detlog {
namespace {

using namespace std::chrono_literals;

// 2026-03-01 09:15:30 UTC, 10:15:30 in the zone the tests run in.
base::Time at() {
  using namespace std::chrono;
  // The 250 ms do not appear in the expected lines, which show whole seconds.
  return time_point_cast<nanoseconds>(sys_days(year(2026) / 3 / 1)) + 9h + 15min + 30s + 250ms;
}

class DetlogTest : public ::testing::Test {
 protected:
  // POSIX TZ strings count hours west of Greenwich, so CET-1 means one hour ahead of UTC. tzset()
  // makes the C library read the value, so it has to follow the construction of tz_.
  DetlogTest() : tz_("TZ", "CET-1"), clock_(at()) { tzset(); }
  ~DetlogTest() override { tzset(); }

  // The name is spelled out rather than built with FileName, so a change in the naming scheme
  // makes these tests fail.
  std::filesystem::path file() const { return dir_ / "DETECCIONS_PC01_CRV-1.txt"; }
  std::string content() const { return testing::ReadFile(file()); }

  testing::ScopedEnv tz_;
  testing::TempDir dir_;
  testing::FakeClock clock_;
};

// After the time come two spaces, the kind padded to ten characters and one separator. MAQUINA has
// seven characters, which makes four spaces before the message.
TEST_F(DetlogTest, MachineLineAsPeopleReadIt) {
  Log log;
  log.Init(dir_.path(), "PC01_CRV-1", clock_);
  log.Write(kKindMachine,
            "host={} agent_id={} versio={}",
            "PC01",
            "CRV-0123456789abcdef0123456789abcdef",
            "v2.28.0 (Dusk Finch)");
  EXPECT_EQ(content(),
            "2026-03-01 10:15:30  MAQUINA    host=PC01 "
            "agent_id=CRV-0123456789abcdef0123456789abcdef versio=v2.28.0 (Dusk Finch)\n");
}

// C2 gets eight spaces of padding and the separator, nine in all. An empty kind still fills its
// column, so the message stays aligned. Counting bytes would give DETECCIÓ one space too few.
TEST_F(DetlogTest, KindIsPaddedToTenCharactersNotBytes) {
  struct Case {
    std::string_view kind;
    std::string_view line;
  };
  const Case cases[] = {
      // 8 characters (9 bytes): 2 spaces of padding and the separator.
      {"DETECCIÓ", "2026-03-01 10:15:30  DETECCIÓ   m\n"},
      // 11 characters: written whole, then the separator alone.
      {"FORÇA-BRUTA", "2026-03-01 10:15:30  FORÇA-BRUTA m\n"},
      {"CREDENCIALS", "2026-03-01 10:15:30  CREDENCIALS m\n"},
      {"EXFILTRACIÓ", "2026-03-01 10:15:30  EXFILTRACIÓ m\n"},
      {"QUARANTENA", "2026-03-01 10:15:30  QUARANTENA m\n"},
      {"C2", "2026-03-01 10:15:30  C2         m\n"},
      {"", "2026-03-01 10:15:30             m\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::FormatTextLogLine(clock_.Now(), c.kind, "m"), c.line) << c.kind;
  }
}

TEST_F(DetlogTest, MessageWithoutArgumentsIsWrittenAsItIs) {
  Log log;
  log.Init(dir_.path(), "PC01_CRV-1", clock_);
  // With no arguments the plain overload is chosen, so the braces and percent signs are text and
  // not placeholders.
  log.Write("CONTENCIO", "100% {} %s");
  // Moves 10:15:30 to 10:16:31, which shows that each line is stamped when it is written and not
  // when the log is opened.
  clock_.Advance(61s);
  log.Write("QUARANTENA", "fitxer restaurat: {} (regla original: {})", "C:\\x.exe", "EICAR");
  EXPECT_EQ(
      content(),
      "2026-03-01 10:15:30  CONTENCIO  100% {} %s\n"
      "2026-03-01 10:16:31  QUARANTENA fitxer restaurat: C:\\x.exe (regla original: EICAR)\n");
}

TEST_F(DetlogTest, HookSeesEveryKindAlsoBeforeTheLogIsOpen) {
  Log log;
  std::vector<std::string> kinds;
  // The view is copied into a string, because the vector is read long after the hook call has
  // ended.
  log.SetHook([&](std::string_view kind) { kinds.emplace_back(kind); });

  log.Write("BUIT", "abans d'obrir");  // dropped, but counted
  // Writing to a log that is not open must not create the file either.
  EXPECT_FALSE(std::filesystem::exists(file()));

  log.Init(dir_.path(), "PC01_CRV-1", clock_);
  log.Write(kKindMachine, "host=PC01");
  log.Write("MALWARE", "x");
  EXPECT_EQ(kinds, (std::vector<std::string>{"BUIT", "MAQUINA", "MALWARE"}));
  EXPECT_EQ(content(),
            "2026-03-01 10:15:30  MAQUINA    host=PC01\n"
            "2026-03-01 10:15:30  MALWARE    x\n");

  log.Close();
  log.Write("APAGADA", "després de tancar");
  EXPECT_EQ(kinds.size(), 3u) << "Close removes the hook";
  EXPECT_EQ(content().find("APAGADA"), std::string::npos);
}

TEST_F(DetlogTest, ExistingFileIsAppendedTo) {
  // The old line ends in a newline, so the new entry starts on a line of its own.
  testing::WriteFile(file(), "2026-02-28 23:59:59  MAQUINA    host=PC01\n");
  Log log;
  log.Init(dir_.path(), "PC01_CRV-1", clock_);
  log.Write("BUIT", "forat");
  EXPECT_EQ(content(),
            "2026-02-28 23:59:59  MAQUINA    host=PC01\n"
            "2026-03-01 10:15:30  BUIT       forat\n");
}

TEST_F(DetlogTest, GlobalLogIsOpenedOnceAndResetByClose) {
  std::vector<std::string> kinds;
  // Neither hook nor file is set yet, so this entry shows up in neither of the checks at the end.
  Write("BUIT", "abans d'obrir");
  SetHook([&](std::string_view kind) { kinds.emplace_back(kind); });
  Init(dir_.path(), "PC01_CRV-1", clock_);
  Write("MALWARE", "{} -> {}", "a", "b");
  // The global log lives on after this test, while its hook refers to the local vector and its
  // clock belongs to the fixture. Close has to come before both are destroyed.
  Global().Close();
  Write("MALWARE", "després");
  EXPECT_EQ(content(), "2026-03-01 10:15:30  MALWARE    a -> b\n");
  EXPECT_EQ(kinds, std::vector<std::string>{"MALWARE"});
}

// Two cases give both types a table entry: malware_yara with network_connection stays MALWARE, and
// c2_suspicious_port with quarantine_action stays C2, so the IOA type wins in both directions.
TEST(KindForTest, IOATypeDecidesThenEventType) {
  struct Case {
    std::string_view ioa;
    std::string_view event;
    std::string_view kind;
  };
  const Case cases[] = {
      {"impact", "", "IMPACTE"},
      {"ransomware", "", "IMPACTE"},
      {"agent_gap", "", "BUIT"},
      {"discovery", "", "RECONEIX"},
      {"web_shell", "", "WEBSHELL"},
      {"brute_force", "", "FORÇA-BRUTA"},
      {"persistence", "", "PERSIST"},
      {"lolbin_abuse", "", "LOLBIN"},
      {"malware_yara", "network_connection", "MALWARE"},
      {"malware_yara_quarantined", "", "MALWARE"},
      {"dns_tunneling", "", "DNS-TÚNEL"},
      {"agent_shutdown", "", "APAGADA"},
      {"defense_evasion", "", "EVASIÓ"},
      {"c2_communication", "", "C2"},
      {"c2_suspicious_port", "quarantine_action", "C2"},
      {"lateral_movement", "", "LATERAL"},
      {"powershell_abuse", "", "POWERSHELL"},
      {"powershell_policy_bypass", "", "POWERSHELL"},
      {"credential_access", "", "CREDENCIALS"},
      {"data_exfiltration", "", "EXFILTRACIÓ"},
      {"process_injection", "", "INJECCIÓ"},
      {"suspicious_process", "", "PROCÉS"},
      {"privilege_escalation", "", "PRIVILEGIS"},
      {"usb_suspicious_device", "", "USB"},
      {"detection_capability_degraded", "", "CAPACITAT"},
      {"sigma", "process_creation", "SIGMA"},
      // Not in the IOA table: the event type decides.
      {"process_contained", "quarantine_action", "MALWARE"},
      {"port_scan", "network_connection", "C2"},
      {"port_scan", "process_creation", "DETECCIÓ"},
      {"", "", "DETECCIÓ"},
      // Exact words only.
      {"Malware_Yara", "", "DETECCIÓ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KindFor(c.ioa, c.event), c.kind) << c.ioa << " / " << c.event;
  }
}

}  // namespace
}  // namespace corvane::detlog
