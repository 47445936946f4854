#include "base/text.h"
#include "base/split.h"
#include "testing/status.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv::base {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

TEST(SplitOn, AFinalSeparatorEndsTheLastEntryAndInnerEmptiesStay) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitOn(c.in, '\n'), c.want) << Quote(c.in);
}

TEST(TextQuote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\n", R"("a\"b\n")"},
      {"\a\b\f\n\r\t\v\\", R"("\a\b\f\n\r\t\v\\")"},
      {"\0\x1b\x7f"s, R"("\x00\x1b\x7f")"},
      {"h\u00e9llo \u65e5\u672c \U0001F600", "\"h\u00e9llo \u65e5\u672c \U0001F600\""},
      {"e\u0301", "\"e\u0301\""},          // combining mark is printable
      {"\uFFFD", "\"\uFFFD\""},            // a real replacement character is kept
      {"\xff", R"("\xff")"},               // invalid byte
      {"a\xe2\x82", R"("a\xe2\x82")"},     // truncated sequence, byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\x80", R"("\xc0\x80")"},       // overlong
      {"\u00a0", R"("\u00a0")"},           // no-break space is not printable
      {"\u0085", R"("\u0085")"},           // C1 control
      {"\u200b\ufeff", R"("\u200b\ufeff")"},
      {"\u2028", R"("\u2028")"},
      {"\ue000", R"("\ue000")"},           // private use
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},   // unassigned
      {"'", R"("'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TextDuration, MatchesGoDurationString) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1100, "1.1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {2200000, "2.2ms"},
      {150000000, "150ms"},
      {3300000000, "3.3s"},
      {10000000000, "10s"},
      {120000000000, "2m0s"},
      {245000000000, "4m5s"},
      {245001000000, "4m5.001s"},
      {3600000000000, "1h0m0s"},
      {3723500000000, "1h2m3.5s"},
      {18367001000000, "5h6m7.001s"},
      {480000000001, "8m0.000000001s"},
      {-3000000000, "-3s"},
      {-1, "-1ns"},
      {-1500000, "-1.5ms"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

system_clock::time_point At(int64_t unix_ns) {
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(unix_ns)));
}

constexpr int64_t kNoon = 1797336000LL * 1000000000;  // 2026-12-15T12:00:00Z

TEST(TextRFC3339, Formats) {
  struct Case {
    int64_t ns;
    int64_t offset_s;
    std::string full, seconds;
  };
  const Case cases[] = {
      {kNoon, 0, "2026-12-15T12:00:00Z", "2026-12-15T12:00:00Z"},
      {kNoon + 500000000, 0, "2026-12-15T12:00:00.5Z", "2026-12-15T12:00:00Z"},
      {kNoon + 123456789, 0, "2026-12-15T12:00:00.123456789Z", "2026-12-15T12:00:00Z"},
      {kNoon + 1, 0, "2026-12-15T12:00:00.000000001Z", "2026-12-15T12:00:00Z"},
      {1740906303120000000, 0, "2025-03-02T09:05:03.12Z", "2025-03-02T09:05:03Z"},
      {-500000000, 0, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {kNoon, 3600, "2026-12-15T13:00:00+01:00", "2026-12-15T13:00:00+01:00"},
      {kNoon, -(5 * 3600 + 30 * 60), "2026-12-15T06:30:00-05:30", "2026-12-15T06:30:00-05:30"},
      {kNoon + 12 * 3600LL * 1000000000, 0, "2026-12-16T00:00:00Z", "2026-12-16T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(At(c.ns), seconds(c.offset_s)), c.full);
    EXPECT_EQ(FormatRFC3339Seconds(At(c.ns), seconds(c.offset_s)), c.seconds);
  }
}

TEST(TextRFC3339, ParsesTimesAndOffsets) {
  struct Case {
    std::string in;
    int64_t ns;
    int64_t offset_s;
  };
  const Case cases[] = {
      {"2026-12-15T12:00:00Z", kNoon, 0},
      {"2026-12-15T12:00:00.5Z", kNoon + 500000000, 0},
      {"2026-12-15T12:00:00.123456789Z", kNoon + 123456789, 0},
      {"2026-12-15T12:00:00.1234567899Z", kNoon + 123456789, 0},  // extra digits dropped
      {"2026-12-15T13:00:00+01:00", kNoon, 3600},
      {"2026-12-15T06:30:00.25-05:30", kNoon + 250000000, -(5 * 3600 + 30 * 60)},
      {"1969-12-31T23:59:59.5Z", -500000000, 0},
      {"2024-02-29T00:00:00Z", 1709164800LL * 1000000000, 0},
      // The first and last whole seconds the clock holds.
      {"1677-09-21T00:12:45Z", -9223372035LL * 1000000000, 0},
      {"2262-04-11T23:47:15Z", 9223372035LL * 1000000000, 0},
  };
  for (const auto& c : cases) {
    seconds off(-1);
    auto t = ParseRFC3339(c.in, &off);
    ASSERT_TRUE(IsOk(t)) << c.in;
    EXPECT_EQ(duration_cast<nanoseconds>(t->time_since_epoch()).count(), c.ns) << c.in;
    EXPECT_EQ(off.count(), c.offset_s) << c.in;
  }
  for (const char* bad : {"", "2026-12-15", "2026-12-15 12:00:00Z", "2026-12-15t12:00:00Z",
                          "2026-12-15T12:00:00z", "2026-12-15T12:00:00", "2026-12-15T12:00:00.Z",
                          "2026-12-15T12:00:00+0100", "2026-12-15T12:00:00+24:00",
                          "2026-12-15T12:00:00Zjunk", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2026-04-31T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T12:60:00Z",
                          "2026-12-15T12:00:60Z", "+026-12-15T12:00:00Z",
                          // Beyond what the clock's nanoseconds hold.
                          "1013-01-02T03:04:05Z", "1677-09-21T00:12:43Z", "2262-04-11T23:47:17Z", "9999-12-31T23:59:59Z"}) {
    auto t = ParseRFC3339(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().Message().rfind("text: bad RFC 3339 time " + Quote(bad), 0), 0u)
        << t.error().Message();
  }
}

TEST(TextRFC3339, RoundTripsThroughText) {
  for (int64_t ns : {kNoon, kNoon + 7, kNoon + 999999999, int64_t{0}, int64_t{-1}}) {
    auto t = ParseRFC3339(FormatRFC3339(At(ns)));
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, At(ns));
  }
}

TEST(TextList, FormatsLikeASlice) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
}

}  // namespace
}  // namespace qv::base

