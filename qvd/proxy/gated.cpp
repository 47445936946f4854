// The password gate's answers on the event loops. The password is checked
// on the hashing threads: bcrypt takes tens of milliseconds, which would
// stall every other visitor of the loop.
#include <openssl/crypto.h>

#include <boost/asio/this_coro.hpp>

#include "qvd/proxy/internal.h"

namespace qv::proxy {

namespace {

constexpr size_t kFormCap = 4096;

task<> Forbidden(Writer& w) { co_await PlainError(w, 403, "Forbidden"); }

}  // namespace

task<> Html(Writer& w, unsigned status, std::string page) {
  w.Header().set(http::field::content_type, "text/html; charset=utf-8");
  error_code ec = co_await w.WriteHeader(status, page.size());
  if (!ec) ec = co_await w.Write(asio::buffer(page));
  if (!ec) co_await w.Finish();
}

namespace {

// The form's bytes, at most kFormCap; nothing when the body is larger or
// breaks off.
task<std::optional<std::string>> ReadForm(Request& req) {
  std::string out;
  if (req.length && *req.length > kFormCap) co_return std::nullopt;
  if (!req.body) co_return out;
  char buf[1024];
  for (;;) {
    auto [ec, n] = co_await req.body->Read(asio::buffer(buf));
    out.append(buf, n);
    if (out.size() > kFormCap) co_return std::nullopt;
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return std::nullopt;
  }
}

bool FormType(const Request& req) {
  std::string_view ct = LineValue(req.head, http::field::content_type);
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && ct.back() == ' ') ct.remove_suffix(1);
  return beast::iequals(ct, "application/x-www-form-urlencoded");
}

}  // namespace

std::string LockoutKey(const Request& req, const std::string& app, const std::string& visitor) {
  if (req.meta.front && visitor.empty()) return "project:" + app;
  // One machine is commonly handed a whole IPv6 /64: counting its
  // addresses one by one would let it try a password per address.
  if (auto net = VisitorNet(visitor)) return "ip:" + *net;
  return "ip:" + visitor;
}

task<bool> Proxy::Impl::CheckPassword(std::string hash, std::string password) {
  struct Job {
    std::string hash, password;
    bool ok = false;
    ~Job() { OPENSSL_cleanse(password.data(), password.size()); }
  };
  auto job = std::make_shared<Job>();
  job->hash = std::move(hash);
  job->password = std::move(password);
  OPENSSL_cleanse(password.data(), password.size());
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Named, not a temporary of the await: the compiler mishandles the
  // lifetime of temporaries inside an await expression.
  auto start = [pool = &hashing, ex, job](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    asio::post(*pool, [ex, job, h] {
      job->ok = RightPassword(job->hash, job->password);
      asio::post(ex, [h] { (*h)(); });
    });
  };
  auto token = asio::use_awaitable;
  co_await asio::async_initiate<decltype(token), void()>(start, token);
  co_return job->ok;
}

task<> Proxy::Impl::GateAnswer(Request& req, Writer& w, const std::string& app, const std::string& hash,
                               const std::string& visitor) {
  w.Header().set(http::field::cache_control, "no-store");
  if (req.head.method() != http::verb::post) {
    co_await Html(w, 200, gate->Page(app, false));
    co_return;
  }
  std::optional<std::string> body = co_await ReadForm(req);
  std::optional<std::unordered_map<std::string, std::string>> form;
  if (body) form = FormType(req) ? ParseForm(*body) : std::make_optional<std::unordered_map<std::string, std::string>>();
  if (body) OPENSSL_cleanse(body->data(), body->size());
  if (!form) co_return co_await Forbidden(w);
  auto csrf = form->find("csrf");
  if (csrf == form->end() || !gate->ValidCSRF(app, csrf->second)) co_return co_await Forbidden(w);
  const std::string key = LockoutKey(req, app, visitor);
  if (gate->Locked(key)) {
    w.Header().set(http::field::retry_after, "900");
    co_await Html(w, 429, std::string(kTooManyTriesPage));
    co_return;
  }
  std::string password;
  if (auto it = form->find("password"); it != form->end()) password = std::move(it->second);
  form.reset();
  bool ok = false;
  if (!hash.empty()) ok = co_await CheckPassword(hash, std::move(password));
  if (!ok) {
    gate->Fail(key);
    co_await Html(w, 401, gate->Page(app, true));
    co_return;
  }
  w.Header().set(http::field::set_cookie, CookieName(app) + "=" + gate->Cookie(app) +
                                              "; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax");
  std::string_view target = req.head.target();
  std::string location = target.empty() || target[0] != '/' ? "/" : std::string(target);
  // "//host" would send the browser to another site.
  if (location.size() > 1 && (location[1] == '/' || location[1] == '\\')) location = "/";
  w.Header().set(http::field::location, location);
  co_return co_await PlainError(w, 303, "See Other");
}

}  // namespace qv::proxy
