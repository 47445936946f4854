// Records written and read from one field list.
//
// A record lists its fields once, in a template that both a Reader (the
// Decoder of base/json.h, field by field) and the Encoder below visit, so a
// field cannot be written without being read, or read under another key:
//
//   template <class V>
//   void Fields(V& v, Resources& r) {
//     v.Field("cpus", r.cpus)
//         .Field("ram_mb", r.ram_mb)
//         .Field("copies", r.copies, json::kOmitEmpty);
//   }
//   void DecodeFields(json::Decoder& d, Resources& r) { json::ReadFields(d, r); }
//   json::Value ToJSON(const Resources& r) { return json::Encode(r); }
//
// The Reader reads each field as Decoder::Field does, whatever its options
// say. The Encoder writes the members in the order listed, by the Opt of each
// field: strings, booleans and numbers as themselves, times as RFC 3339
// text, durations as integer nanoseconds, byte lists as base64, an absent
// optional as null, lists as arrays, std::map<std::string, T> as an object
// in key order, records with a Fields as nested objects and other types by
// their ToJSON. A field with a form of its own takes a codec in place of
// the options (detail::Codec): its Write gives the member or nullopt, its
// Read takes it back.
//
// The Encoder is handed the record as non-const (the one template serves
// the Decoder, which fills it) but only reads it.
//
// This header includes the whole JSON type (base/json_value.h): include it
// in the .cpp files that define records, not in headers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"

namespace qv::base::json {

// How a field is written; combine them with |.
enum Opt : unsigned {
  kAlways = 0,           // written even when empty; an absent optional as null
  kOmitEmpty = 1u << 0,  // left out when IsEmpty (an absent optional, "", 0, a zero time…)
  kOmitZero = 1u << 1,   // an optional: left out when absent or written as a default one is
  kNullEmpty = 1u << 2,  // an empty list written as null rather than []
  kSeconds = 1u << 3,    // a time written without its fraction of a second
};
constexpr Opt operator|(Opt a, Opt b) { return static_cast<Opt>(static_cast<unsigned>(a) | b); }

class Encoder;

namespace detail {
template <class T>
concept Listed = requires(Encoder& e, T& r) { Fields(e, r); };
template <class T>
concept HasToJSON = requires(const T& r) { ToJSON(r); };
// A field with a form of its own: Write gives the member (nullopt leaves it
// out), Read takes it back, recording any error on the Decoder.
template <class C, class T>
concept Codec = requires(const C& c, const T& in, Decoder& d, const Value& v, T& out) {
  c.Write(in);
  c.Read(d, v, out);
};
}  // namespace detail

// The reading side of a Fields list.
class Reader {
 public:
  explicit Reader(Decoder& d) : d_(d) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  template <class T>
  Reader& Field(std::string_view key, T& out, Opt /*write*/ = kAlways) {
    d_.Field(key, out);
    return *this;
  }
  template <class T, class C>
    requires detail::Codec<C, T>
  Reader& Field(std::string_view key, T& out, const C& codec) {
    if (const Value* v = d_.Find(key)) codec.Read(d_, *v, out);
    return *this;
  }

 private:
  Decoder& d_;
};

// Reads the record's Fields from d: the body of its DecodeFields.
template <class T>
void ReadFields(Decoder& d, T& r) {
  Reader reader(d);
  Fields(reader, r);
}

class Encoder {
 public:
  // Writes members into obj, which must be an object.
  explicit Encoder(Value& obj) : obj_(obj) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  template <class T>
  Encoder& Field(std::string_view key, const T& v, Opt opt = kAlways) {
    if constexpr (detail::IsOptional<T>::value) {
      if (!v.has_value()) {
        if (!(opt & (kOmitEmpty | kOmitZero))) obj_[std::string(key)] = nullptr;
        return *this;
      }
      // Compared by written form, so the record needs no operator==.
      if ((opt & kOmitZero) && Write(*v, opt) == Write(typename T::value_type{}, opt)) return *this;
      obj_[std::string(key)] = Write(*v, opt);
    } else {
      if ((opt & kOmitEmpty) && Empty(v)) return *this;
      obj_[std::string(key)] = Write(v, opt);
    }
    return *this;
  }

  template <class T, class C>
    requires detail::Codec<C, T>
  Encoder& Field(std::string_view key, const T& v, const C& codec) {
    if (std::optional<Value> w = codec.Write(v)) obj_[std::string(key)] = std::move(*w);
    return *this;
  }

  // One value in its written form (opt: kNullEmpty and kSeconds apply).
  template <class T>
  static Value Write(const T& v, Opt opt = kAlways);

 private:
  // IsEmpty where the type has an empty form; a record never counts as
  // empty (its optional does, when absent).
  template <class T>
  static bool Empty(const T& v) {
    if constexpr (requires { v.time_since_epoch(); }) {  // a zero time
      return v == T{};
    } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, Value> || requires { v.empty(); } ||
                         requires { v.count(); }) {
      return IsEmpty(v);
    } else {
      return false;
    }
  }

  Value& obj_;
};

// The record's JSON object by its Fields.
template <class T>
Value Encode(const T& r) {
  Value obj = Value::object();
  Encoder e(obj);
  Fields(e, const_cast<T&>(r));
  return obj;
}

template <class T>
Value Encoder::Write(const T& v, Opt opt) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    return Value((opt & kSeconds) ? FormatRFC3339Seconds(v) : FormatRFC3339(v));
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return Value(static_cast<std::int64_t>(v.count()));
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return Value::binary(v);
  } else if constexpr (detail::IsVector<T>::value) {
    if ((opt & kNullEmpty) && v.empty()) return Value(nullptr);
    Value a = Value::array();
    for (const auto& x : v) a.push_back(Write(x, static_cast<Opt>(opt & kSeconds)));
    return a;
  } else if constexpr (detail::IsStringMap<T>::value) {
    Value o = Value::object();
    for (const auto& [k, x] : v) o[k] = Write(x, static_cast<Opt>(opt & kSeconds));
    return o;
  } else if constexpr (detail::Listed<T>) {
    return Encode(v);
  } else if constexpr (detail::HasToJSON<T>) {
    return Value(ToJSON(v));
  } else {
    static_assert(sizeof(T) == 0, "json::Encoder cannot write this type; give it a Fields or a ToJSON");
  }
}

}  // namespace qv::base::json
