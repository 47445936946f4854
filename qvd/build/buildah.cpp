#include "qvd/build/buildah.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "base/split.h"
#include "base/text.h"
#include "fmt/format.h"
#include "qvd/build/dockerfile_parse.h"
#include "qvd/registry/reference.h"
#include "qvd/registry/store.h"
#include "qvd/runtime/containerd.h"
#include "qvd/storage/mounts.h"

namespace qv::build {

std::string BuildWrapperScript(std::string_view runsc, std::string_view root, std::string_view platform,
                               bool network) {
  // A RUN step's writes to its root are the step's result: they must reach
  // the container buildah commits. runsc's own overlay over the root (on by
  // default since 2023) would keep them inside the sandbox, and the next
  // step would find nothing of them.
  std::string run = fmt::format("{} --root={} --platform={} --network={} --overlay2=none", runsc, root, platform,
                                network ? "sandbox" : "none");
  // Some runsc builds take a visible /proc/sys/net/core/rmem_default for
  // the host's own network namespace, and newer kernels show it in every
  // one, so a sandbox with a network of its own would never start: runsc
  // then runs in a mount namespace of its own where /proc/sys/net is
  // hidden. gVisor's own network stack serves the steps either way.
  std::string readdress;
  if (network) {
    run = "/usr/bin/unshare --mount --propagation slave /bin/sh -c "
          "'/bin/mount -t tmpfs -o ro,size=4k none /proc/sys/net && exec \"$@\"' runsc " +
          run;
    readdress =
        "  if [ \"$a\" = create ] && [ -n \"$QV_BUILD_NETNS\" ]; then\n"
        "    /usr/bin/nsenter --net=\"$QV_BUILD_NETNS\" /bin/sh -c "
        "'ip addr replace \"$1\" dev \"$2\" && ip link set \"$2\" up && ip route replace default via \"$3\" dev \"$2\"' "
        "readdress \"$QV_BUILD_ADDR\" \"$QV_BUILD_IF\" \"$QV_BUILD_GW\" || exit 1\n"
        "  fi\n";
  }
  return fmt::format(
      "#!/bin/sh\n"
      "# quorvane: gVisor for the RUN steps of image builds (buildah's runtime).\n"
      "# buildah keeps the sandbox's first process unreaped until delete returns: delete goes on in the\n"
      "# background.\n"
      "for a in \"$@\"; do\n"
      "  if [ \"$a\" = delete ]; then\n"
      "    {} \"$@\" >/dev/null 2>&1 </dev/null &\n"
      "    exit 0\n"
      "  fi\n"
      "{}"
      "done\n"
      "exec {} \"$@\"\n",
      run, readdress, run);
}

namespace {

const re2::RE2& StepRE() {
  static const re2::RE2 re(R"(^(?:\[(\d+)/(\d+)\] )?STEP (\d+)/(\d+): ([A-Z]+)\b(.*)$)");
  return re;
}
const re2::RE2& StageNameRE() {
  static const re2::RE2 re(R"((?i)\s+AS\s+(\S+)\s*$)");
  return re;
}

}  // namespace

SolveStatus StepReader::Line(std::string_view line) {
  SolveStatus s;
  std::string stage, stages, n, m, instr, rest;
  if (re2::RE2::FullMatch(line, StepRE(), &stage, &stages, &n, &m, &instr, &rest)) {
    if (!stage.empty()) {
      stage_ = std::stoi(stage);
      stages_ = std::stoi(stages);
    }
    if (instr == "FROM") {
      std::string as;
      stage_name_ = re2::RE2::PartialMatch(rest, StageNameRE(), &as) ? base::Lower(as) : "";
    }
    std::string prefix = !stage_name_.empty() ? stage_name_ + " "
                         : stages_ > 1       ? fmt::format("stage-{} ", stage_ > 0 ? stage_ - 1 : 0)
                                             : "";
    current_ = fmt::format("step-{}", ++seq_);
    current_name_ = fmt::format("[{}{}/{}] {}{}", prefix, n, m, instr, rest);
    s.vertexes.push_back({current_, current_name_, true, ""});
    return s;
  }
  if (line.rfind("COMMIT", 0) == 0) {
    current_ = fmt::format("step-{}", ++seq_);
    current_name_ = "exporting to image";
    s.vertexes.push_back({current_, current_name_, true, ""});
    return s;
  }
  // buildah's own words about the layers it made or reused are the
  // daemon's, not the step's output.
  const bool own = line.rfind("--> ", 0) == 0;
  std::string vertex = current_.empty() || own ? "buildah" : current_;
  if (vertex == "buildah") s.vertexes.push_back({vertex, "buildah", false, ""});
  s.logs.push_back({vertex, std::string(line) + "\n"});
  return s;
}

SolveStatus StepReader::Fail(const std::string& err) {
  SolveStatus s;
  if (!current_.empty()) s.vertexes.push_back({current_, current_name_, true, err});
  return s;
}

base::Status ProbeOverlay(const std::string& dir) {
  QV_TRY(base::MkdirAll(dir, 0700));
  std::string scratch = dir + "/overlay-probe-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) return base::SysErr("build: probe folder under " + dir, errno);
  struct Gone {
    std::string dir;
    ~Gone() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } gone{scratch};
  for (const char* d : {"/lower", "/upper", "/work", "/merged"}) QV_TRY(base::MkdirAll(scratch + d, 0700));
  const std::string merged = scratch + "/merged";
  const std::string opts =
      fmt::format("lowerdir={0}/lower,upperdir={0}/upper,workdir={0}/work", scratch);
  if (::mount("overlay", merged.c_str(), "overlay", 0, opts.c_str()) != 0)
    return base::SysErr("build: mount an overlay under " + dir, errno);
  // A write through the mount is what buildah's layers need; some file
  // systems take the mount and refuse the copy-up.
  base::Status wrote = base::WriteFileAtomic(merged + "/probe", "x", 0600);
  if (::umount2(merged.c_str(), MNT_DETACH) != 0 && wrote)
    wrote = base::SysErr("build: unmount the overlay probe " + merged, errno);
  return wrote;
}

std::string CacheName(std::string_view key) {
  static const re2::RE2 re(R"([a-z0-9][a-z0-9_.-]{0,63})");
  if (!re2::RE2::FullMatch(key, re)) return "";
  return "quorvane.local/cache/" + std::string(key) + ":last";
}

const std::string& BuildahSolver::Driver() const {
  std::call_once(probed_, [this] {
    if (!c_.driver.empty()) {
      driver_ = c_.driver;
      return;
    }
    base::Status st = ProbeOverlay(c_.storage + "/tmp");
    driver_ = st ? "overlay" : "vfs";
    if (!st && c_.log)
      c_.log("overlay storage refused (" + st.error().Message() + "); buildah's layers go to vfs, every step slower");
  });
  return driver_;
}

std::vector<std::string> BuildahSolver::Base() const {
  return {c_.program, "--root", c_.storage, "--runroot", c_.runroot, "--storage-driver", Driver()};
}

namespace {

base::Command Tool(std::vector<std::string> argv, const std::string& tmp) {
  base::Command c;
  c.argv = std::move(argv);
  // No TMPDIR of ours: the runtime sees buildah's environment, and gVisor
  // sets its sandbox's root up below TMPDIR as a user that can't enter
  // the daemon's private folders.
  (void)tmp;
  c.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root"};
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 20);
  c.end_with_parent = true;
  c.kill_grace = std::chrono::milliseconds(3000);
  return c;
}

base::Status Ran(const base::Result<base::RunResult>& r, std::string_view what) {
  if (!r) return base::Wrap(r.error(), std::string(what));
  if (r->stopped) return base::Wrap(r->stopped, std::string(what));
  if (!r->exit.Success()) {
    std::string err = r->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return base::New(fmt::format("{}: {}", what, err.empty() ? r->exit.String() : err));
  }
  return base::Ok();
}

// The bytes the folder's files and folders take on disk, links not
// followed; a missing folder takes none.
base::Result<int64_t> DiskBytes(const std::string& dir) {
  namespace fs = std::filesystem;
  int64_t sum = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return int64_t{0};
    return base::New("build: read " + dir + ": " + ec.message());
  }
  for (; it != end; it.increment(ec)) {
    if (ec) return base::New("build: read " + dir + ": " + ec.message());
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
      sum += static_cast<int64_t>(st.st_blocks) * 512;
  }
  return sum;
}

