// The engine's lifetime (connecting, closing) and the errors callers tell
// apart. Each of its calls lives in the file of its concern:
// containerd_images.cpp (Pull), containerd_tasks.cpp (Run, Start, Status,
// Inspect, Pause, Resume), containerd_stop.cpp (Stop) and
// containerd_exec.cpp (Exec).
#include "qvd/runtime/containerd.h"

#include <chrono>

#include "fmt/format.h"
#include "qvd/runtime/containerd_rpc.h"
#include "qvd/runtime/containerd_task_io.h"

namespace qv::runtime {

using namespace std::chrono_literals;

// Sorts containerd's failures by gRPC status code and opens and tears down the engine that
// produces them. The three predicates search an error's causes for a ContainerdError, so wrapping
// doesn't hide the code, and Gone builds on the first of them. Connect fills an Impl with one
// channel and the stubs that share it, and hands out an engine only after containerd has answered
// a version request. The destructor closes whatever task streams are still registered.
bool IsNotFound(const Err& e) {
  auto* c = base::As<ContainerdError>(e);
  return c && c->Code() == grpc::StatusCode::NOT_FOUND;
}
bool IsAlreadyExists(const Err& e) {
  auto* c = base::As<ContainerdError>(e);
  return c && c->Code() == grpc::StatusCode::ALREADY_EXISTS;
}
bool IsFailedPrecondition(const Err& e) {
  auto* c = base::As<ContainerdError>(e);
  return c && c->Code() == grpc::StatusCode::FAILED_PRECONDITION;
}

namespace {

// An error with two causes, both reachable by Is and As.
class BothError : public base::ErrorBase {
 public:
  BothError(std::string msg, Err a, Err b) : msg_(std::move(msg)), a_(std::move(a)), b_(std::move(b)) {}
  std::string Message() const override { return msg_; }
  // Both causes are handed out, so a search finds either one; Message shows only msg_, which must
  // therefore already name both.
  std::vector<Err> Unwrap() const override { return {a_, b_}; }

 private:
  std::string msg_;
  Err a_, b_;
};

}  // namespace

// A NOT_FOUND answer ends up matching both ErrGone and IsNotFound, so callers may test for either.
Err Gone(const Err& e) {
  if (!e || !IsNotFound(e)) return e;
  return Err::Make<BothError>(ErrGone.Message() + ": " + e.Message(), ErrGone, e);
}

ContainerdEngine::ContainerdEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ContainerdEngine::~ContainerdEngine() {
  std::map<std::string, std::shared_ptr<TaskIO>> ios;
  {
    std::lock_guard l(impl_->mu);
    // Emptying the shared map under the lock lets the Close calls below run without holding mu.
    ios.swap(impl_->ios);
  }
  for (auto& [id, io] : ios) io->Close();
}

// The reference points into impl_, so it must not outlive the engine.
const std::string& ContainerdEngine::Version() const { return impl_->version; }

Result<std::unique_ptr<ContainerdEngine>> ContainerdEngine::Connect(const std::string& socket,
                                                                    std::vector<std::string> allowed_roots,
                                                                    HostSeams seams) {
  return AtEdge("runtime: connect " + socket, [&]() -> Result<std::unique_ptr<ContainerdEngine>> {
    auto impl = std::make_unique<Impl>();
    impl->socket = socket;
    impl->allowed_roots = std::move(allowed_roots);
    impl->seams = std::move(seams);
    grpc::ChannelArguments args;
    // 16 << 20 is 16777216 bytes (16 MiB), raising gRPC's default limit of 4 MiB for one reply.
    args.SetMaxReceiveMessageSize(16 << 20);
    // Creating a channel doesn't connect yet: a missing socket shows up only at the Version call
    // below.
    impl->channel = grpc::CreateCustomChannel("unix://" + socket, grpc::InsecureChannelCredentials(), args);
    if (!impl->channel) return base::Wrap(base::New("no channel to the socket"), "runtime: connect " + socket);
    impl->version_stub = ver::Version::NewStub(impl->channel);
    impl->containers = cntr::Containers::NewStub(impl->channel);
    impl->tasks = tasks::Tasks::NewStub(impl->channel);
    impl->images = images::Images::NewStub(impl->channel);
    impl->content = content::Content::NewStub(impl->channel);
    impl->snapshots = snaps::Snapshots::NewStub(impl->channel);
    impl->diff = diffs::Diff::NewStub(impl->channel);
    impl->leases = leases::Leases::NewStub(impl->channel);

    google::protobuf::Empty req;
    ver::VersionResponse resp;
    grpc::ClientContext cc;
    // Bounds the wait for a daemon that accepts the connection but never replies.
    cc.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::Status st = impl->version_stub->Version(&cc, req, &resp);
    if (!st.ok()) {
      // A timeout becomes the general deadline error, so callers can recognise it without knowing
      // gRPC codes.
      Err cause = st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ? base::ErrDeadlineExceeded : StatusErr(st);
      return base::Wrap(cause, fmt::format("runtime: {} doesn't answer", socket));
    }
    impl->version = resp.version();
    // The constructor is private, which std::make_unique could not call.
    return std::unique_ptr<ContainerdEngine>(new ContainerdEngine(std::move(impl)));
  });
}

base::Status ContainerdEngine::Close() {
  impl_->channel.reset();
  return base::Ok();
}

}  // namespace qv::runtime
