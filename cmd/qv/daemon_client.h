// The client's road to this computer's daemon: HTTP/1.1 with JSON bodies
// over the API socket, every way the exchange can fail turned into an
// error the commands print the same way.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/err.h"
#include "base/json.h"
#include "base/result.h"
#include "core/errors/errors.h"
#include "core/remotes/remotes.h"

namespace qv::client {

// $QV_SOCKET when set and not empty, else the daemon's default socket.
std::string APISocket();

// The exchange with the daemon at socket failed before an answer came:
// QV-MACHINE-029 naming wait when the daemon took the request and ran out
// of time (it is running; what it was asked may or may not be done),
// QV-MACHINE-023 naming this user and the socket's group when the socket
// refused access, else QV-MACHINE-002 (no socket, nothing listening, the
// connection dropped). The failure's own text is the one evidence line.
base::Err NotRunning(const base::Err& failure, const std::string& socket,
                     std::chrono::milliseconds wait = std::chrono::seconds(60));
// NotRunning for one socket, as the forwarding clients take it; their calls
// are bounded by a remote client's 60 seconds.
inline std::function<base::Err(const base::Err&)> NotRunningAt(std::string socket) {
  return [socket = std::move(socket)](const base::Err& failure) { return NotRunning(failure, socket); };
}

class DaemonClient final : public remotes::API {
 public:
  explicit DaemonClient(std::string socket = APISocket());

  base::Status Do(std::string_view method, std::string_view path, const base::json::Value* in,
                  base::json::Value* out) override;

  const std::string& Socket() const { return socket_; }
  // A client of the same socket that also sends these headers.
  DaemonClient WithHeaders(std::vector<std::pair<std::string, std::string>> h) const {
    DaemonClient c = *this;
    c.hdr_ = std::move(h);
    return c;
  }
  // Upper bound of one exchange; tests make it short.
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  std::string socket_;
  std::vector<std::pair<std::string, std::string>> hdr_;
  std::chrono::milliseconds timeout_{60000};
};

}  // namespace qv::client