// Where a build links its bases' store under a valid image name.
constexpr std::string_view kBaseLinks = "/tmp/quorvane-base-";

std::string Hex(std::string_view digest) {
  return std::string(digest.rfind("sha256:", 0) == 0 ? digest.substr(7) : digest);
}

// Whether a build of the Dockerfile may run a command: only RUN steps do,
// and ONBUILD ones where a later stage builds on theirs. A Dockerfile that
// can't be read or parsed here is taken to run some, and buildah judges it.
bool RunsCommands(const std::string& path) {
  auto text = base::ReadFile(path, size_t{1} << 20);
  if (!text) return true;
  auto parsed = ParseDockerfile(*text);
  if (!parsed) return true;
  for (const Stage& st : parsed->stages)
    for (const Step& s : st.steps)
      if (s.command == "run" || s.command == "onbuild") return true;
  return false;
}

}  // namespace

// The base of digest in store, loaded into buildah's storage as
// quorvane.local/base:<hex> unless it is there already (a warm build).
base::Result<std::string> BuildahSolver::LoadBase(const base::Context& ctx, const std::string& store,
                                                  const std::string& digest) {
  const std::string hex = Hex(digest);
  const std::string name = "quorvane.local/base:" + hex;
  const std::string tmp = c_.storage + "/tmp";
  if (HasBase(ctx, digest)) return name;

  // The pull reads a name from the store's index: the base's own digest.
  QV_ASSIGN(registry::Store s, registry::Store::Open(store));
  QV_ASSIGN(std::string index, base::ReadFile(store + "/index.json", 4 << 20));
  nlohmann::json doc = nlohmann::json::parse(index, nullptr, false);
  registry::Descriptor desc;
  if (doc.is_object() && doc.contains("manifests") && doc["manifests"].is_array()) {
    for (const auto& m : doc["manifests"]) {
      if (m.is_object() && m.value("digest", "") == digest) {
        desc = {m.value("mediaType", ""), digest, m.value("size", int64_t{0})};
        break;
      }
    }
  }
  if (desc.digest.empty()) return base::New("build: the bases store has no " + digest);
  const std::string tag = "qv-" + hex.substr(0, 32);
  QV_TRY(s.Tag(desc, tag));
  // buildah names what it reads from a layout after the layout's path,
  // which must then be a valid image name: it reads through a link of a
  // name that is one.
  const std::string link = std::string(kBaseLinks) + base::RandomHex(8);
  if (::symlink(store.c_str(), link.c_str()) != 0) return base::SysErr("build: link " + link, errno);
  auto argv = Base();
  argv.insert(argv.end(), {"pull", "--quiet", "--policy", "always", "oci:" + link + ":" + tag});
  auto pulled = Tool(argv, tmp).Run(ctx);
  ::unlink(link.c_str());
  QV_TRY(Ran(pulled, "build: load base " + digest));
  std::string id = pulled->out;
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  if (size_t nl = id.rfind('\n'); nl != std::string::npos) id = id.substr(nl + 1);
  argv = Base();
  argv.insert(argv.end(), {"tag", id, name});
  QV_TRY(Ran(Tool(argv, tmp).Run(ctx), "build: name base " + digest));
  // The name the pull gave it points into this build's own store, which
  // is gone after the build.
  argv = Base();
  argv.insert(argv.end(), {"images", "--json", "--no-trunc"});
  if (auto list = Tool(argv, tmp).Run(ctx); list && list->exit.Success()) {
    nlohmann::json imgs = nlohmann::json::parse(list->out, nullptr, false);
    if (imgs.is_array()) {
      for (const auto& img : imgs) {
        if (!img.is_object() || Hex(img.value("id", "")) != Hex(id) || !img.contains("names")) continue;
        for (const auto& n : img["names"]) {
          if (!n.is_string() || n.get<std::string>() == name) continue;
          auto rm = Base();
          rm.insert(rm.end(), {"rmi", n.get<std::string>()});
          (void)Tool(rm, tmp).Run(ctx);
        }
      }
    }
  }
  return name;
}

