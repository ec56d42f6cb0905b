/*
 * Pins down the decisions of EvaluateTrust and the two matchers it rests on, matchInstallerPattern
 * and publisherMatches. The matchers are checked as plain string functions, while the decisions
 * run against real files in a temporary directory with a scripted signature check in place of a
 * real one. The decision table compares the answer and also how many times the signature check was
 * called, so an early exit that starts verifying, or a verification that is skipped, fails here
 * too.
 */
#include "internal/scanqueue/trust.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "internal/testing/testing.h"

namespace corvane::scanqueue {
namespace {

namespace fs = std::filesystem;

TEST(InstallerPatternTest, Table) {
  struct Case {
    std::string pattern;
    std::string path;
    bool want;
  };
  // The malformed cases fail because the whole pattern is compiled before matching starts: "*[" is
  // refused although its "*" alone would accept the path, and in "c:/[]x" the "]" comes before the
  // set has a member. The last case matches because a lone "*" may stand for no characters at all.
  const std::vector<Case> cases = {
      {"*/temp/7z*/*", R"(c:\users\x\appdata\local\temp\7zs1234\setup.exe)", true},
      // Both sides are normalised: backslashes and capitals on either side.
      {"*/temp/ninite*/*", R"(C:\Users\X\AppData\Local\Temp\Ninite42\Ninite.EXE)", true},
      {R"(*\TEMP\NINITE*\*)", R"(C:\Users\X\AppData\Local\Temp\Ninite42\setup.exe)", true},
      {"  *\\Downloads\\*.msi  ", R"(C:\Users\X\Downloads\Tool.MSI)", true},
      // The whole path must match, and "*" crosses directories.
      {"*/temp/7z*/*", R"(c:\users\x\temp\7zs\a\b\c.exe)", true},
      {"*/temp/7z*", R"(c:\temp\other\setup.exe)", false},
      {"temp/7z*/*", R"(c:\temp\7zs\setup.exe)", false},
      {"c:/program files/*/setup.exe", R"(C:\Program Files\App\setup.exe)", true},
      {"c:/program files/*/setup.exe", R"(C:\Program Files\App\setup.exe.bak)", false},
      // One character, sets and ranges.
      {"c:/setup?.exe", R"(C:\setup1.exe)", true},
      {"c:/setup?.exe", R"(C:\setup12.exe)", false},
      {"c:/setup[0-9].exe", R"(C:\SETUP7.exe)", true},
      {"c:/setup[^0-9].exe", R"(C:\setup7.exe)", false},
      {"c:/setup[^0-9].exe", R"(C:\setupx.exe)", true},
      {"c:/[abc]*", R"(C:\x)", false},
      {"c:/ÀPPS/*", R"(C:\àpps\a.exe)", true},
      {"c:/?pps/*", R"(C:\Àpps\a.exe)", true},  // "?" is one character, not one byte
      // Empty and malformed patterns match nothing.
      {"", R"(c:\x)", false},
      {"   ", "", false},
      {"c:/[", R"(c:/[)", false},
      {"c:/[]x", R"(c:/]x)", false},
      {"c:/[a-", R"(c:/a)", false},
      {"*[", R"(c:\anything)", false},
      {"*", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.path);
    EXPECT_EQ(matchInstallerPattern(c.pattern, c.path), c.want);
  }
}

// Only the ends are trimmed and the rest must be equal, so a doubled inner space or a mere prefix
// of the name is a different publisher.
TEST(PublisherTest, CaseAndSurroundingSpacesDoNotMatter) {
  EXPECT_TRUE(publisherMatches("  microsoft corporation ", "Microsoft Corporation"));
  EXPECT_TRUE(publisherMatches("MICROSOFT CORPORATION", "\tMicrosoft Corporation\n"));
  EXPECT_TRUE(publisherMatches("ÀCME ÇA", "àcme ça"));
  EXPECT_FALSE(publisherMatches("Microsoft  Corporation", "Microsoft Corporation"));
  EXPECT_FALSE(publisherMatches("Microsoft", "Microsoft Corporation"));
  EXPECT_FALSE(publisherMatches("", "Microsoft Corporation"));
}

// The decisions, tried in order; each case names the one it expects.
TEST(EvaluateTrustTest, DecisionTable) {
  testing::TempDir dir;
  // Written with capitals and the platform's separators, while the pattern below uses backslashes,
  // so a match needs the normalisation of both sides.
  const fs::path installer = dir / "Temp" / "Ninite42" / "SETUP.EXE";
  const fs::path elsewhere = dir / "tools" / "tool.exe";
  testing::WriteFile(installer, "MZ installer");
  testing::WriteFile(elsewhere, "MZ tool");
  const std::string pattern = R"(*\TEMP\NINITE*\*)";

  struct Case {
    std::string name;
    std::optional<SignatureVerdict> verdict;  // nullopt: no signature check at all
    std::vector<std::string> patterns;
    std::vector<std::string> publishers;
    fs::path path;
    TrustDecision want;
    // Whether the signature check must have been called. It is false for the cases settled before
    // the file is examined.
    bool verified;
  };
  const SignatureVerdict acme{true, "Acme Signing", "signatura vàlida"};
  // Signed but without a subject. Listed next to an empty publisher entry, the two would compare
  // equal, so the case holds only while EvaluateTrust skips the publisher list for an empty
  // subject.
  const SignatureVerdict nameless{
      true, "", "signatura vàlida (signant no llegit: nom del signant buit)"};
  const SignatureVerdict unsigned_{false, "", "sense signatura digital"};
  const std::vector<Case> cases = {
      {"no signature check",
       std::nullopt,
       {pattern},
       {"Acme Signing"},
       installer,
       {false, "verificació de signatura no disponible", false, ""},
       false},
      {"nothing configured",
       acme,
       {},
       {},
       installer,
       {false, "cap patró ni editor de confiança configurat", false, ""},
       false},
      {"trusted publisher, any case and spaces",
       acme,
       {},
       {"Other Corp", "  ACME signing  "},
       elsewhere,
       {true, "signat per un editor de confiança: Acme Signing", true, "Acme Signing"},
       true},
      {"publishers come before patterns",
       acme,
       {pattern},
       {"acme signing"},
       installer,
       {true, "signat per un editor de confiança: Acme Signing", true, "Acme Signing"},
       true},
      {"signed in an installer location",
       acme,
       {"*/nowhere/*", pattern},
       {"Other Corp"},
       installer,
       {true, "signat i en ruta d'instal·lador coneguda (" + pattern + ")", true, "Acme Signing"},
       true},
      {"nameless signer matches a pattern but never a publisher",
       nameless,
       {pattern},
       {""},
       installer,
       {true, "signat i en ruta d'instal·lador coneguda (" + pattern + ")", true, ""},
       true},
      {"signed, nothing matches",
       acme,
       {pattern},
       {"Other Corp"},
       elsewhere,
       {false, "signat però no coincideix cap patró ni editor de confiança", true, "Acme Signing"},
       true},
      {"unsigned in an installer location",
       unsigned_,
       {pattern},
       {},
       installer,
       {false, "signatura no vàlida (sense signatura digital)", false, ""},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    std::atomic<int> calls{0};
    if (c.verdict) {
      // The callback stays unset for the case without a verdict, which is how EvaluateTrust sees
      // that no check is available. Otherwise it also checks that path, size and time are those of
      // the file itself.
      opts.VerifySignature = [&](const std::string& path, int64_t size, int64_t mtime) {
        calls++;
        EXPECT_EQ(path, c.path.string());
        EXPECT_EQ(size, static_cast<int64_t>(fs::file_size(c.path)));
        EXPECT_GT(mtime, 0);
        return *c.verdict;
      };
    }
    opts.InstallerPathPatterns = c.patterns;
    opts.TrustedPublishers = c.publishers;
    TrustDecision d = EvaluateTrust(opts, platform::RealFileSystem(), c.path.string());
    EXPECT_EQ(d.Trusted, c.want.Trusted);
    // Several branches give the same Trusted and Signed values, so the exact text is what tells
    // which one answered, including which pattern of the list matched.
    EXPECT_EQ(d.Reason, c.want.Reason);
    EXPECT_EQ(d.Signed, c.want.Signed);
    EXPECT_EQ(d.Publisher, c.want.Publisher);
    EXPECT_EQ(calls.load(), c.verified ? 1 : 0);
  }
}

// The callback would report a valid signature by a listed publisher, so reaching it would turn the
// answer into a trusted one. The failed Stat has to end the evaluation first.
TEST(EvaluateTrustTest, FileThatCannotBeExaminedIsNotVerified) {
  testing::TempDir dir;
  Options opts;
  bool called = false;
  opts.VerifySignature = [&](const std::string&, int64_t, int64_t) {
    called = true;
    return SignatureVerdict{true, "Acme", ""};
  };
  opts.TrustedPublishers = {"Acme"};
  const std::string gone = (dir / "gone.exe").string();
  TrustDecision d = EvaluateTrust(opts, platform::RealFileSystem(), gone);
  EXPECT_FALSE(d.Trusted);
  EXPECT_FALSE(d.Signed);
  // rfind with position 0 can only match at the start, so this is a prefix test; the wording after
  // the prefix comes from the file system error.
  EXPECT_EQ(d.Reason.rfind("fitxer no llegible: ", 0), 0u) << d.Reason;
  EXPECT_NE(d.Reason.find(gone), std::string::npos);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace corvane::scanqueue
