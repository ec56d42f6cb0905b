/*
 * Exercises the agent identifier and the local API key against real files, each test in its own
 * temporary installation reached by pointing ProgramFiles at it. The identifier tests write
 * agent.json, choose the fingerprint and call EnsureAgentID, then compare the returned identifier
 * with both the file and the registry copy. Their registry and clock are fakes held by the
 * fixture, so several calls in one test share the state the earlier ones left. The key tests call
 * EnsureLocalAPIKey and look at content, permission bits and inode. The last test goes through the
 * registry that OpenRegistry returns.
 */
#include "internal/config/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "internal/config/config.h"
#include "internal/platform/fake/fake_registry.h"
#include "internal/platform/group.h"
#include "internal/testing/testing.h"

namespace corvane::config {
namespace {

using namespace std::chrono_literals;

// Lower case, because identityFromJSON lower-cases the GUID it reads: a fingerprint with this
// value comes back equal to the one stored.
constexpr std::string_view kGUID = "0a1b2c3d-0000-4000-8000-abcdef012345";
// In the generated form, prefix and 32 hexadecimal digits, so it is also accepted when it is found
// as the registry copy.
constexpr std::string_view kOldID = "CRV-0123456789abcdef0123456789abcdef";

// regex_match has to cover the whole string, so upper-case digits, a 33rd digit or surrounding
// blanks all fail.
bool wellFormed(const std::string& id) {
  return std::regex_match(id, std::regex("CRV-[0-9a-f]{32}"));
}

// Values go in exactly as given, without normalising. Since the GUID defaults to the same one, two
// machines built here differ only in name and MACs unless a test passes another GUID.
AgentIdentity machine(std::string host,
                      std::vector<std::string> macs,
                      std::string guid = std::string(kGUID)) {
  return {.MachineGUID = std::move(guid), .Hostname = std::move(host), .MACs = std::move(macs)};
}

// An installation of our own with a fake registry and a fingerprint the test chooses.
class EnsureAgentIDTest : public ::testing::Test {
 protected:
  // The clock stands still until a test advances it: 24 * 365 * 56 hours, or 20440 days, after the
  // epoch of base::Time.
  EnsureAgentIDTest()
      : env_("ProgramFiles", dir_.path().string()),
        clock_(base::Time(std::chrono::hours(24 * 365 * 56))),
        current_(machine("PC01", {"00:1a:2b:3c:4d:5e", "aa:00:00:00:00:01"})) {}

  // Replaces the whole file, so nothing an earlier call stored, such as a rotation reason, leaks
  // into the next step of a test.
  void writeConfig(const nlohmann::json& j) { testing::WriteFile(Path(), j.dump(4)); }
  nlohmann::json readConfig() const { return nlohmann::json::parse(testing::ReadFile(Path())); }
  // An absent value and a failed read both give "", which never equals a real identifier.
  std::string registryCopy() {
    return registry_.GetString(kAgentRegistryKey, kAgentRegistryValue).value_or("");
  }

  std::pair<std::string, base::Error> ensure() {
    // config_path stays empty, which selects Path() in the temporary installation. The lambda
    // reads current_ at call time, so assigning current_ between two calls moves the agent to
    // another machine.
    return EnsureAgentID({.fs = &platform::RealFileSystem(),
                          .registry = &registry_,
                          .fingerprint = [this] { return current_; },
                          .clock = &clock_});
  }
  // Ensures and expects success.
  std::string ensureOK() {
    auto [id, err] = ensure();
    EXPECT_TRUE(err.ok()) << err.Message();
    return id;
  }
  // agent.json with an identifier made on `fp`.
  void storeIdentity(const AgentIdentity& fp, std::string id = std::string(kOldID)) {
    // Touches agent.json only; the registry keeps whatever it held, so a matching copy afterwards
    // must come from EnsureAgentID.
    writeConfig({{"agent_id", id}, {"identity", identityToJSON(fp)}, {"api_key", "k"}});
  }

