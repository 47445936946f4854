// The Backend gateway: the one HTTP entry every app's Backend API calls
// pass. The proxy sends an app's Backend paths here with the app's id in
// X-Quorvane-Backend-App (which only it can set), the visitor's Host and
// X-Forwarded-For. The gateway finds the app and the part of its Backend
// the path belongs to, answers cross-origin preflights, checks the API key
// or signed token, applies the body and disk limits, answers for a service
// that is starting, off or moving, and forwards the call to the app's
// service container over kept connections. File storage has
// its own accounting and answers (gateway_storage.cpp) and a memory of
// public files (gateway_cache.h); live updates and functions their own
// handlers (gateway_realtime.cpp).
//
// It listens on 127.0.0.1 at a port the system picks, and on a Unix socket
// of the front's when it is given one, and keeps no state of its own
// between requests but the cache and the idle connections. It is
// served on event loops of its own (qvd/gateway's Loops): a call without a
// body to the Data API, GraphQL or sign-in is checked and forwarded on the
// loop its connection came to, and every answer the gateway makes itself
// before a forward is made there too. The rest (bodies, file storage, live
// updates, functions) is handed off with its connection to an HTTP server
// whose requests each run on a handler thread of their own; a WebSocket
// holds its thread and a second one for as long as it stays open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/http/http.h"
#include "base/log.h"
#include "base/result.h"
#include "qvd/backend/secrets.h"
#include "qvd/gateway/loops.h"

namespace qv::keys {
class Store;
}  // namespace qv::keys

namespace qv::backend {
class ExchangeTokens;
}  // namespace qv::backend

namespace qv::http {
class Exchange;
class Server;
class Transport;
}  // namespace qv::http

namespace qv::daemon {

class AppFunctions;
class AppRegistry;
class FileStorage;
class GatewayPart;
class StorageFreeze;
class StorageImages;
class AtEnd;
class DiskUse;
class GwCache;

inline constexpr std::string_view kBackendAppHeader = "X-Quorvane-Backend-App";
// The body limit of every part but file storage, told to users as "100 MB".
inline constexpr int64_t kGatewayBodyLimit = 104857600;

// The part of the Backend a decoded path belongs to; "" for none.
std::string_view GatewayPartOf(std::string_view path);
// Whether the escaped path says more than the decoded one would when
// escaped again (a "%2F", an escaped dot...).
bool HasRawPath(std::string_view escaped, std::string_view decoded);
// The sign-in and file storage paths reachable without a key.
bool AuthOpen(std::string_view escaped, std::string_view decoded);
bool StorageOpen(std::string_view escaped, std::string_view decoded);
// The escaped path to forward for a part: the part's prefix cut and "/"
// put in its place ("/rpc/graphql" for "/graphql/v1").
std::string GatewayRest(std::string_view escaped, std::string_view decoded, std::string_view part);

class Gateway {
 public:
  struct Uses {
    base::Logger log;
    std::function<std::chrono::system_clock::time_point()> now;
    AppRegistry& apps;
    DiskUse& disk;
    // The app's Backend keys as they are kept; never made here. Handed out
    // shared, not copied: every keyed call asks.
    std::function<base::Result<std::shared_ptr<const backend::AppKeys>>(const std::string& app)> keys;
    // The address of the app's running container of a service, "" while it
    // doesn't run; none when no sandbox runs at all.
    std::function<std::optional<std::string>(const std::string& app, const std::string& service)> service;
    // Where a service's address and port are dialled; empty: there. Tests
    // point it at their stand-ins on loopback.
    std::function<std::pair<std::string, int>(const std::string& ip, int port)> reach = nullptr;
    // The storage write hold: whether a request writes, and registering a
    // write (the function that ends it; none while the app's writes are
    // held for a move). Either empty: no write is ever held.
    std::function<bool(const http::Request& req)> storage_writes = nullptr;
    std::function<std::optional<std::function<void()>>(const std::string& app)> storage_write_begin = nullptr;
    // Starting the app's sleeping file storage: whether a start is under
    // way or was begun now. Empty: it never is.
    std::function<bool(const std::string& app, bool keyed)> storage_wake = nullptr;
    // Whether the app's storage lives on a disk image of its own, and the
    // bytes left on it when a failed write found it full. Empty: no image.
    std::function<bool(const std::string& app)> storage_imaged = nullptr;
    std::function<std::optional<int64_t>(const std::string& app, const http::Request& req, int status,
                                         int64_t sent)>
        storage_full = nullptr;
    // Whether the app declares the function callable without a key.
    // Empty: none is.
    std::function<bool(const std::string& app, const std::string& name)> function_open = nullptr;
    // The event loops serving the gateway; 0: one per processor, at most 8.
    int loops = 0;
  };

  explicit Gateway(Uses u);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // A listening Unix socket made for the front's user alone, at path: the
  // front's calls are spared the TCP work on both ends.
  struct FrontSocket {
    base::Fd fd;
    std::string path;
    // The front's user: anyone else's connection is closed unread.
    int uid = -1;
  };
  // Listens on 127.0.0.1, and on the front's socket when given, and serves.
  base::Status Start(std::optional<FrontSocket> front = std::nullopt);
  // "http://127.0.0.1:PORT"; "" before Start.
  std::string URL() const;
  // Where the front reaches the gateway: "unix:PATH" with a front socket,
  // else URL().
  std::string FrontURL() const;
  int Port() const { return port_; }
  // Closes the listener, every connection (open WebSockets too) and the
  // idle connections to the services.
  void Close();
  GwCache& cache() { return *cache_; }

