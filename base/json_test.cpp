/*
 * Pins the exact text the writer gives for values and records, and the values, refusals and
 * messages the readers give for text. Tables of input and expected result run through Marshal,
 * Parse or Unmarshal, often in both modes. The records declared between the tests are their
 * fixtures: the DecodeFields and Fields functions beside them are found by argument lookup, so
 * they must stay in the namespace of their structs. Most error cases compare the whole message, so
 * rewording an error breaks them. Each test builds its own values; within a test a record is
 * sometimes decoded into twice, so what an earlier step left in it matters.
 */
#include "base/json.h"
#include "base/json_fields.h"
#include "testing/status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace qv::base::json {
namespace {

using namespace std::string_literals;

// Marshal is checked on each string twice, as a value and as a key.
TEST(JsonMarshal, EscapesStrings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain / text", R"("plain / text")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\n\r\t\b\f\x01\x1f"s, R"("\n\r\t\u0008\u000c\u0001\u001f")"},
      {"\0"s, R"("\u0000")"},
      {"\"\\", R"("\"\\")"},
      {"\u00e9\u65e5\U0001F600\x7f\uFFFD", "\"\u00e9\u65e5\U0001F600\x7f\uFFFD\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"a\xe2\x82" "b", R"("a\ufffd\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(Value(c.in)), c.want) << c.want;
    // Keys follow the same rules.
    Value obj = Value::object();
    obj[c.in] = 1;
    EXPECT_EQ(Marshal(obj), "{" + c.want + ":1}");
  }
}

TEST(JsonMarshal, WritesNumbersLikeGo) {
  struct Case {
    Value in;
    std::string want;
  };
  // The exponent form starts at 1e21 and below 0.000001: 1e20 is still written in digits, 1e-7 is
  // not. Negative zero keeps its sign. The 64-bit limits must be held as integers, since a double
  // could not keep all digits of 18446744073709551615.
  const Case cases[] = {
      {1.0, "1"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {123456789.0, "123456789"},
      {3.14159, "3.14159"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {2.5e-10, "2.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {true, "true"},
      {nullptr, "null"},
      {std::nan(""), "null"},
      {-HUGE_VAL, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want);
}

TEST(JsonMarshal, KeepsRecordOrderAndSortsMaps) {
  Value rec = Value::object();
  rec["zeta"] = 1;
  rec["alpha"] = Value::array();
  rec["mid"] = Value::object();
  // An unordered_map has no order to rely on, so the expected order can come only from the sorting
  // in SortedObject. It is byte order: "C" comes before "a", and "aa" before "b".
  std::unordered_map<std::string, int> m{{"b", 2}, {"a", 1}, {"C", 3}, {"aa", 4}};
  rec["map"] = SortedObject(m);
  // nlohmann makes an object of a brace list only if each element is a pair that starts with a
  // string; this one becomes an array.
  rec["list"] = {1, "x"};
  EXPECT_EQ(Marshal(rec), R"({"zeta":1,"alpha":[],"mid":{},"map":{"C":3,"a":1,"aa":4,"b":2},"list":[1,"x"]})");
  EXPECT_EQ(MarshalIndent(rec),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [],\n"
            "  \"mid\": {},\n"
            "  \"map\": {\n"
            "    \"C\": 3,\n"
            "    \"a\": 1,\n"
            "    \"aa\": 4,\n"
            "    \"b\": 2\n"
            "  },\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ]\n"
            "}");
  // The outer braces hold one such pair and give an object, while {true} gives an array of one
  // element.
  EXPECT_EQ(MarshalIndent(Value{{"a", {true}}}, "\t"), "{\n\t\"a\": [\n\t\ttrue\n\t]\n}");
  EXPECT_EQ(MarshalIndent(Value::object()), "{}");
  // A sorted document writes in its own (sorted) order.
  nlohmann::json sorted = {{"b", 1}, {"a", 2}};
  // This takes the nlohmann::json overload, whose objects are already held in key order.
  EXPECT_EQ(Marshal(sorted), R"({"a":2,"b":1})");
}

TEST(JsonMarshal, OmitsEmptyFieldsAndNeverWritesNullLists) {
  Value o = Value::object();
  // These calls go through the different branches of IsEmpty. The literal "" is deduced as a char
  // array and judged by its first character, not by its length, which counts the terminator.
  SetIf(o, "s", std::string());
  SetIf(o, "n", 0);
  SetIf(o, "f", 0.0);
  SetIf(o, "b", false);
  SetIf(o, "opt", std::optional<int>());
  SetIf(o, "v", std::vector<std::string>());
  SetIf(o, "m", std::map<std::string, int>());
  SetIf(o, "j", Value());
  SetIf(o, "ja", Value::array());
  SetIf(o, "d", std::chrono::nanoseconds(0));
  SetIf(o, "lit", "");
  SetIf(o, "sv", std::string_view());
  EXPECT_EQ(Marshal(o), "{}");

  // The object is still empty here, so the members appear in the order of the calls below, not of
  // those above.
  SetIf(o, "s", std::string("x"));
  SetIf(o, "n", -1);
  SetIf(o, "b", true);
  SetIf(o, "opt", std::optional<std::string>(""));  // present though empty
  SetIf(o, "v", std::vector<std::string>{"a"});
  // Durations of any unit are cast to nanoseconds first, so 2 ms becomes 2000000.
  SetIf(o, "d", std::chrono::milliseconds(2));
  SetIf(o, "lit", "l");
  SetIf(o, "sv", std::string_view("v"));
  SetArray(o, "none", std::vector<int>());
  // SetArray converts with J(x) in parentheses, so an item that is already a Value stays an object
  // and is not wrapped in another array.
  SetArray(o, "some", std::vector<Value>{Value{{"k", 1}}});
  EXPECT_EQ(Marshal(o),
            R"({"s":"x","n":-1,"b":true,"opt":"","v":["a"],"d":2000000,"lit":"l","sv":"v","none":[],"some":[{"k":1}]})");
}

TEST(JsonParse, LenientAndStrictEndings) {
  struct Case {
    std::string in;
    bool lenient_ok;
    bool strict_ok;
    // Looked at only when the strict parse fails.
    bool strict_trailing;  // strict fails with ErrTrailingData
  };
  // A number ends where its token ends, so "123abc" reads as 123 leniently and has trailing data
  // strictly. Text with no complete first value fails in both modes, and then the error must not
  // be ErrTrailingData.
  const Case cases[] = {
      {R"({"a":1})", true, true, false},
      {"{\"a\":1} \t\r\n", true, true, false},
      {R"({"a":1} junk)", true, false, true},
      {R"({"a":1}{"a":2})", true, false, true},
      {"1 2", true, false, true},
      {"123abc", true, false, true},
      {"", false, false, false},
      {"   ", false, false, false},
      {R"({"a":)", false, false, false},
      {R"({"a":1,})", false, false, false},
      {"tru", false, false, false},
  };
  for (const auto& c : cases) {
    auto l = ParseLenient(c.in);
    EXPECT_EQ(bool(l), c.lenient_ok) << c.in;
    auto s = ParseStrict(c.in);
    EXPECT_EQ(bool(s), c.strict_ok) << c.in;
    if (!s) {
      EXPECT_EQ(Is(s.error(), ErrTrailingData), c.strict_trailing) << c.in << ": " << s.error().Message();
      // A backward search from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(s.error().Message().rfind("json: ", 0), 0u);
    }
    if (l && s) {
      EXPECT_EQ(*l, *s);
    }
  }
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*ParseLenient(R"({"a":1}{"a":2})"), (Value{{"a", 1}}));
}

TEST(JsonParse, KeepsOrderAndFirstOfDuplicateKeys) {
  for (Mode mode : {Mode::kLenient, Mode::kStrict}) {
    // Both dropped duplicates hold nested values. Skipping must end at the right depth: after the
    // second "z" and its [[]], the member "m" is still read at the top level.
    auto v = Parse(R"({"z":1,"a":{"x":[1,{"q":1,"q":[2,{"r":3}]}]},"z":{"deep":[[]]},"m":3})", mode);
    ASSERT_TRUE(IsOk(v));
    EXPECT_EQ(Marshal(*v), R"({"z":1,"a":{"x":[1,{"q":1}]},"m":3})");
  }
}

TEST(JsonParse, RefusesNestingBeyondTheLimit) {
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto ok = ParseStrict(nested(1000));
  ASSERT_TRUE(IsOk(ok));
  Value copy = *ok;  // deep documents can still be copied and written
  // 1000 opening and 1000 closing brackets.
  EXPECT_EQ(Marshal(copy).size(), 2000u);
  // One level more than the deepest accepted document; lenient mode has the same limit.
  auto deep = ParseLenient(nested(1001));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "json: exceeded max depth");
}

struct Inner {
  std::string id;
};
void DecodeFields(Decoder& d, Inner& in) { d.Field("id", in.id); }

// Several fields start out non-empty, which lets a test tell a field that was left alone from one
// that was cleared: a null keeps "preset" in name but empties tags and opt.
struct Rec {
  std::string name = "preset";
  int32_t count = 0;
  uint8_t small = 0;
  double ratio = 0;
  bool on = false;
  std::vector<std::string> tags{"old"};
  std::optional<int> opt = 7;
  Inner inner;
  std::vector<Inner> items;
  std::map<std::string, std::string> labels;
  Value raw;
  std::chrono::nanoseconds every{};
  std::chrono::system_clock::time_point at;
  std::vector<uint8_t> blob;
};
// A key counts as known once Field has asked for it, so a member added to the record but not
// listed here is refused in strict mode. A missing key is no error in either mode.
void DecodeFields(Decoder& d, Rec& r) {
  d.Field("name", r.name)
      .Field("count", r.count)
      .Field("small", r.small)
      .Field("ratio", r.ratio)
      .Field("on", r.on)
      .Field("tags", r.tags)
      .Field("opt", r.opt)
      .Field("inner", r.inner)
      .Field("items", r.items)
      .Field("labels", r.labels)
      .Field("raw", r.raw)
      .Field("every", r.every)
      .Field("at", r.at)
      .Field("blob", r.blob);
}

// There is no blob in the text, which strict mode accepts. The whole number 2 is taken for the
// double ratio, and opt has its preset 7 overwritten.
TEST(JsonDecode, ReadsEveryKindOfField) {
  Rec r;
  auto st = Unmarshal(R"({"name":"web","count":-5,"small":255,"ratio":2,"on":true,"tags":["a","b"],
      "opt":3,"inner":{"id":"i1"},"items":[{"id":"x"},{"id":"y"}],"labels":{"K":"v","k":"w"},
      "raw":{"z":[1,2],"a":null},"every":1500,"at":"2026-12-15T12:00:00.5Z"})",
                      r, Mode::kStrict);
  ASSERT_TRUE(IsOk(st));
  EXPECT_EQ(r.name, "web");
  EXPECT_EQ(r.count, -5);
  EXPECT_EQ(r.small, 255);
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.opt, 3);
  EXPECT_EQ(r.inner.id, "i1");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[1].id, "y");
  // Map keys are data and are not folded, so "K" and "k" remain two entries.
  EXPECT_EQ(r.labels, (std::map<std::string, std::string>{{"K", "v"}, {"k", "w"}}));
  EXPECT_EQ(Marshal(r.raw), R"({"z":[1,2],"a":null})");
  EXPECT_EQ(r.every.count(), 1500);
  EXPECT_EQ(r.at.time_since_epoch(), std::chrono::nanoseconds(1797336000500000000));
}

