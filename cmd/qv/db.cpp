/*
 * Opens a local port to one app's own Postgres by way of this computer's daemon. The words are
 * parsed first, then the app is looked up, and the shared command set runs the tunnel until its
 * context ends. DbRows offers the command to the command table.
 */
#include "cmd/qv/db.h"

#include <nlohmann/json.hpp>

#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/rows.h"
#include "core/remotes/db_tunnel.h"

namespace qv::client {

remotes::Client LocalForward() {
  remotes::Client c =
      remotes::Client::NewForward("http://qvd", remotes::NewUnixTransport(APISocket()), NotRunningAt(APISocket()));
  c.SetTimeout(std::chrono::milliseconds(0));
  return c;
}

namespace {

int DbCmd(Cmd& c, const std::vector<std::string>& words) {
  std::string ref;
  int port = 0;
  // Checked before FindProject, so a typing mistake gets the usage text without a request to the
  // daemon.
  if (!remotes::ParseDBConnect(words, &ref, &port)) {
    return helpgroups::UsageErr(c.err, "db",
                                "name the app: `quorvane db connect <app>`, with --port N for a port other than 5432");
  }
  auto app = FindProject(c, ref);
  if (!app) return c.Fail(app.error());
  remotes::CLI shared = c.Shared();
  // The shared commands carry their own json flag; without this line --json would be lost here.
  shared.json = c.json;
  // Declared before the tunnel, so it is destroyed after it and its context outlives the tunnel's
  // use.
  remotes::SignalContext sig;
  remotes::ClientTunnel tunnel(LocalForward());
  return shared.DBConnect(sig.Ctx(), tunnel, port, *app);
}

}  // namespace

std::span<const Row> DbRows() {
  static const Row rows[] = {
      {.forms = {"db ..."},
       .run = Rest(DbCmd),
       .names_app = kNamesApp,
       .help = {{"apps", 150,
         R"(  db connect <app> [--port N]   (the app's own Postgres on this computer's 127.0.0.1, for psql, Prisma, Drizzle or
                   supabase db push; open until Ctrl-C))"}}},
  };
  return rows;
}

}  // namespace qv::client
