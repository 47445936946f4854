/*
 * Turns JSON values into text and text into values, and reads typed fields out of parsed objects.
 * Writing goes through one recursive Writer that appends to a single string. Reading feeds the
 * library's parser events to a Builder, which keeps a stack of open containers and the first
 * error, and Parse hands out its root or that error. A Decoder then finds members by key and
 * converts them. Nested decoders share their parent's error slot, so a caller can read field after
 * field and ask once, through Finish, which must follow the last lookup because strict mode
 * reports members nobody asked for.
 */
#include "base/json.h"
#include "base/json_value.h"
#include "base/json_scalars.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "base/base64.h"
#include "base/text.h"

namespace qv::base::json {

// Parse returns this in strict mode when a complete value is followed by more text, as in "{} x".
// Lenient mode stops after the value and gives {} for the same text.
const Err ErrTrailingData = New("json: trailing data after value");

// ---- writing ---------------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789abcdef";

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  const auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Other control bytes, and <, > and & so that the text is safe
          // inside HTML, are written as \u00XX.
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const Rune r = DecodeRune(s.substr(i));
    // Only a decoding error has size 1; a real U+FFFD in the text takes three bytes and is copied
    // as it stands. One bad byte is replaced at a time, so the output is valid UTF-8 whatever
    // comes in.
    if (r.r == kRuneError && r.size == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.r == 0x2028 || r.r == 0x2029) {
      // Valid JSON, but they end lines in JavaScript.
      flush();
      out += r.r == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  flush();
  out += '"';
}

void WriteFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // Not representable in JSON.
    out += "null";
    return;
  }
  const double a = std::fabs(f);
  // Plain digits are used from 1e-6 up to just below 1e21, an exponent outside that range:
  // 0.000001 stays as it is, 1e21 becomes 1e+21. Zero needs its own test because it is below 1e-6
  // too. Without a precision, to_chars writes the shortest digits that read back as the same
  // double, which fit easily in the buffer.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), f,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  out += s;
}

void WriteBase64(std::string& out, const std::vector<std::uint8_t>& b) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  // One or two bytes left over are shifted to the top of a 24-bit group and the unused digits
  // become "=". The single byte 0x4D gives v = 0x4D0000, whose first two digits are 19 and 16, so
  // the text is "TQ==".
  if (b.size() - i == 1) {
    const unsigned v = b[i] << 16;
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += "==";
  } else if (b.size() - i == 2) {
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += '=';
  }
  out += '"';
}

// A template because Value keeps members in insertion order while nlohmann::json sorts them by
// key, and both must come out in the same format. indent_ is only a view, so the caller's text
// must outlive the writer.
template <class J>
class Writer {
 public:
  Writer(bool pretty, std::string_view indent) : pretty_(pretty), indent_(indent) {}

  // depth is the nesting level of v and affects only the indentation: children go on lines at
  // depth + 1 and the closing bracket returns to depth. The opening bracket adds no line break of
  // its own, so it stays behind its key.
  void Write(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_ += "null";
        break;
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer:
        out_ += std::to_string(v.template get<std::int64_t>());
        break;
      // Kept apart from the signed case, because values above the int64 maximum, such as
      // 18446744073709551615, would turn negative there.
      case nlohmann::json::value_t::number_unsigned:
        out_ += std::to_string(v.template get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        WriteFloat(out_, v.template get<double>());
        break;
      case nlohmann::json::value_t::string:
        WriteString(out_, v.template get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::binary:
        WriteBase64(out_, v.get_binary());
        break;
      case nlohmann::json::value_t::array: {
        // Without this an empty array would be spread over two lines in pretty output; objects are
        // treated alike.
        if (v.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_ += ',';
          first = false;
          Newline(depth + 1);
          Write(e, depth + 1);
        }
        Newline(depth);
        out_ += ']';
        break;
      }
      case nlohmann::json::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          break;
        }
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          Newline(depth + 1);
          WriteString(out_, it.key());
          out_ += pretty_ ? ": " : ":";
          Write(it.value(), depth + 1);
        }
        Newline(depth);
        out_ += '}';
        break;
      }
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  void Newline(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    for (int i = 0; i < depth; ++i) out_ += indent_;
  }

  bool pretty_;
  std::string_view indent_;
  std::string out_;
};

template <class J>
std::string Emit(const J& v, bool pretty, std::string_view indent) {
  Writer<J> w(pretty, indent);
  w.Write(v, 0);
  return w.Take();
}

}  // namespace

