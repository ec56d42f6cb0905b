/*
 * Gives tests a running gateway in two forms: TestGateway hosts the server inside the test
 * process, while GatewayProcess launches the binary and works through its command line, standard
 * output and remote calls. When TLS is requested, both write a self-signed certificate before
 * starting, because the server is handed the file paths. Startup errors are recorded as test
 * failures and not thrown, so the object still exists afterwards, with no server or with an empty
 * address.
 */
#include "internal/testing/gateway_harness.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <functional>
#include <random>

#include "internal/base/json.h"

namespace corvane::testing {

namespace {

// Looks at characters only: a colon means IPv6, and nothing but digits and dots means IPv4. Host
// names with a letter and no colon are treated as DNS names.
bool isIPLiteral(const std::string& host) {
  return host.find(':') != std::string::npos ||
         host.find_first_not_of("0123456789.") == std::string::npos;
}

// `cert` is passed as both issuer and subject because it signs itself. X509_add_ext stores a copy,
// so the extension is freed here. A failed ASSERT leaves only this function; the caller carries
// on.
void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << "extension " << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void writePEM(const std::filesystem::path& path, const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(write(bio), 1) << "PEM encoding of " << path;
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the file has to be written before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  WriteFile(path, std::string_view(data, static_cast<size_t>(n)));
  BIO_free(bio);
}

// Also writes keys.txt into `dir` when there are keys, one per line, since the binary takes them
// as a file. An IPv6 host needs brackets to keep its colons apart from the port: "::1" with port
// 8080 becomes "[::1]:8080".
std::vector<std::string> serveArgs(const GatewayOptions& options,
                                   const std::filesystem::path& binary,
                                   const std::filesystem::path& dir,
                                   const std::filesystem::path& db,
                                   const TestCert& cert) {
  std::vector<std::string> args{
      binary.string(),
      "serve",
      "--listen",
      (options.Host.find(':') != std::string::npos ? "[" + options.Host + "]" : options.Host) +
          ":" + std::to_string(options.Port),
      "--db",
      db.string(),
      "--admin"};
  if (!options.Keys.empty()) {
    std::string keys;
    for (const auto& k : options.Keys) {
      keys += k + "\n";
    }
    WriteFile(dir / "keys.txt", keys);
    args.insert(args.end(), {"--keys", (dir / "keys.txt").string()});
  }
  if (options.TLS) {
    args.insert(args.end(),
                {"--tls-cert", cert.CertFile.string(), "--tls-key", cert.KeyFile.string()});
  }
  if (!options.RulesDir.empty()) {
    args.insert(args.end(), {"--rules", options.RulesDir.string()});
  }
  return args;
}

}  // namespace

TestCert MakeSelfSignedCert(const std::filesystem::path& dir,
                            const std::vector<std::string>& hosts,
                            std::string_view name) {
  TestCert out{dir / (std::string(name) + ".crt"), dir / (std::string(name) + ".key")};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  EXPECT_NE(key, nullptr);
  X509* cert = X509_new();
  // The field is zero-based: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  // The shift leaves 31 bits, so the serial number stays positive even where long has 32 bits.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device()() >> 1));
  // Backdated by an hour so that a small clock difference does not make the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  std::string cn = "corvane test " + std::string(name);
  X509_NAME_add_entry_by_txt(
      subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer equals subject in a self-signed certificate. The name is copied, so the CN has to be
  // added first.
  X509_set_issuer_name(cert, subject);
  std::string san;
  for (const auto& h : hosts) {
    san += (san.empty() ? "" : ",") + std::string(isIPLiteral(h) ? "IP:" : "DNS:") + h;
  }
  addExtension(cert, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, NID_key_usage, "critical,digitalSignature");
  addExtension(cert, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) {
    addExtension(cert, NID_subject_alt_name, san);
  }
  // Signing comes after every field and extension is set, because the signature covers them all.
  EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  writePEM(out.CertFile, [&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  writePEM(out.KeyFile, [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Port 0 lets the system pick a free port, so options_.Port is not used here; Address() and Port()
// ask the server. Without TLS the certificate paths stay empty.
TestGateway::TestGateway(GatewayOptions options)
    : options_(std::move(options)), db_(dir_ / "gateway.db") {
  if (options_.TLS) {
    cert_ = MakeSelfSignedCert(dir_.path(), options_.TLSHosts);
  }
  std::string host =
      options_.Host.find(':') != std::string::npos ? "[" + options_.Host + "]" : options_.Host;
  auto server = gatewaysrv::Server::Start(gatewaysrv::Options{
      .Listen = host + ":0",
      .DB = db_,
      .Store = options_.Store,
      .Keys = options_.Keys,
      .TLSCert = cert_.CertFile,
      .TLSKey = cert_.KeyFile,
      .RulesDir = options_.RulesDir,
      .Admin = true,
      .Logger = base::Logger::Discard(),
  });
  if (!server.ok()) {
    // server_ stays null from here on. Address(), Port() and Stop() allow for that; SetFaults(),
    // Calls() and Entries() require a started server.
    ADD_FAILURE() << "test gateway: " << server.error().Message();
    return;
  }
  server_ = std::move(*server);
}

TestGateway::~TestGateway() = default;

std::string TestGateway::Address() const { return server_ ? server_->Address() : std::string(); }

int TestGateway::Port() const { return server_ ? server_->Port() : 0; }

void TestGateway::SetFaults(std::vector<gatewaysrv::Fault> faults) {
  server_->SetFaults(std::move(faults));
}

int64_t TestGateway::Calls(std::string_view method) const { return server_->Calls(method); }

// An empty result can mean no entries, a server without a store, or a read error; only the error
// also fails the test.
std::vector<gatewaysrv::StoredEntry> TestGateway::Entries() const {
  if (server_->store() == nullptr) {
    return {};
  }
  auto entries = server_->store()->Entries();
  EXPECT_TRUE(entries.ok()) << entries.error().Message();
  return entries.ok() ? std::move(*entries) : std::vector<gatewaysrv::StoredEntry>{};
}

void TestGateway::Stop() {
  if (server_) {
    server_->Stop();
  }
}

std::filesystem::path GatewayBinary() { return CORVANE_GATEWAY_BIN; }

// db_ is built from options_ and dir_, so both must be initialized before it. A caller's own DB
// path takes precedence over the one in dir_.
GatewayProcess::GatewayProcess(GatewayOptions options, std::filesystem::path binary)
    : options_(std::move(options)),
      binary_(std::move(binary)),
      db_(options_.DB.empty() ? dir_ / "gateway.db" : options_.DB) {
  if (options_.TLS) {
    cert_ = MakeSelfSignedCert(dir_.path(), options_.TLSHosts);
  }
  child_ = std::make_unique<ChildProcess>(serveArgs(options_, binary_, dir_.path(), db_, cert_));
  constexpr std::string_view kListening = "listening on ";
  // Also ends when the child exits, so a crash at startup does not use up the whole wait. That is
  // why the output is checked again below even if `up` is true.
  bool up = WaitFor(
      [&] { return child_->Stdout().find('\n') != std::string::npos || !child_->Running(); });
  std::string out = child_->Stdout();
  size_t at = out.find(kListening);
  size_t nl = out.find('\n', at);
  if (!up || at == std::string::npos || nl == std::string::npos) {
    ADD_FAILURE() << "corvane-gateway did not start: " << child_->Stderr();
    return;
  }
  address_ = out.substr(at + kListening.size(), nl - at - kListening.size());
}

// A child still running must exit with code 0 after SIGTERM, or the test fails. One that has
// already ended is not checked.
GatewayProcess::~GatewayProcess() {
  if (child_ && child_->Running()) {
    child_->Signal(SIGTERM);
    EXPECT_EQ(child_->Wait(std::chrono::seconds(10)), 0) << child_->Stderr();
  }
}

// The faults have to reach another process, so this needs the address found by the constructor. It
// uses the first configured key, or an empty one if there are none.
void GatewayProcess::SetFaults(const std::vector<gatewaysrv::Fault>& faults) {
  std::string key = options_.Keys.empty() ? std::string() : options_.Keys.front();
  base::Error err = gatewaysrv::SetRemoteFaults(address_, key, cert_.CertFile, faults);
  EXPECT_TRUE(err.ok()) << err.Message();
}

// Returns -1, and fails the test, when the stats cannot be fetched; a method missing from them
// counts as 0.
int64_t GatewayProcess::Calls(std::string_view method) {
  std::string key = options_.Keys.empty() ? std::string() : options_.Keys.front();
  auto stats = gatewaysrv::GetRemoteStats(address_, key, cert_.CertFile);
  EXPECT_TRUE(stats.ok()) << stats.error().Message();
  if (!stats.ok()) {
    return -1;
  }
  auto it = stats->Calls.find(std::string(method));
  return it == stats->Calls.end() ? 0 : it->second;
}

// Runs the binary a second time on the database path, without going through the serving child, and
// parses one JSON object per output line.
std::vector<nlohmann::ordered_json> GatewayProcess::Dump() const {
  RunResult res = RunToCompletion({binary_.string(), "dump", "--db", db_.string()});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  std::vector<nlohmann::ordered_json> out;
  std::string_view rest = res.out;
  while (!rest.empty()) {
    // With no newline left, substr takes the whole remainder and `rest` becomes empty, so an
    // unterminated last line is still parsed. A line that fails to parse fails the test but does
    // not stop the loop.
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) {
      continue;
    }
    auto obj = base::json::ParseOrdered(line);
    EXPECT_TRUE(obj.ok()) << line;
    if (obj.ok()) {
      out.push_back(std::move(*obj));
    }
  }
  return out;
}

}  // namespace corvane::testing