  // The order matters: env_ is initialised from dir_, and destruction runs backwards, so the
  // environment override goes before the directory it points to.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  testing::FakeClock clock_;
  platform::fake::FakeRegistry registry_;
  AgentIdentity current_;
};

TEST_F(EnsureAgentIDTest, FirstStartMakesAndStoresAnIdentifier) {
  // An empty agent_id counts as none. With no registry copy to adopt either, a new identifier has
  // to be made.
  writeConfig({{"agent_id", ""}, {"api_key", "k"}});
  std::string id = ensureOK();
  EXPECT_TRUE(wellFormed(id)) << id;
  nlohmann::json cfg = readConfig();
  EXPECT_EQ(cfg["agent_id"], id);
  EXPECT_EQ(identityFromJSON(cfg["identity"]), current_);
  // Saving must carry over keys that have nothing to do with the identity.
  EXPECT_EQ(cfg["api_key"], "k");
  EXPECT_FALSE(cfg.contains("agent_id_rotated_reason"));
  EXPECT_EQ(registryCopy(), id);
}

TEST_F(EnsureAgentIDTest, ReinstallationAdoptsTheRegistryCopy) {
  writeConfig({{"api_key", "k"}});
  // The blanks around the copy have to be trimmed before its form is checked; the file then
  // receives the bare identifier.
  ASSERT_TRUE(
      registry_.SetString(kAgentRegistryKey, kAgentRegistryValue, "  " + std::string(kOldID) + "\n")
          .ok());
  EXPECT_EQ(ensureOK(), kOldID);
  nlohmann::json cfg = readConfig();
  EXPECT_EQ(cfg["agent_id"], kOldID);
  EXPECT_EQ(identityFromJSON(cfg["identity"]), current_);
}

TEST_F(EnsureAgentIDTest, RegistryCopyOfAnotherFormIsIgnored) {
  writeConfig(nlohmann::json::object());
  // Neither the prefix nor the digits fit, so the value is not adopted, and the new identifier
  // overwrites it.
  ASSERT_TRUE(registry_.SetString(kAgentRegistryKey, kAgentRegistryValue, "PC01-legacy").ok());
  std::string id = ensureOK();
  EXPECT_TRUE(wellFormed(id)) << id;
  EXPECT_EQ(registryCopy(), id);
}

TEST_F(EnsureAgentIDTest, IdentifierWithoutFingerprintIsReplaced) {
  // Without a stored fingerprint there is nothing to tie the identifier to this machine. The
  // replacement is not recorded as a rotation, hence no reason is expected below.
  writeConfig({{"agent_id", "PC01"}});
  std::string id = ensureOK();
  EXPECT_TRUE(wellFormed(id)) << id;
  nlohmann::json cfg = readConfig();
  EXPECT_EQ(cfg["agent_id"], id);
  EXPECT_EQ(identityFromJSON(cfg["identity"]), current_);
  EXPECT_FALSE(cfg.contains("agent_id_rotated_reason"));
}

TEST_F(EnsureAgentIDTest, FingerprintComparison) {
  // Matched word for word, both in the returned check and under agent_id_rotated_reason. The names
  // appear as stored -> current.
  const std::string clone_reason =
      "nom i adreces MAC canviats alhora (PC01 -> PC99): probable clonatge de la imatge";
  const std::string guid_reason =
      "el MachineGuid ha canviat (sistema reinstal·lat o màquina diferent)";
  struct Case {
    std::string name;
    AgentIdentity stored;
    AgentIdentity now;
    std::string reason;  // empty: the identifier stays
  };
  // Two GUIDs that are both known and differ beyond letter case replace the identifier on their
  // own. Otherwise the name and the MACs must both have changed, again ignoring case: stored aa..,
  // bb.. against AA.., cc.. shares one card, so the rename to PC99 is tolerated, and PC01 against
  // pc01 is the same name, so new cards are tolerated. An empty MAC list on either side proves
  // nothing, and neither does an empty GUID.
  const Case cases[] = {
      {"same machine",
       machine("PC01", {"aa:00:00:00:00:01"}),
       machine("PC01", {"aa:00:00:00:00:01"}),
       ""},
      {"renamed, one MAC kept",
       machine("PC01", {"aa:00:00:00:00:01", "bb:00:00:00:00:02"}),
       machine("PC99", {"AA:00:00:00:00:01", "cc:00:00:00:00:03"}),
       ""},
      {"network cards replaced, same name",
       machine("PC01", {"aa:00:00:00:00:01"}),
       machine("pc01", {"cc:00:00:00:00:03"}),
       ""},
      {"renamed and cards replaced",
       machine("PC01", {"aa:00:00:00:00:01"}),
       machine("PC99", {"cc:00:00:00:00:03"}),
       clone_reason},
      {"stored without MACs", machine("PC01", {}), machine("PC99", {"cc:00:00:00:00:03"}), ""},
      {"no interface up now", machine("PC01", {"aa:00:00:00:00:01"}), machine("PC99", {}), ""},
      {"GUID changed",
       machine("PC01", {"aa:00:00:00:00:01"}),
       machine("PC01", {"aa:00:00:00:00:01"}, "ffffffff-0000-4000-8000-abcdef012345"),
       guid_reason},
      {"GUID differs only in case",
       machine("PC01", {"aa:00:00:00:00:01"}),
       machine("PC01", {"aa:00:00:00:00:01"}, "0A1B2C3D-0000-4000-8000-ABCDEF012345"),
       ""},
      {"GUID unreadable now",
       machine("PC01", {"aa:00:00:00:00:01"}),
       machine("PC01", {"aa:00:00:00:00:01"}, ""),
       ""},
      {"GUID unreadable, renamed and cards replaced",
       machine("PC01", {"aa:00:00:00:00:01"}),
       machine("PC99", {"cc:00:00:00:00:03"}, ""),
       clone_reason},
      {"no GUID stored", machine("PC01", {}, ""), machine("PC01", {}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityCheck check = compareIdentity(c.stored, c.now);
    EXPECT_EQ(check.replace, !c.reason.empty());
    EXPECT_EQ(check.reason, c.reason);

    // The registry is not reset between cases. After a case that replaced the identifier it holds
    // the new one, and the next case that keeps kOldID must win over that copy and write kOldID
    // back.
    storeIdentity(c.stored);
    current_ = c.now;
    std::string id = ensureOK();
    nlohmann::json cfg = readConfig();
    if (c.reason.empty()) {
      EXPECT_EQ(id, kOldID);
      // Later comparisons thus still run against the fingerprint the identifier was made with, not
      // against the latest one seen.
      EXPECT_EQ(identityFromJSON(cfg["identity"]), c.stored) << "a kept identity is not refreshed";
    } else {
      EXPECT_NE(id, kOldID);
      EXPECT_TRUE(wellFormed(id)) << id;
      EXPECT_EQ(cfg["agent_id"], id);
      EXPECT_EQ(cfg["agent_id_rotated_reason"], c.reason);
      // The whole current fingerprint is stored, gaps included: where the GUID is unreadable now,
      // an empty GUID is saved.
      EXPECT_EQ(identityFromJSON(cfg["identity"]), c.now);
    }
    EXPECT_EQ(registryCopy(), id);
  }
}

TEST_F(EnsureAgentIDTest, SecondCallLeavesTheFileUntouched) {
  writeConfig({{"agent_id", ""}});
  std::string first = ensureOK();
  std::string before = testing::ReadFile(Path());
  struct stat st1 {};
  ASSERT_EQ(::stat(Path().c_str(), &st1), 0);
  // Time is mixed into new identifiers, so moving the clock makes sure that an identifier made
  // again would not match by having the same time.
  clock_.Advance(1h);

  EXPECT_EQ(ensureOK(), first);
  struct stat st2 {};
  ASSERT_EQ(::stat(Path().c_str(), &st2), 0);
  EXPECT_EQ(testing::ReadFile(Path()), before);
  // Saving goes through a temporary file that takes the place of agent.json, which would give the
  // path a new inode even with identical bytes.
  EXPECT_EQ(st1.st_ino, st2.st_ino) << "agent.json was replaced";
}

TEST_F(EnsureAgentIDTest, KeptIdentifierRepairsTheRegistryCopy) {
  storeIdentity(current_);
  // The prefix alone does not make this a valid copy, but the file's identifier takes precedence
  // anyway.
  ASSERT_TRUE(registry_.SetString(kAgentRegistryKey, kAgentRegistryValue, "CRV-other").ok());
  EXPECT_EQ(ensureOK(), kOldID);
  EXPECT_EQ(registryCopy(), kOldID);

  // Up to date: not written again.
  int writes = registry_.SetCalls();
  EXPECT_EQ(ensureOK(), kOldID);
  EXPECT_EQ(registry_.SetCalls(), writes);
}

TEST_F(EnsureAgentIDTest, RegistryFailuresNeverFail) {
  registry_.FailGet(base::Error("accés denegat", base::Code::kPermissionDenied));
  registry_.FailSet(base::Error("accés denegat", base::Code::kPermissionDenied));
  writeConfig(nlohmann::json::object());
  std::string id = ensureOK();
  EXPECT_TRUE(wellFormed(id));
  // With reads and writes of the registry both refused, the second call can only know the
  // identifier from agent.json.
  EXPECT_EQ(ensureOK(), id);
}

// A replacement that cannot be stored leaves the file as it was and keeps the stored
// identifier: never a new identifier paired with the old fingerprint.
TEST_F(EnsureAgentIDTest, ReplacementThatCannotBeStoredChangesNothing) {
  // The name matches current_, but the differing GUID is enough to demand a replacement.
  storeIdentity(machine("PC01", {"aa:aa:aa:aa:aa:aa"}, "another-guid"));  // a cloned image
  const std::string before = testing::ReadFile(Path());
  std::filesystem::path tmp = Path();
  tmp += ".tmp";
  // A directory cannot be opened for writing as a file, so the save fails before agent.json is
  // touched.
  std::filesystem::create_directory(tmp);  // the temporary file cannot be written
  auto [id, err] = ensure();
  EXPECT_FALSE(err.ok());
  // The error comes with the stored identifier, so the caller still has one to run with.
  EXPECT_EQ(id, kOldID);
  EXPECT_EQ(testing::ReadFile(Path()), before);

  std::filesystem::remove(tmp);
  // Nothing of the failed attempt lingers: once the obstacle is gone the same call carries out the
  // pending replacement.
  std::string replaced = ensureOK();
  nlohmann::json cfg = readConfig();
  EXPECT_EQ(cfg["agent_id"], replaced);
  EXPECT_EQ(identityFromJSON(cfg["identity"]), current_);
  EXPECT_FALSE(cfg["agent_id_rotated_reason"].get<std::string>().empty());
}

TEST_F(EnsureAgentIDTest, BadFilesGiveErrorsAndBadIdentityDoesNot) {
  // No agent.json.
  auto [id, err] = ensure();
  EXPECT_EQ(id, "");
  EXPECT_TRUE(err.Message().starts_with("llegint " + Path().string() + ": ")) << err.Message();
  // The message gains a prefix, yet the code of the underlying error survives the wrapping.
  EXPECT_TRUE(err.Is(base::Code::kNotFound));

  // The first text is not JSON; the second parses but is not an object. Both end in the same kind
  // of error, with no identifier to return.
  for (std::string_view text : {"{trencat", "[1, 2]"}) {
    testing::WriteFile(Path(), text);
    auto [id2, err2] = ensure();
    EXPECT_EQ(id2, "");
    EXPECT_TRUE(err2.Message().starts_with("interpretant " + Path().string() + ": "))
        << err2.Message();
    EXPECT_EQ(testing::ReadFile(Path()), text) << "a bad file is left as it is";
  }

  // An "identity" of the wrong shape counts as absent or empty, never as an error.
  writeConfig({{"agent_id", kOldID}, {"identity", "PC01"}});
  std::string replaced = ensureOK();
  // A string is not an object, so it reads as no fingerprint at all, and even a well-formed
  // identifier is replaced.
  EXPECT_NE(replaced, kOldID);

  // This one is an object and so counts as a fingerprint. The number reads as an empty GUID and
  // "x" as an empty MAC list, and the missing host name alone cannot replace the identifier.
  writeConfig({{"agent_id", kOldID}, {"identity", {{"machine_guid", 7}, {"macs", "x"}}}});
  EXPECT_EQ(ensureOK(), kOldID) << "no GUID and no MACs stored: nothing to compare";

  // A number is not an identifier. Only the form is checked, because the registry still holds a
  // copy from the calls above that may be adopted.
  writeConfig({{"agent_id", 42}, {"identity", nullptr}});
  EXPECT_TRUE(wellFormed(ensureOK()));
}

TEST(IdentityFromJSONTest, NormalisesWhatItReads) {
  // In the raw string \t stays two characters; the JSON parser turns it into a tab, which the
  // trimming then removes.
  auto id = identityFromJSON(nlohmann::json::parse(
      R"({"machine_guid": " 0A1B-FF ", "hostname": " PC01\t", "macs": [" AA:00:00:00:00:01 ", "", 5, "  "]})"));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->MachineGUID, "0a1b-ff");
  EXPECT_EQ(id->Hostname, "PC01");
  // MAC entries keep their letter case, unlike the GUID; compareIdentity ignores case itself.
  EXPECT_EQ(id->MACs, std::vector<std::string>{"AA:00:00:00:00:01"});

  EXPECT_FALSE(identityFromJSON(nlohmann::json("x")).has_value());
  EXPECT_FALSE(identityFromJSON(nlohmann::json(nullptr)).has_value());
  // An empty object gives an empty identity, not nullopt. The difference matters: the first keeps
  // an identifier, the second has it replaced.
  EXPECT_EQ(identityFromJSON(nlohmann::json::object()), AgentIdentity{});
  // nlohmann::json sorts object keys by default, which fixes the order here. No MACs are written
  // as [] and not as null.
  EXPECT_EQ(
      identityToJSON(machine("PC01", {})).dump(),
      R"({"hostname":"PC01","machine_guid":"0a1b2c3d-0000-4000-8000-abcdef012345","macs":[]})");
}

// The local API key, in an installation of our own.
class LocalKeyTest : public ::testing::Test {
 protected:
  LocalKeyTest() : env_("ProgramFiles", dir_.path().string()) {}
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(LocalKeyTest, NewKeyIsRandomHexInTheKeyFile) {
  ASSERT_TRUE(EnsureLocalAPIKey(platform::RealFileSystem()).ok());
  std::string text = testing::ReadFile(LocalKeyPath());
  // The pattern covers the whole file, so blanks or a final newline would fail; 32 random bytes
  // give the 64 digits.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"keys":\["[0-9a-f]{64}"\]\})"))) << text;
  // Readable by the owner and the tray group (when this machine has it), by nobody else.
  const bool tray = platform::LookupGroup(kTrayGroup).ok();
  struct stat st {};
  ASSERT_EQ(::stat(LocalKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, tray ? 0640u : 0600u);
  ASSERT_EQ(::stat(LocalKeyPath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, tray ? 0750u : 0700u);

  // Another installation gets another key.
  testing::TempDir other;
  // From here LocalKeyPath() leads into the second directory, which is why the first key was read
  // into text beforehand.
  testing::ScopedEnv env("ProgramFiles", other.path().string());
  ASSERT_TRUE(EnsureLocalAPIKey(platform::RealFileSystem()).ok());
  EXPECT_NE(testing::ReadFile(LocalKeyPath()), text);
}

TEST_F(LocalKeyTest, AKeyFileOpenToEveryoneIsNarrowed) {
  // The modes are then set with chmod, since the umask could already have narrowed what creating
  // the file and folder gives.
  testing::WriteFile(LocalKeyPath(), R"({"keys":["mine"]})");
  ::chmod(LocalKeyPath().c_str(), 0644);
  ::chmod(LocalKeyPath().parent_path().c_str(), 0755);
  ASSERT_TRUE(EnsureLocalAPIKey(platform::RealFileSystem()).ok());
  const bool tray = platform::LookupGroup(kTrayGroup).ok();
  struct stat st {};
  ASSERT_EQ(::stat(LocalKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, tray ? 0640u : 0600u);
  ASSERT_EQ(::stat(LocalKeyPath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, tray ? 0750u : 0700u);
  EXPECT_EQ(testing::ReadFile(LocalKeyPath()), R"({"keys":["mine"]})");
}

TEST_F(LocalKeyTest, LegacyKeyIsCopiedByteForByte) {
  // The escape, the CRLF and the lone 0xff byte, which is not valid UTF-8, would not survive
  // parsing and writing the JSON again.
  const std::string legacy = "{\n  \"keys\": [\"old\", \"k\\u00e9y\"]\n}\r\n\xff";
  testing::WriteFile(LegacyLocalKeyPath(), legacy);
  ASSERT_TRUE(EnsureLocalAPIKey(platform::RealFileSystem()).ok());
  EXPECT_EQ(testing::ReadFile(LocalKeyPath()), legacy);
  EXPECT_EQ(testing::ReadFile(LegacyLocalKeyPath()), legacy) << "the legacy file stays";
}

TEST_F(LocalKeyTest, EmptyLegacyFileGivesANewKey) {
  // Copying this would leave an empty key file, which later calls would take for an existing one
  // and never fill.
  testing::WriteFile(LegacyLocalKeyPath(), "");
  ASSERT_TRUE(EnsureLocalAPIKey(platform::RealFileSystem()).ok());
  EXPECT_TRUE(testing::ReadFile(LocalKeyPath()).starts_with("{\"keys\":[\""));
}

TEST_F(LocalKeyTest, ExistingKeyFileIsNeverRewritten) {
  testing::WriteFile(LegacyLocalKeyPath(), R"({"keys":["legacy"]})");
  // Even an empty file or one that is not JSON counts as existing. The legacy file is there so
  // that a mistaken copy would show up in the content.
  for (std::string_view existing : {"", "no és JSON", R"({"keys":["mine"]})"}) {
    testing::WriteFile(LocalKeyPath(), existing);
    struct stat before {};
    ASSERT_EQ(::stat(LocalKeyPath().c_str(), &before), 0);
    ASSERT_TRUE(EnsureLocalAPIKey(platform::RealFileSystem()).ok());
    struct stat after {};
    ASSERT_EQ(::stat(LocalKeyPath().c_str(), &after), 0);
    EXPECT_EQ(testing::ReadFile(LocalKeyPath()), existing);
    EXPECT_EQ(before.st_ino, after.st_ino);
  }
}

// The folder's path is occupied by a regular file. The error must name that folder, and the file
// in the way must not be removed.
TEST_F(LocalKeyTest, KeyDirectoryThatCannotBeMadeIsAnError) {
  // A file where the key directory should be.
  testing::WriteFile(InstallDir() / "localkey", "x");
  base::Error err = EnsureLocalAPIKey(platform::RealFileSystem());
  EXPECT_TRUE(err.Message().starts_with("creant " + (InstallDir() / "localkey").string() + ": "))
      << err.Message();
  EXPECT_EQ(testing::ReadFile(InstallDir() / "localkey"), "x");
}

TEST(OpenRegistryTest, KeepsTheAgentsKeysInTheStateDirectory) {
  testing::TempDir dir;
  testing::ScopedEnv env("ProgramFiles", dir.path().string());
  EXPECT_EQ(StateDir(), dir / "Corvane" / "state");
  auto reg = OpenRegistry();
  ASSERT_TRUE(reg->SetString(kAgentRegistryKey, kAgentRegistryValue, "CRV-x").ok());
  EXPECT_TRUE(std::filesystem::exists(StateDir() / "registry.json"));
  // A second registry object sees the value while the first is still open, so SetString must have
  // written it to disk at once.
  EXPECT_EQ(OpenRegistry()->GetString(kAgentRegistryKey, kAgentRegistryValue).value_or(""),
            "CRV-x");
}

}  // namespace
}  // namespace corvane::config
