// The owner's tools: sizes, own domains, front doors, access tokens, the
// update, e-mail and the outside watcher.
#include <algorithm>
#include <regex>

#include "core/api/client.h"
#include "core/api/grants.h"
#include "core/mcp/tools.h"

namespace qv::mcp {

namespace {

// Carries out the owner's tool calls by passing them to api::call functions and rebuilding the
// answers as JSON, mostly field by field. A handler decodes its arguments, refuses a bad
// combination with its usage text before anything is changed, makes the call, and turns a failed
// status into Failure. Where an answer holds an approval_required object, the domain and front
// door handlers report the change as not made yet and hand the question on through Asked. The
// handlers keep no state between calls; what they need comes from the Server passed in and the
// API's answers. OwnerTools at the end ties each handler to its tool name and argument schema.
Json DomainOut(const Json& d) {
  Json o = {{"name", WordOut(Str(d, "name"))}, {"route_state", WordOut(Str(d, "route_state"))}, {"cert", Flag(d, "cert")}};
  // The optional fields are left out instead of sent empty or false, so a key that is present
  // always means something: only_address appears just when it is true, nameservers just when the
  // list has entries.
  if (Flag(d, "only_address")) o["only_address"] = true;
  if (std::string ad = Str(d, "address"); !ad.empty()) o["address"] = ad;
  if (const Json& ns = At(d, "nameservers"); ns.is_array() && !ns.empty()) o["nameservers"] = ns;
  if (const Json& e = At(d, "error"); e.is_object()) o["error"] = ErrOut(e);
  return o;
}
// Anything but an array gives an empty array, so a project without a domains key reads as having
// no domains and isn't an error.
Json DomainsOut(const Json& list) {
  Json o = Json::array();
  if (list.is_array())
    for (const Json& d : list) o.push_back(DomainOut(d));
  return o;
}

}  // namespace

// Sets the size of one project, or the size new apps start with. The caller may name just one
// field, yet cpus, ram_mb and disk_mb are sent together every time, so the handler first gets the
// current values and lays the caller's over them.
static Outcome ToolResources(Server& s, const Json& raw) {
  constexpr const char* kUsage =
      "resources takes {project, cpus?, ram_mb?, disk_mb?, copies?} or {default: true, cpus?, ram_mb?, disk_mb?}";
  Args a;
  if (!DecodeArgs("resources", raw, &a)) return BadArgs(kUsage);
  const bool project = !a.S("project").empty(), def = a.True("default");
  // The two flags being equal means both or neither target was given, and each is refused:
  // {project: "shop", default: true} is ambiguous and {cpus: 2} names no target. copies belongs to
  // a project only, so it is refused together with default.
  if (project == def || (def && a.Has("copies"))) return BadArgs(kUsage);
  // Starts from the stored sizes, with 0 for one that is missing or not a number, then overwrites
  // what the caller gave. Stored {cpus 1, ram_mb 512, disk_mb 2048} with the argument ram_mb 1024
  // gives {1, 1024, 2048}.
  auto merged = [&](const Json& from) {
    Json o = {{"cpus", At(from, "cpus").is_number() ? from["cpus"] : Json(0)},
              {"ram_mb", At(from, "ram_mb").is_number() ? from["ram_mb"] : Json(0)},
              {"disk_mb", At(from, "disk_mb").is_number() ? from["disk_mb"] : Json(0)}};
    // v only tells whether a number was given; the caller's own JSON value is copied, so it keeps
    // the form it was sent in.
    if (auto v = a.N("cpus")) o["cpus"] = a.v["cpus"];
    if (auto v = a.I("ram_mb")) o["ram_mb"] = *v;
    if (auto v = a.I("disk_mb")) o["disk_mb"] = *v;
    return o;
  };
  if (def) {
    Json st;
    // The current default has to be read first. Going on after a failed read would merge over
    // nothing and send 0 for each field the caller left out.
    if (auto e = api::call::DaemonStatus(s, &st); !e) return Failure(e.error());
    Json in = merged(At(At(st, "host"), "default")), got;
    if (auto e = api::call::DefaultResources(s, &in, &got); !e) return Failure(e.error());
    return OK({{"default", got}});
  }
  Resolved r = Resolve(s, a.S("project"));
  if (!r.project) return r.outcome;
  // The current sizes come from the project Resolve already found, so this path needs no separate
  // read.
  Json in = merged(At(*r.project, "resources")), got;
  // copies isn't part of merged: it is sent only when given, and the stored count isn't sent back.
  if (auto c = a.I("copies")) in["copies"] = *c;
  if (auto e = api::call::SetResources(s, Str(*r.project, "id"), &in, &got); !e) return Failure(e.error());
  Json o = {{"project", ProjectOut(s, got)}};
  if (At(got, "resources").is_object()) o["resources"] = got["resources"];
  return OK(std::move(o));
}

// Has three modes, chosen by the arguments: no name lists the domains, a name alone saves that
// domain, and a name with remove: true takes it off. The project is resolved first in all three.
static Outcome ToolDomain(Server& s, const Json& raw) {
  Args a;
  Resolved r = ProjectArg(s, "domain", raw, &a, "domain takes {project, name?, remove?}");
  if (!r.project) return r.outcome;
  const std::string id = Str(*r.project, "id"), name = a.S("name");
  // Has to come before the listing test below. Otherwise remove: true without a name would answer
  // with a plain list, which a caller could take for a finished removal.
  if (a.True("remove") && name.empty()) return BadArgs("domain takes {project, name, remove: true} to remove a domain");
  // The list comes from the project as just resolved, without another call.
  if (name.empty()) return OK({{"project", id}, {"domains", DomainsOut(At(*r.project, "domains"))}});
  Json got;
  if (a.True("remove")) {
    if (auto e = api::call::RemoveDomain(s, id, name, &got); !e) return Failure(e.error());
    // Looked at before the id: an approval answer that carries no id would otherwise be reported
    // as an unknown result instead of a question for the user.
    if (const Json& ar = At(got, "approval_required"); ar.is_object())
      return Asked({{"project", id}, {"domain_removed", false}}, ar);
    // A call that succeeded but names no app proves nothing, so the result is an error that tells
    // the caller how to check, not a claim that the domain is gone.
    if (Str(got, "id").empty())
      return {{{"error",
                {{"sentence", "The server's answer didn't name the app, so it can't be said whether the domain was "
                              "removed. List the app's domains (domain with only project) to check."}}}},
              true};
    Json o = {{"project", id}, {"domain_removed", true}, {"domains", DomainsOut(At(got, "domains"))},
              {"address", Str(got, "address")}};
    // With the domain gone the app may have no address left. That is said outright with
    // no_public_address, and the answer's error is passed on only in this case, as the reason.
    if (Str(got, "address").empty()) {
      o["no_public_address"] = true;
      if (At(got, "error").is_object()) o["error"] = ErrOut(got["error"]);
    }
    return OK(std::move(o));
  }
  Json in = {{"name", name}};
  if (auto e = api::call::SaveDomain(s, id, &in, &got); !e) return Failure(e.error());
  // Same order as for removal: first the question for the user, then the test that the answer
  // really names a saved domain.
  if (const Json& ar = At(got, "approval_required"); ar.is_object())
    return Asked({{"project", id}, {"domain_saved", false}}, ar);
  if (Str(got, "name").empty())
    return {{{"error",
              {{"sentence", "The server's answer didn't name a saved domain, so it can't be said whether that worked. "
                            "List the app's domains (domain with only project) to check."}}}},
            true};
  return OK({{"project", id}, {"domain", DomainOut(got)}});
}

// With sign_out it signs one provider out; without it, it lists the state of every front door in
// the answer.
static Outcome ToolFrontdoor(Server& s, const Json& raw) {
  Args a;
  if (!DecodeArgs("frontdoor", raw, &a)) return BadArgs("frontdoor takes {sign_out?: tailscale|cloudflare|edge}");
  Json got;
  if (a.Has("sign_out")) {
    const std::string p = a.S("sign_out");
    if (auto e = api::call::FrontdoorSignOut(s, p, &got); !e) return Failure(e.error());
    const Json& ar = At(got, "approval_required");
    // signed_out is true only if no approval is asked for. The object is filled before the branch
    // below, so provider and watch reach the caller on both ways out.
    Json o = {{"provider", p}, {"signed_out", !ar.is_object()}};
    if (const Json& w = At(got, "watch"); w.is_object()) o["watch"] = ErrOut(w);
    if (ar.is_object()) return Asked(std::move(o), ar);
    return OK(std::move(o));
  }
  if (auto e = api::call::Frontdoors(s, &got); !e) return Failure(e.error());
  // Takes the list either wrapped in an object under frontdoors or as a bare array. Any other
  // shape ends as an empty list.
  const Json& doors = got.is_object() ? At(got, "frontdoors") : got;
  Json list = Json::array();
  if (doors.is_array())
    for (const Json& d : doors) {
      Json o = {{"provider", WordOut(Str(d, "provider"))}, {"state", WordOut(Str(d, "state"))}};
      if (const Json& e = At(d, "error"); e.is_object()) o["error"] = ErrOut(e);
      list.push_back(std::move(o));
    }
  return OK({{"frontdoors", std::move(list)}});
}

namespace {

// What a token may do, in words. level is either "App" or "Server"; access is Json and not a
// string because the text for an app token holds app names and goes out wrapped by Untrusted.
struct Access {
  std::string level;
  Json access;
};
// Works out a token's level and a sentence about its reach from kind, via, scope and apps. A token
// of kind "oauth" is described by its via: with via "codev" and scope "read" it comes out as level
// App, "App, co-developer: sees its own apps".
Access TokenAccess(const Json& t) {
  std::string shown = Str(t, "kind");
  if (shown == "oauth") shown = Str(t, "via");
  // Any kind not known here, an oauth token's via included, is described as a machine token, so
  // the final branch below covers it.
  if (shown != "app" && shown != "master" && shown != "codev") shown = "machine";
  const std::string scope = Str(t, "scope");
  Access a{shown == "app" || shown == "codev" ? "App" : "Server", Json()};
  if (shown == "app") {
    std::string names;
    if (const Json& apps = At(t, "apps"); apps.is_array())
      for (const Json& app : apps) {
        std::string n = Str(app, "name");
        // An app entry without a name is shown by its id and marked as deleted. Apps {name:
        // "shop"} and {id: "a1"} with scope "deploy" give "App: shop, a1 (deleted), deploy".
        if (n.empty()) n = Str(app, "id") + " (deleted)";
        names += (names.empty() ? "" : ", ") + n;
      }
    // Only the scope "read" is shown as read; every other value, an empty one too, is shown as
    // deploy.
    a.access = Untrusted("App: " + names + (scope == "read" ? ", read" : ", deploy"));
  } else if (shown == "codev") {
    a.access = scope == "read" ? "App, co-developer: sees its own apps" : "App, co-developer: makes and runs its own apps";
  } else if (shown == "master") {
    a.access = "Server, full control";
  } else {
    // A scope other than read or deploy is shown as admin, so a token whose scope is missing is
    // described with the widest of the three limits.
    a.access = "Server, limited to " + (scope == "read" || scope == "deploy" ? scope : std::string("admin"));
  }
  return a;
}

}  // namespace

// Lists, creates or revokes access tokens, as action says. Listing and creating both describe a
// token through TokenAccess, so the wording is the same in both answers.
static Outcome ToolTokens(Server& s, const Json& raw) {
  constexpr const char* kUsage =
      "tokens takes {action: list} | {action: create, name, kind?: machine|app, scope?, expires?, apps?} | {action: "
      "revoke, name}";
  Args a;
  if (!DecodeArgs("tokens", raw, &a)) return BadArgs(kUsage);
  const std::string action = a.S("action"), name = a.S("name");
  if (action == "list") {
    Json got;
    if (auto e = api::call::Tokens(s, &got); !e) return Failure(e.error());
    // The entries are copied because the list is only a const view into the answer and can't be
    // sorted in place.
    std::vector<Json> tokens;
    const Json& list = got.is_object() ? At(got, "tokens") : got;
    if (list.is_array())
      for (const Json& t : list) tokens.push_back(t);
    // Puts Server tokens before App tokens. Two tokens of the same level compare as equal, which a
    // valid ordering needs, and the stable sort then keeps the API's order within a level: App a,
    // Server b, App c, Server d becomes b, d, a, c.
    std::stable_sort(tokens.begin(), tokens.end(), [](const Json& x, const Json& y) {
      return TokenAccess(x).level == "Server" && TokenAccess(y).level == "App";
    });
    Json out = Json::array();
    for (const Json& t : tokens) {
      Access acc = TokenAccess(t);
      // Fields are picked by name, so a key not listed here, such as token, never reaches the
      // caller through the list.
      Json o = {{"name", WordOut(Str(t, "name"))}, {"kind", WordOut(Str(t, "kind"))}, {"created", At(t, "created")},
                {"level", acc.level}, {"access", acc.access}};
      for (const char* k : {"scope", "made_by"})
        if (std::string v = Str(t, k); !v.empty()) o[k] = WordOut(v);
      if (std::string ex = Str(t, "expires"); !ex.empty()) o["expires"] = ex;
      if (const Json& apps = At(t, "apps"); apps.is_array() && !apps.empty()) {
        o["apps"] = Json::array();
        for (const Json& app : apps) o["apps"].push_back({{"id", WordOut(Str(app, "id"))}, {"name", Untrusted(Str(app, "name"))}});
      }
      out.push_back(std::move(o));
    }
    return OK({{"tokens", std::move(out)}});
  }
  if (action == "create") {
    const std::string kind = a.S("kind");
    // An empty kind is allowed and left out of the request below. Any other kind than machine or
    // app is refused here, so a "master" token can't be asked for through this tool.
    if (!api::TokenNameOK(name) || (!kind.empty() && kind != "machine" && kind != "app")) return BadArgs(kUsage);
    Json in = {{"name", name}};
    for (const char* k : {"kind", "scope", "expires"})
      if (std::string v = a.S(k); !v.empty()) in[k] = v;
    if (auto apps = a.L("apps"); !apps.empty()) in["apps"] = apps;
    Json got;
    if (auto e = api::call::CreateToken(s, &in, &got); !e) return Failure(e.error());
    // Level and access are worked out from the token the server returned, not from the request, so
    // they also cover values the caller left out.
    Access acc = TokenAccess(got);
    // The one secret a tool ever shows: the token it just made, once.
    Json o = {{"name", Str(got, "name")}, {"token", Str(got, "token")}, {"kind", Str(got, "kind")},
              {"made_by", Str(got, "made_by")},
              {"next", "Give this token to the user now: it is shown only once. Never write it into a file, a log or a "
                       "commit."},
              {"level", acc.level}, {"access", acc.access}};
    if (std::string v = Str(got, "scope"); !v.empty()) o["scope"] = v;
    if (std::string v = Str(got, "expires"); !v.empty()) o["expires"] = v;
    if (std::string v = Str(got, "mcp_address"); !v.empty()) o["mcp_address"] = v + "/mcp";
    return OK(std::move(o));
  }
  if (action == "revoke") {
    if (!api::TokenNameOK(name)) return BadArgs(kUsage);
    // No answer is asked for, so revoked: true rests on the call's status alone.
    if (auto e = api::call::RevokeToken(s, name, nullptr); !e) return Failure(e.error());
    return OK({{"name", name}, {"revoked", true}});
  }
  return BadArgs(kUsage);
}

// Reports the update's state, or starts an update when start is true. Both answers have their
// state, from, to and error read by the same code.
static Outcome ToolUpdate(Server& s, const Json& raw) {
  Args a;
  // A version without start: true is refused. Otherwise the caller would get a mere status answer
  // and might think that version was being installed.
  if (!DecodeArgs("update", raw, &a) || (a.Has("version") && !a.True("start")))
    return BadArgs("update takes {start?: true, version?}");
  Json got;
  // Declared ahead of the branches so that all three calls share the one failure check after them.
  base::Status e = base::Ok();
  if (a.True("start")) {
    if (std::string v = a.S("version"); !v.empty()) {
      Json in = {{"version", v}};
      e = api::call::StartUpdate(s, &in, &got);
    } else {
      // Without a version the request has no body at all, instead of one with an empty version.
      e = api::call::StartUpdate(s, nullptr, &got);
    }
  } else {
    e = api::call::Update(s, &got);
  }
  if (!e) return Failure(e.error());
  // version is taken from this Server object, while state, from and to come from the answer.
  Json o = {{"state", WordOut(Str(got, "state"))}, {"version", s.version}};
  for (const char* k : {"from", "to"})
    if (std::string v = Str(got, k); !v.empty()) o[k] = WordOut(v);
  if (At(got, "error").is_object()) o["error"] = ErrOut(got["error"]);
  return OK(std::move(o));
}

// Reads the e-mail settings, or sends a test e-mail first when test is true. The two calls'
// answers are reshaped by the same code.
static Outcome ToolEmail(Server& s, const Json& raw) {
  Args a;
  if (!DecodeArgs("email", raw, &a)) return BadArgs("email takes {test?: true}");
  const bool test = a.True("test");
  Json got;
  if (auto e = test ? api::call::TestEmail(s, nullptr, &got) : api::call::Email(s, &got); !e)
    return Failure(e.error());
  Json o = {{"on", Flag(got, "on")}, {"key_set", Flag(got, "key_set")}, {"from", Str(got, "from")}};
  if (std::string to = Str(got, "to"); !to.empty()) o["to"] = to;
  if (const Json& lt = At(got, "last_test"); lt.is_object()) {
    // sent inside last_test is what the answer recorded for that test, and is separate from the
    // outer sent set further down.
    Json t = {{"time", At(lt, "time")}, {"sent", Flag(lt, "sent")}};
    if (At(lt, "error").is_object()) t["error"] = ErrOut(lt["error"]);
    o["last_test"] = std::move(t);
  }
  if (const Json& ds = At(got, "domains"); ds.is_array() && !ds.empty()) {
    o["domains"] = Json::array();
    for (const Json& d : ds) o["domains"].push_back({{"name", Str(d, "name")}, {"status", Str(d, "status")}});
  }
  // Reached only after the TestEmail call succeeded, since a failure has returned above. A plain
  // status answer has no outer sent key.
  if (test) o["sent"] = true;
  if (!Flag(got, "on"))
    o["next"] =
        "Email isn't set up. Ask the user to set it up themselves: `quorvane email set --to <the email address of their "
        "Resend account>` in a terminal (it asks for the key), or Settings, Alerts, Email in the dashboard. Never ask for "
        "the key in this chat.";
  return OK(std::move(o));
}

static Outcome ToolWatch(Server& s, const Json& raw) {
  Args a;
  // The decoded arguments must be empty too, so a caller who tries to switch watching on or off
  // gets a refusal instead of a status that looks like success.
  if (!DecodeArgs("watch", raw, &a) || !a.v.empty()) return BadArgs("watch takes no arguments");
  Json got;
  if (auto e = api::call::Watch(s, &got); !e) return Failure(e.error());
  Json o = {{"on", Flag(got, "on")}};
  if (std::string n = Str(got, "name"); !n.empty()) o["name"] = n;
  if (std::string t = Str(got, "last_checked"); !t.empty()) o["last_checked"] = t;
  // The problem is passed on whether watching is on or off; the hint below depends on on alone.
  if (At(got, "problem").is_object()) o["problem"] = ErrOut(got["problem"]);
  if (!Flag(got, "on"))
    o["next"] =
        "Watching from outside is off. Only the user turns it on: `quorvane watch on` in a terminal, or Settings, Alerts "
        "in the dashboard (it needs Cloudflare connected, email set up and the online dashboard on).";
  return OK(std::move(o));
}

// The owner's tools, in the catalogue's order.
std::vector<ToolEntry> OwnerTools() {
  // The handlers are static to this file, so this table is the way to them from outside. Each
  // entry's name is the same string its handler gives to DecodeArgs or ProjectArg, and the tokens
  // tool's kind choices repeat the check in ToolTokens, so a change on one side has to be made on
  // the other as well.
  return {
      Entry("resources", "Change an app's or new apps' size", "R-D-I+O-",
            {{"project", Prop("string", "Project id, name or absolute path (leave out with default: true)")},
             {"default", Prop("boolean", "true: the size new apps get")},
             {"cpus", Prop("number", "CPUs, e.g. 0.5 or 2")},
             {"ram_mb", Prop("integer", "Memory in MB")},
             {"disk_mb", Prop("integer", "Disk in MB")},
             {"copies", Prop("integer", "How many copies run (1-4)")}},
            {},
            "Set an app's CPUs, memory, disk and copies (1-4), or with default the size new apps get. Fields left out keep "
            "their value. The app restarts.",
            ToolResources),
      Entry("domain", "An app's own domain", "R-D+O+",
            {{"project", Prop("string", kProject)},
             {"name", Prop("string", "A domain to add or remove, e.g. shop.example.com (leave out to list)")},
             {"remove", Prop("boolean", "true: take the domain name off the app")}},
            {"project"},
            "List an app's domains, add the user's own domain, or remove one (only the DNS record and route made for it go). "
            "It may need the user's OK (approval_required); replacing records already at a domain is the user's to approve "
            "on the computer.",
            ToolDomain),
      Entry("frontdoor", "Public address status", "R-D+O+",
            {{"sign_out", Enum({"tailscale", "cloudflare", "edge"}, "A provider to sign out (leave out for the status)")}}, {},
            "How this machine's public addresses are doing (Tailscale, Cloudflare). With sign_out, signs a provider out (for "
            "an ask-first token this waits for the user's OK); its apps' addresses stop until it is set up again.",
            ToolFrontdoor),
      Entry("tokens", "Access tokens", "R-D+O-",
            {{"action", Enum({"list", "create", "revoke"})},
             {"name", Prop("string", "The token's name (create, revoke)")},
             {"kind", Enum({"machine", "app"})},
             {"scope", Enum({"read", "deploy", "admin"})},
             {"expires", Enum({"1d", "7d", "30d", "90d", "never"})},
             {"apps", Json{{"type", "array"},
                           {"items", {{"type", "string"}, {"description", "An app's id or name"}}},
                           {"description", "An app token's apps"}}}},
            {"action"},
            "List the access tokens (never their values) in two levels, Server first, then App; make one (kind machine: a "
            "Server token limited to read, deploy or admin; kind app with apps: an App token; never a Server token with full "
            "control), or revoke one by name. A new token is shown once, in this answer only. Tokens this Server token makes "
            "are revoked with it.",
            ToolTokens),
      Entry("update", "Update Quorvane on this machine", "R-D-O+",
            {{"start", Prop("boolean", "true to start the update")},
             {"version", Prop("string", "A version to update to (default: the newest)")}},
            {},
            "This machine's version and its update's state, or with start the update to the newest (or version). Apps keep "
            "running; the daemon restarts at the end.",
            ToolUpdate),
      Entry("email", "The server's email", "R-D-I-O+", {{"test", Prop("boolean", "true to send a test email")}}, {},
            "Whether the machine can send email (alerts to one address through the user's own Resend account) and each "
            "sending domain's status, or with test a test email. Only the user sets it up (`quorvane email set` and "
            "`quorvane email domain add <domain>`, or the dashboard's Settings); never ask for the Resend key in this chat.",
            ToolEmail),
      Entry("watch", "Watching from outside", "R+D-I+O-", Json::object(), {},
            "Whether the machine is watched from outside (a Cloudflare Worker in the user's own Cloudflare account checks it "
            "every minute and emails the user when it stops answering) and when it was last checked. Status only: the user "
            "turns it on or off (`quorvane watch on|off` or the dashboard).",
            ToolWatch),
  };
}

}  // namespace qv::mcp
