// Adding apps (add_flow.h): the add request's branches in their fixed order,
// the sources they make and the making of a new app.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "base/fd.h"
#include "base/json.h"
#include "base/text.h"
#include "base/users.h"
#include "cmd/qvd/daemon/apps/add_flow.h"
#include "cmd/qvd/daemon/model/access.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/model/gate.h"
#include "cmd/qvd/daemon/model/host.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/apps/upload_intake.h"
#include "cmd/qvd/daemon/model/project_views.h"
#include "core/api/git.h"
#include "core/api/server.h"
#include "core/pagetext/pagetext.h"
#include "qvd/build/source.h"
#include "qvd/keys/keys.h"
#include "qvd/publish/publish.h"
#include "qvd/uploads/uploads.h"

namespace qv::daemon {

namespace {

// Whether 127.0.0.1:port can be bound right now.
bool PortOpens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// What a look-up of a path found.
struct PathLook {
  bool found = false;
  bool dir = false;
  bool regular = false;
};

// What the look-up child of LookAs reads and leaves: it shares our memory.
struct LookJob {
  uid_t uid;
  gid_t gid;
  const gid_t* groups;
  size_t ngroups;
  const char* path;
  char out;  // 'd', 'f', 's' or 0: not found
};

// The child of LookAs. It runs on our memory while the thread that made it
// waits, so it makes only raw system calls: glibc's credential wrappers
// would change every thread of the daemon, and nothing here may take a lock
// or touch memory another thread uses.
__attribute__((no_sanitize_address)) int LookChild(void* arg) {
  auto* job = static_cast<LookJob*>(arg);
  if (::syscall(SYS_setgroups, job->ngroups, job->groups) != 0 ||
      ::syscall(SYS_setresgid, job->gid, job->gid, job->gid) != 0 ||
      ::syscall(SYS_setresuid, job->uid, job->uid, job->uid) != 0)
    return 0;
  struct stat st {};
  if (::syscall(SYS_newfstatat, AT_FDCWD, job->path, &st, 0) != 0) return 0;
  if (S_ISDIR(st.st_mode)) {
    if (::syscall(SYS_faccessat, AT_FDCWD, job->path, R_OK | X_OK) == 0) job->out = 'd';
  } else if (S_ISREG(st.st_mode)) {
    if (::syscall(SYS_faccessat, AT_FDCWD, job->path, R_OK) == 0) job->out = 'f';
  } else {
    job->out = 's';
  }
  return 0;
}

// Looks at path (following links) with the rights of uid and its groups
// rather than the daemon's own: a path that user can't read is not found,
// so that a caller learns nothing of files only root may see. The look-up
// runs in a child that drops to the user. The child shares our memory and
// runs while this thread waits (a vfork): a copy of the daemon's address
// space, made and torn down for a stat, cost milliseconds of every publish.
PathLook LookAs(int64_t uid, int64_t gid, const std::string& path) {
  PathLook none;
  std::vector<gid_t> groups = base::LoginGroups(static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  LookJob job{static_cast<uid_t>(uid), static_cast<gid_t>(gid), groups.data(), groups.size(), path.c_str(), 0};
  constexpr size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return none;
  // No handler of ours may run in the child, on our memory.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(LookChild, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &job);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::munmap(stack, kStack);
  if (pid <= 0 || job.out == 0) return none;
  return PathLook{true, job.out == 'd', job.out == 'f'};
}

PathLook LookAsDaemon(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return PathLook{true, S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
}

std::string Resolved(const std::string& path, bool* ok) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    *ok = false;
    return path;
  }
  *ok = true;
  return buf;
}

// The default name of a path source: its last element, without the
// extension for a file.
std::string NameOfPath(const std::string& path, bool file) {
  std::string last = path;
  while (last.size() > 1 && last.back() == '/') last.pop_back();
  if (size_t slash = last.find_last_of('/'); slash != std::string::npos) last = last.substr(slash + 1);
  if (file) {
    if (size_t dot = last.find_last_of('.'); dot != std::string::npos) last = last.substr(0, dot);
  }
  return last;
}

// Whose app p is when a user's apps are counted: the owner its source
// records, else, for an upload recorded before uploads kept theirs, the
// upload's maker as read before the registry's lock.
std::optional<int64_t> CountedOwner(const Project& p, const std::map<std::string, int64_t>& upload_owners) {
  if (p.source.owner > 0) return p.source.owner;
  if (p.source.kind != kSourceUpload) return std::nullopt;
  auto it = upload_owners.find(p.id);
  if (it == upload_owners.end()) return std::nullopt;
  return it->second;
}

// Whether the user has room for one more app, the apps it owns counted
// against the admin's limit: QV-RESOURCES-010 when it has not.
base::Status UserRoom(const AppRegistry::Locked& apps, int64_t uid, int64_t limit,
                      const std::map<std::string, int64_t>& upload_owners) {
  int64_t count = 0;
  for (const auto& [id, p] : apps.apps())
    if (CountedOwner(p, upload_owners) == uid) ++count;
  if (count < limit) return base::Ok();
  return Catalogued(CatalogErr(
      "QV-RESOURCES-010",
      {{"apps", count == 1 ? std::string("1 app") : std::to_string(count) + " apps"}, {"limit", std::to_string(limit)}},
      ""));
}

}  // namespace

std::optional<int64_t> AddFlow::CountedUser(const base::Context& ctx) const {
  api::PeerInfo peer = api::PeerFrom(ctx);
  if (!peer.present || Admin(ctx, u_.cfg.api_user_uid)) return std::nullopt;
  return peer.cred.uid;
}

std::map<std::string, int64_t> AddFlow::UploadOwners() const {
  std::map<std::string, int64_t> out;
  const Owners owners = u_.uploads.owners();
  for (const Project& p : u_.apps.All()) {
    if (p.source.kind != kSourceUpload || p.source.owner > 0) continue;
    if (std::optional<int64_t> uid = OwnerUID(p, owners)) out[p.id] = *uid;
  }
  return out;
}

base::Err AddFlow::OnlyApps(const api::Grant& g) const {
  std::string names;
  {
    auto apps = u_.apps.Lock();
    for (const auto& id : g.apps) {
      const Project* p = apps.Find(id);
      // An app that is gone is named by its id.
      names += (names.empty() ? "" : ", ") + (p == nullptr ? id : p->name);
    }
  }
  return Catalogued(CatalogErr("QV-TOKENS-010", {{"apps", names}}, ""));
}

bool AddFlow::InUploads(const std::string& path) const {
  bool ok = false;
  std::string uploads = Resolved(u_.cfg.data_root + "/uploads", &ok);
  std::string p = Resolved(path, &ok);
  if (!ok) return true;
  return p == uploads || p.starts_with(uploads + "/");
}

base::Result<Source> AddFlow::PathSource(const base::Context& ctx, const std::string& path) {
  api::PeerInfo peer = api::PeerFrom(ctx);
  PathLook look = peer.present && peer.cred.uid > 0 ? LookAs(peer.cred.uid, peer.cred.gid, path) : LookAsDaemon(path);
  if (!look.found || InUploads(path)) return api::ErrNotFound;
  Source src;
  src.path = path;
  src.owner = PathOwner(ctx, path);
  src.owner_recorded = true;
  // Root's folders are read as their owner, and one root owns has nobody to
  // be read as: refused here, before an app is made that no publish could
  // ever fill.
  if (peer.present && peer.cred.uid == 0 && src.owner <= 0) {
    u_.log.Logf("qvd: add {} as root: {}", base::Quote(path), publish::ErrRootFolder().Message());
    return Catalogued(CatalogErr("QV-BUILD-028", {{"path", path}}, ""));
  }
  if (look.dir) {
    src.kind = std::string(kSourceFolder);
    return src;
  }
  if (!look.regular) return api::ErrNotFound;
  if (build::FileKind(path).empty()) return Catalogued(CatalogErr("QV-BUILD-012", {}, ""));
  src.kind = std::string(kSourceFile);
  return src;
}

base::Result<Source> AddFlow::UploadSource(const base::Context& ctx, const api::AddRequest& req) {
  api::PeerInfo peer = api::PeerFrom(ctx);
  uploads::Manager* store = u_.uploads.store();
  if (!peer.present || store == nullptr) return api::ErrNotFound;
  QV_ASSIGN(Uploader who, u_.uploads.UploadAs(ctx, peer.cred));
  auto u = store->Get(who.uid, who.maker, req.upload_id);
  if (!u || u->info.kind.empty()) return api::ErrNotFound;
  Source src;
  src.kind = std::string(kSourceUpload);
  src.path = uploads::ProjectDir(u->dir);
  src.name = u->info.source_name;
  src.from_machine = req.from_machine;
  src.from_path = req.from_path;
  // Kept on the record so that the user's apps can be counted under the
  // registry's lock, where the upload store may not be asked.
  src.owner = who.uid;
  return src;
}

base::Result<api::Project> AddFlow::Add(const base::Context& ctx, const api::AddRequest& req) {
  auto [g, limited] = api::AppsOnly(ctx);
  // A token limited to some apps adds none from a path.
  if (limited && !req.path.empty()) return OnlyApps(g);
  // The branches in a fixed order: an empty app, filling an app named by
  // id, an upload, a git link, and last a path.
  if (req.empty) return NewEmpty(ctx, req.name);
  if (!req.into.empty()) return FillInto(ctx, req);
  auto match = [&](const std::function<bool(const Project&)>& test,
                   const std::function<bool(const std::string&)>& reach) -> std::optional<Project> {
    if (req.on_exists == "new") return std::nullopt;
    auto apps = u_.apps.Lock();
    for (const auto& [id, p] : apps.apps())  // ids in ascending order: the first match wins
      if (test(p) && (!reach || reach(id))) return p;
    return std::nullopt;
  };
  if (!req.upload_id.empty()) {
    QV_ASSIGN(Source src, UploadSource(ctx, req));
    if (req.on_exists != "new") {
      if (auto m = OriginMatch(ctx, src)) return SwitchSource(m->id, src);
    }
    std::string name = pagetext::Clean(req.name);
    if (uploads::Manager* store = u_.uploads.store(); name.empty() && store != nullptr) {
      api::PeerInfo peer = api::PeerFrom(ctx);
      if (auto who = u_.uploads.UploadAs(ctx, peer.cred); who)
        if (auto u = store->Get(who->uid, who->maker, req.upload_id); u) name = u->info.title;
    }
    return ByName(ctx, name, req, src);
  }
  if (!req.git_url.empty()) {
    QV_ASSIGN(Source src, GitSource(ctx, req));
    auto reach = [&ctx](const std::string& id) {
      auto [gg, lim] = api::AppsOnly(ctx);
      return !lim || gg.Reaches(id);
    };
    auto m = match(
        [&](const Project& p) {
          return p.source.kind == kSourceGit && p.source.owner == src.owner && p.source.git_url == src.git_url &&
                 p.source.ref == src.ref;
        },
        reach);
    if (m) return u_.views.View(*m);
    if (auto adopted = AdoptRestored(ctx, req, src)) return *adopted;
    std::string name = pagetext::Clean(req.name);
    if (name.empty()) name = GitLinkName(src.git_url);
    return ByName(ctx, name, req, src);
  }
  // A path.
  QV_ASSIGN(Source src, PathSource(ctx, req.path));
  auto m = match(
      [&](const Project& p) {
        const std::string& k = p.source.kind;
        return k != kSourceUpload && k != kSourceGit && k != kSourceEmpty && p.source.path == req.path;
      },
      nullptr);
  if (m) {
    Verdict v = MayPublish(ctx, *m, u_.uploads.owners());
    if (v.ok) return u_.views.View(*m);
    u_.log.Logf("qvd: publish of {} from {} refused: {}", m->id, base::Quote(req.path), v.reason);
    return Catalogued(CatalogErr("QV-MACHINE-020", {}, ""));
  }
  if (auto adopted = AdoptRestored(ctx, req, src)) return *adopted;
  std::string name = pagetext::Clean(req.name);
  if (name.empty()) name = NameOfPath(req.path, src.kind == kSourceFile);
  return ByName(ctx, name, req, src);
}

base::Result<api::Project> AddFlow::NewProject(const base::Context& ctx, const std::string& name, const Source& src) {
  auto [g, limited] = api::AppsOnly(ctx);
  const bool codev = limited && g.kind == api::kKindCodev;
  if (limited && !codev) return OnlyApps(g);
  if (codev && g.scope == "read")
    return Catalogued(CatalogErr("QV-TOKENS-009", {{"scope", "read"}, {"needed", "full"}}, ""));

  auto id = NewProjectID();
  if (!id) return Internal(u_.log, "add project", id.error());
  auto password = NewPassword();
  if (!password) return Internal(u_.log, "add project", password.error());
  if (base::Status st = u_.keys.secrets().Set(*id, "GATE_PASSWORD", keys::kPrivate, *password); !st)
    return Internal(u_.log, "add project", st.error());
  auto forget_password = [&] {
    if (base::Status st = u_.keys.secrets().Delete(*id, "GATE_PASSWORD"); !st)
      u_.log.Logf("qvd: gate password of {}: {}", *id, st.error().Message());
  };

  Project p;
  p.id = *id;
  p.source = src;
  p.kind = "website";
  p.visibility = "public";
  p.resources = u_.host.DefaultSize();
  p.machine.device_id = u_.host.Get().device_id;
  p.was_public = false;
  if (codev) p.made_by = MadeBy{g.codev, g.codev_name};

  // A user's apps are counted so that no user's can take every preview
  // port; the admin's own are not, as the admin sets the limit. Only the
  // owners the records lack are read here, before the lock: the upload
  // store holds its own lock while it asks the registry.
  const std::optional<int64_t> user = CountedUser(ctx);
  const std::map<std::string, int64_t> upload_owners = user ? UploadOwners() : std::map<std::string, int64_t>{};

  std::string final_name;
  {
    std::optional<AppRegistry::Locked> apps(u_.apps.Lock());
    base::Status room = base::Ok();
    if (codev) room = CodevRoom(*apps, "", p.resources->ram_mb, 1, -1, g);
    if (room && user)
      room = UserRoom(*apps, *user, u_.cfg.max_apps_per_user.value_or(kDefaultMaxAppsPerUser), upload_owners);
    if (!room) {
      apps.reset();
      forget_password();
      return room.error();
    }
    final_name = api::FreeName(name, [&](const std::string& n) {
      for (const auto& [oid, o] : apps->apps())
        if (NameFold(o.name, n)) return true;
      return false;
    });
    p.name = final_name;
    p.slug = SlugFor(final_name, [&](const std::string& s) {
      for (const auto& [oid, o] : apps->apps())
        if (o.slug == s) return true;
      return false;
    });
    std::set<int64_t> used;
    for (const auto& [oid, o] : apps->apps()) used.insert(o.preview_port);
    int port = 0;
    for (int candidate = kFirstPreviewPort; candidate <= kLastPreviewPort; ++candidate) {
      if (used.count(candidate) == 0 && PortOpens(candidate)) {
        port = candidate;
        break;
      }
    }
    base::Err failed;
    if (port == 0) {
      // Still an internal failure, but its cause is said in the sentence
      // too: a user who meets it can't read the daemon's log.
      const std::string range = std::to_string(kFirstPreviewPort) + " to " + std::to_string(kLastPreviewPort);
      base::Err none = base::New("qvd: no free preview port from " + range);
      u_.log.Logf("qvd: add project: {}", none.Message());
      failed = Catalogued(CatalogErr(
          "QV-MACHINE-004",
          {{"action", "add project: every preview port from " + range + " is taken, and deleting an app frees one"}},
          none.Message()));
    } else {
      p.preview_port = port;
      if (base::Status st = apps->Insert(p); !st) failed = st.error();
    }
    if (failed) {
      apps.reset();
      forget_password();
      return Internal(u_.log, "add project", failed);
    }
  }
  api::Project v = u_.views.View(p);
  if (final_name != name) v.name_taken = name;
  return v;
}

std::string AddFlow::GitLinkName(const std::string& url) {
  auto link = api::ParseGitURL(url);
  if (!link) return "";
  std::string name = pagetext::Clean(link->name);
  return name.empty() ? link->hostname : name;
}

base::Result<Source> AddFlow::GitSource(const base::Context& ctx, const api::AddRequest& req) {
  auto link = api::ParseGitURL(req.git_url);
  if (!link) return Catalogued(CatalogErr("QV-GIT-001", {}, ""));
  if (!req.ref.empty() && !api::GitRefOK(req.ref)) return api::ErrBadRequest;
  api::PeerInfo peer = api::PeerFrom(ctx);
  if (!peer.present || peer.cred.uid <= 0)
    return Internal(u_.log, "add a git link", base::New("a git link is added by a user, never root"));
  Source src;
  src.kind = std::string(kSourceGit);
  src.git_url = link->url;
  src.ref = req.ref;
  src.owner = peer.cred.uid;
  return src;
}

}  // namespace qv::daemon