TEST(JsonDecode, NullLeavesScalarsAndEmptiesContainers) {
  Rec r;
  // A null returns before a nested decoder is made, so nothing inside the record is touched.
  r.inner.id = "keep";
  auto st = Unmarshal(R"({"name":null,"inner":null,"tags":null,"opt":null,"count":null})", r,
                      Mode::kStrict);
  ASSERT_TRUE(IsOk(st));
  EXPECT_EQ(r.name, "preset");
  EXPECT_EQ(r.inner.id, "keep");
  EXPECT_TRUE(r.tags.empty());
  EXPECT_FALSE(r.opt.has_value());
}

TEST(JsonDecode, KeyMatchingByMode) {
  struct Case {
    std::string in;
    std::string lenient_name;  // name after a lenient decode
    std::string strict_err;    // "" when strict accepts
  };
  // Lenient mode accepts every row. In the "Name" row the exact key wins though it comes later,
  // and strict mode then reports the other one. Unknown keys inside inner and items are found too,
  // but the message gives only the key, without its path. Keys under labels and raw are not
  // checked. The repeated "name" is no error in strict mode, because Parse has already dropped the
  // second one.
  const Case cases[] = {
      {R"({"name":"a","extra":1})", "a", R"(json: unknown field "extra")"},
      {R"({"NAME":"a"})", "a", R"(json: unknown field "NAME")"},
      {R"({"Name":"x","name":"y"})", "y", R"(json: unknown field "Name")"},  // exact key wins
      {R"({"name":"a","inner":{"id":"1","other":2}})", "a", R"(json: unknown field "other")"},
      {R"({"items":[{"id":"1"},{"ID":"2"}]})", "preset", R"(json: unknown field "ID")"},
      {R"({"labels":{"any key":"is data"}})", "preset", ""},
      {R"({"raw":{"free":{"form":1}}})", "preset", ""},
      {R"({"name":"a","name":"b"})", "a", ""},
  };
  for (const auto& c : cases) {
    // Each mode gets a fresh record, so values from the lenient pass cannot hide a strict failure.
    Rec l;
    auto ls = Unmarshal(c.in, l, Mode::kLenient);
    ASSERT_TRUE(IsOk(ls)) << c.in;
    EXPECT_EQ(l.name, c.lenient_name) << c.in;
    Rec s;
    auto ss = Unmarshal(c.in, s, Mode::kStrict);
    if (c.strict_err.empty()) {
      EXPECT_TRUE(IsOk(ss)) << c.in;
    } else {
      ASSERT_FALSE(ss) << c.in;
      EXPECT_EQ(ss.error().Message(), c.strict_err);
    }
  }
  // Case folding is Unicode's, not only ASCII's: the Kelvin sign folds to k.
  struct K {
    int k = 0;
  };
  K k;
  // The sign takes three bytes in UTF-8 and k takes one, so no byte-by-byte comparison could match
  // them.
  auto doc = ParseLenient("{\"\u212A\":4}");
  ASSERT_TRUE(doc);
  // The decoder keeps a pointer to the document, so doc has to outlive it.
  Decoder d(*doc, Mode::kLenient);
  d.Field("k", k.k);
  // Finish comes after the last Field, or keys not yet asked for would count as unknown in strict
  // mode.
  ASSERT_TRUE(d.Finish());
  EXPECT_EQ(k.k, 4);
}

