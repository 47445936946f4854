// The domain commands: give an app a domain of its own, list them, take one
// off, and move here the names that still point at a tunnel that is gone.
// The daemon decides everything about domains; this only asks and words the
// answer.
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "core/api/ask_text.h"
#include "core/api/client.h"
#include "core/remotes/fields.h"

namespace qv::remotes {

namespace json = base::json;

namespace {

// Hands back the status for a wrong command line, so a caller can print the usage and leave in one
// statement.
int DomainUsage(std::ostream& err) {
  err << UsageOf("domain");
  return 2;
}

// One answer line (at most 4096 bytes, up to its line feed): "y" or "yes",
// in any case and with blanks around it, is a yes; anything else and the end
// of input is a no.
bool ReadYes(int fd) {
  // A negative descriptor stands for no input, which counts as a no.
  if (fd < 0) return false;
  std::string line;
  char ch;
  while (line.size() < 4096) {
    // Takes one byte at a time, so that nothing after the line feed is consumed; a larger read
    // could swallow input meant for a later reader.
    ssize_t n = ::read(fd, &ch, 1);
    // A signal can interrupt the read before any byte arrives. That isn't the end of input, so the
    // read is tried again.
    if (n < 0 && errno == EINTR) continue;
    // The end of input or a failed read closes the line but keeps what came before: a "y" without
    // a line feed is still a yes.
    if (n <= 0) break;
    line += ch;
    if (ch == '\n') break;
  }
  std::string a = base::TrimSpace(line);
  // The inner cast is needed because tolower is undefined for negative values other than EOF, and
  // a plain char can be negative for bytes above 127.
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a == "y" || a == "yes";
}

// The fields of a Domain in an answer that may carry more.
json::Value DomainOf(const json::Value& answer) {
  // Copies known keys one by one, so anything else the server sends stays out of the output. The
  // name, the route state and cert are there in every case, the others only when they hold
  // something.
  json::Value d = json::Value::object();
  d["name"] = Str(answer, "name");
  d["route_state"] = Str(answer, "route_state");
  // A missing cert, or one that isn't a boolean, becomes false, so readers find a boolean here
  // whatever the server sent.
  d["cert"] = At(answer, "cert").is_boolean() && At(answer, "cert").get<bool>();
  if (!Str(answer, "address").empty()) d["address"] = Str(answer, "address");
  if (const json::Value& n = At(answer, "nameservers"); n.is_array() && !n.empty()) d["nameservers"] = n;
  if (!Str(answer, "registrar").empty()) d["registrar"] = Str(answer, "registrar");
  if (const json::Value& e = At(answer, "error"); e.is_object()) d["error"] = e;
  if (const json::Value& o = At(answer, "only_address"); o.is_boolean() && o.get<bool>()) d["only_address"] = true;
  return d;
}

// For an answer that arrived without the field that marks success. The change may have taken
// place, so the text sends the user to the list instead of calling it a failure.
std::string UnreadAnswer(const std::string& to) {
  return "The server " + to + " answered in a way this quorvane command can't read, so it can't say whether that " +
         "worked. Check with: quorvane domain list" + ToFlag(to) +
         ". If this command is older than the server, update it: " + InstallLine();
}

}  // namespace

// The first word picks the form. Approve and remove are settled first because they have their own
// word counts, and remove can have four. A first word that isn't one of the known ones is itself
// the domain, so "D A" does the same as "add D A".
int CLI::Domain(API& api, const std::string& to, const Finder& find, const std::vector<std::string>& words,
                bool json_mode) {
  json = json_mode;
  const size_t n = words.size();
  if (n == 0) return DomainUsage(*err);
  const std::string& first = words[0];
  if (first == "approve") {
    if (n == 3 && words[1] == "--tunnel") return DomainMove(api, words[2], json_mode);
    return DomainUsage(*err);
  }
  if (first == "remove") {
    // The flag counts only right after remove. "remove --yes A D" has the four words it needs,
    // while "remove A D --yes" has four where three are wanted and gets the usage.
    const bool yes = n >= 2 && words[1] == "--yes";
    if (n != (yes ? 4u : 3u)) return DomainUsage(*err);
    const std::string& ref = words[yes ? 2 : 1];
    const std::string& domain = words[yes ? 3 : 2];

    auto app = find(ref);
    if (!app) return Fail(app.error());
    const std::string id = Str(*app, "id"), name = Str(*app, "name");
    const std::string clean = Printable(name), dom = Printable(domain);
    if (!yes) {
      // The question can't be put in JSON mode or without a terminal, so the command stops before
      // it asks the server to remove anything, with status 2 instead of the one Fail gives.
      if (json || !Terminal()) {
        Fail(SentenceErr("To take " + dom + " off " + clean + ", run this in a terminal to confirm, or add --yes."));
        return 2;
      }
      bool last = false;
      if (const json::Value& ds = At(*app, "domains"); ds.is_array()) {
        for (const auto& d : ds) {
          // Domain names don't depend on case, so the typed name is matched that way. The match
          // tells the question whether this is the app's only address.
          if (EqualFold(Str(d, "name"), domain)) {
            last = At(d, "only_address").is_boolean() && At(d, "only_address").get<bool>();
            break;
          }
        }
      }
      *out << DomainRemoveAsk(dom, clean, last) << std::flush;
      // Up to here the app has only been read, so any answer but a yes leaves everything as it
      // was.
      if (!ReadYes(stdin_fd)) {
        *out << "Not removed.\n";
        return 1;
      }
    }
    json::Value answer;
    if (auto st = api::call::RemoveDomain(api, id, domain, &answer); !st) {
      return Fail(st.error());
    }
    // The server may hold the change until someone approves it. This is looked at before the id,
    // because such an answer describes a request and not the app.
    if (const json::Value& ar = At(answer, "approval_required"); ar.is_object()) {
      return Done(json::Value{{"removed", false}, {"project", id}, {"approval_required", ar}}, [&](std::ostream& o) {
        o << Printable(api::AskWaitLine(domain + " is taken off " + name, ar)) << '\n';
      });
    }
    // A removal is answered with the app it was taken from, so an answer without an id can't be
    // read as a success.
    if (Str(answer, "id").empty()) return Fail(SentenceErr(UnreadAnswer(to)));
    json::Value v = {{"removed", domain}, {"project", Str(answer, "id")}, {"address", Str(answer, "address")}};
    // The error is passed on only when the app is left without an address.
    if (Str(answer, "address").empty() && At(answer, "error").is_object()) v["error"] = At(answer, "error");
    return Done(v, [&](std::ostream& o) { DomainRemoved(o, dom, clean, answer); });
  }
  // What remains is list, add or a bare domain, and none of them takes more than three words. A
  // leading dash marks a flag in the wrong place, not a domain.
  if (n > 3 || first.starts_with("-")) return DomainUsage(*err);
  if (first == "list") {
    if (n == 3) return DomainUsage(*err);
    auto app = find(n == 2 ? words[1] : "");
    if (!app) return Fail(app.error());
    // A missing list becomes an empty array, so the JSON has a domains array either way.
    json::Value domains = At(*app, "domains").is_array() ? At(*app, "domains") : json::Value::array();
    return Done(json::Value{{"domains", domains}},
                [&](std::ostream& o) { DomainList(o, Printable(Str(*app, "name")), domains, to); });
  }

  // D [A] or add D [A]
  size_t at = 0;
  if (first == "add") {
    // The count is tested first, so words[1] exists when it is read. Refusing "add list" keeps the
    // word list from being saved as a domain.
    if (n == 1 || words[1] == "list") return DomainUsage(*err);
    at = 1;
  }
  // With the domain at position at, one more word may follow. "add D A" gives 3 - 1 = 2 and
  // passes; "D A X" got through the limit of three above but gives 3 - 0 = 3 and is refused here.
  if (n - at > 2) return DomainUsage(*err);
  const std::string& domain = words[at];
  auto app = find(n - at == 2 ? words[at + 1] : "");
  if (!app) return Fail(app.error());
  const std::string id = Str(*app, "id"), name = Str(*app, "name");
  json::Value body = {{"name", domain}};
  json::Value answer;
  if (auto st = api::call::SaveDomain(api, id, &body, &answer); !st) return Fail(st.error());
  // Has to come before the check on the name: an answer that waits for approval isn't a saved
  // domain, and might otherwise be reported as unreadable.
  if (const json::Value& ar = At(answer, "approval_required"); ar.is_object()) {
    return Done(json::Value{{"project", id}, {"approval_required", ar}}, [&](std::ostream& o) {
      o << Printable(api::AskWaitLine(name + " goes on " + domain, ar)) << '\n';
    });
  }
  if (Str(answer, "name").empty()) return Fail(SentenceErr(UnreadAnswer(to)));
  json::Value d = DomainOf(answer);
  return Done(d, [&](std::ostream& o) { DomainSaved(o, Printable(name), to, d); });
}

// Works in two calls: the first only lists the names that point at the tunnel and returns a move
// value, and the second is given that value after a yes at the terminal.
int CLI::DomainMove(API& api, const std::string& tunnel, bool json_mode) {
  json = json_mode;
  json::Value body = {{"tunnel", tunnel}};
  json::Value answer;
  if (auto st = api::call::ListDomainMove(api, &body, &answer); !st) return Fail(st.error());
  json::Value move = json::Value::object();
  move["tunnel"] = Str(answer, "tunnel");
  if (!Str(answer, "move").empty()) move["move"] = Str(answer, "move");
  move["names"] = At(answer, "names").is_array() ? At(answer, "names") : json::Value::array();
  const std::string tun = Printable(Str(answer, "tunnel"));
  const json::Value& names = move["names"];
  // JSON mode ends here: it reports the names and doesn't move them. In plain text this branch is
  // reached only with an empty list, so the sentence in the callback fits.
  if (json || names.empty()) {
    return Done(move, [&](std::ostream& o) { o << "No names here point at tunnel " << tun << ". Nothing changed.\n"; });
  }
  *out << "These names point at tunnel " << tun << ", which has no live connection:\n";
  for (const auto& m : names) {
    // An entry without an app belongs to the online dashboard and is labelled so.
    const std::string app = Str(m, "app");
    *out << "  " << Printable(Str(m, "name")) << " (" << (app.empty() ? "online dashboard" : Printable(app)) << ")\n";
  }
  // Without a terminal there is no question: the names are listed, nothing is moved and the status
  // is 0.
  if (Terminal()) {
    *out << "Move them all to this machine? [y/N] " << std::flush;
    if (ReadYes(stdin_fd)) {
      json::Value moved;
      if (auto st = api::call::ApplyDomainMove(api, Str(answer, "move"), nullptr, &moved); !st) {
        return Fail(st.error());
      }
      const json::Value& list = At(moved, "moved");
      // An answer without a proper list counts as no names moved.
      const size_t count = list.is_array() ? list.size() : 0;
      // A yes that moved nothing falls through to the closing line, so the user isn't told of a
      // move that didn't happen.
      if (count > 0) {
        *out << "Moved " << count << (count == 1 ? " name" : " names")
             << " to this machine. `quorvane domain list` shows how it is going.\n";
        out->flush();
        return 0;
      }
    }
  }
  *out << "Nothing changed.\n";
  out->flush();
  return 0;
}

}  // namespace qv::remotes
