// How much CPU, memory, disk and how many copies an app gets, and what new
// apps get by default.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/output.h"
#include "core/api/records.h"
#include "core/remotes/cli.h"
#include "core/remotes/remotes.h"

namespace qv::client {

namespace json = base::json;
using api::Resources;
using remotes::Printable;

namespace {

std::string Lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// A whole decimal number with an optional leading "+" and nothing around it.
bool WholeNumber(std::string_view s, int64_t* n) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *n);
  return ec == std::errc() && p == s.data() + s.size();
}

// A decimal real number, the whole text.
bool RealNumber(const std::string& s, double* d) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  errno = 0;
  *d = std::strtod(s.c_str(), &end);
  return errno == 0 && end == s.c_str() + s.size() && std::isfinite(*d);
}

Resources Read(const json::Value& v) {
  Resources r;
  const json::Value& c = At(v, "cpus");
  r.cpus = c.is_number() ? c.get<double>() : 0;
  r.ram_mb = Num(v, "ram_mb");
  r.disk_mb = Num(v, "disk_mb");
  r.copies = Num(v, "copies");
  r.copies_max = Num(v, "copies_max");
  return r;
}

// The app's own size, or the standard one.
Resources Own(const json::Value& app) {
  return Present(app, "resources") ? Read(At(app, "resources")) : api::SizeStandard;
}

std::string CopiesCacheLine(int64_t copies, int64_t seconds) {
  if (copies < 2 || seconds <= 0) return "";
  return "Each copy keeps its own cache: a page refreshed by revalidate can differ between copies for up to " +
         std::to_string(seconds) + " s.";
}

constexpr const char* kNeedsValue = " needs a value (e.g. --cpus 1.5, --memory 1g, --disk 8g, --copies 2)";
constexpr const char* kUseHint = " (use --cpus 1.5, --memory 1g, --disk 8g, --copies 2)";

}  // namespace

base::Result<int64_t> ParseMB(const std::string& v) {
  std::string s = Lower(base::TrimSpace(v));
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
  return static_cast<int64_t>(std::trunc(n * unit));
}

bool ParseCopies(const std::string& v, int64_t* least, int64_t* most) {
  size_t dash = v.find('-');
  if (!WholeNumber(std::string_view(v).substr(0, dash), least)) return false;
  *most = *least;
  if (dash != std::string::npos && !WholeNumber(std::string_view(v).substr(dash + 1), most)) return false;
  if (*least < 1 || *least > 4 || *most < *least || *most > 4) return false;
  if (*most == *least) *most = 0;
  return true;
}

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

void ResourcesSaid(std::ostream& w, bool changed, const json::Value& app) {
  const Resources r = Own(app);
  w << Printable(Str(app, "name")) << (changed ? " now has " : " has ") << ResLine(r) << ".\n";
  if (std::string l = CopiesCacheLine(r.copies, Num(app, "revalidate_s")); !l.empty()) w << l << '\n';
  if (std::string l = remotes::CopiesNowLine(app); !l.empty()) w << l << ".\n";
  const std::string kind = Str(app, "kind");
  if (kind != "node" && kind != "image") w << "It's a website (plain files): only its disk applies.\n";
}

int ResourcesCmd(Cmd& c, const std::vector<std::string>& words) {
  auto usage = [&](const std::string& why) { return helpgroups::UsageErr(c.err, "resources", why); };
  std::vector<std::string> w = words;
  const bool defaults = !w.empty() && w[0] == "default";
  if (defaults) w.erase(w.begin());

  std::optional<Resources> set;
  std::optional<std::string> ref;
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& word = w[i];
    const auto& sizes = api::Sizes();
    if (auto it = sizes.find(Lower(word)); it != sizes.end()) {
      set = it->second;
      continue;
    }
    if (word.starts_with("-") && i + 1 == w.size()) return usage(Printable(word) + kNeedsValue);
    if (word.starts_with("--")) {
      const std::string& v = w[++i];
      if (!set) set = Resources{};
      if (word == "--cpus") {
        double d = 0;
        if (!RealNumber(v, &d)) return usage(base::Quote(v) + " isn't a number" + kUseHint);
        set->cpus = d;
      } else if (word == "--memory" || word == "--disk") {
        auto mb = ParseMB(v);
        if (!mb) return usage(mb.error().Message() + kUseHint);
        (word == "--memory" ? set->ram_mb : set->disk_mb) = *mb;
      } else if (word == "--copies") {
        if (defaults) return usage("new apps always start as 1 copy; set --copies for each app");
        if (!ParseCopies(v, &set->copies, &set->copies_max)) {
          return c.Fail(remotes::AsErr(remotes::CatalogErr("QV-RESOURCES-003", {{"what", "Copies"}, {"min", "1"}, {"max", "4"}})));
        }
      } else {
        return usage("unknown option " + Printable(word) + kUseHint);
      }
      continue;
    }
    if (ref || defaults) return usage("the words after it don't fit any of its forms");
    ref = word;
  }

  if (defaults) {
    if (!set) {
      json::Value status;
      if (auto st = c.c.Do("GET", "status", nullptr, &status); !st) return c.Fail(st.error());
      if (!Present(status, "host")) return c.Fail(base::New("this quorvane doesn't report resources"));
      const json::Value& host = At(status, "host");
      return c.Done(host, [&](std::ostream& o) { o << "New apps get " << ResLine(Read(At(host, "default"))) << ".\n"; });
    }
    json::Value body = api::ToJSON(*set), got;
    if (auto st = c.c.Do("PUT", "resources/default", &body, &got); !st) return c.Fail(st.error());
    return c.Done(got, [&](std::ostream& o) { o << "New apps now get " << ResLine(Read(got)) << ".\n"; });
  }

  auto app = FindProject(c, ref.value_or(""));
  if (!app) {
    if (ref || set || !base::As<Said>(app.error())) return c.Fail(app.error());
    json::Value list;
    if (auto st = c.c.Do("GET", "projects", nullptr, &list); !st) return c.Fail(st.error());
    const json::Value& apps = At(list, "projects");
    json::Value all = json::Value::object();
    if (apps.is_array())
      for (const auto& a : apps) all[Str(a, "id")] = api::ToJSON(Own(a));
    return c.Done(all, [&](std::ostream& o) {
      if (!apps.is_array() || apps.empty()) {
        o << "No apps yet. `quorvane resources default` shows what new apps get.\n";
        return;
      }
      for (const auto& a : apps) o << Printable(Str(a, "name")) << " has " << ResLine(Own(a)) << ".\n";
    });
  }
  json::Value rec = *app;
  if (set) {
    const Resources now = Own(rec);
    if (set->cpus == 0) set->cpus = now.cpus;
    if (set->ram_mb == 0) set->ram_mb = now.ram_mb;
    if (set->disk_mb == 0) set->disk_mb = now.disk_mb;
    json::Value body = api::ToJSON(*set);
    if (auto st = c.c.Do("PUT", "projects/" + remotes::PathEscape(Str(rec, "id")) + "/resources", &body, &rec); !st) {
      return c.Fail(st.error());
    }
  }
  return c.Done(At(rec, "resources"), [&](std::ostream& o) { ResourcesSaid(o, set.has_value(), rec); });
}

}  // namespace qv::client
