// How domain answers are worded, here and on another server.
#include <nlohmann/json.hpp>

#include "cmd/qv/remote_cmds/cli.h"

namespace qv::remotes {

namespace json = base::json;

namespace {

// A value that isn't an object, a missing member and a member that isn't a string all give "", so
// callers can read from an answer without checking its shape first, but they can't tell an absent
// member from an empty one.
std::string S(const json::Value& v, const char* k) {
  auto it = v.is_object() ? v.find(k) : v.end();
  return v.is_object() && it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// The domain's error as "<sentence> (<id>)", or its state.
std::string DomainSentence(const json::Value& d) {
  auto it = d.is_object() ? d.find("error") : d.end();
  // An "error" that is null or a plain string is passed over in favour of the state:
  // {"route_state":"odd"} gives "odd".
  if (d.is_object() && it != d.end() && it->is_object()) {
    return Printable(S(*it, "sentence")) + " (" + Printable(S(*it, "id")) + ")";
  }
  return Printable(S(d, "route_state"));
}

}  // namespace

// Names, addresses and sentences come from a daemon, possibly another
// server's: they are made harmless for a terminal before they are printed.
void DomainSaved(std::ostream& w, const std::string& app, const std::string& to, const json::Value& d) {
  const std::string name = Printable(S(d, "name"));
  // Only "waiting" has wording of its own. Another state, or none, reads as work under way and
  // points to the list command.
  if (S(d, "route_state") == "waiting") {
    w << name << " is saved for " << app
      << ". Connect your Cloudflare account once to put it online: quorvane cloudflare connect\n";
    return;
  }
  w << "Putting " << app << " on " << name << ". Check how it goes with: quorvane domain list " << app << ToFlag(to)
    << '\n';
}

void PrintDomain(std::ostream& w, const std::string& app, const json::Value& d) {
  const std::string name = Printable(S(d, "name")), state = S(d, "route_state");
  // contains() has to come before d["error"]: d is const, and nlohmann's operator[] must not be
  // given a missing key there. A clash without an error object ends in the last branch, as
  // "b.example: clash".
  auto has_error = d.is_object() && d.contains("error") && d["error"].is_object();
  if (state == "live") {
    w << name << " is live at " << Printable(S(d, "address")) << '\n';
  } else if (state == "clash" && has_error) {
    w << DomainSentence(d) << "\n  To move it here: quorvane domain approve " << name << " " << app << '\n';
  } else if (state == "waiting") {
    w << name << " is saved. Connect Cloudflare to put it online: quorvane cloudflare connect\n";
  } else if (state == "connecting") {
    w << name << " is being connected.\n";
  } else if (state == "nameservers") {
    w << name << " is waiting for one change where you bought it";
    if (std::string r = Printable(S(d, "registrar")); !r.empty()) w << " (" << r << ")";
    w << ": set its nameservers to\n";
    // d is an object here, since S could not have read "nameservers" from anything else. Entries
    // that aren't strings are left out.
    if (auto it = d.find("nameservers"); it != d.end() && it->is_array()) {
      for (const auto& n : *it)
        if (n.is_string()) w << "    " << Printable(n.get<std::string>()) << '\n';
    }
    w << "  If DNSSEC is on there, turn it off first. It goes live by itself once the change is seen (minutes, "
         "sometimes a few hours).\n";
  } else {
    // A state this command doesn't know still shows up by its own word.
    w << name << ": " << DomainSentence(d) << '\n';
  }
}

void DomainList(std::ostream& w, const std::string& app, const json::Value& domains, const std::string& to) {
  // null, as from an app without a domains member, counts as an empty list.
  if (!domains.is_array() || domains.empty()) {
    w << app << " has no domain of its own. Add one with: quorvane domain <domain> " << app << ToFlag(to) << '\n';
    return;
  }
  for (const auto& d : domains) PrintDomain(w, app, d);
}

// The text ends without a line break, so the answer is typed right after it.
std::string DomainRemoveAsk(const std::string& domain, const std::string& app, bool only) {
  return "Take " + domain + " off " + app + "? It stops answering there; " + app +
         (only ? " will have no public address after this." : " keeps its other addresses.") + " [y/N] ";
}

void DomainRemoved(std::ostream& w, const std::string& domain, const std::string& app, const json::Value& p) {
  // The order decides: an address wins over an error, and an answer with neither, such as
  // {"id":"p1"}, gets the last sentence.
  if (std::string a = Printable(S(p, "address")); !a.empty()) {
    w << domain << " is off " << app << ". It answers at " << a << ".\n";
    return;
  }
  if (p.is_object() && p.contains("error") && p["error"].is_object()) {
    w << domain << " is off " << app << ". It has no public address now: " << Printable(S(p["error"], "sentence"))
      << " (" << Printable(S(p["error"], "id")) << ")\n";
    return;
  }
  w << domain << " is off " << app
    << ". Its .ts.net address is coming back; `quorvane status` shows it once it answers.\n";
}

}  // namespace qv::remotes
