/*
 * Turns the settings file into an AppFileDoc or a single error. ReadAppFile reads a bounded amount
 * of text, parses it, looks up the four lists and hands them to requiredKeys, appJobs, appHeaders
 * and appRewrites in that order. The first fault returned ends the reading, and the partly filled
 * document is dropped. Text that can't be taken as an object goes to badFile, which picks the list
 * to blame by searching the raw bytes. RewriteFiles is a separate step: it takes the rewrites
 * already read and compares them with the website's files on disk.
 */
#include "qvd/releases/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/fd.h"
#include "base/json.h"
#include "base/json_value.h"
#include "core/errors/errors.h"
#include "qvd/keys/keys.h"
#include "qvd/releases/quote.h"
#include "qvd/releases/schedule.h"
#include "qvd/safefs/safefs.h"

namespace qv::releases {

using base::Err;
using Value = base::json::Value;

namespace {

// The error texts below spell these limits out as words ("10 is the most", "longer than 2000
// characters"), so a change to a number here needs the same change in its message.
constexpr size_t kMaxRequired = 100;
constexpr size_t kMaxJobs = 10;
constexpr size_t kMaxCommand = 2000;
constexpr size_t kMaxRules = 50;
constexpr size_t kMaxHeadersPerRule = 10;
constexpr size_t kMaxHeaderValue = 1000;
constexpr size_t kMaxRewrites = 50;
constexpr size_t kMaxPath = 200;

// If the catalogue lookup itself fails, that error is returned in place of the wanted one.
// Otherwise the filled entry is wrapped as an errors::Error, so a caller can get the typed error
// back with base::As.
Err catalogued(errors::Id id, std::map<std::string, std::string> values) {
  auto e = errors::New(id);
  if (!e) return e.error();
  e->Fill(values);
  return Err::Make<errors::Error>(std::move(*e));
}

// Plain comparisons, so the locale has no say and the bytes of a non-ASCII character don't count
// as space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// True for an empty text too, so a command left out, given as null or made of spaces gets the same
// error.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), isSpace);
}

// A character below 32 other than tab, or 127.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, the bytes of a non-ASCII character are negative and would pass as
    // "below 32". The cast prevents that: byte 0xC3 is compared as 195, not -61, and is accepted.
    auto u = static_cast<unsigned char>(c);
    return (u < 32 && u != '\t') || u == 127;
  });
}

// Changes A to Z and leaves other bytes alone, so UTF-8 text keeps its length and stays valid.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The length test also refuses the empty name, which all_of alone would let through. The 20 is
// repeated in appJobs's message.
bool jobNameOK(std::string_view name) {
  if (name.empty() || name.size() > 20) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A raw value that counts as given: present and not null.
bool given(const Value* v) { return v != nullptr && !v->is_null(); }

// Reads an element that must be an object whose members are exactly some of
// the named text fields. Keys match as the ordinary reading does (exactly,
// then without regard to case); an unknown key, a value that is not a text,
// or anything but an object fails. A null leaves its field empty.
bool strictTexts(const Value& v, std::initializer_list<std::pair<std::string_view, std::string*>> fields,
                 std::initializer_list<std::pair<std::string_view, const Value**>> raws = {}) {
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    // The wanted names are written in small letters, so lowering the key is enough: "SCHEDULE"
    // matches "schedule". A wanted name containing a capital would match just its exact spelling.
    auto match = [&](std::string_view want) { return key == want || lower(key) == want; };
    bool known = false;
    for (const auto& [name, out] : fields) {
      if (!match(name)) continue;
      known = true;
      if (it->is_null()) break;
      if (!it->is_string()) return false;
      *out = it->get<std::string>();
      break;
    }
    if (known) continue;
    // Raw members are handed back as pointers into v without a check of their type. The caller
    // must test them for null and for the right kind, and use them while v is alive.
    for (const auto& [name, out] : raws) {
      if (!match(name)) continue;
      known = true;
      *out = &*it;
      break;
    }
    if (!known) return false;
  }
  return true;
}

// Repeats are dropped before the limit is applied, so 150 copies of one name pass and 101
// different names don't. A bad name is reported ahead of a list that is too long, because the
// count is compared after the loop.
Err requiredKeys(const Value* raw, std::vector<std::string>* out) {
  if (!given(raw)) return Err();
  if (!raw->is_array()) return BadRequired("something other than a list of names");
  for (const Value& el : *raw) {
    // An element that isn't a string is shown as its JSON text, so 42 appears as `42` in the
    // error.
    if (!el.is_string()) return BadRequired(Quoted(base::json::Marshal(el)));
    std::string name = el.get<std::string>();
    if (!keys::NameOK(name)) return BadRequired(Quoted(name));
    if (std::find(out->begin(), out->end(), name) == out->end()) out->push_back(std::move(name));
  }
  if (out->size() > kMaxRequired) return BadRequired("more than 100 names");
  return Err();
}

