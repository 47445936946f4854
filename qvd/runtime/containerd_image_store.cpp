// The engine's image store: a built image copied from BuildKit's namespace
// into ours by exporting it as an image archive (an OCI layout in a tar
// stream) into an in-memory pipe while the other end imports it, so the
// archive is never held whole or written to disk; the facts of an image,
// listing by prefix and removal.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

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
constexpr size_t kPipeBytes = 1 << 20;   // what the pipe holds at most
constexpr std::string_view kNameAnnotation = "io.containerd.image.name";
constexpr std::string_view kRefAnnotation = "org.opencontainers.image.ref.name";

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

// A pipe between two threads with a bounded buffer. Each side closes its
// end with its own error, which the other side then gets.
class MemPipe {
 public:
  Status Write(std::string_view p) {
    std::unique_lock l(mu_);
    while (!p.empty()) {
      cv_.wait(l, [&] { return read_closed_ || buf_.size() < kPipeBytes; });
      if (read_closed_) return read_err_ ? read_err_ : base::New("runtime: the import stopped reading");
      size_t n = std::min(p.size(), kPipeBytes - buf_.size());
      buf_.append(p.substr(0, n));
      p.remove_prefix(n);
      cv_.notify_all();
    }
    return base::Ok();
  }
  void CloseWrite(Err e) {
    std::lock_guard l(mu_);
    write_closed_ = true;
    write_err_ = std::move(e);
    cv_.notify_all();
  }
  // 0 at the end; the writer's error when it closed with one.
  Result<size_t> Read(char* out, size_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !buf_.empty() || write_closed_; });
    if (buf_.empty()) {
      if (write_err_) return write_err_;
      return size_t{0};
    }
    size_t k = std::min(n, buf_.size());
    std::memcpy(out, buf_.data(), k);
    buf_.erase(0, k);
    cv_.notify_all();
    return k;
  }
  void CloseRead(Err e) {
    std::lock_guard l(mu_);
    read_closed_ = true;
    read_err_ = std::move(e);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  bool write_closed_ = false, read_closed_ = false;
  Err write_err_, read_err_;
};

// ---- the archive: ustar entries, written and read as a stream ----

std::string TarHeader(const std::string& name, int64_t size) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(h.data() + 100, "0000644", 7);
  std::memcpy(h.data() + 108, "0000000", 7);
  std::memcpy(h.data() + 116, "0000000", 7);
  std::string sz = fmt::format("{:011o}", size);
  std::memcpy(h.data() + 124, sz.data(), 11);
  std::memcpy(h.data() + 136, "00000000000", 11);
  std::memset(h.data() + 148, ' ', 8);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string cs = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, cs.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

std::string Padding(int64_t size) { return std::string(static_cast<size_t>((512 - size % 512) % 512), '\0'); }

// Writes the archive of image name (namespace ns) into the pipe.
Status Export(ContainerdEngine::Impl& im, const Context& ctx, const std::string& ns, const std::string& name,
              MemPipe& pipe) {
  QV_ASSIGN(images::Image img, GetImage(im, ctx, ns, name));
  Descriptor root = FromProto(img.target());
  QV_ASSIGN(std::vector<Node> nodes, Walk(im, ctx, ns, root));
  for (const Node& n : nodes) {
    QV_TRY(pipe.Write(TarHeader("blobs/sha256/" + n.desc.Digest.substr(7), n.desc.Size)));
    int64_t left = n.desc.Size;
    QV_ASSIGN(int64_t seen, ReadBlobTo(im, ctx, ns, n.desc.Digest, [&](std::string_view p) -> Status {
      if (static_cast<int64_t>(p.size()) > left) return base::New("runtime: blob " + n.desc.Digest + " is longer than its descriptor");
      left -= static_cast<int64_t>(p.size());
      return pipe.Write(p);
    }));
    if (seen != n.desc.Size) {
      return base::New(fmt::format("runtime: blob {} has {} bytes, its descriptor says {}", n.desc.Digest, seen,
                                   n.desc.Size));
    }
    QV_TRY(pipe.Write(Padding(n.desc.Size)));
  }
  json entry = {{"mediaType", root.MediaType},
                {"digest", root.Digest},
                {"size", root.Size},
                {"annotations", {{std::string(kNameAnnotation), name}}}};
  std::string index = json{{"schemaVersion", 2}, {"manifests", json::array({entry})}}.dump();
  std::string layout = R"({"imageLayoutVersion":"1.0.0"})";
  for (const auto& [file, text] : {std::pair<std::string, std::string>{"oci-layout", layout}, {"index.json", index}}) {
    QV_TRY(pipe.Write(TarHeader(file, static_cast<int64_t>(text.size()))));
    QV_TRY(pipe.Write(text));
    QV_TRY(pipe.Write(Padding(static_cast<int64_t>(text.size()))));
  }
  return pipe.Write(std::string(1024, '\0'));
}

// Reads an archive entry by entry.
class TarReader {
 public:
  explicit TarReader(MemPipe& p) : pipe_(p) {}

