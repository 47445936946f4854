// Reading the daemon's records as they came: a missing or mistyped field
// reads as its zero value, so one odd answer never stops a command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace qv::remotes {

inline const base::json::Value& At(const base::json::Value& v, const char* key) {
  static const base::json::Value null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}
inline std::string Str(const base::json::Value& v, const char* key) {
  const base::json::Value& m = At(v, key);
  return m.is_string() ? m.get<std::string>() : "";
}
inline int64_t Num(const base::json::Value& v, const char* key) {
  const base::json::Value& m = At(v, key);
  return m.is_number() ? m.get<int64_t>() : 0;
}
inline bool Flag(const base::json::Value& v, const char* key) {
  const base::json::Value& m = At(v, key);
  return m.is_boolean() && m.get<bool>();
}
inline bool Present(const base::json::Value& v, const char* key) { return !At(v, key).is_null(); }

inline std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

}  // namespace qv::remotes