// The length is checked before the elements, so a list of 11 jobs gets the length error even if
// its first job is faulty. Elements are counted from 1 in messages, and once the name has been
// read the job is called by its name instead.
Err appJobs(const Value* raw, std::vector<Job>* out) {
  if (!given(raw)) return Err();
  if (!raw->is_array()) return BadJob("list", "it isn't a list of {name, schedule, command}");
  if (raw->size() > kMaxJobs) {
    return BadJob("list", "it has " + std::to_string(raw->size()) + " jobs, and 10 is the most");
  }
  std::map<std::string, std::string> by_key;  // job key -> the name that took it
  size_t n = 0;
  for (const Value& el : *raw) {
    n++;
    Job j;
    if (!strictTexts(el, {{"name", &j.name}, {"schedule", &j.schedule}, {"command", &j.command}})) {
      return BadJob("number " + std::to_string(n), "it isn't {name, schedule, command}, each a string");
    }
    std::string what = Quoted(j.name);
    if (!jobNameOK(j.name)) return BadJob(what, "its name isn't 1 to 20 letters, digits, - and _");
    std::string key = JobKeyOf(j.name);
    // Names are compared by key, not by spelling. If "Nightly_Run" came first it holds
    // "nightly-run", so a later "nightly-run" is refused with a message naming both; an identical
    // spelling gets the shorter message.
    if (auto it = by_key.find(key); it != by_key.end()) {
      if (it->second == j.name) return BadJob(what, "two jobs have that name");
      return BadJob(what, "its name and the job `" + it->second + "`'s are the same in small letters with _ as -");
    }
    by_key.emplace(key, j.name);
    if (blank(j.command)) return BadJob(what, "it has no command");
    if (j.command.size() > kMaxCommand) return BadJob(what, "its command is longer than 2000 characters");
    if (hasControl(j.command)) return BadJob(what, "its command has a line break or another control character");
    // The parsed schedule serves as a check and is then discarded; the job keeps the text as the
    // file wrote it.
    auto s = ParseSchedule(j.schedule);
    if (!s) return BadJob(what, "its schedule " + Quoted(j.schedule) + ": " + s.error().Message());
    out->push_back(std::move(j));
  }
  return Err();
}

// The shape of a whole rule, its headers included, is checked before its source. A rule with a bad
// source and a malformed header is therefore reported by number, as a shape fault.
Err appHeaders(const Value* raw, std::vector<HeaderRule>* out) {
  if (!given(raw)) return Err();
  if (!raw->is_array()) return BadHeaders("header list", "it isn't a list of {source, headers}");
  if (raw->size() > kMaxRules) {
    return BadHeaders("header list", "it has " + std::to_string(raw->size()) + " rules, and 50 is the most");
  }
  size_t n = 0;
  for (const Value& el : *raw) {
    n++;
    HeaderRule rule;
    const Value* list = nullptr;
    bool ok = strictTexts(el, {{"source", &rule.source}}, {{"headers", &list}});
    // An absent or null header list isn't a shape fault. It leaves rule.headers empty, and the
    // rule is refused further down with "it has no headers".
    if (ok && given(list)) {
      if (!list->is_array()) {
        ok = false;
      } else {
        for (const Value& h : *list) {
          Header one;
          if (!strictTexts(h, {{"key", &one.key}, {"value", &one.value}})) {
            ok = false;
            break;
          }
          rule.headers.push_back(std::move(one));
        }
      }
    }
    if (!ok) {
      return BadHeaders("header rule number " + std::to_string(n),
                        "it isn't {source, headers}, with headers a list of {key, value}");
    }
    std::string what = "header rule " + Quoted(rule.source);
    if (std::string why = SourceWhy(rule.source, "/assets/**"); !why.empty()) return BadHeaders(what, why);
    if (rule.headers.empty()) return BadHeaders(what, "it has no headers");
    if (rule.headers.size() > kMaxHeadersPerRule) {
      return BadHeaders(what, "it has " + std::to_string(rule.headers.size()) + " headers, and 10 is the most");
    }
    for (Header& h : rule.headers) {
      std::string hw = "its header " + Quoted(h.key);
      // Names are compared in lower case on both sides, and safe then points at the list's own
      // spelling.
      auto safe = std::find_if(kSafeHeaders.begin(), kSafeHeaders.end(),
                               [&](std::string_view s) { return lower(s) == lower(h.key); });
      if (safe == kSafeHeaders.end()) {
        return BadHeaders(what, hw + " isn't one a file can set: Cache-Control, CDN-Cache-Control, X-Robots-Tag or a "
                                     "browser safety header (the docs list them)");
      }
      if (blank(h.value)) return BadHeaders(what, hw + " has no value");
      if (h.value.size() > kMaxHeaderValue) return BadHeaders(what, hw + "'s value is longer than 1000 characters");
      if (hasControl(h.value)) return BadHeaders(what, hw + " has a line break or another control character");
      // The stored key takes the list's spelling: "cache-control" becomes "Cache-Control".
      // Messages use hw, built before this, so they show what the file wrote.
      h.key = std::string(*safe);
    }
    out->push_back(std::move(rule));
  }
  return Err();
}

