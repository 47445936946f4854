// The public addresses of this computer: the front doors, signing in to
// Tailscale, an app's Tailscale address and the Cloudflare account.
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fetch_wait.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/output.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"
#include "core/remotes/remotes.h"

namespace qv::client {

namespace json = base::json;
using remotes::Printable;

namespace {

// Turns an error record from the daemon into the typed error by writing it out and parsing it
// again. The parse result is ignored on purpose of getting an Error in every case, even from a
// record that doesn't fit.
errors::Error AsCatalogued(const json::Value& v) {
  errors::Error e;
  (void)json::Unmarshal(json::Marshal(v), e, json::Mode::kLenient);
  return e;
}

int FrontdoorsCmd(Cmd& c) {
  json::Value list;
  if (auto st = api::call::Frontdoors(c.c, &list); !st) return c.Fail(st.error());
  // Gives --json a list even when the daemon sent none.
  if (!At(list, "frontdoors").is_array()) list["frontdoors"] = json::Value::array();
  return c.Done(list, [&](std::ostream& o) {
    for (const auto& d : At(list, "frontdoors")) {
      o << Printable(Str(d, "provider")) << ": " << Printable(Str(d, "state"));
      if (const json::Value& e = At(d, "error"); e.is_object()) o << " — " << ErrorLine(e);
      o << '\n';
      if (const json::Value& a = At(d, "action"); a.is_object()) {
        o << "  " << ActionLine(Str(a, "step"), Str(a, "url")) << '\n';
      }
    }
  });
}

// Starts Tailscale's front door and stays until its state is ready, showing the steps the user has
// to take on the way. Events tell which step is due; the state itself is read from the list of
// front doors once a round.
int FrontdoorSetup(Cmd& c) {
  json::Value page;
  if (auto st = api::call::Events(c.c, &page); !st) return c.Fail(st.error());
  // Taken before setup starts, so that an event raised while the setup call runs still lies after
  // the cursor. Read afterwards, the position could already be past the sign-in step, and it would
  // not come up among the events.
  int64_t cursor = Num(page, "next");
  json::Value rec;
  if (auto st = api::call::FrontdoorSetup(c.c, "tailscale", nullptr, &rec); !st) return c.Fail(st.error());
  // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
  // The deadline is tested between rounds, so a request under way is finished first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30);
  while (Str(rec, "state") != "ready") {
    // Only an error state that brings its error record ends the loop here; without one there is
    // nothing to report yet and the wait goes on to the deadline.
    if (Str(rec, "state") == "error" && At(rec, "error").is_object()) {
      return c.Fail(remotes::AsErr(AsCatalogued(At(rec, "error"))));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return c.Fail(remotes::AsErr(remotes::CatalogErr("QV-FRONTDOOR-001")));
    }
    json::Value ev;
    // Asks for what came after the cursor and lets the daemon hold the answer for a while, which
    // keeps this loop from spinning. A cursor of 41 gives "since=41&wait=25".
    if (auto st = api::call::Events(c.c, &ev, fmt::format("since={}&wait=25", cursor)); !st) {
      return c.Fail(st.error());
    }
    // An answer without a number leaves the cursor where it is, so no events are skipped or asked
    // for from the start again.
    if (At(ev, "next").is_number()) cursor = Num(ev, "next");
    if (const json::Value& list = At(ev, "events"); list.is_array()) {
      for (const auto& e : list) {
        if (Str(e, "type") == "frontdoor_action") ShowAction(c, Str(e, "provider"), Str(e, "step"), Str(e, "url"));
      }
    }
    PendingActions(c);
    // Read again each round because rec decides the loop. If tailscale isn't in the list, rec
    // keeps its last value and the loop goes on.
    json::Value doors;
    if (auto st = api::call::Frontdoors(c.c, &doors); !st) return c.Fail(st.error());
    if (const json::Value& l = At(doors, "frontdoors"); l.is_array()) {
      for (const auto& d : l)
        if (Str(d, "provider") == "tailscale") rec = d;
    }
  }
  return c.Done(rec, [](std::ostream& o) { o << "Ready: your apps can go online.\n"; });
}

int FrontdoorSignOut(Cmd& c, const std::string& provider) {
  json::Value ans;
  if (auto st = api::call::FrontdoorSignOut(c.c, provider, &ans); !st) {
    return c.Fail(st.error());
  }
  const json::Value& watch = At(ans, "watch");
  // The JSON answer is built anew and carries only watch; without one it is an empty object.
  json::Value v = json::Value::object();
  // watch is a record in the form of an error that comes with a successful sign-out: it is printed
  // after the result and doesn't make the command fail.
  if (watch.is_object()) v["watch"] = watch;
  return c.Done(v, [&](std::ostream& o) {
    o << "Signed out of " << Printable(provider) << " on this computer. Your apps are offline there.\n";
    if (watch.is_object()) o << ErrorLine(watch) << '\n';
  });
}

// Switches one app's own Tailscale address on or off. The app is looked up first, since the route
// needs its id and the sentences need its name.
int TailscaleAddress(Cmd& c, const std::string& ref, bool on) {
  auto app = FindProject(c, ref);
  if (!app) return c.Fail(app.error());
  json::Value body = {{"on", on}};
  json::Value rec;
  if (auto st = api::call::SetTailscaleAddress(c.c, Str(*app, "id"), &body, &rec); !st) {
    return c.Fail(st.error());
  }
  const std::string name = Printable(Str(*app, "name"));
  return c.Done(rec, [&](std::ostream& o) {
    if (on) {
      o << name << "'s Tailscale address is on again (it may differ from before); `quorvane status` shows it once it "
                   "answers.\n";
    } else {
      // The address in the answer is the one that still works once Tailscale's is off.
      o << name << "'s Tailscale address is off. It answers only at " << Printable(Str(rec, "address"))
        << ", its own domain.\n";
    }
  });
}

int CloudflareConnect(Cmd& c) {
  // The permissions that the link ticks in advance at Cloudflare. They must stay in step with the
  // three that step 2 below tells the user to check. The text has brackets, quotes and commas, so
  // it is escaped before it goes into the link.
  const std::string groups = R"([{"key":"zone","type":"edit"},{"key":"dns","type":"edit"},{"key":"argotunnel","type":"edit"}])";
  c.err << "Connect your own Cloudflare account (free). If you have none, make one first at "
           "https://dash.cloudflare.com/sign-up\n"
           "1. Open this link while signed in to Cloudflare:\n"
           "   https://dash.cloudflare.com/profile/api-tokens?permissionGroupKeys="
        << remotes::QueryEscape(groups)
        << "&accountId=*&zoneId=all&name=Quorvane\n"
           "2. Check that the key lists Zone → Zone → Edit, Zone → DNS → Edit and Account → Cloudflare Tunnel → Edit "
           "(add any\n"
           "   that is missing). Press \"Continue to summary\", then \"Create Token\", and copy the key it shows.\n"
           "3. Paste the key here and press Enter (it isn't shown while you type):\n"
        << std::flush;
  // The text above ends in a flush, so the steps are on screen before this waits.
  auto line = ReadKey(c);
  const std::string key = line ? base::TrimSpace(*line) : "";
  // No input and a blank line both end here, before any request, so an existing connection is left
  // as it was.
  if (key.empty()) {
    c.err << "No key was pasted; nothing changed.\n";
    return 1;
  }
  json::Value body = {{"token", key}};
  json::Value rec;
  // The daemon may fetch the connector within this call, hence the longer limit. The lambda
  // captures body and rec by reference, which is fine because it runs before WaitingForFetch
  // returns.
  auto st = WaitingForFetch(c.c, c.err,
                            "Connecting (the first time this downloads Cloudflare's connector, about 40 MB)…",
                            [&] { return api::call::CloudflareKey(c.c, &body, &rec); });
  if (!st) return c.Fail(st.error());
  return c.Done(rec, [](std::ostream& o) {
    o << "Cloudflare is connected. Apps with a domain go online on it by themselves; add one with: quorvane domain "
         "<domain> [<app>]\n";
  });
}

int CloudflareDisconnect(Cmd& c) {
  // The same route as `frontdoor signout`, with the provider fixed.
  json::Value ans;
  if (auto st = api::call::FrontdoorSignOut(c.c, "cloudflare", &ans); !st) return c.Fail(st.error());
  const json::Value& watch = At(ans, "watch");
  // Unlike the general sign-out, the JSON answer says outright that the account is disconnected;
  // watch is added only when the daemon sent one.
  json::Value v = {{"disconnected", true}};
  if (watch.is_object()) v["watch"] = watch;
  return c.Done(v, [&](std::ostream& o) {
    o << "Cloudflare is disconnected from this computer; its key is deleted here. Your domains stay in your "
         "Cloudflare account.\n";
    if (watch.is_object()) o << ErrorLine(watch) << '\n';
  });
}

}  // namespace

}  // namespace qv::client

