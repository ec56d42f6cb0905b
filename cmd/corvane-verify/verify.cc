/*
 * Parses the command line into trust sources, options and a list of files, then verifies the files
 * one by one and prints a report for each. Parsing finishes before the roots are loaded, so an
 * option counts for all files wherever it stands among them. A usage error or unusable roots end
 * the run with 2 before any file is checked; after that the code is 0 or 1.
 */
#include "cmd/corvane-verify/verify.h"

#include <fmt/format.h>

#include <filesystem>

#include "internal/authenticode/authenticode.h"
#include "internal/base/timefmt.h"
#include "internal/config/config.h"

namespace corvane::verifycmd {

namespace {

constexpr std::string_view kUsage =
    "ús: corvane-verify [--roots FITXER.pem]... [--revocation] [--no-system-roots] FITXER...\n"
    "  --roots FITXER.pem   confia també en les arrels (i llistes de revocació) del fitxer\n"
    "  --revocation         comprova la revocació amb les llistes locals\n"
    "  --no-system-roots    no confiïs en el magatzem de certificats del sistema\n"
    "Sense --no-system-roots es fan servir, com l'agent, les arrels de codesign-roots.pem del\n"
    "directori de certificats de la instal·lació i les del sistema.\n";

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

void printReport(std::ostream& out,
                 const std::string& path,
                 const platform::TrustReport& rep,
                 const authenticode::Result& res) {
  out << path << "\n";
  out << "  veredicte: " << res.Detail << "\n";
  out << "  signant: " << orDash(res.Subject) << "\n";
  out << "  algorisme de resum: " << orDash(rep.digest_algorithm) << "\n";
  if (!rep.reason.empty()) {
    out << "  motiu: " << rep.reason << "\n";
  }
  // The size test in the condition skips the loop for a single signature, which the lines above
  // already describe. With two, it prints entries numbered 1 and 2.
  for (size_t i = 0; i < rep.signatures.size() && rep.signatures.size() > 1; i++) {
    const platform::SignatureReport& s = rep.signatures[i];
    // Carries just the status and signer, enough for ResultFromReport to word one signature's
    // verdict as it words the file's. The reason is printed separately.
    platform::TrustReport one;
    one.status = s.status;
    one.signer = s.signer;
    out << fmt::format("  signatura {} (nivell {}): {}; signant {}; resum {}{}\n",
                       i + 1,
                       s.depth,
                       authenticode::ResultFromReport(one).Detail,
                       orDash(s.signer),
                       orDash(s.digest_algorithm),
                       s.reason.empty() ? "" : "; " + s.reason);
  }
  // Stops at the first signature that is both valid and timestamped, so at most one time is shown.
  for (const platform::SignatureReport& s : rep.signatures) {
    if (s.status == platform::trust::kOK && s.timestamped) {
      out << "  segell de temps: " << base::FormatRFC3339Nano(s.timestamp) << "\n";
      break;
    }
  }
  if (rep.truncated) {
    out << "  avís: hi ha més signatures de les que es llegeixen; les restants s'ignoren\n";
  }
}

}  // namespace

int Main(const std::vector<std::string>& args,
         std::ostream& out,
         std::ostream& err,
         const base::Clock& clock) {
  // The starting point that --roots adds to. --no-system-roots clears only the system store, so
  // the installation's own bundle still counts.
  platform::TrustSources sources = authenticode::DefaultTrustSources(config::CertsDir());
  platform::TrustOptions opts;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      out << kUsage;
      return 0;
    }
    if (a == "--roots") {
      if (i + 1 == args.size()) {
        err << "--roots necessita un fitxer\n" << kUsage;
        return 2;
      }
      std::error_code ec;
      // The error_code overload returns false for a missing or unreadable path instead of
      // throwing.
      if (!std::filesystem::is_regular_file(args[i + 1], ec)) {
        err << "no es troba el fitxer d'arrels " << args[i + 1] << "\n";
        return 2;
      }
      // The increment consumes the value, or the next turn would take the PEM for a file to
      // verify.
      sources.bundles.emplace_back(args[++i]);
    } else if (a == "--revocation") {
      opts.CheckRevocation = true;
    } else if (a == "--no-system-roots") {
      sources.system_bundle = false;
    } else if (a == "--") {
      // Everything after the separator is a file, even with a leading dash. A lone dash is also a
      // file, as the next test needs two characters.
      files.insert(files.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      err << "opció desconeguda: " << a << "\n" << kUsage;
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    err << kUsage;
    return 2;
  }
  auto trust = platform::NewCodeTrust(sources, clock);
  if (!trust.ok()) {
    err << "no s'han pogut carregar les arrels: " << trust.error().Message() << "\n";
    return 2;
  }
  bool all = true;
  for (const std::string& f : files) {
    platform::TrustReport rep = (*trust)->VerifyFile(f, opts);
    authenticode::Result res = authenticode::ResultFromReport(rep);
    printReport(out, f, rep, res);
    // The file is verified and printed before this line, so one failure never hides the reports of
    // later files.
    all = all && res.Signed;
  }
  return all ? 0 : 1;
}

}  // namespace corvane::verifycmd
