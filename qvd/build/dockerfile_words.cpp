#include "qvd/build/dockerfile_words.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace qv::build {

void WordVars::Set(std::string_view name, std::string_view value) {
  for (auto& [k, v] : vars_) {
    if (k == name) {
      v = std::string(value);
      return;
    }
  }
  vars_.emplace_back(std::string(name), std::string(value));
}

const std::string* WordVars::Get(std::string_view name) const {
  for (const auto& [k, v] : vars_) {
    if (k == name) return &v;
  }
  return nullptr;
}

namespace {

bool NameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool MatchOne(std::string_view pattern, size_t p, char c, char escape, size_t& next);

// What one word may grow to: a value comes from a build arg or a file of up
// to a megabyte, and nothing it holds may fill the memory.
constexpr size_t kMaxWordBytes = 1 << 20;
constexpr size_t kCheckEvery = size_t{1} << 14;

using Charger = std::function<base::Status(size_t steps)>;

// A shell pattern split into its items and matched against every end (or
// every start) of a text in one pass: each character costs one pass over
// the items, where trying each length on its own would cost a match per
// length.
class Glob {
 public:
  Glob(std::string_view pattern, char escape) : pattern_(pattern), esc_(escape) {
    for (size_t p = 0; p < pattern.size();) {
      if (pattern[p] == '*') {
        items_.push_back({p, true});
        ++p;
        continue;
      }
      size_t next = p + 1;
      (void)MatchOne(pattern, p, 0, escape, next);  // how far an item reaches doesn't hang on the character
      items_.push_back({p, false});
      p = next;
    }
  }

  // The shortest and the longest k for which the pattern matches
  // text[from, from + k); none when it matches no such text.
  struct Lengths {
    std::optional<size_t> shortest, longest;
  };
  base::Result<Lengths> Ends(std::string_view text, size_t from, const Charger& charge) const {
    const size_t m = items_.size();
    Lengths out;
    auto note = [&out](size_t k) {
      if (!out.shortest) out.shortest = k;
      out.longest = k;
    };
    std::vector<char> cur(m + 1, 0), next(m + 1, 0);
    cur[0] = 1;
    Close(cur);
    if (cur[m]) note(0);
    for (size_t t = from; t < text.size(); ++t) {
      QV_TRY(charge(m + 1));
      std::fill(next.begin(), next.end(), 0);
      for (size_t j = 0; j < m; ++j) {
        if (!cur[j]) continue;
        if (items_[j].star) {
          next[j] = 1;
        } else if (Matches(j, text[t])) {
          next[j + 1] = 1;
        }
      }
      Close(next);
      if (std::find(next.begin(), next.end(), 1) == next.end()) break;  // no longer text can match either
      if (next[m]) note(t - from + 1);
      cur.swap(next);
    }
    return out;
  }

  // The leftmost place at or after from where the pattern matches some
  // text of at least one character, and the longest such match there, as
  // [start, end); none when there is no such place. One pass: each state
  // keeps the leftmost start that reaches it, and the pass ends once no
  // start at or before the best one is left.
  using Span = std::pair<size_t, size_t>;
  base::Result<std::optional<Span>> Find(std::string_view text, size_t from, const Charger& charge) const {
    const size_t m = items_.size();
    constexpr size_t kNone = std::numeric_limits<size_t>::max();
    std::vector<size_t> cur(m + 1, kNone), next(m + 1, kNone);
    auto close = [this, m](std::vector<size_t>& on) {
      for (size_t j = 0; j < m; ++j)
        if (on[j] != kNone && items_[j].star) on[j + 1] = std::min(on[j + 1], on[j]);
    };
    std::optional<Span> best;
    for (size_t t = from; t < text.size(); ++t) {
      QV_TRY(charge(m + 1));
      if (!best) cur[0] = std::min(cur[0], t);
      close(cur);
      std::fill(next.begin(), next.end(), kNone);
      for (size_t j = 0; j < m; ++j) {
        const size_t start = cur[j];
        if (start == kNone) continue;
        if (items_[j].star) {
          next[j] = std::min(next[j], start);
        } else if (Matches(j, text[t])) {
          next[j + 1] = std::min(next[j + 1], start);
        }
      }
      close(next);
      if (const size_t start = next[m]; start != kNone) {
        if (!best || start < best->first || (start == best->first && t + 1 > best->second)) best = Span{start, t + 1};
      }
      bool alive = false;
      for (size_t& start : next) {
        if (best && start > best->first) start = kNone;  // a later start can't win any more
        alive = alive || start != kNone;
      }
      cur.swap(next);
      if (best && !alive) break;
    }
    return best;
  }

