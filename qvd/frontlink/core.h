// Core is the daemon's side of a separate front process: it listens on the
// front socket, keeps one front connected at a time (a newer one that is set
// up replaces the older), hands it the whole desired public state in its
// setup message, and carries every Front operation as a one-way message or
// a call. It remembers that state itself, so a front that restarts is
// brought up to date without the rest of the daemon noticing. What the
// front reports is checked before any of it reaches the daemon: the front
// faces the internet, runs as a user of its own and is not trusted.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/task_group.h"
#include "qvd/front/front.h"
#include "qvd/front/front_socket.h"
#include "qvd/frontlink/nodes.h"
#include "qvd/frontlink/records.h"

namespace qv::frontlink {

struct Message;

// What every call gives without a live front.
extern const base::Err ErrNoFront;  // "the part of Quorvane that puts apps online isn't running"
// What a call gets when the front answered with a plain message.
extern const base::Err ErrFrontFailed;  // "the part of Quorvane that puts apps online reported a problem"

// The front's reports, once checked.
struct CoreEvents {
  std::function<void(const frontdoor::Event&)> setup_action{};
  std::function<void(const std::string& project, const std::string& address)> online{};
  std::function<void(const front::Heal&)> heal{};
  std::function<void(const std::vector<Visit>&)> visit{};
  std::function<void(const Block&)> block{};
  // A new front link is set up while Tailscale is wanted.
  std::function<void()> up{};
};

struct CoreConfig {
  std::string sock{};
  // Set: the front's Tailscale nodes run here when it asks.
  std::shared_ptr<FrontNodes> nodes{};
  int gid = -1;
  int peer_uid = -1;
  std::string host_id{};
  std::vector<uint8_t> gate_key{};
  CoreEvents events{};
  base::Logger log = base::Logger::Discard();
  // Sees every envelope sent (true) and received (false).
  std::function<void(bool out, const std::string& env)> tap{};
  std::chrono::milliseconds call_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds open_wait{std::chrono::seconds(10)};
  std::chrono::milliseconds hello_wait{std::chrono::seconds(10)};
  // The only host a sign-in URL the front reports may name.
  std::string sign_in_host = "login.tailscale.com";
  // Handed to every front in its setup, for its Tailscale probe.
  front::ProbeSettings probe{};
  std::vector<std::string> address_suffixes = {"ts.net"};
  // The stored bot-shield blocks, replayed at every setup.
  std::function<std::vector<Block>()> blocks{};
  // The shield's check of one block at a time; absent: only its shape.
  std::function<bool(const Block&, Time now)> valid_block{};
  std::function<Time()> now{};
  // Accepts no front at all.
  bool refuse = false;
};

class Core final : public front::Front {
 public:
  static base::Result<std::unique_ptr<Core>> New(CoreConfig cfg);
  ~Core() override;

  // A front is connected and set up.
  bool Connected();

  base::Status Close() override;
  bool CloudflaredBlocked() override;
  base::Result<int> CloudflaredHold(const std::string& project, int port) override;
  void CloudflaredRelease(const std::string& project) override;
  void CloudflaredServe(const std::string& project, bool on) override;
  base::Status CloudflaredPrepare(const base::Context& ctx) override;
  base::Status CloudflaredStart(const base::Context& ctx, const std::string& token) override;
  void CloudflaredStop() override;
  void ForgetRequests(const std::string& project) override;
  int64_t RequestsHour(const std::string& project) override;
  void SetBackend(const std::vector<std::string>& projects, const std::string& gateway) override;
  void SetDashboardUpstream(const std::string& project, const std::string& url) override;
  void SetLAN(const front::LAN& lan) override;
  void SetProjects(const std::map<std::string, proxy::Route>& projects) override;
  void SetRoutes(const std::map<std::string, proxy::Route>& routes) override;
  void SetShielded(const std::vector<std::string>& projects) override;
  base::Status SetTailscaleKey(const std::string& key, front::WallTime now) override;
  void SetUpstreams(const std::string& project, const std::vector<std::string>& urls) override;
  int64_t StartCount(const std::string& project) override;
  int64_t StopCount(int64_t id) override;
  base::Status TailscaleClose() override;
  front::AddressFlag TailscaleDNSBlocked(const std::string& project) override;
  base::Result<std::string> TailscaleExpose(const base::Context& ctx, const std::string& project,
                                            const std::vector<std::string>& hostnames) override;
  int TailscaleFreeAddresses() override;
  front::KeyInfo TailscaleKey() override;
  front::KeyExpiry TailscaleKeyExpiry() override;
  front::AddressFlag TailscaleNotInDNS(const std::string& project) override;
  base::Result<bool> TailscaleOpen() override;
  base::Result<front::Device> TailscaleRemove(const base::Context& ctx, const std::string& project) override;
  frontdoor::Event TailscaleSetup(const base::Context& ctx) override;
  frontdoor::Status TailscaleStatus(const std::string& project) override;
  base::Status TailscaleUnexpose(const base::Context& ctx, const std::string& project) override;
  void Unblock(const std::string& project, const std::string& visitor) override;
  int64_t UpgradedInFlight(const std::string& upstream) override;
  bool WaitIdle(const base::Context& ctx, const std::string& upstream, std::chrono::nanoseconds grace) override;

