// The records of where backups go, which both the daemon and its clients
// check: a place's request, a place's id and a backup's id.

#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include <re2/re2.h>

#include "base/json_fields.h"
#include "base/json_value.h"
#include "base/text.h"
#include "core/api/place_types.h"
#include "core/api/records.h"

namespace qv::api {

bool PlaceIDOK(std::string_view id) {
  static const re2::RE2 re("^[a-z0-9_-]{1,40}$");
  return re2::RE2::FullMatch(id, re);
}

bool BackupIDOK(std::string_view id) {
  static const re2::RE2 re("^[A-Za-z0-9._:/-]{1,512}$");
  return re2::RE2::FullMatch(id, re) && id.find("..") == std::string_view::npos;
}

// The request's fields, once: "type" always, the rest only when set.
template <class V>
void Fields(V& v, AddPlaceRequest& r) {
  constexpr base::json::Opt kOmit = base::json::kOmitEmpty;
  v.Field("type", r.type)
      .Field("path", r.path, kOmit)
      .Field("endpoint", r.endpoint, kOmit)
      .Field("bucket", r.bucket, kOmit)
      .Field("prefix", r.prefix, kOmit)
      .Field("region", r.region, kOmit)
      .Field("access_key_id", r.access_key_id, kOmit)
      .Field("secret_access_key", r.secret_access_key, kOmit)
      .Field("machine", r.machine, kOmit);
}

void DecodeFields(base::json::Decoder& d, AddPlaceRequest& r) { base::json::ReadFields(d, r); }

Json ToJSON(const AddPlaceRequest& r) { return base::json::Encode(r); }

namespace {

bool Visible(std::string_view s, size_t lo, size_t hi) {
  if (s.size() < lo || s.size() > hi) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool NoBucket(const AddPlaceRequest& r) {
  return r.endpoint.empty() && r.bucket.empty() && r.prefix.empty() && r.region.empty() && r.access_key_id.empty() &&
         r.secret_access_key.empty();
}

bool FolderOK(const AddPlaceRequest& r) {
  return r.path.size() <= 4096 && r.path.starts_with("/") && PathTextOK(r.path) &&
         base::CleanSlashPath(r.path) == r.path && r.machine.empty() && NoBucket(r);
}

bool BucketOK(const AddPlaceRequest& r) {
  static const re2::RE2 bucket_re("^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$");
  static const re2::RE2 prefix_re("^[A-Za-z0-9._/-]{0,200}$");
  static const re2::RE2 region_re("^[a-z0-9-]{0,40}$");
  return r.path.empty() && r.machine.empty() && Visible(r.endpoint, 1, 255) &&
         re2::RE2::FullMatch(r.bucket, bucket_re) && re2::RE2::FullMatch(r.prefix, prefix_re) &&
         r.prefix.find("..") == std::string::npos && re2::RE2::FullMatch(r.region, region_re) &&
         Visible(r.access_key_id, 1, 256) && Visible(r.secret_access_key, 1, 256);
}

bool MachineOK(const AddPlaceRequest& r) {
  static const re2::RE2 machine_re("^[A-Za-z0-9._-]{1,40}$");
  return re2::RE2::FullMatch(r.machine, machine_re) && r.path.empty() && NoBucket(r);
}

// Registered at the start and then only read; a kind once known never
// changes or moves (a deque), so what FindPlaceType hands out stays true.
struct Types {
  std::shared_mutex mu;
  std::deque<PlaceType> list{
      {"folder", FolderOK, true},
      {"bucket", BucketOK, false},
      {"machine", MachineOK, false},
  };
};

Types& Known() {
  static Types t;
  return t;
}

}  // namespace

const PlaceType* FindPlaceType(std::string_view type) {
  Types& t = Known();
  std::shared_lock l(t.mu);
  for (const PlaceType& k : t.list)
    if (k.type == type) return &k;
  return nullptr;
}

bool RegisterPlaceType(PlaceType add) {
  Types& t = Known();
  std::unique_lock l(t.mu);
  for (const PlaceType& k : t.list)
    if (k.type == add.type) return false;
  t.list.push_back(std::move(add));
  return true;
}

bool PlaceRequestOK(const AddPlaceRequest& r) {
  const PlaceType* t = FindPlaceType(r.type);
  return t != nullptr && t->request_ok && t->request_ok(r);
}

}  // namespace qv::api
