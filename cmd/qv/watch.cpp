// The watcher in the owner's Cloudflare account that notices when this
// computer stops answering, and this computer's health.
#include <nlohmann/json.hpp>

#include "cmd/qv/alerts.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/output.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"

namespace qv::client {

namespace json = base::json;
namespace hg = qv::helpgroups;
using remotes::Printable;

// Builds the text in two independent parts: the on or off state, then any problem. Each piece ends
// with its own newline, so pieces can be appended without separators.
std::string WatchLines(const json::Value& w) {
  std::string out;
  if (Flag(w, "on")) {
    out = "Watching from outside: on (a small checker in your Cloudflare account, the Cloudflare Worker " +
          Printable(Str(w, "name")) + ", asks this computer every minute).\n";
    // An empty last_checked while the watch is on means that no check has been recorded yet, so
    // the reader is told to wait instead of seeing a blank time.
    if (std::string last = Str(w, "last_checked"); !last.empty()) {
      out += "Last checked from outside: " + remotes::LocalMinute(last) + ".\n";
    } else {
      out += "Not checked from outside yet: the first check comes within a few minutes.\n";
    }
  } else {
    out = "Watching from outside: off. Turn it on to get an email when this computer stops answering: quorvane watch "
          "on\n";
  }
  // Tested outside the on/off choice, so a problem is shown even while the watch is off. Any value
  // that is not an object adds nothing.
  if (const json::Value& p = At(w, "problem"); p.is_object()) {
    out += ErrorLine(p) + "\n";
  }
  return out;
}

namespace {

// Each accepted word makes one API call and reports success only if that call succeeded; a failure
// returns through c.Fail before any success text is set up.
int WatchCmd(Cmd& c, const std::vector<std::string>& w) {
  // Extra words are refused before any call, so "watch off now" leaves the watcher as it was.
  if (w.size() > 1) return hg::UsageErr(c.err, "watch", hg::WhatWrong("watch", w));
  const std::string word = w.empty() ? "status" : w[0];
  if (word == "status") {
    json::Value rec;
    if (auto st = api::call::Watch(c.c, &rec); !st) return c.Fail(st.error());
    return c.Done(rec, [&](std::ostream& o) { o << WatchLines(rec); });
  }
  if (word == "on") {
    json::Value rec;
    if (auto st = api::call::WatchOn(c.c, nullptr, &rec); !st) return c.Fail(st.error());
    return c.Done(rec, [&](std::ostream& o) {
      o << "Watching from outside is on: a small checker in your Cloudflare account (the Cloudflare Worker "
        << Printable(Str(rec, "name"))
        << ") asks this computer every minute, emails you after 3 missed checks in a row, and again when it is "
           "back.\n";
    });
  }
  if (word == "off") {
    if (auto st = api::call::WatchOff(c.c, nullptr); !st) return c.Fail(st.error());
    // WatchOff hands back no record here, so the result for Done is built on the spot.
    return c.Done(json::Value{{"off", true}}, [](std::ostream& o) {
      o << "Watching from outside is off: the checker (its Worker, schedule and stored state) is removed from your "
           "Cloudflare account.\n";
    });
  }
  return hg::UsageErr(c.err, "watch", hg::WhatWrong("watch", w));
}

// The words go on unchecked, and the return value of the shared Health becomes the command's own.
int HealthCmd(Cmd& c, const std::vector<std::string>& words) {
  return c.Shared().Health(c.c, "", c.Finder(), words, c.json);
}

}  // namespace

// The returned span only points at the rows, so the array must be static to outlive the call.
std::span<const Row> WatchRows() {
  static const Row rows[] = {
      {.forms = {"watch ..."},
       .run = Rest(WatchCmd),
       .help = {{"computer", 110,
         R"(  watch status | watch on | watch off   (a watcher in your Cloudflare account that e-mails you when this computer
                   stops answering))"}}},
  };
  return rows;
}

std::span<const Row> HealthRows() {
  static const Row rows[] = {
      {.forms = {"health ..."},
       .run = Rest(HealthCmd),
       .names_app = kNamesApp,
       .help = {{"machines", 40,
         R"(  health [<app>]   (this computer's health, or one app's: CPU and memory now and the 24-hour highs))"}}},
  };
  return rows;
}

}  // namespace qv::client
