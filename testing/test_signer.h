// An Ed25519 signing key of a test's own, in place of a key the program
// trusts, so that good signatures can be made and then spoiled.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace qv::testing {

class TestSigner {
 public:
  TestSigner() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key_);
    EVP_PKEY_CTX_free(c);
  }
  ~TestSigner() { EVP_PKEY_free(key_); }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // The raw 32-byte public key.
  std::string Public() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &n);
    return std::string(reinterpret_cast<char*>(raw), n);
  }
  // The raw 64-byte signature of msg.
  std::string Sign(const std::string& msg) const {
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return std::string(reinterpret_cast<char*>(sig), n);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace qv::testing
