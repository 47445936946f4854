/*
 * Collects what the outside watcher needs of the daemon into one Uses value and builds the watcher
 * from it. Plain settings are read once, while the key, account, host id and address are functions
 * asked at each call, so a change of door, key or dashboard is seen without making a new watcher.
 * The functions hold the daemon by reference, so it must outlive the watcher. A text that can't be
 * had comes back empty, not as an error.
 */
#include "cmd/qvd/daemon/outside_watch.h"

#include "cmd/qvd/daemon/doors/cloudflare_door.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/health/email.h"
#include "cmd/qvd/daemon/health_wiring.h"
#include "cmd/qvd/daemon/doors/lan_door.h"
#include "cmd/qvd/daemon/doors_wiring.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/online/remote_access.h"
#include "qvd/keys/keys.h"
#include "qvd/watch/watch.h"

namespace qv::daemon {

std::unique_ptr<watch::Watcher> MakeDaemonWatcher(Daemon& d) {
  watch::Watcher::Uses u;
  u.log = d.log();
  u.data_root = d.cfg().data_root;
  u.now = [&d] { return d.Now(); };
  u.secrets = [&d] { return &d.secrets(); };
  // The key the Cloudflare door was connected with, where the doors read it.
  u.cf_key = [&d]() -> std::string {
    auto v = d.keys().Values("host", keys::kPrivate);
    if (!v) return "";
    auto it = v->find("CF_API_TOKEN");
    return it == v->end() ? "" : it->second;
  };
  // The account the door's tunnel lives in, so that the watcher sits beside
  // it rather than in whichever account the key lists first.
  u.cf_account = [&d]() -> std::string {
    CloudflareDoor* cf = DoorOf<CloudflareDoor>(d);
    // There may be no such door, or one with no provider ready; both give an empty account.
    std::shared_ptr<cloudflare::Provider> p = cf != nullptr ? cf->door().Ready() : nullptr;
    return p ? p->AccountID() : "";
  };
  u.cf_api = d.hooks().cloudflare_api;
  u.cf_ca = d.hooks().cloudflare_ca;
  u.host_id = [&d]() -> std::string {
    // A missing machine part is turned into a failed result, so one check below covers both cases.
    auto id = d.parts().machine ? d.parts().machine->HostID() : base::Result<std::string>(base::New("no machine"));
    return id ? *id : "";
  };
  u.machine_name = [&d] { return d.hooks().machine_name ? d.hooks().machine_name() : MachineName(); };
  u.email_secrets = [&d] { return d.email().MailSecrets(); };
  u.mail_from = kTestSender;
  u.signed_in = [&d] {
    OnlineDashboard* online = OnlineOf(d);
    return online != nullptr && online->Access().Creds().has_value();
  };
  u.dash_address = [&d]() -> std::string {
    OnlineDashboard* online = OnlineOf(d);
    if (online == nullptr) return "";
    OnlineState st = online->State();
    // A live domain wins over the remote address, which is used only when dom_live is empty.
    return !st.dom_live.empty() ? st.dom_live : st.remote_addr;
  };
  u.go = [&d](std::function<void(const base::Context&)> task) { d.Go(std::move(task)); };
  return std::make_unique<watch::Watcher>(std::move(u));
}

}  // namespace qv::daemon