  // Hands the front the certificates of own domains, and every front
  // that connects later; returns once the current front has them.
  base::Status SetCertificates(std::vector<CertEntry> certs);
  // Hands a relay stream to the front: it gets one end of a socket pair,
  // and the bytes are copied between the other end and conn until either
  // side ends. Without a front the stream is closed.
  void ServeEdgeStream(const std::string& kind, const std::string& hostname, const std::string& src,
                       std::shared_ptr<frontdoor::Stream> conn);

  // The checks on what the front reports, open for tests.
  bool Address(const std::string& url) const;
  bool SignIn(const std::string& url) const;
  static bool ValidLine(const VisitorLine& l);

  struct Link;

 private:
  explicit Core(CoreConfig cfg);
  void AcceptLoop();
  void Serve(base::Fd fd);
  std::shared_ptr<Link> Current();
  std::shared_ptr<Link> CurrentLocked();  // mu_ held
  Setup BuildSetup(Link& l);
  base::Status SendBlocks(Link& l, const std::vector<Block>& blocks);
  base::Status SendLAN(Link& l, const front::LAN& lan);
  // Sends on the current link, when there is one; mu_ held.
  void OneWay(const char* kind, const std::string& payload, const std::vector<std::string>& apps);
  bool ShieldOn(const std::string& app);
  // A call on the current link: its result record (empty for a kind
  // without one) or its error. Bounded calls cost the link when ctx ends
  // first; the others send "cancel" and give the context's error.
  base::Result<std::any> Call(const base::Context& ctx, bool bounded, const char* kind,
                              const std::optional<std::string>& payload, const std::vector<std::string>& apps);
  base::Result<std::any> CallT(const char* kind, const std::optional<std::string>& payload,
                               const std::vector<std::string>& apps);
  void Deliver(const std::shared_ptr<Link>& l, std::function<void()> f);
  base::Err CheckAnswer(const std::string& kind, const Message& m, std::any& out);
  base::Status Handle(const std::shared_ptr<Link>& l, const std::string& frame);
  base::Status NodeCall(const std::shared_ptr<Link>& l, const Message& m);
  void StopNodes(Link& l);
  // Whether l started the node last; it no longer does after.
  bool Disown(Link& l, const std::string& folder);
  base::Err Catalog(const errors::Error& e) const;
  base::Err VetEvent(Event& e, std::shared_ptr<const errors::Error>* out) const;

  CoreConfig cfg_;
  std::unique_ptr<front::PeerListener> ln_;
  std::thread accept_;
  base::TaskGroup conns_{base::Context::Background()};  // one task per connection

  std::mutex mu_;  // guards everything below
  std::shared_ptr<Link> link_;
  bool closed_ = false;
  std::map<std::string, Route> projects_;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::vector<std::string>> ups_;
  std::vector<DashboardMsg> dash_;
  std::string cf_token_;
  std::map<std::string, HoldMsg> holds_;
  struct Count {
    std::weak_ptr<Link> link;
    uint64_t id = 0;
  };
  std::map<int64_t, Count> counts_;
  int64_t next_count_ = 0;
  bool ts_want_ = false;
  std::set<std::string> shielded_;
  std::optional<BackendMsg> backend_;
  std::optional<front::LAN> lan_;
  std::optional<std::vector<CertEntry>> certs_;
  std::map<std::string, Link*> node_owner_;  // each running node's folder: the link that started it
};

}  // namespace qv::frontlink
