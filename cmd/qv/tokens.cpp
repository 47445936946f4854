// Access tokens of this computer. The daemon makes, stores and checks them;
// here the flags are read and checked before anything is sent, and a new
// token is shown once with the lines to run on the other computer.
#include "cmd/qv/tokens.h"

#include <cctype>
#include <ctime>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/output.h"
#include "cmd/qv/remote_cmds/resources.h"
#include "cmd/qv/remote_cmds/tokens.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"
#include "core/api/grants.h"
#include "core/remotes/remotes.h"

namespace qv::client {

namespace json = base::json;
using remotes::Printable;

namespace {

// How long a new token's text waits for the online address to come up.
constexpr std::chrono::seconds kTokenWait{90};

constexpr const char* kOriginSentence =
    "An --origin is the start of a web page's address, like https://shop.example.com or http://127.0.0.1:3000: "
    "http or https, the host, an optional port, and nothing after it. At most 5.";
constexpr const char* kCodevSentence =
    "A co-dev token's --apps is a whole number (how many apps it may have) and --memory a size like 4g (memory over "
    "all its apps); it can't take --master or --app.";
constexpr const char* kLimitSentence =
    "A --limit is read (see apps), deploy (also publish and change them) or admin (everything a token can do).";
constexpr const char* kScopeSentence =
    "A --scope is read (see apps), deploy (also publish and change them) or admin (everything a token can do); an "
    "app or co-dev token's is read or full (everything on its apps).";
// This sentence and the next answer the same failed check in TokensCreate. Which one is shown
// depends on whether the token is a full-control one.
constexpr const char* kMasterExpires =
    "A full-control Server token's --expires is 1d, 7d, 30d (the default), 90d or never.";
constexpr const char* kExpires = "An --expires is 1d, 7d, 30d, 90d or never (never: only with --scope admin).";

bool IsLimit(const std::string& s) { return s == "read" || s == "deploy" || s == "admin"; }

// The parsed flags of `tokens create`.
struct TokenArgs {
  // The optional fields tell a flag that wasn't given from one given with an empty value.
  // CreateFlags fills this in, and TokensCreate then relies on two of its rules: limit is set only
  // together with server, and server without limit has also set master.
  std::string name;
  std::vector<std::string> origins, apps;
  std::optional<std::string> scope, expires, limit, max_apps, mem;
  bool master = false, codev = false, ask_first = false, server = false;
};

// false for words that don't parse: the usage error, nothing sent.
bool CreateFlags(const std::vector<std::string>& w, TokenArgs* a) {
  // Remembers that --name was seen, which an empty name couldn't show. So a second --name is
  // refused even after an empty first one.
  bool named = false;
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& f = w[i];
    // Points at the field a plain switch sets, or is null for other words. A repeated switch fails
    // the parse instead of being ignored.
    bool* flag = f == "--master"      ? &a->master
                 : f == "--server"    ? &a->server
                 : f == "--codev"     ? &a->codev
                 : f == "--ask-first" ? &a->ask_first
                                      : nullptr;
    if (flag) {
      if (*flag) return false;
      *flag = true;
      continue;
    }
    // The same idea for flags that take one value and may appear once. --origin and --app may
    // repeat and collect into lists, and --name is handled on its own.
    std::optional<std::string>* once = f == "--scope"     ? &a->scope
                                       : f == "--limit"   ? &a->limit
                                       : f == "--expires" ? &a->expires
                                       : f == "--apps"    ? &a->max_apps
                                       : f == "--memory"  ? &a->mem
                                                          : nullptr;
    const bool many = f == "--origin" || f == "--app";
    if (!once && !many && f != "--name") return false;
    if (i + 1 >= w.size()) return false;
    // Moves past the flag to its value, so the loop goes on with the word after it. The value is
    // taken whatever it looks like, even if it starts with dashes.
    const std::string& v = w[++i];
    if (f == "--name") {
      if (named) return false;
      named = true;
      a->name = v;
    } else if (once) {
      if (once->has_value()) return false;
      *once = v;
    } else {
      (f == "--origin" ? a->origins : a->apps).push_back(v);
    }
  }
  if (a->name.empty()) return false;
  if (a->ask_first && !a->master && !a->server) return false;
  // The combinations are checked once every word is read, so the order of the flags on the command
  // line doesn't matter. --limit belongs to --server alone and excludes each other way of saying
  // what the token may do.
  if (a->limit && !a->server) return false;
  if (a->limit && (a->master || a->scope || a->codev || !a->apps.empty())) return false;
  if (a->ask_first && a->server && a->limit) return false;
  // --server without --limit means the same as --master, so from here TokensCreate needs to look
  // only at master. It also means that --server with --codev, --scope or --app meets the refusals
  // written for --master.
  if (a->server && !a->limit) a->master = true;
  return true;
}

// Accepts digits only, so signs, spaces and decimals fail. The cap of 9 digits keeps the value at
// or below 999999999, which means stoll can't throw for overflow. "007" gives 7; "0" is refused by
// the last test.
bool WholeAtLeastOne(const std::string& s, int64_t* n) {
  if (s.empty() || s.size() > 9) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  *n = std::stoll(s);
  return *n >= 1;
}

// Text that isn't a valid time is shown as it came, made printable, rather than hidden. The result
// of fmt must fit in 31 characters, because strftime leaves the buffer's contents undefined when
// it doesn't; the format used by TokensList gives 16.
std::string LocalTime(const std::string& rfc3339, const char* fmt) {
  auto t = base::ParseRFC3339(rfc3339);
  if (!t) return Printable(rfc3339);
  std::time_t tt = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// A zero means there is no such limit and adds no words. 3 apps and 0 MB give " (at most 3 apps)",
// with a leading space because TokenAccess appends it to its text. With neither limit the result
// is empty.
std::string CodevLimits(int64_t apps, int64_t mb) {
  std::vector<std::string> parts;
  if (apps == 1) parts.push_back("1 app");
  if (apps > 1) parts.push_back(std::to_string(apps) + " apps");
  if (mb > 0) parts.push_back(remotes::MBText(mb) + " memory");
  return parts.empty() ? "" : " (at most " + Join(parts, ", ") + ")";
}

// Words the access by the kind to be shown, which TokenShownKind works out from the whole record,
// and not by the raw "kind" field. The list and the message after creating a token both use it, so
// they describe a token alike.
std::string TokenAccess(const json::Value& t) {
  const std::string kind = remotes::TokenShownKind(t);
  std::string words = remotes::TokenWords(kind, Str(t, "scope"), remotes::AppNames(At(t, "apps")));
  if (kind == "codev") words += CodevLimits(Num(t, "max_apps"), Num(t, "max_memory_mb"));
  return words;
}

std::string ConnectedAppLine(const json::Value& t) {
  const std::string client = Printable(Str(t, "client"));
  std::string id = Str(t, "client_id");
  std::string host;
  std::string scheme = id.substr(0, 8);
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "https://") {
    const size_t end = id.find_first_of("/?#", 8);
    std::string auth = id.substr(8, end == std::string::npos ? std::string::npos : end - 8);
    // Whatever stands before the last @ is user information, not the host. Leaving it in could
    // show a name the address doesn't lead to.
    if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
    // An IPv6 host is full of colons, so it is cut at its closing bracket instead of at the first
    // colon. Without that bracket the host stays empty and the plain wording is used.
    if (auth.starts_with('[')) {
      size_t close = auth.find(']');
      host = close == std::string::npos ? "" : auth.substr(0, close + 1);
    } else {
      host = auth.substr(0, auth.find(':'));
    }
  }
  if (!host.empty()) return client + " (says it is), signed in from " + Printable(host);
  return client + " (says it is), a connected app";
}

// The second line under a token in the list, from the most telling fact down: a connected app's
// identity, then who made it, then the note for a full-control token. A token with none of these
// gives an empty string, and TokensList prints no line.
std::string TokenSub(const json::Value& t) {
  const std::string kind = Str(t, "kind");
  if (kind == "oauth") return ConnectedAppLine(t);
  if (std::string by = Str(t, "made_by"); !by.empty()) return "made by " + Printable(by);
  if (kind == "master") return Flag(t, "ask_first") ? "made on this computer · asks first" : "made on this computer";
  return "";
}

// Three cases: an address that is up, an error that explains why it isn't, or neither, which is
// read as still starting. The second address is added only when it differs from the first.
// TokensCreate calls this with empty addresses when its wait ends without one.
void PrintTokenAddress(std::ostream& o, const std::string& address, const std::string& tailscale,
                       const json::Value& error) {
  if (!address.empty()) {
    o << "They work at " << Printable(address) << '\n';
    if (!tailscale.empty() && tailscale != address) o << "Also at: " << Printable(tailscale) << '\n';
  } else if (error.is_object()) {
    o << "This computer's online address isn't up yet: " << ErrorLine(error) << '\n';
  } else {
    o << "This computer's online address is going up; check again in a minute with: quorvane tokens\n";
  }
}

int TokensList(Cmd& c) {
  json::Value list;
  if (auto st = api::call::Tokens(c.c, &list); !st) return c.Fail(st.error());
  return c.Done(list, [&](std::ostream& o) {
    const json::Value& tokens = At(list, "tokens");
    if (!tokens.is_array() || tokens.empty()) {
      // An empty list ends here, so the line about the address is printed only when there are
      // tokens it applies to.
      o << "No tokens yet. Make one for another computer with: quorvane tokens create --name laptop\n";
      return;
    }
    using Row = std::vector<std::string>;
    const Row header = {"NAME", "ACCESS", "CAN", "LAST USED", "ENDS"};
    std::vector<Row> rows;
    // Makes exactly one row per token in the same order. The loop that prints depends on that,
    // since it finds the token for row k at index k.
    for (const auto& t : tokens) {
      const std::string used = Str(t, "last_used");
      rows.push_back({Printable(Str(t, "name")), TokenAccess(t), remotes::TokenCan(Str(t, "kind"), Str(t, "scope")),
                      used.empty() ? "Not yet" : LocalTime(used, "%Y-%m-%d %H:%M"),
                      remotes::TokenEnds(At(t, "expires"))});
    }
    // Only the first four columns are measured and padded; the fifth ends the line and needs no
    // padding.
    size_t width[4] = {};
    for (size_t i = 0; i < 4; ++i) {
      // Uses TextWidth both here and for the padding below. Measuring one of them in bytes would
      // misalign names with non-ASCII letters, and could make the subtraction in print go below
      // zero.
      width[i] = remotes::TextWidth(header[i]);
      for (const auto& r : rows) width[i] = std::max(width[i], remotes::TextWidth(r[i]));
    }
    auto print = [&](const Row& r) {
      for (size_t i = 0; i < 4; ++i) o << r[i] << std::string(width[i] + 2 - remotes::TextWidth(r[i]), ' ');
      o << r[4] << '\n';
    };
    // printed puts a blank line between the two groups but not before the first. any holds back
    // the heading and the header until the group has a token, so an empty group leaves no trace.
    bool printed = false;
    for (const char* level : {"Server", "App"}) {
      bool any = false;
      for (size_t k = 0; k < rows.size(); ++k) {
        const json::Value& t = tokens[k];
        // Tokens are grouped by level and keep the daemon's order within a group. A token whose
        // level is neither of the two words is not printed.
        if (remotes::TokenLevel(remotes::TokenShownKind(t)) != level) continue;
        if (!any) {
          if (printed) o << '\n';
          o << level << '\n';
          print(header);
          any = printed = true;
        }
        print(rows[k]);
        if (std::string sub = TokenSub(t); !sub.empty()) o << "  " << sub << '\n';
        std::vector<std::string> origins;
        if (const json::Value& os = At(t, "origins"); os.is_array())
          for (const auto& x : os)
            if (x.is_string()) origins.push_back(Printable(x.get<std::string>()));
        if (!origins.empty()) o << "  web pages on " << Join(origins, ", ") << " may use it\n";
      }
    }
    PrintTokenAddress(o, Str(list, "address"), Str(list, "tailscale_address"), At(list, "error"));
  });
}

// Works in three stages: check the flags and build the request, create the token and print it,
// then wait for the address and print the lines for the other computer. A failure in the first
// stage returns before CreateToken, so no token is made.
int TokensCreate(Cmd& c, const TokenArgs& a, const TokenPause& pause) {
  if (!api::TokenNameOK(a.name)) return c.Fail(remotes::AsErr(remotes::CatalogErr("QV-TOKENS-005")));
  auto origins = api::TokenOrigins(a.origins);
  if (!origins) return c.Fail(SaidErr(kOriginSentence));
  json::Value body = json::Value::object();
  body["name"] = a.name;
  // No origins is sent as an explicit null, not as an empty list.
  body["origins"] = origins->empty() ? json::Value() : json::Value(*origins);
  if (a.master) {
    if (a.scope || !a.apps.empty()) return c.Fail(remotes::AsErr(remotes::CatalogErr("QV-TOKENS-013")));
    body["kind"] = "master";
  }
  if (a.ask_first) body["ask_first"] = true;
  if ((a.max_apps || a.mem) && !a.codev) return c.Fail(SaidErr(kCodevSentence));
  if (a.codev) {
    // Full control and --app are refused here, so the kind set below never overwrites "master",
    // and the "app" set further down never overwrites "codev".
    if (a.master || a.ask_first || !a.apps.empty()) return c.Fail(SaidErr(kCodevSentence));
    body["kind"] = "codev";
    if (a.max_apps) {
      int64_t n = 0;
      if (!WholeAtLeastOne(*a.max_apps, &n)) return c.Fail(SaidErr(kCodevSentence));
      body["max_apps"] = n;
    }
    if (a.mem) {
      auto mb = remotes::ParseMB(*a.mem);
      if (!mb) return c.Fail(SaidErr(kCodevSentence));
      body["max_memory_mb"] = *mb;
    }
  }
  if (a.limit && !IsLimit(*a.limit)) return c.Fail(SaidErr(kLimitSentence));
  // A Server token with a limit is sent as a scope.
  const std::optional<std::string> scope = a.limit ? a.limit : a.scope;
  if (scope) {
    // "full" is accepted only for an app or co-dev token. The three limit words pass here for the
    // others as well, and admin together with --app is then refused on its own, with its own
    // error.
    if (!IsLimit(*scope) && !(*scope == "full" && (!a.apps.empty() || a.codev))) {
      return c.Fail(SaidErr(kScopeSentence));
    }
    if (*scope == "admin" && !a.apps.empty()) return c.Fail(remotes::AsErr(remotes::CatalogErr("QV-TOKENS-011")));
    body["scope"] = *scope;
  }
  if (a.expires) {
    if (!api::TokenLife(*a.expires)) return c.Fail(SaidErr(a.master ? kMasterExpires : kExpires));
    body["expires"] = *a.expires;
  }
  // Each app is looked up and sent by id, not by the words typed. This comes after the other
  // checks, and the first app that isn't found ends the command before anything is created.
  if (!a.apps.empty()) {
    json::Value ids = json::Value::array();
    for (const auto& ref : a.apps) {
      auto app = FindProject(c, ref);
      if (!app) return c.Fail(app.error());
      ids.push_back(Str(*app, "id"));
    }
    body["kind"] = "app";
    body["apps"] = ids;
  }
  json::Value made;
  if (auto st = api::call::CreateToken(c.c, &body, &made); !st) return c.Fail(st.error());
  // JSON mode stops here with the daemon's answer, so it neither waits for an address nor prints
  // the lines meant for a person.
  if (c.json) return c.Done(made, nullptr);

  std::string machine;
  json::Value card;
  // The machine's name only improves the wording. If the card can't be read, the name stays empty
  // and the text says "this computer".
  if (api::call::MachineCard(c.c, &card)) machine = Printable(Str(card, "name"));

  std::ostream& o = c.out;
  // What the daemon answered is made harmless for a terminal first.
  const std::string kind = Str(made, "kind"), name = Printable(Str(made, "name")), token = Printable(Str(made, "token"));
  std::string access = TokenAccess(made);
  if (remotes::TokenShownKind(made) != "app") access += " on " + (machine.empty() ? "this computer" : Printable(machine));
  o << access << ". Can: " << remotes::TokenCan(kind, Str(made, "scope"))
    << ". Ends: " << remotes::TokenEnds(At(made, "expires")) << ".\n";
  // The explanation follows the kind the daemon reports for the token it made, not the flags that
  // were typed.
  if (kind == "master" && Flag(made, "ask_first")) {
    o << "Server token, full control: it can do everything you can do here, from anywhere, except make Server "
         "tokens with full control, answer approvals or turn the online dashboard off. It asks you first before "
         "deleting an app or backups, making a new app public from an AI tool, and changing front doors, machines, "
         "the dashboard's name or the recovery key.\n";
  } else if (kind == "master") {
    o << "Server token, full control: it can do everything you can do here, from anywhere, except make Server "
         "tokens with full control, answer approvals or turn the online dashboard off. It asks you first only "
         "before showing or entering the recovery key, pairing a machine, or signing a front door in or replacing "
         "its key.\n";
  } else if (kind == "codev") {
    o << "App token, co-developer: it can make apps and fully run the apps it made, never yours or anyone else's. "
         "Revoking it ends its app tokens; its apps stay, yours.\n";
  }
  o << "\nAccess token " << base::Quote(name) << " (shown only now: copy it somewhere safe):\n\n  " << token
    << "\n\n";
  std::vector<std::string> shown_origins;
  if (const json::Value& os = At(made, "origins"); os.is_array())
    for (const auto& x : os)
      if (x.is_string()) shown_origins.push_back(Printable(x.get<std::string>()));
  if (!shown_origins.empty()) o << "Web pages on " << Join(shown_origins, ", ") << " may use it from a browser.\n\n";
  // The wait below can last a minute and a half. Flushing first puts the token on screen before
  // it, so it can be copied even if the command is then interrupted.
  o.flush();

  std::string address = Printable(Str(made, "address")), tailscale = Printable(Str(made, "tailscale_address"));
  std::string listed_mcp;
  json::Value error;
  // The caller can supply its own clock and sleep; an empty one falls back to the real thing. The
  // default clock is the steady one, so changing the system time doesn't stretch or cut the wait.
  auto now = pause.now ? pause.now : [] { return std::chrono::steady_clock::now(); };
  auto sleep = pause.sleep ? pause.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const auto start = now();
  // Skipped when the create answer already has an address. Otherwise it asks about every 2
  // seconds, at most some 45 times in 90 seconds, and ends early on an address, a reported error
  // or a failed call.
  while (address.empty() && !error.is_object() && now() - start < kTokenWait) {
    sleep(std::chrono::seconds(2));
    json::Value list;
    if (!api::call::Tokens(c.c, &list)) break;
    address = Printable(Str(list, "address"));
    tailscale = Printable(Str(list, "tailscale_address"));
    // Filled only by this loop, so it stays empty when the address was there from the start. The
    // choice of MCP address further down allows for that.
    listed_mcp = Printable(Str(list, "mcp_address"));
    error = At(list, "error");
  }
  const std::string server = remotes::ServerName(machine);
  if (address.empty()) {
    // The address is empty here, so this prints either the reason or the advice to check again.
    PrintTokenAddress(o, "", "", error);
    o << "Once it is, on the other computer run: " << remotes::RemoteAddLine(server, "<address>")
      << ", and paste the token when it asks.\n";
    // Still a success: the token exists and was shown, and only the address is late. The command
    // above has <address> in its place.
    return 0;
  }
  o << "On the other computer, run this and paste the token when it asks:\n\n  "
    << remotes::RemoteAddLine(server, address) << "\n\n";
  if (!tailscale.empty() && tailscale != address) {
    o << "Or at its Tailscale address:\n\n  " << remotes::RemoteAddLine(server, tailscale) << "\n\n";
  }
  const std::string made_mcp = Printable(Str(made, "mcp_address"));
  // Takes the first that isn't empty: the MCP address from the latest list, the one from the
  // create answer, then the plain address. For example, with no wait and none in the answer, the
  // plain address is used.
  const std::string mcp = !listed_mcp.empty() ? listed_mcp : !made_mcp.empty() ? made_mcp : address;
  remotes::ClaudeLines(o, machine, mcp, token);
  o << "Revoke it any time with: quorvane tokens revoke " << name << '\n';
  o.flush();
  return 0;
}

// Revokes by name and then sorts out one ambiguous failure. In JSON mode the daemon's error is
// passed on unchanged.
int TokensRevoke(Cmd& c, const std::string& name) {
  // A token named "." or ".." (made before such names were refused) can't
  // be named in a path: the query names it.
  auto revoke = [&] {
    return api::DotName(name) ? api::call::RevokeTokenNamed(c.c, nullptr, "name=" + name)
                              : api::call::RevokeToken(c.c, name, nullptr);
  };
  if (auto st = revoke(); !st) {
    const auto* ce = base::As<errors::Error>(st.error());
    json::Value list;
    // This error id alone doesn't prove that the token is missing, so the list is requested as a
    // second check. Only if the daemon answers that does the message say there is no such token;
    // otherwise the original error is reported.
    if (!c.json && ce && ce->id == errors::Id("QV-MACHINE-003") && api::call::Tokens(c.c, &list)) {
      c.err << "There is no token named " << base::Quote(name) << ". See them with: quorvane tokens\n";
      return 1;
    }
    return c.Fail(st.error());
  }
  return c.Done(json::Value{{"revoked", name}}, [&](std::ostream& o) {
    o << "Token " << base::Quote(name) << " is revoked: it no longer works anywhere.\n";
  });
}

// One function for two commands: with dismiss it clears the notice that status prints, and without
// it lists the revoked tokens. Dismissing leaves the record in place, so the list can still be
// read afterwards.
int TokensRevoked(Cmd& c, bool dismiss) {
  if (dismiss) {
    if (auto st = api::call::DismissRevoked(c.c, nullptr, nullptr); !st) return c.Fail(st.error());
    return c.Done(json::Value{{"dismissed", true}}, [](std::ostream& o) {
      o << "Done: status no longer mentions them. `quorvane tokens revoked` still lists them.\n";
    });
  }
  json::Value rec;
  if (auto st = api::call::RevokedTokens(c.c, &rec); !st) return c.Fail(st.error());
  return c.Done(rec, [&](std::ostream& o) {
    const json::Value& items = At(rec, "items");
    if (!items.is_array() || items.empty()) {
      o << "No update revoked any token here.\n";
      return;
    }
    o << "Revoked at the upgrade to " << Printable(Str(rec, "to"))
      << " (only this server's admin makes these now):\n";
    for (const auto& it : items) {
      o << "  " << Printable(Str(it, "what")) << ' ' << base::Quote(Printable(Str(it, "name"))) << " ("
        << Printable(Str(it, "scope")) << "), made by " << Printable(Str(it, "minter")) << '\n';
    }
    o << "Make again what you want with `quorvane tokens create`.\n";
  });
}

}  // namespace

