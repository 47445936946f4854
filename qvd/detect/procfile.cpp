// The Procfile: the web command, up to four workers and a release command,
// with the rules every worker name and command meets.

#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "base/text.h"
#include "qvd/detect/internal.h"

namespace qv::detect {

// BadWorkerName tests its shape rules on this key and CheckWorkerSet compares keys, so
// Email_Sender and email-sender count as one name. Only ASCII letters change case.
std::string WorkerKey(std::string_view name) {
  std::string k(name);
  for (char& c : k) {
    if (c == '_') c = '-';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k;
}

namespace internal {
namespace {

const RE2& ProcfileLine() {
  static const RE2 re("^([A-Za-z0-9_-]+):(.*)$");
  return re;
}

// The views point into text, which must outlive them. A final newline leaves an empty view at the
// end: "a\n" gives "a" and "".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace


// The first web line decides, even when its command is empty. An empty result, also given when the
// Procfile can't be read, makes PythonPlan look for a start file itself.
std::string ProcfileWeb(const safefs::Tree& t) {
  auto text = t.ReadRegular("Procfile", kFileCap);
  if (!text) return "";
  for (std::string_view raw : Lines(*text)) {
    std::string line = base::TrimSpace(raw);
    std::string name, rest;
    if (!RE2::FullMatch(line, ProcfileLine(), &name, &rest)) continue;
    if (name == "web") return base::TrimSpace(rest);
  }
  return "";
}

base::Result<Procfile> ReadProcfile(const safefs::Tree& t) {
  Procfile pf;
  auto text = t.ReadRegular("Procfile", kFileCap);
  // A Procfile that can't be read counts as an empty one: no workers and no refusal.
  if (!text) return pf;
  bool have_web = false;
  for (std::string_view raw : Lines(*text)) {
    std::string line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    // The first colon splits the line, so a command may hold more of them. A line without one is
    // skipped, while `: run` has an empty name and is refused below.
    if (colon == std::string::npos) continue;
    std::string name = base::TrimSpace(std::string_view(line).substr(0, colon));
    std::string cmd = base::TrimSpace(std::string_view(line).substr(colon + 1));
    if (name == "web") {
      // have_web, not an empty pf.web, marks the line as seen, so a first web line without a
      // command still shuts out later ones.
      if (!have_web) pf.web = cmd;
      have_web = true;
      continue;
    }
    if (name == "release") {
      // Here the first line with a command wins. Later ones are skipped before BadCommand, so they
      // can't cause a refusal.
      if (!pf.release.empty() || cmd.empty()) continue;
      if (std::string why = BadCommand(cmd); !why.empty())
        return base::Err::Make<WorkerError>("", why, "the command that runs it after `release:`",
                                            "app's Procfile release: line");
      pf.release = cmd;
      continue;
    }
    // A refused name may be long or hold control characters, so it goes through Cut. A name past
    // this check is short and plain and is quoted as it stands.
    if (std::string why = BadWorkerName(name); !why.empty())
      return base::Err::Make<WorkerError>(Cut(name), why,
                                          "a name of letters, digits, - and _ (for example `worker: <command>`)");
    if (std::string why = BadCommand(cmd); !why.empty())
      return base::Err::Make<WorkerError>(name, why, "the command that starts it after `" + name + ":`");
    // The command stays one string for now. WithProcfile turns it into arguments, once the plan
    // tells whether the image has a shell.
    pf.workers.push_back(Worker{name, {cmd}, false});
  }
  if (std::string why = CheckWorkerSet(pf.workers); !why.empty())
    return base::Err::Make<WorkerError>(
        "", "its Procfile lists " + why,
        "at most " + std::to_string(kMaxWorkers) + " worker lines with different names to your Procfile");
  return pf;
}

// An error, a static plan or a compose plan passes through before the Procfile is read. For the
// rest, a refused Procfile replaces a good plan with its error.
base::Result<Plan> WithProcfile(const safefs::Tree& t, base::Result<Plan> r) {
  if (!r || (r->kind != kNode && r->kind != kImage) || r->framework == "compose") return r;
  auto pf = ReadProcfile(t);
  if (!pf) return pf.error();
  Plan p = std::move(*r);
  p.release_command = pf->release;
  // A Go image has no shell, so its worker commands are always split.
  bool shell = p.framework != "go";
  for (auto& w : pf->workers) p.workers.push_back(Worker{w.name, WorkerCommand(w.command[0], shell), false});
  return p;
}

// With a shell, a command holding one of these characters goes whole to sh -c, as `env X=1 run`
// does for its =. Without a shell, operators become plain arguments: `a | b` gives a, | and b.
std::vector<std::string> WorkerCommand(std::string_view cmd, bool shell) {
  static constexpr std::string_view kShellChars = "$&|;<>()*?[]{}~\\'\"`#=";
  if (!shell || cmd.find_first_of(kShellChars) == std::string_view::npos) return Words(cmd);
  return {"sh", "-c", std::string(cmd)};
}

std::vector<std::string> Words(std::string_view cmd) {
  std::vector<std::string> out;
  std::string word;
  // begun tells an empty quoted word from no word: '' adds an empty argument, while a run of
  // spaces adds none.
  bool begun = false, escaped = false;
  char32_t quote = 0;
  while (!cmd.empty()) {
    base::Rune r = base::DecodeRune(cmd);
    // Keep the bytes as written, even an invalid sequence.
    std::string_view bytes = cmd.substr(0, static_cast<size_t>(r.size));
    cmd.remove_prefix(static_cast<size_t>(r.size));
    // Tested before the quote, so an escaped " inside double quotes is kept and doesn't close
    // them.
    if (escaped) {
      word += bytes;
      escaped = false;
      continue;
    }
    if (quote) {
      if (r.r == quote) quote = 0;
      else if (quote == U'"' && r.r == U'\\') escaped = true;
      else word += bytes;
      continue;
    }
    if (r.r == U' ' || r.r == U'\t') {
      if (begun) out.push_back(std::move(word));
      word.clear();
      begun = false;
    } else if (r.r == U'\'' || r.r == U'"') {
      quote = r.r;
      begun = true;
    } else if (r.r == U'\\') {
      escaped = true;
      begun = true;
    } else {
      word += bytes;
      begun = true;
    }
  }
  // An unclosed quote or a last lone backslash is no error: the word gathered so far is kept.
  if (begun) out.push_back(std::move(word));
  return out;
}

std::string BadWorkerName(std::string_view name) {
  static const RE2 name_re("^[A-Za-z0-9_-]{1,20}$");
  static const RE2 key_re("^[a-z0-9]+(-[a-z0-9]+)*$");
  // Only digits may follow the c, so c2 is refused and c2x passes. After a g, one digit anywhere
  // is enough: gpu1 is refused, while gpu and gpu-1 pass.
  static const RE2 copy_re("^c[0-9]+$");
  static const RE2 gen_re("^g[a-z0-9]*[0-9][a-z0-9]*$");
  if (!RE2::FullMatch(name, name_re))
    return "a worker's name has only letters, digits, - and _, up to " + std::to_string(kMaxWorkerName) +
           " characters";
  std::string key = WorkerKey(name);
  if (!RE2::FullMatch(key, key_re))
    return "a worker's name can't start or end with - or _, or have two of them in a row";
  if (RE2::FullMatch(key, copy_re) || RE2::FullMatch(key, gen_re))
    return "a worker's name can't be c or g followed by digits (Quorvane uses those for an app's copies and "
           "restarts)";
  return "";
}

std::string BadCommand(std::string_view cmd) {
  if (base::TrimSpace(cmd).empty()) return "it has no command";
  if (cmd.size() > kMaxCommand)
    return "its command is longer than " + std::to_string(kMaxCommand) + " characters";
  // Unsigned, so that the bytes of non-ASCII characters count as 128 and up and not as negative
  // values below 32.
  for (unsigned char c : cmd)
    if ((c < 32 && c != '\t') || c == 127) return "its command has a control character";
  return "";
}

std::string CheckWorkerSet(const std::vector<Worker>& ws) {
  if (ws.size() > kMaxWorkers) {
    std::vector<std::string> names;
    for (auto& w : ws) names.push_back(w.name);
    return std::to_string(ws.size()) + " workers (" + QuoteList(names) + "), and at most " +
           std::to_string(kMaxWorkers) + " run";
  }
  for (size_t i = 0; i < ws.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (WorkerKey(ws[j].name) == WorkerKey(ws[i].name))
        return "the workers " + QuoteList({ws[j].name, ws[i].name}) +
               ", whose names are the same in small letters with _ as -";
  return "";
}

std::string Cut(std::string_view s) {
  std::string clean(s);
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  if (clean.size() <= 80) return clean;
  // Keep whole characters only: drop a sequence cut in two, and any invalid
  // one, from the first 80 bytes.
  std::string_view head = std::string_view(clean).substr(0, 80);
  std::string out;
  while (!head.empty()) {
    base::Rune r = base::DecodeRune(head);
    // A real U+FFFD in the text decodes to the same rune but takes three bytes, so the size test
    // keeps it.
    if (!(r.r == base::kRuneError && r.size == 1)) out += head.substr(0, static_cast<size_t>(r.size));
    head.remove_prefix(static_cast<size_t>(r.size));
  }
  return out + "…";
}

std::string QuoteList(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 5; ++i) {
    if (i) out += ", ";
    out += "`" + Cut(names[i]) + "`";
  }
  if (names.size() > 5) out += ", …";
  return out;
}

}  // namespace internal
}  // namespace qv::detect
