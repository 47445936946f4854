/*
 * Checks the path rules as pure functions of their input: no test keeps state for another, so they
 * can run in any order. The pattern tests build on one another's ground, from which sources are
 * valid, through how one is cut at its "**" run, to which paths it matches. The table tests pair
 * an input with its expected answer and loop with EXPECT rather than ASSERT, so one wrong row
 * doesn't hide the rows after it. The last test sends records through JSON and back.
 */
#include "qvd/proxy/paths.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/hex.h"

namespace qv::proxy {
namespace {

// "**" is special only as a whole segment; next to other characters its stars count one by one
// against the limit of one per segment. In C++ "/\\**" is the glob \** : an escaped star, then the
// one real star.
TEST(Paths, ValidSource) {
  struct Case {
    std::string source;
    bool ok;
  } cases[] = {
      {"", false},
      {"assets/*", false},  // no leading "/"
      {"/", true},
      {"/**", true},
      {"/assets/**", true},
      {"/**/**/x", true},       // one run of two behaves as one
      {"/**/a/**", false},      // two separate runs
      {"/a/**/b/**/c", false},  // likewise
      {"/**a", false},          // two stars in one segment
      {"/*.js/*.css", true},    // one star in each of two segments
      {"/a*b*c", false},
      {"/[a-z]*", true},
      {"/[*]*", true},   // a star inside a class does not count
      {"/\\**", true},   // nor an escaped one
      {"/[]", false},    // empty class
      {"/[a", false},    // unclosed
      {"/a\\", false},   // escape at the very end
      {"/[a-]", false},  // "-" as a character must be escaped
      {"/[a\\-]", true},
      {"/[^\\]]", true},
      {"/[]a]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidSource(c.source), c.ok) << c.source;
}

TEST(Paths, MatchPath) {
  struct Case {
    std::string source, path;
    bool match;
  } cases[] = {
      {"/**", "/", true},
      {"/**", "/a/b/c", true},
      {"/assets/**", "/assets", true},
      {"/assets/**", "/assets/", true},
      {"/assets/**", "/assets/img/x.png", true},
      {"/assets/**", "/assetsx", false},
      {"/**/*.js", "/x.js", true},
      {"/**/*.js", "/a/b/x.js", true},
      {"/**/*.js", "/a/b/x.css", false},
      {"/a/**/b", "/a/b", true},
      {"/a/**/b", "/a/x/y/b", true},
      {"/a/**/b", "/b", false},
      {"/*", "/a/b", false},  // a star never crosses "/"
      {"/*", "/abc", true},
      {"/*", "/", true},
      {"/docs/*", "/docs/", true},  // the star takes the empty last segment
      {"/docs/*", "/docs", false},
      {"/?", "/é", true},  // one character of two bytes
      {"/??", "/é", false},
      {"/a?c", "/abc", true},
      {"/[a-c]x", "/bx", true},
      {"/[^a-c]x", "/bx", false},
      {"/[^a-c]x", "/dx", true},
      {"/\\*", "/*", true},
      {"/\\*", "/a", false},
      {"/a*a", "/a", false},  // the two ends would overlap
      {"/a*a", "/aa", true},
      {"/a*a", "/abba", true},
      {"/*.HTML", "/index.html", false},  // case matters
      {"/[é-ë]*", "/ê-x", true},
      {"/**/a/**", "/a", false},  // invalid: matches nothing
      {"/index.html", "/index.html", true},
      {"/index.html", "/index.htm", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchPath(c.source, c.path), c.match) << c.source << " " << c.path;
}

TEST(Paths, StarFreeGlobsRefuseLongSegmentsAtOnce) {
  // Four times the glob's length is the most a star-free glob looks at,
  // even when every byte could match.
  EXPECT_TRUE(SegMatch("?", "é"));
  // The bound is 4 because a UTF-8 character has at most four bytes. Here the glob is one byte and
  // the segment six, so it is over 4 * 1, while the two bytes of "é" above are within it.
  EXPECT_FALSE(SegMatch("?", "ééé"));
  // Eight bytes but four characters: a, [bc], \d and ?.
  EXPECT_EQ(RunesIn("a[bc]\\d?"), 4u);
  EXPECT_EQ(RunesIn("é"), 1u);
}

TEST(Paths, SplitSource) {
  auto s = Split("/a/**/**/b/c");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->before, (std::vector<std::string_view>{"a"}));
  // The doubled "**" comes back as one entry, so code that walks the cut source meets a single
  // run.
  EXPECT_EQ(s->after, (std::vector<std::string_view>{"**", "b", "c"}));
  auto plain = Split("/x/y/");
  ASSERT_TRUE(plain);
  // The "/" at the end leaves an empty last segment, which keeps "/x/y/" apart from "/x/y".
  EXPECT_EQ(plain->before, (std::vector<std::string_view>{"x", "y", ""}));
  EXPECT_TRUE(plain->after.empty());
}

TEST(Paths, SafeHeader) {
  EXPECT_EQ(SafeHeader("cache-control"), "Cache-Control");
  // The answer is the table's own spelling; capitalising each word would give "Cdn-Cache-Control".
  EXPECT_EQ(SafeHeader("CDN-CACHE-CONTROL"), "CDN-Cache-Control");
  EXPECT_EQ(SafeHeader("x-robots-tag"), "X-Robots-Tag");
  EXPECT_EQ(SafeHeader("Set-Cookie"), "");
  // The name is compared whole, with no trimming, so a trailing space makes it another name.
  EXPECT_EQ(SafeHeader("Cache-Control "), "");
}

TEST(Paths, CleanPath) {
  struct Case {
    std::string escaped;
    // An empty string and nullopt differ: "/" is accepted and names the root folder's index, a
    // refused path has no value.
    std::optional<std::string> rel;
  } cases[] = {
      {"/", ""},
      {"/index.html", "index.html"},
      {"/docs/", "docs/"},
      {"/a%20b.txt", "a b.txt"},
      {"/caf%C3%A9", "café"},
      {"relative", std::nullopt},
      {"/.env", std::nullopt},
      {"/a/.git/config", std::nullopt},
      {"/..", std::nullopt},
      {"/%2e%2e/etc/passwd", std::nullopt},  // encoded ".." is a "." segment after decoding
      {"/a%2fb", std::nullopt},
      {"/a%2Fb", std::nullopt},
      {"/a%5cb", std::nullopt},
      {"/a%00", std::nullopt},
      {"/a\\b", std::nullopt},
      {"//a", std::nullopt},
      {"/a//b", std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a%4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.escaped), c.rel) << c.escaped;
}

// "/a%20b" is refused here though CleanPath takes such a path: a destination is written unescaped,
// and with "%" barred, decoding can't change it.
TEST(Paths, ValidDestination) {
  struct Case {
    std::string dest;
    bool ok;
  } cases[] = {
      {"/index.html", true}, {"/app/", true},      {"/", true},          {"index.html", false},
      {"/a?b", false},       {"/a#b", false},      {"/a*", false},       {"/[a]", false},
      {"/(a)", false},       {"/a:b", false},      {"/a%20b", false},    {"/.hidden", false},
      {"/a/../b", false},    {"/a//b", false},     {"/a\\b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidDestination(c.dest), c.ok) << c.dest;
}

TEST(Paths, Escapes) {
  struct Case {
    std::string escaped;
    bool escapes;
  } cases[] = {
      {"/tools/x", false}, {"/tools/a%2Fb", true}, {"/tools/a%2fb", true}, {"/tools/a%5Cb", true},
      {"/tools/../x", true}, {"/tools/./x", true}, {"/tools/a\\b", true},  {"/tools/%2e%2e/x", true},
      {"/tools/..x", false},
  };
  for (const auto& c : cases) {
    // Both forms are needed. "/tools/a%2Fb" decodes to "/tools/a/b", where the encoded slash no
    // longer shows, while "%2e%2e" shows as ".." only once decoded. A path that doesn't decode is
    // passed as it stands.
    auto decoded = base::PercentUnescape(c.escaped).value_or(c.escaped);
    EXPECT_EQ(Escapes(c.escaped, decoded), c.escapes) << c.escaped;
  }
}

TEST(Paths, RecordsKeepTheirJSONKeys) {
  Mount m{"/api", "127.0.0.1:9000", false};
  EXPECT_EQ(base::json::Marshal(ToJSON(m)), R"({"prefix":"/api","target":"127.0.0.1:9000"})");
  // With strip true the key has to be written and read back: back starts with false, so a lost key
  // would make the comparison fail.
  m.strip = true;
  auto v = ToJSON(m);
  Mount back;
  ASSERT_TRUE(base::json::Decoder::Decode(v, back, base::json::Mode::kStrict).has_value());
  EXPECT_EQ(back, m);
  HeaderRule r{"/**", {{"Cache-Control", "no-store"}}};
  HeaderRule rb;
  ASSERT_TRUE(base::json::Decoder::Decode(ToJSON(r), rb, base::json::Mode::kStrict).has_value());
  EXPECT_EQ(rb, r);
}

}  // namespace
}  // namespace qv::proxy
