// The quarantine store with real files in temporary folders: quarantine, sealing, metadata,
// restore and listing, and the rename-failure branches through injected failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/actions/actions.h"
#include "internal/base/mutex.h"
#include "internal/base/strings.h"
#include "internal/platform/fake/fake_exec.h"
#include "internal/platform/fake/faulty_fs.h"
#include "internal/platform/fake/process.h"
#include "internal/testing/testing.h"
#include "internal/testing/textlog.h"

namespace corvane::actions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// 2024-06-10T06:13:20.123456789Z.
constexpr base::Time kStart{std::chrono::seconds(1718000000) + std::chrono::nanoseconds(123456789)};
// The same instant as kStart, written as RFC 3339 in UTC with all nine digits of the fraction. It
// is what quarantined_at has to hold as long as nothing has slept on the clock.
constexpr std::string_view kStartText = "2024-06-10T06:13:20.123456789Z";
// kStart again, as nanoseconds since the epoch: 1718000000 s * 10^9 + 123456789. It is the prefix
// expected on the name of a file left unsealed in the folder.
constexpr std::string_view kStamp = "1718000000123456789";

// A clock whose waits return at once, moving its time on and remembering how long they were.
class StepClock final : public base::Clock {
 public:
  base::Time Now() const override {
    base::MutexLock lock(mu_);
    return now_;
  }
  // Moves the time on even if the context is already done; the result alone says whether the
  // caller may go on. Retry loops therefore finish at once while Sleeps() still shows how long
  // they would have waited.
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    base::MutexLock lock(mu_);
    sleeps_.push_back(d);
    now_ += d;
    return !ctx.Done();
  }
  std::vector<base::Duration> Sleeps() const {
    base::MutexLock lock(mu_);
    return sleeps_;
  }

 private:
  // Now and Sleep are const in the Clock interface, so the lock and the state they change have to
  // be mutable.
  mutable base::Mutex mu_;
  mutable base::Time now_ GUARDED_BY(mu_) = kStart;
  mutable std::vector<base::Duration> sleeps_ GUARDED_BY(mu_);
};

// The names come back sorted, so ElementsAre can list them in order, with h.json before
// h.quarantine. The error_code form turns a missing folder into an empty set: IsEmpty on the
// result does not show that the folder exists.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// Uses lstat, so a link is described itself and not what it leads to. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits. A failed lstat is recorded as a test
// failure and the function still returns, with 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Device and inode together identify a file whatever its name is, which is how a test tells the
// handler which file was scanned.
platform::FileID idOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_dev, st.st_ino};
}

// Every test gets its own install folder, user folder, clock and injected failures, and drives the
// handler mostly through Execute. Members are destroyed in reverse order, so handler_ has to stay
// last: it goes before the clock, the file system and the logs it was built with.
class QuarantineTest : public ::testing::Test {
 protected:
  QuarantineTest() {
    // The name "test" ends up in the log's file name, DETECCIONS_test.txt, which detectionEntries
    // reads back.
    detections_.Init(install_ / "logs", "test", clock_);
    handler_ = makeHandler(Tools::kLinux, runner_);
  }
  // Closes the detection log while install_, the folder it was opened in, still exists; members
  // are destroyed only after this body has run.
  ~QuarantineTest() override { detections_.Close(); }

  // Takes the tools and the runner as parameters so that a test can swap in the Windows commands
  // and keep everything else. The install folder is among the protected prefixes, so quarantining
  // a file from it must be refused.
  std::unique_ptr<Handler> makeHandler(Tools tools, platform::CommandRunner& runner) {
    return std::make_unique<Handler>(
        log_.logger(),
        Options{.QuarantineDir = qdir(),
                .ProtectedPrefixes = {"/usr", "/etc", install_.path().string()},
                .Tools = tools},
        Facilities{.FS = fs_,
                   .Runner = runner,
                   .Processes = procs_,
                   .Clock = clock_,
                   .Detections = detections_});
  }

  // The fixture does not create this folder. Tests rely on that when they check that a refused
  // request leaves no folder behind.
  fs::path qdir() const { return install_ / "quarantine"; }

  // A user's file, outside every protected place.
  fs::path userFile(const fs::path& rel, std::string_view content) {
    testing::WriteFile(user_ / rel, content);
    return user_ / rel;
  }

  // Goes through Execute by action name, as restore does, so each call also covers the dispatch
  // and the log line for the action. The empty argument is one this action does not need.
  Result quarantine(const fs::path& path, std::string_view rule = "Corvane_Test_Rule") {
    return handler_->Execute(base::Context(), "quarantine_file", path.string(), "", rule);
  }
  Result restore(std::string_view hash) {
    return handler_->Execute(base::Context(), "restore_quarantine", hash, "", "");
  }

  // Keeps just the entries with the QUARANTENA label, in the order they were written; tests index
  // into them and look at the last one.
  std::vector<std::string> detectionEntries() const {
    return testing::TextLogEntries(install_ / "logs" / "DETECCIONS_test.txt", "QUARANTENA");
  }

