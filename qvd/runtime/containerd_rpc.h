// Inside the containerd engine: the client's state (the channel, one stub per
// containerd service, the engine's lock), the one way a call is made (our
// namespace, the caller's deadline and cancellation, containerd's answer as
// an error), the small calls several steps share, and the edge that turns
// whatever a library below throws into the call's error. gRPC and the
// generated headers stay behind this header, which only the engine's own
// files include.
#pragma once

#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "github.com/containerd/containerd/api/services/containers/v1/containers.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/content/v1/content.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/diff/v1/diff.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/images/v1/images.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/leases/v1/leases.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/snapshots/v1/snapshots.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/tasks/v1/tasks.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/version/v1/version.grpc.pb.h"
#include "qvd/runtime/containerd.h"

namespace qv::runtime {

namespace cntr = containerd::services::containers::v1;
namespace content = containerd::services::content::v1;
namespace diffs = containerd::services::diff::v1;
namespace images = containerd::services::images::v1;
namespace leases = containerd::services::leases::v1;
namespace snaps = containerd::services::snapshots::v1;
namespace tasks = containerd::services::tasks::v1;
namespace ver = containerd::services::version::v1;
namespace ctypes = containerd::v1::types;

// Every snapshot of ours is an overlay.
inline constexpr const char* kSnapshotter = "overlayfs";

class TaskIO;

struct ContainerdEngine::Impl {
  std::string socket;
  std::vector<std::string> allowed_roots;
  HostSeams seams;
  std::optional<PullSettings> pulls;  // set before use, read only after
  std::string egress_ca;              // likewise
  std::string version;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<ver::Version::Stub> version_stub;
  std::unique_ptr<cntr::Containers::Stub> containers;
  std::unique_ptr<tasks::Tasks::Stub> tasks;
  std::unique_ptr<images::Images::Stub> images;
  std::unique_ptr<content::Content::Stub> content;
  std::unique_ptr<snaps::Snapshots::Stub> snapshots;
  std::unique_ptr<diffs::Diff::Stub> diff;
  std::unique_ptr<leases::Leases::Stub> leases;

  std::mutex mu;  // one Start at a time; the removal phase of every stop
  // One pull of a reference at a time: a second writer of a blob under the
  // same ref is refused by containerd ("locked"), so starts that needed one
  // image at once failed all but one, and the others would fetch it again.
  std::mutex pulls_mu;
  std::map<std::string, std::shared_ptr<std::timed_mutex>> pulling;  // by ref, under pulls_mu
  // The output copiers of started containers whose log lines we write.
  std::map<std::string, std::shared_ptr<TaskIO>> ios;  // under mu

  // Runs one unary call under ctx; the caller's end reads as its own
  // error, not as the cancellation gRPC saw.
  template <class Stub, class Req, class Resp>
  base::Status Unary(const Context& ctx, Stub* stub,
                     grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req,
                     Resp* resp, const std::string& lease = "", std::string_view ns = paths.Namespace);

  Result<cntr::Container> GetContainer(const Context& ctx, const std::string& id);
  Result<ctypes::Process> GetTask(const Context& ctx, const std::string& id);
  base::Status Kill(const Context& ctx, const std::string& id, int sig);
  // Deletes the stopped task; a task that is not there is success.
  base::Status DeleteStoppedTask(const Context& ctx, const std::string& id);
  // Deletes the container and then its snapshot; both steps run.
  base::Status DeleteContainer(const Context& ctx, const std::string& id);
  // A snapshot that is not there is success.
  Err RemoveSnapshot(const Context& ctx, const std::string& key);
  // A lease that keeps what is made under it from the collector until it
  // is dropped, or for an hour should we never drop it.
  Result<std::string> NewLease(const Context& ctx, std::string_view prefix, std::string_view ns = paths.Namespace);
  // With collect, containerd's collector has run before it returns, so
  // what only the lease held is gone by then.
  void DropLease(const Context& ctx, const std::string& lease, bool collect = false, std::string_view ns = paths.Namespace);
  // The detach seam, when there is one.
  Err Detach(const Context& ctx, const Attachment& a);
};

// A client context for one call: our namespace (or the one named, for the
// image copies between namespaces), the caller's deadline, cancelled when
// the caller's context ends.
class RpcCall {
 public:
  explicit RpcCall(const Context& ctx, const std::string& lease = "", std::string_view ns = paths.Namespace);
  grpc::ClientContext& cc() { return cc_; }

 private:
  grpc::ClientContext cc_;
  base::Context::Registration reg_;
};

// containerd's answer as an error; nil for OK.
Err StatusErr(const grpc::Status& st);

// Whether the container carries the label of the containers we made.
bool IsManaged(const cntr::Container& c);
// "runtime: <id> is not managed by qvd".
Err NotManaged(const std::string& id);

template <class Stub, class Req, class Resp>
base::Status ContainerdEngine::Impl::Unary(const Context& ctx, Stub* stub,
                                     grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                                     const Req& req, Resp* resp, const std::string& lease,
                                     std::string_view ns) {
  if (ctx.Done()) return ctx.Error();
  RpcCall call(ctx, lease, ns);
  grpc::Status st = (stub->*method)(&call.cc(), req, resp);
  if (!st.ok() && st.error_code() == grpc::StatusCode::CANCELLED && ctx.Done()) return ctx.Error();
  if (!st.ok() && st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && ctx.Done()) return ctx.Error();
  if (Err e = StatusErr(st)) return e;
  return base::Ok();
}

// The engine's edge: whatever a library below throws (protobuf, gRPC, a
// JSON document of a shape nobody checked) ends as the call's error.
template <class F>
auto AtEdge(std::string_view what, F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto r = base::Catch(what, std::forward<F>(f));
  if (r) return std::move(*r);
  if constexpr (std::is_same_v<R, ExitResult>) {
    return ExitResult{-1, r.error()};
  } else {
    return R(r.error());
  }
}

}  // namespace qv::runtime
