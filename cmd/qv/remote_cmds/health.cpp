// How a server or one app is doing, in words. The daemon samples and
// phrases the sentences; this side only words the figures.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "core/api/client.h"
#include "core/remotes/fields.h"

namespace qv::remotes {

using base::Result;
namespace json = base::json;

namespace {

constexpr std::string_view kProgram = "quorvane";

// A missing figure and one of the wrong type both come back as nothing, so a caller can tell "not
// measured" from a real 0.
std::optional<double> Float(const json::Value& v, const char* key) {
  const json::Value& m = At(v, key);
  if (!m.is_number()) return std::nullopt;
  return m.get<double>();
}

std::string Joined(const std::vector<std::string>& parts) { return Join(parts, " · "); }

// Counts decoded characters, not bytes, so that padding lines up for names with accents: "é" is
// two bytes in UTF-8 but one rune.
size_t Runes(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<size_t>(base::DecodeRune(s).size));
    ++n;
  }
  return n;
}

// The website flag alone isn't enough: an app with the flag and a service in size.services still
// gets its CPU and memory shown. Services that are missing or not an array count as none.
bool WebsiteOnly(const json::Value& a) {
  const json::Value& services = At(At(a, "size"), "services");
  return remotes::Flag(a, "website") && (!services.is_array() || services.empty());
}

}  // namespace

// The format rounds to a whole number, and an exact half goes to the even neighbour: 12.5 gives
// 12% and 55.5 gives 56%.
std::string Pct(double v) { return fmt::format("{:.0f}%", v); }
// 1024 MB make a GB here, so 3072 MB reads "3.0 GB".
std::string GBOf(double mb) { return fmt::format("{:.1f} GB", mb / 1024); }
std::string DegC(double v) { return fmt::format("{:.0f} °C", v); }

// No "now" object means the app isn't running. With one, a missing CPU figure is worded as still
// to come, while a missing memory figure prints as 0.
std::string AppNowWords(const json::Value& now) {
  if (!now.is_object()) return "not running";
  auto cpu = Float(now, "cpu_pct");
  auto mem = Float(now, "memory_mb");
  return "CPU " + (cpu ? Pct(*cpu) : std::string("in a minute")) + " · memory " + fmt::format("{:.0f}", mem.value_or(0)) +
         " MB";
}

std::string HealthLines(const json::Value& h) {
  const std::string name = Printable(Str(h, "name"));
  const json::Value& machine = At(h, "machine");
  std::string out;
  if (const json::Value& now = At(machine, "now"); now.is_object()) {
    std::vector<std::string> parts;
    if (auto cpu = Float(now, "cpu_pct")) parts.push_back("CPU " + Pct(*cpu));
    // The used figure carries no unit because the total's "GB" serves both: 3072 and 8192 MB give
    // "memory 3.0 of 8.0 GB".
    parts.push_back(fmt::format("memory {:.1f} of ", Float(now, "memory_used_mb").value_or(0) / 1024) +
                    GBOf(Float(now, "memory_total_mb").value_or(0)));
    parts.push_back("disk " + GBOf(Float(now, "disk_used_mb").value_or(0)) + " used, " +
                    GBOf(Float(now, "disk_free_mb").value_or(0)) + " free");
    auto temp = Float(now, "temp_c");
    parts.push_back(temp ? DegC(*temp) : "temperature: no sensor (usual on a cloud server)");
    out += name + " now: " + Joined(parts) + "\n";
  } else {
    out += name + ": not read yet; Quorvane reads this machine once a minute.\n";
  }
  const json::Value& peaks = At(machine, "peaks_24h");
  // Unlike the line for now, a peak that is missing is left out, and with no peaks at all the
  // whole line goes.
  std::vector<std::string> high;
  if (auto v = Float(peaks, "cpu_pct")) high.push_back("CPU " + Pct(*v));
  if (auto v = Float(peaks, "memory_used_mb")) high.push_back("memory " + GBOf(*v));
  if (auto v = Float(peaks, "temp_c")) high.push_back(DegC(*v));
  if (!high.empty()) out += "  Highest in the last 24 hours: " + Joined(high) + "\n";
  // This line is printed even when the sentence is empty; the allocated line below is dropped
  // instead.
  out += "  " + Printable(Str(h, "fit_line")) + "\n";
  if (std::string a = Printable(Str(h, "allocated_line")); !a.empty()) out += "  " + a + "\n";
  const json::Value& apps = At(h, "apps");
  if (apps.is_array() && !apps.empty()) {
    out += "Apps and websites (CPU: share of this machine; memory: with the app's workers, Postgres and Redis):\n";
    // The widest name has to be known before the first row is printed, hence two passes. Both
    // measure the same printable text, so w - Runes(n) can't go below zero.
    size_t w = 0;
    for (const auto& a : apps) w = std::max(w, Runes(Printable(Str(a, "name"))));
    for (const auto& a : apps) {
      const std::string n = Printable(Str(a, "name"));
      out += "  " + n + std::string(w - Runes(n), ' ') + "  " + Printable(Str(a, "size_line")) + "\n";
      // The indent is the two leading spaces, the name column and the two spaces after it, so
      // "now" starts under the size: 13 spaces when the widest name has 9 characters.
      if (!WebsiteOnly(a)) out += std::string(w + 4, ' ') + "now " + AppNowWords(At(a, "now")) + "\n";
    }
  }
  return out;
}

