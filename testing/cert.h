// Certificates made on the spot for tests of TLS doors and clients.
#pragma once

#include <string>

namespace qv::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed P-256 certificate for common_name, valid from an hour ago
// for a day. With alt_names (OpenSSL's form, "IP:127.0.0.1, DNS:localhost")
// it also names those and may act as its own authority, so a client can
// trust it as a root.
// The key is P-256 unless another kind is asked for (an owner's own
// certificate may well be RSA).
enum class KeyKind { kP256, kRsa2048 };
TestCert MakeSelfSigned(const std::string& common_name, const std::string& alt_names = "",
                        KeyKind kind = KeyKind::kP256);

}  // namespace qv::testing
