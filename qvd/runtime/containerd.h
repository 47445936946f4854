// The engine that runs every sandbox on the system's own containerd, over
// containerd's gRPC API. It does the client-side work itself: the default
// OCI runtime document, image configuration and unpacking into snapshots, the FIFOs
// that carry a task's output, waiting before starting, and error mapping.
// gRPC stays out of this header; the engine's files (containerd_*.cpp) are
// listed in this folder's README.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qvd/registry/client.h"
#include "qvd/runtime/description.h"
#include "qvd/runtime/harden.h"
#include "qvd/runtime/image_store.h"
#include "qvd/runtime/leftovers.h"

namespace qv::runtime {

// The system's own containerd socket.
inline constexpr std::string_view kContainerdSocket = "/run/quorvane/containerd/containerd.sock";
// Local image names (made on this machine, never pulled) start with this.
inline constexpr std::string_view kLocalImagePrefix = "quorvane.local";

// The error containerd answered with; its text is containerd's own.
class ContainerdError : public base::ErrorBase {
 public:
  ContainerdError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  // The gRPC status code.
  int Code() const { return code_; }

 private:
  int code_;
  std::string message_;
};
bool IsNotFound(const Err& e);
bool IsAlreadyExists(const Err& e);
bool IsFailedPrecondition(const Err& e);

// A not-found error of containerd becomes one that is also ErrGone; any
// other error, and no error, pass unchanged.
Err Gone(const Err& e);

// Turns one output stream of a started container into time-stamped,
// prefixed lines of its log file. The writers of one container's standard
// output and standard error share one lock.
class LineWriter {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  LineWriter(std::shared_ptr<std::mutex> mu, std::string path, std::string prefix, Now now = {});
  // Appends the complete lines; always reports every byte written.
  size_t Write(std::string_view p);