Err appRewrites(const Value* raw, std::vector<Rewrite>* out) {
  if (!given(raw)) return Err();
  if (!raw->is_array()) return BadHeaders("rewrite list", "it isn't a list of {source, destination}");
  if (raw->size() > kMaxRewrites) {
    return BadHeaders("rewrite list", "it has " + std::to_string(raw->size()) + " rewrites, and 50 is the most");
  }
  size_t n = 0;
  for (const Value& el : *raw) {
    n++;
    Rewrite r;
    if (!strictTexts(el, {{"source", &r.source}, {"destination", &r.destination}})) {
      return BadHeaders("rewrite number " + std::to_string(n), "it isn't {source, destination}, each a string");
    }
    std::string what = "rewrite " + Quoted(r.source);
    std::string d = "its destination " + Quoted(r.destination);
    if (std::string why = SourceWhy(r.source, "/app/**"); !why.empty()) return BadHeaders(what, why);
    // This test and the one for % come before ValidDestination, which would refuse such paths too
    // but with the general message. The order decides which explanation is given.
    if (r.destination.find("://") != std::string::npos) {
      return BadHeaders(what, d + " is another address; a website rewrites only to its own files");
    }
    if (r.destination.find('%') != std::string::npos) {
      return BadHeaders(what, d + " has a %; write the file's name as it is, such as /my page.html");
    }
    if (r.destination.size() > kMaxPath || !ValidDestination(r.destination)) {
      return BadHeaders(what, d + " isn't one file's path in the website, such as /index.html");
    }
    out->push_back(std::move(r));
  }
  return Err();
}

// The fault of a file that can't be read as a whole, reported as a fault of
// the list its text seems to be about.
Err badFile(std::string_view bytes, std::string_view keys_what, std::string_view other_why) {
  // Looks for the quoted key anywhere in the raw text, in its exact small-letter spelling, since
  // there may be no parsed document to ask. A string value with the same text counts as well.
  auto mentions = [&](std::string_view key) {
    return bytes.find("\"" + std::string(key) + "\"") != std::string_view::npos;
  };
  bool rewrites = mentions("rewrites"), headers = mentions("headers"), jobs = mentions("jobs"),
       required = mentions("required_keys");
  bool others = jobs || required;
  // The tests pick the earliest list mentioned in the order keys, jobs, headers, rewrites, the
  // order ReadAppFile checks them in. Text with "rewrites" and "headers" is blamed on the headers;
  // text naming none of the four is reported as a key fault.
  if (rewrites && !headers && !others) return BadHeaders("rewrite list", other_why);
  if (headers && !others) return BadHeaders("header list", other_why);
  if (jobs && !required) return BadJob("list", other_why);
  return BadRequired(keys_what);
}

}  // namespace

// The text goes into the message as given, so callers pass anything taken from the file through
// Quoted first.
Err BadRequired(std::string_view what) { return catalogued("QV-KEYS-006", {{"what", std::string(what)}}); }

Err BadJob(std::string_view what, std::string_view why) {
  return catalogued("QV-DETECT-005", {{"what", std::string(what)}, {"why", std::string(why)}});
}

Err BadHeaders(std::string_view what, std::string_view why) {
  return catalogued("QV-DETECT-006", {{"what", std::string(what)}, {"why", std::string(why)}});
}