  // starts[t]: whether the pattern matches text[t, end).
  base::Status Starts(std::string_view text, std::vector<bool>& starts, const Charger& charge) const {
    const size_t m = items_.size();
    starts.assign(text.size() + 1, false);
    // cur[j]: whether the items from j on match the text from here on.
    std::vector<char> cur(m + 1, 0), next(m + 1, 0);
    cur[m] = 1;
    for (size_t j = m; j-- > 0;) cur[j] = items_[j].star && cur[j + 1];
    starts[text.size()] = cur[0] != 0;
    for (size_t t = text.size(); t-- > 0;) {
      QV_TRY(charge(m + 1));
      next[m] = 0;
      bool alive = false;
      for (size_t j = m; j-- > 0;) {
        next[j] = items_[j].star ? (next[j + 1] || cur[j]) : (cur[j + 1] && Matches(j, text[t]));
        alive = alive || next[j] != 0;
      }
      if (!alive) break;  // no earlier start can match either
      starts[t] = next[0] != 0;
      cur.swap(next);
    }
    return {};
  }

 private:
  struct Item {
    size_t at;
    bool star;
  };
  // A star also matches nothing: being before it is being after it.
  void Close(std::vector<char>& on) const {
    for (size_t j = 0; j < items_.size(); ++j)
      if (on[j] && items_[j].star) on[j + 1] = 1;
  }
  bool Matches(size_t j, char c) const {
    size_t next = 0;
    return MatchOne(pattern_, items_[j].at, c, esc_, next);
  }

  std::string_view pattern_;
  char esc_;
  std::vector<Item> items_;
};

class Expander {
 public:
  Expander(std::string_view s, const WordVars& vars, char escape, MatchBudget& budget)
      : s_(s), vars_(vars), esc_(escape), budget_(budget) {}

  base::Result<ExpandedWord> Run() {
    char stopped = 0;
    QV_ASSIGN(std::string text, Until("", stopped));
    return ExpandedWord{std::move(text), std::move(unset_)};
  }

 private:
  // Expands up to one of the stop characters (consumed; its character is
  // left in stopped) or, with no stops, to the end.
  base::Result<std::string> Until(std::string_view stops, char& stopped) {
    std::string out;
    while (i_ < s_.size()) {
      if (out.size() > kMaxWordBytes) return TooLong();
      char c = s_[i_];
      if (!stops.empty() && stops.find(c) != std::string_view::npos) {
        ++i_;
        stopped = c;
        return out;
      }
      if (c == '\'') {
        size_t close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) {
          return base::New("unexpected end of statement while looking for matching single-quote");
        }
        out.append(s_.substr(i_ + 1, close - i_ - 1));
        i_ = close + 1;
      } else if (c == '"') {
        ++i_;
        QV_TRY(DoubleQuoted(out));
      } else if (c == '$') {
        ++i_;
        QV_TRY(Dollar(out));
      } else if (c == esc_) {
        ++i_;
        if (i_ < s_.size()) out.push_back(s_[i_++]);
      } else {
        out.push_back(c);
        ++i_;
      }
    }
    if (!stops.empty()) return base::New("syntax error: missing '}'");
    if (out.size() > kMaxWordBytes) return TooLong();
    return out;
  }

