/*
 * Sends single HTTPS requests through one reused libcurl handle and reports status, body and
 * headers, or an error text. The constructor derives a public key pin from the PEM file, and Do
 * refuses to run without it. Get and Post add the key header and go through Do, which sets its
 * options afresh for each request because it resets the handle first. The two callbacks fill the
 * HTTPSResponse while the transfer runs.
 */
#include "internal/testing/https_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>

#include "internal/base/strings.h"

namespace corvane::testing {

namespace {

// Returning the full size tells libcurl the data was taken; a smaller count would abort the
// transfer.
size_t onBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    (*static_cast<std::map<std::string, std::string>*>(
        out))[base::ToLowerASCII(line.substr(0, colon))] =
        std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

}  // namespace

// Returns an empty string when the file can't be opened or parsed, which Do later reports as a
// client that isn't set up.
std::string PublicKeyPin(const std::filesystem::path& cert_file) {
  FILE* f = std::fopen(cert_file.c_str(), "r");
  if (f == nullptr) {
    return {};
  }
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) {
    return {};
  }
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  X509_free(cert);
  if (len <= 0) {
    return {};
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  // The 32-byte digest encodes to 44 characters plus a terminating NUL, which fits in 64.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, sizeof digest);
  return "sha256//" + std::string(reinterpret_cast<char*>(b64));
}

// pin_ reads the member cert_file_, not the moved-from parameter, so cert_file_ must stay declared
// before pin_.
HTTPSClient::HTTPSClient(std::string base_url, std::filesystem::path cert_file)
    : base_url_(std::move(base_url)),
      cert_file_(std::move(cert_file)),
      pin_(PublicKeyPin(cert_file_)),
      curl_(curl_easy_init()) {}

HTTPSClient::~HTTPSClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HTTPSResponse HTTPSClient::Do(std::string_view method,
                              std::string_view path,
                              std::optional<std::string> body,
                              const std::vector<std::string>& headers) {
  HTTPSResponse out;
  CURL* c = static_cast<CURL*>(curl_);
  if (c == nullptr || pin_.empty()) {
    out.Error = "client not set up (certificate " + cert_file_.string() + ")";
    return out;
  }
  // Drops the options of the previous request but keeps live connections, so keep-alive still
  // works.
  curl_easy_reset(c);
  std::string url = base_url_ + std::string(path);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CAINFO, cert_file_.c_str());
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pin_.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.Body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.Headers);
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  if (body) {
    // libcurl keeps this pointer without copying, so body must live until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // Setting POSTFIELDS turns the request into a POST. A GET with a body got no custom name
    // above, so it is named here.
    if (method != "POST") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    }
  }
  struct curl_slist* list = nullptr;
  list = curl_slist_append(list, "Content-Type: application/json");
  for (const std::string& h : headers) {
    list = curl_slist_append(list, h.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(c);
  // The handle refers to this list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    out.Error = curl_easy_strerror(rc);
    return out;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.Status = static_cast<int>(status);
  return out;
}

HTTPSResponse HTTPSClient::Get(std::string_view path, std::optional<std::string> key) {
  std::vector<std::string> headers;
  if (key) {
    headers.push_back("X-ZOZE-API-Key: " + *key);
  }
  return Do("GET", path, std::nullopt, headers);
}

HTTPSResponse HTTPSClient::Post(std::string_view path,
                                std::string body,
                                std::optional<std::string> key) {
  std::vector<std::string> headers;
  if (key) {
    headers.push_back("X-ZOZE-API-Key: " + *key);
  }
  return Do("POST", path, std::move(body), headers);
}

}  // namespace corvane::testing
