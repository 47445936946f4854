// The router: every API request's one way in. It checks the path, forwards
// calls for paired machines, matches the route table and applies the
// policies (policies.h) in their order before the handler runs; it writes
// whatever answer ends the request.

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "core/api/policies.h"
#include "core/api/server.h"

namespace qv::api {
namespace {

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Whether the path was sent the way the standard encoding writes its decoded
// form: escapes only where one is needed, in upper-case hexadecimal. An
// escaped "/" would let a name smuggle a path.
bool CanonicalEscapes(std::string_view raw) {
  static constexpr std::string_view kPlain = "$&+,/:;=@!'()*[]";
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      if (i + 2 >= raw.size()) return false;
      int a = base::HexDigit(raw[i + 1]), b = base::HexDigit(raw[i + 2]);
      if (a < 0 || b < 0 || std::islower(static_cast<unsigned char>(raw[i + 1])) ||
          std::islower(static_cast<unsigned char>(raw[i + 2])))
        return false;
      unsigned char d = static_cast<unsigned char>(a * 16 + b);
      if (Unreserved(d) || std::string_view("$&+,/:;=@").find(static_cast<char>(d)) != std::string_view::npos)
        return false;
      i += 2;
      continue;
    }
    if (!Unreserved(c) && kPlain.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// No "." or ".." segment, doubled "/" or final "/".
bool IsClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.size() > 1 && p.back() == '/') return false;
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() && p.size() > 1) return false;
    if (seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

// Whether a request path, decoded, holds a control character: no route
// names anything with one, and what it names ends up in paths and log lines.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

void Server::ServeHTTP(const http::Request& r, http::Exchange& w) { ServeHTTP(r, r.ctx, w); }

void Server::ServeHTTP(const http::Request& r, const base::Context& ctx, http::Exchange& w) {
  auto path = base::PercentUnescape(r.path);
  if (!path || HasControl(*path)) return WriteCatalog(w, 400, "QV-MACHINE-003");

  // A call for a paired machine is not routed here: it goes on as a whole.
  if (path->starts_with("/v1/machines/") && std::count(path->begin(), path->end(), '/') > 3) {
    auto fp = ForwardPath(*path);
    if (!fp || !CanonicalEscapes(r.path) || !IsClean(fp->second))
      return WriteCatalog(w, 400, "QV-MACHINE-003");
    return ForwardPolicy(*this, r, ctx, w, fp->first, fp->second);
  }

  auto m = MatchRoute(r.method, *path);
  if (!m) return WriteCatalog(w, 404, "QV-MACHINE-003");
  if (!SlashesAsSent(r.path, m->route.path)) return WriteCatalog(w, 400, "QV-MACHINE-003");
  Handler h = Table()[m->index].handler;
  // The body limit is the route's, applied before any policy reads the body.
  Body body(&w, BodyLimit(cfg_, r.method, *path));
  Req req{*this, r, ctx, m->route, std::move(m->params), body, w};

  if (auto refused = ReachPolicy(*this, req)) return WriteAnswer(req, std::move(*refused));
  AskFirstPolicy(req);
  if (auto a = MasterPolicy(*this, req, h)) return WriteAnswer(req, std::move(*a));
  WriteAnswer(req, AuditPolicy(*this, req, h));
}

void Server::WriteAnswer(Req& r, Answer a) {
  switch (a.kind) {
    case Answer::Kind::kNone: {
      http::Headers h;
      if (a.status != 204 && a.status != 304 && a.status >= 200) h.Set("Content-Length", "0");
      (void)r.w.WriteHeader(a.status, h);
      return;
    }
    case Answer::Kind::kJson:
      return WriteJSON(r.w, a.status, a.json());
    case Answer::Kind::kStream:
      a.stream->Serve(r.w, r.http, a.opened ? a.opened : [] {});
      return;
    case Answer::Kind::kRaw: {
      http::Headers h;
      h.Set("Content-Type", "application/octet-stream");
      if (a.raw_size >= 0) h.Set("Content-Length", std::to_string(a.raw_size));
      if (r.w.WriteHeader(a.status, h)) {
        char buf[64 << 10];
        for (;;) {
          auto n = a.raw->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          if (!r.w.Write(std::string_view(buf, *n))) break;
        }
      }
      a.raw->Close();
      return;
    }
  }
}

}  // namespace qv::api
