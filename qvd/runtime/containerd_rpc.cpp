/*
 * Carries out the small containerd calls that the engine's steps share. Each fills a request and
 * sends it through Unary, which builds an RpcCall for the namespace, lease, deadline and
 * cancellation and turns a bad grpc::Status into an Err. The deletions count a missing object as
 * done, so a removal can be repeated after it was cut short.
 */
#include "qvd/runtime/containerd_rpc.h"

#include <chrono>

#include "base/random.h"
#include "base/text.h"
#include "fmt/format.h"

namespace qv::runtime {

using namespace std::chrono_literals;

RpcCall::RpcCall(const Context& ctx, const std::string& lease, std::string_view ns) {
  cc_.AddMetadata("containerd-namespace", std::string(ns));
  if (!lease.empty()) cc_.AddMetadata("containerd-lease", lease);
  if (auto d = ctx.Deadline()) {
    // The deadline is on base::Clock and gRPC is given a system_clock time, so the time left is
    // carried over: 5s left here becomes now plus 5s there.
    auto left = *d - base::Clock::now();
    cc_.set_deadline(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::microseconds>(left));
  }
  // The callback uses cc_; reg_ is declared after cc_ and so is destroyed before it.
  reg_ = ctx.OnDone([this] { cc_.TryCancel(); });
}

Err StatusErr(const grpc::Status& st) {
  if (st.ok()) return {};
  std::string msg = st.error_message();
  // An error without text still has to say something: code 14 reads "grpc status 14".
  if (msg.empty()) msg = fmt::format("grpc status {}", static_cast<int>(st.error_code()));
  return Err::Make<ContainerdError>(st.error_code(), msg);
}

bool IsManaged(const cntr::Container& c) {
  auto m = c.labels().find("qv.managed");
  // The label has to be exactly "1"; a container that has it with another value is not ours to
  // stop.
  return m != c.labels().end() && m->second == "1";
}

Err NotManaged(const std::string& id) { return base::New(fmt::format("runtime: {} is not managed by qvd", id)); }

Result<cntr::Container> ContainerdEngine::Impl::GetContainer(const Context& ctx, const std::string& id) {
  cntr::GetContainerRequest req;
  req.set_id(id);
  cntr::GetContainerResponse resp;
  QV_TRY(Unary(ctx, containers.get(), &cntr::Containers::Stub::Get, req, &resp));
  return resp.container();
}

Result<ctypes::Process> ContainerdEngine::Impl::GetTask(const Context& ctx, const std::string& id) {
  tasks::GetRequest req;
  req.set_container_id(id);
  tasks::GetResponse resp;
  QV_TRY(Unary(ctx, tasks.get(), &tasks::Tasks::Stub::Get, req, &resp));
  return resp.process();
}

base::Status ContainerdEngine::Impl::Kill(const Context& ctx, const std::string& id, int sig) {
  tasks::KillRequest req;
  req.set_container_id(id);
  req.set_signal(static_cast<uint32_t>(sig));
  google::protobuf::Empty e;
  return Unary(ctx, tasks.get(), &tasks::Tasks::Stub::Kill, req, &e);
}

base::Status ContainerdEngine::Impl::DeleteStoppedTask(const Context& ctx, const std::string& id) {
  tasks::DeleteTaskRequest req;
  req.set_container_id(id);
  tasks::DeleteResponse resp;
  base::Status st = Unary(ctx, tasks.get(), &tasks::Tasks::Stub::Delete, req, &resp);
  if (!st && IsNotFound(st.error())) return base::Ok();
  return st;
}

base::Status ContainerdEngine::Impl::DeleteContainer(const Context& ctx, const std::string& id) {
  cntr::DeleteContainerRequest req;
  req.set_id(id);
  google::protobuf::Empty e;
  base::Status st = Unary(ctx, containers.get(), &cntr::Containers::Stub::Delete, req, &e);
  // The error is kept, not returned, so that the snapshot is removed even when the container could
  // not be deleted or was already gone. Join then reports whichever of the two failed.
  Err ce = (!st && !IsNotFound(st.error())) ? st.error() : Err();
  Err se = RemoveSnapshot(ctx, id + "-snap");
  if (Err j = base::Join({ce, se})) return j;
  return base::Ok();
}

Err ContainerdEngine::Impl::RemoveSnapshot(const Context& ctx, const std::string& key) {
  snaps::RemoveSnapshotRequest r;
  r.set_snapshotter(kSnapshotter);
  r.set_key(key);
  google::protobuf::Empty e;
  base::Status st = Unary(ctx, snapshots.get(), &snaps::Snapshots::Stub::Remove, r, &e);
  if (!st && !IsNotFound(st.error())) return st.error();
  return {};
}

Result<std::string> ContainerdEngine::Impl::NewLease(const Context& ctx, std::string_view prefix, std::string_view ns) {
  leases::CreateRequest req;
  std::string lease = std::string(prefix) + base::RandomHex(8);
  req.set_id(lease);
  // The expiry bounds a lease that is never dropped: made at 12:00, it stops protecting its
  // content at 13:00.
  auto expire = std::chrono::system_clock::now() + 1h;
  (*req.mutable_labels())["containerd.io/gc.expire"] = base::FormatRFC3339Seconds(expire);
  leases::CreateResponse resp;
  // The empty argument is the lease: this call makes one and runs under none.
  QV_TRY(Unary(ctx, leases.get(), &leases::Leases::Stub::Create, req, &resp, "", ns));
  return lease;
}

// Runs without the caller's cancellation, since a lease is often dropped just when the caller has
// given up. A failure is ignored: the expiry set by NewLease ends the lease anyway.
void ContainerdEngine::Impl::DropLease(const Context& ctx, const std::string& lease, bool collect, std::string_view ns) {
  leases::DeleteRequest req;
  req.set_id(lease);
  req.set_sync(collect);
  google::protobuf::Empty e;
  (void)Unary(Context::WithoutCancel(ctx), leases.get(), &leases::Leases::Stub::Delete, req, &e, "", ns);
}

Err ContainerdEngine::Impl::Detach(const Context& ctx, const Attachment& a) {
  // Without a detach seam there is nothing to undo, which counts as success.
  if (!seams.detach) return {};
  base::Status st = seams.detach(ctx, a);
  return st ? Err() : st.error();
}

}  // namespace qv::runtime
