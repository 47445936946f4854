// The resources command on another server, and the size wording that the
// command on this computer shares.
#include "cmd/qv/remote_cmds/resources.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "core/api/client.h"
#include "core/api/records.h"
#include "core/remotes/fields.h"

namespace qv::remotes {

namespace json = base::json;
using api::Resources;

namespace {

// A whole decimal number with an optional leading "+" and nothing around it.
bool WholeNumber(std::string_view s, int64_t* n) {
  // Only one plus is taken off, so "+3" reads as 3 while "++3" and "+-3" still begin with a sign
  // and are refused below.
  if (s.starts_with('+')) s.remove_prefix(1);
  // from_chars accepts a leading minus by itself, so the sign has to be refused before the call.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *n);
  // from_chars stops at the first character that isn't a digit and still reports success. "12x" is
  // caught only by comparing the end pointer, and a number too large for int64_t by ec.
  return ec == std::errc() && p == s.data() + s.size();
}

std::string CopiesCacheLine(int64_t copies, int64_t seconds) {
  // One copy has nothing to differ from, and without a revalidate time there is no period to name.
  // The empty answer tells ResourcesSaid to leave the line out.
  if (copies < 2 || seconds <= 0) return "";
  return "Each copy keeps its own cache: a page refreshed by revalidate can differ between copies for up to " +
         std::to_string(seconds) + " s.";
}

}  // namespace

bool RealNumber(const std::string& s, double* d) {
  // strtod skips leading blanks, which would let " 2" through, so the first character is tested
  // here. An empty text would otherwise parse as 0 with the end pointer where it is expected.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  // strtod reports overflow only through errno and doesn't clear it, so an old value must be reset
  // first.
  errno = 0;
  *d = std::strtod(s.c_str(), &end);
  // The end pointer refuses trailing text such as "1.5x", errno refuses "1e999", and isfinite
  // refuses "inf" and "nan", which strtod reads without complaint. The sign isn't checked: ParseMB
  // does that itself.
  return errno == 0 && end == s.c_str() + s.size() && std::isfinite(*d);
}

std::string ResourceOption(const std::string& word, const std::string& v, api::Resources& set, bool* bad_copies) {
  *bad_copies = false;
  if (word == "--cpus") {
    double d = 0;
    if (!RealNumber(v, &d)) return base::Quote(v) + " isn't a number" + kResourcesHint;
    set.cpus = d;
  } else if (word == "--memory" || word == "--disk") {
    auto mb = ParseMB(v);
    // The message already says that the value isn't a size, so only the hint is added.
    if (!mb) return mb.error().Message() + kResourcesHint;
    (word == "--memory" ? set.ram_mb : set.disk_mb) = *mb;
  } else if (word == "--copies") {
    *bad_copies = !ParseCopies(v, &set.copies, &set.copies_max);
  } else {
    return "unknown option " + Printable(word) + kResourcesHint;
  }
  return "";
}

// The unit letters are cut off first and the rest must be a plain number: "1.5g" becomes 1.5 times
// 1024, which is 1536, and "512" or "512mb" stays 512. Blanks are trimmed only around the whole
// text, so "2 gb" leaves "2 " and is refused.
base::Result<int64_t> ParseMB(const std::string& v) {
  std::string s = base::Lower(base::TrimSpace(v));
  double unit = 1;
  auto strip = [&](const char* set) {
    while (!s.empty() && std::string_view(set).find(s.back()) != std::string_view::npos) s.pop_back();
  };
  if (s.ends_with("gb") || s.ends_with("g")) {
    strip("gb");
    unit = 1024;
  } else if (s.ends_with("mb") || s.ends_with("m")) {
    strip("mb");
  }
  double n = 0;
  if (!RealNumber(s, &n) || !(n > 0)) return base::New(base::Quote(v) + " isn't a size");
  // A fraction of a megabyte is dropped: "1.3g" is 1331.2 and gives 1331.
  return static_cast<int64_t>(std::trunc(n * unit));
}

// "2-4" gives 2 and 4, "3" gives 3 and 0. The outputs are written while parsing, so they mean
// nothing after a false answer.
bool ParseCopies(const std::string& v, int64_t* least, int64_t* most) {
  size_t dash = v.find('-');
  // Without a dash, find gives npos and substr then takes the whole text.
  if (!WholeNumber(std::string_view(v).substr(0, dash), least)) return false;
  *most = *least;
  if (dash != std::string::npos && !WholeNumber(std::string_view(v).substr(dash + 1), most)) return false;
  if (*least < 1 || *least > 4 || *most < *least || *most > 4) return false;
  // A range with equal ends is a fixed number, so "2-2" is stored just like "2".
  if (*most == *least) *most = 0;
  return true;
}

// One decimal is kept and a zero one dropped: 1536 gives "1.5 GB", 2048 gives "2 GB". The text is
// rounded (1100 gives "1.1 GB"), so don't calculate with it.
std::string MBText(int64_t mb) {
  if (mb < 1024) return std::to_string(mb) + " MB";
  std::string s = fmt::format("{:.1f}", static_cast<double>(mb) / 1024);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s + " GB";
}

std::string ResLine(const Resources& r) {
  std::string line = fmt::format("{} CPU, {} memory, {} disk", r.cpus, MBText(r.ram_mb), MBText(r.disk_mb));
  if (r.copies >= 2) line += fmt::format(", {} copies", r.copies);
  return line;
}

Resources ReadResources(const json::Value& v) {
  Resources r;
  const json::Value& c = At(v, "cpus");
  r.cpus = c.is_number() ? c.get<double>() : 0;
  r.ram_mb = Num(v, "ram_mb");
  r.disk_mb = Num(v, "disk_mb");
  r.copies = Num(v, "copies");
  r.copies_max = Num(v, "copies_max");
  return r;
}

// The standard size stands in only for a missing record as a whole. A record that lacks one field
// keeps 0 for that field.
Resources OwnResources(const json::Value& app) {
  return At(app, "resources").is_null() ? api::SizeStandard : ReadResources(At(app, "resources"));
}

void ResourcesSaid(std::ostream& w, bool changed, const json::Value& app) {
  const Resources r = OwnResources(app);
  w << Printable(Str(app, "name")) << (changed ? " now has " : " has ") << ResLine(r) << ".\n";
  if (std::string l = CopiesCacheLine(r.copies, Num(app, "revalidate_s")); !l.empty()) w << l << '\n';
  if (std::string l = CopiesNowLine(app); !l.empty()) w << l << ".\n";
  const std::string kind = Str(app, "kind");
  if (kind != "node" && kind != "image") w << "It's a website (plain files): only its disk applies.\n";
}

int CLI::Resources(API& api, const std::string& to, const Finder& find, const std::vector<std::string>& words,
                   bool json_mode) {
  // This json is the CLI's field. json::Value below still means the namespace, because lookup of a
  // name before "::" ignores variables.
  json = json_mode;
  auto usage = [&](const std::string& why) {
    *err << "quorvane resources: " << why << ".\n" << UsageOf("resources");
    return 2;
  };

  // Inside this method the plain name Resources finds the method itself, so the type needs its
  // api:: prefix.
  std::optional<api::Resources> set;
  std::optional<std::string> ref;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const auto& sizes = api::Sizes();
    // Size names are tried first and in any letter case, so a word that matches one is never taken
    // as an app. A size replaces the whole set, so options that adjust it must come after it.
    if (auto it = sizes.find(base::Lower(word)); it != sizes.end()) {
      set = it->second;
      continue;
    }
    if (word.starts_with("--")) {
      if (i + 1 == words.size()) {
        return usage(Printable(word) + " needs a value (e.g. --cpus 1.5, --memory 1g, --disk 8g, --copies 2)");
      }
      const std::string& v = words[++i];
      if (!set) set = api::Resources{};
      bool bad_copies = false;
      // bad_copies is tested before the text, because ResourceOption answers "" in that case too
      // and it would pass for success.
      if (auto why = ResourceOption(word, v, *set, &bad_copies); bad_copies)
        return Fail(AsErr(CatalogErr("QV-RESOURCES-003", {{"what", "Copies"}, {"min", "1"}, {"max", "4"}})));
      else if (!why.empty())
        return usage(why);
      continue;
    }
    // The host-wide default size is set on the server itself only.
    if (ref || word == "default") return usage("the words after it don't fit any of its forms");
    ref = word;
  }

