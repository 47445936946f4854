// The commands that hold a local port open to an app on a server until
// Ctrl-C: db connect and the Backend's Studio. The streams are the tunnels'
// own; this says where to connect and what went wrong.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "core/remotes/db_tunnel.h"
#include "core/remotes/fields.h"
#include "core/remotes/studio.h"

namespace qv::remotes {

using base::Err;
namespace json = base::json;

// app and port are written only on success, and a port of 0 means none was given. "connect shop
// --port 6000" gives "shop" and 6000.
bool ParseDBConnect(const std::vector<std::string>& words, std::string* app, int* port) {
  if (words.empty() || words[0] != "connect") return false;
  std::string ref;
  int p = 0;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A second "--port", or one without a value, fails this test and is then refused below as a
    // word that starts with a dash.
    if (w == "--port" && i + 1 < words.size() && p == 0) {
      const std::string& v = words[++i];
      // Digits only and at most five of them keep std::stoi from throwing. "99999" gets past this
      // and is refused by the range check.
      if (v.empty() || v.size() > 5 || !std::all_of(v.begin(), v.end(), ::isdigit)) return false;
      p = std::stoi(v);
      // 0 must be refused, since it stands for "no port given" in the result.
      if (p < 1 || p > 65535) return false;
      continue;
    }
    if (w.empty() || w[0] == '-' || !ref.empty()) return false;
    ref = w;
  }
  if (ref.empty()) return false;
  *app = ref;
  *port = p;
  return true;
}

// The login is fetched before the port is opened, so an app without one fails with nothing
// listening.
int CLI::DBConnect(const base::Context& ctx, DBTunnel& tunnel, int port, const json::Value& app) {
  const std::string id = Str(app, "id");
  auto login = tunnel.DBLogin(id);
  if (!login) return Fail(login.error());
  auto l = ListenLocal(port, FirstDBPort, 5432);
  if (!l) return Fail(l.error());
  base::Fd listener(*l);
  // The port in the printed URL is read back from the socket, because the one asked for may be 0.
  // It comes in network byte order, hence ntohs.
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  *out << login->URL(ntohs(sa.sin_port)) << "\nOpen until you press Ctrl-C.\n" << std::flush;
  // Errors during carrying are printed through Fail, but its result is dropped, so they don't
  // change the exit code of 0.
  Carry(ctx, listener.Get(), [&](const base::Context& c) { return tunnel.DBDial(c, id); },
        [this](const Err& e) { Fail(e); });
  return 0;
}

// The words are checked before a client is made, so a typing mistake shows the usage text without
// contacting the server.
int CLI::DBConnectTo(const std::string& server, const std::vector<std::string>& words) {
  std::string ref;
  int port = 0;
  if (!ParseDBConnect(words, &ref, &port)) {
    *err << UsageOf("db");
    return 2;
  }
  auto client = ClientFor(server);
  if (!client) return Fail(client.error());
  auto app = FindApp(*client, server, ref);
  if (!app) return Fail(app.error());
  SignalContext sig;
  ClientTunnel tunnel(*client);
  return DBConnect(sig.Ctx(), tunnel, port, *app);
}

std::string StudioLine(const std::string& name, const std::string& host, int port, const std::string& key) {
  return "Studio for " + name + ": " + StudioOpen{host, port, key}.Link() + " (open it in your browser).";
}

int CLI::StudioRun(API& api, int port, const json::Value& app) {
  // The pointer form of dynamic_cast gives null for another kind of API, which is answered with a
  // sentence instead of an exception.
  auto* c = dynamic_cast<Client*>(&api);
  if (!c) return Fail(SentenceErr("Studio opens through quorvane itself; this client can't carry it."));
  ClientStudio tunnel(*c);
  SignalContext sig;
  return Studio(sig.Ctx(), tunnel, port, app);
}

// The link is printed from the callback, since host, port and key are known only once ServeStudio
// reports them. Errors passed to the second callback are printed without changing the exit code;
// only a failed ServeStudio does that.
int CLI::Studio(const base::Context& ctx, StudioTunnel& tunnel, int port, const json::Value& app) {
  const std::string name = Printable(Str(app, "name"));
  auto served = ServeStudio(
      ctx, tunnel, Str(app, "id"), port,
      [&](const StudioOpen& at) {
        *out << StudioLine(name, at.host, at.port, at.key)
             << "\nOpen until you press Ctrl-C. Studio starts when you first open it (it can take a minute) and "
                "stops after 30 minutes unused.\n"
             << std::flush;
      },
      [this](const Err& e) { Fail(e); });
  if (!served) return Fail(served.error());
  return 0;
}

}  // namespace qv::remotes