  static base::Err TooLong() { return base::New("substitution: the word grows longer than 1 MB"); }

  base::Status DoubleQuoted(std::string& out) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c == '$') {
        ++i_;
        QV_TRY(Dollar(out));
      } else if (c == esc_ && i_ + 1 < s_.size() &&
                 (s_[i_ + 1] == '"' || s_[i_ + 1] == '$' || s_[i_ + 1] == esc_)) {
        // Inside double quotes the escape keeps its meaning only before the
        // characters that are special there.
        out.push_back(s_[i_ + 1]);
        i_ += 2;
      } else {
        out.push_back(c);
        ++i_;
      }
    }
    return base::New("unexpected end of statement while looking for matching double-quote");
  }

  const std::string* Lookup(const std::string& name) {
    const std::string* v = vars_.Get(name);
    if (v == nullptr) unset_.insert(name);
    return v;
  }

  std::string Name() {
    size_t start = i_;
    if (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    } else if (i_ < s_.size() && NameStart(s_[i_])) {
      while (i_ < s_.size() && NameChar(s_[i_])) ++i_;
    }
    return std::string(s_.substr(start, i_ - start));
  }

  base::Status Dollar(std::string& out) {
    if (i_ >= s_.size()) {
      out.push_back('$');
      return {};
    }
    char c = s_[i_];
    if (c != '{') {
      std::string name = Name();
      if (name.empty()) {
        out.push_back('$');  // a lone "$" stays as it is
        return {};
      }
      if (const std::string* v = Lookup(name)) out += *v;
      return {};
    }
    ++i_;
    std::string name = Name();
    if (name.empty()) return base::New("bad substitution");
    if (i_ >= s_.size()) return base::New("syntax error: missing '}'");
    c = s_[i_++];
    if (c == '}') {
      if (const std::string* v = Lookup(name)) out += *v;
      return {};
    }
    bool colon = false;
    if (c == ':') {
      if (i_ >= s_.size()) return base::New("syntax error: missing '}'");
      c = s_[i_++];
      colon = true;
      if (c != '-' && c != '+' && c != '?') return base::New(std::string("unsupported modifier (") + c + ") in substitution");
    }
    char stopped = 0;
    switch (c) {
      case '-':
      case '+':
      case '?': {
        QV_ASSIGN(std::string word, Until("}", stopped));
        const std::string* v = Lookup(name);
        bool set = v != nullptr && (!colon || !v->empty());
        if (c == '-') {
          out += set ? *v : word;
        } else if (c == '+') {
          if (set) out += word;
        } else {
          if (!set) return base::New(name + ": " + (word.empty() ? std::string("is not allowed to be unset") : word));
          out += *v;
        }
        return {};
      }
      case '#':
      case '%': {
        bool longest = i_ < s_.size() && s_[i_] == c;
        if (longest) ++i_;
        QV_ASSIGN(std::string pattern, Until("}", stopped));
        const std::string* v = Lookup(name);
        std::string value = v ? *v : std::string();
        QV_ASSIGN(std::string cut, c == '#' ? CutPrefix(value, pattern, longest) : CutSuffix(value, pattern, longest));
        out += cut;
        return {};
      }
      case '/': {
        bool all = i_ < s_.size() && s_[i_] == '/';
        if (all) ++i_;
        QV_ASSIGN(std::string pattern, Until("/}", stopped));
        std::string with;
        if (stopped == '/') {
          QV_ASSIGN(with, Until("}", stopped));
        }
        const std::string* v = Lookup(name);
        QV_ASSIGN(std::string replaced, Replace(v ? *v : std::string(), pattern, with, all));
        out += replaced;
        return {};
      }
      default:
        return base::New(std::string("unsupported modifier (") + c + ") in substitution");
    }
  }

  base::Status Charge(size_t steps) { return budget_.Charge(steps); }

  base::Result<std::string> CutPrefix(const std::string& v, const std::string& pattern, bool longest) {
    QV_ASSIGN(Glob::Lengths n, Glob(pattern, esc_).Ends(v, 0, [this](size_t k) { return Charge(k); }));
    std::optional<size_t> cut = longest ? n.longest : n.shortest;
    return cut ? v.substr(*cut) : v;
  }

  base::Result<std::string> CutSuffix(const std::string& v, const std::string& pattern, bool longest) {
    Glob g(pattern, esc_);
    std::vector<bool> starts;
    QV_TRY(g.Starts(v, starts, [this](size_t n) { return Charge(n); }));
    for (size_t k = 0; k <= v.size(); ++k) {
      size_t n = longest ? v.size() - k : k;
      if (starts[v.size() - n]) return v.substr(0, v.size() - n);
    }
    return v;
  }

  // The longest match at the leftmost place it starts is replaced.
  base::Result<std::string> Replace(const std::string& v, const std::string& pattern, const std::string& with,
                                    bool all) {
    if (pattern.empty()) return v;
    Glob g(pattern, esc_);
    std::string out;
    size_t p = 0;
    while (p < v.size()) {
      QV_ASSIGN(std::optional<Glob::Span> hit, g.Find(v, p, [this](size_t k) { return Charge(k); }));
      if (!hit) break;
      out.append(v, p, hit->first - p);
      out += with;
      if (out.size() > kMaxWordBytes) return TooLong();
      p = hit->second;
      if (!all) break;
    }
    out += v.substr(p);
    return out;
  }

  std::string_view s_;
  size_t i_ = 0;
  const WordVars& vars_;
  char esc_;
  MatchBudget& budget_;
  std::set<std::string> unset_;
};