bool BuildahSolver::HasBase(const base::Context& ctx, std::string_view digest) const {
  // Before the first build there is no storage to ask, and no probe of
  // its driver should run on a folder that isn't there yet.
  std::error_code ec;
  if (!std::filesystem::exists(c_.storage + "/tmp", ec)) return false;
  auto argv = Base();
  argv.insert(argv.end(), {"inspect", "--type", "image", "--format", "{{.FromImageID}}",
                           "quorvane.local/base:" + Hex(digest)});
  auto have = Tool(argv, c_.storage + "/tmp").Run(ctx);
  return have && !have->stopped && have->exit.Success();
}

base::Status BuildahSolver::Trim(const base::Context& ctx) {
  const int64_t cap = c_.max_store > 0 ? c_.max_store : kBuildahStoreCap;
  QV_ASSIGN(int64_t used, DiskBytes(c_.storage));
  if (used <= cap) return base::Ok();
  const std::string tmp = c_.storage + "/tmp";
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"rmi", "--prune"}, std::vector<std::string>{"rmi", "--all", "--force"}}) {
    auto argv = Base();
    argv.insert(argv.end(), step.begin(), step.end());
    QV_TRY(Ran(Tool(argv, tmp).Run(ctx), "build: trim the image store"));
    QV_ASSIGN(used, DiskBytes(c_.storage));
    if (used <= cap) return base::Ok();
  }
  return base::New(fmt::format("build: the image store {} holds {} bytes after trimming, over its {}", c_.storage,
                               used, cap));
}

