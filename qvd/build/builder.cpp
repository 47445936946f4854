#include "qvd/build/builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/io.h"
#include "base/random.h"
#include "base/text.h"
#include "qvd/build/disk_watch.h"
#include "qvd/build/script.h"
#include "qvd/safefs/safefs.h"

namespace qv::build {
namespace {

const re2::RE2& IDRE() {
  static const re2::RE2 re("^[a-z0-9][a-z0-9-]{0,40}$");
  return re;
}
const re2::RE2& NameOK() {
  static const re2::RE2 re("^[A-Z_][A-Z0-9_]{0,127}$");
  return re;
}
const re2::RE2& KeyName() {
  static const re2::RE2 re("^[A-Za-z_][A-Za-z0-9_]{0,127}$");
  return re;
}

constexpr std::string_view kSiteNames[] = {"VITE_SUPABASE_URL", "VITE_SUPABASE_PUBLISHABLE_KEY",
                                           "VITE_SUPABASE_ANON_KEY"};

std::string NameOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return std::string(eq == std::string_view::npos ? entry : entry.substr(0, eq));
}

base::Err StepErr(std::string_view step, base::Err cause, std::string tail = "", int code = 0) {
  return base::Err::Make<Error>(std::string(step), code, std::move(tail), std::move(cause));
}

// Copies the plan's output folder (a path inside src) to out, leaving out
// version-control and dependency folders. The walk runs beneath src and
// follows no link on the way down or inside, so a link the requester put in
// the source can't make the daemon copy files from elsewhere. With own (src
// is the daemon's own copy, in a folder only it reaches), a file of the
// daemon's with no other name becomes out's by a hard link instead.
base::Status CopyOutput(const std::string& src, const std::string& output, const std::string& out, bool own) {
  std::string want = output.empty() ? "." : base::CleanSlashPath(output);
  if (want == ".." || want.rfind("../", 0) == 0 || (!want.empty() && want[0] == '/'))
    return base::New("build: output folder " + base::Quote(output) + " is outside the project");
  QV_ASSIGN(safefs::Tree tree, safefs::Open(src));
  if (want != ".") {
    // The same refusal a plain copy of that folder gives when it is missing
    // or not a folder.
    int fd = ::openat(tree.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (fd >= 0 && start <= want.size()) {
      size_t slash = want.find('/', start);
      std::string part = want.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int code = errno;
      ::close(fd);
      fd = next;
      if (fd < 0) {
        std::string path = src + "/" + want;
        if (code == ENOENT) return base::SysErr("lstat " + path, code);
        return base::New(path + ": not a directory");
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (fd >= 0) ::close(fd);
  }
  std::string prefix = want == "." ? "" : want + "/";
  return tree.Walk([&](const std::string& rel, const safefs::Entry& e, const base::Err& err) -> base::Status {
    if (err) return err;
    if (rel == ".") return base::Ok();
    bool inside = prefix.empty() || rel.rfind(prefix, 0) == 0;
    if (!inside) {
      // Folders on the way down to the output are walked, nothing else.
      if (e.IsDir() && (rel == want || prefix.rfind(rel + "/", 0) == 0)) return base::Ok();
      return e.IsDir() ? safefs::SkipDir() : base::Ok();
    }
    if (e.IsDir() && (e.name == ".git" || e.name == "node_modules")) return safefs::SkipDir();
    std::string to = out + "/" + rel.substr(prefix.size());
    if (e.IsDir()) return base::MkdirAll(to, 0755);
    if (!e.IsRegular()) return base::Ok();
    if (own && e.info.st_uid == ::geteuid() && e.info.st_nlink == 1 &&
        e.info.st_mode == (S_IFREG | safefs::KeptMode(e.info.st_mode))) {
      if (::linkat(tree.Fd(), rel.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return base::SysErr("link " + to, errno);
      return base::Ok();
    }
    return tree.CopyFile(rel, to, safefs::kModeFromSource);
  });
}

// Whether the folder is this process's and shut to everyone else, so that
// nobody but this process can have put a name in it.
bool OwnFolder(const std::string& dir) {
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 0077) == 0;
}

// Whether a folder holds nothing; one that cannot be listed counts as empty,
// for nothing could be published from it either.
bool IsEmpty(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return true;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// What the sandbox prints goes to the build log, the caller and the tail at
// once; the engine writes from its own task, the build from the caller's.
struct Output {
  std::mutex mu;
  TailBuffer tail{65536};

  std::string Tail() {
    std::lock_guard l(mu);
    return tail.Text();
  }
};

// Runs a function when the scope ends, however it ends.
struct Defer {
  std::function<void()> f;
  ~Defer() {
    if (f) f();
  }
};

}  // namespace

std::string OutputError::Message() const {
  // The sizes are set only when something was there: a Node.js output whose
  // every file lies below node_modules counts no files but is not nothing.
  if (files != 0 || size != 0)
    return "the build output is too large: " + std::to_string(size) + " bytes in " + std::to_string(files) +
           " files (limit 2 GB, 20,000 files)";
  return "the build produced nothing in " + folder;
}

std::string Error::Message() const {
  if (err) return "build: " + step + ": " + err.Message();
  return "build: " + step + " failed (exit " + std::to_string(code) + "):\n" + tail;
}

std::vector<base::Err> Error::Unwrap() const {
  if (err) return {err};
  return {};
}

std::string SizeError::Message() const {
  return std::string(files ? "the project's files" : "the build's work dir") + " use " + std::to_string(size) +
         " bytes, over the " + std::to_string(limit) + " byte disk limit";
}

const base::Err& ErrNoSandbox() {
  static const base::Err e = base::New("no build sandbox on this computer");
  return e;
}

bool ValidID(std::string_view id) { return re2::RE2::FullMatch(re2::StringPiece(id.data(), id.size()), IDRE()); }

bool PublicBuildVar(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  std::string name(entry.substr(0, eq));
  if (!re2::RE2::FullMatch(name, NameOK())) return false;
  bool site = false;
  for (auto n : kSiteNames) site = site || name == n;
  if (name.rfind("NEXT_PUBLIC_", 0) != 0 && !site) return false;
  return entry.substr(eq + 1).find(kSecretKeyPrefix) == std::string_view::npos;
}

bool KeyBuildVar(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  if (!re2::RE2::FullMatch(std::string(entry.substr(0, eq)), KeyName())) return false;
  return entry.substr(eq + 1).find(kSecretKeyPrefix) == std::string_view::npos;
}

std::vector<std::string> WithKeys(const std::vector<std::string>& env, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    std::string name = NameOf(e) + "=";
    bool replaced = false;
    for (const auto& k : keys) replaced = replaced || k.rfind(name, 0) == 0;
    if (!replaced) out.push_back(e);
  }
  out.insert(out.end(), keys.begin(), keys.end());
  return out;
}

base::Status Builder::Build(const base::Context& ctx, const std::string& id, const Source& src, const Journal& log,
                            Result& out) const {
  return build(ctx, id, src, nullptr, log, out);
}

base::Status Builder::BuildPlan(const base::Context& ctx, const std::string& id, const Source& src,
                                const detect::Plan& plan, const Journal& log, Result& out) const {
  return build(ctx, id, src, &plan, log, out);
}

base::Status Builder::Remove(const std::string& id) const {
  if (!ValidID(id)) return base::New("build: bad id " + base::Quote(id));
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Ok();
    return base::SysErr("build: open " + root, errno);
  }
  base::Fd r(fd);
  if (later) {
    // A large site's two trees take longer to remove than to publish: the
    // folder leaves root at once under a name of its own and goes after.
    const std::string gone = root + "-gone";
    if (::mkdir(gone.c_str(), 0700) != 0 && errno != EEXIST) return base::SysErr("build: mkdir " + gone, errno);
    base::Fd g(::open(gone.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!g) return base::SysErr("build: open " + gone, errno);
    std::string name = id + "-" + base::RandomHex(6);
    if (::renameat2(r.Get(), id.c_str(), g.Get(), name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == ENOENT) return base::Ok();
      return base::SysErr("build: move " + root + "/" + id, errno);
    }
    later([gone, name] {
      base::Fd at(::open(gone.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (at) (void)base::RemoveTreeAt(at.Get(), name);
    });
    return base::Ok();
  }
  // The source folder inside belongs to the requester, who may swap a
  // folder for a link while it is removed.
  if (base::Status st = base::RemoveTreeAt(r.Get(), id); !st) return base::Wrap(st.error(), "build: " + root);
  return base::Ok();
}

base::Status Builder::Sweep() const {
  // What Remove moved out and had not removed yet.
  if (base::Status st = base::RemoveTree(root + "-gone"); !st) return base::Wrap(st.error(), "build: " + root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Ok();
    return base::SysErr("build: open " + root, errno);
  }
  base::Fd r(fd);
  int lfd = ::openat(r.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = lfd < 0 ? nullptr : ::fdopendir(lfd);
  if (d == nullptr) {
    int code = errno;
    if (lfd >= 0) ::close(lfd);
    return base::SysErr("build: list " + root, code);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (ValidID(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  base::Status first = base::Ok();
  for (const auto& n : names)
    if (base::Status st = base::RemoveTreeAt(r.Get(), n); !st && first) first = base::Wrap(st.error(), "build: " + root);
  return first;
}

base::Status Builder::build(const base::Context& ctx, const std::string& id, const Source& src,
                            const detect::Plan* given, const Journal& log, Result& out) const {
  out = Result{};
  if (!ValidID(id)) return base::New("build: bad id " + base::Quote(id));
  out.id = id;
  out.dir = root + "/" + id;
  out.source = out.dir + "/src";
  out.output = out.dir + "/out";
  out.log = out.dir + "/build.log";

  QV_TRY(base::MkdirAll(root, 0711));
  // The work folder holds a copy of everything in the source, .env files
  // included: others may pass through it to nothing, for the requester's
  // copy inside is theirs alone (0700), and so are the output and the log.
  if (::mkdir(out.dir.c_str(), 0711) != 0) {
    base::Err e = base::SysErr("mkdir " + out.dir, errno);
    return base::WrapWith(e, "build: work dir: " + e.Message());
  }
  if (::chmod(out.dir.c_str(), 0711) != 0) return base::SysErr("chmod " + out.dir, errno);
  int lfd = ::open(out.log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lfd < 0) return base::SysErr("open " + out.log, errno);
  auto logfd = std::make_shared<base::Fd>(lfd);

  // A failed write to the build log does not stop the build: the log is
  // for reading afterwards, the markers for the caller.
  auto printed = std::make_shared<Output>();
  Journal user = [logfd, printed, &log](std::string_view s) {
    std::lock_guard l(printed->mu);
    (void)base::WriteAll(logfd->Get(), s);
    printed->tail.Write(s);
    if (log) log(s);
  };
  Journal daemon = [logfd, this](std::string_view s) {
    (void)base::WriteAll(logfd->Get(), s);
    if (journal) journal(s);
  };

  user("qv-say: reading\n");
  if (src.git)
    daemon("qv: build " + id + ": fetching git link " + src.git->url + " ref " + base::Quote(src.git->ref) + " as uid " +
           std::to_string(src.uid) + "\n");
  else
    daemon("qv: build " + id + ": fetching " + src.repo + " as uid " + std::to_string(src.uid) + "\n");

  // Fetch makes <dir>/src and copies the source there as the requester.
  Result fetched;
  fetched.dir = out.dir;
  Builder fetcher = *this;
  fetcher.journal = daemon;
  if (base::Status st = fetcher.Fetch(ctx, src, fetched, user); !st)
    return StepErr(kGettingFiles, st.error(), printed->Tail());
  out.commit = fetched.commit;
  out.message = fetched.message;
  out.own_source = fetched.own_source;

  int64_t limit = src.disk_limit > 0 ? src.disk_limit : disk_limit > 0 ? disk_limit : kDefaultDiskLimit;
  // A folder received from the helper was counted as it was written: its
  // walk would find the same bytes.
  safefs::Usage used;
  if (fetched.own_source && fetched.source_bytes >= 0)
    used.bytes = static_cast<uint64_t>(fetched.source_bytes);
  else
    used = safefs::Size(out.source);
  if (!used.err && static_cast<int64_t>(used.bytes) > limit)
    return StepErr(kGettingFiles, base::Err::Make<SizeError>(true, static_cast<int64_t>(used.bytes), limit));

  if (given) {
    out.plan = *given;
  } else {
    auto plan = detect::Detect(out.source);
    if (!plan) return StepErr(kDetecting, plan.error());
    out.plan = std::move(*plan);
  }
  daemon("qv: build " + id + ": plan " + out.plan.String() + "\n");
  user("qv-say: found " + (out.plan.Generated() ? out.plan.framework : out.plan.kind) + "\n");

  if (::mkdir(out.output.c_str(), 0700) != 0) return base::SysErr("mkdir " + out.output, errno);
  if (out.plan.kind == detect::kImage) return base::Ok();
  if (!out.plan.NeedsSandbox()) {
    // Made here by root in a folder shut to everyone else (0700, never
    // handed to a build uid): the release may take these files as they are.
    out.own_output = true;
    out.whole_output = out.plan.output.empty() || base::CleanSlashPath(out.plan.output) == ".";
    // A whole folder written here from what the helper sent is already
    // what a pass of links would make of it (its own regular files and
    // folders, nothing to skip): it is the output itself.
    if (out.whole_output && out.own_source && OwnFolder(out.source)) {
      if (::rmdir(out.output.c_str()) != 0) return base::SysErr("rmdir " + out.output, errno);
      out.output = out.source;
      return base::Ok();
    }
    QV_TRY(CopyOutput(out.source, out.plan.output, out.output, OwnFolder(out.source)));
    return base::Ok();
  }

  // Install and build commands run only inside a build sandbox.
  if (engine == nullptr) {
    std::vector<std::string> cmds;
    if (!out.plan.install.empty()) cmds.push_back(base::FormatList(out.plan.install));
    if (!out.plan.build.empty()) cmds.push_back(base::FormatList(out.plan.build));
    std::string what = ErrNoSandbox().Message() + " to run";
    for (const auto& c : cmds) what += " " + c;
    return StepErr(out.plan.install.empty() ? kBuilding : kInstalling, base::WrapWith(ErrNoSandbox(), what));
  }

  QV_ASSIGN(runtime::BuildUID slot, runtime::AcquireBuildUID());
  Defer release{slot.release};
  const int64_t uid = slot.uid;
  const std::string home = out.dir + "/home";
  if (::mkdir(home.c_str(), 0700) != 0) return base::SysErr("mkdir " + home, errno);
  auto give = [this](const std::string& path, int64_t u, int64_t g) -> base::Status {
    base::Status st = base::Ok();
    if (chown) {
      st = chown(path, u, g);
    } else if (::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(u), static_cast<gid_t>(g), AT_SYMLINK_NOFOLLOW) !=
               0) {
      st = base::SysErr("chown " + path, errno);
    }
    if (!st) return base::WrapWith(st.error(), "build: chown " + path + ": " + st.error().Message());
    return base::Ok();
  };
  QV_TRY(give(out.output, uid, uid));
  QV_TRY(give(home, uid, uid));
  // The requester's copy stays theirs and shut to everyone else; the
  // sandbox reads it through the build uid's group alone, which no one on
  // this computer shares.
  QV_TRY(give(out.source, src.uid, uid));
  if (::chmod(out.source.c_str(), 0750) != 0) return base::SysErr("chmod " + out.source, errno);

  auto [run_ctx, cancel] = base::Context::WithTimeout(ctx, timeout);
  Defer end{cancel};

  const std::vector<std::string>& vars = out.plan.kind == detect::kStatic ? src.site_env : src.env;
  for (const auto& v : vars)
    if (!PublicBuildVar(v)) return base::New("build: " + base::Quote(NameOf(v)) + " isn't a public build variable");
  for (const auto& k : src.keys)
    if (!KeyBuildVar(k)) return base::New("build: " + base::Quote(NameOf(k)) + " isn't a public key a build may see");

  runtime::Spec spec;
  spec.ID = "quorvane-build-" + id;
  spec.Image = image;
  spec.Args = {"sh", "-c", Script(out.plan)};
  spec.Env = {"HOME=/home/quorvane",
              "USER=quorvane",
              out.plan.framework == "cra" ? "CI=false" : "CI=true",
              "COREPACK_ENABLE_DOWNLOAD_PROMPT=0",
              "NPM_CONFIG_UPDATE_NOTIFIER=false",
              "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  for (auto& v : WithKeys(vars, src.keys)) spec.Env.push_back(std::move(v));
  spec.Cwd = "/home/quorvane";
  spec.UID = spec.GID = slot.uid;
  spec.Mounts = {{out.source, "/src", true}, {out.output, "/out", false}, {home, "/home/quorvane", false}};
  spec.Class = sandbox_class;
  spec.Network = network;
  spec.MemoryMB = memory_mb;
  spec.CPUs = cpus;
  spec.Pids = 4096;
  spec.NoFile = 65536;
  spec.Labels = {{"qv.build", id}};
  if (!spec_dump.empty()) spec.DumpSpec = spec_dump + "/" + id + ".json";

  // The whole work folder is watched, the copy in home and node_modules
  // included: that is where a build grows.
  DiskWatch watch(run_ctx, out.dir, limit, cancel);
  runtime::ExitResult ran = engine->Run(run_ctx, std::move(spec), user);
  base::Err over = watch.Stop();

  std::string tail = printed->Tail();
  // A container the watch cancelled ends with the engine's error or a kill:
  // the limit is what the user must hear of.
  if (over) return StepErr(kBuilding, over, tail);
  if (ran.Error) {
    // The owner hears of the step it stopped in; why the sandbox did not
    // run is for the journal, or no one could ever tell.
    daemon("qv: build " + id + ": the sandbox ended with: " + ran.Error.Message() + "\n");
    return StepErr(LastStep(tail), ran.Error, tail);
  }
  if (ran.Code != 0) return StepErr(LastStep(tail), base::Err{}, tail, ran.Code);

  if (IsEmpty(out.output)) return StepErr(kBuilding, base::Err::Make<OutputError>(out.plan.output, 0, 0), tail);
  safefs::Usage made = OutputSize(out.output, out.plan.kind);
  if (made.err)
    return StepErr(kBuilding, base::WrapWith(made.err, "measure the build output: " + made.err.Message()), tail);
  auto bytes = static_cast<int64_t>(made.bytes);
  auto files = static_cast<int64_t>(made.files);
  if (bytes > kMaxOutputBytes || files > kMaxOutputFiles)
    return StepErr(kBuilding, base::Err::Make<OutputError>(out.plan.output, bytes, files), tail);
  daemon("qv: build " + id + ": done\n");
  return base::Ok();
}

}  // namespace qv::build
