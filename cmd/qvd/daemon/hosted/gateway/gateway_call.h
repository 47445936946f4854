// Inside the Backend gateway: one request's state as its steps pass it on,
// and one forward to a service. Included only by the gateway's sources.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/http/server.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway_cache.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway_storage.h"
#include "cmd/qvd/daemon/model/record.h"

namespace qv::daemon {

// Runs a function when it goes: the ends of a request's marks and
// reservations, on every way out.
class AtEnd {
 public:
  AtEnd() = default;
  explicit AtEnd(std::function<void()> f) : f_(std::move(f)) {}
  ~AtEnd() {
    if (f_) f_();
  }
  AtEnd(const AtEnd&) = delete;
  AtEnd& operator=(const AtEnd&) = delete;
  void Set(std::function<void()> f) { f_ = std::move(f); }

 private:
  std::function<void()> f_;
};

// The storage body as it is passed on: every piece read is counted against
// the app's disk before it goes.
struct CountedBody {
  int64_t allow = -1;  // bytes reserved; -1 when the request declares none
  std::function<bool(int64_t n)> add;
  std::atomic<int64_t> n{0};
};

struct Gateway::Call {
  Call(const http::Request& r, http::Exchange& x) : r(r), x(x) {}
  const http::Request& r;
  http::Exchange& x;
  std::string app;
  DatabaseConf db;
  int64_t disk_mb = 0;
  std::string path;  // decoded
  std::string_view part;
  // Set on every answer; the service's own Access-Control-Allow-Origin
  // takes its place.
  http::Headers cors;
  // The apikey header as the key check reads it.
  std::string apikey;
  bool open = false;
  std::string jwt;
  std::string role;
  // File storage: the room message of the reservation, the body, whether
  // the service's answer counts as stored.
  std::string room_message;
  std::shared_ptr<CountedBody> counted;
  bool stored = false;
  std::optional<uint64_t> cache_gen;  // a cacheable request's generation, when quiet
};

// One forward to a service: where it goes, the request as it leaves and
// what is done with the answer.
struct Gateway::Hop {
  std::string service;  // for the log's label
  std::string ip;
  int port = 0;
  http::Request out;
  // The body; none for a request that has none.
  std::function<base::Result<size_t>(char* buf, size_t n)> body;
  std::optional<uint64_t> body_size;
  // The answer step: may change the head, or fail the forward.
  std::function<base::Status(http::Response& head)> answer;
  // Whether the first bytes of the body are read before the head goes on
  // (at most hold_limit), and what they may change of it.
  std::function<bool(const http::Response& head)> hold;
  std::function<void(http::Response& head, std::string_view first)> held;
  size_t hold_limit = 0;
  // A request that may take a WebSocket.
  bool upgrade = false;
  // The words of the failure answers.
  std::string down_words;
  // The message of a 413 for a body past its limit.
  std::string too_large;
};

// The service failed a write because the app's storage image is full.
class StorageFull final : public base::ErrorBase {
 public:
  explicit StorageFull(int64_t left) : left(left) {}
  std::string Message() const override { return "the app's storage image is full"; }
  const int64_t left;
};

// A body past its limit, and a caller who went away while sending one.
extern const base::Err ErrGatewayOverLimit;
extern const base::Err ErrGatewayCallerGone;

// Writes an answer the gateway makes itself: JSON with "message" and, when
// given, "hint"; never kept by anyone.
void GwAnswer(http::Exchange& x, const http::Headers& extra, int status, std::string_view message,
              std::string_view hint = {});
// The same answer as the loops send it.
gateway::Answer GwMade(http::Headers extra, int status, std::string_view message, std::string_view hint = {});
// The same with more header lines.
void GwAnswerWith(http::Exchange& x, http::Headers extra, int status, std::string_view message,
                  std::string_view hint = {});
// Words a forwarding failure for the log.
std::string GatewayErr(const base::Err& err, const http::Request& out);
// The request's headers less the hop-by-hop ones and those the gateway
// sets itself, for a forward (an upgrade keeps its Upgrade).
http::Headers ForwardHeaders(const http::Request& r, bool upgrade);
// Whether cleaning the path ("/"-separated) gives it back, or it without
// its trailing "/".
bool CleanPath(std::string_view path);
// A request that asks to switch protocols (Connection lists "upgrade").
bool IsUpgrade(const http::Request& r);
// A request that declares a length or sends its body in chunks.
bool HasBody(const http::Request& r);
// "ip:port", with brackets around an IPv6 address.
std::string HopHost(const std::string& ip, int port);
// A reader of the caller's body that fails past limit bytes.
std::function<base::Result<size_t>(char*, size_t)> LimitedBody(http::Exchange& x, int64_t limit);
// Answers 413 when the request declares a body over the limit of every
// part but file storage; whether it did.
bool RefuseDeclared(Gateway::Call& c);
// A forward of the request to the service at ip on its port, the request's
// headers less what the gateway sets itself, to target; with limit, its
// body (when it has one) read through a reader that fails past limit.
Gateway::Hop HopTo(Gateway::Call& c, const std::string& service, const std::string& ip, std::string target,
                   std::optional<int64_t> limit);

}  // namespace qv::daemon
