// Local loopback ports that lead to an app's Postgres on a server: each
// local connection travels as its own WebSocket stream through the
// server's daemon.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/remotes/remotes.h"

namespace qv::remotes {

// A byte stream to the far side. Read gives 0 at its end; Close may be
// called from any thread and ends a Read that waits.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Status Write(std::string_view data) = 0;
  virtual void Close() = 0;
};

struct DBLoginInfo {
  std::string user, password, database;
  // postgresql://user:password@127.0.0.1:<port>/database, the user
  // information escaped.
  std::string URL(int port) const;
};

class DBTunnel {
 public:
  virtual ~DBTunnel() = default;
  virtual base::Result<std::unique_ptr<Conn>> DBDial(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<DBLoginInfo> DBLogin(const std::string& id) = 0;
};

// The daemon's road for an API client: the login and the streams.
class ClientTunnel final : public DBTunnel {
 public:
  explicit ClientTunnel(Client c) : c_(std::move(c)) {}
  base::Result<std::unique_ptr<Conn>> DBDial(const base::Context& ctx, const std::string& id) override;
  base::Result<DBLoginInfo> DBLogin(const std::string& id) override;
  // A stream over a WebSocket to path below /v1/.
  base::Result<std::unique_ptr<Conn>> DialWS(const base::Context& ctx, const std::string& path);

 private:
  Client c_;
};

// Writes all of d to a socket; false when the peer is gone.
bool SendAll(int fd, std::string_view d);

extern int FirstDBPort;  // 5432

// A listener on 127.0.0.1: at port, or the first free of first .. first+99
// (the sentences name def .. def+99).
base::Result<int> ListenLocal(int port, int first, int def);

// A context that ends at SIGINT or SIGTERM while it lives. Make it before
// any thread that should not take those signals.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  const base::Context& Ctx() const { return ctx_; }

 private:
  struct State;
  std::unique_ptr<State> s_;
  base::Context ctx_;
};

// Carries each connection accepted on listener through a stream from dial
// until ctx ends; failures to open a stream go to fail, one at a time.
void Carry(const base::Context& ctx, int listener,
           const std::function<base::Result<std::unique_ptr<Conn>>(const base::Context&)>& dial,
           const std::function<void(const base::Err&)>& fail);

}  // namespace qv::remotes
