/*
 * Checks the hexadecimal and percent-escape helpers with tables of inputs and expected results.
 * Each table is walked in a loop that prints the input on a mismatch, through Quote in the escape
 * tests. A std::nullopt in a table stands for input that must be refused. The last test also feeds
 * the escaper's output back to the decoder.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace qv::base {
namespace {

using namespace std::string_literals;

TEST(Hex, DigitsInEitherCaseOrLowerOnly) {
  struct Case {
    char c;
    int any, lower;
  };
  // '/' and ':' are the ASCII neighbours of '0' and '9', and 'g' and 'G' follow the last letters
  // that count, so a bound that is off by one shows here.
  const Case cases[] = {
      {'0', 0, 0}, {'9', 9, 9}, {'a', 10, 10}, {'f', 15, 15}, {'A', 10, -1},
      {'F', 15, -1}, {'g', -1, -1}, {'G', -1, -1}, {'/', -1, -1}, {':', -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexDigit(c.c), c.any) << c.c;
    EXPECT_EQ(LowerHexDigit(c.c), c.lower) << c.c;
  }
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  EXPECT_EQ(Hex(""), "");
  // The s suffix keeps the length: a plain literal would end at its leading zero byte and Hex
  // would be given nothing.
  EXPECT_EQ(Hex("\x00\x0f\xa5\xff"s), "000fa5ff");
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"000fa5ff", "\x00\x0f\xa5\xff"s},
      {"A5Ff", "\xa5\xff"},
      {"abc", std::nullopt},  // odd length
      {"0g", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Unhex(c.in), c.want) << c.in;
}

// The copies this replaced parted on two points: whether '+' is a space
// (forms and query strings) and whether a broken escape fails the whole text
// or stays as written.
TEST(Hex, PercentUnescapeHandlesPlusAndBrokenEscapesAsAsked) {
  struct Case {
    std::string in;
    std::optional<std::string> path, form;
    std::string loose;  // PercentUnescapeLoose with '+' as a space
  };
  // "%%41" shows the two modes apart: the strict one refuses it at the first '%', the loose one
  // copies that '%' and still decodes the "%41" after it. In "a+b%2B" the decoded '+' stays a '+'
  // even where a written one means a space.
  const Case cases[] = {
      {"", "", "", ""},
      {"a%2Fb%2fc", "a/b/c", "a/b/c", "a/b/c"},
      {"%41%42", "AB", "AB", "AB"},
      {"a+b%2B", "a+b+", "a b+", "a b+"},
      {"%00", "\0"s, "\0"s, "\0"s},
      {"%", std::nullopt, std::nullopt, "%"},
      {"a%4", std::nullopt, std::nullopt, "a%4"},
      {"%zz1", std::nullopt, std::nullopt, "%zz1"},
      {"%%41", std::nullopt, std::nullopt, "%A"},
      {"100%", std::nullopt, std::nullopt, "100%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentUnescape(c.in), c.path) << Quote(c.in);
    EXPECT_EQ(PercentUnescape(c.in, Plus::kSpace), c.form) << Quote(c.in);
    EXPECT_EQ(PercentUnescapeLoose(c.in, Plus::kSpace), c.loose) << Quote(c.in);
  }
  EXPECT_EQ(PercentUnescapeLoose("a+%zz", Plus::kKept), "a+%zz");
}

// Paths, query values and forms each escape one way; whatever is escaped
// must come back whole.
TEST(Hex, PercentEscapeKeepsOnlyWhatItIsAskedToAndRoundTrips) {
  struct Case {
    std::string in, path, form, keep_slash;
  };
  // "%41" must become "%2541": with the '%' left alone, decoding would give "A" and not the text
  // put in.
  const Case cases[] = {
      {"", "", "", ""},
      {"aZ09-._~", "aZ09-._~", "aZ09-._~", "aZ09-._~"},
      {"a b+c", "a%20b%2Bc", "a+b%2Bc", "a%20b%2Bc"},
      {"x/y?z=1&w#", "x%2Fy%3Fz%3D1%26w%23", "x%2Fy%3Fz%3D1%26w%23", "x/y%3Fz%3D1%26w%23"},
      {"%41", "%2541", "%2541", "%2541"},
      {"\0\xff\xe2\x82\xac"s, "%00%FF%E2%82%AC", "%00%FF%E2%82%AC", "%00%FF%E2%82%AC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEscape(c.in), c.path) << Quote(c.in);
    EXPECT_EQ(PercentEscape(c.in, Plus::kSpace), c.form) << Quote(c.in);
    EXPECT_EQ(PercentEscape(c.in, Plus::kKept, "/"), c.keep_slash) << Quote(c.in);
    EXPECT_EQ(PercentUnescape(PercentEscape(c.in)), c.in) << Quote(c.in);
    EXPECT_EQ(PercentUnescape(PercentEscape(c.in, Plus::kSpace), Plus::kSpace), c.in) << Quote(c.in);
  }
}

}  // namespace
}  // namespace qv::base
