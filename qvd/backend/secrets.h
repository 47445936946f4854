// The secrets of an app's Backend: their names, the form each is made in,
// and the one way they are read and made the first time they are needed
// (KeptSecret). They live only in the daemon's store of generated secrets
// under the app's id, scope "private"; none is written anywhere else, and
// none appears in an error text.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::keys {
class Store;
}

namespace qv::backend {

// The forms the backend's client libraries recognise its API keys by: both
// begin with the common prefix; the secret key's longer prefix includes it.
inline constexpr std::string_view kKeyPrefix = "sb_";
inline constexpr std::string_view kPublishablePrefix = "sb_publishable_";
inline constexpr std::string_view kSecretPrefix = "sb_secret_";

inline constexpr std::string_view kAdminPassword = "SERVICE_SUPABASE_ADMIN_PASSWORD";
inline constexpr std::string_view kRootKey = "SERVICE_SUPABASE_ROOT_KEY";
inline constexpr std::string_view kJWTSecret = "SERVICE_BACKEND_JWT_SECRET";
inline constexpr std::string_view kSigningKey = "SERVICE_BACKEND_SIGNING_KEY";
inline constexpr std::string_view kPublishableKey = "SERVICE_BACKEND_PUBLISHABLE_KEY";
inline constexpr std::string_view kSecretKey = "SERVICE_BACKEND_SECRET_KEY";
inline constexpr std::string_view kS3KeyID = "SERVICE_STORAGE_S3_KEY_ID";
inline constexpr std::string_view kS3Secret = "SERVICE_STORAGE_S3_SECRET";

using Maker = std::function<base::Result<std::string>()>;

// 32 random bytes in unpadded base64url: 43 characters.
base::Result<std::string> RandomSecret();
// 32 random bytes as 64 lower-case hex digits.
base::Result<std::string> RandomRootKey();
// prefix, then n random bytes in unpadded base64url.
base::Result<std::string> RandomKey(std::string_view prefix, size_t n);
// n random bytes as 2n lower-case hex digits.
base::Result<std::string> RandomHex(size_t n);

// The nine Backend secrets in the order they are made.
const std::vector<std::string>& BackendSecretNames();
// The maker of a secret name: the root key, the signing key and the two
// API keys have their own forms; every other name is a RandomSecret.
Maker BackendSecretGen(std::string_view name);

// The Backend database's service roles and the secret holding each one's
// password, in order.
struct ServiceRole {
  std::string role;
  std::string secret;
};
const std::vector<ServiceRole>& SupabaseRoles();

// The four key values of one app; any may be empty.
struct AppKeys {
  std::string publishable;
  std::string secret;
  std::string jwt;
  std::string signing;
};

// The app's secret of that name; when it is missing and create is set, a
// new one from maker, stored before it is returned. Without create a
// missing name reads as "" and nothing is stored.
base::Result<std::string> KeptSecret(keys::Store& store, const std::string& id, std::string_view name, bool create,
                                     const Maker& maker);
// Makes every Backend secret the app lacks; those it has stay as they are.
base::Status BackendSecrets(keys::Store& store, const std::string& id);
// Role name → password for the service roles, each made when missing.
base::Result<std::map<std::string, std::string>> SupabaseRolePasswords(keys::Store& store, const std::string& id);
// The app's four key values; with create, a missing publishable or secret
// key is made (the JWT secret and signing key never are here).
base::Result<AppKeys> BackendKeysOf(keys::Store& store, const std::string& id, bool create);
// Removes every secret of the app's services (the names that begin
// "SERVICE_"), as the app itself goes; its other entries stay.
base::Status DeleteServiceSecrets(keys::Store& store, const std::string& id);
// The file storage's S3 key id and secret, made when missing with create.
base::Result<std::pair<std::string, std::string>> S3Keys(keys::Store& store, const std::string& id, bool create);

}  // namespace qv::backend
