// The bot shield of an app and the Tailscale key that gives every new app an
// address of its own.
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/output.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"
#include "core/api/records.h"
#include "core/remotes/remotes.h"

namespace qv::client {

namespace json = base::json;
using remotes::Printable;

namespace {

constexpr std::string_view kKeyPrefix = "tskey-auth-";

}  // namespace

std::optional<std::string> ReadKey(Cmd& c) {
  if (!c.Terminal()) return ReadLine(c.in, 1024);
  struct termios old, quiet;
  ::tcgetattr(c.in, &old);
  quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSANOW: a flush would drop a key pasted before the prompt showed.
  ::tcsetattr(c.in, TCSANOW, &quiet);
  auto line = ReadLine(c.in, 1024);
  ::tcsetattr(c.in, TCSANOW, &old);
  c.err << '\n';
  return line;
}

namespace {

int ShieldCmd(Cmd& c, const std::vector<std::string>& w) {
  if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) {
    return helpgroups::UsageErr(c.err, "shield",
                                "name the app and say on or off (recommended: on), e.g. `quorvane shield shop on`");
  }
  auto app = FindProject(c, w[0]);
  if (!app) return c.Fail(app.error());
  const bool on = w[1] == "on";
  json::Value body = {{"on", on}};
  json::Value rec;
  if (auto st = api::call::SetShield(c.c, Str(*app, "id"), &body, &rec); !st) return c.Fail(st.error());
  const std::string name = Printable(Str(*app, "name"));
  return c.Done(rec, [&](std::ostream& o) {
    if (on) {
      o << "The bot shield is on for " << name
        << ": a visitor who looks for hidden files or keeps failing to sign in is blocked for a while.\n";
    } else {
      o << "The bot shield is off for " << name << ": no visitor is blocked, and those who were can visit again.\n";
    }
  });
}

int BlockedCmd(Cmd& c, const std::vector<std::string>& w) {
  if (w.size() != 1) return helpgroups::UsageErr(c.err, "blocked", "name the app, e.g. `quorvane blocked shop`");
  auto app = FindProject(c, w[0]);
  if (!app) return c.Fail(app.error());
  json::Value rec;
  if (auto st = api::call::Blocked(c.c, Str(*app, "id"), &rec); !st) return c.Fail(st.error());
  const std::string name = Printable(Str(*app, "name"));
  return c.Done(rec, [&](std::ostream& o) {
    if (!Flag(rec, "on")) {
      o << "The bot shield is off for " << name << ": no visitor is blocked. `quorvane shield " << name
        << " on` turns it on.\n";
      return;
    }
    const json::Value& list = At(rec, "blocked");
    if (!list.is_array() || list.empty()) {
      o << "No blocked visitors.\n";
      return;
    }
    size_t width = 0;
    for (const auto& b : list) width = std::max(width, Printable(Str(b, "address")).size());
    o << "Blocked visitors of " << name << ":\n";
    for (const auto& b : list) {
      const std::string addr = Printable(Str(b, "address"));
      o << "  " << addr << std::string(width - addr.size(), ' ') << "  " << Printable(Str(b, "why")) << "  until "
        << remotes::LocalMinute(Str(b, "until")) << '\n';
    }
    o << "Let one back in: quorvane unblock " << name << " <address>\n";
  });
}

int UnblockCmd(Cmd& c, const std::vector<std::string>& w) {
  if (w.size() != 2) {
    return helpgroups::UsageErr(c.err, "unblock", "name the app and the address, e.g. `quorvane unblock shop 203.0.113.7`");
  }
  auto app = FindProject(c, w[0]);
  if (!app) return c.Fail(app.error());
  json::Value rec;
  if (auto st = api::call::Unblock(c.c, Str(*app, "id"), w[1], &rec); !st) {
    return c.Fail(st.error());
  }
  return c.Done(rec, [&](std::ostream& o) {
    o << Printable(w[1]) << " can visit " << Printable(Str(*app, "name")) << " again.\n";
  });
}

int TailscaleKeyCmd(Cmd& c) {
  c.err << "Give every app its own address with a Tailscale key (free, in your own Tailscale account):\n"
           "1. Open this page while signed in to Tailscale:\n"
           "   https://login.tailscale.com/admin/settings/keys\n"
           "2. Press \"Generate auth key…\". Turn Reusable ON, Ephemeral OFF and Tags OFF, and set Expiration to 90 "
           "days.\n"
           "   (An ephemeral key's apps lose their address when this computer is off; a tagged one can't make apps "
           "public.)\n"
           "3. Press \"Generate key\" and copy the key it shows (it starts with "
        << kKeyPrefix
        << ").\n"
           "4. Paste the key here and press Enter (it isn't shown while you type):\n"
        << std::flush;
  auto line = ReadKey(c);
  const std::string key = line ? base::TrimSpace(*line) : "";
  if (key.empty()) {
    c.err << "No key was pasted; nothing changed.\n";
    return 1;
  }
  if (!api::TailscaleKeyOK(key)) {
    c.err << "That isn't a Tailscale auth key (one starts with " << kKeyPrefix
          << "); nothing changed. Make one as in step 2 and run `quorvane tailscale-key` again.\n";
    return 1;
  }
  json::Value body = {{"key", key}};
  json::Value rec;
  if (auto st = api::call::TailscaleKey(c.c, &body, &rec); !st) return c.Fail(st.error());
  return c.Done(rec, [](std::ostream& o) {
    o << "Tailscale key added. Every new app gets its own address; apps that already have one keep it. quorvane "
         "status shows when to renew the key.\n";
  });
}

}  // namespace

}  // namespace qv::client

