#include "internal/base/digest.h"

#include <openssl/evp.h>

#include "internal/base/random.h"

namespace corvane::base {

struct SHA256Hasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

SHA256Hasher::SHA256Hasher() : state_(new State) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

SHA256Hasher::~SHA256Hasher() { delete state_; }

void SHA256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

SHA256Digest SHA256Hasher::Final() {
  SHA256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return out;
}

SHA256Digest SHA256(std::string_view data) {
  SHA256Hasher h;
  h.Update(data);
  return h.Final();
}

std::string SHA256Hex(std::string_view data) {
  SHA256Digest d = SHA256(data);
  return HexLower(d.data(), d.size());
}

}  // namespace corvane::base
