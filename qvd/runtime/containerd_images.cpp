// Images: their manifest and configuration read from containerd's content
// store (through image.h's readers), their layers applied into committed
// snapshots under a lease, and Pull.
#include "qvd/runtime/containerd_images.h"

#include <openssl/evp.h>

#include "base/random.h"
#include "fmt/format.h"

namespace qv::runtime {

namespace {

constexpr size_t kMaxBlob = 8 << 20;  // manifests and configs, never layers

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
      call.cc().TryCancel();
      reader->Finish();
      return base::New(fmt::format("runtime: blob {} is larger than {} bytes", digest, kMaxBlob));
    }
  }
  if (Err e = StatusErr(reader->Finish())) return e;
  return data;
}

std::string Sha256(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex = "sha256:";
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Reads the image's manifest (choosing linux/amd64 from an index) and
// its configuration.
Result<ImageInfo> Describe(ContainerdEngine::Impl& im, const Context& ctx, const images::Image& img) {
  ImageInfo info;
  info.name = img.name();
  std::string media_type = img.target().media_type();
  std::string digest = img.target().digest();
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
    if (info.diff_ids.size() != info.layers.size()) {
      return base::New(fmt::format("runtime: image {}: {} layers but {} diff ids", info.name, info.layers.size(),
                                   info.diff_ids.size()));
    }
    info.config = std::move(cfg.Config);
    for (size_t i = 0; i < info.diff_ids.size(); ++i) {
      info.chain.push_back(i == 0 ? info.diff_ids[0] : Sha256(info.chain[i - 1] + " " + info.diff_ids[i]));
    }
    return info;
  }
  return base::New(fmt::format("runtime: image {}: index nested too deep", info.name));
}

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
  for (size_t i = 0; i < img.layers.size(); ++i) {
    if (SnapshotExists(im, ctx, img.chain[i])) continue;
    std::string key = "extract-" + base::RandomHex(6) + "-" + img.chain[i];
    snaps::PrepareSnapshotRequest preq;
    preq.set_snapshotter(kSnapshotter);
    preq.set_key(key);
    if (i > 0) preq.set_parent(img.chain[i - 1]);
    snaps::PrepareSnapshotResponse presp;
    QV_TRY(im.Unary(ctx, im.snapshots.get(), &snaps::Snapshots::Stub::Prepare, preq, &presp, lease));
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
  QV_ASSIGN(std::string lease, im.NewLease(ctx, "qv-unpack-"));
  base::Status st = UnpackLayers(im, ctx, img, lease);
  if (st) {
    // The image's config holds the top snapshot, so the collector keeps
    // the whole chain once the lease is gone.
    content::UpdateRequest ureq;
    ureq.mutable_info()->set_digest(img.config_digest);
    std::string key = std::string("containerd.io/gc.ref.snapshot.") + kSnapshotter;
    (*ureq.mutable_info()->mutable_labels())[key] = img.chain.back();
    ureq.mutable_update_mask()->add_paths("labels." + key);
    content::UpdateResponse uresp;
    st = im.Unary(ctx, im.content.get(), &content::Content::Stub::Update, ureq, &uresp, lease);
  }
  im.DropLease(ctx, lease);
  return st;
}

}  // namespace

Result<ImageInfo> PrepareImage(ContainerdEngine::Impl& im, const Context& ctx, const std::string& ref) {
  images::GetImageRequest req;
  req.set_name(ref);
  images::GetImageResponse resp;
  base::Status st = im.Unary(ctx, im.images.get(), &images::Images::Stub::Get, req, &resp);
  if (!st) {
    Err e = st.error();
    if (!IsNotFound(e)) return base::Wrap(e, "runtime: image " + ref);
    std::string local(kLocalImagePrefix);
    if (ref.starts_with(local + "/app/") || ref.starts_with(local + "/service/")) {
      return base::WrapWith(ErrImageMissing, ErrImageMissing.Message() + ": " + ref);
    }
    return base::Wrap(base::New("pulling from a registry is not available in this build; import the image first"),
                      "runtime: image " + ref);
  }
  QV_ASSIGN(ImageInfo info, Describe(im, ctx, resp.image()));
  if (info.chain.empty()) return base::New(fmt::format("runtime: image {} has no layers", ref));
  if (!SnapshotExists(im, ctx, info.chain.back())) QV_TRY(Unpack(im, ctx, info));
  return info;
}

base::Status ContainerdEngine::Pull(const Context& ctx, const std::string& ref) {
  return AtEdge("runtime: pull " + ref, [&]() -> base::Status {
    QV_TRY(PrepareImage(*impl_, ctx, ref));
    return base::Ok();
  });
}

}  // namespace qv::runtime