  // Action, Target and Dest keep their default values, so comparing against this also expects a
  // failed action to report none of them.
  static Result error(std::string message) {
    return Result{.Status = "error", .Message = std::move(message)};
  }

  testing::TempDir install_;
  testing::TempDir user_;
  testing::LogCapture log_;
  StepClock clock_;
  platform::fake::FaultyFileSystem fs_{platform::RealFileSystem()};
  platform::fake::FakeCommandRunner runner_;
  platform::fake::Processes procs_;
  detlog::Log detections_;
  std::unique_ptr<Handler> handler_;
};

// The space after \x90 ends the hex escape, which would otherwise swallow any hex digits that
// follow. CORVANE-PLAIN-BYTES is a marker that must not be readable once the file is sealed.
constexpr std::string_view kMalware = "MZ\x90 header CORVANE-PLAIN-BYTES and the rest of the body";

TEST_F(QuarantineTest, MovesSealsAndDescribesTheFile) {
  const fs::path original = userFile("downloads/invoice.exe", kMalware);
  // The hash is taken over the plain content, not the sealed bytes, and it names both files of the
  // pair: h.json and h.quarantine.
  const std::string h = sha256Hex(kMalware);

  Result r = quarantine(original, "Corvane_Test_Marker_Critical");
  EXPECT_EQ(r,
            (Result{.Status = "ok",
                    .Action = "quarantine_file",
                    .Target = original.string(),
                    .Dest = (qdir() / (h + ".quarantine")).string()}));

  EXPECT_FALSE(fs::exists(original));
  EXPECT_THAT(names(qdir()), ElementsAre(h + ".json", h + ".quarantine"));
  const std::string sealed = testing::ReadFile(qdir() / (h + ".quarantine"));
  // Sealing keeps the length, so the size says nothing about whether it took place. The two
  // searches for plain text below are what show that the content was really changed.
  EXPECT_EQ(sealed, Seal(kMalware, kSealKey));
  EXPECT_EQ(sealed.size(), kMalware.size());
  EXPECT_THAT(sealed, Not(HasSubstr("CORVANE-PLAIN-BYTES")));
  EXPECT_THAT(sealed, Not(HasSubstr("MZ")));
  EXPECT_EQ(modeOf(qdir() / (h + ".quarantine")), 0600u);
  EXPECT_EQ(modeOf(qdir() / (h + ".json")), 0600u);
  EXPECT_EQ(modeOf(qdir()), 0700u);

  // Compared as text and not as parsed JSON, so a change in key order, indentation or the missing
  // final newline shows up here. There is no severity key, because the request gave none.
  EXPECT_EQ(testing::ReadFile(qdir() / (h + ".json")),
            "{\n"
            "  \"original_path\": \"" +
                original.string() +
                "\",\n"
                "  \"sha256\": \"" +
                h +
                "\",\n"
                "  \"rule\": \"Corvane_Test_Marker_Critical\",\n"
                "  \"quarantined_at\": \"" +
                std::string(kStartText) +
                "\"\n"
                "}");
  EXPECT_EQ(log_.Count({"acció executada", "action=quarantine_file", "status=ok"}), 1u);
  // The first rename worked, so the retry wait was never used.
  EXPECT_THAT(clock_.Sleeps(), IsEmpty());
}

TEST_F(QuarantineTest, TheSealKeyCanBeReplaced) {
  // Builds the handler directly because makeHandler has no parameter for the key. The protected
  // prefixes are left out, which does not matter for a file in the user folder.
  handler_ = std::make_unique<Handler>(log_.logger(),
                                       Options{.QuarantineDir = qdir(),
                                               .SealKey = "0123456789abcdefghijklmnopqr",
                                               .Tools = Tools::kLinux},
                                       Facilities{fs_, runner_, procs_, clock_, detections_});
  const fs::path original = userFile("a.exe", kMalware);
  ASSERT_TRUE(quarantine(original).ok());
  const std::string h = sha256Hex(kMalware);
  EXPECT_EQ(testing::ReadFile(qdir() / (h + ".quarantine")),
            Seal(kMalware, "0123456789abcdefghijklmnopqr"));
  // Without this the check above would also pass if Seal ignored its key.
  EXPECT_NE(Seal(kMalware, "0123456789abcdefghijklmnopqr"), Seal(kMalware, kSealKey));
  // Restoring has to use the configured key as well: with the default one the unsealed bytes would
  // not match h and the restore would be refused.
  EXPECT_TRUE(restore(h).ok());
  EXPECT_EQ(testing::ReadFile(original), kMalware);
}

