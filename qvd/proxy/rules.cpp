// Header rules on answers, path mounts of the home network door and the
// backend paths that go to the gateway.
#include "qvd/proxy/internal.h"

#include "base/hex.h"

namespace qv::proxy {

std::string StaticUpstream(const std::string& app) { return "http://" + std::string(kStaticHost) + "/" + app; }

std::string_view EscapedPath(const Request& req) {
  std::string_view t = req.head.target();
  return t.substr(0, t.find('?'));
}

std::string DecodedPath(const Request& req) {
  auto e = EscapedPath(req);
  return base::PercentUnescape(e).value_or(std::string(e));
}

std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (auto& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = char(up ? std::toupper(u) : std::tolower(u));
    up = c == '-';
  }
  return out;
}

std::vector<Header> MatchingHeaders(const std::vector<HeaderRule>& rules, std::string_view path) {
  std::vector<Header> out;
  for (const auto& r : rules)
    if (MatchPath(r.source, path)) out.insert(out.end(), r.headers.begin(), r.headers.end());
  return out;
}

task<error_code> HeaderWriter::WriteHeader(unsigned status, std::optional<uint64_t> length, bool no_body) {
  for (auto& f : header_) inner_.Header().insert(f.name_string(), f.value());
  header_.clear();
  header_sent_ = true;
  if (status >= 200 && !done_) {
    done_ = true;
    // Rules describe how the app's pages are kept and shown; the answers
    // that say the app or the upload failed are left as they are.
    if (status < 500 && status != 408 && status != 413)
      for (const auto& h : set_) inner_.Header().set(CanonicalHeader(h.key), h.value);
  }
  co_return co_await inner_.WriteHeader(status, length, no_body);
}

task<error_code> HeaderWriter::Write(asio::const_buffer b) {
  if (!header_sent_)
    if (auto ec = co_await WriteHeader(200, std::nullopt)) co_return ec;
  co_return co_await inner_.Write(b);
}

// Not a coroutine: a route with no rules and a present app, open to the
// request (ungated, or a valid gate cookie), hands the caller the
// forwarding itself, which saves a coroutine frame per request. The caller
// awaits the result at once, so the references it passes (and its
// temporaries) outlive the forwarding.
task<> Proxy::Impl::ServeRoute(Request& req, Writer& w, Worker& worker, const Route& route,
                               std::shared_ptr<const AppSet> app, const std::string& visitor) {
  const bool open = !route.gated || gate->ValidCookie(req.head, route.project);
  if (!route.headers.empty() || !open || !app)
    return ServeRouteWith(req, w, worker, route, std::move(app), visitor, open);
  if (!app->own_limits) requests.Count(route.project, cfg.now());
  return ServeApp(req, w, worker, std::move(app), route.project, visitor);
}

task<> Proxy::Impl::ServeRouteWith(Request& req, Writer& w, Worker& worker, const Route& route,
                                   std::shared_ptr<const AppSet> app, const std::string& visitor, bool open) {
  std::optional<HeaderWriter> hw;
  Writer* out = &w;
  if (!route.headers.empty()) {
    auto set = MatchingHeaders(route.headers, DecodedPath(req));
    if (!set.empty()) out = &hw.emplace(w, std::move(set));
  }
  // The gate's own pages get no header rules.
  if (!open) co_return co_await GateAnswer(req, w, route.project, route.password_hash, visitor);
  if (!app) co_return co_await PlainError(*out, 503, kStarting);
  if (!app->own_limits) requests.Count(route.project, cfg.now());
  co_await ServeApp(req, *out, worker, std::move(app), route.project, visitor);
}

void WatchWriter::Head(unsigned status) {
  if (code == 0) code = status;
  inner_.PassLines(lines_);
  // The head set on this writer moves to the inner one: most often it has
  // none of its own yet, and then the move is a swap.
  if (inner_.Header().begin() == inner_.Header().end()) {
    inner_.Header().swap(header_);
  } else {
    for (auto& f : header_) inner_.Header().insert(f.name_string(), f.value());
    header_.clear();
  }
  header_sent_ = true;
}

task<error_code> WatchWriter::WriteHeader(unsigned status, std::optional<uint64_t> length, bool no_body) {
  Head(status);
  co_return co_await inner_.WriteHeader(status, length, no_body);
}

std::optional<error_code> WatchWriter::WriteHeaderNow(unsigned status, std::optional<uint64_t> length, bool no_body) {
  // The call may come again as WriteHeader when it can't settle now; the
  // head moved over already then, and the status is kept from the first.
  if (!header_sent_) Head(status);
  return inner_.WriteHeaderNow(status, length, no_body);
}

task<error_code> WatchWriter::Write(asio::const_buffer b) {
  if (!header_sent_) Head(200);
  auto ec = co_await inner_.Write(b);
  if (!ec) bytes += int64_t(b.size());
  co_return ec;
}

std::optional<error_code> WatchWriter::WriteNow(asio::const_buffer b) {
  if (!header_sent_) Head(200);
  auto r = inner_.WriteNow(b);
  if (r && !*r) bytes += int64_t(b.size());
  return r;
}

task<error_code> WatchWriter::SendFile(int fd, uint64_t off, uint64_t n) {
  auto ec = co_await inner_.SendFile(fd, off, n);
  if (!ec) bytes += int64_t(n);
  co_return ec;
}

std::unique_ptr<Link> WatchWriter::Hijack() {
  auto link = inner_.Hijack();
  if (link) hijacked = true;
  return link;
}

task<> Proxy::Impl::ServeBackend(Request& req, Writer& w, Worker& worker, std::shared_ptr<const AppSet> set,
                                 const std::string& app, const std::string& visitor) {
  req.head.erase("X-Quorvane-Backend-App");
  req.head.set("X-Quorvane-Backend-App", app);
  requests.Count(app, cfg.now());
  co_await ServeApp(req, w, worker, std::move(set), app, visitor);
}

void Proxy::SetMounts(const std::map<std::string, std::vector<Mount>>& mounts) {
  std::unordered_map<std::string, std::vector<Mount>> next(mounts.begin(), mounts.end());
  impl_->Update([&](Tables& t) { t.mounts = std::move(next); });
}

void Proxy::SetBackend(const std::vector<std::string>& apps, const std::string& gateway) {
  std::unordered_set<std::string> ids(apps.begin(), apps.end());
  std::shared_ptr<AppSet> gw, storage;
  if (!gateway.empty()) {
    gw = std::make_shared<AppSet>();
    gw->urls = {gateway};
    storage = std::make_shared<AppSet>();
    storage->urls = {gateway};
    storage->no_body_cap = true;
    if (std::string key = PoolKey(gateway); !key.empty()) impl_->idle.Widen(key);
  }
  impl_->Update([&](Tables& t) {
    t.backend = std::move(ids);
    t.gateway = gw;
    t.gateway_storage = storage;
  });
}

}  // namespace qv::proxy
