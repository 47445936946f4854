// Shell-word expansion of Dockerfile words ($NAME, ${NAME}, ${NAME:-word}
// and the other forms), with quotes and the file's escape character, the
// way a builder expands a FROM name, an ARG default or an ADD source
// before it uses them.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qv::build {

// Variables in the order they were set; setting a name again replaces its
// value in place.
class WordVars {
 public:
  void Set(std::string_view name, std::string_view value);
  // The value, or nullptr when the name is not set.
  const std::string* Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& List() const { return vars_; }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

struct ExpandedWord {
  std::string text;
  // Names looked up that were not set, also those a default stood in for.
  std::set<std::string> unset;
};

// How much pattern matching (the #, % and / forms) expansions may do
// together, one step being one pattern item tried at one character, and the
// context that ends them sooner. One budget serves a whole Dockerfile, so
// no value and no number of words keeps a build's check busy for long.
class MatchBudget {
 public:
  static constexpr size_t kSteps = size_t{1} << 24;
  explicit MatchBudget(const base::Context& ctx, size_t steps = kSteps) : ctx_(ctx), left_(steps) {}
  // An error once the steps run out or the context has ended.
  base::Status Charge(size_t steps);

 private:
  base::Context ctx_;
  size_t left_;
  size_t since_check_ = 0;
};

// Expands one word. Errors: an unclosed quote or "${", an unknown
// modifier, ${NAME:?…} or ${NAME?…} of a name without a value, a word that
// grows past 1 MB, and a budget (a word's own when none is given) that runs
// out or whose context ends.
base::Result<ExpandedWord> ExpandWord(std::string_view word, const WordVars& vars, char escape = '\\',
                                      MatchBudget* budget = nullptr);

// Whether text matches a shell pattern (*, ?, [set], [!set], and escape
// for a literal character).
bool ShellMatch(std::string_view pattern, std::string_view text, char escape = '\\');

}  // namespace qv::build
