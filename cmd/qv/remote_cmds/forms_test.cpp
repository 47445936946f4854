/*
 * Runs Fits over a table of forms and words, then runs Dispatch over four small rows whose
 * handlers note their ids in a context. The second test can so compare which handlers ran, and in
 * what order, as well as the status that came back.
 */
#include "cmd/qv/remote_cmds/forms.h"

#include <gtest/gtest.h>

namespace qv::remotes {
namespace {

// The table holds pairs on both sides of a limit: "new <name>" takes exactly one word more, and
// that word may begin with dashes, while "publish undo ..." refuses "undone" because a plain word
// must match whole.
TEST(Forms, WhichWordsFit) {
  struct Case {
    std::string_view form;
    std::vector<std::string> words;
    bool fits;
  } cases[] = {
      {"", {}, true},
      {"", {"status"}, false},
      {"status", {"status"}, true},
      {"status", {"status", "x"}, false},
      {"status", {"Status"}, false},
      {"open --print", {"open", "--print"}, true},
      {"open --print", {"open"}, false},
      {"new <name>", {"new", "--x"}, true},
      {"new <name>", {"new"}, false},
      {"new <name>", {"new", "a", "b"}, false},
      {"undo [<app>]", {"undo"}, true},
      {"undo [<app>]", {"undo", "a"}, true},
      {"undo [<app>]", {"undo", "a", "b"}, false},
      {"delete [<a>] [<b>]", {"delete", "--yes", "a"}, true},
      {"delete [<a>] [<b>]", {"delete", "--yes", "a", "b"}, false},
      {"domain remove <a> <b> [<c>]", {"domain", "remove", "a"}, false},
      {"domain remove <a> <b> [<c>]", {"domain", "remove", "a", "b", "c"}, true},
      {"publish ...", {"publish"}, true},
      {"publish ...", {"publish", "a", "--new"}, true},
      {"publish ...", {"publis"}, false},
      {"publish undo ...", {"publish", "undone"}, false},
      {"help <topic> ...", {"help"}, false},
      {"help <topic> ...", {"help", "a", "b"}, true},
      {"...", {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fits(c.form, c.words), c.fits) << c.form << " " << ::testing::PrintToString(c.words);
  }
}

TEST(Forms, TheFirstRowThatFitsAndAnswersRuns) {
  struct Seen {
    std::vector<int> tried;
  };
  auto row = [](int id, std::vector<std::string_view> forms, std::optional<int> answer) {
    return Row<Seen>{std::move(forms), [id, answer](Seen& s) {
                       // The id goes in before the answer, so a row that answers nothing is still
                       // seen as tried.
                       s.tried.push_back(id);
                       return answer;
                     }};
  };
  // For "b x", row 2 notes itself and declines, row 3 answers 30 and row 4 isn't reached; for "b
  // y", row 3 doesn't fit, so row 4 answers 40.
  std::vector<Row<Seen>> rows = {
      row(1, {"a"}, 10),
      row(2, {"b ...", "b x"}, std::nullopt),  // fits, leaves the words below
      row(3, {"b x"}, 30),
      row(4, {"b ..."}, 40),
  };
  struct Case {
    std::vector<std::string> words;
    std::optional<int> status;
    std::vector<int> tried;
  } cases[] = {
      {{"a"}, 10, {1}},
      {{"b", "x"}, 30, {2, 3}},  // a row is tried once, however many of its forms fit
      {{"b", "y"}, 40, {2, 4}},
      {{"c"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Seen s;
    EXPECT_EQ(Dispatch(rows, c.words, s), c.status) << ::testing::PrintToString(c.words);
    EXPECT_EQ(s.tried, c.tried) << ::testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace qv::remotes