TEST_F(QuarantineTest, PathsAreCheckedBeforeAnythingMoves) {
  fs::create_directories(user_ / "folder.exe");
  const fs::path target = userFile("real.exe", kMalware);
  fs::create_symlink(target, user_ / "link.exe");
  // Opening a pipe for reading blocks until someone writes to it, so the kind of file has to be
  // decided from lstat, before any open.
  ASSERT_EQ(::mkfifo((user_ / "pipe.exe").c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string message;
  };
  const std::string u = user_.path().string();
  const std::string inst = install_.path().string();
  // Relative paths are refused as given, before any cleaning. The rest are cleaned first:
  // /tmp/../etc//passwd is reported as /etc/passwd, and folder.exe/ loses its slash. Prefixes are
  // compared as text and without regard to case, so /USR/Bin/LS and even /usrdata/x.exe fall under
  // /usr, while the message keeps the case given. The explicit length 13 keeps the NUL inside the
  // string: 10 characters, the NUL, then /x.
  const Case cases[] = {
      {"report.exe", "la ruta ha de ser absoluta: \"report.exe\""},
      {"./x/../report.exe", "la ruta ha de ser absoluta: \"./x/../report.exe\""},
      {"", "la ruta ha de ser absoluta: \"\""},
      {std::string("/tmp/a.exe\0/x", 13), "ruta invàlida: \"/tmp/a.exe\\x00/x\""},
      {"/usr/bin/ls", "ruta protegida, no es pot posar en quarantena: /usr/bin/ls"},
      {"/USR/Bin/LS", "ruta protegida, no es pot posar en quarantena: /USR/Bin/LS"},
      {"/usrdata/x.exe", "ruta protegida, no es pot posar en quarantena: /usrdata/x.exe"},
      {"/tmp/../etc//passwd", "ruta protegida, no es pot posar en quarantena: /etc/passwd"},
      {"/ETC/shadow", "ruta protegida, no es pot posar en quarantena: /ETC/shadow"},
      {inst + "/corvane", "ruta protegida, no es pot posar en quarantena: " + inst + "/corvane"},
      {base::ToUpperASCII(inst) + "/X.EXE",
       "ruta protegida, no es pot posar en quarantena: " + base::ToUpperASCII(inst) + "/X.EXE"},
      {u + "/folder.exe", "no es poden posar directoris en quarantena: " + u + "/folder.exe"},
      {u + "/folder.exe/", "no es poden posar directoris en quarantena: " + u + "/folder.exe"},
      {u + "/link.exe", "només es poden posar en quarantena fitxers regulars: " + u + "/link.exe"},
      {u + "/pipe.exe", "només es poden posar en quarantena fitxers regulars: " + u + "/pipe.exe"},
      {u + "/missing.exe", "lstat " + u + "/missing.exe: no such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quarantine(c.path), error(c.message)) << c.path;
  }
  // Each refusal came before the quarantine folder was made, so a bad request leaves nothing on
  // disk. The link's target and the link itself are untouched too.
  EXPECT_FALSE(fs::exists(qdir()));
  EXPECT_EQ(testing::ReadFile(target), kMalware);
  EXPECT_TRUE(fs::is_symlink(user_ / "link.exe"));
}

TEST_F(QuarantineTest, APathWithDotDotIsQuarantinedAsItsCleanedForm) {
  const fs::path original = userFile("b/tool.exe", kMalware);
  // The folder "a" is never created, so the system could not resolve a/.. here. The path works
  // only because the handler cleans it as text before touching the file.
  const std::string given = (user_ / "a" / ".." / "b" / "." / "tool.exe").string();
  Result r = handler_->Execute(base::Context(), "quarantine_file", given, "", "R");
  ASSERT_TRUE(r.ok()) << r.Message;
  EXPECT_EQ(r.Target, original.string());
  EXPECT_FALSE(fs::exists(original));
  auto list = handler_->ListQuarantine();
  // Two layers: ok() says the listing could be read, has_value() that the quarantine folder
  // exists.
  ASSERT_TRUE(list.ok() && list->has_value());
  ASSERT_EQ((*list)->size(), 1u);
  EXPECT_EQ((**list)[0].OriginalPath, original.string());
}

TEST_F(QuarantineTest, TheSameContentTwiceLeavesOnePairNamingTheSecondFile) {
  const fs::path first = userFile("one/setup.exe", kMalware);
  const fs::path second = userFile("two/copy.exe", kMalware);
  // Equal content gives equal file names, so the second quarantine replaces the pair of the first.
  // Only the second path is remembered, and a restore would bring back that one file.
  const std::string h = sha256Hex(kMalware);
  ASSERT_TRUE(quarantine(first, "First").ok());
  ASSERT_TRUE(quarantine(second, "Second").ok());
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_THAT(names(qdir()), ElementsAre(h + ".json", h + ".quarantine"));
  auto meta = QuarantineMetaFromJSON(testing::ReadFile(qdir() / (h + ".json")));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->OriginalPath, second.string());
  EXPECT_EQ(meta->Rule, "Second");
}

TEST_F(QuarantineTest, RestorePutsTheContentBackAndForgetsIt) {
  const fs::path original = userFile("docs/report.exe", kMalware);
  ASSERT_TRUE(quarantine(original, "Rule_A").ok());
  fs::remove_all(user_ / "docs");  // the folder went too: it is made again
  const std::string h = sha256Hex(kMalware);

  Result r = restore(h);
  // Target is the hash that was asked for and Dest the path taken from the metadata. The message
  // also carries the rule, since the metadata is gone after this.
  EXPECT_EQ(r,
            (Result{.Status = "ok",
                    .Action = "restore_quarantine",
                    .Target = h,
                    .Dest = original.string(),
                    .Message = "restaurat a " + original.string() + " (regla original: Rule_A)"}));
  EXPECT_EQ(testing::ReadFile(original), kMalware);
  // Checks just the owner's read and write bits; the group and other bits are left open.
  EXPECT_EQ(modeOf(original) & 0600, 0600u);
  EXPECT_THAT(names(qdir()), IsEmpty());
  EXPECT_THAT(detectionEntries(),
              ElementsAre("fitxer restaurat: " + original.string() + " (regla original: Rule_A)"));
  EXPECT_EQ(log_.Count({"acció executada", "action=restore_quarantine", "status=ok"}), 1u);
}

TEST_F(QuarantineTest, RestoreAcceptsTheFileNamesAndSurroundingSpace) {
  const std::string h = sha256Hex(kMalware);
  // Surrounding space goes first, then the suffixes. With .json.quarantine both have to go, the
  // outer one before the inner one, to leave the bare hash.
  for (const std::string& given :
       {h + ".quarantine", h + ".json", "  " + h + "\n", h + ".json.quarantine"}) {
    // A successful restore removes the pair, so each round has to quarantine the file afresh.
    const fs::path original = userFile("again.exe", kMalware);
    ASSERT_TRUE(quarantine(original).ok());
    Result r = restore(given);
    EXPECT_TRUE(r.ok()) << given << ": " << r.Message;
    EXPECT_EQ(r.Target, h);
    EXPECT_EQ(testing::ReadFile(original), kMalware);
    fs::remove(original);
  }
}

TEST_F(QuarantineTest, ARestoreThatFailsTouchesNothing) {
  const fs::path original = userFile("x/evil.exe", kMalware);
  ASSERT_TRUE(quarantine(original, "R").ok());
  const std::string h = sha256Hex(kMalware);
  const fs::path sealed = qdir() / (h + ".quarantine");
  const fs::path meta = qdir() / (h + ".json");
  // Kept as bytes so that unchanged() notices any rewrite of the pair, not just its removal.
  const std::string sealed_bytes = testing::ReadFile(sealed);
  const std::string meta_bytes = testing::ReadFile(meta);
  auto unchanged = [&] {
    EXPECT_EQ(testing::ReadFile(sealed), sealed_bytes);
    EXPECT_EQ(testing::ReadFile(meta), meta_bytes);
  };

  // An upper-case hash finds the files, then the exact comparison refuses it.
  const std::string upper = base::ToUpperASCII(h);
  EXPECT_EQ(restore(upper),
            error("el contingut no coincideix amb el hash esperat (" + upper + " desxifrat dona " +
                  h + "): possible manipulació, no es restaura"));
  EXPECT_FALSE(fs::exists(original));
  unchanged();

  // Something already at the original path is never written over.
  testing::WriteFile(original, "someone else's file");
  // The size in the message is that of the file in the way: "someone else's file" is 19 bytes
  // long.
  EXPECT_EQ(restore(h),
            error("ja existeix un fitxer a " + original.string() +
                  " (mida 19): cal moure'l o esborrar-lo abans de restaurar, no se sobreescriu "
                  "mai a cegues"));
  EXPECT_EQ(testing::ReadFile(original), "someone else's file");
  unchanged();
  // Frees the path again, as the link below is made under the same name.
  fs::remove(original);

  // A link there counts as something too, even one that leads nowhere.
  fs::create_symlink(user_ / "nowhere", original);
  // A check that follows links would report nothing here, because the target does not exist. The
  // link itself has to be looked at.
  EXPECT_THAT(restore(h).Message, StartsWith("ja existeix un fitxer a " + original.string()));
  // Writing through the link would have created this file.
  EXPECT_FALSE(fs::exists(user_ / "nowhere"));
  fs::remove(original);
  unchanged();

  // One entry for each refused restore, in order, with the hash as the caller gave it: the first
  // one stays in upper case.
  EXPECT_THAT(
      detectionEntries(),
      ElementsAre(StartsWith("restauració FALLIDA (" + upper + "): el contingut no coincideix"),
                  StartsWith("restauració FALLIDA (" + h + "): ja existeix"),
                  StartsWith("restauració FALLIDA (" + h + "): ja existeix")));
}

TEST_F(QuarantineTest, ATamperedSealedFileIsNotRestored) {
  const fs::path original = userFile("t.exe", kMalware);
  ASSERT_TRUE(quarantine(original).ok());
  const std::string h = sha256Hex(kMalware);
  std::string sealed = testing::ReadFile(qdir() / (h + ".quarantine"));
  // Flips a single bit of one byte. The length and the metadata stay as they were, so only the
  // hash of the unsealed content can reveal the change.
  sealed[5] = static_cast<char>(sealed[5] ^ 0x01);
  testing::WriteFile(qdir() / (h + ".quarantine"), sealed);
  // Seal undoes itself when applied twice with the same key, so sealing the altered bytes again
  // gives the content the handler sees, and this is the hash its message has to name.
  const std::string got = sha256Hex(Seal(sealed, kSealKey));

  EXPECT_EQ(restore(h),
            error("el contingut no coincideix amb el hash esperat (" + h + " desxifrat dona " +
                  got + "): possible manipulació, no es restaura"));
  EXPECT_FALSE(fs::exists(original));
  // The refused pair stays in the folder; it is not cleaned up.
  EXPECT_THAT(names(qdir()), ElementsAre(h + ".json", h + ".quarantine"));
}

TEST_F(QuarantineTest, BadHashesAreRefusedBeforeAnyFileIsRead) {
  // Files a hash climbing out of the folder would reach, describing a restore to a new place.
  const fs::path lure = user_ / "lured.exe";
  // From the quarantine folder, ../x.json leads to this file and ../x.quarantine to the one below,
  // so a hash used unchecked as a file name would find a complete pair.
  testing::WriteFile(install_ / "x.json",
                     R"({"original_path": ")" + lure.string() + R"(", "sha256": "x"})");
  testing::WriteFile(install_ / "x.quarantine", Seal("payload", kSealKey));
  // The folder has to exist, or ../x would not resolve and the test would pass for the wrong
  // reason.
  fs::create_directories(qdir());

  struct Case {
    std::string hash;
    std::string message;
  };
  // Space and suffixes are removed before the check, so ".quarantine" counts as an empty hash and
  // "../x.quarantine" is reported as "../x". 63 and 65 digits miss the length on either side; 64
  // times g has the right length, but g is not a hex digit.
  const Case cases[] = {
      {"", "cal indicar el hash del fitxer en quarantena"},
      {"   ", "cal indicar el hash del fitxer en quarantena"},
      {".quarantine", "cal indicar el hash del fitxer en quarantena"},
      {"../x", "hash invàlid \"../x\": cal el SHA-256 en 64 dígits hexadecimals"},
      {"../x.quarantine", "hash invàlid \"../x\": cal el SHA-256 en 64 dígits hexadecimals"},
      {std::string(63, 'a'),
       "hash invàlid \"" + std::string(63, 'a') + "\": cal el SHA-256 en 64 dígits hexadecimals"},
      {std::string(65, 'a'),
       "hash invàlid \"" + std::string(65, 'a') + "\": cal el SHA-256 en 64 dígits hexadecimals"},
      {std::string(64, 'g'),
       "hash invàlid \"" + std::string(64, 'g') + "\": cal el SHA-256 en 64 dígits hexadecimals"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restore(c.hash), error(c.message)) << c.hash;
  }
  // A line break in the hash stays inside its own entry of the detection log.
  EXPECT_EQ(restore("abc\nFAKE"),
            error("hash invàlid \"abc\\nFAKE\": cal el SHA-256 en 64 dígits hexadecimals"));
  // A hash with a line break is written quoted and escaped. Written raw, it would begin a new line
  // in the log that could pass for an entry of its own.
  EXPECT_EQ(detectionEntries().back(),
            "restauració FALLIDA (\"abc\\nFAKE\"): hash invàlid \"abc\\nFAKE\": cal el SHA-256 "
            "en 64 dígits hexadecimals");
  EXPECT_FALSE(fs::exists(lure));
  EXPECT_TRUE(fs::exists(install_ / "x.json"));
  EXPECT_TRUE(fs::exists(install_ / "x.quarantine"));
  // Every refusal is logged, the empty hashes included: 8 cases and the one with the line break
  // make 9 entries.
  EXPECT_EQ(detectionEntries().size(), std::size(cases) + 1);
  // The fourth case, ../x. A hash with nothing to escape stands without quotes between the
  // brackets, unlike the one above.
  EXPECT_EQ(detectionEntries()[3],
            "restauració FALLIDA (../x): hash invàlid \"../x\": cal el SHA-256 en 64 dígits "
            "hexadecimals");
}

TEST_F(QuarantineTest, DamagedOrMissingPiecesAreClearErrors) {
  const std::string h = sha256Hex(kMalware);
  const fs::path sealed = qdir() / (h + ".quarantine");
  const fs::path meta = qdir() / (h + ".json");
  fs::create_directories(qdir());
  // Put there by hand, without metadata, so that the first restore has a good sealed file and
  // fails for the missing JSON alone.
  testing::WriteFile(sealed, Seal(kMalware, kSealKey));

  EXPECT_THAT(
      restore(h).Message,
      StartsWith("no s'ha trobat la metadada per al hash " + h + ": open " + meta.string()));

  // Not JSON, JSON cut short, an array in place of an object, and a path of the wrong type: all
  // are reported as damaged metadata, and the file is left as it was.
  for (std::string_view bad :
       {"not json at all", "{\"original_path\": ", "[1, 2]", "{\"original_path\": 42}"}) {
    testing::WriteFile(meta, bad);
    Result r = restore(h);
    EXPECT_THAT(r.Message, StartsWith("metadada corrupta per al hash " + h + ": ")) << bad;
    EXPECT_EQ(testing::ReadFile(meta), bad);
  }
  // These parse, null included, but give no absolute path to restore to. A relative path counts as
  // none, since it would depend on the working directory.
  for (std::string_view no_path :
       {"{}", "null", "{\"original_path\": \"\"}", "{\"original_path\": \"relative/x.exe\"}"}) {
    testing::WriteFile(meta, no_path);
    EXPECT_EQ(restore(h),
              error("la metadada no porta la ruta original; no es pot restaurar amb seguretat"))
        << no_path;
  }
  const fs::path original = user_ / "back.exe";
  testing::WriteFile(meta, R"({"original_path": ")" + original.string() + R"("})");
  // The metadata is good now, so the missing sealed file is the only thing left to fail on. The
  // metadata is kept even so.
  fs::remove(sealed);
  EXPECT_THAT(restore(h).Message,
              StartsWith("no s'ha trobat el fitxer en quarantena per al hash " + h + ": "));
  EXPECT_FALSE(fs::exists(original));
  EXPECT_TRUE(fs::exists(meta));
}

TEST_F(QuarantineTest, ListingIsAbsentEmptyOrTheReadableEntries) {
  auto absent = handler_->ListQuarantine();
  ASSERT_TRUE(absent.ok());
  // A missing folder is not an error: it gives an empty optional, null in JSON. An existing folder
  // with nothing in it gives an empty list, [].
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(ToJSON(*absent).dump(), "null");

  fs::create_directories(qdir());
  auto empty = handler_->ListQuarantine();
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_THAT(**empty, IsEmpty());
  EXPECT_EQ(ToJSON(*empty).dump(), "[]");

  const fs::path b = userFile("b.exe", "second content");
  const fs::path a = userFile("a.exe", "first content");
  ASSERT_TRUE(quarantine(b, "RB").ok());
  ASSERT_TRUE(quarantine(a, "RA").ok());
  // Four things the listing has to pass over without failing: another extension, a .json file that
  // does not parse, a leftover .json.tmp, which holds valid JSON and so is skipped for its name,
  // and a folder with a .json name.
  testing::WriteFile(qdir() / "notes.txt", "stray");
  testing::WriteFile(qdir() / "damaged.json", "{not json");
  testing::WriteFile(qdir() / "old.json.tmp", "{}");
  fs::create_directories(qdir() / "folder.json");

  auto list = handler_->ListQuarantine();
  ASSERT_TRUE(list.ok());
  ASSERT_TRUE(list->has_value());
  // Both entries carry the same time, because the clock moves only when something sleeps.
  std::vector<QuarantineMeta> expected = {
      {.OriginalPath = a.string(),
       .SHA256 = sha256Hex("first content"),
       .Rule = "RA",
       .QuarantinedAt = std::string(kStartText)},
      {.OriginalPath = b.string(),
       .SHA256 = sha256Hex("second content"),
       .Rule = "RB",
       .QuarantinedAt = std::string(kStartText)},
  };
  // The listing comes in hash order, which is also the order of the file names, and not in the
  // order of quarantining.
  std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
    return x.SHA256 < y.SHA256;
  });
  EXPECT_EQ(**list, expected);
  EXPECT_EQ(ToJSON(*list).size(), 2u);
  EXPECT_EQ(ToJSON(*list)[0], ToJSON(expected[0]));

  // A folder that exists but cannot be read must come back as an error; shown as absent or empty
  // it would hide what is in quarantine.
  fs_.FailListing(EACCES);
  auto failed = handler_->ListQuarantine();
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), HasSubstr("permission denied"));
}

