// The machine's long-term identity: an Ed25519 signing key, whose public
// half other machines know it by, and an X25519 key for key agreement, kept
// as two private PKCS #8 files in a folder of their own. The keys are made
// on the very first start and never replaced or rotated here: a new pair
// means a new machine to everyone it was paired with.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace qv::identity {

// "/var/lib/quorvane/identity". The daemon passes the folder under its
// data root instead, which is this one when the data root has its default.
extern const std::string DefaultDir;

// A self-signed client certificate made from the signing key.
struct ClientCertificate {
  std::vector<std::string> chain;  // DER; the one certificate
  std::shared_ptr<EVP_PKEY> key;   // the Ed25519 signing key
  std::shared_ptr<X509> leaf;      // chain[0], parsed
};

class Identity {
 public:
  // The 64-byte pure Ed25519 signature of message.
  std::string Sign(std::string_view message) const;
  // The Ed25519 public key and the X25519 public key, 32 bytes each, as
  // copies the caller may change.
  std::pair<std::string, std::string> PublicKeys() const;
  // A fresh certificate for device_id (its common name), with a new serial
  // number and a start of validity one hour ago on every call.
  base::Result<ClientCertificate> TLSCertificate(const std::string& device_id) const;

 private:
  friend base::Result<Identity> Load(const std::string& dir);
  static base::Result<Identity> FromKeys(EVP_PKEY* sign, EVP_PKEY* agree);
  Identity() = default;

  std::array<uint8_t, 64> sign_{};  // the seed, then the public key
  std::array<uint8_t, 32> agree_{};
  std::array<uint8_t, 32> agree_pub_{};
  std::shared_ptr<EVP_PKEY> sign_key_;  // the same key, ready for OpenSSL
};

// Loads the identity from dir, or makes it there when neither key file
// exists. Every refusal names the path so the owner can mend it by hand;
// nothing is ever repaired or replaced here.
base::Result<Identity> Load(const std::string& dir);

}  // namespace qv::identity