// ---- own domains ----------------------------------------------------------

namespace qv::client {

namespace {

// Serves both `domain <domain>` and `domain add <domain>`.
int DomainSet(Cmd& c, const std::string& domain, const std::string& ref) {
  auto app = FindProject(c, ref);
  if (!app) return c.Fail(app.error());
  json::Value body = {{"name", domain}};
  json::Value rec;
  if (auto st = api::call::SaveDomain(c.c, Str(*app, "id"), &body, &rec); !st) {
    return c.Fail(st.error());
  }
  // The wording comes from the shared command set.
  return c.Done(rec, [&](std::ostream& o) { remotes::DomainSaved(o, Printable(Str(*app, "name")), "", rec); });
}

int DomainListCmd(Cmd& c, const std::string& ref) {
  auto app = FindProject(c, ref);
  if (!app) return c.Fail(app.error());
  // The domains are part of the app's record, so the lookup is the only request. A missing list
  // becomes an empty one, for the JSON answer and the printed list alike.
  json::Value domains = At(*app, "domains").is_array() ? At(*app, "domains") : json::Value::array();
  return c.Done(json::Value{{"domains", domains}},
                [&](std::ostream& o) { remotes::DomainList(o, Printable(Str(*app, "name")), domains, ""); });
}

int DomainApprove(Cmd& c, const std::string& domain, const std::string& ref) {
  auto app = FindProject(c, ref);
  if (!app) return c.Fail(app.error());
  json::Value body = {{"name", domain}};
  json::Value rec;
  if (auto st = api::call::ApproveDomain(c.c, Str(*app, "id"), &body, &rec); !st) {
    return c.Fail(st.error());
  }
  return c.Done(rec, [&](std::ostream& o) { o << "Approved. " << Printable(Str(rec, "name")) << " now moves to this computer.\n"; });
}

// Takes a domain off an app, after a question unless yes is set. The app is looked up before the
// question, because the question needs its name and its domains.
int DomainRemove(Cmd& c, const std::string& ref, const std::string& domain, bool yes) {
  auto app = FindProject(c, ref);
  if (!app) return c.Fail(app.error());
  // Printable forms for sentences only; the request and the JSON answer use domain as it was
  // typed.
  const std::string name = Printable(Str(*app, "name")), dom = Printable(domain);
  if (!yes) {
    // With --json or without a terminal there is nobody to ask, so the command stops with status 2
    // and names --yes instead of guessing an answer.
    if (c.json || !c.Terminal()) {
      FailSentence(c.json, c.out, c.err,
                   SaidErr("To take " + dom + " off " + name + ", run this in a terminal to confirm, or add --yes."));
      return 2;
    }
    // Tells the question whether the app would lose its only address. Names are compared without
    // regard to case, so Shop.Example finds shop.example; a domain that isn't in the list leaves
    // this false.
    bool only = false;
    if (const json::Value& ds = At(*app, "domains"); ds.is_array()) {
      for (const auto& d : ds)
        if (remotes::EqualFold(Str(d, "name"), domain)) only = Flag(d, "only_address");
    }
    c.out << remotes::DomainRemoveAsk(dom, name, only) << std::flush;
    auto line = ReadLine(c.in);
    // End of input counts as an empty answer, which is a no.
    std::string a = line ? base::TrimSpace(*line) : "";
    // After trimming and lowering, " Yes " becomes "yes". The cast to unsigned char is needed
    // because tolower is undefined for negative values, which a plain char can hold.
    for (char& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Anything but y or yes keeps the domain: Enter alone is a no, with status 1.
    if (a != "y" && a != "yes") {
      c.out << "Not removed.\n";
      return 1;
    }
  }
  json::Value rec;
  if (auto st = api::call::RemoveDomain(c.c, Str(*app, "id"), domain, &rec); !st) {
    return c.Fail(st.error());
  }
  json::Value v = {{"removed", domain}, {"project", Str(*app, "id")}, {"address", Str(rec, "address")}};
  // The error goes into the JSON answer only when the app is left without an address.
  // DomainRemoved gets the whole record either way.
  if (Str(rec, "address").empty() && At(rec, "error").is_object()) v["error"] = At(rec, "error");
  return c.Done(v, [&](std::ostream& o) { remotes::DomainRemoved(o, dom, name, rec); });
}

}  // namespace

std::span<const Row> FrontdoorRows() {
  namespace hg = qv::helpgroups;
  // `domain list` also fits the pattern `domain <domain> [<app>]`; the rows with a fixed second
  // word stand ahead of that general one. The array is static because the returned span points
  // into it.
  static const Row rows[] = {
      {.forms = {"frontdoor"},
       .run = Bare(FrontdoorsCmd),
       .help = {{"computer", 120,
         R"(  frontdoor | frontdoor setup | frontdoor signout <provider>   (the public addresses: Tailscale, Cloudflare, the LAN;
                   setup: take the step one of them waits for))"}}},
      {{"frontdoor setup"}, Bare(FrontdoorSetup)},
      {{"frontdoor signout <provider>"},
       [](Runner& r) { return r.Do(FrontdoorSignOut, r.w[2]); }},
      {.forms = {"domain list [<app>]"},
       .run = [](Runner& r) { return r.Do(DomainListCmd, r.At(2)); },
       .help = {{"apps", 90,
         R"(  domain list [<app>] | domain approve <domain> [<app>] | domain approve --tunnel <tunnel>   (an app's own domains;
                   approve: move a name here from another machine; --tunnel: every name of a dead machine's tunnel))"}}},
      {{"domain approve --tunnel <tunnel>"},
       [](Runner& r) { return SharedCLI(r.in, r.out, r.err).DomainMove(r.dc, r.w[3], r.json); }},
      {{"domain approve --tunnel"},
       [](Runner& r) {
         // Reached when --tunnel has no word after it, so that the flag isn't taken for a domain
         // name.
         return hg::UsageErr(r.err, "domain", "give the tunnel: its name, its id, or the name of a machine paired here");
       }},
      {{"domain approve <domain> [<app>]"},
       [](Runner& r) { return r.Do(DomainApprove, r.w[2], r.At(3)); }},
      // "--yes" counts only as the third word.
      {.forms = {"domain remove <a> <b> [<c>]"},
       .run = [](Runner& r) {
         // first is where the app stands, and exactly two words must follow from there. `domain
         // remove --yes shop a.example` has five words and first 3, which leaves two. With --yes
         // at the end first stays 2, three words are left, and the usage error follows.
         size_t first = r.w[2] == "--yes" ? 3 : 2;
         if (r.n() - first != 2) {
           return hg::UsageErr(r.err, "domain", "give the app and the domain: quorvane domain remove <app> <domain>");
         }
         Cmd c = r.Command();
         // first is 3 only when --yes was given, so the comparison doubles as the yes argument.
         return DomainRemove(c, r.w[first], r.w[first + 1], first == 3);
       },
       .help = {{"apps", 100,
         R"(  domain remove [--yes] <app> <domain>   (take an own domain off an app; it asks first unless --yes))"}}},
      {{"domain add <domain> [<app>]"},
       [](Runner& r) { return r.Do(DomainSet, r.w[2], r.At(3)); }},
      {.forms = {"domain <domain> [<app>]"},
       .run = [](Runner& r) { return r.Do(DomainSet, r.w[1], r.At(2)); },
       .help = {{"apps", 80,
         R"(  domain <domain> [<app>]   (put an app on your own domain through your Cloudflare account; default: this folder's))"}}},
      {.forms = {"cloudflare connect"},
       .run = Bare(CloudflareConnect),
       .help = {{"computer", 130,
         R"(  cloudflare connect | cloudflare disconnect   (your Cloudflare account, for own domains; it asks for the API key))"}}},
      {{"cloudflare disconnect"}, Bare(CloudflareDisconnect)},
      {.forms = {"tailscale on [<app>]", "tailscale off [<app>]"},
       .run = [](Runner& r) { return r.Do(TailscaleAddress, r.At(2), r.w[1] == "on"); },
       .help = {{"apps", 110,
         R"(  tailscale off [<app>] | tailscale on [<app>]   (an app's own Tailscale address: give it up, or take it back))"}}},
  };
  return rows;
}

}  // namespace qv::client
