// What the Tailscale provider needs of one Tailscale node, and the small
// closable queue its events come on. The provider and healing never see
// how a node is made: a NodeFactory makes every node, so that the same
// provider drives an embedded node where one can run and the scripted node
// of the tests everywhere else.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "qvd/frontdoor/frontdoor.h"

namespace qv::tailscale {

using WallTime = std::chrono::system_clock::time_point;

// The node's whole current view; each event restates it, so a pending
// sign-in URL comes again until it changes or the node runs.
struct NodeEvent {
  std::string state{};  // "running", "needs_login", "starting" or "" before any
  std::string login_url{};
  bool https = false;
  bool funnel = false;
  base::Err err{};
};

struct FeatureResult {
  bool complete = false;
  std::string url{};
};

// One accepted connection, raw (no TLS handshake yet), and the visitor's
// address as the node knows it ("" when it does not).
struct Accepted {
  std::shared_ptr<frontdoor::Stream> conn{};
  std::string visitor{};
};

class FunnelListener {
 public:
  virtual ~FunnelListener() = default;
  // Blocks for the next connection; fails once the listener is closed.
  virtual base::Result<Accepted> Accept() = 0;
  virtual base::Status Close() = 0;
};

// A bounded queue that a producer ends with Close. Pop wakes for an item,
// the end, the context's end, or a raised kick flag.
template <class T>
class Queue {
 public:
  explicit Queue(size_t room) : room_(room) {}

  // False when the queue has ended or ctx ended before there was room.
  bool Push(const base::Context& ctx, T v) {
    // Registered before the lock is taken: a context that has already
    // ended runs the wake-up at once, on this thread, and it takes the lock.
    auto reg = ctx.OnDone([this] { Poke(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || ctx.Done() || items_.size() < room_; });
    if (closed_ || items_.size() >= room_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Without waiting; false when full or ended.
  bool TryPush(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= room_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  enum class Got { kItem, kEnded, kCtxDone, kKicked };
  Got Pop(const base::Context& ctx, T& out, const std::atomic<bool>* kick = nullptr) {
    auto reg = ctx.OnDone([this] { Poke(); });  // before the lock, as in Push
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || closed_ || ctx.Done() || (kick && kick->load()); });
    if (kick && kick->load()) return Got::kKicked;
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      cv_.notify_all();
      return Got::kItem;
    }
    return closed_ ? Got::kEnded : Got::kCtxDone;
  }
  // Items already queued can still be popped; then the queue has ended.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Wakes every waiter to look at its conditions again.
  void Poke() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

 private:
  size_t room_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

using NodeEvents = Queue<NodeEvent>;

class Node {
 public:
  virtual ~Node() = default;
  // The node's full tailnet name, or an error while HTTPS is off.
  virtual base::Result<std::string> CertDomain(const base::Context& ctx) = 0;
  virtual base::Status Close() = 0;
  virtual base::Result<std::shared_ptr<const frontdoor::Certificate>> GetCertificate(
      const frontdoor::ClientHello& hello) = 0;
  // A listener that Funnel visitors and tailnet devices reach.
  virtual base::Result<std::shared_ptr<FunnelListener>> ListenFunnel(int port) = 0;
  virtual base::Status Logout(const base::Context& ctx) = 0;
  // "serve" for HTTPS certificates, "funnel" for Funnel.
  virtual base::Result<FeatureResult> QueryFeature(const base::Context& ctx, const std::string& feature) = 0;
  // Returns without waiting for sign-in.
  virtual base::Status Start(const base::Context& ctx) = 0;
  // The queue ends when ctx ends; a failing watch sends one event with
  // the error and then ends it.
  virtual base::Result<std::shared_ptr<NodeEvents>> Watch(const base::Context& ctx) = 0;
  // Whether the node can tell its key's expiry at all.
  virtual bool HasKeyExpiry() const { return false; }
  // The expiry and whether the key expires.
  virtual base::Result<std::pair<WallTime, bool>> KeyExpiry(const base::Context& /*ctx*/) {
    return base::New("tailscale: node not started");
  }
};

struct NodeConfig {
  std::string hostname{};
  std::string dir{};
  std::function<void(const std::string&)> logf{};
  std::string auth_key{};
  // "{Hostname:%s Dir:%s}": the key never shows.
  std::string String() const { return "{Hostname:" + hostname + " Dir:" + dir + "}"; }
};

class NodeFactory {
 public:
  virtual ~NodeFactory() = default;
  virtual base::Result<std::shared_ptr<Node>> Make(const NodeConfig& cfg) = 0;
  // How the addresses of nodes made here are checked from outside; empty
  // means the provider's own check through public DNS.
  virtual std::function<base::Status(const base::Context&, const std::string&)> Probe() { return nullptr; }
};

}  // namespace qv::tailscale