// Gives code that builds JSON text by hand the same quoting and escaping as Marshal.
void AppendString(std::string& out, std::string_view s) { WriteString(out, s); }
void AppendNumber(std::string& out, double f) { WriteFloat(out, f); }

std::string Marshal(const Value& v) { return Emit(v, false, ""); }
std::string Marshal(const nlohmann::json& v) { return Emit(v, false, ""); }
std::string MarshalIndent(const Value& v, std::string_view indent) { return Emit(v, true, indent); }
std::string MarshalIndent(const nlohmann::json& v, std::string_view indent) {
  return Emit(v, true, indent);
}

// Sorts only the members of obj itself, by the bytes of their keys; nested objects keep their
// order, and a value that is not an object is left alone. The values are moved out and back, so
// pointers into the old members no longer hold.
void SortKeys(Value& obj) {
  if (!obj.is_object()) return;
  auto& members = static_cast<Value::object_t::Container&>(obj.get_ref<Value::object_t&>());
  // Keys are const inside the members, so the sort goes through a copy.
  std::vector<std::pair<std::string, Value>> tmp;
  tmp.reserve(members.size());
  for (auto& [k, v] : members) tmp.emplace_back(k, std::move(v));
  std::stable_sort(tmp.begin(), tmp.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  members.clear();
  for (auto& [k, v] : tmp) members.emplace_back(std::move(k), std::move(v));
}

// ---- reading ---------------------------------------------------------------

namespace {

// Counts open arrays and objects: the 1000th nested one is accepted, the next one fails the parse.
constexpr size_t kMaxDepth = 1000;

// Builds a Value from parser events, keeping members in the order of the
// text and the first of duplicate keys.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit Builder(Mode mode) : mode_(mode) {}

  bool null() { return Scalar(Value()); }
  bool boolean(bool v) { return Scalar(Value(v)); }
  bool number_integer(number_integer_t v) { return Scalar(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return Scalar(Value(v)); }
  bool number_float(number_float_t v, const string_t&) { return Scalar(Value(v)); }
  bool string(string_t& v) { return Scalar(Value(std::move(v))); }
  bool binary(binary_t& v) { return Scalar(Value::binary(std::move(v))); }

  bool start_object(std::size_t) { return Open(Value::object()); }
  bool start_array(std::size_t) { return Open(Value::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  // The insert copies k into the set, so k can still be moved into top.key afterwards, where it
  // waits until Place attaches the next value to it. While skipping, keys belong to a dropped
  // value and must touch neither.
  bool key(string_t& k) {
    if (skipping_) return true;
    Frame& top = stack_.back();
    if (!top.keys.insert(k).second) {
      // A repeated key: its value is read and dropped.
      skipping_ = true;
      skip_depth_ = 0;
      return true;
    }
    top.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // done_ means the root value was complete before the error, so in strict mode the parser can
    // only be complaining about what follows it.
    if (done_ && mode_ == Mode::kStrict) {
      err_ = ErrTrailingData;
      return false;
    }
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, ..."
    if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
    err_ = New("json: " + what);
    return false;
  }

  // The stored error comes first, since a failed parse may leave a partly built root. done_ covers
  // the case of a parser that stopped without an error before the root was closed.
  Result<Value> Take() {
    if (err_) return err_;
    if (!done_) return New("json: unexpected end of input");
    return std::move(root_);
  }
  void SetError(Err e) {
    if (!err_) err_ = std::move(e);
  }

 private:
  struct Frame {
    Value* v;
    std::unordered_set<std::string> keys;
    std::string key;
  };

  // Returns where the value now lives, so that Open can push it as the next frame. Such pointers
  // stay valid because a container gets no new member while one of its children is open: the
  // child's frame is on top and receives the values until it is popped.
  Value* Place(Value&& x) {
    if (stack_.empty()) {
      root_ = std::move(x);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.v->is_array()) {
      auto& arr = top.v->get_ref<Value::array_t&>();
      arr.push_back(std::move(x));
      return &arr.back();
    }
    // Straight onto the member list: the key is known to be new, and the
    // ordered map's own insert would search the whole list again.
    auto& members =
        static_cast<Value::object_t::Container&>(top.v->get_ref<Value::object_t&>());
    members.emplace_back(std::move(top.key), std::move(x));
    return &members.back().second;
  }

  // At skip depth 0 the scalar is itself the value of the repeated key, so skipping ends with it;
  // deeper ones are just part of a dropped container. A scalar placed with no frame open is the
  // whole document.
  bool Scalar(Value&& x) {
    if (skipping_) {
      if (skip_depth_ == 0) skipping_ = false;
      return true;
    }
    Place(std::move(x));
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool Open(Value&& x) {
    if (skipping_) {
      ++skip_depth_;
      return true;
    }
    if (stack_.size() >= kMaxDepth) {
      err_ = New("json: exceeded max depth");
      return false;
    }
    Value* v = Place(std::move(x));
    stack_.push_back(Frame{v, {}, {}});
    return true;
  }

  // In {"a":1,"a":[2,{"b":3}],"c":4} the second a starts skipping. The brackets raise skip_depth_
  // to 1 and 2, their ends lower it to 1 and 0, and at 0 skipping stops, so c is stored again.
  // Skipped containers never got a frame, so none may be popped for them.
  bool Close() {
    if (skipping_) {
      if (--skip_depth_ == 0) skipping_ = false;
      return true;
    }
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  Mode mode_;
  Value root_;
  std::vector<Frame> stack_;
  bool skipping_ = false;
  int skip_depth_ = 0;
  bool done_ = false;
  Err err_;
};

}  // namespace

// The result of sax_parse is not needed, because the builder records why it stopped. Exceptions
// are turned into errors here, and an error the builder already holds wins over them.
Result<Value> Parse(std::string_view text, Mode mode) {
  Builder b(mode);
  try {
    Value::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                     /*strict=*/mode == Mode::kStrict);
  } catch (const std::exception& e) {
    b.SetError(New(std::string("json: ") + e.what()));
  }
  return b.Take();
}

Result<Value> ParseLenient(std::string_view text) { return Parse(text, Mode::kLenient); }
Result<Value> ParseStrict(std::string_view text) { return Parse(text, Mode::kStrict); }

namespace {
// The ordered map is built on a vector of pairs, and this view of it allows access by position,
// which KeyAt, MemberAt and the decoder's used_ flags depend on.
const Value::object_t::Container& Members(const Value& v) {
  return static_cast<const Value::object_t::Container&>(v.get_ref<const Value::object_t&>());
}
}  // namespace

namespace detail {

// The three number representations count as one kind; the Read methods tell them apart later where
// the range matters. Null, binary and discarded values all come out as kNull.
Kind KindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return Kind::kBool;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return Kind::kNumber;
    case Value::value_t::string: return Kind::kString;
    case Value::value_t::array: return Kind::kArray;
    case Value::value_t::object: return Kind::kObject;
    default: return Kind::kNull;
  }
}

std::size_t Size(const Value& v) { return v.size(); }
// The index is not checked here or in KeyAt and MemberAt: it must be below Size.
const Value& Element(const Value& v, std::size_t i) { return v.get_ref<const Value::array_t&>()[i]; }
const std::string& KeyAt(const Value& v, std::size_t i) {
  return Members(v)[i].first;
}
const Value& MemberAt(const Value& v, std::size_t i) {
  return Members(v)[i].second;
}

const char* IntName(bool is_signed, std::size_t size) {
  switch (size) {
    case 1: return is_signed ? "int8" : "uint8";
    case 2: return is_signed ? "int16" : "uint16";
    case 4: return is_signed ? "int32" : "uint32";
    default: return is_signed ? "int64" : "uint64";
  }
}

// The untyped pointer and callback keep the parsing out of templates: decode must know the real
// type behind out. When the text does not parse, out is not touched.
Status ParseAndDecode(std::string_view text, Mode mode, void* out,
                      Status (*decode)(const Value&, Mode, void*)) {
  auto v = Parse(text, mode);
  if (!v) return v.error();
  return decode(*v, mode, out);
}

}  // namespace detail

namespace {

const char* KindName(const Value& v) {
  switch (detail::KindOf(v)) {
    case detail::Kind::kBool: return "bool";
    case detail::Kind::kNumber: return "number";
    case detail::Kind::kString: return "string";
    case detail::Kind::kArray: return "array";
    case detail::Kind::kObject: return "object";
    default: return "null";
  }
}

// Equal under simple case folding, code point by code point.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const Rune ra = DecodeRune(a), rb = DecodeRune(b);
    const bool bad_a = ra.r == kRuneError && ra.size == 1;
    const bool bad_b = rb.r == kRuneError && rb.size == 1;
    if (bad_a || bad_b) {
      // Bytes that are not valid UTF-8 have no case, so they match only the identical bad byte.
      if (!(bad_a && bad_b && a[0] == b[0])) return false;
    } else if (ra.r != rb.r &&
               u_foldCase(static_cast<UChar32>(ra.r), U_FOLD_CASE_DEFAULT) !=
                   u_foldCase(static_cast<UChar32>(rb.r), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    // Each side advances by its own size, since characters that fold together can differ in
    // length: the Kelvin sign takes three bytes and matches a one-byte k.
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

}  // namespace

// A value that is not an object leaves the decoder without one: the error is recorded, later
// lookups find nothing, and Finish returns that error.
Decoder::Decoder(const Value& obj, Mode mode) : mode_(mode) {
  if (!obj.is_object()) {
    Fail(New(std::string("json: cannot unmarshal ") + KindName(obj) + " into value of type object"));
    return;
  }
  obj_ = &obj;
  used_.assign(obj.size(), false);
}

Decoder::Decoder(Mode mode) : mode_(mode) {}

// For an object nested under key. It must already be known to be an object. Both it and the parent
// are held by pointer and must outlive this decoder; an error recorded here shows up in the parent
// at once through the shared sink_.
Decoder::Decoder(const Value& obj, Decoder& parent, std::string_view key)
    : obj_(&obj), mode_(parent.mode_), parent_(&parent), key_(key), sink_(parent.sink_) {
  used_.assign(obj.size(), false);
}

// An exact match anywhere in the object beats a folded one: in lenient mode, looking for "id" in
// {"ID":1,"id":2} gives 2, while {"ID":1} alone gives 1. Strict mode takes exact names only, so
// there "ID" stays unused and is later reported as unknown. Null means the member is absent,
// whereas a JSON null is returned as a value.
const Value* Decoder::Find(std::string_view key) {
  if (obj_ == nullptr) return nullptr;
  const auto& members = Members(*obj_);
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].first == key) {
      used_[i] = true;
      return &members[i].second;
    }
  }
  if (mode_ == Mode::kStrict) return nullptr;
  for (size_t i = 0; i < members.size(); ++i) {
    if (EqualFold(members[i].first, key)) {
      used_[i] = true;
      return &members[i].second;
    }
  }
  return nullptr;
}

// Keeps the first error only; decoding may go on after it, and later failures are dropped.
void Decoder::Fail(Err e) {
  if (sink_->IsNil()) *sink_ = std::move(e);
}

// Any member Find has not returned counts as unknown, so this must run after the last lookup. Just
// the first one in member order is named, and only if no earlier error is held.
void Decoder::CheckUnknown() {
  if (mode_ != Mode::kStrict || obj_ == nullptr) return;
  for (size_t i = 0; i < used_.size(); ++i) {
    if (!used_[i]) {
      Fail(New("json: unknown field " + Quote(detail::KeyAt(*obj_, i))));
      return;
    }
  }
}

Status Decoder::Finish() {
  CheckUnknown();
  if (*sink_) return *sink_;
  return Ok();
}

// The walk goes from the innermost key outwards, so the parts are joined in reverse. With key
// "port" in a decoder made for "db" the result is "db.port"; decoders without a key add nothing.
std::string Decoder::Path(std::string_view key) const {
  std::vector<std::string_view> parts;
  if (!key.empty()) parts.push_back(key);
  for (const Decoder* d = this; d != nullptr; d = d->parent_) {
    if (!d->key_.empty()) parts.push_back(d->key_);
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  return out;
}

namespace {

std::string TypeError(std::string_view what, const std::string& path, std::string_view type) {
  std::string m = "json: cannot unmarshal ";
  m += what;
  if (path.empty()) {
    m += " into value";
  } else {
    m += " into field ";
    m += path;
  }
  m += " of type ";
  m += type;
  return m;
}

}  // namespace

// On a mismatch the error is recorded and the caller returns without writing out, so the target
// keeps its earlier value. Null is a mismatch for the typed reads like any other kind.
bool Decoder::Expect(const Value& v, detail::Kind kind, const char* type, std::string_view key) {
  if (detail::KindOf(v) == kind) return true;
  Fail(New(TypeError(KindName(v), Path(key), type)));
  return false;
}

void Decoder::ReadString(const Value& v, std::string& out, std::string_view key) {
  if (!Expect(v, detail::Kind::kString, "string", key)) return;
  out = v.get_ref<const std::string&>();
}

void Decoder::ReadBool(const Value& v, bool& out, std::string_view key) {
  if (!Expect(v, detail::Kind::kBool, "bool", key)) return;
  out = v.get<bool>();
}

void Decoder::ReadDouble(const Value& v, double& out, std::string_view key) {
  if (!Expect(v, detail::Kind::kNumber, "float64", key)) return;
  out = v.get<double>();
}

// The parser stores numbers without a minus sign as unsigned and negative ones as signed, so both
// forms are tested. The unsigned branch compares with max alone, which requires min <= 0 and max
// >= 0. For int8, 127 passes and 200 fails. Numbers held as floating point, such as 3.0 or 1e2,
// fail even when they are whole.
void Decoder::ReadSigned(const Value& v, std::int64_t min, std::int64_t max, const char* type,
                         std::int64_t& out, std::string_view key) {
  if (!Expect(v, detail::Kind::kNumber, type, key)) return;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(max)) {
      out = static_cast<std::int64_t>(u);
      return;
    }
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= min && n <= max) {
      out = n;
      return;
    }
  }
  Fail(New(TypeError("number " + Marshal(v), Path(key), type)));
}