  auto app = find(ref.value_or(""));
  if (!app) {
    // The list of apps is shown only when the words named neither an app nor a size and the error
    // is a Sentence. In the other cases the error from find is what the user needs to see.
    if (ref || set || !base::As<Sentence>(app.error())) return Fail(app.error());
    json::Value list;
    if (auto st = api::call::Projects(api, &list); !st) return Fail(st.error());
    const json::Value& apps = At(list, "projects");
    json::Value all = json::Value::object();
    if (apps.is_array())
      for (const auto& a : apps) all[Str(a, "id")] = api::ToJSON(OwnResources(a));
    return Done(all, [&](std::ostream& o) {
      if (!apps.is_array()) return;
      for (const auto& a : apps) o << Printable(Str(a, "name")) << " has " << ResLine(OwnResources(a)) << ".\n";
    });
  }
  (void)to;
  json::Value rec = *app;
  if (set) {
    // Fields left at 0 take the app's present values, so "--memory 2g" on an app with 1 CPU and
    // 4096 MB of disk sends 2048 MB with those two unchanged.
    const api::Resources now = OwnResources(rec);
    if (set->cpus == 0) set->cpus = now.cpus;
    if (set->ram_mb == 0) set->ram_mb = now.ram_mb;
    if (set->disk_mb == 0) set->disk_mb = now.disk_mb;
    json::Value body = api::ToJSON(*set);
    json::Value changed;
    if (auto st = api::call::SetResources(api, Str(rec, "id"), &body, &changed); !st) {
      return Fail(st.error());
    }
    // What is printed comes from the server's answer, not from the request.
    rec = std::move(changed);
  }
  return Done(At(rec, "resources"), [&](std::ostream& o) { ResourcesSaid(o, set.has_value(), rec); });
}

}  // namespace qv::remotes
