/*
 * Shows the online dashboard's state, turns it on or off and manages its domain, by sending
 * requests through the daemon client and printing the records that come back. DashboardRows lists
 * the accepted word forms; both rows lead to DashboardCmd, which picks Status, On, Off or Domain.
 * A handler stops when a request it depends on fails; otherwise it gives Cmd::Done a JSON value
 * and a lambda that writes the text form. On collects its answers through Asker, then polls until
 * an address or an error turns up. PrintRemote and PrintRemoteDomain hold wording that several
 * handlers share.
 */
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/text.h"

#include "cmd/qv/commands.h"
#include "cmd/qv/computer.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/output.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"
#include "core/api/records.h"

namespace qv::client {

namespace json = base::json;
using remotes::Printable;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNoTerminal =
    "There's no terminal here to choose the username and password. Run this in a terminal, or pass them (the "
    "username, then the password twice, one per line) in from a file: `quorvane dashboard on < login.txt`. Nothing "
    "changed.";
// On stops polling after this long but still reports success, since the daemon has accepted the
// settings by then.
constexpr auto kOnlineWait = 60s;
constexpr auto kOnlinePoll = 2s;

// Tells PrintRemote whether to leave out the advice about adding a Tailscale key. One front door
// with a key is enough.
bool KeySet(DaemonClient& dc) {
  json::Value doors;
  if (!api::call::Frontdoors(dc, &doors)) return true;  // unknown: leave the advice out
  for (const auto& d : At(doors, "frontdoors"))
    if (Present(d, "tailscale_key")) return true;
  return false;
}

// One answer to a prompt on standard error. nullopt with *failed set when
// nothing could be read.
struct Asker {
  Cmd& c;
  // Decides both whether a hidden answer needs echo switched off and which error a failed read
  // leaves.
  bool tty;
  // Set when Ask returns nullopt. On hands it to Cmd::Fail right away, so it needs no reset
  // between questions.
  base::Err failed;

  std::optional<std::string> Ask(const std::string& prompt, bool hidden) {
    // The prompt has no newline, so it is flushed by hand to be visible before the read blocks.
    c.err << prompt << std::flush;
    std::optional<std::string> line;
    if (hidden && tty) {
      struct termios old, quiet;
      ::tcgetattr(c.in, &old);
      // One flag is cleared in a copy, so old still holds the settings to put back after the read.
      quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(c.in, TCSANOW, &quiet);
      // Nothing is trimmed here: spaces and tabs typed in a password are part of it.
      line = ReadLine(c.in, 4096);
      ::tcsetattr(c.in, TCSANOW, &old);
      // With echo off the user's Enter doesn't show, so the line break is written here; otherwise
      // the next prompt would land on the same line.
      c.err << '\n';
    } else {
      // Line endings go, including the \r of a file with CRLF lines, but other blanks stay.
      // Without this the \r would count as a password character.
      line = ReadLine(c.in, 4096);
      while (line && !line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
    }
    if (line) return line;
    if (tty) {
      failed = base::New("dashboard: nothing could be read from the terminal");
    } else {
      c.err << '\n';
      failed = SaidErr(kNoTerminal);
    }
    return std::nullopt;
  }
};

int Status(Cmd& c) {
  json::Value r;
  if (auto st = api::call::Remote(c.c, &r); !st) return c.Fail(st.error());
  return c.Done(r, [&](std::ostream& o) { PrintRemote(o, c.c, r); });
}

int On(Cmd& c) {
  Asker a{c, c.Terminal(), {}};
  c.err << "Choose a username and password for opening this dashboard from any browser.\n";
  auto user = a.Ask("Username (a login name, not an address): ", false);
  if (!user) return c.Fail(a.failed);
  // Blanks around the username are dropped; the passwords are kept as entered.
  const std::string name = base::TrimSpace(*user);
  // Checked before the passwords are asked for, so someone who enters an address is told at once.
  // The other checks wait until all three answers are in.
  if (api::UsernameLooksLikeAddress(name)) return c.Fail(remotes::AsErr(remotes::CatalogErr("QV-MACHINE-018")));
  auto pw = a.Ask("Password (at least 8 characters): ", true);
  if (!pw) return c.Fail(a.failed);
  auto again = a.Ask("Password again: ", true);
  if (!again) return c.Fail(a.failed);
  // {1,64} also turns away an empty name, which is what a blank line becomes after TrimSpace.
  static const re2::RE2 user_re("^[A-Za-z0-9._@-]{1,64}$");
  if (!re2::RE2::FullMatch(name, user_re)) {
    c.err << "Use letters, digits and . _ @ - for the username (64 at most). Nothing changed.\n";
    return 1;
  }
  // Lengths are in bytes, so in UTF-8 a character outside ASCII counts as two to four. Two equal
  // but short entries get this message, as the comparison comes later.
  if (pw->size() < 8 || pw->size() > 128) {
    c.err << "The password needs 8 to 128 characters. Nothing changed.\n";
    return 1;
  }
  if (*pw != *again) {
    c.err << "The two passwords differ. Nothing changed.\n";
    return 1;
  }
  json::Value body = {{"username", name}, {"password", *pw}};
  json::Value r;
  if (auto st = api::call::SetRemote(c.c, &body, &r); !st) return c.Fail(st.error());
  const auto start = Hook().now();
  // Ends at the first address, error or timeout. A record that already has an address when it
  // comes back from SetRemote skips the loop.
  while (Str(r, "address").empty() && !Present(r, "error") && Hook().now() - start < kOnlineWait) {
    Hook().sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kOnlinePoll));
    // A failed read lands in next and is passed over, so r keeps the last good record for
    // printing.
    json::Value next;
    if (api::call::Remote(c.c, &next)) r = std::move(next);
  }
  return c.Done(r, [&](std::ostream& o) { PrintRemote(o, c.c, r); });
}

