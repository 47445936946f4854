// A request as its handler reads it: the body under its route's limit, the
// path's parameters, headers, and the body decoded as lenient JSON.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "core/api/route_list.h"
#include "core/api/server.h"

namespace qv::api {
namespace {

// Whether a NUL is in any text of v, its keys included. JSON carries one
// only as an escape, and no text of this API may hold it: paths, names, keys
// and values all end up as C strings, file names or environment lines,
// which a NUL cuts short.
bool HoldsNul(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_array()) return std::any_of(v.begin(), v.end(), [](const Json& e) { return HoldsNul(e); });
  if (v.is_object()) {
    for (const auto& [k, e] : v.items())
      if (k.find('\0') != std::string::npos || HoldsNul(e)) return true;
  }
  return false;
}

}  // namespace

R<size_t> Body::Read(char* buf, size_t n) {
  if (!back_.empty()) {
    size_t k = std::min(n, back_.size());
    std::memcpy(buf, back_.data(), k);
    back_.erase(0, k);
    return k;
  }
  if (n == 0) return size_t{0};
  // One byte past the limit tells a body that is too large from one that
  // ends exactly at it.
  int64_t room = limit_ - read_ + 1;
  if (room <= 0) return base::WrapWith(ErrBadRequest, "api: request body over the limit");
  size_t want = std::min<size_t>(n, static_cast<size_t>(room));
  auto got = w_->Read(buf, want);
  if (!got) return got;
  read_ += static_cast<int64_t>(*got);
  if (read_ > limit_) return base::WrapWith(ErrBadRequest, "api: request body over the limit");
  return got;
}

R<std::string> Body::ReadAll() {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return ErrBadRequest;
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

void Body::Unread(std::string bytes) { back_ = std::move(bytes) + back_; }

std::string Req::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

std::string Req::Header(std::string_view name) const { return http.headers.Get(name); }

St Req::DecodeWith(void* rec, base::Status (*decode)(const Json& v, void* rec)) {
  QV_ASSIGN(Json v, DecodeValue());
  if (!decode(v, rec)) return ErrBadRequest;
  return base::Ok();
}

R<Json> Req::DecodeValue() {

  auto text = body.ReadAll();
  if (!text) return ErrBadRequest;
  auto v = base::json::ParseLenient(*text);
  if (!v) return ErrBadRequest;
  if (HoldsNul(*v)) return ErrBadRequest;
  return *v;
}

int64_t BodyLimit(const Config& cfg, std::string_view method, std::string_view path) {
  if (path == route::Upload.path && cfg.upload_max_body > 0) return cfg.upload_max_body;
  if (method == "PUT" && path.starts_with("/v1/machine-backups/")) return int64_t{64} << 30;
  if (method == "PUT" && path.starts_with("/v1/uploads/parts/"))
    return cfg.upload_part_size > 0 ? cfg.upload_part_size : int64_t{16} << 20;
  return int64_t{1} << 20;
}

}  // namespace qv::api
