#include "qvd/runtime/containerd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <optional>
#include <random>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/fd.h"
#include "base/random.h"
#include "base/files.h"
#include "base/text.h"
#include "fmt/format.h"
#include "github.com/containerd/containerd/api/services/containers/v1/containers.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/content/v1/content.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/diff/v1/diff.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/images/v1/images.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/leases/v1/leases.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/snapshots/v1/snapshots.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/tasks/v1/tasks.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/version/v1/version.grpc.pb.h"
#include "github.com/containerd/containerd/pkg/runtimeoptions/v1/api.pb.h"
#include "github.com/containerd/containerd/runtime/v2/runc/options/oci.pb.h"
#include "qvd/runtime/exec.h"
#include "qvd/runtime/harden.h"
#include "qvd/runtime/image.h"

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

using base::Join;
using base::New;
using base::Ok;
using base::WrapWith;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSnapshotter = "overlayfs";
constexpr const char* kSpecTypeURL = "types.containerd.io/opencontainers/runtime-spec/1/Spec";
constexpr const char* kRuncOptionsURL = "containerd.runc.v1.Options";
constexpr const char* kCRIOptionsURL = "runtimeoptions.v1.Options";
constexpr size_t kMaxBlob = 8 << 20;  // manifests and configs, never layers

}  // namespace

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
  std::vector<Err> Unwrap() const override { return {a_, b_}; }

 private:
  std::string msg_;
  Err a_, b_;
};

Err errf(std::string msg, const Err& cause) { return WrapWith(cause, std::move(msg) + ": " + cause.Message()); }

}  // namespace

Err gone(const Err& e) {
  if (!e || !IsNotFound(e)) return e;
  return Err::Make<BothError>(ErrGone.Message() + ": " + e.Message(), ErrGone, e);
}

// ---------------------------------------------------------------- labels

std::string networkLabel(const Network& n) {
  std::string s = n.Name + "|" + n.Bridge + "|" + n.Subnet;
  if (n.NoEgress) s += "|noegress";
  if (!n.RangeStart.empty() || !n.RangeEnd.empty()) s += "|range=" + n.RangeStart + "-" + n.RangeEnd;
  return s;
}

std::string stopLabel(const Spec& s) {
  int sig = s.StopSignal == 0 ? 15 : s.StopSignal;
  int64_t secs = s.StopGrace <= 0ns ? 10 : std::chrono::duration_cast<std::chrono::seconds>(s.StopGrace).count();
  return fmt::format("{}/{}", sig, secs);
}

namespace {
bool parseDecimal(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
    if (s.size() == 1) return false;
  }
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}
}  // namespace

StopRule parseStopLabel(std::string_view label) {
  StopRule def;
  size_t slash = label.find('/');
  if (slash == std::string_view::npos) return def;
  int64_t sig = 0, secs = 0;
  if (!parseDecimal(label.substr(0, slash), sig) || !parseDecimal(label.substr(slash + 1), secs)) return def;
  if (sig != 2 && sig != 3 && sig != 15) return def;
  if (secs < 1 || secs > 120) return def;
  return StopRule{static_cast<int>(sig), std::chrono::seconds(secs)};
}

// ---------------------------------------------------------------- LineWriter

LineWriter::LineWriter(std::shared_ptr<std::mutex> mu, std::string path, std::string prefix, Now now)
    : mu_(std::move(mu)), path_(std::move(path)), prefix_(std::move(prefix)), now_(std::move(now)) {}

size_t LineWriter::Write(std::string_view p) {
  constexpr size_t kMaxLine = 65536;
  std::lock_guard lock(*mu_);
  buf_.append(p);
  auto t = now_ ? now_() : std::chrono::system_clock::now();
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string stamp = base::FormatRFC3339(t, std::chrono::seconds(tm.tm_gmtoff)) + " ";
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t nl = buf_.find('\n', pos);
    std::string_view line;
    if (nl != std::string::npos) {
      line = std::string_view(buf_).substr(pos, nl - pos);
      pos = nl + 1;
    } else if (buf_.size() - pos >= kMaxLine) {
      // A line without a newline is cut at 64 KiB.
      line = std::string_view(buf_).substr(pos, kMaxLine);
      pos += kMaxLine;
    } else {
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += stamp;
    out += prefix_;
    out += line;
    out += '\n';
  }
  buf_.erase(0, pos);
  if (!out.empty()) {
    base::Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (fd) {
      // One write per call keeps lines of different containers whole.
      ssize_t n = ::write(fd.Get(), out.data(), out.size());
      (void)n;
    }
  }
  return p.size();
}

// ---------------------------------------------------------------- the client

struct ContainerdEngine::Impl {
  std::string socket;
  std::vector<std::string> allowedRoots;
  HostSeams seams;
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
  struct TaskIO;
  std::map<std::string, std::shared_ptr<TaskIO>> ios;  // under mu

  // A client context for one call: our namespace, the caller's deadline,
  // cancelled when the caller's context ends.
  struct Call {
    grpc::ClientContext cc;
    base::Context::Registration reg;
    Call(const Context& ctx, const std::string& lease = "") {
      cc.AddMetadata("containerd-namespace", std::string(kNamespace));
      if (!lease.empty()) cc.AddMetadata("containerd-lease", lease);
      if (auto d = ctx.Deadline()) {
        auto left = *d - base::Clock::now();
        cc.set_deadline(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::microseconds>(left));
      }
      reg = ctx.OnDone([this] { cc.TryCancel(); });
    }
  };

  static Err statusErr(const grpc::Status& st) {
    if (st.ok()) return {};
    std::string msg = st.error_message();
    if (msg.empty()) msg = fmt::format("grpc status {}", static_cast<int>(st.error_code()));
    return Err::Make<ContainerdError>(st.error_code(), msg);
  }

  // Runs one unary call under ctx.
  template <class Stub, class Req, class Resp>
  base::Status unary(const Context& ctx, Stub* stub,
               grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req, Resp* resp,
               const std::string& lease = "") {
    if (ctx.Done()) return ctx.Error();
    Call call(ctx, lease);
    grpc::Status st = (stub->*method)(&call.cc, req, resp);
    if (!st.ok() && st.error_code() == grpc::StatusCode::CANCELLED && ctx.Done()) return ctx.Error();
    if (!st.ok() && st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && ctx.Done()) return ctx.Error();
    if (Err e = statusErr(st)) return e;
    return Ok();
  }

  // ---- content and images

  Result<std::string> readBlob(const Context& ctx, const std::string& digest) {
    if (ctx.Done()) return ctx.Error();
    content::ReadContentRequest req;
    req.set_digest(digest);
    Call call(ctx);
    auto reader = content->Read(&call.cc, req);
    content::ReadContentResponse resp;
    std::string data;
    while (reader->Read(&resp)) {
      data += resp.data();
      if (data.size() > kMaxBlob) {
        call.cc.TryCancel();
        reader->Finish();
        return New(fmt::format("runtime: blob {} is larger than {} bytes", digest, kMaxBlob));
      }
    }
    if (Err e = statusErr(reader->Finish())) return e;
    return data;
  }

