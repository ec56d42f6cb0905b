/*
 * Serves HTTPS on loopback with a leaf certificate issued by a test root made at construction. The
 * constructor loads the certificate, Start binds a port and runs the accept loop on thread_, and
 * the destructor ends both. URL needs the port that Start stores.
 */
#include "internal/testing/https_fixture.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/testing/pe_fixture.h"

namespace corvane::testing {

HTTPSServer::HTTPSServer(const std::filesystem::path& dir) {
  TestPKI pki(dir);
  Identity ca = pki.Root({.common_name = "Corvane Test Download CA", .usage = Usage::kNone});
  Identity leaf = pki.Issue(ca,
                            {.common_name = "127.0.0.1",
                             .usage = Usage::kServerAuth,
                             .alt_names = {"IP:127.0.0.1", "DNS:localhost"}});
  ca_file_ = ca.cert_pem;
  server_ = std::make_unique<httplib::SSLServer>(leaf.cert_pem.c_str(), leaf.key_pem.c_str());
}

HTTPSServer::~HTTPSServer() {
  // Without a successful bind there is no thread, and nothing to stop.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

base::Error HTTPSServer::Start() {
  if (!server_->is_valid()) {
    return base::Error("el servidor HTTPS de prova no ha carregat el certificat");
  }
  // Binding before the thread starts means port_ is settled when the loop runs, and a bind failure
  // can be returned directly.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    return base::Error("el servidor HTTPS de prova no ha pogut obrir cap port");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // listen_after_bind flags the server as running once its loop has started.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    // Gives up after ten seconds; the destructor still joins the thread.
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Error("el servidor HTTPS de prova no ha arrencat");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return base::Error();
}

std::string HTTPSServer::URL(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

}  // namespace corvane::testing
