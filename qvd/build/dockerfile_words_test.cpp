#include "qvd/build/dockerfile_words.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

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
      {"${Q#a*b}", "-a-b", {}},
      {"${Q##a*b}", "", {}},
      {"${Q%b*}", "a-b-a-", {}},
      {"${Q%%b*}", "a-", {}},
      {"${Q%[!a]}", "a-b-a-", {}},
      {"${Q#*}", "a-b-a-b", {}},
      {"${Q##*}", "", {}},
      {"${Q/b*a/x}", "a-x-b", {}},
      {"${Q//?/x}", "xxxxxxx", {}},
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

// A long value through every pattern form: each must end in well under a
// second (trying each length of each place on its own took hours), with
// the text a shell gives.
TEST(ExpandWord, PatternFormsOverALongValueStayCheap) {
  const std::string as(200000, 'a');
  WordVars v;
  v.Set("X", as);
  struct Case {
    std::string word;
    std::string want;
  } cases[] = {
      {"${X#*b}", as},
      {"${X##*b}", as},
      {"${X%b*}", as},
      {"${X%%b*}", as},
      {"${X##a*}", ""},
      {"${X%%*a}", ""},
      {"${X//a/b}", std::string(200000, 'b')},
      {"${X/a*a/b}", "b"},
      {"${X//*b/c}", as},
      {"${X//a*b/c}", as},
  };
  for (const Case& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    auto got = ExpandWord(c.word, v);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << c.word;
    ASSERT_TRUE(IsOk(got)) << c.word;
    EXPECT_EQ(got->text, c.want) << c.word;
  }
  // The leftmost longest match is the whole of a value that ends in the
  // pattern's last item; and a budget bounds the work of any pattern.
  v.Set("AB", as + "b");
  auto whole = ExpandWord("${AB//a*b/c}", v);
  ASSERT_TRUE(IsOk(whole));
  EXPECT_EQ(whole->text, "c");
  MatchBudget small(base::Context::Background(), 1000);
  EXPECT_FALSE(ExpandWord("${AB//a*b/c}", v, '\\', &small).has_value());
}

TEST(ExpandWord, AWordStaysUnderAMegabyteAndAnEndedContextStopsTheMatching) {
  WordVars v;
  v.Set("H", std::string(600000, 'h'));
  EXPECT_TRUE(IsOk(ExpandWord("$H", v)));
  auto doubled = ExpandWord("$H$H", v);
  ASSERT_FALSE(doubled.has_value());
  EXPECT_EQ(doubled.error().Message(), "substitution: the word grows longer than 1 MB");
  EXPECT_FALSE(ExpandWord("${H//h/hh}", v).has_value());

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  MatchBudget budget(ctx);
  auto got = ExpandWord("${H%%x*}", v, '\\', &budget);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Message();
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
