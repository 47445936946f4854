// The records of where backups go, which both the daemon and its clients
// check: a place's request, a place's id and a backup's id.

#include <re2/re2.h>

#include "base/json_fields.h"
#include "base/json_value.h"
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

// Collects the keys of the request that are set.
struct SetKeys {
  std::vector<std::string_view> keys;
  SetKeys& Field(std::string_view key, const std::string& v, base::json::Opt = base::json::kAlways) {
    if (key != "type" && !v.empty()) keys.push_back(key);
    return *this;
  }
};

}  // namespace

std::vector<std::string_view> SetPlaceKeys(const AddPlaceRequest& r) {
  SetKeys k;
  AddPlaceRequest fields = r;
  Fields(k, fields);
  return std::move(k.keys);
}

}  // namespace qv::api