// Negative numbers and those held as floating point end in the same error as values above max,
// with the number itself in the message.
void Decoder::ReadUnsigned(const Value& v, std::uint64_t max, const char* type, std::uint64_t& out,
                           std::string_view key) {
  if (!Expect(v, detail::Kind::kNumber, type, key)) return;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= max) {
      out = u;
      return;
    }
  } else if (v.is_number_integer() && v.get<std::int64_t>() == 0) {
    out = 0;  // "-0"
    return;
  }
  Fail(New(TypeError("number " + Marshal(v), Path(key), type)));
}

// A string that is not an RFC 3339 time fails with the field's path and the parser's own message,
// and out stays unchanged.
void Decoder::ReadTime(const Value& v, std::chrono::system_clock::time_point& out,
                       std::string_view key) {
  if (!Expect(v, detail::Kind::kString, "time", key)) return;
  auto t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) {
    const std::string path = Path(key);
    Fail(WrapWith(t.error(), "json: " + (path.empty() ? std::string("value") : "field " + path) +
                                 ": " + t.error().Message()));
    return;
  }
  out = *t;
}

// Copies the value whatever its kind, null included, so it cannot fail.
void Decoder::ReadRaw(const Value& v, Value& out, std::string_view) { out = v; }

// v must hold a string, since get_ref throws for other kinds. Positions in error messages count
// the characters left after line breaks are removed.
void Decoder::ReadBase64(const Value& v, std::vector<std::uint8_t>& out, std::string_view key) {
  std::string t;  // line breaks are ignored
  for (char c : v.get_ref<const std::string&>()) {
    if (c != '\r' && c != '\n') t += c;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(t.size() / 4 * 3);
  // A length that is not a multiple of 4 is bad from the start: the loop is then skipped and the
  // length itself is reported, 5 for a text of five characters.
  size_t bad = t.size() % 4 == 0 ? std::string::npos : t.size();
  for (size_t i = 0; i + 4 <= t.size() && bad == std::string::npos; i += 4) {
    const bool last = i + 4 == t.size();
    // Only the last group may end in "=" or "==".
    const int pad = !last ? 0 : t[i + 3] != '=' ? 0 : t[i + 2] != '=' ? 1 : 2;
    unsigned acc = 0;
    for (int k = 0; k < 4; ++k) {
      // Padding places count as zero bits. "TQ==" has pad 2 and digits 19, 16, 0, 0, so acc is
      // 0x4D0000 and only its top byte, 0x4D, is kept below. In any earlier group pad is 0, so "="
      // is looked up like other characters.
      const int d = k >= 4 - pad ? 0 : Base64StdValue(t[i + k]);
      if (d < 0) {
        bad = i + k;
        break;
      }
      acc = (acc << 6) | static_cast<unsigned>(d);
    }
    bytes.push_back(static_cast<std::uint8_t>(acc >> 16));
    if (pad < 2) bytes.push_back(static_cast<std::uint8_t>(acc >> 8));
    if (pad < 1) bytes.push_back(static_cast<std::uint8_t>(acc));
  }
  // Bytes decoded before or within the bad group are discarded here, because out is assigned only
  // after the whole text has passed.
  if (bad != std::string::npos) {
    const std::string path = Path(key);
    Fail(New("json: " + (path.empty() ? std::string("value") : "field " + path) +
             ": illegal base64 data at input byte " + std::to_string(bad)));
    return;
  }
  out = std::move(bytes);
}

}  // namespace qv::base::json

// The one copy of Value's members that the files including base/json_value.h
// link to.
template class nlohmann::basic_json<nlohmann::ordered_map>;
// Both the ordered and the sorted kind are instantiated, as the functions above accept either. A
// second explicit instantiation definition of one of these elsewhere in the program would break
// the one-definition rule.
template class nlohmann::basic_json<>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::lexer<nlohmann::ordered_json, qv::base::json::detail::StringInput>;
template class nlohmann::detail::parser<nlohmann::ordered_json, qv::base::json::detail::StringInput>;
template class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;
template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;
