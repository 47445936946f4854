/*
 * Turns Dockerfile text into build stages in one forward walk over its instructions.
 * ParseDockerfile reads the directives first, because the escape character they may set decides
 * how Reader joins continued lines. For an instruction that Reader yields, LeadingFlags splits off
 * the flags, CheckFlags holds them against a table, and ReadStep fills a Step from the rest; FROM
 * opens a new Stage instead. A step goes to the stage opened last, or to the global arguments
 * while there is none. The helpers for flags and steps return errors without a line, and
 * ParseDockerfile adds the line; the first error ends the parse.
 */
#include "qvd/build/dockerfile_parse.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "base/text.h"

namespace qv::build {

std::string DockerfileParseError::Message() const {
  if (line > 0) return "dockerfile parse error on line " + std::to_string(line) + ": " + reason;
  return "dockerfile parse error: " + reason;
}

namespace {

base::Err ParseErr(std::string reason, int line) {
  return base::Err::Make<DockerfileParseError>(std::move(reason), line);
}

// A fixed set that doesn't depend on the locale and takes a char of either sign, where
// std::isspace would need a cast first.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text, not a copy, so that text must outlive it. The same
// holds for TrimRight and for the views that Lines returns.
std::string_view TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && Blank(s[i])) ++i;
  return s.substr(i);
}

std::string_view TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && Blank(s[n - 1])) --n;
  return s.substr(0, n);
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper on a negative char is undefined, so bytes above 0x7F go through unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The file's lines without their line ends; a byte-order mark at the very
// start is not part of the first line.
std::vector<std::string_view> Lines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> lines;
  size_t pos = 0;
  // The bound includes text.size(), so an empty text gives one empty line and a final newline
  // gives an extra empty piece: "a\nb\n" splits into "a", "b" and "". The extra piece is dropped
  // after the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Without this, a file with CRLF line ends would fail to match a heredoc's closing name, which
    // is compared with the whole line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!lines.empty() && lines.back().empty() && text.ends_with('\n')) lines.pop_back();
  return lines;
}

// "# name = value" with a name of letters and digits; false for any other
// line.
bool DirectiveLine(std::string_view line, std::string& name, std::string& value) {
  std::string_view s = TrimLeft(line);
  if (!s.starts_with('#')) return false;
  s.remove_prefix(1);
  s = TrimLeft(s);
  size_t n = 0;
  // n is still 0 here, so the first test asks whether anything is left, and it has to come before
  // s[0] is read.
  if (n >= s.size() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  while (n < s.size() && std::isalnum(static_cast<unsigned char>(s[n]))) ++n;
  // name is written before the remaining tests, so it may be set even when the result is false; a
  // caller may use name and value only after true. For "# Escape = `" they become "escape" and
  // "`".
  name = base::Lower(s.substr(0, n));
  s = TrimLeft(s.substr(n));
  // The "=" must follow the name directly or after blanks. "# build the app" stops here, since
  // "the" follows "build", and stays an ordinary comment.
  if (!s.starts_with('=')) return false;
  s = TrimRight(TrimLeft(s.substr(1)));
  if (s.empty()) return false;
  value = std::string(s);
  return true;
}

// Words split at white space outside quotes, quotes and escapes kept: the
// words of ENV and ARG, whose values are expanded later.
std::vector<std::string> Words(std::string_view s, char esc) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  bool in_word = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote == 0 && Blank(c)) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
      in_word = false;
      continue;
    }
    // Set before the quotes are looked at, so that a pair of quotes with nothing between them
    // still counts as a word.
    in_word = true;
    if (c == esc && quote != '\'' && i + 1 < s.size()) {
      word.push_back(c);
      word.push_back(s[++i]);
      continue;
    }
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    }
    word.push_back(c);
  }
  // A quote left open doesn't fail: blanks after it no longer split, and the remaining text ends
  // up in this last word.
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Splits at blanks alone: unlike in Words, quotes and escapes mean nothing here, so "a b" in
// quotes becomes two fields. Empty fields don't occur.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && Blank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !Blank(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

struct Flag {
  std::string name;
  std::string value;
  // Tells "--link", which has no value, from "--link=", whose value is empty; CheckFlags accepts
  // the first and refuses the second.
  bool has_value = false;
};