 private:
  std::shared_ptr<std::mutex> mu_;
  std::string path_;
  std::string prefix_;
  std::string buf_;
  Now now_;
};

// A container's network namespace and address, made by the attach seam.
struct Attachment {
  std::string ContainerID;
  // The namespace file; empty means a fresh namespace with no network.
  std::string NetNS;
  std::string IP;
  // The "qv.network" label it was made from; empty when unknown.
  std::string NetworkLabel;
};

// The host steps that networking, the egress firewall and the resolvers
// supply. An empty function is a step that does nothing: the container then
// gets a namespace of its own with only a loopback device.
struct HostSeams {
  std::function<Result<Attachment>(const Context&, const std::string& id, const Network&)> attach;
  std::function<Status(const Context&, const Attachment&)> detach;
  std::function<Status(const std::string& proc_root, const std::vector<std::string>& ifaces)> checkRouteLocalnet;
  std::function<Status(const Context&)> applyEgress;
  std::function<Status()> writeResolvConf;
  // Fills the container's cgroup usage while it still exists; empty: the
  // engine's own reading (CgroupUsage).
  std::function<void(const Context&, const std::string& id, ::qv::runtime::Usage*)> usage;
  // The host's NAT table for the leftover sweep's orphan chains; empty: no
  // chain is looked at.
  std::function<Result<std::unique_ptr<MasqTable>>(const Context&)> masq;
  // Releases what containers that are gone still hold of their networks
  // (addresses, namespaces): those whose id begins with one of prefixes
  // and is not among live. Empty: nothing is looked at.
  std::function<LeftoverResult(const Context&, const std::vector<std::string>& live,
                               const std::vector<std::string>& prefixes)>
      orphanAddresses;
};

// Where a container finds the roots of TrustEgressCA.
inline constexpr std::string_view kEgressCAPath = "/etc/quorvane-egress-ca.pem";

// Where the engine pulls the images that are not on this computer yet.
struct PullSettings {
  // The registry client's rules: address check, trust roots, the mirror.
  registry::Options registry;
  // A scratch folder; each pull writes a layout under it and removes it.
  std::string dir;
};

// "name|bridge|subnet[|noegress][|range=start-end]".
std::string NetworkLabel(const Network& n);
// "signal/seconds"; and back, with 15/10s for anything out of bounds.
std::string StopLabel(const Spec& s);
struct StopRule {
  int signal = 15;
  std::chrono::seconds grace{10};
};
StopRule ParseStopLabel(std::string_view label);

class ContainerdEngine : public Engine,
                         public Execer,
                         public Pauser,
                         public Statser,
                         public Weighter,
                         public ImageStore,
                         public LeftoverRemover {
 public:
  // Opens the client and asks containerd for its version (5 s at most).
  static Result<std::unique_ptr<ContainerdEngine>> Connect(const std::string& socket,
                                                           std::vector<std::string> allowed_roots,
                                                           HostSeams seams = {});
  ~ContainerdEngine() override;
  base::Status Close();

  // containerd's version, as it answered at connect.
  const std::string& Version() const;

  // Makes sure the image (pinned by digest) is here: pulled through the
  // registry client and imported when it is not.
  base::Status Pull(const Context& ctx, const std::string& ref);
  // Pulls are refused until this is called; call it before the engine is
  // used.
  void SetPulls(PullSettings s);
  // A PEM file of roots every container's Node trusts besides its own
  // (NODE_EXTRA_CA_CERTS), read-only at kEgressCAPath: for a host whose
  // traffic out passes a proxy that signs with a CA of its own. Empty:
  // none. Call it before the engine is used.
  void TrustEgressCA(std::string pem_file);
  ExitResult Run(const Context& ctx, Spec spec, const Writer& out) override;
  Result<Instance> Start(const Context& ctx, Spec spec) override;
  Result<State> Status(const Context& ctx, const std::string& id) override;
  base::Status Stop(const Context& ctx, const std::string& id) override;
  Result<Info> Inspect(const Context& ctx, const std::string& id);
  base::Status Pause(const Context& ctx, const std::string& id) override;
  base::Status Resume(const Context& ctx, const std::string& id) override;
  // Runs e in the running container id; see exec.h. Takes no engine lock.
  ExitResult Exec(const Context& ctx, const std::string& id, const ::qv::runtime::Exec& e) override;

  // The cgroup of a container (cgroup.h): its CPU time and memory; the
  // full picture, which never fails; its CPU weight, a missing container
  // being ErrGone. containerd_usage.cpp.
  Result<::qv::runtime::Stats> Stats(const Context& ctx, const std::string& id) override;
  ::qv::runtime::Usage CgroupUsage(const Context& ctx, const std::string& id);
  base::Status SetCPUWeight(const Context& ctx, const std::string& id, int weight) override;

  // Leftovers of an earlier run (containerd_leftovers.cpp).
  Result<std::vector<std::string>> ListManaged(const Context& ctx, const std::vector<std::string>& prefixes) override;
  LeftoverResult RemoveLeftovers(const Context& ctx, const std::vector<std::string>& prefixes) override;

  // The image store (containerd_image_store.cpp).
  Result<CopiedImage> CopyImage(const Context& ctx, const std::string& from_ns, const std::string& from,
                                const std::string& to) override;
  Result<ImageFacts> ImageInfo(const Context& ctx, const std::string& ref) override;
  Result<std::vector<std::string>> ListImages(const Context& ctx, const std::string& ns,
                                              const std::string& prefix) override;
  base::Status RemoveImage(const Context& ctx, const std::string& ns, const std::string& ref) override;
  bool CanPull() const override { return true; }
  base::Status PullImage(const Context& ctx, const std::string& ref) override { return Pull(ctx, ref); }
  Result<std::string> ImportDir(const Context& ctx, const std::string& ns, const std::string& path,
                                    const std::string& name) override;
  int64_t BlobSize(const Context& ctx, const std::string& digest) override;

  // Stops with the grace capped at cap (0: no cap), then removes task,
  // container, snapshot and network. A missing container is success.
  base::Status StopWithGraceCap(const Context& ctx, const std::string& id, std::chrono::seconds cap);

  // The client's state; its definition is the engine's own
  // (containerd_rpc.h), so that gRPC stays out of this header.
  struct Impl;

 private:
  explicit ContainerdEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::runtime