TEST(JsonDecode, RefusesWrongTypes) {
  struct Case {
    std::string in, want;
  };
  // 1e2 is refused although its value is whole, because a number written with an exponent is
  // parsed as floating point. 3000000000 is above the int32 maximum of 2147483647. Paths join
  // record keys with dots but give no list index or map key: items.id, labels. With no key at all
  // the message says "value".
  const Case cases[] = {
      {R"({"count":"1"})", "json: cannot unmarshal string into field count of type int32"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field count of type int32"},
      {R"({"count":1e2})", "json: cannot unmarshal number 100 into field count of type int32"},
      {R"({"count":3000000000})", "json: cannot unmarshal number 3000000000 into field count of type int32"},
      {R"({"small":256})", "json: cannot unmarshal number 256 into field small of type uint8"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into field small of type uint8"},
      {R"({"on":1})", "json: cannot unmarshal number into field on of type bool"},
      {R"({"ratio":"2"})", "json: cannot unmarshal string into field ratio of type float64"},
      {R"({"tags":{}})", "json: cannot unmarshal object into field tags of type array"},
      {R"({"tags":["a",2]})", "json: cannot unmarshal number into field tags of type string"},
      {R"({"inner":{"id":5}})", "json: cannot unmarshal number into field inner.id of type string"},
      {R"({"items":[{"id":[]}]})", "json: cannot unmarshal array into field items.id of type string"},
      {R"({"labels":{"a":1}})", "json: cannot unmarshal number into field labels of type string"},
      {R"({"inner":"x"})", "json: cannot unmarshal string into field inner of type object"},
      {"[1]", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    for (Mode mode : {Mode::kLenient, Mode::kStrict}) {
      Rec r;
      auto st = Unmarshal(c.in, r, mode);
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
  Rec r;
  auto st = Unmarshal(R"({"at":"yesterday"})", r, Mode::kLenient);
  ASSERT_FALSE(st);
  // Only the start is compared, since what follows is the time parser's own detail.
  EXPECT_EQ(st.error().Message().rfind("json: field at: text: bad RFC 3339 time", 0), 0u)
      << st.error().Message();
}

TEST(JsonDecode, BytesTravelAsBase64) {
  struct Case {
    std::string bytes, text;
  };
  // One, two and three bytes cover the three padding cases: two signs, one and none. The s suffix
  // keeps the NUL as the third byte.
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\0"s, "//4A"},
      {"hello world", "aGVsbG8gd29ybGQ="},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    Value o = Value::object();
    SetIf(o, "blob", bytes);
    // SetIf leaves an empty byte list out, though reading "" below still has to give an empty
    // list.
    EXPECT_EQ(Marshal(o), c.text.empty() ? "{}" : R"({"blob":")" + c.text + R"("})");
    Rec r;
    ASSERT_TRUE(Unmarshal(R"({"blob":")" + c.text + R"("})", r, Mode::kStrict)) << c.text;
    EXPECT_EQ(r.blob, bytes) << c.text;
  }
  Rec r;
  // In the raw string \r\n is a JSON escape, so the base64 text holds a real line break, which the
  // decoder skips.
  ASSERT_TRUE(Unmarshal(R"({"blob":"Zm9v\r\nYmFy"})", r, Mode::kStrict));
  EXPECT_EQ(std::string(r.blob.begin(), r.blob.end()), "foobar");
  // The array form replaces the six bytes left from the line above rather than adding to them.
  ASSERT_TRUE(Unmarshal(R"({"blob":[1,255]})", r, Mode::kStrict));
  EXPECT_EQ(r.blob, (std::vector<uint8_t>{1, 255}));
  // Too little padding, none, too much, data after padding, a character outside the alphabet, and
  // padding alone. Lenient mode does not relax base64.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9v!A==", "===="}) {
    auto st = Unmarshal(R"({"blob":")" + std::string(bad) + R"("})", r, Mode::kLenient);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message().rfind("json: field blob: illegal base64 data at input byte ", 0), 0u)
        << st.error().Message();
  }
}

TEST(JsonDecode, DecodesNonRecordTopValues) {
  std::vector<Inner> list;
  ASSERT_TRUE(Unmarshal(R"([{"id":"a"},{"id":"b"}])", list, Mode::kStrict));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  // There is no record at the top whose Finish could look for unknown keys; the check runs as each
  // nested record ends.
  auto st = Unmarshal(R"([{"id":"a","x":1}])", list, Mode::kStrict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(json: unknown field "x")");
  std::map<std::string, int64_t> m;
  st = Unmarshal(R"({"a":1,"b":"2"})", m, Mode::kLenient);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal string into value of type int64");
  st = Unmarshal(R"({"a":1} trailing)", m, Mode::kStrict);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTrailingData));
}

// ---- one field list for both directions ------------------------------------

struct Part {
  std::string id;
  int64_t n = 0;
  // Needed only by the comparison in the tests; the Encoder compares written forms instead.
  bool operator==(const Part&) const = default;
};
// One template serves both the Reader and the Encoder. A zero n is left out when writing, and the
// missing key leaves the default 0 when reading, so the round trip holds only while that default
// is zero.
template <class V>
void Fields(V& v, Part& p) {
  v.Field("id", p.id).Field("n", p.n, kOmitEmpty);
}
void DecodeFields(Decoder& d, Part& p) { ReadFields(d, p); }

// "never" as a fixed text rather than an absent key.
struct NeverText {
  // Always holds a value, so the key is written even for an empty string.
  std::optional<Value> Write(const std::string& s) const { return Value(s.empty() ? "never" : s); }
  void Read(Decoder& d, const Value& v, std::string& out) const {
    // Reader hands a codec every member it finds, null included, so null is an error here instead
    // of leaving the field alone. The check must come before get, which throws on another type.
    if (!v.is_string()) return d.Fail(New("json: when is not text"));
    out = v.get<std::string>() == "never" ? "" : v.get<std::string>();
  }
};

// part, zero and shown have the same type and differ only in the option given in Fields.
struct Whole {
  std::string name;
  std::string note;
  std::vector<std::string> tags;
  std::vector<std::string> more;
  std::vector<std::string> nulled;
  std::optional<Part> part;
  std::optional<Part> zero;
  std::optional<Part> shown;
  std::vector<Part> parts;
  std::map<std::string, Part> by_name;
  std::chrono::system_clock::time_point at{};
  std::chrono::system_clock::time_point at_s{};
  std::chrono::system_clock::time_point maybe{};
  std::chrono::nanoseconds every{0};
  double ratio = 0;
  std::optional<bool> was;
  std::string when;
};
// The order of this list is the order of the written members. For was, kOmitEmpty drops only an
// absent optional, so false is still written.
template <class V>
void Fields(V& v, Whole& w) {
  v.Field("name", w.name)
      .Field("note", w.note, kOmitEmpty)
      .Field("tags", w.tags)
      .Field("more", w.more, kOmitEmpty)
      .Field("nulled", w.nulled, kNullEmpty)
      .Field("part", w.part, kOmitEmpty)
      .Field("zero", w.zero, kOmitZero)
      .Field("shown", w.shown)
      .Field("parts", w.parts)
      .Field("by_name", w.by_name, kOmitEmpty)
      .Field("at", w.at)
      .Field("at_s", w.at_s, kSeconds)
      .Field("maybe", w.maybe, kOmitEmpty)
      .Field("every", w.every, kOmitEmpty)
      .Field("ratio", w.ratio)
      .Field("was", w.was, kOmitEmpty)
      .Field("when", w.when, NeverText{});
}
void DecodeFields(Decoder& d, Whole& w) { ReadFields(d, w); }

TEST(JsonFields, WritesByEachFieldsOptions) {
  Whole empty;
  // An empty name and an empty tags stay because they have no option, and nulled becomes null
  // instead of []. The epoch is written for at but counts as empty for maybe.
  EXPECT_EQ(Marshal(Encode(empty)),
            R"({"name":"","tags":[],"nulled":null,"shown":null,"parts":[],"at":"1970-01-01T00:00:00Z",)"
            R"("at_s":"1970-01-01T00:00:00Z","ratio":0,"when":"never"})");

  Whole w;
  w.name = "web";
  w.note = "n";
  w.tags = {"a"};
  w.more = {"m"};
  w.nulled = {"x"};
  // n is zero, so this part is written as {"id":"p"}.
  w.part = Part{"p", 0};
  w.zero = Part{};  // equal to a default one: left out
  w.shown = Part{"s", 2};
  w.parts = {Part{"q", 1}};
  // Given out of order; the std::map puts "b" before "z" in the output.
  w.by_name = {{"z", Part{"z", 0}}, {"b", Part{"b", 3}}};
  w.at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1797336000500000000));
  // The same instant as at, but kSeconds drops the half second from the text.
  w.at_s = w.at;
  w.maybe = w.at;
  w.every = std::chrono::milliseconds(3);
  w.ratio = 2.5;
  w.was = false;  // present though false
  w.when = "2026";
  EXPECT_EQ(Marshal(Encode(w)),
            R"({"name":"web","note":"n","tags":["a"],"more":["m"],"nulled":["x"],"part":{"id":"p"},)"
            R"("shown":{"id":"s","n":2},"parts":[{"id":"q","n":1}],"by_name":{"b":{"id":"b","n":3},"z":{"id":"z"}},)"
            R"("at":"2026-12-15T12:00:00.5Z","at_s":"2026-12-15T12:00:00Z","maybe":"2026-12-15T12:00:00.5Z",)"
            R"("every":3000000,"ratio":2.5,"was":false,"when":"2026"})");
}

