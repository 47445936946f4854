// The local `backend` command: the words are read by the shared command set
// and its Backend runs with this computer's daemon as the server.
#include "cmd/qv/backend.h"

#include <nlohmann/json.hpp>

#include "cmd/qv/daemon_client.h"
#include "cmd/qv/db.h"
#include "cmd/qv/fetch_wait.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/remote_cmds/backend.h"
#include "cmd/qv/rows.h"
#include "core/remotes/db_tunnel.h"
#include "core/remotes/studio.h"

namespace qv::client {

// Parses the words after `backend` into a BackendCall and hands it to the shared remotes::Backend,
// together with two callbacks for what differs on this computer: one opens the Studio, the other
// wraps a request that may start services. Words that don't parse end in a usage error before the
// shared command runs. BackendRows connects this to the command table: its single row sends
// `backend ...` here through Rest and carries the help lines.
int BackendCmd(Cmd& c, const std::vector<std::string>& words) {
  remotes::BackendCall call;
  // An empty reason means call is filled in; any other text becomes the usage error, and its
  // status is returned as the command's own.
  if (std::string why = remotes::ParseBackend(words, &call); !why.empty()) {
    return helpgroups::UsageErr(c.err, "backend", why);
  }
  remotes::CLI shared = c.Shared();
  // The Studio stays open until Ctrl-C, so it goes through a client of the
  // daemon's socket without a time limit.
  auto studio = [](remotes::CLI& cli, remotes::API&, int port, const base::json::Value& app) {
    // Declared before the tunnel, so the tunnel is destroyed first, while the context that ends
    // the Studio still exists.
    remotes::SignalContext sig;
    remotes::ClientStudio tunnel(LocalForward());
    return cli.Studio(sig.Ctx(), tunnel, port, app);
  };
  // Services started here may first fetch their images.
  auto start = [&c](const std::string& what, const std::string& app, bool several,
                    const std::function<base::Status()>& put) {
    // put is the request itself; several is passed on to TurningOn, which words the notice.
    return WaitingForFetch(c.c, c.err, TurningOn(what, app, several), put);
  };
  return remotes::Backend(shared, c.c, "", c.Finder(), c.json, call, studio, start);
}

std::span<const Row> BackendRows() {
  // Static because the returned span only points at the rows: a plain local array would be gone
  // once the function returns.
  static const Row rows[] = {
      {.forms = {"backend ..."},
       .run = Rest(BackendCmd),
       .names_app = kNamesApp,
       .help = {{"apps", 160,
         R"(  backend [<app>] [on|off]   (the app's Backend: database, sign-in, file storage, live updates and functions;
                   recommended: off until the app uses supabase-js))"},
                {"apps", 170,
         R"(  backend [<app>] keys [--show-secret] | backend [<app>] keys rotate publishable|secret|s3   (the Backend's URL and
                   keys; rotate: replace one key))"},
                {"apps", 180,
         R"(  backend [<app>] storage [on|off]   (the Backend's file storage))"},
                {"apps", 190,
         R"(  backend [<app>] realtime [on|off]   (the Backend's live updates))"},
                {"apps", 200,
         R"(  backend [<app>] functions [on|off]   (the Backend's functions))"},
                {"apps", 210,
         R"(  backend [<app>] studio [--port N]   (the Backend's Studio on this computer's 127.0.0.1; open until Ctrl-C))"},
                {"apps", 220,
         R"(  backend [<app>] import   (bring an app on hosted Supabase into its Backend; Supabase's connection string and key
                   are asked for, never on the command line))"},
                {"apps", 230,
         R"(  backend [<app>] auth [confirm-email on|off | redirect add|remove <url> | redirect list | google|github on|off]
                   (the Backend's sign-in; a provider's client ID and secret are asked for, never on the command line))"}}},
  };
  return rows;
}

}  // namespace qv::client
