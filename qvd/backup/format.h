// One backup object: an age stream (to this computer's backup key) of a tar
// archive that holds settings.json, keys.json, the release, data and
// services trees and last manifest.json, which lists every stored file with
// its SHA-256 and carries a keyed MAC of itself in its tar header. A reader
// trusts nothing until the end: the MAC is checked against the key that
// opened the stream, then every entry against the list.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "qvd/backup/age.h"
#include "qvd/backup/names.h"

namespace qv::backup {

struct Key {
  std::string name, scope, value;
  std::string String() const { return name + " (" + scope + ")"; }
};

struct File {
  std::string path;
  int64_t size = 0;
  std::string sha256;
  uint32_t mode = 0;
  std::string owner;
  std::string link;
};

struct Manifest {
  int format = 1;
  std::string app, name;
  Time created{};
  std::string reason, release;
  std::vector<File> files;
  int64_t size = 0;
  std::vector<std::string> skipped;
  // The uid of the app's owner when the backup was made; absent in older
  // backups and for apps no single user owns, which stay the admin's.
  std::optional<int64_t> owner_uid;
  bool HasService(std::string_view file) const;
};

struct Input {
  std::string app, name;
  Time created{};
  std::string reason, release;
  std::string settings;
  std::vector<Key> keys;
  std::string release_dir, data_dir, services_dir;
  std::optional<int64_t> owner_uid;
};

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct Dest {
  std::string release_dir, data_dir;
  std::optional<Owner> data_owner;
  std::string services_dir;
};

struct Limits {
  int64_t max_total = 0;  // below 1: 4 GiB
  int64_t max_files = 0;  // below 1: 200000
};

struct Restored {
  Manifest manifest;
  std::string settings;
  std::vector<Key> keys;
};

// "data: not a backup key" for anything but an identity (white space
// around it is ignored).
base::Result<Identity> ParseKey(std::string_view text);
Identity NewKey();

base::Result<Manifest> Write(const base::Context& ctx, Writer& out, const Identity& key, const Input& in);
base::Result<Manifest> ReadManifest(base::Reader& in, Limits lim, const std::vector<Identity>& keys);
base::Result<Restored> Extract(base::Reader& in, const Dest& dest, Limits lim, const std::vector<Identity>& keys);

// The manifest's MAC under a key: lower-case hex.
std::string ManifestMAC(const Identity& key, std::string_view manifest);
// The manifest as stored (compact JSON) and read back.
std::string EncodeManifest(const Manifest& m);
base::Result<Manifest> DecodeManifest(std::string_view json);

}  // namespace qv::backup
