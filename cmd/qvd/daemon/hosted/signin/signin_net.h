// Each app's pair of sign-in listeners on the host's own address of the
// app's network: the mail relay on port 2525 and the gatekeeper on port
// 3129, through which the app's sign-in service sends mail and reaches the
// sign-in providers. They are opened once per app at the first start of
// its sign-in service and live until the app is deleted or the daemon
// stops; both answer only the app's running sign-in container and take
// only the app's relay login. The sign-in site last started is kept beside
// them, so a moved address can be told.
//
// The sign-in lock (mu_) guards the table alone; listeners are closed, and
// their connections cut, after it is released.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/result.h"
#include "qvd/build/gitnet.h"

namespace qv::keys {
class Store;
}

namespace qv::daemon {

inline constexpr const char* kRelayPasswordName = "SERVICE_AUTH_RELAY_PASSWORD";

// Opens one listener of an app (its id, its network index, a port).
using AuthListenFunc = std::function<base::Result<base::Fd>(const std::string& app, int index, int port)>;
// Connects the gatekeeper to an address it has checked.
using GateDialFunc = std::function<base::Result<base::Fd>(const base::Context&, const std::string& addr, int port)>;

// A TCP listener over IPv4 on 10.92.<index>.1:port (0: any free port),
// bound with IP_FREEBIND so it can be opened before the app's bridge has
// that address.
base::Result<base::Fd> BridgeListen(int index, int port);

class SignInNet {
 public:
  struct Uses {
    base::Logger log;
    // The daemon's own context: its end ends sends and dials in flight.
    std::function<base::Context()> ctx;
    std::function<keys::Store*()> secrets;  // the store of generated secrets
    // The IP of the app's tracked instance of a service; "" for none.
    std::function<std::string(const std::string& app, const std::string& service)> service_ip;
    // The providers ("google", "github") that are on for the app.
    std::function<std::set<std::string>(const std::string& app)> providers_on;
    // Sends one mail as the app.
    std::function<base::Status(const base::Context& ctx, const std::string& app, const std::string& to,
                               const std::string& subject, const std::string& text, const std::string& html)>
        send;
    AuthListenFunc listen;  // empty: BridgeListen
    build::GitNet gate_net;  // empty fields: the system resolver, public addresses only
    GateDialFunc gate_dial;  // empty: a plain TCP connect
  };
  explicit SignInNet(Uses u);
  ~SignInNet();
  SignInNet(const SignInNet&) = delete;
  SignInNet& operator=(const SignInNet&) = delete;

  struct Addrs {
    std::string relay, gate;  // "ip:port"
  };
  // Opens the app's two listeners once, under the sign-in lock, and gives
  // their addresses; an app that has them already gets the same two.
  base::Result<Addrs> AuthListen(const std::string& app, int index);
  // Forgets the app's listeners and closes them; nothing when there are none.
  void CloseAuthNet(const std::string& app);
  // The same for every app: the daemon's shut-down.
  void CloseAuthNets();

  // Whether user and password are the app's relay login, compared in
  // constant time; never with a password that isn't made yet.
  bool AuthLogin(const std::string& app, std::string_view user, std::string_view password);

  // The sign-in site recorded for the app while it has listeners.
  void SetSite(const std::string& app, const std::string& site);
  // Every app that has listeners, with its recorded site.
  std::map<std::string, std::string> Sites();

 private:
  struct Net;
  Uses u_;
  std::mutex mu_;  // the sign-in lock: guards nets_
  std::map<std::string, std::unique_ptr<Net>> nets_;
};

}  // namespace qv::daemon
