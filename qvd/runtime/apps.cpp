/*
 * Runs the copies of an app as containers through Engine and keeps, per project, the lists of live
 * copies and workers. StartStaged claims a container id, clears a leftover, launches the container
 * and waits for a port to answer; the copy becomes live when Promote puts it in the table. Promote
 * hands the copies it replaces to Replace, which stops them, after a drain in the background when
 * a hook is set. Tables::mu guards the lists but is not held during engine calls. A marker per id
 * in busy therefore keeps starts, stops and pauses of the same container apart, and whoever claims
 * an id has to unclaim it.
 */
#include "qvd/runtime/apps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/text.h"
#include "qvd/net/plan.h"
#include "qvd/runtime/apps_detail.h"

namespace qv::runtime {

const base::Err ErrNotReady = base::New("runtime: app is not listening");
const base::Err ErrAppStopped = base::New("runtime: the app stopped before it answered");
// PauseDo also returns this for a project with no live copy, so it does not prove that the engine
// lacks Pauser.
const base::Err ErrNoPause = base::New("runtime: the engine can't pause an app");
const base::Err ErrNoJobRunner = base::New("runtime: no job runner");

namespace apps_detail {

// The alphabet has no "-", so in a container id the project ends at the first "-" after the
// prefix.
bool ProjectOK(std::string_view p) {
  if (p.size() < 6 || p.size() > 32) return false;
  return std::all_of(p.begin(), p.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

// Lower case, and "-" for anything outside a-z, 0-9 and "-", so that any
// release id or tag fits into a container id.
std::string ReleaseSafe(std::string_view s) {
  // Works byte by byte: "V1.2_rc" becomes "v1-2-rc", and a two-byte UTF-8 character becomes "--".
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out += ok ? c : '-';
  }
  return out;
}

// The last element of the path: "/x/releases/3-ab12" gives "3-ab12", and a path without a slash is
// the id as a whole.
std::string ReleaseID(const std::string& release_dir) {
  std::string clean = CleanPath(release_dir);
  auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

}  // namespace apps_detail

namespace {

using namespace apps_detail;

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPollEvery{200};
constexpr std::chrono::seconds kDefaultReady{30};
constexpr std::chrono::seconds kDialTimeout{1};
constexpr int kDefaultPort = 8080;

// The empty Image alone decides this. Such an app runs its start command on the shared image, with
// the release's output mounted at /app.
bool IsNode(const App& app) { return app.Image.empty(); }

// A readiness failure names the port, the wait and the log, and stays
// recognisable both as ErrNotReady and as its cause (ErrAppStopped, a
// context's end).
class NotReadyError : public base::ErrorBase {
 public:
  NotReadyError(std::string msg, base::Err cause) : msg_(std::move(msg)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  std::vector<base::Err> Unwrap() const override { return {ErrNotReady, cause_}; }

 private:
  std::string msg_;
  base::Err cause_;
};

// host:port with brackets around an IPv6 address.
std::string HostPort(const std::string& host, int port) {
  // A colon in the host can only mean IPv6 here, as the port comes separately: "::1" and 8080 give
  // "[::1]:8080". DialTCP takes that form apart again.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// A TCP connect to a numeric "host:port", given up after a second or at the
// context's end; the connection is closed at once.
base::Status DialTCP(const base::Context& ctx, const std::string& address) {
  // The last colon, because an IPv6 host has colons of its own.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return base::New("runtime: no port in " + address);
  std::string host = address.substr(0, colon);
  int port = std::atoi(address.c_str() + colon + 1);
  // inet_pton takes no brackets, so "[::1]" has to become "::1" first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*v4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*v6);
  } else {
    return base::New("runtime: not an address: " + host);
  }
  // Non-blocking, so that connect returns with EINPROGRESS and the loop below can bound the wait
  // and watch the context.
  base::Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::SysErr("socket", errno);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return base::Ok();
  if (errno != EINPROGRESS) return base::SysErr("connect " + address, errno);
  auto until = base::Clock::now() + kDialTimeout;
  // The earlier end wins: with 300 ms left in the context, the dial gets 300 ms and not the full
  // second.
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  while (true) {
    if (ctx.Done()) return ctx.Error();
    // Rounded down to whole milliseconds, so a remainder under 1 ms counts as timed out instead of
    // becoming a poll that returns at once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now());
    if (left <= 0ms) return base::New("runtime: connect " + address + ": timed out");
    pollfd p{fd.Get(), POLLOUT, 0};
    // Short slices, so that a cancelled context is noticed soon.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (n < 0 && errno != EINTR) return base::SysErr("poll", errno);
    // A slice that ran out or a signal goes round again, where the context and the time left are
    // checked anew.
    if (n <= 0) continue;
    // A writable socket means that the connect has finished, not that it worked; a refused
    // connection gets here too, and SO_ERROR tells the two apart.
    int soerr = 0;
    socklen_t sl = sizeof(soerr);
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) return base::SysErr("getsockopt", errno);
    if (soerr != 0) return base::SysErr("connect " + address, soerr);
    return base::Ok();
  }
}

bool HasID(const std::vector<Instance>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const Instance& i) { return i.ID == id; });
}

}  // namespace

// Everything mu guards, and the background work.
struct Apps::Tables {
  // Held for looking things up and changing them, and let go while ClaimLocked waits.
  mutable std::mutex mu;
  // Signalled whenever a busy marker goes, and when a waiting claim's
  // context ends.
  std::condition_variable freed;
  // Replaced copies whose background stop is still to come. Whoever erases an id from here takes
  // over the stop of that container: the task in Replace, or a new start of the same id.
  std::set<std::string> draining;
  // Container ids that an operation is working on, added by ClaimLocked and removed by Unclaim.
  std::set<std::string> busy;
  // Live copies by project, in the order given to Promote. A project whose list runs empty is
  // erased, so having a key means having a live copy.
  std::map<std::string, std::vector<Instance>> current;
  std::map<std::string, std::vector<Instance>> workers;