// A killed build's sandbox goes on running its step: it is ended, and its
// bundle (buildah's, in its temporary folder) removed with it.
base::Status BuildahSolver::Sandboxes(const base::Context& ctx) {
  if (c_.runsc.empty() || c_.runsc_root.empty()) return base::Ok();
  std::error_code ec;
  if (!std::filesystem::exists(c_.runsc_root, ec)) return base::Ok();
  const std::string tmp = c_.storage + "/tmp";
  auto list = Tool({c_.runsc, "--root", c_.runsc_root, "list", "-format", "json"}, tmp).Run(ctx);
  QV_TRY(Ran(list, "build: list leftover sandboxes"));
  nlohmann::json doc = nlohmann::json::parse(list->out, nullptr, false);
  if (doc.is_null()) return base::Ok();
  if (!doc.is_array()) return base::New("build: list leftover sandboxes: not a list");
  std::vector<base::Err> errs;
  for (const auto& c : doc) {
    if (!c.is_object() || !c.contains("id") || !c["id"].is_string()) continue;
    const std::string id = c["id"].get<std::string>();
    if (base::Status st = Ran(Tool({c_.runsc, "--root", c_.runsc_root, "delete", "--force", id}, tmp).Run(ctx),
                              "build: end leftover sandbox " + id);
        !st) {
      errs.push_back(st.error());
      continue;
    }
    // Only a bundle of buildah's own, never a folder a sandbox's state
    // happens to name.
    const std::filesystem::path bundle = c.value("bundle", "");
    if (bundle.parent_path() == "/var/tmp" && bundle.filename().string().starts_with("buildah")) {
      std::filesystem::remove_all(bundle, ec);
      if (ec) errs.push_back(base::New("build: remove " + bundle.string() + ": " + ec.message()));
    }
  }
  return errs.empty() ? base::Ok() : base::Status(base::Join(std::move(errs)));
}

