/*
 * Brings up the daemon's two Unix sockets and the state behind them, and takes them down again.
 * Start fills in defaults, opens the stores and both sockets, and only then starts the HTTP
 * server, the approval thread and the periodic sweep. These work through a plain pointer to the
 * Server, so Close, which the destructor also runs, has to end them while the object still exists.
 * A request on the API socket gets the caller's kernel credentials attached to its context and
 * goes on to ServeHTTP.
 */
#include "core/api/server.h"

#include "base/json_value.h"
#include "core/api/master.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/files.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/text.h"
#include "core/api/approvals.h"
#include "core/api/import_table.h"
#include "core/api/uploads.h"

namespace qv::api {

const base::Err ErrBadRequest = base::New("bad request");
const base::Err ErrNotFound = base::New("not found");
const base::Err ErrNotYours = base::New("not yours");

// The thread must be joined before this is destroyed: destroying a std::thread that is still
// joinable terminates the process.
struct Server::ApproveThread {
  std::thread thread;
};

namespace {

// The error number is a parameter because some callers have it from a std::error_code and not from
// errno.
base::Err SysErr(const std::string& what, int e) { return base::New(what + ": " + std::strerror(e)); }

}  // namespace

// ---- sockets ----------------------------------------------------------------

R<base::Fd> Listen(const std::string& path, gid_t group) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    // Made folders get 0755 whatever the umask.
    std::vector<std::filesystem::path> made;
    // Missing folders are noted before they are made, since afterwards they look like the ones
    // that were there, whose modes must stay as they are. With /run present, /run/a/b/x.sock notes
    // /run/a/b and /run/a. The break ends the walk at the root, which is its own parent.
    for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
      made.push_back(p);
      if (p == p.parent_path()) break;
    }
    std::filesystem::create_directories(dir, ec);
    if (ec) return SysErr("api: make " + dir.string(), ec.value());
    for (const auto& p : made) ::chmod(p.c_str(), 0755);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // lstat looks at the name itself, so a symbolic link is refused here even when it points to a
    // socket.
    if (!S_ISSOCK(st.st_mode)) return base::New(fmt::format("api: {} exists and is not a socket", path));
    // A socket someone still answers on is theirs; one nobody answers on is
    // what a killed daemon left.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return SysErr("api: socket", errno);
    timeval tv{1, 0};
    ::setsockopt(probe, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(probe);
    if (rc == 0) return base::New(fmt::format("api: {} is in use by another process", path));
    // ENOENT is accepted because the aim is only that the name is free for bind, whoever removed
    // it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysErr("api: remove " + path, errno);
  } else if (errno != ENOENT) {
    return SysErr("api: " + path, errno);
  }
  sockaddr_un a{};
  // The path must leave room for the ending zero byte, which the zeroed struct supplies. With the
  // 108 bytes Linux gives sun_path, the longest path accepted is 107.
  if (path.size() >= sizeof a.sun_path) return base::New(fmt::format("api: socket path {} is too long", path));
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return SysErr("api: socket", errno);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return SysErr("api: bind " + path, errno);
  // Group and mode are set before listen, so no one connects to a socket
  // with the umask's mode; a link put in its place is not followed.
  int rc;
  do {
    // A uid of -1 leaves the owner unchanged; only the group is set.
    rc = ::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(-1), group, AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return SysErr("api: chown " + path, errno);
  if (::fchmodat(AT_FDCWD, path.c_str(), 0660, AT_SYMLINK_NOFOLLOW) != 0) return SysErr("api: chmod " + path, errno);
  if (::listen(fd.Get(), 128) != 0) return SysErr("api: listen " + path, errno);
  return fd;
}

// Lets one more user open the socket without being in its group, by writing the access ACL
// straight into its extended attribute. The call replaces the whole list, so the entries for
// owner, group and others are written along with the one that carries uid. It must run after
// Listen, which creates the socket file and sets its mode.
St AllowUser(const std::string& path, uid_t uid) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  constexpr uint32_t kNone = 0xFFFFFFFF;
  const Entry entries[] = {{1, 6, kNone}, {2, 6, static_cast<uint32_t>(uid)}, {4, 6, kNone}, {0x10, 6, kNone},
                           {0x20, 0, kNone}};
  std::string buf;
  // Numbers are written low byte first whatever the host's order: put32(2) gives the bytes 2, 0,
  // 0, 0. The whole value is 4 bytes and then 8 for each of the five entries, 44 in all.
  auto put16 = [&](uint16_t v) {
    buf += static_cast<char>(v & 0xff);
    buf += static_cast<char>(v >> 8);
  };
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) buf += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put32(2);
  for (const auto& e : entries) {
    put16(e.tag);
    put16(e.perm);
    put32(e.id);
  }
  if (::lsetxattr(path.c_str(), "system.posix_acl_access", buf.data(), buf.size(), 0) != 0)
    return SysErr("setxattr " + path, errno);
  return base::Ok();
}

// ---- the server -------------------------------------------------------------

Server::Server(Config cfg) : cfg_(std::move(cfg)), log_(cfg_.log ? *cfg_.log : base::Logger::Discard()) {}

Server::~Server() { (void)Close(); }