// ---- a service on the host, update on push -------------------------------

namespace qv::client {

namespace {

int HostServiceCmd(Cmd& c, const std::vector<std::string>& w) {
  if (w.size() != 2) {
    return helpgroups::UsageErr(
        c.err, "host-service",
        "name the app and the address and port, e.g. `quorvane host-service shop 192.168.1.10:5432`, or say off");
  }
  auto app = FindProject(c, w[0]);
  if (!app) return c.Fail(app.error());
  json::Value body = {{"to", w[1] == "off" ? "" : w[1]}};
  json::Value rec;
  if (auto st = api::call::SetHostService(c.c, Str(*app, "id"), &body, &rec); !st) return c.Fail(st.error());
  return c.Done(rec, [&](std::ostream& o) {
    const std::string name = Printable(Str(*app, "name"));
    if (std::string to = Str(rec, "host_service"); !to.empty()) {
      o << name << " can reach " << Printable(to) << " now, and nothing else on this computer or your network.\n";
    } else {
      o << name << " reaches no service on this computer or your network.\n";
    }
  });
}

int UpdatesCmd(Cmd& c, const std::vector<std::string>& w) {
  if (w.empty() || w.size() > 2 || (w.back() != "on" && w.back() != "off")) {
    return helpgroups::UsageErr(c.err, "updates", "say on or off, e.g. `quorvane updates off`");
  }
  auto app = FindProject(c, w.size() == 2 ? w[0] : "");
  if (!app) return c.Fail(app.error());
  const std::string name = Printable(Str(*app, "name"));
  const json::Value& before = At(*app, "updates");
  if (!before.is_object()) return c.Fail(SaidErr(name + " isn't published from a git link, so it has no update on push."));
  const bool was_on = Flag(before, "git_push"), on = w.back() == "on";
  json::Value body = {{"git_push", on}};
  json::Value rec;
  if (auto st = api::call::SetUpdates(c.c, Str(*app, "id"), &body, &rec); !st) return c.Fail(st.error());
  return c.Done(At(rec, "updates"), [&](std::ostream& o) {
    if (was_on == on) {
      o << "Update on push is already " << Printable(w.back()) << " for " << name << ".\n";
    } else if (on) {
      o << "Update on push is on for " << name << ": each new commit is published by itself within about a minute.\n";
    } else {
      o << "Update on push is off for " << name << ": new commits are published only when you publish.\n";
    }
  });
}

}  // namespace

std::span<const Row> ShieldRows() {
  static const Row rows[] = {
      {.forms = {"updates ..."},
       .run = Rest(UpdatesCmd),
       .names_app = kNamesApp,
       .help = {{"publish", 70,
         R"(  updates [<app>] on|off   (publish a git app again whenever its branch moves))"}}},
      {.forms = {"shield ..."},
       .run = Rest(ShieldCmd),
       .names_app = kNamesApp,
       .help = {{"apps", 240,
         R"(  shield <app> on|off | blocked <app> | unblock <app> <address>   (turn away visitors that act like bots; the
                   addresses it blocked; let one in again))"}}},
      {.forms = {"host-service ..."},
       .run = Rest(HostServiceCmd),
       .names_app = kNamesApp,
       .help = {{"apps", 250,
         R"(  host-service <app> <address:port> | host-service <app> off   (let an app reach one service of this computer or its
                   network, like a database at 192.168.1.10:5432; off: stop))"}}},
      {{"blocked ..."}, Rest(BlockedCmd), kNamesApp},
      {{"unblock ..."}, Rest(UnblockCmd), kNamesApp},
      {.forms = {"tailscale-key"},
       .run = Bare(TailscaleKeyCmd),
       .help = {{"computer", 140,
         R"(  tailscale-key   (a reusable Tailscale auth key, so that no Tailscale sign-in comes due; it asks for the key))"}}},
  };
  return rows;
}

}  // namespace qv::client