TEST(QuarantineMeta, JSONFormLeavesOutEmptyRuleAndSeverity) {
  QuarantineMeta m{.OriginalPath = "/tmp/a&b.exe", .SHA256 = "h", .QuarantinedAt = "t"};
  EXPECT_EQ(ToJSON(m).dump(),
            R"({"original_path":"/tmp/a&b.exe","sha256":"h","quarantined_at":"t"})");
  // Severity is set before Rule, yet the output keeps its fixed key order: rule, severity,
  // quarantined_at.
  m.Severity = "high";
  m.Rule = "R";
  EXPECT_EQ(
      ToJSON(m).dump(),
      R"({"original_path":"/tmp/a&b.exe","sha256":"h","rule":"R","severity":"high","quarantined_at":"t"})");
  auto back = QuarantineMetaFromJSON(ToJSON(m).dump());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
}

// ---- A file that cannot be renamed ----

TEST_F(QuarantineTest, ARenameThatKeepsFailingFallsBackToACopy) {
  const fs::path original = userFile("busy.exe", kMalware);
  int attempts = 0;
  // Fails each rename of the original and counts it. The count sits after the comparison, so
  // renames of other files, such as those made while sealing, go through and are not counted.
  fs_.FailRenameIf([&](const fs::path& from) { return from == original && ++attempts > 0; }, EBUSY);

  Result r = quarantine(original);
  const std::string h = sha256Hex(kMalware);
  EXPECT_EQ(r,
            (Result{.Status = "ok",
                    .Action = "quarantine_file",
                    .Target = original.string(),
                    .Dest = (qdir() / (h + ".quarantine")).string()}));
  // Six attempts with a wait between each two: five waits of 200 ms, one second in all, and none
  // after the last attempt. Only then is the file copied and the original deleted.
  EXPECT_EQ(attempts, 6);
  EXPECT_THAT(clock_.Sleeps(), ElementsAre(200ms, 200ms, 200ms, 200ms, 200ms));
  EXPECT_FALSE(fs::exists(original));
  EXPECT_THAT(names(qdir()), ElementsAre(h + ".json", h + ".quarantine"));
  EXPECT_EQ(testing::ReadFile(qdir() / (h + ".quarantine")), Seal(kMalware, kSealKey));
}