std::string AppHealthLines(const json::Value& a) {
  const std::string name = Printable(Str(a, "name")), size = Printable(Str(a, "size_line"));
  if (WebsiteOnly(a)) return name + ": " + size + ". Websites use no CPU or memory of their own.\n";
  std::string out = name + " now: " + AppNowWords(At(a, "now")) + "\n";
  if (!size.empty()) out += "  Allocated: " + size + "\n";
  const json::Value& peaks = At(a, "peaks_24h");
  std::vector<std::string> high;
  if (auto v = Float(peaks, "cpu_pct")) high.push_back("CPU " + Pct(*v));
  if (auto v = Float(peaks, "memory_mb")) high.push_back(fmt::format("memory {:.0f} MB", *v));
  if (!high.empty()) out += "  Highest in the last 24 hours: " + Joined(high) + "\n";
  out += "  CPU is the app's share of this machine; memory counts its workers, Postgres and Redis too.\n";
  return out;
}

// One word that isn't an option is an app, looked up with find to get its id; no words means the
// whole server; anything else is a usage error with status 2, before any request.
int CLI::Health(API& api, const std::string& to, const std::function<Result<json::Value>(const std::string&)>& find,
                const std::vector<std::string>& words, bool json_mode) {
  json = json_mode;
  if (words.size() == 1 && !words[0].starts_with("-")) {
    auto app = find(words[0]);
    if (!app) return Fail(app.error());
    json::Value answer;
    if (auto st = api::call::ProjectHealth(api, Str(*app, "id"), &answer); !st) {
      return Fail(st.error());
    }
    return Done(answer, [&](std::ostream& o) { o << AppHealthLines(At(answer, "app")); });
  }
  if (!words.empty()) {
    *err << UsageOf("health");
    return 2;
  }
  json::Value answer;
  if (auto st = api::call::Health(api, &answer); !st) {
    const auto* r = base::As<Refusal>(st.error());
    // Only a bare 403 from a named server is reworded into a hint to ask for one app. Other
    // errors, and a 403 that carries a catalogued id, go out as they came.
    if (!to.empty() && r && r->Status() == 403) {
      return Fail(SentenceErr("Only a Server token reads the whole server's health on " + to +
                              " from another computer; your app's: `" + std::string(kProgram) + " health <app> --to " +
                              to + "`."));
    }
    return Fail(st.error());
  }
  return Done(answer, [&](std::ostream& o) { o << HealthLines(answer); });
}

}  // namespace qv::remotes