// The "--name[=value]" words at the start of an instruction's arguments,
// their quotes removed; rest is what follows them.
std::vector<Flag> LeadingFlags(std::string_view args, char esc, std::string_view& rest) {
  std::vector<Flag> flags;
  size_t i = 0;
  for (;;) {
    while (i < args.size() && Blank(args[i])) ++i;
    // At the end of the text substr gives an empty view, which ends the loop as well.
    if (args.substr(i, 2) != "--") break;
    std::string word;
    char quote = 0;
    size_t j = i;
    for (; j < args.size(); ++j) {
      char c = args[j];
      if (quote == 0 && Blank(c)) break;
      // The escape itself is dropped here, unlike in Words, because flag values aren't expanded
      // later and are wanted in their final form.
      if (c == esc && quote != '\'' && j + 1 < args.size()) {
        word.push_back(args[++j]);
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      } else {
        word.push_back(c);
      }
    }
    // Moved on before the test for a bare "--", so that the "--" is consumed and rest begins after
    // it.
    i = j;
    if (word == "--") break;  // the end of the flags
    Flag f;
    std::string_view body = std::string_view(word).substr(2);
    // Splits at the first "=", so later ones stay in the value: "--mount=type=cache" has the name
    // "mount" and the value "type=cache".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      f.name = std::string(body.substr(0, eq));
      f.value = std::string(body.substr(eq + 1));
      f.has_value = true;
    } else {
      f.name = std::string(body);
    }
    flags.push_back(std::move(f));
  }
  while (i < args.size() && Blank(args[i])) ++i;
  rest = args.substr(i);
  return flags;
}

// Decides what CheckFlags accepts: a string flag needs a value and may be given once, a list flag
// needs a value and may be repeated, and a bool flag may stand bare and be repeated.
enum class FlagKind { kString, kBool, kList };

// The flags each instruction takes; the others take none.
const std::map<std::string, std::map<std::string, FlagKind>>& FlagTable() {
  // Built on first use and not deleted, so the reference stays good even while other statics are
  // destroyed at exit.
  static const auto* t = new std::map<std::string, std::map<std::string, FlagKind>>{
      {"from", {{"platform", FlagKind::kString}}},
      {"run", {{"mount", FlagKind::kList}, {"network", FlagKind::kString}, {"security", FlagKind::kString}}},
      {"copy",
       {{"from", FlagKind::kString},
        {"chown", FlagKind::kString},
        {"chmod", FlagKind::kString},
        {"link", FlagKind::kBool},
        {"parents", FlagKind::kBool},
        {"exclude", FlagKind::kList}}},
      {"add",
       {{"chown", FlagKind::kString},
        {"chmod", FlagKind::kString},
        {"link", FlagKind::kBool},
        {"keep-git-dir", FlagKind::kBool},
        {"checksum", FlagKind::kString},
        {"unpack", FlagKind::kBool},
        {"exclude", FlagKind::kList}}},
      {"healthcheck",
       {{"interval", FlagKind::kString},
        {"timeout", FlagKind::kString},
        {"start-period", FlagKind::kString},
        {"start-interval", FlagKind::kString},
        {"retries", FlagKind::kString}}},
  };
  return *t;
}

// The flags checked against the instruction's table: the value of each
// string flag, every value of a list flag, "true"/"false" of a bool.
base::Result<std::map<std::string, std::vector<std::string>>> CheckFlags(const std::string& command,
                                                                         const std::vector<Flag>& flags) {
  std::map<std::string, std::vector<std::string>> out;
  static const std::map<std::string, FlagKind> kNone;
  auto it = FlagTable().find(command);
  // Both branches are const maps that outlive the call, so this binds a reference and copies
  // nothing. An instruction without a table entry gets the empty map, and any flag on it is
  // unknown.
  const auto& allowed = it == FlagTable().end() ? kNone : it->second;
  for (const Flag& f : flags) {
    auto a = allowed.find(f.name);
    // Flag names are compared as written, so "--From" is unknown although instruction words may be
    // in any case.
    if (a == allowed.end()) return base::New("unknown flag: " + f.name);
    switch (a->second) {
      case FlagKind::kString:
        if (!f.has_value) return base::New("missing a value on flag: " + f.name);
        if (out.contains(f.name)) return base::New("duplicate flag specified: " + f.name);
        out[f.name].push_back(f.value);
        break;
      case FlagKind::kList:
        if (!f.has_value) return base::New("missing a value on flag: " + f.name);
        out[f.name].push_back(f.value);
        break;
      case FlagKind::kBool: {
        std::string v = f.has_value ? base::Lower(f.value) : "true";
        if (v != "true" && v != "false") {
          return base::New("expecting boolean value for flag " + f.name + ", not: " + f.value);
        }
        // Assigned rather than appended, so the last one counts: "--link --link=false" leaves
        // "false".
        out[f.name] = {v};
        break;
      }
    }
  }
  return out;
}

