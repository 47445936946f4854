// Images: their manifest and configuration read from containerd's content
// store (through image.h's readers), their layers applied into committed
// snapshots under a lease, and Pull: an image that is not here is pulled
// through the registry client into a scratch layout and imported.
#include "qvd/runtime/containerd_images.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "base/random.h"
#include "fmt/format.h"
#include "qvd/registry/reference.h"

namespace qv::runtime {

// The result is in the form containerd uses for digests: "sha256:" and 64 lowercase hexadecimal
// digits, 71 characters in all. It must match digests and snapshot names byte for byte, so each
// byte takes two digits (0x0a gives "0a", not "a"). ImportDir names its manifest by it and
// Describe builds the chain ids from it.
std::string Sha256(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex = "sha256:";
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

namespace {

constexpr size_t kMaxBlob = 8 << 20;  // manifests and configs, never layers

// Collects the streamed pieces into one string. The size is checked after each piece is added, so
// memory can pass kMaxBlob by one piece at most before the read is given up.
Result<std::string> ReadBlob(ContainerdEngine::Impl& im, const Context& ctx, const std::string& digest) {
  if (ctx.Done()) return ctx.Error();
  content::ReadContentRequest req;
  req.set_digest(digest);
  RpcCall call(ctx);
  auto reader = im.content->Read(&call.cc(), req);
  content::ReadContentResponse resp;
  std::string data;
  while (reader->Read(&resp)) {
    data += resp.data();
    if (data.size() > kMaxBlob) {
      // Messages are still on their way here. Cancelling first lets Finish return without the rest
      // of the blob being read.
      call.cc().TryCancel();
      reader->Finish();
      return base::New(fmt::format("runtime: blob {} is larger than {} bytes", digest, kMaxBlob));
    }
  }
  if (Err e = StatusErr(reader->Finish())) return e;
  return data;
}


// Reads the image's manifest (choosing this computer's from an index) and
// its configuration.
Result<ImageInfo> Describe(ContainerdEngine::Impl& im, const Context& ctx, const images::Image& img) {
  // Follows the image's target down to a platform manifest and pairs its layers with the diff ids
  // of the configuration. The result is what UnpackLayers works from: layers, diff_ids and chain
  // have the same length and share one index.
  ImageInfo info;
  info.name = img.name();
  std::string media_type = img.target().media_type();
  std::string digest = img.target().digest();
  // Each turn reads one document, and an index only moves the search on to its chosen entry. An
  // image whose target is an index takes two turns, index then manifest; three nested indexes
  // above a manifest are the most that fit. The bound also ends a chain of indexes that never
  // reaches a manifest.
  for (int depth = 0; depth < 4; ++depth) {
    QV_ASSIGN(std::string blob, ReadBlob(im, ctx, digest));
    QV_ASSIGN(ManifestDoc doc, ParseManifest(blob, info.name, media_type));
    if (doc.Next) {
      media_type = doc.Next->MediaType;
      digest = doc.Next->Digest;
      continue;
    }
    info.config_digest = doc.Config.Digest;
    info.layers = std::move(doc.Layers);
    QV_ASSIGN(std::string config_text, ReadBlob(im, ctx, info.config_digest));
    QV_ASSIGN(ImageConfigDoc cfg, ParseImageConfig(config_text, info.name));
    info.diff_ids = std::move(cfg.DiffIDs);
    // Layers and diff ids are matched by position alone, so unequal counts would leave a layer
    // without the digest it is checked against.
    if (info.diff_ids.size() != info.layers.size()) {
      return base::New(fmt::format("runtime: image {}: {} layers but {} diff ids", info.name, info.layers.size(),
                                   info.diff_ids.size()));
    }
    info.config = std::move(cfg.Config);
    // A chain id names a layer together with everything below it. For diff ids A, B, C the chain
    // is A, then Sha256("A B"), then the hash of that second id, a space and C. Images that share
    // their lower layers therefore get the same ids for them and share the snapshots, while the
    // same layer on another base gets a different id.
    for (size_t i = 0; i < info.diff_ids.size(); ++i) {
      info.chain.push_back(i == 0 ? info.diff_ids[0] : Sha256(info.chain[i - 1] + " " + info.diff_ids[i]));
    }
    return info;
  }
  return base::New(fmt::format("runtime: image {}: index nested too deep", info.name));
}

// Any failed call counts as "not there", not just a missing snapshot. The cost is an unneeded
// unpack attempt: a lasting error comes up again in the calls that follow, and a snapshot that did
// exist is found at the commit.
bool SnapshotExists(ContainerdEngine::Impl& im, const Context& ctx, const std::string& key) {
  snaps::StatSnapshotRequest req;
  req.set_snapshotter(kSnapshotter);
  req.set_key(key);
  snaps::StatSnapshotResponse resp;
  return im.Unary(ctx, im.snapshots.get(), &snaps::Snapshots::Stub::Stat, req, &resp).has_value();
}

// Applies every layer that has no committed snapshot yet.
base::Status UnpackLayers(ContainerdEngine::Impl& im, const Context& ctx, const ImageInfo& img,
                          const std::string& lease) {
  // Goes from the bottom layer up, because a snapshot can only be prepared on a parent that is
  // already committed. When layer i starts, chain[i - 1] exists, either found or just made.
  for (size_t i = 0; i < img.layers.size(); ++i) {
    if (SnapshotExists(im, ctx, img.chain[i])) continue;
    // The working key is random, so two unpackings of the same layer don't meet until the commit,
    // where both want the name chain[i].
    std::string key = "extract-" + base::RandomHex(6) + "-" + img.chain[i];
    snaps::PrepareSnapshotRequest preq;
    preq.set_snapshotter(kSnapshotter);
    preq.set_key(key);
    if (i > 0) preq.set_parent(img.chain[i - 1]);
    snaps::PrepareSnapshotResponse presp;
    QV_TRY(im.Unary(ctx, im.snapshots.get(), &snaps::Snapshots::Stub::Prepare, preq, &presp, lease));
    // The clean-up must also run when ctx was cancelled, which may be the very reason the layer
    // failed, so its call leaves the cancellation behind. Its own result is dropped, and the
    // caller returns the first error.
    auto remove_key = [&] {
      snaps::RemoveSnapshotRequest r;
      r.set_snapshotter(kSnapshotter);
      r.set_key(key);
      google::protobuf::Empty e;
      (void)im.Unary(Context::WithoutCancel(ctx), im.snapshots.get(), &snaps::Snapshots::Stub::Remove, r, &e, lease);
    };
    diffs::ApplyRequest areq;
    const Descriptor& l = img.layers[i];
    areq.mutable_diff()->set_media_type(l.MediaType);
    areq.mutable_diff()->set_digest(l.Digest);
    areq.mutable_diff()->set_size(l.Size);
    for (const auto& m : presp.mounts()) *areq.add_mounts() = m;
    diffs::ApplyResponse aresp;
    if (base::Status st = im.Unary(ctx, im.diff.get(), &diffs::Diff::Stub::Apply, areq, &aresp, lease); !st) {
      remove_key();
      return st;
    }
    // The applied digest is that of the unpacked layer, while l.Digest is that of the blob as
    // stored, often compressed. The check comes before the commit because chain[i] was computed
    // from the diff id: other content under that name would be reused by every image that shares
    // the chain.
    if (aresp.applied().digest() != img.diff_ids[i]) {
      remove_key();
      return base::New(fmt::format("runtime: image {}: layer {} unpacked to {}, its config says {}", img.name,
                                   l.Digest, aresp.applied().digest(), img.diff_ids[i]));
    }
    snaps::CommitSnapshotRequest creq;
    creq.set_snapshotter(kSnapshotter);
    creq.set_name(img.chain[i]);
    creq.set_key(key);
    google::protobuf::Empty e;
    base::Status st = im.Unary(ctx, im.snapshots.get(), &snaps::Snapshots::Stub::Commit, creq, &e, lease);
    // After a lost race the loop goes on. The other side's snapshot has the same chain id and
    // serves as the parent of the next layer, so only our working copy is removed.
    if (!st) {
      remove_key();
      // Someone else unpacked the same layer meanwhile.
      if (!IsAlreadyExists(st.error())) return st;
    }
  }
  return base::Ok();
}

// The layers are applied under a lease, so that the collector leaves the
// half-made snapshots alone.
base::Status Unpack(ContainerdEngine::Impl& im, const Context& ctx, const ImageInfo& img) {
  // Needs a chain that isn't empty, since the label below takes its last entry; PrepareImage turns
  // away images without layers first.
  QV_ASSIGN(std::string lease, im.NewLease(ctx, "qv-unpack-"));
  base::Status st = UnpackLayers(im, ctx, img, lease);
  if (st) {
    // The image's config holds the top snapshot, so the collector keeps
    // the whole chain once the lease is gone.
    content::UpdateRequest ureq;
    // The config is reached from the image record through the manifest's labels, so the snapshot
    // lives as long as the image does.
    ureq.mutable_info()->set_digest(img.config_digest);
    std::string key = std::string("containerd.io/gc.ref.snapshot.") + kSnapshotter;
    (*ureq.mutable_info()->mutable_labels())[key] = img.chain.back();
    // The mask limits the update to this one label; other labels on the config blob stay as they
    // are.
    ureq.mutable_update_mask()->add_paths("labels." + key);
    content::UpdateResponse uresp;
    st = im.Unary(ctx, im.content.get(), &content::Content::Stub::Update, ureq, &uresp, lease);
  }
  // Dropped on success and failure alike, but after the label is set: between the two the
  // snapshots would have nothing to hold them.
  im.DropLease(ctx, lease);
  return st;
}

constexpr size_t kChunk = 1 << 20;
constexpr int64_t kMaxDoc = 8 << 20;

// One blob of the layout copied into containerd's content store, with the
// labels that keep what it names from the collector.
base::Status WriteContent(ContainerdEngine::Impl& im, const Context& ctx, const registry::Store& store,
                          const registry::Descriptor& d, const std::map<std::string, std::string>& labels,
                          const std::string& lease) {
  content::InfoRequest ireq;
  ireq.set_digest(d.digest);
  content::InfoResponse iresp;
  base::Status have = im.Unary(ctx, im.content.get(), &content::Content::Stub::Info, ireq, &iresp, lease);
  // The blob's bytes needn't be sent again, but it may have come without these labels, so they are
  // still added to it.
  if (have) {
    if (labels.empty()) return base::Ok();
    content::UpdateRequest ureq;
    ureq.mutable_info()->set_digest(d.digest);
    for (const auto& [k, v] : labels) {
      (*ureq.mutable_info()->mutable_labels())[k] = v;
      ureq.mutable_update_mask()->add_paths("labels." + k);
    }
    content::UpdateResponse uresp;
    return im.Unary(ctx, im.content.get(), &content::Content::Stub::Update, ureq, &uresp, lease);
  }
  if (!IsNotFound(have.error())) return have;
  base::Fd fd(::open(store.BlobPath(d.digest).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::New(fmt::format("runtime: open pulled blob {}: {}", d.digest, std::strerror(errno)));
  RpcCall call(ctx, lease);
  auto stream = im.content->Write(&call.cc());
  std::string buf(kChunk, '\0');
  int64_t offset = 0;
  content::WriteContentResponse resp;
  std::string ref = "qv-pull-" + d.digest;
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::New(fmt::format("runtime: read pulled blob {}: {}", d.digest, std::strerror(errno)));
    // The last piece travels in the commit message itself. A blob of 2.5 MiB goes as a write at 0,
    // a write at 1 MiB and a commit at 2 MiB carrying the remaining half. An empty blob is a
    // single commit without data, and a file that ends early also leads to a commit, where the
    // expected size and digest are checked.
    bool last = offset + n >= d.size || n == 0;
    content::WriteContentRequest req;
    req.set_action(last ? content::COMMIT : content::WRITE);
    req.set_ref(ref);
    req.set_total(d.size);
    req.set_expected(d.digest);
    req.set_offset(offset);
    req.set_data(buf.data(), static_cast<size_t>(n));
    // Labels go in with the commit, so the blob is never in the store without the references to
    // its children.
    if (last) {
      for (const auto& [k, v] : labels) (*req.mutable_labels())[k] = v;
    }
    // A failed write or read only says that the stream is over; the reason comes from Finish
    // below.
    if (!stream->Write(req) || !stream->Read(&resp)) break;
    offset += n;
    if (last) break;
  }
  stream->WritesDone();
  // containerd answers a commit twice; every answer must be read before
  // the stream can finish.
  while (stream->Read(&resp)) {
  }
  grpc::Status st = stream->Finish();
  if (!st.ok()) {
    if (ctx.Done()) return ctx.Error();
    Err e = StatusErr(st);
    // Someone else wrote the same blob meanwhile.
    if (IsAlreadyExists(e)) return base::Ok();
    return base::Wrap(e, "runtime: import " + d.digest);
  }
  return base::Ok();
}

// The pulled image (the top descriptor, the platform manifest, its
// configuration and layers) written into containerd's store and named ref.
base::Status Import(ContainerdEngine::Impl& im, const Context& ctx, const registry::Store& store,
                    const registry::Pulled& p, const std::string& ref) {
  // Blobs are written children first: configuration and layers, then the manifest whose labels
  // name them, then the index if there is one, and the image record last. The record therefore
  // never points at an image that is only partly stored.
  QV_ASSIGN(std::string mtext, store.Read(p.manifest.digest, kMaxDoc));
  auto m = nlohmann::json::parse(mtext, nullptr, false);
  // Text that isn't JSON parses to a discarded value, which is not an object, so it is refused
  // here too.
  if (!m.is_object() || !m.contains("config") || !m.contains("layers") || !m["layers"].is_array()) {
    return base::New("runtime: pulled manifest of " + ref + " names no configuration and layers");
  }
  auto desc = [](const nlohmann::json& j) {
    registry::Descriptor d;
    d.media_type = j.value("mediaType", "");
    d.digest = j.value("digest", "");
    d.size = j.value("size", int64_t{0});
    return d;
  };
  QV_ASSIGN(std::string lease, im.NewLease(ctx, "qv-pull-"));
  // Wrapped in a lambda so that each early return of QV_TRY still reaches DropLease.
  auto run = [&]() -> base::Status {
    std::map<std::string, std::string> mlabels;
    registry::Descriptor config = desc(m["config"]);
    mlabels["containerd.io/gc.ref.content.config"] = config.digest;
    QV_TRY(WriteContent(im, ctx, store, config, {}, lease));
    for (size_t i = 0; i < m["layers"].size(); ++i) {
      registry::Descriptor l = desc(m["layers"][i]);
      mlabels[fmt::format("containerd.io/gc.ref.content.l.{}", i)] = l.digest;
      QV_TRY(WriteContent(im, ctx, store, l, {}, lease));
    }
    QV_TRY(WriteContent(im, ctx, store, p.manifest, mlabels, lease));
    // The two differ when ref named an index. Only the chosen platform's manifest was pulled, so
    // the index gets a single child label; its other entries are not in the store.
    if (p.top.digest != p.manifest.digest) {
      QV_TRY(WriteContent(im, ctx, store, p.top, {{"containerd.io/gc.ref.content.m.0", p.manifest.digest}}, lease));
    }
    images::CreateImageRequest creq;
    creq.mutable_image()->set_name(ref);
    creq.mutable_image()->mutable_target()->set_media_type(p.top.media_type);
    creq.mutable_image()->mutable_target()->set_digest(p.top.digest);
    creq.mutable_image()->mutable_target()->set_size(p.top.size);
    images::CreateImageResponse cresp;
    base::Status st = im.Unary(ctx, im.images.get(), &images::Images::Stub::Create, creq, &cresp, lease);
    // A record that is already there counts as success and keeps its target.
    if (!st && IsAlreadyExists(st.error())) return base::Ok();
    return st;
  };
  base::Status st = run();
  im.DropLease(ctx, lease);
  return st;
}

// Pulls ref into a scratch layout and imports it; the layout goes.
base::Status PullAndImport(ContainerdEngine::Impl& im, const Context& ctx, const std::string& ref) {
  if (!im.pulls) {
    return base::New("no registry is set up for pulls; import the image first");
  }
  // The folders above the scratch may be made here first (the builds'
  // folder, when a pull comes before any build): others pass through them
  // to their own work, as the builder makes them; the scratch is root's.
  if (const size_t slash = im.pulls->dir.find_last_of('/'); slash != std::string::npos && slash > 0)
    QV_TRY(base::MkdirAll(im.pulls->dir.substr(0, slash), 0711));
  QV_TRY(base::MkdirAll(im.pulls->dir, 0700));
  // mkdtemp replaces the X's in place, so from here on tmpl is the path of the new folder, and
  // that is what drop removes.
  std::string tmpl = im.pulls->dir + "/pull-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return base::New(fmt::format("runtime: pull folder: {}", std::strerror(errno)));
  auto drop = [&] { (void)base::RemoveTree(tmpl); };
  auto store = registry::Store::Open(tmpl);
  if (!store) {
    drop();
    return store.error();
  }
  registry::Client client(im.pulls->registry);
  auto pulled = client.Pull(ctx, ref, *store);
  // Import reads the blobs from the scratch files, so the folder can go only after it has
  // returned.
  base::Status st = pulled ? Import(im, ctx, *store, *pulled, ref) : base::Status(pulled.error());
  drop();
  return st;
}

}  // namespace

// Returns with the image's record, its blobs and its top snapshot in place: looks the name up,
// pulls it if it is missing and may be pulled, reads its documents, then unpacks what isn't
// unpacked yet. Pull and ContainerdEngine::ImageInfo both go through here, so asking for an
// image's facts can also pull and unpack it.
Result<ImageInfo> PrepareImage(ContainerdEngine::Impl& im, const Context& ctx, const std::string& ref) {
  images::GetImageRequest req;
  req.set_name(ref);
  images::GetImageResponse resp;
  base::Status st = im.Unary(ctx, im.images.get(), &images::Images::Stub::Get, req, &resp);
  if (!st) {
    Err e = st.error();
    if (!IsNotFound(e)) return base::Wrap(e, "runtime: image " + ref);
    std::string local(kLocalImagePrefix);
    // Names of local images have no registry behind them. They get ErrImageMissing, so a caller
    // can tell a missing local image from a failed pull.
    if (ref.starts_with(local + "/app/") || ref.starts_with(local + "/service/")) {
      return base::WrapWith(ErrImageMissing, ErrImageMissing.Message() + ": " + ref);
    }
    // Only an image pinned by its digest is ever pulled: a tag could name
    // anything tomorrow.
    auto parsed = registry::ParseReference(ref);
    if (!parsed || parsed->digest.empty()) {
      return base::New("runtime: image " + base::Quote(ref) + " is not pinned by digest");
    }
    // One gate per ref: callers that want the same image wait for one pull, while different images
    // are pulled side by side. pulls_mu covers only the map lookup, and the shared pointer keeps
    // the gate usable after it is released.
    std::shared_ptr<std::timed_mutex> gate;
    {
      std::lock_guard l(im.pulls_mu);
      auto& g = im.pulling[ref];
      if (!g) g = std::make_shared<std::timed_mutex>();
      gate = g;
    }
    std::unique_lock one(*gate, std::defer_lock);
    // Waits in steps of 100 ms rather than blocking, so a cancelled caller leaves soon even if the
    // other pull takes minutes.
    while (!one.try_lock_for(std::chrono::milliseconds(100)))
      if (ctx.Done()) return ctx.Error();
    // The pull this one waited for may have brought the image.
    st = im.Unary(ctx, im.images.get(), &images::Images::Stub::Get, req, &resp);
    if (!st && !IsNotFound(st.error())) return base::Wrap(st.error(), "runtime: image " + ref);
    if (!st) {
      if (base::Status pulled = PullAndImport(im, ctx, ref); !pulled)
        return base::Wrap(pulled.error(), "runtime: image " + ref);
      // Import gives back only a status, so the record is fetched again to fill resp for Describe.
      st = im.Unary(ctx, im.images.get(), &images::Images::Stub::Get, req, &resp);
      if (!st) return base::Wrap(st.error(), "runtime: image " + ref);
    }
  }
  QV_ASSIGN(ImageInfo info, Describe(im, ctx, resp.image()));
  if (info.chain.empty()) return base::New(fmt::format("runtime: image {} has no layers", ref));
  // Looking at the top snapshot is enough: it can't exist without its parents. If it is missing,
  // UnpackLayers still skips the lower layers that are there.
  if (!SnapshotExists(im, ctx, info.chain.back())) QV_TRY(Unpack(im, ctx, info));
  return info;
}

void ContainerdEngine::SetPulls(PullSettings s) { impl_->pulls = std::move(s); }

void ContainerdEngine::TrustEgressCA(std::string pem_file) { impl_->egress_ca = std::move(pem_file); }

base::Status ContainerdEngine::Pull(const Context& ctx, const std::string& ref) {
  return AtEdge("runtime: pull " + ref, [&]() -> base::Status {
    QV_TRY(PrepareImage(*impl_, ctx, ref));
    return base::Ok();
  });
}

}  // namespace qv::runtime