TEST(Text, CutCodePointsKeepsWholeCharacters) {
  const std::string e = "\u00e9";  // two bytes
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab\u2026"},
      {e + e + e, 3, e + e + e},
      {e + e + e + e, 3, e + e + "\u2026"},
      {"a\xff" "bc", 3, "a\xff\u2026"},  // a stray byte counts as one
      {"abcd", 1, "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(qv::base::CutCodePoints(c.in, c.n), c.want) << c.in << " " << c.n;
}

namespace qv::base {
namespace {

// The copies these replaced all lower-cased ASCII only, so UTF-8 text and
// stray high bytes pass through as they are.
TEST(TextCase, LowerAndEqualFoldTouchASCIILettersOnly) {
  struct Case {
    std::string in, lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"@[`{Z", "@[`{z"},  // the bytes either side of the letters stay
      {"\u00C4B\u00E9", "\u00C4b\u00E9"},
      {"A\xC9Z", "a\xC9z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lower(c.in), c.lower) << Quote(c.in);
    EXPECT_TRUE(EqualFold(c.in, c.lower)) << Quote(c.in);
  }
  EXPECT_FALSE(EqualFold("\u00C4", "\u00E4"));
  EXPECT_FALSE(EqualFold("@", "`"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
}

// Pages put the same escaped text in element content and in quoted
// attributes, so both quote marks are escaped; UTF-8 passes as it is.
TEST(TextHTML, EscapesMarkupBothQuotesAndNUL) {
  EXPECT_EQ(HTMLEscape(R"(<a href="x">Tom's & Jerry</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom&#39;s &amp; Jerry&lt;/a&gt;");
  EXPECT_EQ(HTMLEscape(std::string_view("a\0b", 3)), "a\uFFFDb");
  EXPECT_EQ(HTMLEscape("caf\u00E9 &amp;"), "caf\u00E9 &amp;amp;");
}

TEST(TextTrim, CutsOnlyTheGivenBytes) {
  struct Case {
    std::string_view in, cut, want;
  };
  const Case cases[] = {
      {"", " \t", ""},
      {" \t ", " \t", ""},
      {"\t a b \t", " \t", "a b"},
      {"\r a \n", " \t", "\r a \n"},  // an HTTP header's blanks are SP and HTAB only
      {"\r a \n", " \t\r\n", "a"},
      {"\va\f", " \t\r\n", "\va\f"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.cut), c.want) << Quote(std::string(c.in));
  EXPECT_EQ(TrimSpace("\v\f a \r\n"), "a");
}

}  // namespace
}  // namespace qv::base
