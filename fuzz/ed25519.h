// An Ed25519 key of a fixed seed for the targets that check signatures:
// what it signs must verify, and nothing else may.
#pragma once

#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace qv::fuzz {

class Ed25519 {
 public:
  explicit Ed25519(unsigned char seed0 = 7) {
    unsigned char seed[32] = {seed0};
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    unsigned char raw[32];
    size_t n = sizeof raw;
    if (key_ == nullptr || EVP_PKEY_get_raw_public_key(key_, raw, &n) != 1) std::abort();
    pub.assign(reinterpret_cast<char*>(raw), n);
  }
  Ed25519(const Ed25519&) = delete;
  Ed25519& operator=(const Ed25519&) = delete;
  ~Ed25519() { EVP_PKEY_free(key_); }

  std::string Sign(std::string_view msg) const {
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
      std::abort();
    EVP_MD_CTX_free(md);
    return std::string(reinterpret_cast<char*>(sig), n);
  }

  std::string pub;  // the raw 32-byte public key

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace qv::fuzz