int Off(Cmd& c) {
  json::Value notice;
  if (auto st = api::call::DisableRemote(c.c, &notice); !st) return c.Fail(st.error());
  // The result is built here; the daemon's reply is used for its watch part alone.
  json::Value v = {{"enabled", false}};
  const json::Value& watch = At(notice, "watch");
  if (watch.is_object()) v["watch"] = watch;
  return c.Done(v, [&](std::ostream& o) {
    o << "The online dashboard is off; its username and password are deleted.\n";
    if (watch.is_object() && !Str(watch, "sentence").empty()) o << ErrorLine(watch) << '\n';
  });
}

// Chooses a form by the number of words and the first one. Words that fit none print the usage and
// return 2 before a request is sent.
int Domain(Cmd& c, const std::vector<std::string>& w) {
  json::Value r;
  if (w.empty()) {
    if (auto st = api::call::Remote(c.c, &r); !st) return c.Fail(st.error());
    return c.Done(r, [&](std::ostream& o) { PrintRemoteDomain(o, r); });
  }
  if (w.size() == 1 && w[0] == "--remove") {
    // The old name has to be read before the removal, because the confirmation text needs it.
    json::Value before;
    (void)api::call::Remote(c.c, &before);
    const std::string had = Printable(Str(At(before, "domain"), "name"));
    if (auto st = api::call::RemoveRemoteDomain(c.c, &r); !st) return c.Fail(st.error());
    return c.Done(r, [&](std::ostream& o) {
      if (!had.empty()) {
        o << "The online dashboard and the AI address are off " << had
          << "; they answer at their Tailscale addresses.\n";
      } else {
        o << "The online dashboard has no name of its own; nothing changed.\n";
      }
    });
  }
  if (w.size() == 2 && w[0] == "approve") {
    json::Value body = {{"name", w[1]}};
    if (auto st = api::call::ApproveRemoteDomain(c.c, &body, &r); !st) return c.Fail(st.error());
    return c.Done(r, [&](std::ostream& o) { o << "Approved. " << Printable(w[1]) << " now moves to this computer.\n"; });
  }
  // These tests keep a lone approve or a mistyped option from being saved as a domain name.
  if (w.size() == 1 && w[0] != "approve" && !w[0].starts_with("-")) {
    json::Value body = {{"name", w[0]}};
    if (auto st = api::call::SetRemoteDomain(c.c, &body, &r); !st) return c.Fail(st.error());
    return c.Done(r, [&](std::ostream& o) {
      const json::Value& d = At(r, "domain");
      if (Str(d, "route_state") == "connecting") {
        o << "Putting the online dashboard and the AI address on " << Printable(Str(d, "name"))
          << ". Check how it goes with: quorvane dashboard domain\n";
      } else {
        PrintRemoteDomain(o, r);
      }
      o << "Tokens and AI connections stay on this computer: after a move to another one, sign in again on the same "
           "address. Through Cloudflare, your dashboard password and tokens pass through Cloudflare's servers.\n";
    });
  }
  c.err << UsageOf("dashboard") << '\n';
  return 2;
}

}  // namespace

