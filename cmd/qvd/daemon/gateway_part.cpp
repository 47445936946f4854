// The daemon's Backend gateway part: the gateway handed what it reads of the
// daemon (the app records, the apps' disk use, their Backend keys and the
// sandbox's running services) and its address handed to the routes.
#include <unistd.h>

#include "base/hex.h"
#include "base/log.h"
#include "cmd/qvd/daemon/hosted/functions.h"
#include "cmd/qvd/daemon/hosted/storage.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/run/disk_use.h"
#include "cmd/qvd/daemon/hosted/gateway.h"
#include "cmd/qvd/daemon/hosted/gateway_cache.h"
#include "cmd/qvd/daemon/parts.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/hosted/services.h"
#include "cmd/qvd/daemon/hosted/storage_hold.h"
#include "cmd/qvd/daemon/hosted/storageimage.h"
#include "qvd/front/front_socket.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

namespace {

// The sandbox's table of running services: none while no sandbox runs.
std::optional<std::string> RunningService(Daemon& d, const std::string& app, const std::string& service) {
  AppServices* s = d.parts().sandbox ? d.parts().sandbox->Services() : nullptr;
  if (s == nullptr || (s->uses().up && !s->uses().up())) return std::nullopt;
  auto inst = s->Tracked(app, service);
  return inst ? inst->IP : std::string();
}

class GatewayService final : public GatewayPart {
 public:
  explicit GatewayService(GatewaySeams seams) : seams_(std::move(seams)) {}

  base::Status Start(Daemon& d) override {
    keys_ = std::make_unique<GwKeys>(d.secrets());
    Gateway::Uses u{
        .log = d.log(),
        .now = [&d] { return d.Now(); },
        .apps = d.apps(),
        .disk = d.disk(),
        .keys = [k = keys_.get()](const std::string& app) { return k->Of(app); },
        .service = seams_.service ? seams_.service
                                  : [&d](const std::string& app, const std::string& service) {
                                      return RunningService(d, app, service);
                                    },
        .reach = seams_.reach,
        .storage_writes =
            [](const http::Request& r) {
              auto path = base::PercentUnescape(r.path);
              return StorageWrites(r.method, path ? *path : r.path);
            },
        .storage_write_begin = [&d](const std::string& app) -> std::optional<std::function<void()>> {
          auto [end, ok] = d.storage_hold().WriteBegin(app);
          if (!ok) return std::nullopt;
          return end;
        },
        .storage_wake = [&d](const std::string& app, bool keyed) { return d.storage().Wake(app, keyed); },
        .storage_imaged = [&d](const std::string& app) { return d.storage_images().Imaged(app); },
        .storage_full = [&d](const std::string& app, const http::Request& r, int status,
                             int64_t sent) -> std::optional<int64_t> {
          auto [left, full] = d.storage_images().Full(app, r.method, status, sent);
          if (!full) return std::nullopt;
          return left;
        },
        .function_open = [&d](const std::string& app, const std::string& name) {
          return d.functions().Open(app, name);
        },
    };
    auto gw = std::make_unique<Gateway>(std::move(u));
    // The front reaches the gateway over a socket of its own beside the
    // static-site one, made the same way; without a known front user it
    // goes over TCP as everything else does.
    std::optional<Gateway::FrontSocket> front;
    if (const int64_t uid = d.routes().FrontUID(); uid >= 0) {
      const std::string path = d.cfg().run_dir + "/front/gw.sock";
      QV_ASSIGN(base::Fd fd, front::ListenFd(path, d.routes().FrontGID()));
      front = Gateway::FrontSocket{std::move(fd), path, static_cast<int>(uid)};
      sock_ = path;
    }
    QV_TRY(gw->Start(std::move(front)));
    gw_ = std::move(gw);
    d.serving().gateway_front = sock_.empty() ? "127.0.0.1:" + std::to_string(gw_->Port()) : "unix:" + sock_;
    d.serving().gateway_port.store(gw_->Port());
    return base::Ok();
  }

  void Close(Daemon& d) override {
    if (!gw_) return;
    d.serving().gateway_port.store(0);
    gw_->Close();
    if (!sock_.empty()) (void)::unlink(sock_.c_str());
  }

  Gateway* BuiltGateway() const override { return gw_.get(); }
  GwKeys* BuiltKeys() const override { return keys_.get(); }

 private:
  GatewaySeams seams_;
  std::unique_ptr<GwKeys> keys_;
  std::unique_ptr<Gateway> gw_;
  std::string sock_;  // the front's socket; "" without one
};

}  // namespace

base::Result<std::shared_ptr<const backend::AppKeys>> GwKeys::Of(const std::string& app) {
  // Noted before anything is read: a write after this moves it on, and the
  // next call looks at the file again.
  const uint64_t writes = store_.Writes();
  {
    std::lock_guard lk(mu_);
    if (auto it = kept_.find(app); it != kept_.end() && it->second.writes == writes) return it->second.keys;
  }
  // The stamp is taken before the read: a write between the two leaves
  // the new keys under the old stamp, which the next call finds stale.
  auto stamp = StampOf(app);
  if (stamp) {
    std::lock_guard lk(mu_);
    if (auto it = kept_.find(app); it != kept_.end() && it->second.stamp == *stamp) {
      it->second.writes = writes;
      return it->second.keys;
    }
  }
  auto k = backend::BackendKeysOf(store_, app, false);
  std::lock_guard lk(mu_);
  if (!k) {
    kept_.erase(app);
    return k.error();
  }
  auto opened = std::make_shared<const backend::AppKeys>(std::move(*k));
  if (stamp)
    kept_[app] = Kept{*stamp, opened, writes};
  else
    kept_.erase(app);
  return opened;
}

void GwKeys::Forget(const std::string& app) {
  std::lock_guard lk(mu_);
  kept_.erase(app);
}

bool GwKeys::Holds(const std::string& app) const {
  std::lock_guard lk(mu_);
  return kept_.count(app) != 0;
}

std::optional<std::string> GwKeys::StampOf(const std::string& app) const {
  auto sealed = store_.Sealed(app);
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

std::shared_ptr<GatewayPart> GatewayServicePart(GatewaySeams seams) {
  return std::make_shared<GatewayService>(std::move(seams));
}

Gateway* GatewayOf(const Daemon& d) {
  return d.parts().gateway ? d.parts().gateway->BuiltGateway() : nullptr;
}

void GwCacheDrop(const Daemon& d, const std::string& app) {
  if (Gateway* gw = GatewayOf(d)) gw->cache().Drop(app);
}

GwKeys* GwKeysOf(const Daemon& d) { return d.parts().gateway ? d.parts().gateway->BuiltKeys() : nullptr; }

}  // namespace qv::daemon