  // The next regular file's name and size; false at the end.
  Result<bool> Next(std::string& name, int64_t& size) {
    for (;;) {
      QV_TRY(Skip(left_ + pad_));
      left_ = pad_ = 0;
      std::string h(512, '\0');
      QV_TRY(Full(h.data(), h.size()));
      if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) return false;
      std::string n(h.data(), strnlen(h.data(), 100));
      std::string prefix(h.data() + 345, strnlen(h.data() + 345, 155));
      if (!prefix.empty() && std::memcmp(h.data() + 257, "ustar", 5) == 0) n = prefix + "/" + n;
      if (static_cast<unsigned char>(h[124]) & 0x80) return base::New("runtime: the image archive has an entry too large");
      int64_t sz = 0;
      for (int i = 124; i < 136 && h[i] != '\0' && h[i] != ' '; ++i) {
        if (h[i] < '0' || h[i] > '7') return base::New("runtime: the image archive has a bad size");
        sz = sz * 8 + (h[i] - '0');
      }
      left_ = sz;
      pad_ = (512 - sz % 512) % 512;
      if (h[156] != '0' && h[156] != '\0') continue;  // folders, links, extended headers
      while (n.starts_with("./")) n.erase(0, 2);
      name = n;
      size = sz;
      return true;
    }
  }
  // Up to n bytes of the current entry; 0 at its end.
  Result<size_t> Read(char* out, size_t n) {
    if (left_ == 0) return size_t{0};
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    QV_ASSIGN(size_t got, pipe_.Read(out, want));
    if (got == 0) return base::New("runtime: the image archive ends inside an entry");
    left_ -= static_cast<int64_t>(got);
    return got;
  }
  // Reads past n bytes of the archive itself.
  Status Skip(int64_t n) {
    char buf[4096];
    while (n > 0) {
      QV_ASSIGN(size_t got, pipe_.Read(buf, static_cast<size_t>(std::min<int64_t>(n, sizeof buf))));
      if (got == 0) return base::New("runtime: the image archive ends inside an entry");
      n -= static_cast<int64_t>(got);
    }
    return base::Ok();
  }

 private:
  // Exactly n bytes; an archive that ends before them is broken.
  Status Full(char* out, size_t n) {
    size_t have = 0;
    while (have < n) {
      QV_ASSIGN(size_t got, pipe_.Read(out + have, n - have));
      if (got == 0) return base::New("runtime: the image archive ends inside a header");
      have += got;
    }
    return base::Ok();
  }

  MemPipe& pipe_;
  int64_t left_ = 0, pad_ = 0;
};