// Works down the record: off, no address yet, then the addresses. Daemon text passes through
// Printable or ErrorLine, so an escape character in it doesn't reach the terminal.
void PrintRemote(std::ostream& o, DaemonClient& dc, const json::Value& r) {
  if (!Flag(r, "enabled")) {
    o << "The online dashboard is off. Turn it on with: quorvane dashboard on\n";
    return;
  }
  const std::string address = Printable(Str(r, "address"));
  if (address.empty()) {
    if (At(r, "error").is_object()) {
      o << "The online dashboard isn't online yet: " << ErrorLine(At(r, "error")) << '\n';
    } else {
      o << "The online dashboard is going online; check again in a minute with: quorvane dashboard\n";
    }
    return;
  }
  o << "Open " << address << " in any browser and sign in as " << Printable(Str(r, "username")) << ".\n";
  const std::string ts = Printable(Str(r, "tailscale_address"));
  // If the main address is the Tailscale one, this line would just repeat it.
  if (!ts.empty() && ts != address) o << "Also at: " << ts << '\n';
  const std::string base = Printable(Str(r, "mcp_address"));
  // Returning here also spares the front door request that KeySet makes.
  if (base.empty()) return;
  for (const auto& l : MCPLines(base, Printable(Str(r, "mcp_also")), KeySet(dc))) o << l << '\n';
}

void PrintRemoteDomain(std::ostream& o, const json::Value& r) {
  const json::Value& d = At(r, "domain");
  const std::string name = Printable(Str(d, "name"));
  if (name.empty()) {
    o << "The online dashboard has no name of its own. Give it one with: quorvane dashboard domain "
         "<dashboard.example.com>\n";
    return;
  }
  const std::string state = Str(d, "route_state");
  // Without an error record the bare state is the fallback, so a state not handled below still
  // shows, as in "d.example: broken".
  const std::string problem = At(d, "error").is_object() ? ErrorLine(At(d, "error")) : Printable(state);
  const std::string address = Printable(Str(d, "address"));
  if (state == "live") {
    o << "The online dashboard is live at " << address << " and the AI address at " << address << "/mcp.\n";
  } else if (state == "clash") {
    o << problem << "\n  To move it here: quorvane dashboard domain approve " << name << '\n';
  } else if (state == "waiting") {
    o << name << " is saved. Connect Cloudflare to put it online: quorvane cloudflare connect\n";
  } else if (state == "connecting") {
    o << name << " is being connected.\n";
  } else {
    o << name << ": " << problem << '\n';
  }
}

namespace {

// `dashboard` / `remote` with the words after it.
int DashboardCmd(Cmd& c, const std::vector<std::string>& w) {
  if (w.empty()) return Status(c);
  if (w[0] == "domain") return Domain(c, std::vector<std::string>(w.begin() + 1, w.end()));
  if (w.size() == 1 && w[0] == "on") return On(c);
  if (w.size() == 1 && w[0] == "off") return Off(c);
  return 2;  // the dispatcher only sends the forms above
}

}  // namespace

std::span<const Row> DashboardRows() {
  // Static storage, because the returned span only points at the rows.
  static const Row rows[] = {
      {.forms = {"dashboard domain ...", "remote domain ..."},
       .run = Rest(DashboardCmd),
       .help = {{"computer", 30,
         R"(  dashboard domain <name> | dashboard domain --remove | dashboard domain approve <name>   (the online dashboard's own
                   domain; approve: move it here from another machine))"}},
       .usage = "usage: quorvane dashboard domain <name> | dashboard domain --remove | dashboard domain "
                   "approve <name>"},
      {.forms = {"dashboard", "dashboard on", "dashboard off", "remote", "remote on", "remote off"},
       .run = Rest(DashboardCmd),
       .help = {{"computer", 20,
         R"(  dashboard | dashboard on | dashboard off   (the online dashboard, where you sign in with a user name and a password;
                   on asks for them))"}}},
  };
  return rows;
}

}  // namespace qv::client
