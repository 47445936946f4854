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

int BackendCmd(Cmd& c, const std::vector<std::string>& words) {
  remotes::BackendCall call;
  if (std::string why = remotes::ParseBackend(words, &call); !why.empty()) {
    return helpgroups::UsageErr(c.err, "backend", why);
  }
  remotes::CLI shared = c.Shared();
  // The Studio stays open until Ctrl-C, so it goes through a client of the
  // daemon's socket without a time limit.
  auto studio = [](remotes::CLI& cli, remotes::API&, int port, const base::json::Value& app) {
    remotes::SignalContext sig;
    remotes::ClientStudio tunnel(LocalForward());
    return cli.Studio(sig.Ctx(), tunnel, port, app);
  };
  // Services started here may first fetch their images.
  auto start = [&c](const std::string& what, const std::string& app, bool several,
                    const std::function<base::Status()>& put) {
    return WaitingForFetch(c.c, c.err, TurningOn(what, app, several), put);
  };
  return remotes::Backend(shared, c.c, "", c.Finder(), c.json, call, studio, start);
}

std::span<const Row> BackendRows() {
  static const Row rows[] = {
      {{"backend ..."}, Rest(BackendCmd), kNamesApp},
  };
  return rows;
}

}  // namespace qv::client
