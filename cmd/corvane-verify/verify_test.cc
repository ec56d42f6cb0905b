/*
 * Checks the verifier's exit codes and printed reports against a throwaway PKI and a small PE file
 * in signed and unsigned form. Most tests call Main in-process with string streams; the last one
 * starts the built program. ProgramFiles points into the temporary directory, so the installed
 * roots are whatever a test puts there.
 */
#include "cmd/corvane-verify/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/testing/pe_fixture.h"
#include "internal/testing/process.h"
#include "internal/testing/testing.h"

namespace corvane::verifycmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class VerifyCmdTest : public ::testing::Test {
 protected:
  // The signed file is made from the unsigned one, so the two differ only by signing. A failed
  // assertion here keeps the test body from running.
  void SetUp() override {
    root_ = pki_.Root({.common_name = "Verify Root"});
    signer_ = pki_.Issue(root_, {.common_name = "Verify Signer"});
    roots_ = pki_.Bundle("roots.pem", {&root_});
    unsigned_ = dir_ / "unsigned.exe";
    testing::WriteFile(unsigned_, testing::BuildPE());
    signed_ = dir_ / "signed.exe";
    ASSERT_TRUE(testing::SignPE(unsigned_, signed_, {.Signer = &signer_}).ok());
  }

  // Clears both streams first, so each check sees the output of the latest run alone.
  int run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return Main(args, out_, err_, base::SystemClock());
  }

  // Comes first because the initializers of the members below use its path.
  testing::TempDir dir_;
  // The agent's installation directory: empty, so only --roots adds trust.
  testing::ScopedEnv program_files_{"ProgramFiles", (dir_ / "pf").string()};
  testing::TestPKI pki_{dir_.path()};
  testing::Identity root_, signer_;
  fs::path roots_, unsigned_, signed_;
  std::ostringstream out_, err_;
};

TEST_F(VerifyCmdTest, TrustedFileExitsZeroAndNamesSignerAndDigest) {
  EXPECT_EQ(run({"--no-system-roots", "--roots", roots_.string(), signed_.string()}), 0);
  // Compares the whole output: a single signature adds no numbered line, and one without a
  // timestamp adds no time.
  EXPECT_EQ(out_.str(),
            signed_.string() +
                "\n"
                "  veredicte: signatura vàlida\n"
                "  signant: Verify Signer\n"
                "  algorisme de resum: sha256\n");
}

TEST_F(VerifyCmdTest, AnyUntrustedFileExitsOneAndSaysWhy) {
  // The good file comes first, which shows that a later failure still sets the exit code.
  EXPECT_EQ(run({"--roots", roots_.string(), signed_.string(), unsigned_.string()}), 1);
  EXPECT_THAT(out_.str(), HasSubstr("  veredicte: sense signatura digital\n"));
  EXPECT_THAT(out_.str(), HasSubstr("  motiu: el fitxer no porta cap signatura\n"));

  // Without the test root the signature does not chain anywhere.
  EXPECT_EQ(run({"--no-system-roots", signed_.string()}), 1);
  EXPECT_THAT(out_.str(), HasSubstr("  veredicte: cadena de certificats no de confiança\n"));
  EXPECT_THAT(out_.str(), HasSubstr("  signant: -\n"));
  EXPECT_THAT(out_.str(), HasSubstr("  motiu: cadena de certificats: "));
}

TEST_F(VerifyCmdTest, InstalledRootsAreUsedLikeTheAgentDoes) {
  // The folder did not exist during SetUp. Main looks up the certificate directory on each call,
  // so creating it now is enough.
  fs::create_directories(dir_ / "pf" / "Corvane" / "certs");
  fs::copy_file(roots_, dir_ / "pf" / "Corvane" / "certs" / "codesign-roots.pem");
  EXPECT_EQ(run({"--no-system-roots", signed_.string()}), 0) << out_.str();
}

TEST_F(VerifyCmdTest, UsageErrorsExitTwo) {
  EXPECT_EQ(run({}), 2);
  EXPECT_THAT(err_.str(), HasSubstr("ús: corvane-verify"));
  EXPECT_EQ(run({"--roots"}), 2);
  EXPECT_EQ(run({"--roots", (dir_ / "missing.pem").string(), signed_.string()}), 2);
  EXPECT_THAT(err_.str(), HasSubstr("missing.pem"));
  EXPECT_EQ(run({"--bogus", signed_.string()}), 2);
  // This file exists, so it passes the check made while parsing and fails only when the roots are
  // loaded.
  testing::WriteFile(dir_ / "bad.pem", "no certificates here");
  EXPECT_EQ(run({"--roots", (dir_ / "bad.pem").string(), signed_.string()}), 2);
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_THAT(out_.str(), HasSubstr("--roots"));
}

TEST_F(VerifyCmdTest, TheProgramItself) {
  // Covers what the in-process tests bypass: main dropping the program name before it calls Main.
  auto r = testing::RunToCompletion(
      {CORVANE_VERIFY_BIN, "--no-system-roots", "--roots", roots_.string(), signed_.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("signant: Verify Signer"));
  EXPECT_EQ(testing::RunToCompletion({CORVANE_VERIFY_BIN}).exit_code, 2);
}

}  // namespace
}  // namespace corvane::verifycmd
