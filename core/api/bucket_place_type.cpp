// A storage bucket of the owner's at a service that speaks the S3 API: its
// address, name, folder inside it, region and keys.
#include <algorithm>

#include <re2/re2.h>

#include "base/json_value.h"
#include "core/api/place_types.h"

namespace qv::api {

namespace {

// Both bounds are inclusive and count bytes. The range 0x21 to 0x7e leaves out spaces, control
// characters and every byte of a non-ASCII character.
bool Visible(std::string_view s, size_t lo, size_t hi) {
  if (s.size() < lo || s.size() > hi) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// A bucket's name has 3 to 63 characters: one at each end and 1 to 61 between, so "bb" fails and
// "bb1" passes. Prefix and region may be empty. The prefix pattern allows dots and slashes, so
// "a/../b" matches it and needs the separate search for "..".
bool BucketOK(const AddPlaceRequest& r) {
  static const re2::RE2 bucket_re("^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$");
  static const re2::RE2 prefix_re("^[A-Za-z0-9._/-]{0,200}$");
  static const re2::RE2 region_re("^[a-z0-9-]{0,40}$");
  return Visible(r.endpoint, 1, 255) && re2::RE2::FullMatch(r.bucket, bucket_re) &&
         re2::RE2::FullMatch(r.prefix, prefix_re) && r.prefix.find("..") == std::string::npos &&
         re2::RE2::FullMatch(r.region, region_re) && Visible(r.access_key_id, 1, 256) &&
         Visible(r.secret_access_key, 1, 256);
}

// A missing key or a value that isn't a string gives "", so wording a place doesn't throw on
// incomplete JSON.
std::string Text(const Json& place, const char* key) {
  auto it = place.find(key);
  return it != place.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string BucketWhere(const Json& place) { return Text(place, "bucket") + " at " + Text(place, "endpoint"); }

}  // namespace

PlaceType BucketPlaceType() {
  return {
      .type = "bucket",
      .keys = {"endpoint", "bucket", "prefix", "region", "access_key_id", "secret_access_key"},
      .check = BucketOK,
      .devices = {{"bucket", "storage bucket"}},
      .where = BucketWhere,
      .refused = "That doesn't look like a storage bucket: check the address, the bucket's name (lowercase letters, "
                 "digits, . and -), the folder inside it and the keys. Nothing was saved.",
  };
}

}  // namespace qv::api
