#include "qvd/build/dockerfile_words.h"

#include <gtest/gtest.h>

#include "testing/status.h"

namespace qv::build {
namespace {

WordVars Vars() {
  WordVars v;
  v.Set("A", "node:20");
  v.Set("E", "");
  v.Set("P", "dir/sub/file.tar.gz");
  v.Set("Q", "a-b-a-b");
  return v;
}

TEST(ExpandWord, FormsAQuotesAndEscapes) {
  struct Case {
    std::string word;
    std::string want;
    std::set<std::string> unset;
  };
  const Case cases[] = {
      {"$A", "node:20", {}},
      {"${A}-x", "node:20-x", {}},
      {"$U", "", {"U"}},
      {"${U:-d}", "d", {"U"}},  // a default doesn't hide that U had no value
      {"${E:-d}", "d", {}},
      {"${E-d}", "", {}},
      {"${A:+yes}", "yes", {}},
      {"${E:+yes}", "", {}},
      {"${E+yes}", "yes", {}},
      {"${U+yes}", "", {"U"}},
      {"'$A'", "$A", {}},
      {"\"$A\"", "node:20", {}},
      {"\"a\\\"b\\x\"", "a\"b\\x", {}},
      {"\\$A", "$A", {}},
      {"a$", "a$", {}},
      {"$/x", "$/x", {}},
      {"${P#*/}", "sub/file.tar.gz", {}},
      {"${P##*/}", "file.tar.gz", {}},
      {"${P%.*}", "dir/sub/file.tar", {}},
      {"${P%%.*}", "dir/sub/file", {}},
      {"${Q/a/x}", "x-b-a-b", {}},
      {"${Q//a/x}", "x-b-x-b", {}},
      {"${Q//[ab]}", "---", {}},
      {"${U:-${A}}", "node:20", {"U"}},
      {"${U:-'}'}", "}", {"U"}},
  };
  for (const Case& c : cases) {
    auto got = ExpandWord(c.word, Vars());
    ASSERT_TRUE(IsOk(got)) << c.word;
    EXPECT_EQ(got->text, c.want) << c.word;
    EXPECT_EQ(got->unset, c.unset) << c.word;
  }
}

TEST(ExpandWord, BacktickEscape) {
  auto got = ExpandWord("`$A\\x", Vars(), '`');
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text, "$A\\x");
}

TEST(ExpandWord, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"'open", "unexpected end of statement while looking for matching single-quote"},
      {"\"open", "unexpected end of statement while looking for matching double-quote"},
      {"${A", "syntax error: missing '}'"},
      {"${A:-x", "syntax error: missing '}'"},
      {"${A:x}", "unsupported modifier (x) in substitution"},
      {"${}", "bad substitution"},
      {"${U:?set it}", "U: set it"},
      {"${E:?}", "E: is not allowed to be unset"},
  };
  for (const auto& [word, want] : cases) {
    auto got = ExpandWord(word, Vars());
    ASSERT_FALSE(got.has_value()) << word;
    EXPECT_EQ(got.error().Message(), want) << word;
  }
  EXPECT_TRUE(ExpandWord("${E?}", Vars()).has_value());  // set, if empty
}

TEST(ShellMatch, Patterns) {
  EXPECT_TRUE(ShellMatch("*.tar", "a.b.tar"));
  EXPECT_FALSE(ShellMatch("*.tar", "a.tar.gz"));
  EXPECT_TRUE(ShellMatch("a?c", "abc"));
  EXPECT_TRUE(ShellMatch("[!x]*", "abc"));
  EXPECT_FALSE(ShellMatch("[!a]*", "abc"));
  EXPECT_TRUE(ShellMatch("[a-c]", "b"));
  EXPECT_TRUE(ShellMatch("\\*", "*"));
  EXPECT_FALSE(ShellMatch("\\*", "x"));
  EXPECT_TRUE(ShellMatch("[", "["));
  // Many stars against a long text that fails: one back-track point keeps
  // this linear in practice.
  EXPECT_FALSE(ShellMatch("*a*a*a*a*a*a*a*a*b", std::string(20000, 'a')));
}

}  // namespace
}  // namespace qv::build
