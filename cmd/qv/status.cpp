// `status`: everything at a glance, computed from the daemon's records.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ctime>

#include "base/text.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/computer.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/machines.h"
#include "cmd/qv/output.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/run.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"
#include "core/remotes/remotes.h"

namespace qv::client {

namespace json = base::json;
using remotes::Printable;

namespace {

// Derives a state the daemon doesn't send: the app has no address yet, its own state is none of
// the four settled ones, and at least one of its domains has a route that is still connecting.
// StateWord, AppsSummary and the app lines of StatusCmd share it, so the word, the count and the
// hidden preview address agree.
bool GoingOnline(const json::Value& app) {
  if (!Str(app, "address").empty()) return false;
  std::string st = Str(app, "state");
  if (st == "public" || st == "password" || st == "problem" || st == "offline") return false;
  const json::Value& domains = At(app, "domains");
  if (!domains.is_array()) return false;
  for (const auto& d : domains)
    if (Str(d, "route_state") == "connecting") return true;
  return false;
}

// "added" is tested before GoingOnline, so an app that was never published keeps its own words
// even while one of its domains is connecting. Other states pass through exactly as the daemon
// spells them; the caller makes them printable.
std::string StateWord(const json::Value& app) {
  std::string st = Str(app, "state");
  if (st == "added") return "Not published yet";
  if (GoingOnline(app)) return "going online";
  return st;
}


std::string LocalDate(std::chrono::system_clock::time_point t, int add_days = 0) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // tm_mday may run past the end of the month here, because mktime normalizes it: 15 January plus
  // 90 is 105 January, which becomes 15 April in a common year.
  tm.tm_mday += add_days;  // calendar days of the local date
  // -1 makes mktime work out daylight saving for the new date. Keeping the flag of the old date
  // could shift the hour, and near midnight the day with it.
  tm.tm_isdst = -1;
  std::mktime(&tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string TailscaleKeyLine(const json::Value& key) {
  if (Flag(key, "refused")) {
    return "Tailscale refused the key (expired or revoked). Make a new reusable key and run `quorvane tailscale-key`.";
  }
  auto added = base::ParseRFC3339(Str(key, "added"));
  const auto t = added ? *added : std::chrono::system_clock::time_point();
  return "Tailscale key: added " + LocalDate(t) + "; it lasts at most until " + LocalDate(t, 90) +
         ". New apps need a valid key; existing addresses stay. Renew: make a new reusable key and run `quorvane "
         "tailscale-key`.";
}

}  // namespace

// Builds the AI address lines from the base addresses, adding /mcp to each. An empty base gives no
// lines at all, even when there is a second address. The hint about port 443 appears only when the
// first address has another explicit port and no front door reported a Tailscale key.
std::vector<std::string> MCPLines(const std::string& base, const std::string& also, bool key_set) {
  if (base.empty()) return {};
  std::vector<std::string> lines = {"AI address (MCP): " + base + "/mcp"};
  if (!also.empty()) lines.push_back("Also at: " + also + "/mcp");
  // An explicit port other than 443 in https://host:port/...
  std::string_view rest = base;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  size_t colon = rest.rfind(':');
  // A closing bracket after the last colon means the colon belongs to an IPv6 host such as [::1],
  // not to a port. A bare trailing colon with no digits isn't counted as a port either.
  const bool odd_port = colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos &&
                        rest.substr(colon + 1) != "443" && !rest.substr(colon + 1).empty();
  if (odd_port && !key_set) {
    lines.push_back("Some AI tools reach only an address on port 443: add a Tailscale key with `quorvane "
                    "tailscale-key` to give the AI address its own. Claude Code works at the address above.");
  }
  return lines;
}

namespace {

// The copies and workers lines read the same here as for another server.
using remotes::CopiesNowLine;
using remotes::WorkersLine;

struct Service {
  std::string name, state;
};

// The app's database services and what each is doing.
std::vector<Service> ServiceStates(const json::Value& app) {
  const json::Value& db = At(app, "database");
  if (!db.is_object()) return {};
  std::vector<Service> out;
  const json::Value& kept = At(db, "kept");
  const json::Value& e = At(app, "error");
  // The fixed order here is also the order in the JSON and in the printed lines. A service that is
  // neither on nor kept adds nothing.
  for (const char* name : {"postgres", "redis"}) {
    if (!Flag(db, name)) {
      // Kept data is looked at only for a service that is switched off, so one that is on never
      // reads "kept".
      if (kept.is_array() && std::find(kept.begin(), kept.end(), json::Value(name)) != kept.end()) {
        out.push_back({name, "kept"});
      }
      continue;
    }
    const std::string eid = Str(e, "id");
    // The error has to name this service in its context. With both services on, a Redis problem
    // therefore leaves Postgres to the tests below.
    const bool problem = (eid == errors::Id("QV-DATABASE-006") || eid == errors::Id("QV-DATABASE-008")) &&
                         Str(At(At(e, "context"), "settings"), "service") == name;
    const std::string st = Str(app, "state");
    if (problem) {
      out.push_back({name, "problem"});
    } else if (Flag(app, "taken_offline")) {
      // Tested before the job and the release, because an app taken offline can still have either
      // and would otherwise read as starting or running.
      out.push_back({name, "stopped"});
    } else if (!Str(app, "job_id").empty() && (st == "added" || st == "preview")) {
      // Only an app in state added or preview counts as starting. A job on an app in another state
      // falls through to the release test, so its services still read "running" while a new
      // version is being published.
      out.push_back({name, "starting"});
    } else if (!Str(app, "release").empty()) {
      out.push_back({name, "running"});
    } else {
      out.push_back({name, "stopped"});
    }
  }
  return out;
}

// Turns one entry of ServiceStates into text. "stopped" has two meanings there: for an app with no
// release, no job and no taken_offline flag, nothing has started yet, so the line says the service
// is on and starts with the app. The JSON output keeps the plain "stopped".
std::string ServiceLine(const Service& s, const json::Value& app) {
  const json::Value& db = At(app, "database");
  if (db.is_object() && Str(app, "release").empty() && Str(app, "job_id").empty() && s.state == "stopped" &&
      !Flag(app, "taken_offline")) {
    if (s.name == "postgres" && Flag(db, "postgis")) return "Postgres with PostGIS: on, starts with the app";
    if (s.name == "postgres") return "Postgres: on, starts with the app";
    return "Redis: on, starts with the app";
  }
  const std::string label = s.name == "postgres" ? "Postgres" : "Redis";
  if (s.state == "kept") {
    return label + ": off. Its data is kept on this computer until you delete the app; it isn't backed up.";
  }
  if (s.state == "problem") {
    const json::Value& e = At(app, "error");
    return label + ": problem. " + ErrorLine(e);
  }
  return label + ": " + s.state;
}

}  // namespace

// Puts each app in at most one group, so the counts never add up to more than the apps walked. The
// total n is passed separately because the caller may know the number without having the list;
// then the line gives the total and "0 online". A null card leaves out the part about room.
std::string AppsSummary(int64_t n, const json::Value& apps, const json::Value* card) {
  std::vector<std::string> parts = {n == 1 ? "1 app" : fmt::format("{} apps", n)};
  int online = 0, going = 0, paused = 0, attention = 0;
  if (apps.is_array()) {
    for (const auto& a : apps) {
      std::string st = Str(a, "state");
      // Being paused wins over the state, so a paused app whose state is still "public" isn't
      // counted as online.
      if (Present(a, "paused_by")) {
        ++paused;
      } else if (st == "public" || st == "password") {
        ++online;
      } else if (st == "problem" || st == "offline") {
        ++attention;
      } else if (GoingOnline(a)) {
        ++going;
      }
    }
  }
  parts.push_back(fmt::format("{} online", online));
  if (going > 0) parts.push_back(fmt::format("{} going online", going));
  if (paused > 0) parts.push_back(fmt::format("{} paused", paused));
  if (attention > 0) parts.push_back(fmt::format("{} needs attention", attention));
  if (card) {
    const int64_t fit = Num(*card, "apps_fit");
    // The reasons for having no room are tried in order, and only the first one is told: addresses
    // used up, then memory over budget, then memory exactly reserved. Over budget is reported even
    // if apps_fit is above zero.
    const bool full = fit == 0 && Num(*card, "free_addresses") == 0;
    const int64_t over = Num(*card, "over_budget_mb");
    if (full) {
      parts.push_back("room for no more: all 3 public addresses are in use");
    } else if (over > 0) {
      // The card counts in MB and the text in GB: 1536 over budget reads "1.5 GB more".
      parts.push_back(fmt::format(
          "room for no more: the apps reserve {:.1f} GB more than the memory set aside for apps; publishing another "
          "app or turning a part on is refused until one is taken offline",
          static_cast<double>(over) / 1024.0));
    } else if (fit == 0 && Flag(*card, "reserves_full")) {
      parts.push_back("room for no more: the memory set aside for apps is all reserved");
    } else {
      parts.push_back(fmt::format("room for about {} more", fit));
    }
  }
  return Join(parts, " · ");
}

// An error object beats the state, so a door that reports "ready" along with an error reads as not
// working. A state this function doesn't know also ends as "not working", while an unknown
// provider is shown by its own name.
std::string DoorWords(const std::string& provider, const std::string& state, const json::Value& error) {
  std::string name = provider == "tailscale"    ? "Tailscale"
                     : provider == "cloudflare" ? "Cloudflare"
                     : provider == "edge"       ? "the Edge"
                                                : Printable(provider);
  if (error.is_object()) {
    return name + ", not working: " + ErrorLine(error);
  }
  if (state == "ready") return name + ", ready";
  if (state == "starting") return name + ", starting…";
  if (state == "signed-out") return name + ", signed out";
  return name + ", not working";
}

// Builds the line from the back, putting each further figure in front: requests, then memory, then
// CPU. Without ram_mb it stops at the requests, so CPU is shown only together with memory. An app
// without a usage object gives an empty string, which the caller skips.
std::string UsageLine(const json::Value& app) {
  const json::Value& u = At(app, "usage");
  if (!u.is_object()) return "";
  int64_t req = Num(u, "requests_hour");
  std::string text = req == 1 ? "1 request in the last hour" : fmt::format("{} requests in the last hour", req);
  if (!Present(u, "ram_mb")) return text;
  const json::Value& res = At(app, "resources");
  int64_t cap = 0;
  // The limit covers all copies together: 512 MB with 3 copies gives "of 1536 MB". A copies value
  // of 0 counts as one, so the limit doesn't drop to zero.
  if (res.is_object()) cap = Num(res, "ram_mb") * std::max<int64_t>(1, Num(res, "copies"));
  text = fmt::format("memory {} MB of {} MB · {}", Num(u, "ram_mb"), cap, text);
  if (Present(u, "cpu_pct")) text = fmt::format("CPU {}% · {}", Num(u, "cpu_pct"), text);
  return text;
}

// Weighs the daemon's publishing record against the last self test. The record decides when it is
// there; the test alone is used only without it. With neither, the result is empty and no line is
// printed.
std::string PublishingLine(const json::Value& publishing, const json::Value& selftest) {
  constexpr std::string_view kOn = "Publishing is on: the sandbox check passed.";
  constexpr std::string_view kChecking =
      "Publishing: checking… the first sandbox check hasn't finished yet (it takes a few minutes).";
  const bool has_pub = publishing.is_object(), has_test = selftest.is_object();
  // Publishing is on without a pass when this computer doesn't require the
  // check: the line then says what the check did instead of a pass.
  if (has_pub && Flag(publishing, "on")) {
    if (has_test && Flag(selftest, "ok")) return std::string(kOn);
    if (!has_test) return "Publishing is on, without a sandbox check: it hasn't run on this computer.";
    return "Publishing is on, though the sandbox check failed at " + Printable(Str(selftest, "step")) + " (" +
           Printable(Str(selftest, "msg")) + "). Details: quorvane logs selftest";
  }
  if (!has_pub && has_test && Flag(selftest, "ok")) return std::string(kOn);
  // This compares the whole sentence, so kChecking has to match the daemon's reason letter for
  // letter. If the two drift apart, the reason is still printed by the next return, but without
  // the advice to run status again.
  if (has_pub && Str(publishing, "reason") == kChecking) {
    return std::string(kChecking) + " Run `quorvane status` again soon.";
  }
  if (has_pub) return Printable(Str(publishing, "reason"));
  if (!has_test) return "";
  return "Publishing is off: the sandbox check failed at " + Printable(Str(selftest, "step")) + " (" +
         Printable(Str(selftest, "msg")) + "). Details: quorvane logs selftest";
}

namespace {

// `status`: the daemon's status, its apps and the room left.
int StatusCmd(bool json_mode, DaemonClient& c, std::ostream& out, std::ostream& err) {
  // Only the first call can fail the command. The later ones are optional: when one doesn't
  // answer, its lines are left out or a fallback is used, and the rest of the overview still
  // prints.
  json::Value status;
  if (auto st = api::call::DaemonStatus(c, &status); !st) return Fail(json_mode, out, err, st.error());
  json::Value projects;
  const bool have_apps = static_cast<bool>(api::call::Projects(c, &projects));
  json::Value apps = have_apps ? At(projects, "projects") : json::Value::array();
  // From here on apps is an array, so the loops below can walk it without checking again.
  if (!apps.is_array()) apps = json::Value::array();

  // The result starts as a copy of the daemon's status, or as an empty object if the answer wasn't
  // one, so that keys can be added to it.
  json::Value result = status.is_object() ? status : json::Value::object();
  json::Value listed = json::Value::array();
  for (const auto& a : apps) {
    bool has_usage = At(a, "usage").is_object();
    const json::Value& workers = At(a, "workers");
    bool has_workers = workers.is_array() && !workers.empty();
    auto services = ServiceStates(a);
    // Apps with no usage, no workers and no services are left out of the result, and when none
    // remains the "apps" key isn't set here. The text output walks the full list instead.
    if (!has_usage && !has_workers && services.empty()) continue;
    json::Value s = json::Value::object();
    s["id"] = Str(a, "id");
    s["name"] = Str(a, "name");
    if (!services.empty()) {
      json::Value list = json::Value::array();
      // Each inner pair starts with a string, which makes nlohmann build an object with name and
      // state rather than nested arrays.
      for (const auto& sv : services) list.push_back({{"name", sv.name}, {"state", sv.state}});
      s["services"] = std::move(list);
    }
    if (has_workers) s["workers"] = workers;
    if (has_usage) s["usage"] = At(a, "usage");
    listed.push_back(std::move(s));
  }
  if (!listed.empty()) result["apps"] = std::move(listed);

  return Done(json_mode, out, result, [&](std::ostream& o) {
    json::Value card;
    const bool have_card = static_cast<bool>(api::call::MachineCard(c, &card)) && card.is_object();
    // When the app list couldn't be fetched, the count comes from the status record, so the
    // heading doesn't claim there are 0 apps.
    const int64_t n = have_apps ? static_cast<int64_t>(apps.size()) : Num(status, "projects");
    o << "Quorvane " << Printable(Str(status, "version")) << ": "
      << AppsSummary(n, apps, have_card ? &card : nullptr) << '\n';
    if (std::string p = PublishingLine(At(status, "publishing"), At(status, "selftest")); !p.empty()) {
      o << "  " << p << '\n';
    }
    // An absent pairing field isn't the same as false: the line is printed only when the card
    // really says that pairing is off.
    if (have_card && At(card, "pairing").is_boolean() && !Flag(card, "pairing")) {
      o << "  Pairing with other machines is off (turn it on: quorvane machines pairing on).\n";
    }
    if (std::string r = Str(status, "tokens_revoked"); !r.empty()) o << "  " << Printable(r) << '\n';

    json::Value doors;
    if (api::call::Frontdoors(c, &doors) && At(doors, "frontdoors").is_array()) {
      std::vector<std::string> words;
      for (const auto& d : At(doors, "frontdoors")) {
        const json::Value& e = At(d, "error");
        std::string provider = Str(d, "provider"), state = Str(d, "state");
        // A Cloudflare door that is signed out without an error isn't listed among the public
        // addresses. The second loop still visits it, so an action it carries is printed.
        if (provider == "cloudflare" && state == "signed-out" && !e.is_object()) continue;
        words.push_back(DoorWords(provider, state, e));
      }
      if (!words.empty()) o << "  Public addresses: " << Join(words, " · ") << '\n';
      // Collected over all doors before MCPLines is called, since a key on any one of them
      // silences the hint about port 443.
      bool key_set = false;
      for (const auto& d : At(doors, "frontdoors")) {
        if (const json::Value& a = At(d, "action"); a.is_object()) {
          o << "    " << ActionLine(Str(a, "step"), Str(a, "url")) << '\n';
        }
        if (const json::Value& k = At(d, "tailscale_key"); k.is_object()) {
          key_set = true;
          o << "    " << TailscaleKeyLine(k) << '\n';
        }
      }
      json::Value tokens;
      if (api::call::Tokens(c, &tokens)) {
        for (const auto& l : MCPLines(Str(tokens, "mcp_address"), Str(tokens, "mcp_also"), key_set)) {
          o << "  " << Printable(l) << '\n';
        }
      }
    }
    json::Value remote;
    // The tip needs a real answer saying the dashboard is off; a failed call prints nothing.
    if (api::call::Remote(c, &remote) && remote.is_object() && !Flag(remote, "enabled")) {
      o << "  To connect Claude on the web or phone, turn on the online dashboard with a password: `quorvane "
           "dashboard on`.\n";
    }
    // Without the list there are no apps to walk; the note still ends the overview.
    for (const auto& a : apps) {
      std::string addr = Printable(Str(a, "address"));
      // The preview address stands in only while there is no public one, and not while the app is
      // going online, where a local address would read as the final one.
      if (addr.empty() && !Str(a, "preview_url").empty() && !GoingOnline(a)) {
        addr = Printable(Str(a, "preview_url")) + " (on this computer only)";
      }
      const std::string name = Printable(Str(a, "name")), path = Printable(Str(a, "path"));
      if (Present(a, "paused_by")) {
        o << "  " << name << "  paused by Make room for " << Printable(Str(At(a, "paused_by"), "name")) << "  "
          << path;
      } else {
        o << "  " << name << "  " << Printable(StateWord(a)) << "  " << addr << "  " << path;
      }
      const json::Value& res = At(a, "resources");
      // The line about copies running now is preferred. The configured number is the fallback, and
      // is shown only above one.
      if (std::string copies = CopiesNowLine(a); !copies.empty()) {
        o << "  " << copies;
      } else if (res.is_object() && Num(res, "copies") > 1) {
        o << "  " << Num(res, "copies") << " copies";
      }
      o << '\n';
      if (const json::Value& e = At(a, "error"); e.is_object()) {
        o << "    " << ErrorLine(e) << '\n';
      }
      if (const json::Value& e = At(a, "last_publish_error"); e.is_object()) {
        std::string s = Str(e, "sentence");
        // The closing period is dropped because the error's id follows in brackets: "Build
        // failed." becomes "Build failed (<id>)." with the period after the bracket.
        if (s.ends_with('.')) s.pop_back();
        o << "    "
          << Printable("Your last publish didn't go live: " + s + " (" + Str(e, "id") + "). " + Str(a, "name") +
                       " still serves the earlier version.")
          << '\n';
      }
      if (std::string m = Str(a, "made_by"); !m.empty()) o << "    made by " << Printable(m) << '\n';
      if (std::string u = UsageLine(a); !u.empty()) o << "    " << u << '\n';
      for (const auto& sv : ServiceStates(a)) o << "    " << ServiceLine(sv, a) << '\n';
      if (std::string w = WorkersLine(At(a, "workers")); !w.empty()) o << "    " << w << '\n';
    }
    if (std::string note = ShadowNote(Version()); !note.empty()) o << note << '\n';
  });
}

}  // namespace

// The array is static because the returned span only points at it; a local array would be gone by
// the time the caller reads the rows.
std::span<const Row> StatusRows() {
  static const Row rows[] = {
      {.forms = {"status"},
       .run = [](Runner& r) { return StatusCmd(r.json, r.dc, r.out, r.err); },
       .help = {{"apps", 10,
         R"(  status | events [--since <seq>]   (every app, its state and address, and the room left on this computer; events:
                   what happens, as it happens))"}}},
  };
  return rows;
}

}  // namespace qv::client
