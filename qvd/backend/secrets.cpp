/*
 * Draws random secrets, encodes them in the form each name calls for, and reads them back from the
 * app's private entries in the store. The store is the only shared state and nothing is cached, so
 * each call sees what earlier calls kept. KeptSecret is the one place that writes a value, and the
 * functions that create secrets go through it. A secret may therefore be asked for before or after
 * BackendSecrets has run: whichever call comes first makes it, and later ones read it.
 */
#include "qvd/backend/secrets.h"

#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/random.h"
#include "qvd/backend/signing.h"
#include "qvd/keys/keys.h"

namespace qv::backend {

namespace {

// Clears a string's bytes before it goes.
struct Wipe {
  // This is a reference, so a Wipe must be declared after the string it clears: locals are
  // destroyed in reverse order, and the bytes are then overwritten while the string still exists.
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

base::Result<std::map<std::string, std::string>> PrivateValues(keys::Store& store, const std::string& id) {
  return store.Values(id, keys::kPrivate);
}

// An absent name and an empty value both read as "", and callers treat both as missing.
std::string Get(const std::map<std::string, std::string>& m, std::string_view name) {
  auto it = m.find(std::string(name));
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

base::Result<std::string> RandomSecret() {
  QV_ASSIGN(std::string raw, base::TryRandomBytes(32));
  Wipe w{raw};
  return base::Base64URL(raw);
}

base::Result<std::string> RandomRootKey() { return RandomHex(32); }

base::Result<std::string> RandomHex(size_t n) {
  QV_ASSIGN(std::string raw, base::TryRandomBytes(n));
  Wipe w{raw};
  return base::Hex(raw);
}

base::Result<std::string> RandomKey(std::string_view prefix, size_t n) {
  QV_ASSIGN(std::string raw, base::TryRandomBytes(n));
  Wipe w{raw};
  return std::string(prefix) + base::Base64URL(raw);
}

const std::vector<std::string>& BackendSecretNames() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<std::string> names = {
      std::string(kAdminPassword),
      std::string(kRootKey),
      std::string(kJWTSecret),
      std::string(kSigningKey),
      "SERVICE_SUPABASE_AUTHENTICATOR_PASSWORD",
      "SERVICE_SUPABASE_AUTH_ADMIN_PASSWORD",
      "SERVICE_SUPABASE_STORAGE_ADMIN_PASSWORD",
      std::string(kPublishableKey),
      std::string(kSecretKey),
  };
  return names;
}

Maker BackendSecretGen(std::string_view name) {
  if (name == kRootKey) return RandomRootKey;
  // A signing key looks like a RandomSecret, 43 base64url characters, but its number must also be
  // a valid P-256 scalar, so it needs its own maker.
  if (name == kSigningKey) return NewSigningKey;
  // 24 bytes are 192 bits, which at 6 bits a character gives 32 characters after the prefix; the
  // 32 bytes of the secret key give 43.
  if (name == kPublishableKey) return [] { return RandomKey(kPublishablePrefix, 24); };
  if (name == kSecretKey) return [] { return RandomKey(kSecretPrefix, 32); };
  return RandomSecret;
}

const std::vector<ServiceRole>& SupabaseRoles() {
  // The secret names must match those in BackendSecretNames, or the two functions would keep
  // separate passwords for one role.
  static const std::vector<ServiceRole> roles = {
      {"authenticator", "SERVICE_SUPABASE_AUTHENTICATOR_PASSWORD"},
      {"supabase_auth_admin", "SERVICE_SUPABASE_AUTH_ADMIN_PASSWORD"},
      {"supabase_storage_admin", "SERVICE_SUPABASE_STORAGE_ADMIN_PASSWORD"},
  };
  return roles;
}

base::Result<std::string> KeptSecret(keys::Store& store, const std::string& id, std::string_view name, bool create,
                                     const Maker& maker) {
  // The store's own error may quote what it read; only the step is told.
  auto values = PrivateValues(store, id);
  if (!values) return base::New("read the service's secret");
  std::string have = Get(*values, name);
  if (!have.empty() || !create) return have;
  QV_ASSIGN(std::string made, maker());
  // Storing comes before returning, so a caller is never handed a value that the store failed to
  // keep.
  if (!store.Set(id, name, keys::kPrivate, made)) return base::New("keep the service's secret");
  return made;
}

base::Status BackendSecrets(keys::Store& store, const std::string& id) {
  // The first failure ends the loop. Secrets made before it stay stored, and a second run reads
  // those and makes the rest.
  for (const std::string& name : BackendSecretNames())
    QV_TRY(KeptSecret(store, id, name, true, BackendSecretGen(name)));
  return base::Ok();
}

base::Result<std::map<std::string, std::string>> SupabaseRolePasswords(keys::Store& store, const std::string& id) {
  std::map<std::string, std::string> out;
  for (const ServiceRole& r : SupabaseRoles()) {
    // RandomSecret is also what BackendSecretGen gives for these names, so the form does not
    // depend on which function runs first.
    QV_ASSIGN(out[r.role], KeptSecret(store, id, r.secret, true, RandomSecret));
  }
  return out;
}

base::Result<AppKeys> BackendKeysOf(keys::Store& store, const std::string& id, bool create) {
  auto values = PrivateValues(store, id);
  if (!values) return base::New("read the app's Backend keys");
  // The order must follow the fields of AppKeys: all four are strings, so a swap would still
  // compile.
  AppKeys k{Get(*values, kPublishableKey), Get(*values, kSecretKey), Get(*values, kJWTSecret),
            Get(*values, kSigningKey)};
  if (create && k.publishable.empty()) {
    QV_ASSIGN(k.publishable, KeptSecret(store, id, kPublishableKey, true, BackendSecretGen(kPublishableKey)));
  }
  if (create && k.secret.empty()) {
    QV_ASSIGN(k.secret, KeptSecret(store, id, kSecretKey, true, BackendSecretGen(kSecretKey)));
  }
  return k;
}

base::Status DeleteServiceSecrets(keys::Store& store, const std::string& id) {
  QV_ASSIGN(std::vector<keys::Info> all, store.List(id));
  // The list is taken before the first removal, so deleting does not disturb the walk.
  for (const keys::Info& k : all)
    if (k.name.starts_with("SERVICE_")) QV_TRY(store.Delete(id, k.name));
  return base::Ok();
}

base::Result<std::pair<std::string, std::string>> S3Keys(keys::Store& store, const std::string& id, bool create) {
  // The two halves are kept one after the other. If the second fails, the id stays, and the next
  // call with create reads it and makes only the secret.
  QV_ASSIGN(std::string key_id, KeptSecret(store, id, kS3KeyID, create, [] { return RandomHex(16); }));
  QV_ASSIGN(std::string secret, KeptSecret(store, id, kS3Secret, create, [] { return RandomHex(32); }));
  return std::make_pair(key_id, secret);
}

}  // namespace qv::backend