  struct ImageInfo {
    std::string name;
    std::string configDigest;
    std::vector<Descriptor> layers;
    std::vector<std::string> diffIDs;
    ImageConfig config;
    std::vector<std::string> chain;  // chain ids, one per layer
  };

  static std::string sha256(std::string_view s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex = "sha256:";
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
  }

  // Reads the image's manifest (choosing linux/amd64 from an index) and
  // its configuration.
  Result<ImageInfo> describe(const Context& ctx, const images::Image& img) {
    ImageInfo info;
    info.name = img.name();
    std::string mediaType = img.target().media_type();
    std::string digest = img.target().digest();
    for (int depth = 0; depth < 4; ++depth) {
      QV_ASSIGN(std::string blob, readBlob(ctx, digest));
      QV_ASSIGN(ManifestDoc doc, ParseManifest(blob, info.name, mediaType));
      if (doc.Next) {
        mediaType = doc.Next->MediaType;
        digest = doc.Next->Digest;
        continue;
      }
      info.configDigest = doc.Config.Digest;
      info.layers = std::move(doc.Layers);
      QV_ASSIGN(std::string cfgText, readBlob(ctx, info.configDigest));
      QV_ASSIGN(ImageConfigDoc cfg, ParseImageConfig(cfgText, info.name));
      info.diffIDs = std::move(cfg.DiffIDs);
      if (info.diffIDs.size() != info.layers.size()) {
        return New(fmt::format("runtime: image {}: {} layers but {} diff ids", info.name, info.layers.size(),
                               info.diffIDs.size()));
      }
      info.config = std::move(cfg.Config);
      for (size_t i = 0; i < info.diffIDs.size(); ++i) {
        info.chain.push_back(i == 0 ? info.diffIDs[0] : sha256(info.chain[i - 1] + " " + info.diffIDs[i]));
      }
      return info;
    }
    return New(fmt::format("runtime: image {}: index nested too deep", info.name));
  }

  bool snapshotExists(const Context& ctx, const std::string& key) {
    snaps::StatSnapshotRequest req;
    req.set_snapshotter(kSnapshotter);
    req.set_key(key);
    snaps::StatSnapshotResponse resp;
    return unary(ctx, snapshots.get(), &snaps::Snapshots::Stub::Stat, req, &resp).has_value();
  }

  static std::string randomHex(size_t n) {
    static thread_local std::mt19937_64 rng(std::random_device{}());
    std::string s;
    while (s.size() < n) s += fmt::format("{:016x}", rng());
    return s.substr(0, n);
  }

  // Applies every layer that has no committed snapshot yet, under a lease
  // so that the collector leaves the half-made snapshots alone.
  // A lease that keeps what is made under it from the collector until it
  // is dropped, or for an hour should we never drop it.
  Result<std::string> newLease(const Context& ctx, std::string_view prefix) {
    leases::CreateRequest lreq;
    std::string lease = std::string(prefix) + randomHex(16);
    lreq.set_id(lease);
    auto expire = std::chrono::system_clock::now() + 1h;
    (*lreq.mutable_labels())["containerd.io/gc.expire"] = base::FormatRFC3339Seconds(expire);
    leases::CreateResponse lresp;
    QV_TRY(unary(ctx, leases.get(), &leases::Leases::Stub::Create, lreq, &lresp));
    return lease;
  }

  void dropLease(const Context& ctx, const std::string& lease) {
    leases::DeleteRequest d;
    d.set_id(lease);
    google::protobuf::Empty e;
    (void)unary(Context::WithoutCancel(ctx), leases.get(), &leases::Leases::Stub::Delete, d, &e);
  }

  base::Status unpack(const Context& ctx, const ImageInfo& img) {
    QV_ASSIGN(std::string lease, newLease(ctx, "qv-unpack-"));
    auto dropLease = [&] { this->dropLease(ctx, lease); };
    base::Status st = unpackLayers(ctx, img, lease);
    if (st) {
      // The image's config holds the top snapshot, so the collector keeps
      // the whole chain once the lease is gone.
      content::UpdateRequest ureq;
      ureq.mutable_info()->set_digest(img.configDigest);
      std::string key = std::string("containerd.io/gc.ref.snapshot.") + kSnapshotter;
      (*ureq.mutable_info()->mutable_labels())[key] = img.chain.back();
      ureq.mutable_update_mask()->add_paths("labels." + key);
      content::UpdateResponse uresp;
      st = unary(ctx, content.get(), &content::Content::Stub::Update, ureq, &uresp, lease);
    }
    dropLease();
    return st;
  }

  base::Status unpackLayers(const Context& ctx, const ImageInfo& img, const std::string& lease) {
    for (size_t i = 0; i < img.layers.size(); ++i) {
      if (snapshotExists(ctx, img.chain[i])) continue;
      std::string key = "extract-" + randomHex(12) + "-" + img.chain[i];
      snaps::PrepareSnapshotRequest preq;
      preq.set_snapshotter(kSnapshotter);
      preq.set_key(key);
      if (i > 0) preq.set_parent(img.chain[i - 1]);
      snaps::PrepareSnapshotResponse presp;
      QV_TRY(unary(ctx, snapshots.get(), &snaps::Snapshots::Stub::Prepare, preq, &presp, lease));
      auto removeKey = [&] {
        snaps::RemoveSnapshotRequest r;
        r.set_snapshotter(kSnapshotter);
        r.set_key(key);
        google::protobuf::Empty e;
        (void)unary(Context::WithoutCancel(ctx), snapshots.get(), &snaps::Snapshots::Stub::Remove, r, &e, lease);
      };
      diffs::ApplyRequest areq;
      const Descriptor& l = img.layers[i];
      areq.mutable_diff()->set_media_type(l.MediaType);
      areq.mutable_diff()->set_digest(l.Digest);
      areq.mutable_diff()->set_size(l.Size);
      for (const auto& m : presp.mounts()) *areq.add_mounts() = m;
      diffs::ApplyResponse aresp;
      if (base::Status st = unary(ctx, diff.get(), &diffs::Diff::Stub::Apply, areq, &aresp, lease); !st) {
        removeKey();
        return st;
      }
      if (aresp.applied().digest() != img.diffIDs[i]) {
        removeKey();
        return New(fmt::format("runtime: image {}: layer {} unpacked to {}, its config says {}", img.name,
                               l.Digest, aresp.applied().digest(), img.diffIDs[i]));
      }
      snaps::CommitSnapshotRequest creq;
      creq.set_snapshotter(kSnapshotter);
      creq.set_name(img.chain[i]);
      creq.set_key(key);
      google::protobuf::Empty e;
      base::Status st = unary(ctx, snapshots.get(), &snaps::Snapshots::Stub::Commit, creq, &e, lease);
      if (!st) {
        removeKey();
        // Someone else unpacked the same layer meanwhile.
        if (!IsAlreadyExists(st.error())) return st;
      }
    }
    return Ok();
  }