// Working containers go only once nothing runs in them: after Sandboxes.
base::Status BuildahSolver::WorkingContainers(const base::Context& ctx) {
  auto argv = Base();
  argv.insert(argv.end(), {"rm", "--all"});
  return Ran(Tool(argv, c_.storage + "/tmp").Run(ctx), "build: remove leftover working containers");
}

base::Status BuildahSolver::StaleMounts() {
  QV_ASSIGN(std::vector<std::string> points, storage::MountPointsUnder(c_.storage));
  std::vector<base::Err> errs;
  for (const std::string& point : points) {
    if (::umount2(point.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT)
      errs.push_back(base::SysErr("build: unmount " + point, errno));
  }
  return errs.empty() ? base::Ok() : base::Status(base::Join(std::move(errs)));
}

// vfs keeps plain folders, none of them mounted: they go as they are.
base::Status BuildahSolver::OldVfsStore() {
  if (Driver() != "overlay") return base::Ok();
  std::vector<base::Err> errs;
  for (const char* d : {"/vfs", "/vfs-images", "/vfs-layers", "/vfs-containers"}) {
    std::error_code ec;
    std::filesystem::remove_all(c_.storage + d, ec);
    if (ec) errs.push_back(base::New("build: remove " + c_.storage + d + ": " + ec.message()));
  }
  return errs.empty() ? base::Ok() : base::Status(base::Join(std::move(errs)));
}

// A build's own name goes as soon as its image is written out; one still
// here is a build that never got that far.
base::Status BuildahSolver::UnwrittenImages(const base::Context& ctx) {
  const std::string tmp = c_.storage + "/tmp";
  auto argv = Base();
  argv.insert(argv.end(), {"images", "--json", "--no-trunc"});
  auto list = Tool(argv, tmp).Run(ctx);
  QV_TRY(Ran(list, "build: list images"));
  std::vector<base::Err> errs;
  const std::string built = std::string(runtime::kLocalImagePrefix) + "/build/";
  nlohmann::json imgs = nlohmann::json::parse(list->out, nullptr, false);
  for (const auto& img : imgs.is_array() ? imgs : nlohmann::json::array()) {
    if (!img.is_object() || !img.contains("names") || !img["names"].is_array()) continue;
    for (const auto& n : img["names"]) {
      if (!n.is_string() || !n.get<std::string>().starts_with(built)) continue;
      auto rm = Base();
      rm.insert(rm.end(), {"rmi", n.get<std::string>()});
      if (base::Status st = Ran(Tool(rm, tmp).Run(ctx), "build: remove leftover image " + n.get<std::string>()); !st)
        errs.push_back(st.error());
    }
  }
  return errs.empty() ? base::Ok() : base::Status(base::Join(std::move(errs)));
}

// Only our own files live in the storage's tmp: the folders of images
// being written.
base::Status BuildahSolver::ImageFolders() {
  namespace fs = std::filesystem;
  const std::string tmp = c_.storage + "/tmp";
  std::vector<base::Err> errs;
  std::error_code ec;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) errs.push_back(base::New("build: remove " + it->path().string() + ": " + rm.message()));
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    errs.push_back(base::New("build: read " + tmp + ": " + ec.message()));
  return errs.empty() ? base::Ok() : base::Status(base::Join(std::move(errs)));
}