// An absent flag and one with an empty value give the same empty string; ReadStep takes both as
// not given.
std::string FlagValue(const std::map<std::string, std::vector<std::string>>& flags, const std::string& name) {
  auto it = flags.find(name);
  return it == flags.end() || it->second.empty() ? std::string() : it->second.front();
}

// The fields of one --mount value: comma-separated, each "key=value" or a
// bare key, a field in double quotes kept whole.
base::Result<Mount> ParseMount(std::string_view value) {
  static const std::set<std::string> kKeys = {"type", "from",     "source",      "src",  "target", "dst",
                                              "destination", "readonly", "ro", "rw",   "readwrite", "id",
                                              "sharing",     "mode",     "uid", "gid", "required",  "size",
                                              "env"};
  static const std::set<std::string> kTypes = {"bind", "cache", "tmpfs", "secret", "ssh"};
  Mount m;
  m.type = "bind";
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.push_back(std::move(field));
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  // The last field has no comma after it, so it is added here. An empty value or a trailing comma
  // yields an empty field, which the next loop skips.
  fields.push_back(std::move(field));
  for (const std::string& f : fields) {
    if (f.empty()) continue;
    size_t eq = f.find('=');
    // For a bare key such as "ro", eq is npos and substr takes the whole field as the key.
    std::string key = base::Lower(f.substr(0, eq));
    std::string val = eq == std::string::npos ? std::string() : f.substr(eq + 1);
    // All keys are checked, but just type and from are kept, and a later one replaces an earlier
    // one. "type=cache,from=base,ro" gives type "cache" and from "base".
    if (!kKeys.contains(key)) return base::New("unexpected key '" + key + "' in '" + f + "'");
    if (key == "type") {
      if (!kTypes.contains(base::Lower(val))) return base::New("unsupported mount type " + base::Quote(val));
      m.type = base::Lower(val);
    } else if (key == "from") {
      m.from = val;
    }
  }
  return m;
}