// Whether the single-character item of pattern at p (?, a bracket set, an
// escaped or a plain character) matches c; next is set past it.
bool MatchOne(std::string_view pattern, size_t p, char c, char escape, size_t& next) {
  char k = pattern[p];
  if (k == '?') {
    next = p + 1;
    return true;
  }
  if (k == '[') {
    size_t q = p + 1;
    bool negate = q < pattern.size() && (pattern[q] == '!' || pattern[q] == '^');
    if (negate) ++q;
    bool found = false;
    bool first = true;
    while (q < pattern.size() && (pattern[q] != ']' || first)) {
      first = false;
      char lo = pattern[q];
      if (q + 2 < pattern.size() && pattern[q + 1] == '-' && pattern[q + 2] != ']') {
        if (lo <= c && c <= pattern[q + 2]) found = true;
        q += 3;
      } else {
        if (lo == c) found = true;
        ++q;
      }
    }
    if (q < pattern.size()) {
      next = q + 1;
      return found != negate;
    }
    // An unclosed "[" is an ordinary character.
  }
  if (k == escape && p + 1 < pattern.size()) {
    next = p + 2;
    return pattern[p + 1] == c;
  }
  next = p + 1;
  return k == c;
}

}  // namespace

base::Status MatchBudget::Charge(size_t steps) {
  if (steps > left_) return base::New("substitution: its patterns cost too much to match");
  left_ -= steps;
  since_check_ += steps;
  if (since_check_ >= kCheckEvery) {
    since_check_ = 0;
    if (ctx_.Done()) return ctx_.Error();
  }
  return {};
}

base::Result<ExpandedWord> ExpandWord(std::string_view word, const WordVars& vars, char escape,
                                      MatchBudget* budget) {
  MatchBudget own(base::Context::Background());
  return Expander(word, vars, escape, budget != nullptr ? *budget : own).Run();
}

bool ShellMatch(std::string_view pattern, std::string_view text, char escape) {
  // One star to go back to is enough: a later star can only match more.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      if (pattern[p] == '*') {
        star = ++p;
        star_t = t;
        continue;
      }
      size_t next = 0;
      if (MatchOne(pattern, p, text[t], escape, next)) {
        p = next;
        ++t;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    p = star;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace qv::build
