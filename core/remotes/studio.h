// The Studio of an app's Backend in the developer's own browser: a small
// web server on the loopback addresses that only the holder of a secret
// link can use, passing each browser connection to the app's Studio through
// its own stream.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "core/remotes/db_tunnel.h"

namespace qv::remotes {

class StudioTunnel {
 public:
  virtual ~StudioTunnel() = default;
  virtual base::Result<std::unique_ptr<Conn>> StudioDial(const base::Context& ctx, const std::string& id) = 0;
  // The BackendStudio record {running, idle_minutes}.
  virtual base::Result<base::json::Value> StudioStatus(const std::string& id) = 0;
};

class ClientStudio final : public StudioTunnel {
 public:
  explicit ClientStudio(Client c) : t_(c), c_(std::move(c)) {}
  base::Result<std::unique_ptr<Conn>> StudioDial(const base::Context& ctx, const std::string& id) override;
  base::Result<base::json::Value> StudioStatus(const std::string& id) override;

 private:
  ClientTunnel t_;
  Client c_;
};

extern int FirstStudioPort;  // 54323

// Listeners on 127.0.0.1 and, where this computer has IPv6, ::1 at one port.
base::Result<std::vector<int>> StudioListen(int port);
// Where a Studio is open: the host name only this run answers to, its
// port and the secret of its open link.
struct StudioOpen {
  std::string host;
  int port = 0;
  std::string key;
  // http://<host>:<port>/quorvane-open/<key>
  std::string Link() const;
};

// The app's Studio for the browser on a loopback port (port, or the first
// free from FirstStudioPort) until ctx ends. opened is told once where, before
// the first browser is taken; fail gets each stream that could not be
// opened, one at a time. An error when the Studio can't be reached or no
// port can be had.
base::Status ServeStudio(const base::Context& ctx, StudioTunnel& tunnel, const std::string& id, int port,
                         const std::function<void(const StudioOpen&)>& opened,
                         const std::function<void(const base::Err&)>& fail);

}  // namespace qv::remotes
