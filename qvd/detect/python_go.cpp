// Python and Go projects become image plans whose Dockerfile is generated;
// what matters here is finding a start command without running anything.

#include <algorithm>

#include <re2/re2.h>

#include <unicode/uchar.h>

#include "base/text.h"
#include "qvd/detect/internal.h"

namespace qv::detect::internal {
namespace {

// GoMains counts entries and opened files over both of its walks together, so these caps bound the
// whole search.
constexpr size_t kGoMaxEntries = 20000;
constexpr size_t kGoMaxFiles = 2000;
// Bytes read from the start of each Go file. A package clause that begins beyond them isn't seen.
constexpr uint64_t kGoHead = 65536;

// The views point into text. A carriage return stays at the end of its line, and a final newline
// yields one more, empty line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

// Takes the longest leading name that starts and ends with a letter or digit: `Flask[async]==3`
// gives Flask. The end isn't anchored, so callers must check for themselves what follows.
const RE2& ReqName() {
  static const RE2 re("^([A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?)");
  return re;
}

std::string LeadingReq(std::string_view s) {
  std::string m;
  if (RE2::PartialMatch(s, ReqName(), &m) && !m.empty()) return NormName(m);
  return "";
}

// Matches at the very start of a line, so an app set inside a function doesn't count. `app =
// Flask()`, `app: Flask = make()` and `def app(` do; `app == x` doesn't, as the = may not be
// followed by another.
bool DefinesApp(std::string_view text) {
  static const RE2 re(
      "^(?:app[ \\t]*(?::[^=\\n]*)?=(?:[^=]|$)|(?:def|async[ \\t]+def)[ \\t]+app[ \\t]*\\(|class[ \\t]+app\\b)");
  for (std::string_view line : SplitLines(text))
    if (RE2::PartialMatch(line, re)) return true;
  return false;
}

base::Err Refuse(std::string reason) { return base::Err::Make<UnsupportedError>(std::move(reason)); }

bool EndsWith(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

// The lines pip reads from a requirements file: comments gone (a "#" at
// the start or after white space), lines ended by a backslash joined.
std::vector<std::string> RequirementLines(std::string_view text) {
  std::vector<std::string> out;
  std::string joined;
  for (std::string_view line : SplitLines(text)) {
    if (!line.empty() && line.back() == '\\') {
      joined.append(line.substr(0, line.size() - 1));
      continue;
    }
    joined.append(line);
    for (size_t i = 0; i < joined.size(); ++i) {
      // A # inside a word stays, so the fragment of a URL isn't taken for a comment.
      if (joined[i] == '#' && (i == 0 || joined[i - 1] == ' ' || joined[i - 1] == '\t')) {
        joined.resize(i);
        break;
      }
    }
    if (std::string t = base::TrimSpace(joined); !t.empty()) out.push_back(std::move(t));
    joined.clear();
  }
  return out;
}

// Whether pip needs nothing beside the requirements file to install it:
// no other requirement or constraint file, no local index, no editable or
// local project, archive or file URL. Options it doesn't know of count as
// needing the rest of the source.
bool RequirementsStandAlone(std::string_view text) {
  // These options name an index or steer the choice of packages and read no file from the project.
  // Others, such as -r, -c and -e, make the answer false.
  static const std::vector<std::string_view> kOptions = {
      "-i", "--index-url", "--extra-index-url", "--trusted-host", "--pre", "--prefer-binary", "--only-binary",
      "--no-binary", "--hash"};
  for (const std::string& line : RequirementLines(text)) {
    // An option may follow a requirement on its line too.
    for (size_t at = line.find('-'); at != std::string::npos; at = line.find('-', at + 1)) {
      // The dash must begin a word, so the one in my-pkg is no option.
      if (at > 0 && line[at - 1] != ' ' && line[at - 1] != '\t') continue;
      // For `flask --hash=sha256:ab`, at is 6, word is `--hash=sha256:ab` and opt is `--hash`.
      std::string_view word = std::string_view(line).substr(at, line.find_first_of(" \t", at) - at);
      std::string_view opt = word.substr(0, word.find('='));
      if (std::find(kOptions.begin(), kOptions.end(), opt) == kOptions.end()) return false;
    }
    if (line[0] == '-') continue;
    // Catches a name followed by a file URL, which the name test below would let through because
    // of its @ or space.
    if (base::Lower(line).find("file:") != std::string::npos) return false;
    std::string name;
    if (!RE2::PartialMatch(line, ReqName(), &name) || name.empty()) return false;
    // What follows a name is a version, extras, marker or URL; anything
    // else (a "/" or ":") makes it a path or a URL of its own.
    if (name.size() < line.size() && std::string_view(" \t[;=<>!~@(,").find(line[name.size()]) == std::string::npos)
      return false;
    // An archive such as pkg-1.0.whl matches the name pattern as a whole, so only its ending shows
    // that it is a local file.
    const std::string lower = base::Lower(name);
    for (std::string_view ext : {".whl", ".zip", ".tar", ".tgz", ".tar.gz", ".tbz", ".tar.bz2", ".txz", ".tar.xz"})
      if (EndsWith(lower, ext)) return false;
  }
  return true;
}

// go.mod and go.sum are all the module download reads when the module
// needs others and takes none from its own folder: a local replace or a
// workspace needs the rest of the source, and a module that needs no
// other has nothing to download.
std::vector<std::string> GoManifests(const safefs::Tree& t) {
  // A link is there too, wherever it points.
  auto there = [&t](std::string_view rel) { return t.IsRegular(rel) || t.Readlink(rel).has_value(); };
  // With a vendor folder the modules come with the source, and GoPlan builds with -mod=vendor, so
  // there is no download to keep in a layer.
  if (t.IsRegular("vendor/modules.txt") || there("go.work")) return {};
  auto mod = t.ReadRegular("go.mod", kFileCap);
  if (!mod) return {};
  static const RE2 require(R"((?m)^\s*require\b)");
  // A replacement that starts with . or / is a folder, as in `=> ../lib`; a module path such as
  // `=> example.com/lib v1` doesn't match.
  static const RE2 local(R"(=>\s*[./])");
  std::string text;
  // Comments go first, so that a replace or require that is commented out doesn't count.
  for (std::string_view line : SplitLines(*mod)) {
    text.append(line.substr(0, line.find("//")));
    text += '\n';
  }
  if (!RE2::PartialMatch(text, require) || RE2::PartialMatch(text, local)) return {};
  if (t.IsRegular("go.sum")) return {"go.mod", "go.sum"};
  // A go.sum that exists but isn't a regular file, such as a link, means no separate layer. Only
  // when there is none at all is go.mod enough by itself.
  return there("go.sum") ? std::vector<std::string>{} : std::vector<std::string>{"go.mod"};
}

}  // namespace

// A run of separators becomes one dash, so Zope.Interface__x gives zope-interface-x. PythonPlan
// relies on this to find gunicorn however it is spelled.
std::string NormName(std::string_view name) {
  std::string out;
  bool sep = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (!sep) out += '-';
      sep = true;
      continue;
    }
    sep = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Gives names only, with duplicates kept. Cutting at any # does no harm here, since the name
// stands before it. Option lines are skipped, so packages pulled in by -r aren't listed.
std::vector<std::string> Requirements(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : SplitLines(text)) {
    line = line.substr(0, line.find('#'));
    std::string t = base::TrimSpace(line);
    if (t.empty() || t[0] == '-') continue;
    if (std::string n = LeadingReq(t); !n.empty()) out.push_back(std::move(n));
  }
  return out;
}

// Scans line by line and is no full TOML reader. It collects the names in the project table's
// dependencies array and the keys of tool.poetry.dependencies. Two things carry over between
// lines: the current table and whether the array is still open.
std::vector<std::string> PyprojectDeps(std::string_view text) {
  static const RE2 quoted("(\"[^\"]*\"|'[^']*')");
  std::vector<std::string> out;
  std::string table;
  bool open = false;
  for (std::string_view raw : SplitLines(text)) {
    std::string line = base::TrimSpace(raw);
    // An open array is handled before table headers, so a line inside it that begins with [ can't
    // change the table.
    if (open || (table == "project" && line.rfind("dependencies", 0) == 0)) {
      std::string rest;
      if (!open) {
        size_t eq = line.find('=');
        // The prefix test above also lets longer keys through, so the whole key is compared here.
        if (eq == std::string::npos || base::TrimSpace(std::string_view(line).substr(0, eq)) != "dependencies")
          continue;
        std::string after = base::TrimSpace(std::string_view(line).substr(eq + 1));
        if (after.empty() || after[0] != '[') continue;
        rest = after.substr(1);
      } else {
        rest = line;
      }
      // in and q are views into rest, and the offset computed below depends on that, so rest must
      // not change during the loop.
      re2::StringPiece in(rest), q;
      std::string stripped;
      size_t last = 0;
      while (RE2::FindAndConsume(&in, quoted, &q)) {
        std::string inner(q.substr(1, q.size() - 2));
        if (std::string n = LeadingReq(base::TrimSpace(inner)); !n.empty()) out.push_back(std::move(n));
        size_t at = static_cast<size_t>(q.data() - rest.data());
        stripped += rest.substr(last, at - last);
        last = at + q.size();
      }
      stripped += rest.substr(last);
      // Only a ] outside quotes closes the array, hence the copy without quoted parts. For `"a",
      // "b]"]` that copy is `, ]`, so the array ends here; for `"flask[async]",` it is a lone
      // comma and the array stays open.
      open = stripped.find(']') == std::string::npos;
      continue;
    }
    if (!line.empty() && line[0] == '[') {
      std::string_view t = line;
      if (t.substr(0, 2) == "[[" && EndsWith(t, "]]")) t = t.substr(2, t.size() - 4);
      else {
        while (!t.empty() && t.front() == '[') t.remove_prefix(1);
        while (!t.empty() && t.back() == ']') t.remove_suffix(1);
      }
      table = base::TrimSpace(t);
      continue;
    }
    // Each key in this table is a package, so python itself is listed when it is there. That
    // doesn't matter to PythonPlan, which looks only for gunicorn.
    if (table == "tool.poetry.dependencies") {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = base::TrimSpace(std::string_view(line).substr(0, eq));
      std::erase(key, '"');
      std::erase(key, '\'');
      if (std::string n = LeadingReq(key); !n.empty()) out.push_back(std::move(n));
    }
  }
  return out;
}

// requirements.txt takes precedence over pyproject.toml. The start command comes from the
// Procfile's web line, then from gunicorn with a module that defines app, then from app.py or
// main.py; failing all of these, the result is a StartError.
base::Result<Plan> PythonPlan(const safefs::Tree& t) {
  Plan p;
  p.kind = kImage;
  p.framework = "python";
  p.output = ".";
  std::vector<std::string> deps;
  if (t.IsRegular("requirements.txt")) {
    auto text = t.ReadRegular("requirements.txt", kFileCap);
    if (!text) return Refuse("requirements.txt is not a regular file under 1 MB");
    p.install = {"pip", "install", "--no-cache-dir", "-r", "requirements.txt"};
    if (RequirementsStandAlone(*text)) p.manifests = {"requirements.txt"};
    deps = Requirements(*text);
  } else {
    auto text = t.ReadRegular("pyproject.toml", kFileCap);
    if (!text) return Refuse("pyproject.toml is not a regular file under 1 MB");
    // Installing . builds the project itself, which needs the whole source, so manifests stays
    // empty on this path.
    p.install = {"pip", "install", "--no-cache-dir", "."};
    deps = PyprojectDeps(*text);
  }
  if (std::string web = ProcfileWeb(t); !web.empty()) {
    // Run through sh so that variables such as $PORT are expanded when the app starts.
    p.start = {"sh", "-c", web};
    return p;
  }
  if (std::find(deps.begin(), deps.end(), "gunicorn") != deps.end()) {
    for (const char* mod : {"app", "main"}) {
      auto text = t.ReadRegular(std::string(mod) + ".py", kFileCap);
      if (text && DefinesApp(*text)) {
        p.start = {"sh", "-c", std::string("gunicorn ") + mod + ":app --bind 0.0.0.0:$PORT"};
        return p;
      }
    }
  }
  for (const char* f : {"app.py", "main.py"}) {
    if (t.IsRegular(f)) {
      p.start = {"python", f};
      return p;
    }
  }
  return base::Err::Make<StartError>("python");
}

// A single main package is used wherever it is, and one in the root wins over others. With cmd/a
// and cmd/b and none in the root the choice is open, so both are handed back in the error.
base::Result<Plan> GoPlan(const safefs::Tree& t) {
  std::vector<std::string> mains = GoMains(t);
  if (mains.size() == 1 || (mains.size() > 1 && mains[0] == ".")) {
    Plan p;
    p.kind = kImage;
    // Moved in whole: GCC 12 at -O3 takes a short literal copied into a
    // fresh record's string for a read of uninitialised bytes.
    p.framework = std::string("go");
    p.output = ".";
    p.build = {"go", "build", "-trimpath", "-buildvcs=false"};
    if (t.IsRegular("vendor/modules.txt")) p.build.push_back("-mod=vendor");
    p.build.push_back("-o");
    p.build.push_back("/server");
    // The ./ makes go take the argument as a folder; a bare cmd/web would be read as an import
    // path.
    p.build.push_back(mains[0] == "." ? "." : "./" + mains[0]);
    p.start = {"/server"};
    p.manifests = GoManifests(t);
    return p;
  }
  return base::Err::Make<StartError>("go", std::move(mains));
}

// Lists the folders that hold a main package. The root is walked first, so "." is in front when
// present, which GoPlan tests. A walk error or a cap ends that walk, and the folders found so far
// are still returned.
std::vector<std::string> GoMains(const safefs::Tree& t) {
  std::vector<std::string> mains;
  size_t visited = 0, opened = 0;
  const base::Err stop = base::New("detect: stop walk");

  auto candidate = [&](const std::string& rel, const safefs::Entry& e) {
    const std::string& name = e.name;
    if (!e.IsRegular() || !EndsWith(name, ".go") || EndsWith(name, "_test.go")) return;
    // The go tool ignores files with these first characters too.
    if (name[0] == '.' || name[0] == '_') return;
    size_t slash = rel.rfind('/');
    std::string dir = slash == std::string::npos ? "." : rel.substr(0, slash);
    // One main file settles a folder, so its other files aren't opened and don't use up the cap.
    if (std::find(mains.begin(), mains.end(), dir) != mains.end()) return;
    if (++opened > kGoMaxFiles) return;
    auto f = t.OpenRegular(rel);
    if (!f) return;
    std::string head(kGoHead, '\0');
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until the buffer is full or the
    // file ends. An interrupted read is tried again; another error drops the file.
    while (got < head.size()) {
      ssize_t n = ::read(f->Fd(), head.data() + got, head.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    head.resize(got);
    if (GoPackageMain(head)) mains.push_back(dir);
  };

  auto walk = [&](bool top) {
    (void)t.Walk([&](const std::string& rel, const safefs::Entry& e, const base::Err& err) -> base::Status {
      ++visited;
      if (err || visited > kGoMaxEntries || opened > kGoMaxFiles) return stop;
      if (rel == ".") return base::Ok();
      bool direct = rel.find('/') == std::string::npos;
      if (e.IsDir()) {
        if (top) return safefs::SkipDir();
        const std::string& n = e.name;
        // Four slashes mean a fifth level: a/b/c/d is entered and a/b/c/d/e is not.
        if (n == "vendor" || n == "testdata" || n == "node_modules" || n[0] == '.' || n[0] == '_' ||
            std::count(rel.begin(), rel.end(), '/') >= 4)
          return safefs::SkipDir();
        return base::Ok();
      }
      // The first walk takes only files in the root and the second only those below it, so none is
      // opened twice.
      if (top == direct) candidate(rel, e);
      return base::Ok();
    });
  };
  walk(true);
  walk(false);
  return mains;
}

// Reads Go source up to its package clause: white space, comments, the
// keyword and the name, by the language's lexical rules.
bool GoPackageMain(std::string_view src) {
  size_t i = 0;
  if (src.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  std::vector<std::string_view> comments;
  // Moves i past white space and comments. With stop_at_newline it returns 1 at the first line
  // end, which is how the end of the package clause is found; 0 means that no newline was met.
  // keep stores the comments for the build constraint test.
  auto skip = [&](bool keep, bool stop_at_newline) -> int {
    // Returns -1 on a malformed comment, 1 when a newline was crossed.
    int newline = 0;
    while (i < src.size()) {
      char c = src[i];
      if (c == '\n') {
        if (stop_at_newline) return 1;
        newline = 1;
        ++i;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
      } else if (src.substr(i, 2) == "//") {
        size_t e = src.find('\n', i);
        if (e == std::string_view::npos) e = src.size();
        if (keep) comments.push_back(src.substr(i, e - i));
        i = e;
        // A line comment runs to the line end, so it ends the clause as well.
        if (stop_at_newline) return 1;
      } else if (src.substr(i, 2) == "/*") {
        size_t e = src.find("*/", i + 2);
        if (e == std::string_view::npos) return -1;
        std::string_view body = src.substr(i, e + 2 - i);
        if (keep) comments.push_back(body);
        i = e + 2;
        // A block comment that spans lines counts as a newline, as in Go's own rules.
        if (body.find('\n') != std::string_view::npos) {
          if (stop_at_newline) return 1;
          newline = 1;
        }
      } else {
        break;
      }
    }
    return newline;
  };
  // Reads a whole identifier, with Unicode letters allowed and digits after the first character.
  // mainx is therefore one name and not main with something after it. Without a letter at i the
  // result is empty.
  auto ident = [&]() -> std::string_view {
    size_t start = i;
    while (i < src.size()) {
      base::Rune r = base::DecodeRune(src.substr(i));
      bool letter = r.r == U'_' || u_isalpha(static_cast<UChar32>(r.r));
      bool digit = u_isdigit(static_cast<UChar32>(r.r));
      if (r.r == base::kRuneError && r.size == 1) break;
      if (!(letter || (digit && i > start))) break;
      i += static_cast<size_t>(r.size);
    }
    return src.substr(start, i - start);
  };
  // Only comments before the package clause are kept, since a build constraint must stand there.
  if (skip(true, false) < 0) return false;
  if (ident() != "package") return false;
  if (skip(false, false) < 0) return false;
  if (ident() != "main") return false;
  // The clause ends with a semicolon, written or implied by a line end.
  int r = skip(false, true);
  if (r < 0) return false;
  // In `package main extra` the skip stops at the e on the same line, so the file is refused; a
  // semicolon or the end of the source passes.
  if (r == 0 && i < src.size() && src[i] != ';') return false;
  // Other constraints aren't evaluated, so a file for linux only still counts as main.
  for (std::string_view c : comments)
    if (base::TrimSpace(c) == "//go:build ignore") return false;
  return true;
}

}  // namespace qv::detect::internal