// Writes one blob into our namespace under lease; content that is there
// already (in any namespace, containerd shares it) is only recorded.
// read gives the blob's next bytes, up to n of them.
using BlobRead = std::function<Result<size_t>(char* out, size_t n)>;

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
  // the blob) is read past, not sent.
  for (int64_t skip = std::min(offset, size); skip > 0;) {
    QV_ASSIGN(size_t got, read(buf.data(), static_cast<size_t>(std::min<int64_t>(skip, kChunk))));
    if (got == 0) return base::New("runtime: blob " + digest + " ends before its size");
    skip -= static_cast<int64_t>(got);
  }
  while (offset < size) {
    QV_ASSIGN(size_t got, read(buf.data(), static_cast<size_t>(std::min<int64_t>(size - offset, kChunk))));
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

struct Imported {
  std::string name;
  dtypes::Descriptor target;
};

// Reads the archive into namespace ns; the images it made, named as the
// archive records them.
Result<std::vector<Imported>> Import(ContainerdEngine::Impl& im, const Context& ctx, MemPipe& pipe,
                                     std::string_view ns = paths.Namespace) {
  QV_ASSIGN(std::string lease, im.NewLease(ctx, "qv-import-", ns));
  auto r = [&]() -> Result<std::vector<Imported>> {
    TarReader tar(pipe);
    std::string index;
    std::string name;
    int64_t size = 0;
    for (;;) {
      QV_ASSIGN(bool more, tar.Next(name, size));
      if (!more) break;
      if (name.starts_with("blobs/sha256/")) {
        std::string digest = "sha256:" + name.substr(13);
        if (!PinnedDigest(digest)) return base::New("runtime: the image archive has a bad blob name " + name);
        QV_TRY(WriteBlob(im, ctx, lease, digest, size, [&](char* out, size_t n) { return tar.Read(out, n); }, ns));
      } else if (name == "index.json") {
        if (size > static_cast<int64_t>(kMaxDoc)) return base::New("runtime: the image archive's index is too large");
        index.resize(static_cast<size_t>(size));
        size_t have = 0;
        while (have < index.size()) {
          QV_ASSIGN(size_t got, tar.Read(index.data() + have, index.size() - have));
          have += got;
        }
      }
    }
    if (index.empty()) return base::New("runtime: the image archive has no index.json");
    json doc = json::parse(index, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("manifests") || !doc["manifests"].is_array()) {
      return base::New("runtime: the image archive's index.json is not an index");
    }
    std::vector<Imported> out;
    for (const auto& m : doc["manifests"]) {
      QV_ASSIGN(Descriptor d, DescriptorOf(m, "the image archive's index.json"));
      std::string img;
      if (m.contains("annotations") && m["annotations"].is_object()) {
        for (std::string_view key : {kNameAnnotation, kRefAnnotation}) {
          auto it = m["annotations"].find(std::string(key));
          if (it != m["annotations"].end() && it->is_string()) {
            img = it->get<std::string>();
            break;
          }
        }
      }
      if (img.empty()) continue;
      QV_ASSIGN(std::vector<Node> nodes, Walk(im, ctx, ns, d));
      for (const Node& n : nodes) QV_TRY(LabelChildren(im, ctx, lease, n, ns));
      dtypes::Descriptor target;
      target.set_media_type(d.MediaType);
      target.set_digest(d.Digest);
      target.set_size(d.Size);
      QV_TRY(PutImage(im, ctx, img, target, lease, ns));
      out.push_back({img, target});
    }
    return out;
  }();
  // A failed import's blobs are held by the lease alone: collected before
  // the copy answers, so none of them stays behind.
  im.DropLease(ctx, lease, /*collect=*/!r, ns);
  return r;
}

Status DeleteImage(ContainerdEngine::Impl& im, const Context& ctx, std::string_view ns, const std::string& name) {
  images::DeleteImageRequest req;
  req.set_name(name);
  google::protobuf::Empty e;
  Status st = im.Unary(ctx, im.images.get(), &images::Images::Stub::Delete, req, &e, "", ns);
  if (st || IsNotFound(st.error())) return base::Ok();
  return base::Wrap(st.error(), "runtime: remove image " + name);
}

Err NameImported(ContainerdEngine::Impl& im, const Context& ctx, const std::vector<Imported>& imported,
                 const std::string& to, const std::string& digest) {
  auto hit = std::find_if(imported.begin(), imported.end(), [&](const Imported& i) { return i.target.digest() == digest; });
  if (hit == imported.end()) return base::New("runtime: the import holds no image " + digest);
  if (Status st = PutImage(im, ctx, to, hit->target); !st) return base::Wrap(st.error(), "runtime: name image " + to);
  std::vector<Err> errs;
  for (const Imported& i : imported) {
    if (i.name == to) continue;
    if (Status st = DeleteImage(im, ctx, paths.Namespace, i.name); !st) errs.push_back(st.error());
  }
  return base::Join(errs);
}

// A failed copy leaves our namespace as it was, but for a to that was
// there before.
Err DropImported(ContainerdEngine::Impl& im, const Context& ctx, const std::vector<Imported>& imported,
                 const std::string& from, const std::string& to, bool had) {
  std::vector<std::string> names = {from};
  if (!had) names.push_back(to);
  for (const Imported& i : imported) names.push_back(i.name);
  std::vector<Err> errs;
  std::set<std::string> done;
  for (const auto& n : names) {
    if (had && n == to) continue;
    if (!done.insert(n).second) continue;
    if (Status st = DeleteImage(im, ctx, paths.Namespace, n); !st) errs.push_back(st.error());
  }
  return base::Join(errs);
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

    MemPipe pipe;
    std::thread exporter([&] {
      auto r = base::Catch("runtime: export " + from, [&] { return Export(*impl_, ctx, from_ns, from, pipe); });
      Err e = !r ? r.error() : (*r ? Err() : r->error());
      pipe.CloseWrite(e);
    });
    auto imported = Import(*impl_, ctx, pipe);
    pipe.CloseRead(imported ? Err() : imported.error());
    exporter.join();

    std::vector<Imported> made = imported ? *imported : std::vector<Imported>{};
    Err failed = imported ? NameImported(*impl_, ctx, made, to, *want) : imported.error();
    if (failed) {
      return base::Join({base::Wrap(failed, "runtime: copy image " + from), DropImported(*impl_, ctx, made, from, to, had)});
    }
    auto facts = ImageInfo(ctx, to);
    if (!facts) return base::Join({facts.error(), DropImported(*impl_, ctx, made, from, to, had)});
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

Status ImageStore::PullImage(const Context&, const std::string& ref) {
  return base::New("runtime: this engine can't pull " + ref);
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
        QV_TRY(WriteBlob(*impl_, ctx, lease, b.Digest, b.Size, [&](char* out, size_t n) -> Result<size_t> {
          if (!fd.Valid()) {
            fd = base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (!fd.Valid()) return base::SysErr("runtime: open " + path, errno);
          }
          for (;;) {
            ssize_t got = ::read(fd.Get(), out, n);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return base::SysErr("runtime: read " + path, errno);
            return static_cast<size_t>(got);
          }
        }, ns));
      }
      size_t at = 0;
      QV_TRY(WriteBlob(*impl_, ctx, lease, root.Digest, root.Size, [&](char* out, size_t n) -> Result<size_t> {
        size_t k = std::min(n, text.size() - at);
        std::memcpy(out, text.data() + at, k);
        at += k;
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
