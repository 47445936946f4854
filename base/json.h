// The one JSON writer and the two JSON readers every program uses.
//
// Writing: documents are nlohmann::ordered_json (Value here), so records
// keep their keys in the order they were set; maps are written with sorted
// keys (SortedObject, SortKeys). Marshal escapes the way peers and stored
// files expect: <, >, & and U+2028/U+2029 as \u escapes, invalid UTF-8 as
// \ufffd, numbers without a trailing ".0" (NaN and infinities, which JSON
// cannot hold, are written as null). MarshalIndent lays a document out
// over lines; whether a file ends in a newline is the caller's choice (add
// "\n" yourself where the file format wants one).
//
// Reading: Parse gives a Value in the order the text had; duplicate keys
// keep the first value. Lenient mode (request bodies from local users) reads
// the first value and ignores what follows; a Decoder in lenient mode
// matches keys exactly and then without regard to letter case and ignores
// keys the record does not know. Strict mode (untrusted peers) refuses
// anything but white space after the value (ErrTrailingData), matches keys
// exactly and refuses unknown keys at every depth of a record (map keys are
// data and are not checked).
//
// Records are decoded by a free function found by argument lookup:
//
//   struct Job { std::string name; int64_t every = 0; std::vector<Step> steps; };
//   void DecodeFields(json::Decoder& d, Job& j) {
//     d.Field("name", j.name).Field("every", j.every).Field("steps", j.steps);
//   }
//   Job job;
//   QV_TRY(json::Unmarshal(body, job, json::Mode::kLenient));
//
// Field takes std::string, bool, integers (non-integral or out-of-range
// numbers are refused), double, float, std::chrono::nanoseconds (integer
// nanoseconds), system_clock::time_point (RFC 3339 text), Value (kept as
// it is), std::vector<std::uint8_t> (bytes: base64 text with padding, or
// an array of numbers), std::optional, std::vector, std::map<std::string,
// T> and records with a DecodeFields. Bytes are written the same way: a
// Value::binary is written as base64 text, and SetIf does that for a
// std::vector<std::uint8_t>. A null leaves a scalar or record unchanged and
// empties an optional, vector or map. A missing key leaves the target as
// it was. All errors begin with "json: ".
//
// This header only forward-declares nlohmann; files that build or inspect
// Values include base/json_value.h (the whole type) themselves. The templates below that
// touch a Value take it as a template parameter so they compile there.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv::base::json {

using Value = nlohmann::ordered_json;

// ---- writing ---------------------------------------------------------------

// Compact: {"a":1,"b":[true,null]}.
std::string Marshal(const Value& v);
std::string Marshal(const nlohmann::json& v);
// One member or element per line, nested by indent; empty objects and
// arrays stay "{}" and "[]". No newline at the end.
std::string MarshalIndent(const Value& v, std::string_view indent = "  ");
std::string MarshalIndent(const nlohmann::json& v, std::string_view indent = "  ");

// Puts the members of an object in byte order of their keys (only this
// level). Anything but an object is left alone.
void SortKeys(Value& obj);

// An object from a map-like container (anything iterable as key/value
// pairs whose values a Value accepts), keys sorted.
template <class J = Value, class M>
J SortedObject(const M& m) {
  J out = J::object();
  for (const auto& [k, v] : m) out[std::string(k)] = v;
  SortKeys(out);
  return out;
}

// Whether a value counts as empty for SetIf: "", false, zero, nullopt, an
// empty container; for a Value: null, "", [] or {}.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return v == nullptr || *v == '\0';
  } else if constexpr (std::is_array_v<T>) {  // a string literal
    return v[0] == '\0';
  } else if constexpr (requires { v.has_value(); *v; }) {
    return !v.has_value();
  } else if constexpr (requires { v.is_null(); v.is_string(); }) {
    if (v.is_null()) return true;
    if (v.is_string()) return v.template get_ref<const std::string&>().empty();
    return (v.is_array() || v.is_object()) && v.empty();
  } else if constexpr (requires { v.count(); }) {  // std::chrono::duration
    return v.count() == 0;
  } else {
    return v.empty();
  }
}