TEST_F(QuarantineTest, AFileThatCanBeNeitherMovedNorDeletedStaysWhereItIs) {
  const fs::path original = userFile("held.exe", kMalware);
  fs_.FailRenameIf([&](const fs::path& from) { return from == original; }, EBUSY);
  // With the rename failing as well, the copy can be made but the original cannot be taken away,
  // which leads to the last fallback.
  fs_.FailRemoveIf([&](const fs::path& p) { return p == original; }, EBUSY);

  EXPECT_EQ(quarantine(original),
            error("fitxer en ús i no s'ha pogut posar en quarantena: remove " + original.string() +
                  ": device or resource busy"));
  EXPECT_EQ(testing::ReadFile(original), kMalware);
  // Keeping the copy would make the folder claim a file that is still in its old place, so the
  // failure has to undo it.
  EXPECT_THAT(names(qdir()), IsEmpty()) << "the copy is removed";
}

TEST_F(QuarantineTest, AFileInUseIsCopiedAndDeletedAtTheNextRestartWhereThatExists) {
  const fs::path original = userFile("held.exe", kMalware);
  fs_.FailRenameIf([&](const fs::path& from) { return from == original; }, EBUSY);
  fs_.FailRemoveIf([&](const fs::path& p) { return p == original; }, EBUSY);
  // The one difference from the test before: the file system now accepts a delete at the next
  // restart, which turns the error into an ok result with a message.
  fs_.AcceptDeleteOnReboot();

  const std::string h = sha256Hex(kMalware);
  EXPECT_EQ(quarantine(original),
            (Result{.Status = "ok",
                    .Action = "quarantine_file",
                    .Target = original.string(),
                    .Dest = (qdir() / (h + ".quarantine")).string(),
                    .Message = "fitxer en ús: còpia a quarantena feta; l'original s'esborrarà al "
                               "proper reinici"}));
  // The status is ok although the original is still there and readable, so a caller learns of it
  // only from the message and the warning in the log.
  EXPECT_EQ(testing::ReadFile(original), kMalware) << "until the restart";
  EXPECT_THAT(fs_.ScheduledDeletes(), ElementsAre(original));
  EXPECT_THAT(names(qdir()), ElementsAre(h + ".json", h + ".quarantine"));
  EXPECT_EQ(log_.Count({"WARN",
                        "fitxer en ús: copiat a quarantena i programat per esborrar en reiniciar",
                        "path=" + original.string()}),
            1u);
}