std::string SourceWhy(std::string_view source, std::string_view example) {
  // The empty test must come first, because front() on an empty view is undefined.
  if (source.empty() || source.front() != '/' || source.size() > kMaxPath) {
    return "its source isn't a path starting with / (at most 200 characters)";
  }
  // Looked for before the general glob test so that "/post/:id" gets advice on rewriting it. The
  // example comes from the caller, to suit a header rule or a rewrite.
  if (source.find_first_of("():") != std::string_view::npos) {
    return "its source is a Vercel pattern; write it as a glob, such as " + std::string(example);
  }
  if (!ValidSource(source)) return "its source isn't a valid glob (at most one ** and one * in each part)";
  return "";
}

// "Nightly_Run" gives "nightly-run".
std::string JobKeyOf(std::string_view name) {
  std::string key = lower(name);
  std::replace(key.begin(), key.end(), '_', '-');
  return key;
}

base::Result<AppFileDoc> ReadAppFile(const std::string& source) {
  std::string path = source + "/" + std::string(kAppFileName);
  struct stat st;
  // lstat looks at the name itself, so a symbolic link is refused below even when it leads to a
  // regular file. Just ENOENT means "no settings"; other failures are returned as errors.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return AppFileDoc{};
    return base::SysErr("releases: lstat " + path, errno);
  }
  if (!S_ISREG(st.st_mode)) return BadRequired("something other than a list of names");

  // Read one byte past the limit so an oversized file is told apart, and
  // keep what was read: a fault of the whole file is named after the lists
  // its text mentions.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // A symbolic link put in place after the lstat fails here because of O_NOFOLLOW. A FIFO put
  // there opens without waiting for a writer because of O_NONBLOCK, and the next type check
  // refuses it.
  if (fd < 0) return base::SysErr("releases: open " + path, errno);
  base::Fd f(fd);
  // The name may lead to something else by now, so the type is checked again on the descriptor
  // that will be read.
  if (::fstat(f.Get(), &st) != 0) return base::SysErr("releases: stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return BadRequired("something other than a list of names");
  std::string bytes;
  bytes.resize(kAppFileMaxBytes + 1);
  size_t got = 0;
  // read may return less than was asked for, so the loop goes on until the end of the file or a
  // full buffer. A full buffer holds 65537 bytes, which proves the file is over the limit without
  // reading the rest.
  while (got < bytes.size()) {
    ssize_t n = ::read(f.Get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("releases: read " + path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  // Must come before parsing, since the text of an oversized file has been cut off.
  if (bytes.size() > kAppFileMaxBytes) return badFile(bytes, "more than 64 KB", "the file is more than 64 KB");

  auto parsed = base::json::ParseStrict(bytes);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    return badFile(bytes, "something other than a list of names", "the file isn't a JSON object");
  }
  AppFileDoc doc;
  if (parsed->is_null()) return doc;

  const Value* raw_required = nullptr;
  const Value* raw_jobs = nullptr;
  const Value* raw_headers = nullptr;
  const Value* raw_rewrites = nullptr;
  {
    // Keys other than these four are ignored at the top level, unlike inside a job, rule or
    // rewrite. The pointers are used after the decoder is gone, so they must point into parsed,
    // which lives until the function returns.
    base::json::Decoder d(*parsed, base::json::Mode::kLenient);
    raw_required = d.Find("required_keys");
    raw_jobs = d.Find("jobs");
    raw_headers = d.Find("headers");
    raw_rewrites = d.Find("rewrites");
  }
  // This order decides which fault is reported when several lists are bad; badFile follows the
  // same one.
  if (Err e = requiredKeys(raw_required, &doc.required)) return e;
  if (Err e = appJobs(raw_jobs, &doc.jobs)) return e;
  if (Err e = appHeaders(raw_headers, &doc.headers)) return e;
  if (Err e = appRewrites(raw_rewrites, &doc.rewrites)) return e;
  return doc;
}

// With no rewrites the output folder isn't opened at all, so it need not exist.
base::Status RewriteFiles(const std::string& output, const std::vector<Rewrite>& rewrites) {
  if (rewrites.empty()) return base::Ok();
  QV_ASSIGN(safefs::Tree tree, safefs::Open(output));
  for (const Rewrite& r : rewrites) {
    std::string rel = r.destination;
    // The tree takes paths relative to its top. "/" becomes "" and then "index.html", and "/docs/"
    // becomes "docs/index.html"; "/docs" stays "docs" and fails if that is a folder.
    if (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    if (rel.empty() || rel.back() == '/') rel += "index.html";
    if (!tree.IsRegular(rel)) {
      return BadHeaders("rewrite " + Quoted(r.source),
                        "its destination " + Quoted(r.destination) + " isn't a file of the website");
    }
  }
  return base::Ok();
}

}  // namespace qv::releases