// obj[key] = v unless v IsEmpty (omit-when-empty). An optional is written
// as its value whenever it holds one, even an empty one.
template <class J, class T>
void SetIf(J& obj, std::string_view key, const T& v) {
  if (IsEmpty(v)) return;
  if constexpr (requires { v.has_value(); *v; }) {
    obj[std::string(key)] = *v;
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    obj[std::string(key)] = J::binary(v);
  } else if constexpr (requires { v.count(); }) {
    obj[std::string(key)] = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else {
    obj[std::string(key)] = v;
  }
}

// obj[key] = the items as an array: [] when there are none, never null.
// Each item is converted with J(item), so items may be Values.
template <class J, class T>
void SetArray(J& obj, std::string_view key, const std::vector<T>& items) {
  J a = J::array();
  for (const auto& x : items) a.push_back(J(x));
  obj[std::string(key)] = std::move(a);
}

// ---- reading ---------------------------------------------------------------

enum class Mode { kLenient, kStrict };

// Strict reading found more than white space after the value.
extern const Err ErrTrailingData;  // "json: trailing data after value"

// The first JSON value of text. Lenient: what follows it is not read.
// Strict: anything but white space after it is ErrTrailingData. Values
// nested deeper than 1000 levels are refused: copying and writing a
// document recurse, and no message of ours comes near that depth.
Result<Value> Parse(std::string_view text, Mode mode);
Result<Value> ParseLenient(std::string_view text);
Result<Value> ParseStrict(std::string_view text);

class Decoder;

namespace detail {
enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
Kind KindOf(const Value& v);
std::size_t Size(const Value& v);                         // of an array or object
const Value& Element(const Value& v, std::size_t i);      // of an array
const std::string& KeyAt(const Value& v, std::size_t i);  // of an object
const Value& MemberAt(const Value& v, std::size_t i);     // of an object

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Record = requires(Decoder& d, T& v) { DecodeFields(d, v); };

// "int64", "uint8" and so on, for messages.
const char* IntName(bool is_signed, std::size_t size);
}  // namespace detail

class Decoder {
 public:
  // Decodes the members of obj; anything but an object is an error that
  // Finish reports.
  Decoder(const Value& obj, Mode mode);
  Decoder(Value&&, Mode) = delete;  // it keeps a pointer to obj
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads the member for key into out, when there is one.
  template <class T>
  Decoder& Field(std::string_view key, T& out) {
    if (const Value* v = Find(key)) Read(*v, out, key);
    return *this;
  }

  // The member that key names (exact match, then, leniently, regardless of
  // case), or nullptr; the member then counts as known. For hand-written
  // decoding of odd members.
  const Value* Find(std::string_view key);

  // Records an error for Finish to report; the first one is kept.
  void Fail(Err e);
  bool failed() const { return !sink_->IsNil(); }
  Mode mode() const { return mode_; }

  // The first error found: a value of the wrong type, or in strict mode a
  // key no Field or Find asked for. Call once, after the last Field.
  Status Finish();

  // Decodes v into out by the rules above (the entry point for values
  // that are not a record at the top, such as a list of records).
  template <class T>
  static Status Decode(const Value& v, T& out, Mode mode) {
    Decoder d(mode);
    d.Read(v, out, "");
    if (d.failed()) return *d.sink_;
    return Ok();
  }

 private:
  explicit Decoder(Mode mode);  // no object: a reader of single values
  Decoder(const Value& obj, Decoder& parent, std::string_view key);

  template <class T>
  void Read(const Value& v, T& out, std::string_view key);

  void ReadString(const Value& v, std::string& out, std::string_view key);
  void ReadBool(const Value& v, bool& out, std::string_view key);
  void ReadDouble(const Value& v, double& out, std::string_view key);
  void ReadSigned(const Value& v, std::int64_t min, std::int64_t max, const char* type,
                  std::int64_t& out, std::string_view key);
  void ReadUnsigned(const Value& v, std::uint64_t max, const char* type, std::uint64_t& out,
                    std::string_view key);
  void ReadTime(const Value& v, std::chrono::system_clock::time_point& out, std::string_view key);
  void ReadRaw(const Value& v, Value& out, std::string_view key);
  void ReadBase64(const Value& v, std::vector<std::uint8_t>& out, std::string_view key);
  // Checks the kind before a container or record is read; false (with the
  // error recorded) when it does not fit.
  bool Expect(const Value& v, detail::Kind kind, const char* type, std::string_view key);
  void CheckUnknown();
  std::string Path(std::string_view key) const;

  const Value* obj_ = nullptr;
  Mode mode_;
  Decoder* parent_ = nullptr;
  std::string_view key_;  // of this record in its parent
  std::vector<bool> used_;
  Err err_;
  Err* sink_ = &err_;  // the root's error, shared by nested records
};

template <class T>
void Decoder::Read(const Value& v, T& out, std::string_view key) {
  using detail::Kind;
  if (detail::KindOf(v) == Kind::kNull) {
    if constexpr (detail::IsOptional<T>::value) {
      out.reset();
    } else if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) {
      out.clear();
    } else if constexpr (std::is_same_v<T, Value>) {
      ReadRaw(v, out, key);
    }
    return;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    ReadString(v, out, key);
  } else if constexpr (std::is_same_v<T, bool>) {
    ReadBool(v, out, key);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    ReadDouble(v, d, key);
    if (!failed()) out = static_cast<T>(d);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t n = 0;
    ReadSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
               detail::IntName(true, sizeof(T)), n, key);
    if (!failed()) out = static_cast<T>(n);
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t n = 0;
    ReadUnsigned(v, std::numeric_limits<T>::max(), detail::IntName(false, sizeof(T)), n, key);
    if (!failed()) out = static_cast<T>(n);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    std::int64_t n = 0;
    ReadSigned(v, std::numeric_limits<std::int64_t>::min(),
               std::numeric_limits<std::int64_t>::max(), "duration", n, key);
    if (!failed()) out = std::chrono::nanoseconds(n);
  } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    ReadTime(v, out, key);
  } else if constexpr (std::is_same_v<T, Value>) {
    ReadRaw(v, out, key);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    if (detail::KindOf(v) == Kind::kString) {
      ReadBase64(v, out, key);
    } else if (Expect(v, Kind::kArray, "[]byte", key)) {
      const std::size_t n = detail::Size(v);
      out.assign(n, 0);
      for (std::size_t i = 0; i < n && !failed(); ++i) Read(detail::Element(v, i), out[i], key);
    }
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!out.has_value()) out.emplace();
    Read(v, *out, key);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!Expect(v, Kind::kArray, "array", key)) return;
    const std::size_t n = detail::Size(v);
    out.clear();
    out.resize(n);
    for (std::size_t i = 0; i < n && !failed(); ++i) Read(detail::Element(v, i), out[i], key);
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (!Expect(v, Kind::kObject, "object", key)) return;
    const std::size_t n = detail::Size(v);
    for (std::size_t i = 0; i < n && !failed(); ++i) {
      typename T::mapped_type elem{};
      Read(detail::MemberAt(v, i), elem, key);
      out.insert_or_assign(detail::KeyAt(v, i), std::move(elem));
    }
  } else if constexpr (detail::Record<T>) {
    if (!Expect(v, Kind::kObject, "object", key)) return;
    Decoder child(v, *this, key);
    DecodeFields(child, out);
    child.CheckUnknown();
  } else {
    static_assert(sizeof(T) == 0, "json::Decoder cannot read this type; give it a DecodeFields");
  }
}

namespace detail {
Status ParseAndDecode(std::string_view text, Mode mode, void* out,
                      Status (*decode)(const Value&, Mode, void*));
}

// Parse(text, mode), then Decoder::Decode into out.
template <class T>
Status Unmarshal(std::string_view text, T& out, Mode mode) {
  return detail::ParseAndDecode(text, mode, &out, [](const Value& v, Mode m, void* p) {
    return Decoder::Decode(v, *static_cast<T*>(p), m);
  });
}

}  // namespace qv::base::json
