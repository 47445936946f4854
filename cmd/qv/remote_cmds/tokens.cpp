// Access tokens on another server: list, make an app token, revoke; and an
// empty app to give such a token to. The daemon makes and checks tokens;
// this sends the request and words the answer. A new token is printed once
// and never kept.
#include "cmd/qv/remote_cmds/tokens.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "core/api/client.h"
#include "core/api/grants.h"
#include "core/remotes/fields.h"

namespace qv::remotes {

namespace json = base::json;

namespace {

int TokensUsage(std::ostream& err) {
  err << UsageOf("tokens");
  return 2;
}

}  // namespace

std::string TokenEnds(const json::Value& expires) {
  // Null, a missing end and an empty string are all treated as no end.
  if (!expires.is_string() || expires.get<std::string>().empty()) return "Never";
  auto t = base::ParseRFC3339(expires.get<std::string>());
  // A date that can't be parsed is shown as it came, cleaned, rather than hidden or taken for
  // "Never".
  if (!t) return Printable(expires.get<std::string>());
  // The date is the local one, so an end at 2026-01-31T23:30:00Z reads 2026-02-01 one hour east of
  // UTC.
  std::time_t tt = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string AppNames(const json::Value& apps) {
  std::string out;
  if (!apps.is_array()) return out;
  bool first = true;
  for (const auto& a : apps) {
    std::string name = Str(a, "name");
    // An app without a name counts as deleted and is shown by its id. Names and ids both pass
    // through Printable here, so callers can print the result as it is.
    out += (first ? "" : ", ") + (name.empty() ? Printable(Str(a, "id")) + " (deleted)" : Printable(name));
    first = false;
  }
  return out;
}

// The result is put unquoted into command lines that people paste into a shell, so it may hold no
// blank, quote or other special character, and its first character can't be a dash that reads as
// an option. "build-1" is kept, "my laptop" becomes "home".
std::string ServerName(std::string_view machine) {
  // A letter or digit, then at most 39 letters, digits, "_" or "-".
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  bool ok = !machine.empty() && machine.size() <= 40 && alnum(machine[0]);
  for (size_t i = 1; ok && i < machine.size(); ++i) ok = alnum(machine[i]) || machine[i] == '_' || machine[i] == '-';
  return ok ? std::string(machine) : "home";
}

// For "oauth" the kind is looked up in "via": an agent connected as "codev" is shown as "codev".
// Any value outside the three named ones, an empty one included, becomes "machine".
std::string TokenShownKind(const json::Value& token) {
  std::string k = Str(token, "kind");
  if (k == "oauth") k = Str(token, "via");
  if (k == "app" || k == "master" || k == "codev") return k;
  return "machine";
}

// This expects the answer of TokenShownKind. A raw "oauth" would land under "Server" even for an
// app's agent.
std::string TokenLevel(std::string_view shown) { return shown == "app" || shown == "codev" ? "App" : "Server"; }

std::string TokenWords(std::string_view shown, std::string_view scope, std::string_view names) {
  if (shown == "app") return "App: " + std::string(names) + (scope == "read" ? ", read" : ", deploy");
  if (shown == "codev") {
    return scope == "read" ? "App, co-developer: sees its own apps" : "App, co-developer: makes and runs its own apps";
  }
  if (shown == "master") return "Server, full control";
  // A scope other than "read" or "deploy" is worded as "admin".
  return "Server, limited to " + std::string(scope == "read" || scope == "deploy" ? scope : "admin");
}

// The kind matters only for "full" and "deploy", which mean the same for an app or co-developer
// token. So "app" with "deploy" gives "Everything on its apps", while "machine" with "deploy"
// gives "Publish and change". An unknown scope falls through to the last line.
std::string TokenCan(std::string_view kind, std::string_view scope) {
  std::string s(scope);
  if ((kind == "app" || kind == "codev") && (s == "full" || s == "deploy")) s = "full";
  if (s == "full") return "Everything on its apps";
  if (s == "read") return "See only";
  if (s == "deploy") return "Publish and change";
  return "Everything but approvals";
}

std::string RemoteAddLine(std::string_view server, std::string_view address) {
  return "quorvane remote add " + std::string(server) + " " + std::string(address);
}

// The server name appears twice: as the name that Claude Code lists and as the remote that
// quorvane looks up. The second must equal the name used in RemoteAddLine, or the command finds no
// such remote.
std::string ClaudeRemoteLine(std::string_view server) {
  return "claude mcp add --scope user " + std::string(server) + " -- quorvane mcp --remote " + std::string(server);
}

std::string ClaudeMCPLine(std::string_view machine, std::string_view address, std::string_view token) {
  // The machine name goes through ServerName here, so callers may pass it raw, even empty.
  return "claude mcp add --transport http " + ServerName(machine) + " " + std::string(address) +
         "/mcp --header \"Authorization: Bearer " + std::string(token) + "\"";
}

void ClaudeLines(std::ostream& w, std::string_view machine, std::string_view address, std::string_view token) {
  w << "Then, for Claude Code on that computer:\n\n  " << ClaudeRemoteLine(ServerName(machine)) << "\n\n";
  // Without an address there is no URL to connect to, so only the line that goes through quorvane
  // is printed.
  if (address.empty()) return;
  w << "For a computer without quorvane (this puts the token in your shell history):\n\n  "
    << ClaudeMCPLine(machine, address, token) << "\n\n";
}

// Bytes of the form 10xxxxxx continue a UTF-8 character and aren't counted, so "é" takes two bytes
// and counts as 1. Padding by bytes would push the columns of such rows out of line.
size_t TextWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Works in two passes, because no row can be padded before the widest cell of each column is
// known.
std::string AlignColumns(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> cells;
  std::vector<size_t> width;
  for (const auto& l : lines) {
    std::vector<std::string> row;
    size_t start = 0;
    // The text after the last tab is stored before the loop ends, so even an empty line gives a
    // row with one cell.
    while (true) {
      size_t tab = l.find('\t', start);
      row.push_back(l.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // The last cell of a row is left out of the widths, as nothing follows it that needs lining
    // up.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], TextWidth(row[i]));
    }
    cells.push_back(std::move(row));
  }
  std::string out;
  for (const auto& row : cells) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // With "NAME" and "laptop" in a column the width is 6, so "NAME" gets 6 + 2 - 4 = 4 blanks.
      // The subtraction is unsigned and can't wrap, because the first pass measured this same cell
      // with the same TextWidth.
      if (i + 1 < row.size()) out += std::string(width[i] + 2 - TextWidth(row[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

int CLI::Tokens(API& api, const std::string& to, const Finder& find, const std::vector<std::string>& words,
                bool json_mode) {
  json = json_mode;
  const size_t n = words.size();
  if (n == 0 || (n == 1 && words[0] == "list")) {
    json::Value answer;
    if (auto st = api::call::Tokens(api, &answer); !st) return Fail(st.error());
    return Done(answer, [&](std::ostream& o) {
      const json::Value& list = At(answer, "tokens");
      if (!list.is_array() || list.empty()) {
        o << "No tokens yet on " << to << ". Make one for another dev with: quorvane tokens create --name <name> "
          << "--app <app> --to " << to << '\n';
        return;
      }
      bool printed = false;
      // The list is walked once per level, which prints server tokens before app tokens whatever
      // order the server sent. Each table gets its own column widths.
      for (const char* level : {"Server", "App"}) {
        std::vector<std::string> lines = {"NAME\tACCESS\tCAN\tENDS"};
        for (const auto& t : list) {
          const std::string shown = TokenShownKind(t);
          if (TokenLevel(shown) != level) continue;
          lines.push_back(Printable(Str(t, "name")) + "\t" +
                          TokenWords(shown, Str(t, "scope"), AppNames(At(t, "apps"))) + "\t" +
                          TokenCan(Str(t, "kind"), Str(t, "scope")) + "\t" + TokenEnds(At(t, "expires")));
          // The maker goes on a row of its own under the token. Its three tabs give it four cells
          // like the other rows, and its text counts towards the width of the first column.
          if (std::string by = Str(t, "made_by"); !by.empty()) lines.push_back("  made by " + Printable(by) + "\t\t\t");
        }
        // Only the header is there, so this level has no tokens and its table is left out.
        if (lines.size() == 1) continue;
        if (printed) o << '\n';
        o << level << '\n' << AlignColumns(lines);
        printed = true;
      }
    });
  }
  if (n == 2 && words[0] == "revoke") {
    const std::string& name = words[1];
    if (auto st = api::call::RevokeToken(api, name, nullptr); !st) return Fail(st.error());
    return Done(json::Value{{"revoked", name}}, [&](std::ostream& o) {
      o << "Token " << base::Quote(Printable(name)) << " is revoked: it no longer works anywhere.\n";
    });
  }
  // Other first words end here too. A create needs at least one option with its value, hence three
  // words.
  if (n < 3 || words[0] != "create") return TokensUsage(*err);

  // Only app tokens are made from another computer.
  json::Value body = {{"kind", "app"}};
  json::Value apps = json::Value::array();
  std::string name;
  // Words are read in pairs of option and value, and an option left without a value is a usage
  // error. "--app" may be repeated to give the token several apps.
  for (size_t i = 1; i < n; i += 2) {
    const std::string& opt = words[i];
    if (i + 1 >= n) return TokensUsage(*err);
    const std::string& v = words[i + 1];
    if (opt == "--app") {
      auto app = find(v);
      // Each app is looked up before the token is requested, so an unknown app ends the command
      // with nothing made.
      if (!app) return Fail(app.error());
      apps.push_back(Str(*app, "id"));
    } else if (opt == "--name" || opt == "--scope" || opt == "--expires") {
      const std::string key = opt.substr(2);
      // The option without its dashes is also the key in the request, so a key that is already
      // there means the option was given twice.
      if (body.contains(key)) return TokensUsage(*err);
      body[key] = v;
      if (key == "name") name = v;
    } else {
      return TokensUsage(*err);
    }
  }
  if (apps.empty() || name.empty()) return TokensUsage(*err);
  if (!api::TokenNameOK(name)) return Fail(AsErr(CatalogErr("QV-TOKENS-005")));
  body["apps"] = apps;
  json::Value made;
  if (auto st = api::call::CreateToken(api, &body, &made); !st) return Fail(st.error());
  // JSON output ends here, before the text for people is written, which is why no text writer is
  // passed.
  if (json) return Done(made, nullptr);

  // Everything the server answered is made harmless for a terminal first.
  const std::string scope = Str(made, "scope"), address = Printable(Str(made, "address"));
  // The name comes from the answer, not from the words typed, so the revoke line at the end names
  // the token the server made.
  const std::string made_name = Printable(Str(made, "name")), token = Printable(Str(made, "token"));
  *out << TokenWords("app", scope, AppNames(At(made, "apps"))) << ". Can: " << TokenCan(Str(made, "kind"), scope)
       << ". Ends: " << TokenEnds(At(made, "expires")) << ".\n";
  *out << "\nAccess token " << base::Quote(made_name) << " (shown only now: copy it somewhere safe):\n\n  " << token
       << "\n\n";
  if (!address.empty()) {
    std::string machine;
    json::Value machines;
    // A failure here isn't reported: the token already exists and has been shown. The name then
    // stays empty and ServerName turns it into "home".
    if (api::call::Machines(api, &machines)) machine = Printable(Str(At(machines, "this"), "name"));
    *out << "On the other computer, run this and paste the token when it asks:\n\n  "
         << RemoteAddLine(ServerName(machine), address) << "\n\n";
    // The separate MCP address is preferred, and the general one serves when it is absent.
    const std::string mcp = Printable(Str(made, "mcp_address"));
    ClaudeLines(*out, machine, mcp.empty() ? address : mcp, token);
  }
  *out << "Revoke it any time with: quorvane tokens revoke " << made_name << " --to " << to << '\n';
  out->flush();
  return 0;
}

// The texts use the names in the server's answer, because an app can get another name than the one
// asked for.
int CLI::New(const std::string& to, const std::string& name) {
  auto client = ClientFor(to);
  if (!client) return Fail(client.error());
  json::Value body = {{"name", name}, {"empty", true}};
  json::Value app;
  if (auto st = api::call::AddProject(*client, &body, &app); !st) return Fail(st.error());
  return Done(app, [&](std::ostream& o) {
    if (std::string taken = Str(app, "name_taken"); !taken.empty()) {
      o << "An app called " << Printable(taken) << " is already here, so this one is called "
        << Printable(Str(app, "name")) << ".\n";
    }
    // This one word stands for the app in the commands printed below, so they reach the app just
    // made even when its name was changed.
    const std::string word = AppWord(app);
    o << "Made " << Printable(Str(app, "name")) << " on " << to
      << ". Nothing is public yet: it gets its address when you first publish it.\n";
    o << "  quorvane database " << word << " postgres|redis on --to " << to << "   (its own database)\n";
    o << "  quorvane keys set <NAME> --app " << word << " --to " << to << "   (a key in its environment)\n";
    o << "  quorvane git-token add <host> --app " << word << " --to " << to
      << "   (its own git token, for a private repository)\n";
    o << "  quorvane tokens create --name <name> --app " << word << " --to " << to
      << "   (a token that reaches only this app)\n";
    o << "Publish its code into it: `quorvane publish <folder> --app " << word << " --to " << to << "`\n";
  });
}

}  // namespace qv::remotes