// Returns a running server or an error, never one that is half started.
R<std::unique_ptr<Server>> Server::Start(Config cfg) {
  if (cfg.families.Empty() || !cfg.authority) return base::New("api: Backend and Authority are required");
  if (cfg.api_sock.empty()) cfg.api_sock = std::string(DefaultAPISock);
  if (cfg.approve_sock.empty()) cfg.approve_sock = std::string(DefaultApproveSock);
  if (cfg.approvals_dir.empty()) cfg.approvals_dir = std::string(DefaultApprovalsDir);
  if (cfg.audit_log.empty()) cfg.audit_log = std::string(DefaultAuditLog);
  if (!cfg.peer) cfg.peer = DefaultPeer;
  if (!cfg.now) cfg.now = [] { return std::chrono::system_clock::now(); };
  // Zero counts as unset, so a caller can't ask for no time at all; it gets five minutes.
  if (cfg.auth_timeout.count() == 0) cfg.auth_timeout = std::chrono::minutes(5);
  // From here on an early return destroys s, and its destructor runs Close. That is why Close
  // tests http_, approve_thread_ and tasks_ before using them.
  std::unique_ptr<Server> s(new Server(std::move(cfg)));
  Config& c = s->cfg_;
  // c is the server's own copy of the configuration, so a default stored here is what later code
  // reads through cfg_. The Events made here belongs to own_events_; one passed in stays the
  // caller's.
  if (!c.events) {
    s->own_events_ = std::make_unique<Events>(c.now);
    c.events = s->own_events_.get();
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  s->tasks_ = std::make_unique<base::TaskGroup>(ctx);
  s->parts_ = std::make_unique<PartsStore>(*s);
  QV_ASSIGN(s->approvals_, Approvals::Open(c.approvals_dir, c.now));
  s->asks_ = std::make_unique<Asks>(c.now);
  s->imports_ = std::make_unique<ImportTable>();

  if (!c.upload_parts_dir.empty()) {
    // Parts of uploads a crash interrupted: nobody can finish them now.
    if (auto st = base::RemoveTree(c.upload_parts_dir); !st) return base::Wrap(st.error(), "api");
    // The chmod that follows is needed because mkdir's mode is cut by the umask, and a folder that
    // already exists keeps the mode it had.
    if (::mkdir(c.upload_parts_dir.c_str(), 0700) != 0 && errno != EEXIST)
      return SysErr("api: " + c.upload_parts_dir, errno);
    ::chmod(c.upload_parts_dir.c_str(), 0700);
  }

  QV_ASSIGN(base::Fd api_fd, Listen(c.api_sock, c.gid));
  if (c.user_uid > 0) {
    // A failed ACL is logged and the start goes on, since the group set by Listen still opens the
    // socket.
    if (auto st = AllowUser(c.api_sock, c.user_uid); !st)
      s->log_.Logf("api: ACL for uid {} on {}: {} (group access needs a new login)", c.user_uid, c.api_sock,
                   st.error().Message());
  }
  // This socket is opened before any request is served, so a failure here ends the start with
  // nothing answered. Clients that connect early wait in the listen queue.
  auto approve = Listen(c.approve_sock, c.gid);
  if (!approve) return approve.error();
  s->approve_fd_ = std::move(*approve);

  http::ServerOptions o;
  Server* self = s.get();
  o.stream_handler = [self](const http::Request& r, http::Exchange& w) {
    base::Context rctx = r.ctx;
    // The connection step: a socket caller is who the kernel says it is;
    // without readable credentials the request has no identity at all.
    if (r.peer.kind == http::Peer::Kind::kUnix) {
      if (auto cred = self->cfg_.peer(r.peer)) rctx = WithPeer(rctx, *cred, "");
    }
    self->ServeHTTP(r, rctx, w);
  };
  o.max_body = -1;  // each route's limit is applied by ServeHTTP
  // What the HTTP layer refuses by itself (a header too large, a request it
  // can't read) is answered like every other refusal of this API: the
  // catalogued error as JSON, which the client shows as it shows the rest.
  o.refusal = [](int status) {
    http::Response resp;
    resp.status = status;
    resp.headers.Set("Content-Type", "application/json");
    // The HTTP status follows the refusal, while the catalogued error is the same for each.
    resp.body = base::json::Marshal(Catalog("QV-MACHINE-003")) + "\n";
    return resp;
  };
  o.header_timeout = std::chrono::seconds(10);
  o.request_timeout = std::chrono::milliseconds(0);
  o.log = [self](const std::string& line) { self->log_.Log(line); };
  QV_ASSIGN(s->http_, http::Server::Start(std::move(o)));
  // Release gives up the descriptor, so api_fd no longer closes it when Start returns.
  QV_TRY(s->http_->ServeListener(api_fd.Release()));

  s->approve_thread_ = std::make_unique<ApproveThread>();
  s->approve_thread_->thread = std::thread([self] { self->AcceptApprovals(); });
  // The wait comes before the sweep, so the first one runs a minute after the start. The loop ends
  // once WaitFor returns true.
  s->tasks_->Go([self](const base::Context& tctx) {
    while (!tctx.WaitFor(std::chrono::seconds(60))) self->SweepAsks();
  });
  return s;
}

St Server::Close() {
  // Only the first call does the work. A later one, such as the destructor's after an explicit
  // Close, returns success at once.
  if (closing_.exchange(true)) return base::Ok();
  if (cancel_) cancel_();
  St st = base::Ok();
  if (http_) {
    auto [done, stop] = base::Context::WithCancel(base::Context::Background());
    stop();  // connections are closed at once, requests are not waited for
    st = http_->Close(done);
    // Being cancelled is the expected outcome of closing with a context that is already stopped,
    // so it counts as success. Other errors are kept and returned after the remaining steps have
    // run.
    if (!st && base::Is(st.error(), base::ErrCanceled)) st = base::Ok();
  }
  if (approve_thread_ && approve_thread_->thread.joinable()) approve_thread_->thread.join();

  // The descriptor is closed only after the thread is joined. Closed earlier, its number could be
  // reused by another open while the thread still held it.
  approve_fd_.Reset();
  if (tasks_) tasks_->Close();
  return st;
}

}  // namespace qv::api