TEST_F(QuarantineTest, ACopyThatFailsNamesBothErrors) {
  const fs::path original = userFile("held.exe", kMalware);
  fs_.FailRenameIf([&](const fs::path& from) { return from == original; }, EACCES);
  // The rename sends the handler to the copy, and the copy then cannot create its file. Two
  // different errno values let the checks below tell which error stands where.
  fs_.FailCreate(ENOSPC);
  Result r = quarantine(original);
  EXPECT_EQ(r.Status, "error");
  EXPECT_THAT(r.Message, StartsWith("no s'ha pogut copiar a quarantena: open " + qdir().string()));
  // The copy's error comes first and the rename that made the copy necessary follows in brackets,
  // so neither cause is lost.
  EXPECT_THAT(r.Message,
              HasSubstr("no space left on device (original: rename " + original.string() +
                        ": permission denied)"));
  EXPECT_EQ(testing::ReadFile(original), kMalware);
  EXPECT_THAT(names(qdir()), IsEmpty());
}

TEST_F(QuarantineTest, ASealingFailureLeavesThePlainFileInTheFolder) {
  const fs::path original = userFile("plain.exe", kMalware);
  // Only renames whose source ends in .tmp fail. The move of the original goes through, and the
  // step that puts a finished .tmp file in place is the one that breaks.
  fs_.FailRenameIf([](const fs::path& from) { return from.extension() == ".tmp"; }, EIO);
  Result r = quarantine(original);
  // Without sealing the file keeps the name it was moved under, the clock in nanoseconds and its
  // own name: 1718000000123456789_plain.exe.
  const fs::path plain = qdir() / (std::string(kStamp) + "_plain.exe");
  // Still ok, since the file is out of its original place; Dest gives the plain name and the
  // warning in the log tells the rest.
  EXPECT_EQ(r,
            (Result{.Status = "ok",
                    .Action = "quarantine_file",
                    .Target = original.string(),
                    .Dest = plain.string()}));
  EXPECT_EQ(testing::ReadFile(plain), kMalware);
  // Nothing else remains: no half-made .tmp file and no metadata, so there is no hash pair to list
  // or restore.
  EXPECT_THAT(names(qdir()), ElementsAre(plain.filename().string()));
  EXPECT_EQ(log_.Count({"WARN",
                        "no s'ha pogut ofuscar el fitxer en quarantena; es queda en clar",
                        "dest=" + plain.string()}),
            1u);
}

