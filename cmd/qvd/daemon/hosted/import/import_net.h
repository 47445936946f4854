// The two ways out of this computer that a hosted project's import takes.
//
// The import relay lets the app's database container, whose sandbox
// reaches nothing outside the app's network, read the hosted database for
// the length of one read: a listener on the host's side of the app's
// network, the firewall opened for its port to that container alone, each
// connection from the container joined to a new TCP connection to the one
// public address the import resolved. TLS runs end to end between the
// tools in the container and the hosted server; the relay copies bytes.
//
// The hosted API client is the daemon's own HTTPS to the hosted project's
// API (buckets, objects, downloads, sign-in settings): public addresses
// only, the project's secret key in its headers, fixed time limits, and
// each failure turned into a short reason that never holds the key, the
// connection string's password or the answer's body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "qvd/build/gitnet.h"

namespace qv::signin {
class ConnServer;
}

namespace qv::daemon {

// Connects to an address already checked (addr, port).
using ImportDialFunc = std::function<base::Result<base::Fd>(const base::Context&, const std::string& addr, int port)>;

struct RelayUses {
  base::Logger log;
  // The daemon's own context: dials to the hosted database end with it,
  // not with the import.
  std::function<base::Context()> daemon_ctx;
  // Listens on the app's network (app, network index, port 0); empty: the
  // host's address 10.92.<index>.1.
  std::function<base::Result<base::Fd>(const std::string& app, int index, int port)> listen;
  // Opens the firewall for the relay's port (port not 0) or closes it
  // (port 0).
  std::function<base::Status(const base::Context& ctx, int index, int port)> net;
  // The IP of the app's running database container; "" for none.
  std::function<std::string(const std::string& app)> db_ip;
  ImportDialFunc dial;  // empty: a plain TCP connect within 30 s
};

class ImportRelay {
 public:
  // Opens the relay for the app to upstream (an address and port the
  // caller checked); the firewall opening is made before it is returned,
  // and taken back at once when making the relay fails.
  static base::Result<std::unique_ptr<ImportRelay>> Open(RelayUses u, const std::string& app, int index,
                                                         const std::string& upstream_addr, int upstream_port);
  // Closes the listener, the firewall opening and every connection.
  ~ImportRelay();
  ImportRelay(const ImportRelay&) = delete;
  ImportRelay& operator=(const ImportRelay&) = delete;

  // Where the container connects.
  const std::string& Address() const { return addr_; }
  int Port() const { return port_; }
  void Close();

 private:
  ImportRelay(RelayUses u, std::string app, int index, std::string up_addr, int up_port);
  void Serve(int fd);

  RelayUses u_;
  const std::string app_;
  const int index_;
  const std::string up_addr_;
  const int up_port_;
  base::Context daemon_ctx_;
  std::string addr_;
  int port_ = 0;
  bool closed_ = false;
  // A child of the daemon's context that Close ends as well.
  base::Context dial_ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<signin::ConnServer> server_;
  signin::ConnServer* srv_ = nullptr;  // stays valid while server_ goes
};

// The seams of the hosted API client; unset fields are the production
// behaviour.
struct HostedNet {
  build::GitNet net;   // the system resolver, public addresses only
  ImportDialFunc dial;  // a plain TCP connect within 30 s
  std::string roots;    // a PEM file of the roots to trust; empty: the system's
  // From sending a request to the answer's head, and for a whole request.
  std::chrono::milliseconds head_time{120000};
  std::chrono::milliseconds total_time{30 * 60 * 1000};
};

// An answer's head, for streamed calls.
struct HostedHead {
  std::string content_type;
  std::optional<int64_t> length;
};

// One client for one step of an import (the file copy, or the sign-in
// settings); it keeps nothing between calls.
class HostedClient {
 public:
  explicit HostedClient(HostedNet n) : n_(std::move(n)) {}

  // One call: method, URL, the project's key, an optional JSON body. Only
  // a 200 answer is given, its head to on_head and its body piece by piece
  // to on_body; a failing callback ends the call with its error. Failures:
  // "the Supabase project didn't answer", "... refused the secret key",
  // "... answered %d", "%s isn't a public address here".
  base::Status Call(const base::Context& ctx, std::string_view method, const std::string& url, const std::string& key,
                    const base::json::Value* body, const std::function<base::Status(const HostedHead&)>& on_head,
                    const std::function<base::Status(std::string_view)>& on_body);
  // A call whose answer is JSON (at most 64 MiB), decoded into out.
  base::Status JSON(const base::Context& ctx, std::string_view method, const std::string& url, const std::string& key,
                    const base::json::Value* body, base::json::Value* out);

 private:
  HostedNet n_;
};

// "bucket/a%20b/c.png": the bucket and each part of the name escaped as a
// path segment, the name's folders kept.
std::string ObjectPath(std::string_view bucket, std::string_view name);

}  // namespace qv::daemon