  Result<ImageInfo> image(const Context& ctx, const std::string& ref) {
    images::GetImageRequest req;
    req.set_name(ref);
    images::GetImageResponse resp;
    base::Status st = unary(ctx, images.get(), &images::Images::Stub::Get, req, &resp);
    if (!st) {
      Err e = st.error();
      if (!IsNotFound(e)) return errf("runtime: image " + ref, e);
      std::string local(kLocalImagePrefix);
      if (ref.starts_with(local + "/app/") || ref.starts_with(local + "/service/")) {
        return WrapWith(ErrImageMissing, ErrImageMissing.Message() + ": " + ref);
      }
      return errf("runtime: image " + ref,
                  New("pulling from a registry is not available in this build; import the image first"));
    }
    QV_ASSIGN(ImageInfo info, describe(ctx, resp.image()));
    if (info.chain.empty()) return New(fmt::format("runtime: image {} has no layers", ref));
    if (!snapshotExists(ctx, info.chain.back())) QV_TRY(unpack(ctx, info));
    return info;
  }

  // ---- containers and tasks

  Result<cntr::Container> getContainer(const Context& ctx, const std::string& id) {
    cntr::GetContainerRequest req;
    req.set_id(id);
    cntr::GetContainerResponse resp;
    QV_TRY(unary(ctx, containers.get(), &cntr::Containers::Stub::Get, req, &resp));
    return resp.container();
  }

  Result<ctypes::Process> getTask(const Context& ctx, const std::string& id) {
    tasks::GetRequest req;
    req.set_container_id(id);
    tasks::GetResponse resp;
    QV_TRY(unary(ctx, this->tasks.get(), &tasks::Tasks::Stub::Get, req, &resp));
    return resp.process();
  }

  base::Status kill(const Context& ctx, const std::string& id, int sig) {
    tasks::KillRequest req;
    req.set_container_id(id);
    req.set_signal(static_cast<uint32_t>(sig));
    google::protobuf::Empty e;
    return unary(ctx, this->tasks.get(), &tasks::Tasks::Stub::Kill, req, &e);
  }

  base::Status deleteTaskRPC(const Context& ctx, const std::string& id) {
    tasks::DeleteTaskRequest req;
    req.set_container_id(id);
    tasks::DeleteResponse resp;
    base::Status st = unary(ctx, this->tasks.get(), &tasks::Tasks::Stub::Delete, req, &resp);
    if (!st && IsNotFound(st.error())) return Ok();
    return st;
  }

  // Deletes the container and then its snapshot; both steps run.
  base::Status deleteContainer(const Context& ctx, const std::string& id) {
    cntr::DeleteContainerRequest req;
    req.set_id(id);
    google::protobuf::Empty e;
    base::Status st = unary(ctx, containers.get(), &cntr::Containers::Stub::Delete, req, &e);
    Err ce = (!st && !IsNotFound(st.error())) ? st.error() : Err();
    Err se = removeSnapshot(ctx, id + "-snap");
    if (Err j = Join({ce, se})) return j;
    return Ok();
  }

  Err removeSnapshot(const Context& ctx, const std::string& key) {
    snaps::RemoveSnapshotRequest r;
    r.set_snapshotter(kSnapshotter);
    r.set_key(key);
    google::protobuf::Empty e;
    base::Status st = unary(ctx, snapshots.get(), &snaps::Snapshots::Stub::Remove, r, &e);
    if (!st && !IsNotFound(st.error())) return st.error();
    return {};
  }

  Err detach(const Context& ctx, const Attachment& a) {
    if (!seams.detach) return {};
    base::Status st = seams.detach(ctx, a);
    return st ? Err() : st.error();
  }
};

// ---------------------------------------------------------------- task I/O

// The FIFOs of one task's standard output and standard error, and the
// threads that copy them out. A write end of our own keeps each FIFO open
// until the shim has opened its end, so a reader never sees an end of file
// before the task has written anything.
struct ContainerdEngine::Impl::TaskIO {
  std::string dir;
  std::string stdoutPath, stderrPath, stdinPath;
  base::Fd outRead, errRead, outHold, errHold;
  // Our end of the input FIFO, opened for reading too so that the shim
  // never sees an end of input before we close it.
  base::Fd inWrite;
  std::atomic<bool> cancelled{false};
  std::vector<std::thread> threads;
  std::mutex doneMu;
  std::condition_variable doneCv;
  int running = 0;

