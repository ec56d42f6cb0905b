// The project's own gateway on loopback for tests: in this process (TestGateway) or as the
// corvane-gateway program in a child process (GatewayProcess), on a free port, stopped when the
// object goes away. Optionally TLS with a certificate made for the test.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gatewaysrv/server.h"
#include "internal/testing/process.h"
#include "internal/testing/testing.h"

namespace corvane::testing {

// A self-signed P-256 certificate and its key as PEM files. The certificate is its own trust
// root: point tls_ca_cert (or SSL_CERT_FILE) at CertFile.
struct TestCert {
  std::filesystem::path CertFile;
  std::filesystem::path KeyFile;
};

// Writes <name>.crt and <name>.key into `dir`. `hosts` are the names and IP literals the
// certificate is valid for.
TestCert MakeSelfSignedCert(const std::filesystem::path& dir,
                            const std::vector<std::string>& hosts = {"localhost",
                                                                     "127.0.0.1",
                                                                     "::1"},
                            std::string_view name = "gateway");

struct GatewayOptions {
  std::vector<std::string> Keys;  // accepted API keys; empty accepts every key
  bool TLS = false;               // serve TLS with a fresh certificate (CACert)
  std::vector<std::string> TLSHosts = {"localhost", "127.0.0.1", "::1"};
  bool Store = true;  // false: acknowledge without storing (benchmarks)
  std::string Host = "127.0.0.1";
  int Port = 0;              // 0: a free port (GatewayProcess only; to come back on the same one)
  std::filesystem::path DB;  // empty: a database of its own (GatewayProcess only)
  // YARA rules the gateway scans uploads with; empty: ScanFile answers UNIMPLEMENTED.
  std::filesystem::path RulesDir;
};

// The gateway server running in this process.
class TestGateway {
 public:
  explicit TestGateway(GatewayOptions options = {});
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  // "127.0.0.1:<port>".
  std::string Address() const;
  const std::string& Host() const { return options_.Host; }
  int Port() const;
  // The certificate to trust (TLS only).
  const std::filesystem::path& CACert() const { return cert_.CertFile; }
  const std::filesystem::path& DB() const { return db_; }

  void SetFaults(std::vector<gatewaysrv::Fault> faults);
  int64_t Calls(std::string_view method) const;
  // Stored entries in arrival order.
  std::vector<gatewaysrv::StoredEntry> Entries() const;
  gatewaysrv::Server& server() { return *server_; }

  // Stops serving before the object goes away; the port then refuses connections.
  void Stop();

 private:
  GatewayOptions options_;
  TempDir dir_;
  TestCert cert_;
  std::filesystem::path db_;
  std::unique_ptr<gatewaysrv::Server> server_;
};

// Path of the corvane-gateway program built with the tests.
std::filesystem::path GatewayBinary();

// corvane-gateway serve --admin in a child process; SIGTERM and a wait when the object goes away.
class GatewayProcess {
 public:
  explicit GatewayProcess(GatewayOptions options = {},
                          std::filesystem::path binary = GatewayBinary());
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Empty when the program did not start listening (a test failure is recorded).
  const std::string& Address() const { return address_; }
  const std::filesystem::path& CACert() const { return cert_.CertFile; }
  const std::filesystem::path& DB() const { return db_; }
  ChildProcess& process() { return *child_; }

  // Through the admin service; a failure is recorded as a test failure.
  void SetFaults(const std::vector<gatewaysrv::Fault>& faults);
  int64_t Calls(std::string_view method);
  // Runs `corvane-gateway dump` on the database: one decoded object per stored entry.
  std::vector<nlohmann::ordered_json> Dump() const;

 private:
  GatewayOptions options_;
  std::filesystem::path binary_;
  TempDir dir_;
  TestCert cert_;
  std::filesystem::path db_;
  std::string address_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace corvane::testing