  // One request, as the blocking server hands it over.
  void Serve(const http::Request& r, http::Exchange& x);
  // One request without a body, as a loop reads it: answered, forwarded or
  // handed off. Blocks on nothing.
  gateway::Decision Decide(const http::Request& r);

  struct Call;
  struct Hop;

 private:
  // Finds the app and the part and answers a preflight: false after it
  // answered.
  bool Begin(Call& c);
  void ServeParts(Call& c);
  // The checks of a call to a part and the making of its forward: none
  // after it answered. The marks and reservations taken end with hold,
  // write_mark and settle, once the answer has been passed back.
  std::optional<Hop> Prepare(Call& c, AtEnd& hold, AtEnd& write_mark, AtEnd& settle);
  void Preflight(Call& c);
  void ServeRealtime(Call& c);
  void ServeFunctions(Call& c);
  // The key check: false after it answered 401.
  bool CheckKey(Call& c);
  // The answers while file storage or its image resizing doesn't run.
  void StorageDown(Call& c, bool open);
  // The storage body's reservation, settled by settle, and its counting
  // reader in hop: false after it answered 413.
  bool StorageBody(Call& c, AtEnd& settle, Hop& hop);
  void StorageHeaders(Call& c, http::Headers& out);
  // The answer accounting and the reading of a not-found told as 400.
  void StorageHop(Call& c, Hop& hop);
  // Sends the request on and passes the answer back, through every
  // failure.
  void Forward(Call& c, Hop& hop);
  // Takes the caller's connection and copies both ways to the service's.
  void Splice(Call& c, http::Hijacked service, const http::Response& head);
  void Fail(Call& c, Hop& hop, const base::Err& err);

  Uses u_;
  std::unique_ptr<GwCache> cache_;
  // The tokens keyed calls are forwarded with.
  std::unique_ptr<backend::ExchangeTokens> tokens_;
  // Requests with a body or asking to switch protocols go over tr_, the
  // others over up_.
  std::unique_ptr<http::Transport> tr_;
  std::unique_ptr<gateway::Upstream> up_;
  // The blocking server of the requests the loops hand off; it listens on
  // nothing of its own.
  std::unique_ptr<http::Server> srv_;
  std::unique_ptr<gateway::Loops> loops_;
  int port_ = 0;
  std::string front_path_;
  // The descriptors of open WebSockets, cut at Close.
  std::mutex splice_mu_;  // guards splices_ and closing_
  std::set<int> splices_;
  bool closing_ = false;
};

// The apps' Backend keys as last read from the store, each with the sealed
// file they were opened from. Opening them decrypts and parses under the
// store's one lock, which every caller would queue on, and even reading the
// sealed bytes is an open and a read: a call finds its keys in memory as
// long as the store has written nothing since they were last checked
// (keys::Store::Writes). After any write the sealed file is read again and
// the keys opened anew only when its bytes changed, which every write of
// the app's file makes: a rotated key stops working at the next call. A
// deleted app's keys are forgotten with it.
class GwKeys {
 public:
  explicit GwKeys(keys::Store& store) : store_(store) {}
  base::Result<std::shared_ptr<const backend::AppKeys>> Of(const std::string& app);
  void Forget(const std::string& app);
  // Whether keys of the app are kept now, for tests.
  bool Holds(const std::string& app) const;

 private:
  // The app's sealed file; none when it can't be read.
  std::optional<std::string> StampOf(const std::string& app) const;
  struct Kept {
    std::string stamp;
    std::shared_ptr<const backend::AppKeys> keys;
    uint64_t writes = 0;  // the store's writes when stamp was last read
  };
  keys::Store& store_;
  mutable std::mutex mu_;  // guards kept_
  std::unordered_map<std::string, Kept> kept_;
};

// The gateway as the daemon runs it: the app keys it reads and the gateway
// over the services it is handed, with the front's own socket when the
// front's user is known. Handed everything at the start, it holds no
// daemon.
class GatewayService {
 public:
  struct Uses {
    base::Logger log;
    std::function<std::chrono::system_clock::time_point()> now;
    keys::Store& secrets;
    AppRegistry& apps;
    DiskUse& disk;
    StorageFreeze& storage_hold;
    FileStorage& storage;
    StorageImages& storage_images;
    AppFunctions& functions;
    decltype(Gateway::Uses::service) service;
    decltype(Gateway::Uses::reach) reach;
    // The front's user and group; a uid below 0: unknown, and the front
    // comes over TCP.
    int64_t front_uid = -1;
    int front_gid = -1;
    // Where the front's socket goes (run_dir + "/front/gw.sock").
    std::string run_dir;
  };

  explicit GatewayService(Uses u);
  ~GatewayService();
  base::Status Start();
  // Nothing when the start did not succeed.
  void Close();
  // Where the front reaches the gateway: "unix:" and its socket, or
  // "127.0.0.1:" and the port.
  std::string FrontAddress() const;
  // The gateway once started; none before.
  Gateway* gateway() const { return gw_.get(); }
  GwKeys* keys() const { return keys_.get(); }

 private:
  Uses u_;
  std::unique_ptr<GwKeys> keys_;
  std::unique_ptr<Gateway> gw_;
  std::string sock_;  // the front's socket; "" without one
};

}  // namespace qv::daemon