  static Result<std::shared_ptr<TaskIO>> make(const std::string& id, std::function<void(std::string_view)> out,
                                              std::function<void(std::string_view)> err, bool input = false) {
    QV_TRY(base::MkdirAll(paths.FIFODir, 0700));
    std::string tmpl = paths.FIFODir + "/" + id + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return base::SysErr("mkdtemp " + tmpl, errno);
    auto io = std::make_shared<TaskIO>();
    io->dir = tmpl;
    io->stdoutPath = io->dir + "/stdout";
    io->stderrPath = io->dir + "/stderr";
    if (input) io->stdinPath = io->dir + "/stdin";
    for (const auto* p : {&io->stdoutPath, &io->stderrPath, &io->stdinPath}) {
      if (p->empty()) continue;
      if (::mkfifo(p->c_str(), 0600) != 0) {
        Err e = base::SysErr("mkfifo " + *p, errno);
        io->removeFiles();
        return e;
      }
    }
    auto open2 = [&](const std::string& p, base::Fd& r, base::Fd& w) -> base::Status {
      r.Reset(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (!r) return base::SysErr("open " + p, errno);
      w.Reset(::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (!w) return base::SysErr("open " + p, errno);
      return Ok();
    };
    if (base::Status st = open2(io->stdoutPath, io->outRead, io->outHold); !st) {
      io->removeFiles();
      return st.error();
    }
    if (base::Status st = open2(io->stderrPath, io->errRead, io->errHold); !st) {
      io->removeFiles();
      return st.error();
    }
    if (input) {
      io->inWrite.Reset(::open(io->stdinPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      if (!io->inWrite) {
        Err e = base::SysErr("open " + io->stdinPath, errno);
        io->removeFiles();
        return e;
      }
    }
    io->running = 2;
    io->threads.emplace_back([io = io.get(), out] { io->copy(io->outRead.Get(), out); });
    io->threads.emplace_back([io = io.get(), err] { io->copy(io->errRead.Get(), err); });
    return io;
  }

  void copy(int fd, const std::function<void(std::string_view)>& sink) {
    char buf[32768];
    while (!cancelled.load()) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        if (sink) sink(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;  // end of file: every writer is gone
    }
    std::lock_guard l(doneMu);
    --running;
    doneCv.notify_all();
  }

  // The shim holds its ends now; from here the readers end with the task.
  void release() {
    outHold.Reset();
    errHold.Reset();
  }

  // Waits up to d for both streams to reach their end.
  bool drain(std::chrono::milliseconds d) {
    release();
    std::unique_lock l(doneMu);
    return doneCv.wait_for(l, d, [&] { return running == 0; });
  }

  void cancel() { cancelled.store(true); }

  void close() {
    release();
    cancel();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
    outRead.Reset();
    errRead.Reset();
    inWrite.Reset();
    removeFiles();
  }

  // Blocks until both output streams have ended (true), ctx ends (when
  // given) or d passes (when given).
  bool waitDone(const Context* ctx, std::optional<std::chrono::milliseconds> d) {
    base::Context::Registration reg;
    if (ctx) {
      reg = ctx->OnDone([this] {
        std::lock_guard l(doneMu);
        doneCv.notify_all();
      });
    }
    std::unique_lock l(doneMu);
    auto pred = [&] { return running == 0 || (ctx && ctx->Done()); };
    if (d) {
      doneCv.wait_for(l, *d, pred);
    } else {
      doneCv.wait(l, pred);
    }
    return running == 0;
  }

  void removeFiles() {
    if (!stdinPath.empty()) ::unlink(stdinPath.c_str());
    ::unlink(stdoutPath.c_str());
    ::unlink(stderrPath.c_str());
    ::rmdir(dir.c_str());
  }

  ~TaskIO() { close(); }
};

// ---------------------------------------------------------------- waits

namespace {

// The task's exit, watched from before the task starts.
class ExitWaiter {
 public:
  ExitWaiter(tasks::Tasks::Stub* stub, const std::string& id, const std::string& exec = "") {
    cc_.AddMetadata("containerd-namespace", std::string(kNamespace));
    thread_ = std::thread([this, stub, id, exec] {
      tasks::WaitRequest req;
      req.set_container_id(id);
      req.set_exec_id(exec);
      tasks::WaitResponse resp;
      grpc::Status st = stub->Wait(&cc_, req, &resp);
      std::lock_guard l(mu_);
      if (st.ok()) {
        code_ = static_cast<int>(resp.exit_status());
      } else {
        err_ = ContainerdEngine::Impl::statusErr(st);
      }
      done_ = true;
      cv_.notify_all();
    });
  }
  ~ExitWaiter() {
    cc_.TryCancel();
    if (thread_.joinable()) thread_.join();
  }

  // Blocks until the exit, the end of ctx (when given) or d; true on exit.
  bool wait(const Context* ctx, std::optional<std::chrono::milliseconds> d) {
    base::Context::Registration reg;
    if (ctx) {
      reg = ctx->OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
    }
    std::unique_lock l(mu_);
    auto pred = [&] { return done_ || (ctx && ctx->Done()); };
    if (d) {
      cv_.wait_for(l, *d, pred);
    } else {
      cv_.wait(l, pred);
    }
    return done_;
  }
  int code() {
    std::lock_guard l(mu_);
    return code_;
  }
  Err error() {
    std::lock_guard l(mu_);
    return err_;
  }

 private:
  grpc::ClientContext cc_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int code_ = -1;
  Err err_;
};

std::string signalName(int sig) {
  switch (sig) {
    case 2: return "interrupt";
    case 3: return "quit";
    case 9: return "killed";
    case 15: return "terminated";
  }
  return fmt::format("signal {}", sig);
}

}  // namespace

// ---------------------------------------------------------------- engine

namespace {

// The engine's edge: whatever a library below throws (protobuf, gRPC, a
// JSON document of a shape nobody checked) ends as the call's error.
template <class F>
auto atEdge(std::string_view what, F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto r = base::Catch(what, std::forward<F>(f));
  if (r) return std::move(*r);
  if constexpr (std::is_same_v<R, ExitResult>) {
    return ExitResult{-1, r.error()};
  } else {
    return R(r.error());
  }
}

}  // namespace

ContainerdEngine::ContainerdEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ContainerdEngine::~ContainerdEngine() {
  std::map<std::string, std::shared_ptr<Impl::TaskIO>> ios;
  {
    std::lock_guard l(impl_->mu);
    ios.swap(impl_->ios);
  }
  for (auto& [id, io] : ios) io->close();
}

const std::string& ContainerdEngine::Version() const { return impl_->version; }

Result<std::unique_ptr<ContainerdEngine>> ContainerdEngine::connect(const std::string& socket,
                                                                    std::vector<std::string> allowed_roots,
                                                                    HostSeams seams) {
  return atEdge("runtime: connect " + socket, [&]() -> Result<std::unique_ptr<ContainerdEngine>> {
    auto impl = std::make_unique<Impl>();
    impl->socket = socket;
    impl->allowedRoots = std::move(allowed_roots);
    impl->seams = std::move(seams);
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(16 << 20);
    impl->channel = grpc::CreateCustomChannel("unix://" + socket, grpc::InsecureChannelCredentials(), args);
    if (!impl->channel) return errf(fmt::format("runtime: connect {}", socket), New("no channel to the socket"));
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
    cc.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::Status st = impl->version_stub->Version(&cc, req, &resp);
    if (!st.ok()) {
      Err cause = st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ? base::ErrDeadlineExceeded
                                                                        : Impl::statusErr(st);
      return errf(fmt::format("runtime: {} doesn't answer", socket), cause);
    }
    impl->version = resp.version();
    return std::unique_ptr<ContainerdEngine>(new ContainerdEngine(std::move(impl)));
  });
}

base::Status ContainerdEngine::Close() {
  impl_->channel.reset();
  return Ok();
}

base::Status ContainerdEngine::Pull(const Context& ctx, const std::string& ref) {
  return atEdge("runtime: pull " + ref, [&]() -> base::Status {
    QV_TRY(impl_->image(ctx, ref));
    return Ok();
  });
}

namespace {

struct Created {
  std::string id;
  Attachment att;
};

}  // namespace

// The shim options of a container's class: the runc shim running our
// gVisor wrapper, or Kata's configuration file.
static Result<google::protobuf::Any> runtimeOptions(const Spec& s) {
  google::protobuf::Any options;
  if (s.Class == "runsc") {
    QV_ASSIGN(RuncOptions ro, runscOptions(s));
    containerd::runc::v1::Options o;
    o.set_binary_name(ro.BinaryName);
    o.set_root(ro.Root);
    options.set_type_url(kRuncOptionsURL);
    options.set_value(o.SerializeAsString());
    return options;
  }
  struct stat st {};
  if (::stat(paths.KataConfig.c_str(), &st) != 0) {
    return errf(fmt::format("runtime: {} config", s.Class), base::SysErr("stat " + paths.KataConfig, errno));
  }
  runtimeoptions::v1::Options o;
  o.set_config_path(paths.KataConfig);
  options.set_type_url(kCRIOptionsURL);
  options.set_value(o.SerializeAsString());
  return options;
}

// Host preparation that every container shares, before any is made.
static base::Status prepareHost(ContainerdEngine::Impl& im, const Context& ctx) {
  if (im.seams.checkRouteLocalnet) QV_TRY(im.seams.checkRouteLocalnet("/proc", {"all", "default"}));
  if (im.seams.applyEgress) QV_TRY(im.seams.applyEgress(ctx));
  if (im.seams.writeResolvConf) QV_TRY(im.seams.writeResolvConf());
  return Ok();
}

// The shared first half of Run and Start.
static Result<Created> create(ContainerdEngine::Impl& im, const Context& ctx, const Spec& s) {
  QV_TRY(s.Validate(im.allowedRoots));
  QV_ASSIGN(google::protobuf::Any options, runtimeOptions(s));
  QV_TRY(prepareHost(im, ctx));
  QV_ASSIGN(std::string shim, Shim(s.Class));
  QV_ASSIGN(ContainerdEngine::Impl::ImageInfo img, im.image(ctx, s.Image));

  Attachment att{s.ID, "", "", networkLabel(s.Network)};
  if (im.seams.attach) {
    QV_ASSIGN(att, im.seams.attach(ctx, s.ID, s.Network));
    att.NetworkLabel = networkLabel(s.Network);
  }
  auto undo = [&](Err e) -> Err { return Join({e, im.detach(Context::WithoutCancel(ctx), att)}); };
  if (im.seams.checkRouteLocalnet) {
    if (base::Status st = im.seams.checkRouteLocalnet("/proc", {s.Network.Bridge}); !st) return undo(st.error());
  }
  if (im.seams.applyEgress) {
    if (base::Status st = im.seams.applyEgress(ctx); !st) return undo(st.error());
  }

  std::map<std::string, std::string> labels;
  labels["qv.managed"] = "1";
  labels["qv.netns"] = att.NetNS;
  labels["qv.network"] = networkLabel(s.Network);
  if (s.StopSignal != 0 || s.StopGrace != 0ns) labels["qv.stop"] = stopLabel(s);
  for (const auto& [k, v] : s.Labels) labels[k] = v;

  std::vector<SpecOpt> opts = {withImageConfig(img.config, s)};
  for (auto& o : secureOpts(att.NetNS, paths.Resolv, s)) opts.push_back(std::move(o));
  json spec = DefaultSpec(kNamespace, s.ID);
  if (base::Status st = ApplyOpts(spec, opts); !st) return undo(errf("runtime: create " + s.ID, st.error()));

  // The snapshot, then the container that owns it. Until the container
  // refers to it, nothing but a lease keeps the collector from taking the
  // snapshot, as it did whenever a collection ran between the two.
  auto lease = im.newLease(ctx, "qv-create-");
  if (!lease) return undo(errf("runtime: create " + s.ID, lease.error()));
  struct DropLease {
    ContainerdEngine::Impl& im;
    const Context& ctx;
    const std::string& id;
    ~DropLease() { im.dropLease(ctx, id); }
  } dropLease{im, ctx, *lease};
  std::string snapKey = s.ID + "-snap";
  snaps::PrepareSnapshotRequest preq;
  preq.set_snapshotter(kSnapshotter);
  preq.set_key(snapKey);
  preq.set_parent(img.chain.back());
  snaps::PrepareSnapshotResponse presp;
  if (base::Status st = im.unary(ctx, im.snapshots.get(), &snaps::Snapshots::Stub::Prepare, preq, &presp, *lease);
      !st) {
    return undo(errf("runtime: create " + s.ID, st.error()));
  }
  cntr::CreateContainerRequest creq;
  cntr::Container* c = creq.mutable_container();
  c->set_id(s.ID);
  c->set_image(s.Image);
  for (const auto& [k, v] : labels) (*c->mutable_labels())[k] = v;
  c->mutable_runtime()->set_name(shim);
  *c->mutable_runtime()->mutable_options() = options;
  c->mutable_spec()->set_type_url(kSpecTypeURL);
  c->mutable_spec()->set_value(spec.dump());
  c->set_snapshotter(kSnapshotter);
  c->set_snapshot_key(snapKey);
  cntr::CreateContainerResponse cresp;
  if (base::Status st = im.unary(ctx, im.containers.get(), &cntr::Containers::Stub::Create, creq, &cresp, *lease);
      !st) {
    Err snapErr = im.removeSnapshot(Context::WithoutCancel(ctx), snapKey);
    return Join({undo(errf("runtime: create " + s.ID, st.error())), snapErr});
  }
  if (!s.DumpSpec.empty()) {
    // Read back what containerd stored; a failure here is not the
    // container's.
    if (auto got = im.getContainer(ctx, s.ID)) {
      try {
        std::string text = json::parse(got->spec().value()).dump(2) + "\n";
        (void)base::WriteFileAtomic(s.DumpSpec, text, 0644);
      } catch (const std::exception&) {
      }
    }
  }
  return Created{s.ID, att};
}

namespace {

// Makes the task; a task left over from before is dropped and the
// creation tried once more.
base::Status newTask(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id, const std::string& out,
               const std::string& err);
base::Status dropTask(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id);
base::Status deleteTask(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id);

base::Status createTaskOnce(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id, const std::string& out,
                      const std::string& err) {
  snaps::MountsRequest mreq;
  mreq.set_snapshotter(kSnapshotter);
  mreq.set_key(id + "-snap");
  snaps::MountsResponse mresp;
  QV_TRY(im.unary(ctx, im.snapshots.get(), &snaps::Snapshots::Stub::Mounts, mreq, &mresp));
  tasks::CreateTaskRequest req;
  req.set_container_id(id);
  for (const auto& m : mresp.mounts()) *req.add_rootfs() = m;
  req.set_stdout(out);
  req.set_stderr(err);
  tasks::CreateTaskResponse resp;
  return im.unary(ctx, im.tasks.get(), &tasks::Tasks::Stub::Create, req, &resp);
}

base::Status newTask(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id, const std::string& out,
               const std::string& err) {
  base::Status st = createTaskOnce(im, ctx, id, out, err);
  if (st || !IsAlreadyExists(st.error())) return st;
  if (base::Status d = dropTask(im, ctx, id); !d) return Join({st.error(), d.error()});
  return createTaskOnce(im, ctx, id, out, err);
}

base::Status dropTask(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id) {
  base::Status k = im.kill(ctx, id, SIGKILL);
  auto deadline = base::Clock::now() + 10s;
  while (true) {
    tasks::DeleteTaskRequest req;
    req.set_container_id(id);
    tasks::DeleteResponse resp;
    base::Status d = im.unary(ctx, im.tasks.get(), &tasks::Tasks::Stub::Delete, req, &resp);
    if (d || IsNotFound(d.error())) return Ok();
    if (IsFailedPrecondition(d.error()) && base::Clock::now() < deadline && !ctx.Done()) {
      ctx.WaitFor(100ms);
      continue;
    }
    return Join({errf("delete task " + id, d.error()), k ? Err() : k.error()});
  }
}

base::Status deleteTask(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id) {
  auto t = im.getTask(ctx, id);
  if (t && t->status() != ctypes::STOPPED) {
    ExitWaiter w(im.tasks.get(), id);
    base::Status k = im.kill(ctx, id, SIGKILL);
    if (!k && !IsNotFound(k.error())) return errf("kill task " + id, k.error());
    if (!w.wait(&ctx, 10s)) {
      if (ctx.Done()) return errf("task " + id, ctx.Error());
      return New(fmt::format("task {} did not stop 10s after SIGKILL", id));
    }
  }
  base::Status d = im.deleteTaskRPC(ctx, id);
  if (!d) return errf("delete task " + id, d.error());
  return Ok();
}

}  // namespace

namespace {

ExitResult runContainer(ContainerdEngine::Impl& im, const Context& ctx, const Spec& spec, const Writer& out) {
  using Impl = ContainerdEngine::Impl;
  auto created = create(im, ctx, spec);
  if (!created) return {-1, created.error()};
  const std::string& id = spec.ID;
  bool taskMade = false;
  std::shared_ptr<Impl::TaskIO> io;
  auto cleanup = [&](ExitResult r) -> ExitResult {
    Context bg = Context::WithoutCancel(ctx);
    Err te, ce, de;
    if (taskMade) {
      if (base::Status st = deleteTask(im, bg, id); !st) te = st.error();
    }
    if (io) io->close();
    if (base::Status st = im.deleteContainer(bg, id); !st) ce = st.error();
    de = im.detach(bg, created->att);
    if (Err j = Join({te, ce, de})) r.Error = Join({r.Error, errf("runtime: clean up " + id, j)});
    return r;
  };

  auto writeMu = std::make_shared<std::mutex>();
  auto sink = [writeMu, &out](std::string_view b) {
    std::lock_guard l(*writeMu);
    if (out) out(b);
  };
  auto madeIO = Impl::TaskIO::make(id, sink, sink);
  if (!madeIO) return cleanup({-1, errf("runtime: task " + id, madeIO.error())});
  io = *madeIO;
  if (base::Status st = newTask(im, ctx, id, io->stdoutPath, io->stderrPath); !st) {
    return cleanup({-1, errf("runtime: task " + id, st.error())});
  }
  taskMade = true;
  auto waiter = std::make_unique<ExitWaiter>(im.tasks.get(), id);
  tasks::StartRequest sreq;
  sreq.set_container_id(id);
  tasks::StartResponse sresp;
  if (base::Status st = im.unary(ctx, im.tasks.get(), &tasks::Tasks::Stub::Start, sreq, &sresp); !st) {
    return cleanup({-1, errf("runtime: start " + id, st.error())});
  }
  io->release();
  if (waiter->wait(&ctx, std::nullopt)) {
    // Whatever the task wrote before it ended reaches the writer first.
    io->drain(5s);
    if (spec.Usage && im.seams.usage) im.seams.usage(ctx, id, spec.Usage);
    return cleanup({waiter->code(), waiter->error()});
  }
  std::vector<Err> errs = {ctx.Error()};
  Context bg = Context::WithoutCancel(ctx);
  if (base::Status k = im.kill(bg, id, SIGKILL); !k && !IsNotFound(k.error())) {
    errs.push_back(errf("runtime: kill " + id, k.error()));
  }
  if (!waiter->wait(nullptr, 10s)) errs.push_back(New(fmt::format("runtime: {} did not stop 10s after SIGKILL", id)));
  return cleanup({-1, Join(errs)});
}

Result<Instance> startContainer(ContainerdEngine::Impl& im, const Context& ctx, const Spec& spec) {
  using Impl = ContainerdEngine::Impl;
  std::lock_guard lock(im.mu);
  if (spec.LogPath.empty()) return New("runtime: Start needs a LogPath");
  QV_ASSIGN(Created created, create(im, ctx, spec));
  const std::string& id = spec.ID;
  Context bg = Context::WithoutCancel(ctx);
  auto fail = [&](Err e) -> Err {
    base::Status c = im.deleteContainer(bg, id);
    return Join({e, c ? Err() : c.error(), im.detach(bg, created.att)});
  };
  std::shared_ptr<Impl::TaskIO> io;
  std::string out, err;
  if (spec.LogPrefix.empty() && !spec.LogStamp) {
    // containerd's shim appends both streams to the file itself.
    out = err = "file://" + spec.LogPath;
  } else {
    auto mu = std::make_shared<std::mutex>();
    auto ow = std::make_shared<LineWriter>(mu, spec.LogPath, spec.LogPrefix);
    auto ew = std::make_shared<LineWriter>(mu, spec.LogPath, spec.LogPrefix);
    auto made = Impl::TaskIO::make(id, [ow](std::string_view b) { ow->Write(b); },
                                   [ew](std::string_view b) { ew->Write(b); });
    if (!made) return fail(errf("runtime: task " + id, made.error()));
    io = *made;
    out = io->stdoutPath;
    err = io->stderrPath;
  }
  if (base::Status st = newTask(im, ctx, id, out, err); !st) {
    if (io) io->close();
    return fail(errf("runtime: task " + id, st.error()));
  }
  tasks::StartRequest sreq;
  sreq.set_container_id(id);
  tasks::StartResponse sresp;
  if (base::Status st = im.unary(ctx, im.tasks.get(), &tasks::Tasks::Stub::Start, sreq, &sresp); !st) {
    base::Status d = deleteTask(im, bg, id);
    if (io) io->close();
    return fail(errf("runtime: start " + id, Join({st.error(), d ? Err() : d.error()})));
  }
  if (io) {
    io->release();
    im.ios[id] = io;
  }
  Instance inst;
  inst.ID = id;
  inst.IP = created.att.IP;
  return inst;
}

base::Status stopContainer(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id,
                           std::chrono::seconds cap) {
  auto c = im.getContainer(ctx, id);
  if (!c) {
    if (IsNotFound(c.error())) return Ok();
    return c.error();
  }
  const auto labels = c->labels();
  auto managed = labels.find("qv.managed");
  if (managed == labels.end() || managed->second != "1") {
    return New(fmt::format("runtime: {} is not managed by qvd", id));
  }
  auto created_at = c->created_at();
  auto stopIt = labels.find("qv.stop");
  StopRule rule = parseStopLabel(stopIt == labels.end() ? "" : stopIt->second);
  if (cap > 0s && cap < rule.grace) rule.grace = cap;

  std::vector<Err> errs;
  auto t = im.getTask(ctx, id);
  if (t && t->status() != ctypes::STOPPED) {
    ExitWaiter w(im.tasks.get(), id);
    if (base::Status k = im.kill(ctx, id, rule.signal); !k && !IsNotFound(k.error())) {
      errs.push_back(errf(fmt::format("runtime: signal {} to {}", signalName(rule.signal), id), k.error()));
    }
    if (!w.wait(&ctx, std::chrono::duration_cast<std::chrono::milliseconds>(rule.grace)) && !ctx.Done()) {
      if (base::Status k = im.kill(ctx, id, SIGKILL); !k && !IsNotFound(k.error())) {
        errs.push_back(errf("runtime: SIGKILL " + id, k.error()));
      }
      if (!w.wait(&ctx, 10s) && !ctx.Done()) {
        errs.push_back(New(fmt::format("runtime: {} did not stop 10s after SIGKILL", id)));
      }
    }
  }
  if (ctx.Done()) {
    errs.push_back(errf(fmt::format("runtime: {} left in place", id), ctx.Error()));
    return Join(errs);
  }

  std::lock_guard lock(im.mu);
  auto [rctx, rcancel] = Context::WithTimeout(Context::WithoutCancel(ctx), 5s);
  auto again = im.getContainer(rctx, id);
  if (!again) {
    rcancel();
    if (IsNotFound(again.error())) return errs.empty() ? Ok() : base::Status(Join(errs));
    errs.push_back(errf(fmt::format("runtime: {} left in place: its re-check failed", id), again.error()));
    return Join(errs);
  }
  if (again->created_at().seconds() != created_at.seconds() || again->created_at().nanos() != created_at.nanos()) {
    rcancel();
    return errs.empty() ? Ok() : base::Status(Join(errs));
  }
  if (im.getTask(rctx, id)) {
    if (base::Status st = deleteTask(im, rctx, id); !st) errs.push_back(st.error());
  } else if (base::Status st = dropTask(im, rctx, id); !st) {
    errs.push_back(st.error());
  }
  if (auto it = im.ios.find(id); it != im.ios.end()) {
    it->second->cancel();
    it->second->close();
    im.ios.erase(it);
  }
  if (base::Status st = im.deleteContainer(rctx, id); !st) errs.push_back(st.error());
  Attachment att;
  att.ContainerID = id;
  if (auto n = labels.find("qv.netns"); n != labels.end()) att.NetNS = n->second;
  if (auto n = labels.find("qv.network"); n != labels.end()) att.NetworkLabel = n->second;
  if (Err e = im.detach(rctx, att)) errs.push_back(e);
  rcancel();
  if (Err j = Join(errs)) return j;
  return Ok();
}

}  // namespace

ExitResult ContainerdEngine::Run(const Context& ctx, Spec spec, const Writer& out) {
  return atEdge("runtime: run " + spec.ID, [&] { return runContainer(*impl_, ctx, spec, out); });
}

Result<Instance> ContainerdEngine::Start(const Context& ctx, Spec spec) {
  return atEdge("runtime: start " + spec.ID, [&] { return startContainer(*impl_, ctx, spec); });
}

base::Status ContainerdEngine::Stop(const Context& ctx, const std::string& id) { return stop(ctx, id, 0s); }

base::Status ContainerdEngine::stop(const Context& ctx, const std::string& id, std::chrono::seconds cap) {
  return atEdge("runtime: stop " + id, [&] { return stopContainer(*impl_, ctx, id, cap); });
}

Result<State> ContainerdEngine::Status(const Context& ctx, const std::string& id) {
  return atEdge("runtime: status of " + id, [&] { return status(ctx, id); });
}

Result<State> ContainerdEngine::status(const Context& ctx, const std::string& id) {
  auto c = impl_->getContainer(ctx, id);
  if (!c) {
    if (IsNotFound(c.error())) return State::kMissing;
    return c.error();
  }
  auto t = impl_->getTask(ctx, id);
  if (!t) {
    if (IsNotFound(t.error())) return State::kStopped;
    return t.error();
  }
  switch (t->status()) {
    case ctypes::PAUSED:
    case ctypes::PAUSING: return State::kPaused;
    case ctypes::RUNNING: return State::kRunning;
    default: return State::kStopped;
  }
}

Result<Info> ContainerdEngine::Inspect(const Context& ctx, const std::string& id) {
  return atEdge("runtime: inspect " + id, [&] { return inspect(ctx, id); });
}

Result<Info> ContainerdEngine::inspect(const Context& ctx, const std::string& id) {
  QV_ASSIGN(cntr::Container c, impl_->getContainer(ctx, id));
  Info info;
  info.Runtime = c.runtime().name();
  if (c.runtime().has_options()) info.OptionsURL = c.runtime().options().type_url();
  if (info.OptionsURL.find("runc") != std::string::npos) {
    containerd::runc::v1::Options o;
    if (o.ParseFromString(c.runtime().options().value())) {
      info.BinaryName = o.binary_name();
      info.Root = o.root();
    }
  } else if (!info.OptionsURL.empty()) {
    runtimeoptions::v1::Options o;
    if (o.ParseFromString(c.runtime().options().value())) info.ConfigPath = o.config_path();
  }
  if (auto t = impl_->getTask(ctx, id)) info.TaskPID = t->pid();
  return info;
}

namespace {

template <class Req>
base::Status taskDo(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id,
                    grpc::Status (tasks::Tasks::Stub::*method)(grpc::ClientContext*, const Req&,
                                                               google::protobuf::Empty*)) {
  auto c = im.getContainer(ctx, id);
  if (!c) return gone(c.error());
  auto m = c->labels().find("qv.managed");
  if (m == c->labels().end() || m->second != "1") return New(fmt::format("runtime: {} is not managed by qvd", id));
  auto t = im.getTask(ctx, id);
  if (!t) return gone(t.error());
  Req req;
  req.set_container_id(id);
  google::protobuf::Empty e;
  return im.unary(ctx, im.tasks.get(), method, req, &e);
}

}  // namespace

base::Status ContainerdEngine::Pause(const Context& ctx, const std::string& id) {
  return atEdge("runtime: pause " + id,
                [&] { return taskDo<tasks::PauseTaskRequest>(*impl_, ctx, id, &tasks::Tasks::Stub::Pause); });
}

base::Status ContainerdEngine::Resume(const Context& ctx, const std::string& id) {
  return atEdge("runtime: resume " + id,
                [&] { return taskDo<tasks::ResumeTaskRequest>(*impl_, ctx, id, &tasks::Tasks::Stub::Resume); });
}


// ---------------------------------------------------------------- exec

namespace {

constexpr const char* kProcessTypeURL = "types.containerd.io/opencontainers/runtime-spec/1/Process";

// An exec process of a container's task. Waiting, killing, closing input
// and deleting use clean, which the caller's cancellation does not reach.
class taskExec : public execProc {
 public:
  taskExec(ContainerdEngine::Impl& im, std::string id, std::string exec, Context clean,
           std::shared_ptr<ContainerdEngine::Impl::TaskIO> io)
      : im_(im), id_(std::move(id)), exec_(std::move(exec)), clean_(std::move(clean)), io_(std::move(io)) {}

  ~taskExec() override { stopThreads(); }

  // The exit watcher, registered before the process starts.
  void watchExit() { waiter_ = std::make_unique<ExitWaiter>(im_.tasks.get(), id_, exec_); }

  // Copies the caller's input into the process until the input ends; then,
  // unless the caller gave up or the output is already complete, closes the
  // process's standard input so that it sees the end.
  void watchInput(const Context& ctx, Reader in) {
    input_ = std::thread([this, ctx, in = std::move(in)] {
      copyIn(in);
      io_->inWrite.Reset();
      if (stopping_.load() || ctx.Done() || io_->waitDone(nullptr, std::chrono::milliseconds(0))) return;
      tasks::CloseIORequest req;
      req.set_container_id(id_);
      req.set_exec_id(exec_);
      req.set_stdin(true);
      google::protobuf::Empty e;
      (void)im_.unary(clean_, im_.tasks.get(), &tasks::Tasks::Stub::CloseIO, req, &e);
    });
  }

  bool exited(const Context* ctx, std::optional<std::chrono::milliseconds> d, execExit* out) override {
    if (!waiter_->wait(ctx, d)) return false;
    out->code = waiter_->code();
    out->err = waiter_->error();
    return true;
  }

  base::Status kill() override {
    tasks::KillRequest req;
    req.set_container_id(id_);
    req.set_exec_id(exec_);
    req.set_signal(SIGKILL);
    google::protobuf::Empty e;
    return im_.unary(clean_, im_.tasks.get(), &tasks::Tasks::Stub::Kill, req, &e);
  }

  bool output(const Context* ctx, std::optional<std::chrono::milliseconds> d) override { return io_->waitDone(ctx, d); }

  base::Status release() override {
    std::vector<Err> errs;
    // Our ends of the streams go whether or not the output completed;
    // closing them cannot fail here.
    stopThreads();
    io_->close();
    if (Err e = deleteExec(im_, clean_, id_, exec_)) errs.push_back(e);
    waiter_.reset();
    if (Err j = Join(std::move(errs))) return j;
    return Ok();
  }

  static Err deleteExec(ContainerdEngine::Impl& im, const Context& clean, const std::string& id,
                        const std::string& exec) {
    tasks::DeleteProcessRequest req;
    req.set_container_id(id);
    req.set_exec_id(exec);
    tasks::DeleteResponse resp;
    base::Status st = im.unary(clean, im.tasks.get(), &tasks::Tasks::Stub::DeleteProcess, req, &resp);
    if (st || IsNotFound(st.error())) return {};
    return errf("runtime: remove exec in " + id, st.error());
  }

 private:
  void copyIn(const Reader& in) {
    char buf[32768];
    while (!stopping_.load()) {
      auto n = in(buf, sizeof buf);
      if (!n || *n == 0) return;
      size_t off = 0;
      while (off < *n) {
        if (stopping_.load()) return;
        pollfd p{io_->inWrite.Get(), POLLOUT, 0};
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        ssize_t w = ::write(io_->inWrite.Get(), buf + off, *n - off);
        if (w > 0) {
          off += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          return;
        }
      }
    }
  }

  // A caller's input that never ends keeps its copier here until it
  // returns: Stdin must end once the process is gone.
  void stopThreads() {
    stopping_.store(true);
    if (input_.joinable()) input_.join();
  }

  ContainerdEngine::Impl& im_;
  std::string id_;
  std::string exec_;
  Context clean_;
  std::shared_ptr<ContainerdEngine::Impl::TaskIO> io_;
  std::unique_ptr<ExitWaiter> waiter_;
  std::thread input_;
  std::atomic<bool> stopping_{false};
};

// Starts one exec process of id's task from the container's process
// description with args in place of its own.
Result<std::unique_ptr<execProc>> startTaskExec(ContainerdEngine::Impl& im, const Context& ctx,
                                                const std::string& id, json process, const Reader& in,
                                                const Writer& out, const Writer& err) {
  std::string exec = "exec-" + base::RandomHex(6);
  // Callers often pass one writer for both streams.
  auto mu = std::make_shared<std::mutex>();
  auto sink = [mu](const Writer& w) {
    return [mu, w](std::string_view b) {
      std::lock_guard l(*mu);
      w(b);
    };
  };
  auto made = ContainerdEngine::Impl::TaskIO::make(id + "-" + exec, sink(out), sink(err), static_cast<bool>(in));
  if (!made) return errf("runtime: exec in " + id, made.error());
  std::shared_ptr<ContainerdEngine::Impl::TaskIO> io = *made;
  tasks::ExecProcessRequest req;
  req.set_container_id(id);
  req.set_exec_id(exec);
  req.set_stdin(io->stdinPath);
  req.set_stdout(io->stdoutPath);
  req.set_stderr(io->stderrPath);
  req.set_terminal(false);
  req.mutable_spec()->set_type_url(kProcessTypeURL);
  req.mutable_spec()->set_value(process.dump());
  google::protobuf::Empty e;
  if (base::Status st = im.unary(ctx, im.tasks.get(), &tasks::Tasks::Stub::Exec, req, &e); !st) {
    io->close();
    return errf("runtime: exec in " + id, st.error());
  }
  Context clean = Context::WithoutCancel(ctx);
  auto p = std::make_unique<taskExec>(im, id, exec, clean, io);
  p->watchExit();
  tasks::StartRequest sreq;
  sreq.set_container_id(id);
  sreq.set_exec_id(exec);
  tasks::StartResponse sresp;
  base::Status started = im.unary(ctx, im.tasks.get(), &tasks::Tasks::Stub::Start, sreq, &sresp);
  if (!started && ctx.Done()) {
    // The caller gave up while the start was under way: the process may
    // run all the same, and then only the stop path ends it whole.
    tasks::GetRequest g;
    g.set_container_id(id);
    g.set_exec_id(exec);
    tasks::GetResponse gr;
    if (im.unary(clean, im.tasks.get(), &tasks::Tasks::Stub::Get, g, &gr) && gr.process().status() != ctypes::CREATED &&
        gr.process().status() != ctypes::UNKNOWN) {
      started = Ok();
    }
  }
  if (base::Status st = started; !st) {
    Err fail = errf("runtime: exec in " + id, st.error());
    Err del = taskExec::deleteExec(im, clean, id, exec);
    p.reset();
    io->close();
    return Join({fail, del});
  }
  // The shim holds its ends now: the output ends with the process.
  io->release();
  if (in) p->watchInput(ctx, in);
  return std::unique_ptr<execProc>(std::move(p));
}

}  // namespace

ExitResult ContainerdEngine::Exec(const Context& ctx, const std::string& id, const ::qv::runtime::Exec& e) {
  return atEdge("runtime: exec in " + id, [&] { return exec(ctx, id, e); });
}

ExitResult ContainerdEngine::exec(const Context& ctx, const std::string& id, const ::qv::runtime::Exec& e) {
  if (e.Args.empty()) return {-1, New("runtime: exec without a command")};
  Impl& im = *impl_;
  auto c = im.getContainer(ctx, id);
  if (!c) return {-1, gone(c.error())};
  auto m = c->labels().find("qv.managed");
  if (m == c->labels().end() || m->second != "1") {
    return {-1, New(fmt::format("runtime: {} is not managed by qvd", id))};
  }
  if (auto t = im.getTask(ctx, id); !t) return {-1, gone(t.error())};
  // Read again: the task we found belongs to the container as it is now.
  auto again = im.getContainer(ctx, id);
  if (!again) return {-1, gone(again.error())};
  json process;
  try {
    json spec = json::parse(again->spec().value());
    if (!spec.contains("process") || !spec["process"].is_object()) {
      return {-1, New(fmt::format("runtime: {} has no process", id))};
    }
    process = spec["process"];
  } catch (const std::exception& ex) {
    return {-1, New(fmt::format("runtime: {} spec: {}", id, ex.what()))};
  }
  std::vector<std::string> baseEnv;
  if (process.contains("env") && process["env"].is_array()) {
    for (const auto& v : process["env"]) {
      if (v.is_string()) baseEnv.push_back(v.get<std::string>());
    }
  }
  // The stop command runs with the same environment as the process.
  const std::vector<std::string> env = mergeEnv(baseEnv, e.Env);
  execStart start = [&im, &id, &process, &env](const Context& sctx, const std::vector<std::string>& args,
                                               const Reader& in, const Writer& out,
                                               const Writer& err) -> Result<std::unique_ptr<execProc>> {
    json p = process;
    p["args"] = args;
    p["terminal"] = false;
    p["env"] = env;
    return startTaskExec(im, sctx, id, std::move(p), in, out, err);
  };
  ExitResult r = runExec(ctx, start, e);
  if (r.Error) r.Code = -1;
  return r;
}

}  // namespace qv::runtime
