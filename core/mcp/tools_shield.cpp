// The bot shield's blocked visitors, and what is wrong on the machine.
#include "core/api/client.h"
#include "core/mcp/tools.h"

namespace qv::mcp {

namespace {

// A rule with no sentence of its own comes back unchanged, so "why" still says something when the
// rule is neither scanner nor sign-in.
std::string RuleWords(const std::string& rule) {
  if (rule == "scanner") return "Looked for hidden files, as bots do";
  if (rule == "sign-in") return "Too many failed sign-ins";
  return rule;
}

// Shapes the reply for both blocked and unblock, so a change here reaches both tools. app is the
// id read from the resolved project.
Json ShieldOut(const Json& shield, const std::string& app) {
  Json list = Json::array();
  // When "blocked" is anything but an array the loop is skipped, and the reply carries an empty
  // list with count 0 instead of failing.
  if (const Json& b = At(shield, "blocked"); b.is_array())
    for (const Json& v : b)
      list.push_back({{"address", WordOut(Str(v, "address"))},
                      {"rule", WordOut(Str(v, "rule"))},
                      {"why", RuleWords(Str(v, "rule"))},
                      {"until", At(v, "until")}});
  // Counted before the list is moved into the reply: the braces below are evaluated in order, so a
  // size taken at "count" would read a moved-from value.
  const size_t n = list.size();
  return {{"project", app},
          {"shield_on", Flag(shield, "on")},
          {"blocked", std::move(list)},
          {"count", n},
          {"next", "Let one back in with unblock {project, address} only when the user asks. Only the user switches the "
                   "bot shield on or off (the app's settings, or `quorvane shield <app> on|off`); you cannot."}};
}

}  // namespace

static Outcome ToolBlocked(Server& s, const Json& raw) {
  Args a;
  Resolved r = ProjectArg(s, "blocked", raw, &a, "blocked takes {project}");
  // With no project, r.outcome already holds the answer for the caller; the project may be
  // dereferenced only after this check.
  if (!r.project) return r.outcome;
  const std::string id = Str(*r.project, "id");
  Json got;
  if (auto st = api::call::Blocked(s, id, &got); !st) return Failure(st.error());
  return OK(ShieldOut(got, id));
}

static Outcome ToolUnblock(Server& s, const Json& raw) {
  Args a;
  Resolved r = ProjectArg(s, "unblock", raw, &a, "unblock takes {project, address}");
  if (!r.project) return r.outcome;
  const std::string id = Str(*r.project, "id"), address = a.S("address");
  // Only the length is checked here, before any call is made: 64 bytes pass, 65 do not. An IPv6
  // block such as 2001:db8:1:2::/64 takes 17.
  if (address.empty() || address.size() > 64)
    return BadArgs("unblock takes {project, address}: an address from blocked, e.g. 192.0.2.7");
  Json got;
  if (auto st = api::call::Unblock(s, id, address, &got); !st) return Failure(st.error());
  // The unblock call's answer is read as the same kind of shield object that blocked gets, so the
  // caller sees the list that came back with it and needs no second call.
  Json o = ShieldOut(got, id);
  o["unblocked"] = WordOut(address);
  return OK(std::move(o));
}

static Outcome ToolAlerts(Server& s, const Json& raw) {
  Args a;
  if (!DecodeArgs("alerts", raw, &a)) return BadArgs("alerts takes {all?: true}");
  Json got;
  if (auto st = api::call::Alerts(s, &got, a.True("all") ? "all=1" : ""); !st) return Failure(st.error());
  // Takes either an object holding "alerts" or the bare list itself. Anything that is not an array
  // in the end gives an empty list and count 0.
  const Json& items = got.is_object() ? At(got, "alerts") : got;
  Json list = Json::array();
  if (items.is_array())
    for (const Json& al : items) {
      // Title and body are free text and go out wrapped by Untrusted, while id and kind pass
      // through WordOut. "emailed" is derived: true exactly when "sent" is not empty.
      Json o = {{"id", WordOut(Str(al, "id"))},
                {"kind", WordOut(Str(al, "kind"))},
                {"title", Untrusted(Str(al, "title"))},
                {"body", Untrusted(Str(al, "body"))},
                {"emailed", !Str(al, "sent").empty()}};
      // Empty fields are left out, not sent as "". "cleared" is renamed, so an alert without a
      // "fixed" key has no clearing time recorded.
      if (std::string p = Str(al, "project"); !p.empty()) o["project"] = WordOut(p);
      if (std::string f = Str(al, "first_seen"); !f.empty()) o["first_seen"] = f;
      if (std::string c = Str(al, "cleared"); !c.empty()) o["fixed"] = c;
      list.push_back(std::move(o));
    }
  const size_t n = list.size();
  return OK({{"alerts", std::move(list)}, {"count", n}});
}

// The alerts' tool.
ToolEntry AlertsTool() {
  // The empty braces after the properties are the list of required arguments: "all" may be
  // omitted, and ToolAlerts then sends an empty query.
  return Entry("alerts", "What is wrong on this machine", "R+D-O-",
                    {{"all", Prop("boolean", "true to add the alerts fixed in the last 30 days")}}, {},
                    "The alerts on now (an app that keeps crashing or didn't start after a restart, a failed backup, a full "
                    "disk, the Tailscale sign-in due, an update ready), each with when it was first seen and whether it was "
                    "emailed; with all also those fixed in the last 30 days. Titles and bodies are wrapped as untrusted. "
                    "Which kinds are emailed is the user's choice (the dashboard or `quorvane alerts <kind> on|off`).",
                    ToolAlerts);
}

// The bot shield's tools, in the catalogue's order.
std::vector<ToolEntry> ShieldTools() {
  return {
      Entry("blocked", "An app's blocked visitors", "R+D-O-", {{"project", Prop("string", kProject)}}, {"project"},
            "Whether a project's bot shield is on and the visitors it blocked (address, an IPv6 visitor as its /64; the rule "
            "in words: scanner or sign-in; until when, UTC). A blocked visitor gets a plain 403 page from that app until "
            "then.",
            ToolBlocked),
      Entry("unblock", "Let a blocked visitor back in", "R-D-I-O-",
            {{"project", Prop("string", kProject)},
             {"address", Prop("string", "The visitor's address from blocked: an IPv4 address like 192.0.2.7 or an IPv6 /64 like 2001:db8:1:2::/64")}},
            {"project", "address"},
            "Let one blocked visitor open the project again at once. Only when the user asks: it lifts a protection for that "
            "address.",
            ToolUnblock),
  };
}

}  // namespace qv::mcp