// Picks the subcommand by exact word count, so extra words after list, revoke or revoked fall
// through to the usage error. So do flags that CreateFlags refuses, and the half-filled arguments
// are then never used.
int TokensCmd(Cmd& c, const std::vector<std::string>& words, const TokenPause& pause) {
  const size_t n = words.size();
  if (n == 0 || (n == 1 && words[0] == "list")) return TokensList(c);
  if (n == 2 && words[0] == "revoke") return TokensRevoke(c, words[1]);
  if (n == 1 && words[0] == "revoked") return TokensRevoked(c, false);
  if (n == 2 && words[0] == "revoked" && words[1] == "--dismiss") return TokensRevoked(c, true);
  TokenArgs a;
  // Three words is the least that can work, since create needs --name and a value. The word
  // "create" itself is dropped before the flags are parsed.
  if (n >= 3 && words[0] == "create" && CreateFlags({words.begin() + 1, words.end()}, &a)) {
    return TokensCreate(c, a, pause);
  }
  return helpgroups::UsageErr(c.err, "tokens", helpgroups::WhatWrong("tokens", words));
}

std::span<const Row> TokenRows() {
  // A single form takes every tokens command, and TokensCmd tells them apart. The empty TokenPause
  // selects the real clock and sleep. The rows are static because the returned span only refers to
  // them.
  static const Row rows[] = {
      {.forms = {"tokens ..."},
       .run = [](Runner& r) { return r.Do(TokensCmd, r.From(1), TokenPause{}); },
       .names_app = kNamesApp,
       .help = {{"ai", 30,
         R"(  tokens | tokens create --name <name> | tokens revoke <name>   (access tokens for scripts, other devs and AI tools;
                   a new token is shown once))"},
                {"ai", 40,
         R"(  tokens create --name <name> --app <app> [--app <app>]   (a token limited to those apps))"},
                {"ai", 50,
         R"(  tokens create --name <name> --codev [--apps <N>] [--memory <size>]   (a co-developer's token: apps of their own, at
                   most N, within that memory))"},
                {"ai", 60,
         R"(  tokens create --name <name> --server [--ask-first] [--expires 1d|7d|30d|90d|never]   (a token for publishing here
                   from another computer; --ask-first: risky actions wait for your yes))"},
                {"ai", 70,
         R"(  tokens create --name <name> --server --limit read|deploy|admin [--expires 1d|7d|30d|90d|never]   (a Server token
                   that may only read, also publish, or also manage))"},
                {"ai", 80,
         R"(  tokens create --name <name> --origin <https://site>   (a token that a website at that origin may use))"},
                {"ai", 90,
         R"(  tokens create --name <name> --scope read|deploy|admin --expires 1d|7d|30d|90d|never   (a token with that scope, for
                   that long))"},
                {"ai", 100,
         R"(  tokens create --name <name> --master [--ask-first] [--expires 1d|7d|30d|90d|never]   (a full-control token;
                   recommended: --ask-first))"},
                {"ai", 110,
         R"(  tokens revoked [--dismiss]   (the tokens an update revoked; --dismiss: stop mentioning them))"}}},
  };
  return rows;
}

}  // namespace qv::client