// ---- The file that was scanned ----

TEST_F(QuarantineTest, AFileSwappedAfterTheScanIsNotQuarantined) {
  const fs::path original = userFile("swap.exe", kMalware);
  // Has to be read before the swap, as it stands for what the scanner saw.
  const platform::FileID scanned = idOf(original);
  // Replaced by another file under the same name, the way a new download lands.
  testing::WriteFile(user_ / "harmless.tmp", "an innocent file");
  // The rename brings another inode under the old name. Writing over the file in place would keep
  // the inode, and there would be no change of identity to detect.
  fs::rename(user_ / "harmless.tmp", original);

  Result r = handler_->QuarantineScanned(base::Context(), original.string(), "R", scanned);
  EXPECT_EQ(r,
            error("el fitxer ha canviat des de l'escaneig; no es posa en quarantena: " +
                  original.string()));
  EXPECT_EQ(testing::ReadFile(original), "an innocent file");
  // The identity is checked before anything is prepared, so not even the folder is made.
  EXPECT_FALSE(fs::exists(qdir()));
  EXPECT_EQ(log_.Count({"WARN",
                        "el fitxer ha canviat des de l'escaneig; no es posa en quarantena",
                        "path=" + original.string()}),
            1u);

  // The file that was scanned itself goes.
  const fs::path other = userFile("kept.exe", kMalware);
  // The counterpart: with an identity that matches, the same call goes through, so the refusal
  // above was not a general one.
  r = handler_->QuarantineScanned(base::Context(), other.string(), "R", idOf(other));
  EXPECT_TRUE(r.ok()) << r.Message;
  EXPECT_FALSE(fs::exists(other));
  // Both calls are logged as executed actions, the refused one as well as the one that worked.
  EXPECT_EQ(log_.Count({"acció executada", "action=quarantine_file"}), 2u);
}