// The name must already be in lower case, as the caller makes it. Because the first character must
// be a letter, a name can't be read as a stage number: "1" and "2nd" are refused.
bool ValidStageName(std::string_view name) {
  if (name.empty() || !(name[0] >= 'a' && name[0] <= 'z')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

// The heredoc a word opens ("<<EOF", "<<-EOF", "<<'EOF'"), if any.
struct Heredoc {
  std::string name;
  // Set by "<<-": tabs at the start of a line are then ignored when looking for the closing name.
  bool chomp = false;
};

std::optional<Heredoc> HeredocOf(std::string_view word) {
  // Three "<" are a here-string, which has no body on the lines that follow.
  if (!word.starts_with("<<") || word.starts_with("<<<")) return std::nullopt;
  word.remove_prefix(2);
  Heredoc h;
  if (word.starts_with('-')) {
    h.chomp = true;
    word.remove_prefix(1);
  }
  word = TrimLeft(word);
  std::string name;
  for (char c : word) {
    // Words and Fields leave the quotes in place, while the closing line carries the bare name, so
    // <<-"EOF" gives the name EOF with chomp set.
    if (c == '"' || c == '\'') continue;
    if (c == '<') return std::nullopt;
    name.push_back(c);
  }
  if (name.empty()) return std::nullopt;
  h.name = std::move(name);
  return h;
}

// An instruction's source paths and destination: a JSON array of texts,
// or words at white space.
std::vector<std::string> PathArgs(std::string_view rest, bool& json) {
  json = false;
  std::string_view t = TrimRight(rest);
  if (t.starts_with('[')) {
    // Parsing without exceptions returns a discarded value on bad JSON, which is not an array, so
    // a path that merely begins with "[" falls through to the split at blanks.
    nlohmann::json doc = nlohmann::json::parse(t, nullptr, false);
    if (doc.is_array() && std::all_of(doc.begin(), doc.end(), [](const nlohmann::json& e) { return e.is_string(); })) {
      // Tells the caller that the elements are literal paths, so that none of them is taken for a
      // heredoc.
      json = true;
      std::vector<std::string> out;
      for (const auto& e : doc) out.push_back(e.get<std::string>());
      return out;
    }
  }
  return Fields(rest);
}

// Names are in lower case, matching RawInstruction::command. A new instruction goes in here, and
// also in FlagTable if it takes flags and in ReadStep if its arguments are needed.
const std::set<std::string>& Commands() {
  static const auto* c = new std::set<std::string>{
      "add",   "arg",        "cmd",  "copy",  "entrypoint", "env",     "expose", "from",    "healthcheck",
      "label", "maintainer", "onbuild", "run", "shell",      "stopsignal", "user", "volume", "workdir"};
  return *c;
}

struct RawInstruction {
  std::string command;  // lower case
  std::string word;     // as written
  std::string args;     // the rest of the joined line
  int line = 0;
};

// Walks forward once. It keeps views into the text and copies none of it up front, so the text
// must outlive the Reader.
class Reader {
 public:
  Reader(std::string_view text, char esc) : lines_(Lines(text)), esc_(esc) {}

  // The next instruction, or nullopt at the end of the file.
  base::Result<std::optional<RawInstruction>> Next() {
    while (i_ < lines_.size()) {
      std::string_view first = TrimLeft(lines_[i_]);
      // Parser directives begin with "#" too, so they are passed over here; ReadDirectives has
      // dealt with them beforehand.
      if (first.empty() || first.starts_with('#')) {
        ++i_;
        continue;
      }
      RawInstruction in;
      // i_ counts from 0 and line numbers from 1. Taken before the continuation lines are
      // consumed, so errors point to where the instruction starts.
      in.line = static_cast<int>(i_) + 1;
      ++i_;
      std::string text;
      bool more = Continues(first, text);
      // A continuation on the last line of the file is no error: the instruction ends with what
      // has been gathered.
      while (more && i_ < lines_.size()) {
        std::string_view l = lines_[i_++];
        // The trimmed view serves the test alone. The line is appended with its indentation, which
        // keeps words apart when the escape directly follows a word.
        std::string_view t = TrimLeft(l);
        // Comments and blank lines inside a continued instruction are not
        // part of it.
        if (t.empty() || t.starts_with('#')) continue;
        more = Continues(l, text);
      }
      std::string_view joined = TrimLeft(text);
      size_t sp = 0;
      while (sp < joined.size() && !Blank(joined[sp])) ++sp;
      in.word = std::string(joined.substr(0, sp));
      in.command = base::Lower(in.word);
      in.args = std::string(TrimLeft(joined.substr(sp)));
      // Must happen before the next call, or the lines of a heredoc's body would be read as
      // instructions.
      if (in.command == "run" || in.command == "copy" || in.command == "add") QV_TRY(SkipHeredocs(in));
      return std::optional<RawInstruction>(std::move(in));
    }
    return std::optional<RawInstruction>();
  }

 private:
  // Appends the line without a final escape character (and the blanks after
  // it); true when that escape continues the instruction on the next line.
  bool Continues(std::string_view line, std::string& text) const {
    std::string_view t = line;
    // Blanks after the escape are ignored, so a stray space at the end of a line doesn't cut the
    // instruction short. If there is no escape, the line is appended whole, blanks included.
    size_t n = t.size();
    while (n > 0 && (t[n - 1] == ' ' || t[n - 1] == '\t')) --n;
    if (n > 0 && t[n - 1] == esc_) {
      text.append(t.substr(0, n - 1));
      return true;
    }
    text.append(t);
    return false;
  }

  // The bodies of the heredocs the instruction opens follow it, each up to
  // its name alone on a line.
  base::Status SkipHeredocs(const RawInstruction& in) {
    std::string_view rest;
    (void)LeadingFlags(in.args, esc_, rest);
    // Bodies are consumed in the order the words open them: for "COPY <<a <<b /x/" the lines up to
    // "a" come first, then those up to "b".
    for (const std::string& w : Words(rest, esc_)) {
      auto h = HeredocOf(w);
      if (!h) continue;
      bool closed = false;
      while (i_ < lines_.size()) {
        std::string_view l = lines_[i_++];
        if (h->chomp) {
          while (l.starts_with('\t')) l.remove_prefix(1);
        }
        if (l == h->name) {
          closed = true;
          break;
        }
      }
      // Reports the line of the instruction that opened the heredoc, since the search has run to
      // the end of the file by now.
      if (!closed) return ParseErr("unterminated heredoc", in.line);
    }
    return {};
  }

  std::vector<std::string_view> lines_;
  char esc_;
  // The next line not yet read, shared by Next and SkipHeredocs: whatever either of them consumes
  // is gone for the other.
  size_t i_ = 0;
};

// Expects flags that have passed CheckFlags and a rest that starts at the first argument.
base::Result<Step> ReadStep(const RawInstruction& in, char esc, const std::map<std::string, std::vector<std::string>>& flags,
                            std::string_view rest) {
  Step s;
  s.command = in.command;
  s.line = in.line;
  const std::string& c = in.command;
  if (c == "arg") {
    auto words = Words(rest, esc);
    if (words.empty()) return base::New("ARG requires at least one argument");
    for (std::string& w : words) {
      ArgDef a;
      // "A=" gets an empty value while "A" gets none, which is why the value is optional.
      if (size_t eq = w.find('='); eq != std::string::npos) {
        a.name = w.substr(0, eq);
        a.value = w.substr(eq + 1);
      } else {
        a.name = w;
      }
      if (a.name.empty()) return base::New("ARG names can not be blank");
      s.args.push_back(std::move(a));
    }
  } else if (c == "env") {
    auto words = Words(rest, esc);
    if (words.empty()) return base::New("ENV must have two arguments");
    // The first word alone chooses the form: "ENV A b=c" sets A to "b=c", whereas in "ENV A=1 B"
    // the word B is an error.
    if (words[0].find('=') == std::string::npos) {
      // The older form: a name, white space, and the rest of the line.
      size_t sp = 0;
      while (sp < rest.size() && !Blank(rest[sp])) ++sp;
      // Taken from rest instead of the split words, so the blanks inside the value survive: "ENV P
      // x  y" gives "x  y".
      std::string_view value = TrimRight(TrimLeft(rest.substr(sp)));
      if (value.empty()) return base::New("ENV must have two arguments");
      s.env.emplace_back(std::string(rest.substr(0, sp)), std::string(value));
    } else {
      for (const std::string& w : words) {
        size_t eq = w.find('=');
        if (eq == std::string::npos) {
          return base::New("Syntax error - can't find = in " + base::Quote(w) + ". Must be of the form: name=value");
        }
        if (eq == 0) return base::New("ENV names can not be blank");
        s.env.emplace_back(w.substr(0, eq), w.substr(eq + 1));
      }
    }
  } else if (c == "add" || c == "copy") {
    bool json = false;
    auto paths = PathArgs(rest, json);
    if (paths.size() < 2) {
      return base::New(Upper(c) + " requires at least two arguments, but only one was provided. Destination could not be determined.");
    }
    // The last path is the destination, which isn't kept. The size check above guarantees that a
    // source is left.
    paths.pop_back();
    for (std::string& p : paths) {
      if (!json && HeredocOf(p)) continue;  // its content is in the file
      s.sources.push_back(std::move(p));
    }
    // Stays empty for ADD, because FlagTable allows "from" on COPY alone.
    s.from = FlagValue(flags, "from");
  } else if (c == "run") {
    s.network = FlagValue(flags, "network");
    if (!s.network.empty() && s.network != "default" && s.network != "none" && s.network != "host") {
      return base::New("unsupported network mode " + base::Quote(s.network));
    }
    s.security = FlagValue(flags, "security");
    if (!s.security.empty() && s.security != "sandbox" && s.security != "insecure") {
      return base::New("unsupported security mode " + base::Quote(s.security));
    }
    if (auto it = flags.find("mount"); it != flags.end()) {
      for (const std::string& v : it->second) {
        QV_ASSIGN(Mount m, ParseMount(v));
        s.mounts.push_back(std::move(m));
      }
    }
  } else if (c == "onbuild") {
    auto words = Fields(rest);
    if (words.empty()) return base::New("ONBUILD requires at least one argument");
    std::string trigger = base::Lower(words[0]);
    if (trigger == "onbuild" || trigger == "from" || trigger == "maintainer") {
      return base::New(Upper(trigger) + " isn't allowed as an ONBUILD trigger");
    }
  }
  // Instructions without a branch above, such as CMD or LABEL, come out with just their command
  // and line.
  return s;
}

}  // namespace

Directives ReadDirectives(std::string_view text) {
  Directives d;
  auto lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string name, value;
    // A blank line ends the directives as well, so "# escape=`" below one is an ordinary comment.
    if (!DirectiveLine(lines[i], name, value)) break;
    std::optional<Directive>* slot = name == "syntax" ? &d.syntax
                                     : name == "escape" ? &d.escape
                                     : name == "check"  ? &d.check
                                                        : nullptr;
    if (slot == nullptr) break;  // an unknown directive is a comment, and ends them
    int line = static_cast<int>(i) + 1;
    // The first value stays in its slot; the problem is recorded beside it instead of being
    // returned, so a caller can still see the directives read so far.
    if (slot->has_value()) {
      d.problem = ParseErr("only one " + name + " parser directive can be used", line);
      break;
    }
    // Allows exactly one character, which ParseDockerfile relies on when it takes the first
    // character of the value.
    if (name == "escape" && value != "\\" && value != "`") {
      d.problem = ParseErr("invalid escape token '" + value + "' does not match ` or \\", line);
      break;
    }
    *slot = Directive{value, line};
  }
  return d;
}