// Links of bases whose build store is gone; another daemon's running build
// still has its store.
base::Status BuildahSolver::DeadBaseLinks() {
  namespace fs = std::filesystem;
  std::vector<base::Err> errs;
  std::error_code ec;
  const fs::path links = fs::path(std::string(kBaseLinks)).parent_path();
  const std::string prefix = fs::path(std::string(kBaseLinks)).filename().string();
  for (fs::directory_iterator it(links, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (!it->path().filename().string().starts_with(prefix) || !fs::is_symlink(it->symlink_status(st))) continue;
    if (fs::exists(it->path(), st) || st) continue;
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT)
      errs.push_back(base::SysErr("build: remove " + it->path().string(), errno));
  }
  return errs.empty() ? base::Ok() : base::Status(base::Join(std::move(errs)));
}

base::Status BuildahSolver::Leftovers(const base::Context& ctx) {
  std::vector<base::Err> errs;
  auto keep = [&](base::Status st) {
    if (!st) errs.push_back(st.error());
  };
  keep(Sandboxes(ctx));
  std::error_code ec;
  const bool store = std::filesystem::exists(c_.storage, ec);
  if (store) {
    keep(WorkingContainers(ctx));
    keep(StaleMounts());
    keep(OldVfsStore());
    keep(UnwrittenImages(ctx));
    keep(ImageFolders());
  }
  keep(DeadBaseLinks());
  if (store) keep(Trim(ctx));
  return errs.empty() ? base::Ok() : base::Status(base::Join(std::move(errs)));
}

base::Result<std::string> BuildahSolver::WriteOut(const base::Context& ctx, const std::string& name,
                                                  const std::string& out, const std::string& tmp) {
  const std::string blobs = out + "/blobs/sha256";
  QV_TRY(base::MkdirAll(blobs, 0700));
  // Each layer the engine holds gets a stand-in first: a sparse file of
  // the blob's size under its digest, which the copy takes for the blob
  // itself, so that layer is neither read out of the storage nor written.
  // The import never opens it (the engine has the blob); a blob collected
  // in between fails the import on its digest rather than going in wrong.
  if (c_.held) {
    auto inspect = Base();
    inspect.insert(inspect.end(),
                   {"inspect", "--type", "image", "--format", "{{range .OCIv1.RootFS.DiffIDs}}{{.}} {{end}}", name});
    auto layers = Tool(inspect, tmp).Run(ctx);
    QV_TRY(Ran(layers, "build: read the image's layers"));
    for (std::string_view field : base::SplitOn(layers->out, ' ')) {
      const std::string diff(base::TrimSpace(field));
      if (diff.empty()) continue;
      if (!registry::DigestOK(diff)) return base::New("build: the image names a bad layer " + base::Quote(diff));
      const int64_t size = c_.held(ctx, diff);
      if (size < 0) continue;
      const std::string path = blobs + "/" + diff.substr(7);
      base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!fd.Valid() && errno == EEXIST) continue;  // a layer the image holds twice
      if (!fd.Valid() || ::ftruncate(fd.Get(), size) != 0) return base::SysErr("build: write " + path, errno);
    }
  }
  // buildah's own push to a layout compresses every layer it writes, and
  // to a folder it empties the folder first; the copier reads the same
  // storage and keeps both the stand-ins and the layers as they are.
  const std::vector<std::string> copy = {
      c_.copier, "copy", "--quiet", "--dest-oci-accept-uncompressed-layers",
      "containers-storage:[" + Driver() + "@" + c_.storage + "+" + c_.runroot + "]" + name, "oci:" + out + ":image"};
  QV_TRY(Ran(Tool(copy, tmp).Run(ctx), "build: write the image"));
  QV_ASSIGN(std::string index, base::ReadFile(out + "/index.json", size_t{1} << 20));
  auto doc = nlohmann::json::parse(index, nullptr, false);
  const nlohmann::json* digest = nullptr;
  if (doc.is_object() && doc.contains("manifests") && doc["manifests"].is_array() && doc["manifests"].size() == 1 &&
      doc["manifests"][0].is_object() && doc["manifests"][0].contains("digest"))
    digest = &doc["manifests"][0]["digest"];
  if (digest == nullptr || !digest->is_string() || !registry::DigestOK(digest->get<std::string>()))
    return base::New("build: the written image has no manifest");
  QV_ASSIGN(std::string manifest,
            base::ReadFile(blobs + "/" + digest->get<std::string>().substr(7), size_t{4} << 20));
  // The import's folder: the manifest beside the blobs named by their hex.
  QV_TRY(base::WriteFileAtomic(blobs + "/manifest.json", manifest, 0600));
  return blobs;
}