TEST(JsonFields, ReadsBackWhatItWrites) {
  Whole w;
  w.name = "web";
  w.tags = {"a", "b"};
  w.part = Part{"p", 4};
  w.parts = {Part{"q", 1}, Part{"r", 0}};
  w.by_name = {{"k", Part{"k", 9}}};
  w.at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1797336000500000000));
  w.every = std::chrono::seconds(1);
  w.ratio = 0.25;
  w.was = true;
  const std::string text = Marshal(Encode(w));
  Whole back;
  // Strict mode also proves that each written key is read under the same name.
  auto st = Unmarshal(text, back, Mode::kStrict);
  ASSERT_TRUE(IsOk(st));
  // Whole has no operator==, so the two records are compared by their text. The nulls written for
  // nulled and shown must read back as an empty list and an absent optional for it to match.
  EXPECT_EQ(Marshal(Encode(back)), text);
  EXPECT_EQ(back.when, "");  // "never" read back through the codec
  EXPECT_EQ(back.part, w.part);

  // A nested record read by its Fields refuses unknown keys in strict mode,
  // and a codec's error reaches Finish.
  EXPECT_EQ(Unmarshal(R"({"part":{"id":"p","x":1}})", back, Mode::kStrict).error().Message(),
            "json: unknown field \"x\"");
  // A codec's error is reported as it stands, with no field path added.
  EXPECT_EQ(Unmarshal(R"({"when":1})", back, Mode::kLenient).error().Message(), "json: when is not text");
}

}  // namespace
}  // namespace qv::base::json
