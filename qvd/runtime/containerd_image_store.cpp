// The engine's image store: a builder's image folder read into the build
// namespace, a built image copied from there into ours blob by blob (each
// recorded by its digest, read only when the store lacks it), the facts of
// an image, listing by prefix and removal.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "fmt/format.h"
#include "qvd/runtime/containerd_images.h"
#include "qvd/runtime/containerd_rpc.h"

namespace qv::runtime {

namespace {

namespace dtypes = containerd::types;
using nlohmann::json;

constexpr size_t kMaxDoc = 8 << 20;      // manifests, indexes, configs, index.json
constexpr size_t kChunk = 256 << 10;     // one content write

bool LowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "sha256:" and 64 lowercase hexadecimal digits.
bool PinnedDigest(std::string_view d) {
  return d.size() == 71 && d.starts_with("sha256:") && LowerHex(d.substr(7));
}

// The kinds of local service images: the catalogue's image keys and the two
// other database images.
bool ServiceKind(std::string_view k) {
  static const std::set<std::string_view> kinds = {"postgres", "redis", "postgrest", "auth",   "storage",  "imgproxy",
                                                   "realtime", "functions", "meta",  "studio", "postgis", "supabase"};
  return kinds.contains(k);
}

bool IsIndex(std::string_view mt) {
  return mt == "application/vnd.oci.image.index.v1+json" ||
         mt == "application/vnd.docker.distribution.manifest.list.v2+json";
}
bool IsManifest(std::string_view mt) {
  return mt == "application/vnd.oci.image.manifest.v1+json" ||
         mt == "application/vnd.docker.distribution.manifest.v2+json";
}

// Streams a blob of namespace ns to sink; the bytes seen.
Result<int64_t> ReadBlobTo(ContainerdEngine::Impl& im, const Context& ctx, std::string_view ns,
                           const std::string& digest, const std::function<Status(std::string_view)>& sink) {
  if (ctx.Done()) return ctx.Error();
  content::ReadContentRequest req;
  req.set_digest(digest);
  RpcCall call(ctx, "", ns);
  auto reader = im.content->Read(&call.cc(), req);
  content::ReadContentResponse resp;
  int64_t seen = 0;
  while (reader->Read(&resp)) {
    seen += static_cast<int64_t>(resp.data().size());
    if (Status st = sink(resp.data()); !st) {
      call.cc().TryCancel();
      (void)reader->Finish();
      return st.error();
    }
  }
  grpc::Status st = reader->Finish();
  if (!st.ok() && ctx.Done()) return ctx.Error();
  if (Err e = StatusErr(st)) return e;
  return seen;
}

Result<std::string> ReadDoc(ContainerdEngine::Impl& im, const Context& ctx, std::string_view ns,
                            const std::string& digest) {
  std::string data;
  QV_TRY(ReadBlobTo(im, ctx, ns, digest, [&](std::string_view p) -> Status {
    if (data.size() + p.size() > kMaxDoc) {
      return base::New(fmt::format("runtime: blob {} is larger than {} bytes", digest, kMaxDoc));
    }
    data.append(p);
    return base::Ok();
  }));
  return data;
}

bool HasContent(ContainerdEngine::Impl& im, const Context& ctx, std::string_view ns, const std::string& digest) {
  content::InfoRequest req;
  req.set_digest(digest);
  content::InfoResponse resp;
  return im.Unary(ctx, im.content.get(), &content::Content::Stub::Info, req, &resp, "", ns).has_value();
}

Result<Descriptor> DescriptorOf(const json& j, std::string_view what) {
  if (!j.is_object() || !j.contains("digest") || !j["digest"].is_string() || !j.contains("size") ||
      !j["size"].is_number_integer()) {
    return base::New(fmt::format("runtime: {} has a descriptor without digest or size", what));
  }
  Descriptor d;
  d.Digest = j["digest"].get<std::string>();
  d.Size = j["size"].get<int64_t>();
  if (j.contains("mediaType") && j["mediaType"].is_string()) d.MediaType = j["mediaType"].get<std::string>();
  if (!PinnedDigest(d.Digest) || d.Size < 0) return base::New(fmt::format("runtime: {} names a bad blob", what));
  return d;
}

// One blob of an image and the blobs it names, as the collector must see
// them: "containerd.io/gc.ref.content.*" labels.
struct Node {
  Descriptor desc;
  std::map<std::string, std::string> children;  // label → digest
};

// Every blob of the image rooted at root in namespace ns, parents before
// their children, each once. Entries of an index that are not in the
// store (other platforms) are left out.
Result<std::vector<Node>> Walk(ContainerdEngine::Impl& im, const Context& ctx, std::string_view ns,
                               const Descriptor& root) {
  std::vector<Node> out;
  std::set<std::string> seen;
  std::vector<Descriptor> todo = {root};
  while (!todo.empty()) {
    Descriptor d = todo.front();
    todo.erase(todo.begin());
    if (!seen.insert(d.Digest).second) continue;
    Node n{d, {}};
    if (IsIndex(d.MediaType) || IsManifest(d.MediaType)) {
      QV_ASSIGN(std::string text, ReadDoc(im, ctx, ns, d.Digest));
      json doc = json::parse(text, nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) return base::New(fmt::format("runtime: blob {} is not JSON", d.Digest));
      if (IsIndex(d.MediaType)) {
        if (!doc.contains("manifests") || !doc["manifests"].is_array()) {
          return base::New(fmt::format("runtime: index {} has no manifests", d.Digest));
        }
        int i = 0;
        for (const auto& m : doc["manifests"]) {
          QV_ASSIGN(Descriptor c, DescriptorOf(m, "index " + d.Digest));
          if (!HasContent(im, ctx, ns, c.Digest)) continue;
          n.children[fmt::format("containerd.io/gc.ref.content.m.{}", i++)] = c.Digest;
          todo.push_back(c);
        }
      } else {
        if (!doc.contains("config")) return base::New(fmt::format("runtime: manifest {} has no config", d.Digest));
        QV_ASSIGN(Descriptor cfg, DescriptorOf(doc["config"], "manifest " + d.Digest));
        n.children["containerd.io/gc.ref.content.config"] = cfg.Digest;
        todo.push_back(cfg);
        if (doc.contains("layers") && doc["layers"].is_array()) {
          int i = 0;
          for (const auto& l : doc["layers"]) {
            QV_ASSIGN(Descriptor ld, DescriptorOf(l, "manifest " + d.Digest));
            n.children[fmt::format("containerd.io/gc.ref.content.l.{}", i++)] = ld.Digest;
            todo.push_back(ld);
          }
        }
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

Result<images::Image> GetImage(ContainerdEngine::Impl& im, const Context& ctx, std::string_view ns,
                               const std::string& name) {
  images::GetImageRequest req;
  req.set_name(name);
  images::GetImageResponse resp;
  QV_TRY(im.Unary(ctx, im.images.get(), &images::Images::Stub::Get, req, &resp, "", ns));
  return resp.image();
}

Descriptor FromProto(const dtypes::Descriptor& d) { return Descriptor{d.media_type(), d.digest(), d.size()}; }

// read gives up to n bytes of the blob from offset on; 0 past its end.
using BlobRead = std::function<Result<size_t>(int64_t offset, char* out, size_t n)>;

// Writes one blob into our namespace under lease; content that is there
// already (in any namespace, containerd shares it) is only recorded.
Status WriteBlob(ContainerdEngine::Impl& im, const Context& ctx, const std::string& lease, const std::string& digest,
                 int64_t size, const BlobRead& read, std::string_view ns = paths.Namespace) {
  RpcCall call(ctx, lease, ns);
  auto stream = im.content->Write(&call.cc());
  content::WriteContentRequest req;
  req.set_action(content::STAT);
  req.set_ref("qv-import-" + base::RandomHex(6) + "-" + digest.substr(7, 16));
  req.set_total(size);
  req.set_expected(digest);
  content::WriteContentResponse resp;
  auto finish = [&]() -> Status {
    stream->WritesDone();
    // containerd sends the last status once more when the stream ends; a
    // message left unread would keep Finish waiting.
    while (stream->Read(&resp)) {
    }
    grpc::Status st = stream->Finish();
    if (!st.ok() && st.error_code() == grpc::StatusCode::ALREADY_EXISTS) return base::Ok();
    if (!st.ok() && ctx.Done()) return ctx.Error();
    if (Err e = StatusErr(st)) return base::Wrap(e, "runtime: write blob " + digest);
    return base::Ok();
  };
  if (!stream->Write(req) || !stream->Read(&resp)) return finish();
  int64_t offset = resp.offset();
  std::string buf(kChunk, '\0');
  // What the store has already (all of it, when another namespace holds
  // the blob) is neither read nor sent.
  while (offset < size) {
    QV_ASSIGN(size_t got, read(offset, buf.data(), static_cast<size_t>(std::min<int64_t>(size - offset, kChunk))));
    if (got == 0) return base::New("runtime: blob " + digest + " ends before its size");
    content::WriteContentRequest w;
    w.set_action(content::WRITE);
    w.set_ref(req.ref());
    w.set_offset(offset);
    w.set_data(buf.data(), got);
    if (!stream->Write(w) || !stream->Read(&resp)) return finish();
    offset += static_cast<int64_t>(got);
  }
  content::WriteContentRequest c;
  c.set_action(content::COMMIT);
  c.set_ref(req.ref());
  c.set_total(size);
  c.set_expected(digest);
  c.set_offset(offset);
  if (stream->Write(c)) (void)stream->Read(&resp);
  return finish();
}

// The labels that keep an imported image's blobs from the collector.
Status LabelChildren(ContainerdEngine::Impl& im, const Context& ctx, const std::string& lease, const Node& n,
                     std::string_view ns = paths.Namespace) {
  if (n.children.empty()) return base::Ok();
  content::UpdateRequest req;
  req.mutable_info()->set_digest(n.desc.Digest);
  for (const auto& [k, v] : n.children) {
    (*req.mutable_info()->mutable_labels())[k] = v;
    req.mutable_update_mask()->add_paths("labels." + k);
  }
  content::UpdateResponse resp;
  return im.Unary(ctx, im.content.get(), &content::Content::Stub::Update, req, &resp, lease, ns);
}

// Writes an image record; one that is there gets the new target.
Status PutImage(ContainerdEngine::Impl& im, const Context& ctx, const std::string& name, const dtypes::Descriptor& target,
                const std::string& lease = "", std::string_view ns = paths.Namespace) {
  images::UpdateImageRequest u;
  u.mutable_image()->set_name(name);
  *u.mutable_image()->mutable_target() = target;
  images::UpdateImageResponse ur;
  Status st = im.Unary(ctx, im.images.get(), &images::Images::Stub::Update, u, &ur, lease, ns);
  if (st || !IsNotFound(st.error())) return st;
  images::CreateImageRequest c;
  c.mutable_image()->set_name(name);
  *c.mutable_image()->mutable_target() = target;
  images::CreateImageResponse cr;
  return im.Unary(ctx, im.images.get(), &images::Images::Stub::Create, c, &cr, lease, ns);
}

Status DeleteImage(ContainerdEngine::Impl& im, const Context& ctx, std::string_view ns, const std::string& name) {
  images::DeleteImageRequest req;
  req.set_name(name);
  google::protobuf::Empty e;
  Status st = im.Unary(ctx, im.images.get(), &images::Images::Stub::Delete, req, &e, "", ns);
  if (st || IsNotFound(st.error())) return base::Ok();
  return base::Wrap(st.error(), "runtime: remove image " + name);
}

// The blob of namespace ns as WriteBlob asks for it, so a blob the store
// holds already is never read at all.
BlobRead ReadFrom(ContainerdEngine::Impl& im, const Context& ctx, std::string ns, std::string digest) {
  return [&im, &ctx, ns = std::move(ns), digest = std::move(digest)](int64_t offset, char* out,
                                                                    size_t n) -> Result<size_t> {
    if (ctx.Done()) return ctx.Error();
    content::ReadContentRequest req;
    req.set_digest(digest);
    req.set_offset(offset);
    req.set_size(static_cast<int64_t>(n));
    RpcCall call(ctx, "", ns);
    auto reader = im.content->Read(&call.cc(), req);
    content::ReadContentResponse resp;
    size_t got = 0;
    while (reader->Read(&resp)) {
      size_t k = std::min(resp.data().size(), n - got);
      std::memcpy(out + got, resp.data().data(), k);
      got += k;
    }
    grpc::Status st = reader->Finish();
    if (!st.ok() && ctx.Done()) return ctx.Error();
    if (Err e = StatusErr(st)) return e;
    return got;
  };
}

}  // namespace

std::optional<std::string> KeptImageDigest(std::string_view ref) {
  std::string_view prefix = kLocalImagePrefix;
  if (!ref.starts_with(prefix)) return std::nullopt;
  std::string_view rest = ref.substr(prefix.size());
  size_t at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digest = rest.substr(at + 1);
  if (!PinnedDigest(digest)) return std::nullopt;
  std::string_view head = rest.substr(0, at);
  if (head.starts_with("/app/")) {
    std::string_view p = head.substr(5);
    bool ok = p.size() >= 6 && p.size() <= 32 &&
              std::all_of(p.begin(), p.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
    if (ok) return std::string(digest);
    return std::nullopt;
  }
  if (head.starts_with("/service/")) {
    std::string_view k = head.substr(9);
    bool shape = k.size() >= 2 && k.size() <= 16 && k[0] >= 'a' && k[0] <= 'z' &&
                 std::all_of(k.begin(), k.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
    if (shape && ServiceKind(k)) return std::string(digest);
  }
  return std::nullopt;
}

Result<CopiedImage> ContainerdEngine::CopyImage(const Context& ctx, const std::string& from_ns,
                                                const std::string& from, const std::string& to) {
  return AtEdge("runtime: copy image " + from, [&]() -> Result<CopiedImage> {
    auto want = KeptImageDigest(to);
    if (!want) return base::New(fmt::format("runtime: bad image name {}", base::Quote(to)));
    auto src = GetImage(*impl_, ctx, from_ns, from);
    if (!src) return base::Wrap(src.error(), "runtime: image " + from);
    if (src->target().digest() != *want) {
      return base::New(fmt::format("runtime: image {} is {}, not {}", from, src->target().digest(), *want));
    }
    auto before = GetImage(*impl_, ctx, paths.Namespace, to);
    const bool had = before || !IsNotFound(before.error());

    // containerd keeps one copy of each blob for every namespace: each is
    // recorded in ours by its digest, and only what the store lacks is
    // read from the source's.
    auto lease = impl_->NewLease(ctx, "qv-import-", paths.Namespace);
    if (!lease) return base::Wrap(lease.error(), "runtime: copy image " + from);
    base::Status copied = [&]() -> base::Status {
      QV_ASSIGN(std::vector<Node> nodes, Walk(*impl_, ctx, from_ns, FromProto(src->target())));
      for (const Node& n : nodes) {
        // A blob the source lost fails the copy even when ours has it:
        // the source is not the image it says it is.
        content::InfoRequest req;
        req.set_digest(n.desc.Digest);
        content::InfoResponse resp;
        QV_TRY(impl_->Unary(ctx, impl_->content.get(), &content::Content::Stub::Info, req, &resp, "", from_ns));
        QV_TRY(WriteBlob(*impl_, ctx, *lease, n.desc.Digest, n.desc.Size,
                         ReadFrom(*impl_, ctx, from_ns, n.desc.Digest)));
      }
      for (const Node& n : nodes) QV_TRY(LabelChildren(*impl_, ctx, *lease, n));
      return PutImage(*impl_, ctx, to, src->target(), *lease);
    }();
    // A failed copy's blobs are held by the lease alone: collected before
    // it answers, so none of them stays behind.
    impl_->DropLease(ctx, *lease, /*collect=*/!copied);
    if (!copied) return base::Wrap(copied.error(), "runtime: copy image " + from);
    auto facts = ImageInfo(ctx, to);
    if (!facts) {
      // Our namespace as it was, but for a to that was there before.
      if (had) return facts.error();
      return base::Join({facts.error(), [&]() -> Err {
                           base::Status st = DeleteImage(*impl_, ctx, paths.Namespace, to);
                           return st ? Err() : st.error();
                         }()});
    }
    CopiedImage out{*facts, {}};
    if (base::Status st = RemoveImage(ctx, from_ns, from); !st) out.SourceLeft = st.error();
    return out;
  });
}

Result<ImageFacts> ContainerdEngine::ImageInfo(const Context& ctx, const std::string& ref) {
  return AtEdge("runtime: image " + ref, [&]() -> Result<ImageFacts> {
    QV_ASSIGN(auto img, PrepareImage(*impl_, ctx, ref));
    ImageFacts out;
    {
      auto text = ReadDoc(*impl_, ctx, paths.Namespace, img.config_digest);
      if (!text) return base::Wrap(text.error(), fmt::format("runtime: image {} config", ref));
      json cfg = json::parse(*text, nullptr, false);
      if (cfg.is_discarded() || !cfg.is_object()) {
        return base::Wrap(base::New("not a JSON object"), fmt::format("runtime: image {} config", ref));
      }
      if (cfg.contains("config") && cfg["config"].is_object() && cfg["config"].contains("ExposedPorts") &&
          cfg["config"]["ExposedPorts"].is_object()) {
        for (const auto& [port, v] : cfg["config"]["ExposedPorts"].items()) out.Exposed.push_back(port);
      }
    }
    auto size = [&]() -> Result<int64_t> {
      QV_ASSIGN(images::Image rec, GetImage(*impl_, ctx, paths.Namespace, ref));
      QV_ASSIGN(std::vector<Node> nodes, Walk(*impl_, ctx, paths.Namespace, FromProto(rec.target())));
      int64_t total = 0;
      for (const Node& n : nodes) total += n.desc.Size;
      for (const std::string& key : img.chain) {
        snaps::UsageRequest req;
        req.set_snapshotter(kSnapshotter);
        req.set_key(key);
        snaps::UsageResponse resp;
        QV_TRY(impl_->Unary(ctx, impl_->snapshots.get(), &snaps::Snapshots::Stub::Usage, req, &resp));
        total += resp.size();
      }
      return total;
    }();
    if (!size) return base::Wrap(size.error(), fmt::format("runtime: image {} size", ref));
    out.Size = *size;
    return out;
  });
}

Result<std::vector<std::string>> ContainerdEngine::ListImages(const Context& ctx, const std::string& ns,
                                                              const std::string& prefix) {
  return AtEdge("runtime: list images", [&]() -> Result<std::vector<std::string>> {
    images::ListImagesRequest req;
    images::ListImagesResponse resp;
    QV_TRY(impl_->Unary(ctx, impl_->images.get(), &images::Images::Stub::List, req, &resp, "", ns));
    std::vector<std::string> out;
    for (const auto& img : resp.images()) {
      if (img.name().starts_with(prefix)) out.push_back(img.name());
    }
    return out;
  });
}

base::Status ContainerdEngine::RemoveImage(const Context& ctx, const std::string& ns, const std::string& ref) {
  return AtEdge("runtime: remove image " + ref, [&] { return DeleteImage(*impl_, ctx, ns, ref); });
}

}  // namespace qv::runtime

namespace qv::runtime {

Result<std::string> ImageStore::ImportDir(const Context&, const std::string&, const std::string& path,
                                              const std::string&) {
  return base::New("runtime: this engine can't import " + path);
}

int64_t ImageStore::BlobSize(const Context&, const std::string&) { return -1; }

Status ImageStore::PullImage(const Context&, const std::string& ref) {
  return base::New("runtime: this engine can't pull " + ref);
}

int64_t ContainerdEngine::BlobSize(const Context& ctx, const std::string& digest) {
  if (!PinnedDigest(digest)) return -1;
  // containerd keeps content per namespace over one store: a blob that
  // either of ours holds is one an import's write finds there already.
  for (std::string_view ns : {kBuildkitNamespace, std::string_view(paths.Namespace)}) {
    content::InfoRequest req;
    req.set_digest(digest);
    content::InfoResponse resp;
    if (impl_->Unary(ctx, impl_->content.get(), &content::Content::Stub::Info, req, &resp, "", ns).has_value())
      return resp.info().size();
  }
  return -1;
}

Result<std::string> ContainerdEngine::ImportDir(const Context& ctx, const std::string& ns, const std::string& dir,
                                                const std::string& name) {
  return AtEdge("runtime: import " + dir, [&]() -> Result<std::string> {
    QV_ASSIGN(std::string text, base::ReadFile(dir + "/manifest.json", kMaxDoc));
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("mediaType") || !doc["mediaType"].is_string() ||
        !IsManifest(doc["mediaType"].get<std::string>())) {
      return base::New("runtime: " + dir + "/manifest.json is not an image manifest");
    }
    if (!doc.contains("config") || !doc.contains("layers") || !doc["layers"].is_array())
      return base::New("runtime: " + dir + "/manifest.json has no config or layers");
    std::vector<Descriptor> blobs;
    QV_ASSIGN(Descriptor cfg, DescriptorOf(doc["config"], dir + "/manifest.json"));
    blobs.push_back(cfg);
    for (const auto& l : doc["layers"]) {
      QV_ASSIGN(Descriptor d, DescriptorOf(l, dir + "/manifest.json"));
      blobs.push_back(d);
    }
    const Descriptor root{doc["mediaType"].get<std::string>(), Sha256(text), static_cast<int64_t>(text.size())};

    QV_ASSIGN(std::string lease, impl_->NewLease(ctx, "qv-import-", ns));
    auto r = [&]() -> Result<std::string> {
      for (const Descriptor& b : blobs) {
        // The bases' layers and the unchanged steps' are in the store from
        // the last build (of any namespace): their files are never opened.
        const std::string path = dir + "/" + b.Digest.substr(7);
        base::Fd fd;
        QV_TRY(WriteBlob(*impl_, ctx, lease, b.Digest, b.Size, [&](int64_t offset, char* out, size_t n) -> Result<size_t> {
          if (!fd.Valid()) {
            fd = base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (!fd.Valid()) return base::SysErr("runtime: open " + path, errno);
          }
          for (;;) {
            ssize_t got = ::pread(fd.Get(), out, n, offset);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return base::SysErr("runtime: read " + path, errno);
            return static_cast<size_t>(got);
          }
        }, ns));
      }
      QV_TRY(WriteBlob(*impl_, ctx, lease, root.Digest, root.Size, [&](int64_t offset, char* out, size_t n) -> Result<size_t> {
        const size_t at = std::min(static_cast<size_t>(offset), text.size());
        const size_t k = std::min(n, text.size() - at);
        std::memcpy(out, text.data() + at, k);
        return k;
      }, ns));
      QV_ASSIGN(std::vector<Node> nodes, Walk(*impl_, ctx, ns, root));
      for (const Node& n : nodes) QV_TRY(LabelChildren(*impl_, ctx, lease, n, ns));
      dtypes::Descriptor target;
      target.set_media_type(root.MediaType);
      target.set_digest(root.Digest);
      target.set_size(root.Size);
      QV_TRY(PutImage(*impl_, ctx, name, target, lease, ns));
      return root.Digest;
    }();
    // A failed import's blobs are held by the lease alone: collected before
    // it answers, so none of them stays behind.
    impl_->DropLease(ctx, lease, /*collect=*/!r, ns);
    return r;
  });
}

}  // namespace qv::runtime