base::Result<SolveResponse> BuildahSolver::Solve(const base::Context& ctx, const SolveOptions& opts,
                                                 StatusQueue& queue) {
  auto r = solve(ctx, opts, queue);
  queue.Close();
  return r;
}

base::Result<SolveResponse> BuildahSolver::solve(const base::Context& ctx, const SolveOptions& opts,
                                                 StatusQueue& queue) {
  if (opts.frontend != "dockerfile.v0") return base::New("build: frontend " + base::Quote(opts.frontend));
  if (opts.export_type != "image") return base::New("build: export " + base::Quote(opts.export_type));
  auto name = opts.exports.find("name");
  auto context = opts.locals.find("context");
  auto dockerfile = opts.locals.find("dockerfile");
  if (name == opts.exports.end() || context == opts.locals.end() || dockerfile == opts.locals.end())
    return base::New("build: a solve needs its image name, context and Dockerfile");
  if (!c_.import) return base::New("build: no engine to import the built image");

  for (const std::string& d : {c_.storage, c_.runroot, c_.storage + "/tmp"}) QV_TRY(base::MkdirAll(d, 0700));
  const std::string tmp = c_.storage + "/tmp";
  // Whatever the outcome, the storage is back under its cap before the
  // slot goes to the next build.
  struct Trimmed {
    BuildahSolver& s;
    const base::Context& ctx;
    ~Trimmed() {
      if (base::Status st = s.Trim(base::Context::WithoutCancel(ctx)); !st && s.c_.log) s.c_.log(st.error().Message());
    }
  } trimmed{*this, ctx};

  // The steps' network lives as long as the build, and goes before the
  // storage is trimmed for the next one. A build that runs no command has
  // no use for one, and is spared making it and taking it down.
  struct Released {
    std::function<void()> release;
    ~Released() {
      if (release) release();
    }
  } net_held;
  std::string network = "none";
  std::vector<std::string> dns, net_env;
  auto filename = opts.attrs.find("filename");
  const std::string dockerfile_path =
      dockerfile->second + "/" + (filename == opts.attrs.end() ? "Dockerfile" : filename->second);
  if (c_.network && RunsCommands(dockerfile_path)) {
    auto net = c_.network(ctx);
    if (!net) return base::Wrap(net.error(), "build: the build network");
    net_held.release = std::move(net->release);
    network = "ns:" + net->netns;
    dns = std::move(net->dns);
    net_env = {"QV_BUILD_NETNS=" + net->netns, "QV_BUILD_IF=" + net->iface, "QV_BUILD_ADDR=" + net->address,
               "QV_BUILD_GW=" + net->gateway};
  }
  std::vector<std::string> argv = Base();
  argv.insert(argv.end(), {"build", "--pull=never", "--network", network, "--isolation", "oci", "--runtime", c_.runtime,
                           "--layers", "--format", "oci"});
  for (const std::string& d : dns) {
    argv.push_back("--dns");
    argv.push_back(d);
  }
  for (const auto& [k, v] : opts.attrs) {
    if (k.rfind("build-arg:", 0) == 0) {
      argv.push_back("--build-arg");
      argv.push_back(k.substr(10) + "=" + v);
    } else if (k.rfind("context:", 0) == 0) {
      // "oci-layout://<store>@<digest>": a base the daemon pulled.
      constexpr std::string_view kScheme = "oci-layout://";
      size_t at = v.rfind('@');
      if (v.rfind(kScheme, 0) != 0 || at == std::string::npos)
        return base::New("build: named context " + base::Quote(k) + " is no OCI store");
      std::string store_name = v.substr(kScheme.size(), at - kScheme.size());
      auto store = opts.stores.find(store_name);
      if (store == opts.stores.end()) return base::New("build: no OCI store " + base::Quote(store_name));
      QV_ASSIGN(std::string base, LoadBase(ctx, store->second, v.substr(at + 1)));
      argv.push_back("--build-context");
      argv.push_back(k.substr(8) + "=container-image://" + base);
    }
  }
  argv.push_back("--file");
  argv.push_back(dockerfile_path);
  argv.push_back("--tag");
  argv.push_back(name->second);
  argv.push_back(context->second);

  // Both streams in one pipe, in the order buildah wrote them.
  QV_ASSIGN(base::PipeFds pipe, base::MakePipe());
  base::Command build = Tool(argv, tmp);
  build.env.insert(build.env.end(), net_env.begin(), net_env.end());
  build.out = base::Output::ToFd(pipe.write.Get());
  build.err = base::Output::ToFd(pipe.write.Get());
  build.wait_delay = std::chrono::milliseconds(2000);
  auto started = build.Start(ctx);
  pipe.write.Reset();
  if (!started) return started.error();
  StepReader steps;
  std::string pending, failure;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(pipe.read.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("Error: ", 0) == 0) failure = line.substr(7);
      queue.Push(steps.Line(line));
    }
  }
  if (!pending.empty()) queue.Push(steps.Line(pending));
  auto ran = (*started)->Wait();

  // Whatever the outcome, no working container stays in the storage.
  auto cleanup = [&] {
    auto rm = Base();
    rm.insert(rm.end(), {"rm", "--all"});
    (void)Tool(rm, tmp).Run(base::Context::WithoutCancel(ctx));
  };
  if (!ran || ran->stopped || !ran->exit.Success()) {
    base::Err err = !ran ? ran.error() : ran->stopped ? ran->stopped : base::Err{};
    if (!err) err = base::New(failure.empty() ? "buildah: " + ran->exit.String() : failure);
    else if (!failure.empty()) err = base::Wrap(err, failure);
    queue.Push(steps.Fail(err.Message()));
    cleanup();
    return err;
  }

  // The image out as a folder of uncompressed blobs, into the build
  // namespace. Uncompressed, every layer's blob is its diff's own digest,
  // the same for each build that did not change it, so the engine skips
  // the ones it has by name; compressed, each publish would pay the whole
  // image's gzip here and each new layer a gunzip when it is unpacked.
  const std::string out = tmp + "/out-" + base::RandomHex(8);
  struct Gone {
    std::string dir;
    ~Gone() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } gone{out};
  auto written = WriteOut(ctx, name->second, out, tmp);
  base::Status pushed = written ? base::Ok() : base::Status(written.error());
  // Removing the build's only name would take its cached steps with it;
  // under the app's name they stay for its next build, and its earlier
  // image's steps become the unnamed cache that Trim drops first.
  if (auto key = opts.exports.find("cache"); pushed && key != opts.exports.end() && !CacheName(key->second).empty()) {
    auto keep = Base();
    keep.insert(keep.end(), {"tag", name->second, CacheName(key->second)});
    if (base::Status st = Ran(Tool(keep, tmp).Run(ctx), "build: keep the image's steps"); !st && c_.log)
      c_.log(st.error().Message());
  }
  auto untag = Base();
  untag.insert(untag.end(), {"rmi", name->second});
  (void)Tool(untag, tmp).Run(base::Context::WithoutCancel(ctx));
  cleanup();
  QV_TRY(pushed);
  QV_ASSIGN(std::string digest, c_.import(ctx, *written, name->second));
  SolveResponse resp;
  resp.exporter["containerimage.digest"] = digest;
  return resp;
}

}  // namespace qv::build