TEST_F(QuarantineTest, AFileSwappedWhileBeingMovedGoesBack) {
  const fs::path original = userFile("race.exe", kMalware);
  // Just before the move, the name is pointed at another file.
  fs_.FailRenameIf(
      [&](const fs::path& from) {
        // The condition serves as a hook that runs just before the real rename. It swaps the file,
        // then returns false so that the rename goes ahead and moves the replacement. The test for
        // moved-away.exe makes the swap happen once. As the first file still exists under that
        // name, the new one is sure to get another inode.
        if (from == original && !fs::exists(user_ / "moved-away.exe")) {
          fs::rename(original, user_ / "moved-away.exe");
          testing::WriteFile(original, "the replacement");
        }
        return false;
      },
      0);
  Result r = quarantine(original);
  EXPECT_EQ(r, error("el fitxer ha canviat mentre es posava en quarantena: " + original.string()));
  // The wrong file had already been moved when the change was noticed, so it has to be put back
  // under its name with its content whole, and nothing may stay in the folder.
  EXPECT_EQ(testing::ReadFile(original), "the replacement");
  EXPECT_THAT(names(qdir()), IsEmpty());
}

TEST_F(QuarantineTest, TheFolderIsRestrictedToTheAdministrator) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving the folder to root needs root";
  }
  // The folder is made by the first quarantine, so one has to succeed before its owner and mode
  // can be looked at.
  ASSERT_TRUE(quarantine(userFile("r.exe", kMalware)).ok());
  struct stat st {};
  ASSERT_EQ(::stat(qdir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(QuarantineTest, WindowsFolderHardeningFailureOnlyWarns) {
  platform::fake::FakeCommandRunner icacls;
  // Answers any command with exit status 5. The command did run, so this is not an error of the
  // runner, and the handler has to look at the exit status itself.
  icacls.SetScript([](const std::vector<std::string>&) -> base::Result<platform::CommandResult> {
    return platform::CommandResult{5, "Accés denegat.\r\n", ""};
  });
  handler_ = makeHandler(Tools::kWindows, icacls);
  const fs::path original = userFile("w.exe", kMalware);
  // The quarantine succeeds even though the folder could not be restricted; the failure shows only
  // in the log.
  EXPECT_TRUE(quarantine(original).ok());
  // Exactly one command for the folder, with a limit of 10 seconds so that a hanging tool cannot
  // hold up the quarantine for longer.
  EXPECT_THAT(icacls.Commands(), ElementsAre(windows_tools::RestrictFolder(qdir().string())));
  EXPECT_THAT(icacls.Timeouts(), ElementsAre(10s));
  // The tool's output is quoted without its trailing \r\n, which keeps the warning on one line.
  EXPECT_EQ(log_.Count(
                {"WARN",
                 "no s'ha pogut endurir l'ACL de la carpeta de quarantena",
                 "icacls sobre " + qdir().string() + " ha fallat: exit status 5 (Accés denegat.)"}),
            1u);
}

}  // namespace
}  // namespace corvane::actions