  // The background drain-and-stops, by copy id. They end on their own, not
  // with the group's context, and the destructor waits for every one.
  base::TaskGroup stops{base::Context::Background()};
  // The drain hooks, each on a thread of its own so that one that ignores
  // its context still cannot hold the stop past kDrainLimit; by copy id.
  base::TaskGroup drains{base::Context::Background()};
};

// The replaced copies of one promotion: the signal closes when the last of
// them is stopped.
struct Apps::Group {
  std::mutex mu;
  // Set to the full number before the first copy is handed to Replace; counting up along the way
  // could reach zero early and close the signal too soon.
  size_t left = 0;
  base::Done done;

  void One() {
    bool last = false;
    {
      std::lock_guard l(mu);
      // Decided under the lock, so that one caller alone sees zero. The close comes after the lock
      // is released, so what it sets off does not run with mu held.
      last = --left == 0;
    }
    if (last) done.Close();
  }
};

Apps::Apps() : s_(std::make_unique<Tables>()) {}
Apps::~Apps() {
  // The stops go first: their tasks use this object and wait for the drain contexts. Only then are
  // the hooks given up on, with no further wait.
  WaitStops();
  // Every stop has waited for its hook up to the limit: what is left
  // ignored its context, and no stop waits for it any more.
  for (const std::string& id : s_->drains.Close(base::Clock::duration::zero()))
    base::Logf("qvd: the drain of replaced app {} outlived its limit", id);
}

// After the prefix, project "abcdef" and release "3-AB" give "abcdef-3-ab"; with gen "7" and k 2
// they give "abcdef-g7-c2-3-ab". A first copy carries no "c1-". The same input gives the same id,
// which is how a start finds the leftover of an earlier one.
std::string AppCopyID(std::string_view project, std::string_view release, std::string_view gen, int k) {
  std::string id = "quorvane-app-";
  id += project;
  id += '-';
  if (!gen.empty()) id += "g" + ReleaseSafe(gen) + "-";
  if (k > 1) id += fmt::format("c{}-", k);
  id += ReleaseSafe(release);
  return id;
}

// A port is taken from a single entry only: {"3000/tcp"} and {"3000"} give 3000, while {"53/udp"},
// two entries or none give 0. StartStaged leaves a 0 out of the ports it tries.
int ExposedPort(const std::vector<std::string>& exposed) {
  if (exposed.size() != 1) return 0;
  std::string_view e = exposed[0];
  if (e.size() > 4 && e.substr(e.size() - 4) == "/tcp") e.remove_suffix(4);
  // Five digits at most keep n at 99999 or less, so the sum cannot overflow; a value such as 70000
  // is then refused by the range check at the end.
  if (e.empty() || e.size() > 5) return 0;
  int n = 0;
  for (char c : e) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535 ? n : 0;
}

base::Result<Spec> Apps::Describe(const std::string& id, const App& app) const {
  bool node = IsNode(app);
  std::string release = ReleaseID(app.Release);
  Spec s;
  s.ID = id;
  s.Image = node ? Image : app.Image;
  s.Args = app.Start;
  s.ImageCommand = !node;
  s.Env = {fmt::format("PORT={}", kDefaultPort), "HOST=0.0.0.0", "HOME=/tmp"};
  if (node) {
    s.Env.insert(s.Env.end(), {"USER=quorvane", "NODE_ENV=production", "npm_config_cache=/tmp/.npm",
                               "npm_config_update_notifier=false",
                               "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
    s.Cwd = "/app";
    s.Mounts.push_back({app.Release + "/output", "/app", true});
  }
  if (!app.DataDir.empty()) s.Env.push_back("DATA_DIR=/data");
  // The app's own variables come after the defaults, so for a name in both, the app's value is the
  // later entry.
  s.Env.insert(s.Env.end(), app.Env.begin(), app.Env.end());
  if (!app.DataDir.empty()) s.Mounts.push_back({app.DataDir, "/data", false});
  if (!app.Hosts.empty()) s.Mounts.push_back({app.Hosts, "/etc/hosts", true});
  // Derived from NetIndex, so apps with different indexes run as different users. StartStaged
  // passes the same UID to SeedNextServer.
  s.UID = s.GID = kSandboxUIDMin + static_cast<uint32_t>(app.NetIndex);
  s.Class = app.Class.empty() ? DefaultClass : app.Class;
  auto network = net::AppNetwork(app.Project, app.NetIndex);
  if (!network) return network.error();
  s.Network = *network;
  s.Network.NoEgress = app.NoEgress;
  int64_t mem = app.MemoryMB > 0 ? app.MemoryMB : 2048;
  s.MemoryMB = mem;
  s.CPUs = app.CPUs > 0 ? app.CPUs : 2;
  s.Pids = 1024;
  s.MemoryLowMB = std::min<int64_t>(mem, 512);
  s.CPUWeight = app.CPUWeight > 0 ? app.CPUWeight : 100;
  s.ReadOnlyRoot = true;
  // A quarter of the memory within 64 and 512: 2048 gives 512, 1024 gives 256 and 128 gives 64.
  s.TmpMB = std::clamp<int64_t>(mem / 4, 64, 512);
  s.Labels = {{"qv.project", app.Project}, {"qv.release", release}};
  // One log per project, so its copies and successive releases write to the same file, and LogTail
  // can show lines of another copy.
  s.LogPath = LogFile(app.Project);
  s.LogStamp = true;
  return s;
}

// The caller holds mu through held. The wait lets go of mu, so whatever the caller checked before
// may no longer be true afterwards. On an error nothing is marked and Unclaim must not be called.
// If the id is free the context is not looked at, so the claim succeeds even when it has ended.
base::Status Apps::ClaimLocked(const base::Context& ctx, std::unique_lock<std::mutex>& held, const std::string& id) {
  if (s_->busy.count(id)) {
    // The context's end must wake the wait; the callback may run at once on
    // this thread (with mu held), so it only signals, and the wait looks
    // again at least every 100 ms in case that signal came too early.
    auto reg = ctx.OnDone([this] { s_->freed.notify_all(); });
    while (s_->busy.count(id)) {
      if (ctx.Done()) return ctx.Error();
      s_->freed.wait_for(held, 100ms);
    }
  }
  s_->busy.insert(id);
  return base::Ok();
}

base::Status Apps::Claim(const base::Context& ctx, const std::string& id) {
  std::unique_lock l(s_->mu);
  return ClaimLocked(ctx, l, id);
}

void Apps::Unclaim(const std::string& id) {
  {
    std::lock_guard l(s_->mu);
    s_->busy.erase(id);
  }
  // Wakes every waiter, because claims on different ids share this condition variable and a single
  // wake-up could go to one waiting for another id.
  s_->freed.notify_all();
}

// The caller must hold the claim on id. RemoveCopy runs only after the engine's stop succeeded, so
// nothing is taken from under a container that may still be running.
base::Status Apps::StopContainer(const base::Context& ctx, const std::string& project, const std::string& id) {
  if (auto st = Engine->Stop(ctx, id); !st) return st;
  return RemoveCopy(project, id);
}

// Tries the ports in the given order, round after round, and returns the first that accepts a
// connection. When two are listening, the earlier in the list wins.
base::Result<int> Apps::WaitPort(const base::Context& ctx, const std::string& id, const std::string& address,
                                 const std::vector<int>& ports) {
  auto ready = Ready > std::chrono::nanoseconds::zero() ? Ready : std::chrono::nanoseconds(kDefaultReady);
  auto [wctx, cancel] = base::Context::WithTimeout(ctx, ready);
  // Ends the derived context on whichever return is taken, so that it does not live on for the
  // rest of the timeout.
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  while (true) {
    for (int port : ports) {
      std::string at = HostPort(address, port);
      base::Status ok = Dial ? Dial(wctx, at) : DialTCP(wctx, at);
      if (ok) return port;
    }
    // Lets an app that crashed be reported at once instead of after the whole wait. A status query
    // that fails proves nothing, so the wait goes on.
    auto st = Engine->Status(wctx, id);
    if (st && *st == State::kStopped) return ErrAppStopped;
    if (wctx.WaitFor(kPollEvery)) return wctx.Error();
  }
}

// Starts a copy and waits until it answers, without making it live. The caller then passes the
// Instance to Promote, or to Discard to get rid of it.
base::Result<Instance> Apps::StartStaged(const base::Context& ctx, const App& app) {
  if (!ProjectOK(app.Project)) return base::New("runtime: bad project id " + base::Quote(app.Project));
  if (app.Start.empty() && app.Image.empty()) return base::New("runtime: no start command");
  bool node = IsNode(app);
  if (!node && !app.Class.empty() && app.Class != DefaultClass)
    return base::New(fmt::format("runtime: an image app runs only in {}, not {}", DefaultClass, app.Class));
  int k = std::max(app.Copy, 1);
  std::string release = ReleaseID(app.Release);
  std::string id = AppCopyID(app.Project, release, app.Gen, k);
  QV_ASSIGN(Spec spec, Describe(id, app));
  std::string output = app.Release + "/output";
  if (node && app.NextCache) {
    int64_t mem = spec.MemoryMB;
    // A quarter of the memory within 64 and 256, but not more than the app has: 2048 gives 256,
    // 512 gives 128 and 48 gives 48.
    spec.Caches.push_back({"/app/.next/cache", std::min(std::clamp<int64_t>(mem / 4, 64, 256), mem)});
  }
  spec.JobRunner = JobRunner;

  {
    std::unique_lock l(s_->mu);
    auto it = s_->current.find(app.Project);
    // A live copy with this id must be refused here, since the stop of a leftover below would take
    // it down.
    if (it != s_->current.end() && HasID(it->second, id))
      return base::New(fmt::format("runtime: release {} is already the live app", release));
    // A drain still pending for a copy of this id must leave the new one
    // alone: the start takes over and stops the old container itself.
    s_->draining.erase(id);
    QV_TRY(ClaimLocked(ctx, l, id));
  }
  // Built only after the claim succeeded; gives it back on whichever way the function leaves from
  // here on, early returns included.
  struct Release {
    Apps* a;
    const std::string& id;
    ~Release() { a->Unclaim(id); }
  } claimed{this, id};

  // Runs on every start, also when nothing is left over, so the engine's Stop has to succeed for
  // an id it has no container for.
  if (auto st = StopContainer(ctx, app.Project, id); !st)
    return base::Wrap(st.error(), fmt::format("runtime: stop leftover {}", id));
  QV_TRY(PrepareLog(app.Project));
  if (node && app.NextServer && NextServerOK(output)) {
    QV_ASSIGN(std::string folder, SeedNextServer(output, app.Project, id, spec.UID));
    // Added after the /app mount, because its target lies inside that one.
    spec.Mounts.push_back({folder, "/app/.next/server", false});
  }
  auto started = Engine->Start(ctx, spec);
  if (!started) {
    // Clears what was prepared for the copy. If that fails too, both errors are reported.
    base::Status removed = RemoveCopy(app.Project, id);
    return base::Join({started.error(), removed ? base::Err() : removed.error()});
  }
  Instance inst = *started;
  inst.Release = release;
  inst.Copy = k;

  std::vector<int> ports;
  // Drops 0 and duplicates: without app.Port, a ComposePort of 8080 and Exposed {"3000/tcp"} give
  // 8080, 3000. Each branch below adds at least one port, which ports.front() in the error message
  // relies on.
  auto add = [&](int p) {
    if (p > 0 && std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  };
  if (app.Port > 0) {
    add(app.Port);
  } else if (!node) {
    add(kDefaultPort);
    add(app.ComposePort);
    add(ExposedPort(app.Exposed));
  } else {
    add(kDefaultPort);
  }
  auto port = WaitPort(ctx, id, inst.IP, ports);
  if (!port) {
    auto ready = Ready > std::chrono::nanoseconds::zero() ? Ready : std::chrono::nanoseconds(kDefaultReady);
    base::Err why = base::Err::Make<NotReadyError>(
        fmt::format("{} on {} within {}: {}: {}", ErrNotReady.Message(), ports.front(), base::FormatDuration(ready),
                    port.error().Message(), LogTail(app.Project)),
        port.error());
    // The wait may have failed because ctx ended, and the container has to be stopped even then.
    base::Status stopped = StopContainer(base::Context::WithoutCancel(ctx), app.Project, id);
    return base::Join({why, stopped ? base::Err() : stopped.error()});
  }
  inst.Port = *port;
  return inst;
}

base::Result<Instance> Apps::Start(const base::Context& ctx, const App& app) {
  QV_ASSIGN(Instance inst, StartStaged(ctx, app));
  (void)Promote(ctx, app.Project, {inst});
  // The signal from Promote is not waited for: with a drain hook set, the replaced copies may
  // still be running when this returns.
  return inst;
}

// Swaps the whole list under one lock, so readers see the old copies or the new ones, not a mix.
// With a and b live and copies b and c, only a is replaced. An empty list leaves the project
// without a live app. The signal returned is already closed when nothing was replaced.
base::Done Apps::Promote(const base::Context& ctx, const std::string& project, const std::vector<Instance>& copies) {
  std::vector<Instance> replaced;
  {
    std::lock_guard l(s_->mu);
    if (auto it = s_->current.find(project); it != s_->current.end()) {
      for (const auto& old : it->second)
        if (!HasID(copies, old.ID)) replaced.push_back(old);
    }
    if (copies.empty()) {
      s_->current.erase(project);
    } else {
      s_->current[project] = copies;
    }
  }
  if (replaced.empty()) return base::Done::Closed();
  auto group = std::make_shared<Group>();
  group->left = replaced.size();
  for (const auto& old : replaced) Replace(ctx, project, old, group);
  return group->done;
}

// The copy has already left the live table and no caller waits for an error, so a failure is only
// logged.
void Apps::StopReplaced(const std::string& project, const std::string& id) {
  if (auto st = StopContainer(base::Context::Background(), project, id); !st)
    base::Logf("qvd: ERROR stopping replaced app {}: {}", id, st.error().Message());
}

void Apps::Replace(const base::Context& ctx, const std::string& project, const Instance& old,
                   const std::shared_ptr<Group>& group) {
  if (!Drain) {
    {
      // The background context has no end, so this claim cannot fail and its result is dropped.
      std::unique_lock l(s_->mu);
      (void)ClaimLocked(base::Context::Background(), l, old.ID);
    }
    StopReplaced(project, old.ID);
    Unclaim(old.ID);
    group->One();
    return;
  }
  {
    std::lock_guard l(s_->mu);
    // Marked before the task is queued, because the task stops the copy only if it still finds the
    // mark.
    s_->draining.insert(old.ID);
  }
  // The drain has to outlast the request that caused it, so the caller's cancellation is cut off;
  // kDrainLimit bounds it instead.
  base::Context keep = base::Context::WithoutCancel(ctx);
  s_->stops.Go(old.ID, [this, keep, project, old, group](const base::Context&) {
    auto [dctx, cancel] = base::Context::WithTimeout(keep, kDrainLimit);
    // The drain ends when the hook returns, at the limit, or when
    // CloseDrains ends them all; the hook holds nothing of this object.
    auto closed = s_->drains.Ctx().OnDone(cancel);
    s_->drains.Go(old.ID, [drain = Drain, dctx = dctx, cancel = cancel, project, old](const base::Context&) {
      drain(dctx, project, old);
      cancel();
    });
    dctx.Wait();
    cancel();
    bool stop = false;
    {
      std::unique_lock l(s_->mu);
      // Nothing to erase means that a new start took the id over, for example release 3 started
      // again while its old copy drained; stopping it now would hit the new container. If the id
      // is free, the claim is taken before mu is released, so no start gets in between.
      if (s_->draining.erase(old.ID)) {
        stop = true;
        (void)ClaimLocked(base::Context::Background(), l, old.ID);
      }
    }
    if (stop) {
      StopReplaced(project, old.ID);
      Unclaim(old.ID);
    }
    // Counted also when the stop was left to a new start, or the promotion's signal would stay
    // open.
    group->One();
  });
}

void Apps::WaitStops() { s_->stops.Wait(); }

// Returns the ids whose hooks were still running at the limit. Both waits share one limit: of 10
// s, drains that take 7 s leave 3 s for the stops.
std::vector<std::string> Apps::CloseDrains(std::chrono::nanoseconds limit) {
  auto until = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(limit);
  std::vector<std::string> left = s_->drains.Close(limit);
  // The stops of the copies whose drains ended, within what is left.
  (void)s_->stops.Wait(until - base::Clock::now());
  return left;
}

// For staged copies that are not to go live. A live copy gives an error and is left running, and
// the rest are still discarded. The caller's cancellation does not cut this short.
base::Status Apps::Discard(const base::Context& ctx, const std::string& project, const std::vector<Instance>& copies) {
  base::Context keep = base::Context::WithoutCancel(ctx);
  std::vector<base::Err> errs;
  for (const auto& c : copies) {
    {
      std::unique_lock l(s_->mu);
      auto it = s_->current.find(project);
      if (it != s_->current.end() && HasID(it->second, c.ID)) {
        errs.push_back(base::New("runtime: refusing to discard the live app"));
        continue;
      }
      (void)ClaimLocked(keep, l, c.ID);
    }
    if (auto st = StopContainer(keep, project, c.ID); !st) errs.push_back(st.error());
    Unclaim(c.ID);
  }
  base::Err joined = base::Join(std::move(errs));
  if (joined) return joined;
  return base::Ok();
}

std::optional<Instance> Apps::Current(const std::string& project) const {
  std::lock_guard l(s_->mu);
  auto it = s_->current.find(project);
  if (it == s_->current.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// Returned by value, since the list may change as soon as mu is released; callers work on a
// snapshot.
std::vector<Instance> Apps::Copies(const std::string& project) const {
  std::lock_guard l(s_->mu);
  auto it = s_->current.find(project);
  if (it == s_->current.end()) return {};
  return it->second;
}

std::vector<std::string> Apps::Projects() const {
  std::lock_guard l(s_->mu);
  std::vector<std::string> out;
  for (const auto& [p, list] : s_->current) out.push_back(p);
  return out;
}

std::vector<Instance> Apps::WorkerList(const std::string& project) const {
  std::lock_guard l(s_->mu);
  auto it = s_->workers.find(project);
  if (it == s_->workers.end()) return {};
  return it->second;
}

void Apps::AddWorker(const std::string& project, const Instance& worker) {
  std::lock_guard l(s_->mu);
  s_->workers[project].push_back(worker);
}

base::Status Apps::Stop(const base::Context& ctx, const std::string& project) {
  // If a worker fails to stop, the live copies are left running. After that the table is read
  // again for each copy, so one promoted meanwhile is stopped as well.
  QV_TRY(StopWorkers(ctx, project));
  while (auto first = Current(project)) QV_TRY(StopCopy(ctx, project, first->ID));
  return base::Ok();
}

base::Status Apps::StopCopy(const base::Context& ctx, const std::string& project, const std::string& id) {
  // Must be called with mu held.
  auto live = [&] {
    auto it = s_->current.find(project);
    return it != s_->current.end() && HasID(it->second, id);
  };
  {
    std::unique_lock l(s_->mu);
    if (!live()) return base::Ok();
    QV_TRY(ClaimLocked(ctx, l, id));
    if (!live()) {
      // While the claim waited with mu released, another stop may have finished this copy. Unclaim
      // locks mu itself, so it has to be released first.
      l.unlock();
      Unclaim(id);
      return base::Ok();
    }
  }
  if (auto st = StopContainer(ctx, project, id); !st) {
    // The copy stays in the live table after a failed stop, so that a later Stop can try again.
    Unclaim(id);
    return st;
  }
  {
    std::lock_guard l(s_->mu);
    // Looked up afresh, because mu was released during the stop and the map may have changed.
    auto it = s_->current.find(project);
    if (it != s_->current.end()) {
      auto& list = it->second;
      list.erase(std::remove_if(list.begin(), list.end(), [&](const Instance& i) { return i.ID == id; }), list.end());
      if (list.empty()) s_->current.erase(it);
    }
  }
  Unclaim(id);
  return base::Ok();
}

base::Status Apps::StopWorker(const base::Context& ctx, const std::string& project, const std::string& id) {
  {
    std::unique_lock l(s_->mu);
    QV_TRY(ClaimLocked(ctx, l, id));
  }
  // Without the RemoveCopy that StopContainer does for app copies. The worker leaves the list only
  // after its stop succeeded.
  if (auto st = Engine->Stop(ctx, id); !st) {
    Unclaim(id);
    return st;
  }
  DropWorker(project, id);
  Unclaim(id);
  return base::Ok();
}

void Apps::DropWorker(const std::string& project, const std::string& id) {
  std::lock_guard l(s_->mu);
  auto it = s_->workers.find(project);
  if (it == s_->workers.end()) return;
  auto& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Instance& i) { return i.ID == id; }), list.end());
  if (list.empty()) s_->workers.erase(it);
}

std::vector<std::string> Apps::WorkerProjects() const {
  std::lock_guard l(s_->mu);
  std::vector<std::string> out;
  for (const auto& [p, list] : s_->workers) out.push_back(p);
  return out;
}

base::Status Apps::StopWorkers(const base::Context& ctx, const std::string& project) {
  auto list = WorkerList(project);
  if (list.empty()) return base::Ok();
  // One slot per worker, sized before the threads start, so each writes its own without a lock. A
  // failed stop does not hold back the others.
  std::vector<base::Err> errs(list.size());
  std::vector<std::thread> tasks;
  tasks.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    tasks.emplace_back([&, i] {
      if (auto st = StopWorker(ctx, project, list[i].ID); !st) errs[i] = st.error();
    });
  }
  for (auto& t : tasks) t.join();
  base::Err joined = base::Join(std::move(errs));
  if (joined) return joined;
  return base::Ok();
}

base::Status Apps::PauseDo(const base::Context& ctx, const std::string& project, bool pause) {
  auto* pauser = dynamic_cast<Pauser*>(Engine);
  auto targets = Copies(project);
  if (pauser == nullptr || targets.empty()) return ErrNoPause;
  auto workers = WorkerList(project);
  targets.insert(targets.end(), workers.begin(), workers.end());
  // One target at a time, live copies before workers. The first failure returns at once, and the
  // targets before it stay as already changed.
  for (const auto& t : targets) {
    {
      std::unique_lock l(s_->mu);
      QV_TRY(ClaimLocked(ctx, l, t.ID));
    }
    base::Status st = pause ? pauser->Pause(ctx, t.ID) : pauser->Resume(ctx, t.ID);
    // Before the result is checked, so that the marker goes on failure too.
    Unclaim(t.ID);
    if (!st) return st;
  }
  return base::Ok();
}

base::Status Apps::Pause(const base::Context& ctx, const std::string& project) { return PauseDo(ctx, project, true); }
base::Status Apps::Resume(const base::Context& ctx, const std::string& project) {
  return PauseDo(ctx, project, false);
}

// The first live copy stands for the whole project. No live copy is the state kMissing, not an
// error.
base::Result<State> Apps::Status(const base::Context& ctx, const std::string& project) {
  auto first = Current(project);
  if (!first) return State::kMissing;
  return Engine->Status(ctx, first->ID);
}

base::Status Apps::SetCPUWeight(const base::Context& ctx, const std::string& project, int weight) {
  auto* weighter = dynamic_cast<Weighter*>(Engine);
  if (weighter == nullptr) return base::New("runtime: the engine can't change an app's cpu.weight");
  auto targets = Copies(project);
  auto workers = WorkerList(project);
  targets.insert(targets.end(), workers.begin(), workers.end());
  std::vector<base::Err> errs;
  // Goes on after a failure, so that one container does not keep the others at their old weight.
  for (const auto& t : targets) {
    auto st = weighter->SetCPUWeight(ctx, t.ID, weight);
    // A container that went away meanwhile has no weight to change.
    if (!st && !base::Is(st.error(), ErrGone)) errs.push_back(st.error());
  }
  base::Err joined = base::Join(std::move(errs));
  if (joined) return joined;
  return base::Ok();
}

std::string Apps::LogFile(const std::string& project) const {
  if (LogPath) return LogPath(project);
  return Root + "/" + project + "/app.log";
}

base::Status Apps::PrepareLog(const std::string& project) const {
  std::string path = LogFile(project);
  auto slash = path.rfind('/');
  // A bare file name and a file directly under "/" have no folder to make.
  if (slash != std::string::npos && slash > 0) QV_TRY(base::MkdirAll(path.substr(0, slash), 0750));
  struct stat st {};
  // The size is checked here, when a copy starts, so the log can pass the limit in between. One
  // older log is kept: the rename replaces an earlier ".1".
  if (::stat(path.c_str(), &st) == 0 && st.st_size >= kAppLogRotateBytes) {
    // A failed move leaves the log growing; the app still starts.
    (void)std::rename(path.c_str(), (path + ".1").c_str());
  }
  return base::Ok();
}

std::string Apps::LogTail(const std::string& project) const {
  std::ifstream in(LogFile(project), std::ios::binary);
  if (!in) return "(no log)";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return "(no log)";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Walks back from the end and stops just after the newline that completes the count: with a
  // limit of 2, "a\nb\nc" gives "b\nc". The final newlines are removed first, or they would count
  // as lines. A shorter log is returned whole.
  size_t start = text.size();
  for (int lines = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++lines == kLogTailLines) break;
  }
  return text.substr(start);
}

}  // namespace qv::runtime
