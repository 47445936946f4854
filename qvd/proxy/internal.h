// Inside the proxy: the proxy's own state and the seams between the
// visitor-facing servers (HTTP/1.x, HTTP/2), the request chain and the
// forwarding path. The wire (wire.h), the visitor's request (visitor.h),
// the tables (tables.h) and each loop's own state (worker.h) have headers
// of their own. Included only by this folder's .cpp files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "qvd/proxy/gate.h"
#include "qvd/proxy/proxy.h"
#include "qvd/proxy/static_answer.h"
#include "qvd/proxy/tables.h"
#include "qvd/proxy/visitor.h"
#include "qvd/proxy/wire.h"
#include "qvd/proxy/worker.h"

namespace qv::proxy {

struct Proxy::Impl {
  Config cfg;
  std::atomic<std::shared_ptr<const Tables>> tables;
  // Moves on after every swap of the tables.
  std::atomic<uint64_t> tables_version{1};
  std::mutex set_mu;  // serialises the setters' copy-and-swap
  FlightCount flights;
  Drops drops;
  Requests requests;
  // The idle connections to apps: 256 in all, 32 per address.
  IdleLimits idle{256, 32};
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<uint64_t> rr{0};
  std::atomic<uint64_t> ids{0};
  std::atomic<bool> closed{false};
  std::atomic<int64_t> live{0};  // sessions alive
  std::mutex live_mu;
  std::condition_variable live_cv;
  std::unique_ptr<TlsContext> tls_host = std::make_unique<TlsContext>();
  // Passed-through relay streams: no HTTP/2, and the ACME challenge.
  std::unique_ptr<TlsContext> tls_relay = std::make_unique<TlsContext>();
  CertCache certs;
  std::mutex shake_mu;
  std::map<std::string, Time> shakes;
  std::unique_ptr<Gate> gate;
  std::unique_ptr<Shield> shield;
  // bcrypt runs here, off the loops.
  asio::thread_pool hashing{2};
  // Hands the loops' visit lines to cfg.visit.
  std::thread visit_thread;
  std::mutex visit_mu;
  std::condition_variable visit_cv;
  bool visit_stop = false;
  void VisitLoop();
  void Visit(Worker& w, const std::string& app, VisitorLine line);

  TablesRef Snapshot() const { return tables.load(std::memory_order_acquire); }
  // The same from the worker's own loop, without touching the shared one
  // unless the tables changed since.
  TablesRef Snapshot(Worker& w) const;
  void Update(const std::function<void(Tables&)>& f);
  void SetApp(const std::string& app, const std::vector<std::string>& urls, bool own_limits);
  Worker& Pick() { return *workers[rr.fetch_add(1, std::memory_order_relaxed) % workers.size()]; }

  // A session registers so Close can end it; the guard unregisters.
  struct SessionGuard {
    Impl* p;
    Worker* w;
    uint64_t id;
    ~SessionGuard();
  };
  std::unique_ptr<SessionGuard> Register(Worker& w, std::function<void()> close);

  void ShakeNote(const std::string& app, const std::string& err);

  // The password gate's own answers, for a request without a valid cookie.
  task<> GateAnswer(Request& req, Writer& w, const std::string& app, const std::string& hash,
                    const std::string& visitor);
  task<bool> CheckPassword(std::string hash, std::string password);

  // The chain every request enters.
  task<> ServeHTTP(Request& req, Writer& w, Worker& worker);
  // The same, where the answer can be made and sent without a coroutine of
  // its own (a preview's site): nothing once it was; else the coroutine
  // that answers the request, or finishes the answer begun.
  std::optional<task<>> ServeNow(Request& req, Writer& w, Worker& worker);
  // A host route's request, from its route lookup on.
  task<> ServeHost(Request& req, Writer& w, Worker& worker, TablesRef t);
  // A front-door request whose answer the shield counts or the visit
  // line records.
  task<> ServeWatched(Request& req, Writer& w, Worker& worker, TablesRef t);
  // A front-door request from its route lookup on; the rarer paths go on
  // in ServeFrontWith.
  task<> ServeFront(Request& req, Writer& w, Worker& worker, TablesRef t);
  task<> ServeFrontWith(Request& req, Writer& w, Worker& worker, TablesRef t);
  // Answers req from an app's addresses (forward.cpp).
  task<> ServeApp(Request& req, Writer& w, Worker& worker, std::shared_ptr<const AppSet> set,
                  const std::string& app, const std::string& visitor);
  // Hands req to a mount's address (forward.cpp).
  task<> ServeMount(Request& req, Writer& w, Worker& worker, const Mount& m, const std::string& visitor);
  // Answers a backend path from the gateway, naming the app.
  task<> ServeBackend(Request& req, Writer& w, Worker& worker, std::shared_ptr<const AppSet> set,
                      const std::string& app, const std::string& visitor);
  // Header rules, the gate and the app's own addresses, in that order.
  task<> ServeRoute(Request& req, Writer& w, Worker& worker, const Route& route,
                    std::shared_ptr<const AppSet> app, const std::string& visitor);
  // open: the route is ungated or the request's gate cookie is valid.
  task<> ServeRouteWith(Request& req, Writer& w, Worker& worker, const Route& route,
                        std::shared_ptr<const AppSet> app, const std::string& visitor, bool open);
};

// Static answers on the loops (sites.cpp): the parts of the request an
// answer depends on, for the site path given, and the sending of an answer
// (its file read a piece at a time into the worker's buffers).
StaticAsk StaticAskOf(const Request& req, std::string_view path);
// The idle pool's name for an app address ("host:port", or "unix:PATH"
// for an address on a Unix socket); "" when it isn't one.
std::string PoolKey(std::string_view addr);

task<> SendStatic(Request& req, Writer& w, Worker& worker, StaticAnswer& a);
// The same as far as it goes without waiting: nothing once the answer went,
// else the coroutine that sends the rest of it.
std::optional<task<>> SendStaticNow(Request& req, Writer& w, Worker& worker, StaticAnswer&& a);

// A preview's request (preview.cpp), and the same as far as it goes
// without waiting, as ServeNow.
task<> ServePreview(Proxy::Impl& p, Request& req, Writer& w, Worker& worker, PreviewSite& site);
std::optional<task<>> ServePreviewNow(Proxy::Impl& p, Request& req, Writer& w, Worker& worker, PreviewSite& site);

// The server sides (http1.cpp, h2.cpp), one coroutine per connection.
template <class Stream>
task<> ServeHTTP1(Proxy::Impl& p, Worker& w, std::unique_ptr<Stream> s, Meta meta);

// A plain connection just accepted, served as far as that goes without a
// coroutine: its first request when its head came with the connection and
// ServeNow settles the answer. What is left of the connection, if any, for
// ServeHTTP1Begun to serve (null once it is done with and closed).
struct H1Begun;
struct H1BegunDone {
  void operator()(H1Begun* b) const;
};
using H1Left = std::unique_ptr<H1Begun, H1BegunDone>;
H1Left ServeHTTP1Now(Proxy::Impl& p, Worker& w, std::unique_ptr<Socket> s, Meta meta);
task<> ServeHTTP1Begun(Proxy::Impl& p, Worker& w, H1Left left);
Socket& SocketOf(H1Begun& b);
template <class Stream>
task<> ServeHTTP2(Proxy::Impl& p, Worker& w, std::unique_ptr<Stream> s, Meta meta);

}  // namespace qv::proxy
