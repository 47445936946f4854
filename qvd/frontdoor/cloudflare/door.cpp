/*
 * Runs the Cloudflare front door: it connects with the owner's token, keeps one Provider while
 * connected, and gives each app a worker thread that brings its names online and records their
 * states through the host. conn_mu_ makes connecting and disconnecting take turns. mu_ guards the
 * provider, the state, the details and the worker lists, and is released before waiting on a
 * worker or calling the host. A connection is published before the workers are kicked, and closing
 * ends the workers before the provider.
 */
#include "qvd/frontdoor/cloudflare/door.h"

#include <algorithm>
#include <set>

namespace qv::cloudflare {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

// Returned by RemoveName when a token is stored but no provider is ready to take the name away.
const base::Err ErrCFStarting = base::New("cloudflare still starting");

namespace {

// Builds a catalogued error with its values filled in and the raw cause, if given, as a log line.
// An unknown id aborts the process.
errors::Error Cat(errors::Id id, const std::map<std::string, std::string>& values,
                  const std::string& evidence = "") {
  auto e = errors::New(id);
  if (!e) std::abort();  // every id used here is catalogued
  e->Fill(values);
  if (!evidence.empty()) e->evidence.log_lines = {evidence};
  return *e;
}

std::shared_ptr<const errors::Error> Shared(errors::Error e) { return std::make_shared<errors::Error>(std::move(e)); }

// The NUL keeps pairs apart that would run together: "ab" with "c" and "a" with "bc" get different
// keys.
std::string Key(const std::string& app, const std::string& name) { return app + '\0' + name; }

std::string Norm(std::string n) {
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

}  // namespace

Door::Door(DoorConfig cfg, DoorHost& host) : cfg_(std::move(cfg)), host_(host) {
  auto [ctx, cancel] = base::Context::WithCancel(cfg_.root);
  ctx_ = ctx;
  cancel_ = cancel;
}

// Cancelling wakes the boot thread from its wait; joining it before Close keeps it from publishing
// a provider after the closing.
Door::~Door() {
  cancel_();
  if (boot_.joinable()) boot_.join();
  Close();
  Reap();
}

// The order of the tests matters: a catalogued error passes unchanged, an answer from Cloudflare
// shows its message, and what remains, such as an unreachable API, names the domain and keeps the
// cause as evidence.
errors::Error Door::CFError(const base::Err& err, const std::string& name) {
  if (const auto* c = base::As<errors::Error>(err)) return *c;
  if (const auto* a = AsAPIError(err)) {
    return Cat("QV-FRONTDOOR-005", {{"cloudflare message", a->Message()}}, a->Message());
  }
  return Cat("QV-FRONTDOOR-009", {{"domain", name}}, err.Message());
}

base::Result<std::unique_ptr<Provider>> Door::Open(const std::string& token) {
  Config c;
  c.dir = cfg_.dir;
  c.client.base = cfg_.api_base;
  c.client.token = token;
  c.client.http = cfg_.http;
  c.run = cfg_.run;
  c.probe = cfg_.probe;
  c.host_id = cfg_.host_id;
  c.logf = [this](const std::string& l) { host_.Log(l); };
  c.retry_every = cfg_.retry_every;
  return Provider::New(std::move(c));
}

// Call it at most once: assigning to boot_ while it still holds a thread would end the process.
void Door::StartAtBoot() {
  auto stored = host_.Secret(kTokenSecret);
  if (!stored || !stored->has_value() || (*stored)->empty()) return;
  const std::string token = **stored;
  boot_ = std::thread([this, token] {
    // Waits 30 s after the first failure, then 60, 120, 240 and from there on 300 s. A nonzero
    // poll replaces the starting value.
    auto wait = cfg_.poll.count() != 0 ? cfg_.poll : std::chrono::milliseconds(30s);
    while (!ctx_.Done()) {
      auto [connected, final] = BootConnect(token);
      if (connected || final) return;
      if (ctx_.WaitFor(wait)) return;
      wait = std::min<std::chrono::milliseconds>(wait * 2, 300000ms);
    }
  });
}

// Returns whether it connected and whether to give up. conn_mu_ is held for the whole try, so
// Connect and Disconnect can't run in between.
std::pair<bool, bool> Door::BootConnect(const std::string& token) {
  std::lock_guard conn(conn_mu_);
  {
    std::lock_guard lk(mu_);
    if (cf_) return {false, true};
  }
  if (ctx_.Done()) return {false, true};
  // Disconnect may have deleted the token since the last try; connecting now would undo that.
  auto stored = host_.Secret(kTokenSecret);
  if (!stored || !stored->has_value() || (*stored)->empty()) return {false, true};
  auto p = Open(token);
  if (!p) {
    host_.Log("qvd: cloudflare: " + p.error().Message());
    return {false, true};
  }
  std::shared_ptr<Provider> prov = std::move(*p);
  auto [sctx, scancel] = base::Context::WithTimeout(ctx_, 600s);
  auto started = prov->Start(sctx);
  scancel();
  if (!started) {
    (void)prov->Close();
    const base::Err refused = Refused(started.error());
    const auto* c = base::As<errors::Error>(refused);
    {
      std::lock_guard lk(mu_);
      state_ = "error";
      err_ = Shared(*c);
    }
    host_.Log("qvd: front door cloudflare: " + c->id);
    // Waiting doesn't help a refused token, so that is final, as is a shutdown. Other failures are
    // tried again.
    return {false, IsUnauthorized(started.error()) || ctx_.Done()};
  }
  {
    std::lock_guard lk(mu_);
    cf_ = prov;
    state_ = "ready";
    err_.reset();
  }
  // Comes after the state is ready, as Kick does nothing before, and outside mu_, which Kick takes
  // itself.
  host_.MoveWaiting();
  KickAll();
  return {true, true};
}

// The caller's context is unused: the work runs under ctx_, so a caller that goes away doesn't
// break off a connection half made.
base::Result<DoorView> Door::Connect(const base::Context&, const std::string& token) {
  std::lock_guard conn(conn_mu_);
  // Checked before Close, so a mistyped token leaves the present connection running.
  Client check{cfg_.api_base, token, cfg_.http};
  {
    auto [vctx, vcancel] = base::Context::WithTimeout(ctx_, 60s);
    auto ok = check.VerifyToken(vctx);
    vcancel();
    if (!ok) return Refused(ok.error());
  }
  // From here the former provider is gone. If opening or starting the new one fails, the state
  // stays signed-out and the token stored earlier is kept.
  Close();
  auto p = Open(token);
  if (!p) return base::Wrap(p.error(), "connect Cloudflare");
  std::shared_ptr<Provider> prov = std::move(*p);
  auto [sctx, scancel] = base::Context::WithTimeout(ctx_, 600s);
  auto started = prov->Start(sctx);
  scancel();
  if (!started) {
    (void)prov->Close();
    return Refused(started.error());
  }
  if (ctx_.Done()) {
    (void)prov->Close();
    return base::Wrap(ctx_.Error(), "connect Cloudflare");
  }
  // Stored after the start has succeeded, so a token that fails to start isn't picked up at the
  // next boot.
  if (auto s = host_.SetSecret(kTokenSecret, token); !s) {
    (void)prov->Close();
    return base::Wrap(s.error(), "connect Cloudflare");
  }
  {
    std::lock_guard lk(mu_);
    cf_ = prov;
    state_ = "ready";
    err_.reset();
  }
  host_.MoveWaiting();
  KickAll();
  host_.Emit("frontdoor_ready", {{"provider", "cloudflare"}});
  return DoorView{"ready", nullptr};
}

// Takes everything out in one step under mu_, then waits outside it, because an ending worker
// needs mu_ itself.
void Door::Close() {
  std::shared_ptr<Provider> prov;
  std::map<std::string, std::shared_ptr<Worker>> workers;
  {
    std::lock_guard lk(mu_);
    prov.swap(cf_);
    state_ = "signed-out";
    err_.reset();
    workers.swap(work_);
  }
  for (auto& [app, w] : workers) {
    w->cancel();
    w->done.Wait();
  }
  {
    std::lock_guard lk(mu_);
    // These workers no longer find themselves in work_ and so don't enter ended_ on their own;
    // without this Reap would not join them.
    for (auto& [app, w] : workers) ended_.push_back(w);
  }
  if (prov) (void)prov->Close();
  Reap();
}

// A failure in either QV_TRY step returns early: the provider is closed by then, but the names are
// not yet dropped to waiting and their details remain.
base::Status Door::Disconnect() {
  std::lock_guard conn(conn_mu_);
  Close();
  QV_TRY(host_.DeleteSecret(kTokenSecret));
  QV_TRY(Forget(cfg_.dir));
  host_.DropToWaiting();
  std::lock_guard lk(mu_);
  info_.clear();
  return base::Ok();
}

std::shared_ptr<Provider> Door::Ready() {
  std::lock_guard lk(mu_);
  return state_ == "ready" ? cf_ : nullptr;
}

DoorView Door::View() {
  std::lock_guard lk(mu_);
  return {state_, err_};
}

// Joins finished workers, leaving out the calling thread, which can't join itself. Entries leave
// ended_ under mu_, so two callers can't join the same thread.
void Door::Reap() {
  std::vector<std::shared_ptr<Worker>> done;
  {
    std::lock_guard lk(mu_);
    for (auto it = ended_.begin(); it != ended_.end();) {
      if ((*it)->done.IsClosed() && (*it)->thread.joinable() &&
          (*it)->thread.get_id() != std::this_thread::get_id()) {
        done.push_back(*it);
        it = ended_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : done) w->thread.join();
}

// Replaces the app's worker without blocking: the new thread, not the caller, waits for the old
// one, so the two don't work on the app at once.
void Door::Kick(const std::string& app) {
  Reap();
  std::lock_guard lk(mu_);
  if (!cf_ || state_ != "ready") return;
  std::shared_ptr<Worker> prev;
  if (auto it = work_.find(app); it != work_.end()) {
    prev = it->second;
    prev->cancel();
    ended_.push_back(prev);
  }
  auto w = std::make_shared<Worker>();
  auto [wctx, wcancel] = base::Context::WithCancel(ctx_);
  w->cancel = wcancel;
  work_[app] = w;
  std::shared_ptr<Provider> prov = cf_;
  w->thread = std::thread([this, w, prev, prov, app, wctx = wctx] {
    if (prev) prev->done.Wait();
    RunWorker(wctx, prov, app);
    {
      std::lock_guard lk(mu_);
      auto it = work_.find(app);
      // After a Kick, Stop or Close this worker is no longer the app's own, and whoever took it
      // out lists it in ended_; adding it here would list it twice.
      if (it != work_.end() && it->second == w) {
        work_.erase(it);
        ended_.push_back(w);
      }
    }
    w->cancel();
    // Closed last, as waiters take it to mean that the worker has finished with the provider and
    // with mu_.
    w->done.Close();
  });
}

void Door::KickAll() {
  for (const auto& app : host_.CloudflareApps()) Kick(app);
}

void Door::WaitWorker(const std::string& app) {
  std::shared_ptr<Worker> w;
  {
    std::lock_guard lk(mu_);
    if (auto it = work_.find(app); it != work_.end()) w = it->second;
  }
  if (w) w->done.Wait();
  Reap();
}

// A live name is announced as online even when info carries an error; in other states the error,
// if there is one, is emitted. An empty Info clears earlier details.
void Door::SetCF(const std::string& app, const std::string& name, const std::string& state, Info info) {
  const std::string addr = info.addr;
  const auto err = info.err;
  // The details first, so that whoever records the state can read them.
  {
    std::lock_guard lk(mu_);
    info_[Key(app, name)] = std::move(info);
  }
  host_.SetRouteState(app, name, state);
  if (state == "live") {
    host_.Emit("project_online", {{"project", app}, {"state", host_.AppState(app)}, {"address", addr}});
  } else if (err) {
    host_.Emit("project_error", {{"project", app}, {"error", errors::ToJSON(*err)}});
  }
}

// Works in passes: look up each target's zone, expose the names that are ready, then go round at
// once, wait, or end when nothing asks for a retry.
void Door::RunWorker(const base::Context& ctx, const std::shared_ptr<Provider>& p, const std::string& app) {
  const auto retry = cfg_.poll.count() != 0 ? cfg_.poll : std::chrono::milliseconds(120s);
  const auto ns_delay = cfg_.poll.count() != 0 ? cfg_.poll : std::chrono::milliseconds(60s);
  // A clashed name stays out for this worker's whole life, until a new Kick; name_errors is
  // emptied after each wait. last is the list exposed successfully, and resetting it forces
  // another Expose.
  std::set<std::string> clashed, name_errors;
  std::optional<std::vector<std::string>> last;
  for (;;) {
    if (ctx.Done()) return;
    const std::vector<Target> targets = host_.Targets(app);
    if (targets.empty()) return;
    std::optional<std::chrono::milliseconds> delay;
    // The shortest wish wins: 120 s for one name and 60 s for another make a wait of 60 s.
    const auto shorten = [&](std::chrono::milliseconds d) {
      if (!delay || *delay > d) delay = d;
    };
    std::vector<std::string> list;
    std::map<std::string, std::shared_ptr<const errors::Error>> rechecks;
    for (const auto& t : targets) {
      if (clashed.count(t.name) != 0) continue;
      if (name_errors.count(t.name) != 0) {
        shorten(retry);
        continue;
      }
      const base::Context zctx = host_.NoNewZone(app, t.name) ? WithoutNewZone(ctx) : ctx;
      auto z = p->Zone(zctx, t.name);
      // A name already routed stays in the list when its lookup fails, so a passing outage doesn't
      // drop it from what is exposed.
      if (!z && p->Routed(app, t.name)) {
        list.push_back(t.name);
        rechecks[t.name] = Shared(CFError(z.error(), t.name));
        if (ctx.Done()) return;
      } else if (z && z->active) {
        if (t.state != "live") SetCF(app, t.name, "connecting", {});
        list.push_back(t.name);
      } else if (z) {
        SetCF(app, t.name, "nameservers", {"", z->name_servers, z->registrar,
                                           Shared(*base::As<errors::Error>(NotActive(t.name, *z)))});
        shorten(ns_delay);
      } else {
        // Cancelling can itself make the lookup fail, so a cancelled worker records no problem.
        if (ctx.Done()) return;
        SetCF(app, t.name, "problem", {"", {}, "", Shared(CFError(z.error(), t.name))});
        shorten(retry);
      }
    }
    bool again = false;
    if (!list.empty() && (!last || *last != list)) {
      auto r = p->Expose(WithoutNewZone(ctx), app, list);
      if (r) {
        last = list;
        for (const auto& n : list) {
          base::Err re = p->RecheckError(app, n);
          SetCF(app, n, "live", {"https://" + n, {}, "", re ? Shared(CFError(re, n)) : nullptr});
          if (re) {
            shorten(retry);
            last.reset();
          }
        }
      } else if (ctx.Done()) {
        return;
      } else if (const auto* c = base::As<Clash>(r.error())) {
        // Looks for the listed name that a clashing record belongs to, or falls back to the first.
        // Either way one listed name is set aside: with a and b listed and b clashing, the next
        // pass exposes a alone.
        std::string name = list[0];
        bool found = false;
        for (const auto& rec : c->records) {
          for (const auto& n : list) {
            if (Norm(n) == Norm(rec.name)) {
              name = n;
              found = true;
              break;
            }
          }
          if (found) break;
        }
        clashed.insert(name);
        SetCF(app, name, "clash", {"", {}, "", Shared(c->err)});
        again = true;
      } else if (const auto* e = base::As<errors::Error>(r.error()); e != nullptr && e->id == errors::Id("QV-DOMAIN-009")) {
        std::string name = list[0];
        for (const auto& n : list) {
          if (p->Taken(app, n)) {
            name = n;
            break;
          }
        }
        clashed.insert(name);
        SetCF(app, name, "problem", {"", {}, "", Shared(*e)});
        again = true;
      } else if (const auto* ne = base::As<NameError>(r.error());
                 ne != nullptr && std::find(list.begin(), list.end(), ne->name) != list.end()) {
        // Set aside until the next wait, so the other names can go online. The name must be in
        // list, or the immediate retry would repeat the same list without a pause.
        name_errors.insert(ne->name);
        SetCF(app, ne->name, "problem", {"", {}, "", Shared(CFError(r.error(), ne->name))});
        again = true;
      } else {
        // The failure can't be pinned on one name, so the whole list shows it and is retried after
        // the wait.
        for (const auto& n : list) SetCF(app, n, "problem", {"", {}, "", Shared(CFError(r.error(), n))});
        shorten(retry);
        last.reset();
      }
    } else if (!list.empty() && !rechecks.empty()) {
      // The list equals the one last exposed but a lookup failed: those names stay live and carry
      // the error.
      for (const auto& [n, e] : rechecks) SetCF(app, n, "live", {"https://" + n, {}, "", e});
      shorten(retry);
      last.reset();
    }
    if (again) continue;
    if (!delay) return;
    if (ctx.WaitFor(*delay)) return;
    name_errors.clear();
  }
}

// The worker has to be done before Unexpose, or it could expose the names again.
void Door::Stop(const base::Context& ctx, const std::string& app) {
  std::shared_ptr<Worker> w;
  std::shared_ptr<Provider> prov;
  {
    std::lock_guard lk(mu_);
    if (auto it = work_.find(app); it != work_.end()) {
      w = it->second;
      work_.erase(it);
      ended_.push_back(w);
    }
    prov = cf_;
  }
  if (w) {
    w->cancel();
    w->done.Wait();
  }
  for (const auto& t : host_.Names(app)) {
    if (t.state == "live") SetCF(app, t.name, "connecting", {});
  }
  if (prov) (void)prov->Unexpose(ctx, app);
  Reap();
}

void Door::Remove(const base::Context& ctx, const std::string& app) {
  Stop(ctx, app);
  std::shared_ptr<Provider> prov;
  {
    std::lock_guard lk(mu_);
    // With the NUL, "shop" matches its own entries and leaves those of "shop2" alone.
    const std::string prefix = app + '\0';
    for (auto it = info_.begin(); it != info_.end();) {
      it = it->first.rfind(prefix, 0) == 0 || it->first == app ? info_.erase(it) : std::next(it);
    }
    prov = cf_;
  }
  if (prov) (void)prov->Remove(ctx, app);
}

void Door::SetState(const std::string& app, const std::string& name, const std::string& state) {
  SetCF(app, name, state, {});
}

// The Kick is needed because a worker keeps a clashed name aside; a new one starts with empty sets
// and tries the approved name.
base::Status Door::Approve(const std::string& app, const std::string& name) {
  std::shared_ptr<Provider> prov = Ready();
  bool has = false;
  for (const auto& t : host_.Targets(app)) has = has || t.name == name;
  if (!prov || !has) return base::Err::Make<errors::Error>(Cat("QV-DOMAIN-018", {{"domain", name}}));
  if (!prov->Approve(name)) return base::Err::Make<errors::Error>(Cat("QV-DOMAIN-014", {{"domain", name}}));
  SetCF(app, name, "connecting", {});
  Kick(app);
  return base::Ok();
}

std::optional<Info> Door::InfoOf(const std::string& app, const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = info_.find(Key(app, name));
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

// ref may stand for a paired host or name a tunnel itself, so the tunnel name made from the host's
// id goes first and ref second. The id returned is what ApplyDomainMove takes.
base::Result<Door::Listed> Door::ListDomainMove(const base::Context& ctx, const std::string& ref) {
  const auto cat = [](errors::Id id, const std::map<std::string, std::string>& v) {
    return base::Err::Make<errors::Error>(Cat(id, v));
  };
  auto prov = Ready();
  if (!prov) return cat("QV-DOMAIN-017", {});
  std::vector<std::string> refs;
  if (auto host_id = host_.PairedHostID(ref)) refs.push_back(TunnelNameFor(*host_id));
  refs.push_back(ref);
  auto found = prov->FindTunnel(ctx, refs);
  if (!found) return base::Err::Make<errors::Error>(CFError(found.error(), ref));
  if (!found->has_value()) return cat("QV-DOMAIN-016", {{"tunnel", ref}});
  const auto routed = host_.RoutedNames();
  std::vector<std::string> names;
  for (const auto& [name, _] : routed) names.push_back(name);
  auto m = prov->ListMove(ctx, **found, ref, names);
  if (!m) {
    if (base::Is(m.error(), ErrTunnelLive)) return cat("QV-DOMAIN-015", {{"tunnel", ref}});
    return base::Err::Make<errors::Error>(CFError(m.error(), ref));
  }
  Listed out{ref, m->id, {}};
  for (const auto& n : m->names) {
    auto it = routed.find(n);
    out.names.push_back({n, it == routed.end() ? "" : it->second.second});
  }
  return out;
}

base::Result<std::vector<MoveName>> Door::ApplyDomainMove(const base::Context& ctx, const std::string& id) {
  auto prov = Ready();
  if (!prov) return ErrNoMove;
  const auto routed = host_.RoutedNames();
  std::vector<std::string> names;
  for (const auto& [name, _] : routed) names.push_back(name);
  auto applied = prov->ApplyMove(ctx, id, names);
  std::vector<MoveName> moved;
  // Handled before the error is looked at, since a move can stop halfway and the names already
  // moved still need their worker.
  for (const auto& n : applied.moved) {
    auto it = routed.find(n);
    moved.push_back({n, it == routed.end() ? "" : it->second.second});
    if (it != routed.end()) {
      SetCF(it->second.first, n, "connecting", {});
      Kick(it->second.first);
    }
  }
  if (base::Is(applied.err, ErrNoMove)) return ErrNoMove;
  if (base::Is(applied.err, ErrTunnelLive)) {
    return base::Err::Make<errors::Error>(Cat("QV-DOMAIN-015", {{"tunnel", applied.label}}));
  }
  // With two names moved and then such a failure, the caller gets the two and the error is logged;
  // with none moved, the caller gets the error.
  if (applied.err) {
    if (moved.empty()) return base::Err::Make<errors::Error>(CFError(applied.err, applied.label));
    host_.Log("qvd: moving names from tunnel " + applied.label + ": " + applied.err.Message());
  }
  return moved;
}

// Expects the host to have dropped the name already, so Names gives what is left. If names remain,
// Kick runs even when the removal failed.
base::Status Door::RemoveName(const base::Context& ctx, const std::string& app, const std::string& name) {
  const bool remaining = !host_.Names(app).empty();
  if (!remaining) Stop(ctx, app);
  std::shared_ptr<Provider> prov;
  {
    std::lock_guard lk(mu_);
    info_.erase(Key(app, name));
    if (state_ == "ready") prov = cf_;
  }
  if (prov) {
    auto r = prov->RemoveName(ctx, app, name);
    if (remaining) Kick(app);
    return r;
  }
  auto stored = host_.Secret(kTokenSecret);
  if (stored && stored->has_value() && !(*stored)->empty()) return ErrCFStarting;
  return base::Ok();
}

}  // namespace qv::cloudflare
