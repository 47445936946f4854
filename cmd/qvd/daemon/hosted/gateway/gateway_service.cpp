// The Backend gateway as the daemon runs it: the gateway handed the
// services it reads (the app records, the apps' disk use, their Backend
// keys, storage and functions), and the app keys it keeps.
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/hex.h"
#include "base/http/http.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/hosted/functions/functions.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway.h"
#include "cmd/qvd/daemon/hosted/storage/storage.h"
#include "cmd/qvd/daemon/hosted/storage/storage_hold.h"
#include "cmd/qvd/daemon/hosted/storage/storageimage.h"
#include "cmd/qvd/daemon/run/disk_use.h"
#include "qvd/backend/secrets.h"
#include "qvd/front/front_socket.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

GatewayService::GatewayService(Uses u) : u_(std::move(u)) {}
GatewayService::~GatewayService() = default;

base::Status GatewayService::Start() {
  keys_ = std::make_unique<GwKeys>(u_.secrets);
  Gateway::Uses u{
      .log = u_.log,
      .now = u_.now,
      .apps = u_.apps,
      .disk = u_.disk,
      .keys = [k = keys_.get()](const std::string& app) { return k->Of(app); },
      .service = u_.service,
      .reach = u_.reach,
      .storage_writes =
          [](const http::Request& r) {
            auto path = base::PercentUnescape(r.path);
            return StorageWrites(r.method, path ? *path : r.path);
          },
      .storage_write_begin = [&hold = u_.storage_hold](const std::string& app)
          -> std::optional<std::function<void()>> {
        auto [end, ok] = hold.WriteBegin(app);
        if (!ok) return std::nullopt;
        return end;
      },
      .storage_wake = [&storage = u_.storage](const std::string& app, bool keyed) {
        return storage.Wake(app, keyed);
      },
      .storage_imaged = [&images = u_.storage_images](const std::string& app) { return images.Imaged(app); },
      .storage_full = [&images = u_.storage_images](const std::string& app, const http::Request& r, int status,
                                                    int64_t sent) -> std::optional<int64_t> {
        auto [left, full] = images.Full(app, r.method, status, sent);
        if (!full) return std::nullopt;
        return left;
      },
      .function_open = [&functions = u_.functions](const std::string& app, const std::string& name) {
        return functions.Open(app, name);
      },
  };
  auto gw = std::make_unique<Gateway>(std::move(u));
  // The front reaches the gateway over a socket of its own beside the
  // static-site one, made the same way; without a known front user it
  // goes over TCP as everything else does.
  std::optional<Gateway::FrontSocket> front;
  if (u_.front_uid >= 0) {
    const std::string path = u_.run_dir + "/front/gw.sock";
    QV_ASSIGN(base::Fd fd, front::ListenFd(path, u_.front_gid));
    front = Gateway::FrontSocket{std::move(fd), path, static_cast<int>(u_.front_uid)};
    sock_ = path;
  }
  QV_TRY(gw->Start(std::move(front)));
  gw_ = std::move(gw);
  return base::Ok();
}

void GatewayService::Close() {
  if (!gw_) return;
  gw_->Close();
  if (!sock_.empty()) (void)::unlink(sock_.c_str());
}

std::string GatewayService::FrontAddress() const {
  if (!sock_.empty()) return "unix:" + sock_;
  return "127.0.0.1:" + std::to_string(gw_ ? gw_->Port() : 0);
}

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

}  // namespace qv::daemon