base::Result<ParsedDockerfile> ParseDockerfile(std::string_view text) {
  ParsedDockerfile out;
  out.directives = ReadDirectives(text);
  // Checked before any instruction is read, since the escape character isn't settled while a
  // directive is in error.
  if (out.directives.problem) return out.directives.problem;
  if (out.directives.escape) out.escape = out.directives.escape->value[0];
  Reader reader(text, out.escape);
  bool any = false;
  for (;;) {
    QV_ASSIGN(std::optional<RawInstruction> in, reader.Next());
    if (!in) break;
    any = true;
    // Gives a helper's error the line of the current instruction. Errors from Reader already carry
    // one and don't pass through here.
    auto fail = [&](const base::Err& e) { return ParseErr(e.Message(), in->line); };
    // Comes before the flag check, so that a misspelt instruction is reported as such and not as
    // an unknown flag.
    if (!Commands().contains(in->command)) return ParseErr("unknown instruction: " + Upper(in->word), in->line);
    std::string_view rest;
    std::vector<Flag> raw = LeadingFlags(in->args, out.escape, rest);
    auto flags = CheckFlags(in->command, raw);
    if (!flags) return fail(flags.error());
    if (in->command == "from") {
      auto words = Fields(rest);
      Stage st;
      st.line = in->line;
      if (words.size() == 3 && base::Lower(words[1]) == "as") {
        // Lower case makes "AS Build" and "AS build" the same name; the error below still quotes
        // the name as written.
        st.name = base::Lower(words[2]);
        if (!ValidStageName(st.name)) {
          return ParseErr("invalid name for build stage: " + base::Quote(words[2]) +
                              ", name can't start with a number or contain symbols",
                          in->line);
        }
      } else if (words.size() != 1) {
        // Also catches FROM without arguments and three words whose middle one isn't "as", so
        // words[0] exists below.
        return ParseErr("FROM requires either one or three arguments", in->line);
      }
      st.base = words[0];
      out.stages.push_back(std::move(st));
      continue;
    }
    auto step = ReadStep(*in, out.escape, *flags, rest);
    if (!step) return fail(step.error());
    // Tested after the step is read, so a malformed instruction ahead of the first FROM is
    // reported for its own mistake first.
    if (out.stages.empty()) {
      if (in->command != "arg") return ParseErr("no build stage in current context", in->line);
      out.global_args.push_back(std::move(*step));
    } else {
      out.stages.back().steps.push_back(std::move(*step));
    }
  }
  // Text with nothing but comments and blank lines ends here. A file holding just ARG instructions
  // passes and returns no stages, so a caller can't count on there being one.
  if (!any) return ParseErr("file with no instructions", 0);
  return out;
}

}  // namespace qv::build
