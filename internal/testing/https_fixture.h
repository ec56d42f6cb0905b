// A loopback HTTPS server for download tests and benchmarks: a certificate for 127.0.0.1 from a
// throw-away authority, and cpp-httplib serving whatever handlers the caller registers. Clients
// trust it by adding CAFile() to their trusted authorities; nothing turns verification off.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"

namespace corvane::testing {

class HTTPSServer {
 public:
  // Makes the authority and the server's certificate and key under `dir`, which must exist.
  explicit HTTPSServer(const std::filesystem::path& dir);
  // Stops serving and joins the server's thread. Handlers still running must be able to end.
  ~HTTPSServer();
  HTTPSServer(const HTTPSServer&) = delete;
  HTTPSServer& operator=(const HTTPSServer&) = delete;

  // Where handlers are registered, before or after Start.
  httplib::Server& http() { return *server_; }
  // Binds a free port on 127.0.0.1 and serves on a thread of its own.
  base::Error Start();
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path) const;
  // The authority's certificate (PEM).
  const std::filesystem::path& CAFile() const { return ca_file_; }

 private:
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace corvane::testing
