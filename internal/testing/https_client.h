// A small HTTPS client for tests of the agent's own servers: any method, headers and body, and
// trust in exactly one certificate (its file is the only trust root and its public key is
// pinned). Never goes through a proxy.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

struct HTTPSResponse {
  int Status = 0;  // 0 when the exchange failed (Error says why)
  std::string Body;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Error;
};

class HTTPSClient {
 public:
  // `base_url` as "https://127.0.0.1:<port>"; `cert_file` is the server's PEM certificate.
  HTTPSClient(std::string base_url, std::filesystem::path cert_file);
  ~HTTPSClient();
  HTTPSClient(const HTTPSClient&) = delete;
  HTTPSClient& operator=(const HTTPSClient&) = delete;

  // One request on the client's connection (kept alive between requests). `headers` as
  // "Name: value"; a body is sent when given.
  HTTPSResponse Do(std::string_view method,
                   std::string_view path,
                   std::optional<std::string> body = std::nullopt,
                   const std::vector<std::string>& headers = {});
  // The same with the local API's key header when `key` is given.
  HTTPSResponse Get(std::string_view path, std::optional<std::string> key = std::nullopt);
  HTTPSResponse Post(std::string_view path,
                     std::string body,
                     std::optional<std::string> key = std::nullopt);

 private:
  std::string base_url_;
  std::filesystem::path cert_file_;
  std::string pin_;
  void* curl_ = nullptr;
};

// "sha256//<base64 of the SHA-256 of the certificate's public key>", as libcurl pins keys.
std::string PublicKeyPin(const std::filesystem::path& cert_file);

}  // namespace corvane::testing
