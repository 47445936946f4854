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
#include "core/api/door.h"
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

// Whether a segment of the decoded path is "." or "..": no route takes
// one, and a name that is one would step out of where it is kept.
bool HasDotSegment(std::string_view p) {
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == "..") return true;
    i = j + 1;
  }
  return false;
}

struct DoorJudgeKey {
  DoorJudge* judge = nullptr;
};

}  // namespace

base::Context WithDoorJudge(const base::Context& ctx, DoorJudge* judge) {
  return base::Context::WithValue(ctx, DoorJudgeKey{judge});
}

DoorJudge* DoorJudgeOf(const base::Context& ctx) {
  const DoorJudgeKey* k = ctx.Value<DoorJudgeKey>();
  return k ? k->judge : nullptr;
}

namespace {

// One router's reading of a path as sent: what ReadPath says, short of
// where a forward lands.
PathRead ReadOnce(std::string_view method, std::string_view raw_path) {
  PathRead out;
  auto path = base::PercentUnescape(raw_path);
  if (!path || HasControl(*path) || HasDotSegment(*path)) return out;
  out.path = std::move(*path);
  const std::string& p = out.path;
  // A call for a paired machine is not routed here: it goes on as a whole,
  // sent the way the standard encoding writes it, to a clean inner path.
  if (p.starts_with("/v1/machines/") && std::count(p.begin(), p.end(), '/') > 3) {
    auto fp = ForwardPath(p);
    if (!fp || !CanonicalEscapes(raw_path) || !IsClean(fp->second)) return out;
    out.kind = PathRead::Kind::kForward;
    out.machine = std::move(fp->first);
    out.inner = std::move(fp->second);
    return out;
  }
  out.match = MatchRoute(method, p);
  out.kind = out.match ? PathRead::Kind::kRoute : PathRead::Kind::kNone;
  return out;
}

// A decoded path written as the client writes a call: each segment escaped
// once, as one parameter is.
std::string WriteSegments(std::string_view p) {
  std::string out;
  for (size_t i = 1; i <= p.size();) {
    size_t j = std::min(p.find('/', i), p.size());
    out += '/';
    out += base::PercentEscape(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

PathRead ReadPath(std::string_view method, std::string_view raw_path) {
  PathRead out = ReadOnce(method, raw_path);
  if (out.kind != PathRead::Kind::kForward) return out;
  // The paired machine decodes what it is sent once more, as its own
  // request path: the inner path goes written, and is judged here by what
  // that machine's router reads of it.
  std::string sent = WriteSegments(out.inner);
  PathRead there = ReadOnce(method, sent);
  if ((there.kind == PathRead::Kind::kRoute || there.kind == PathRead::Kind::kNone) && there.path == out.inner) {
    out.sent = std::move(sent);
    out.served = std::move(there.match);
  }
  return out;
}

void Server::ServeHTTP(const http::Request& r, http::Exchange& w) { ServeHTTP(r, r.ctx, w); }

void Server::ServeHTTP(const http::Request& r, const base::Context& ctx, http::Exchange& w) {
  PathRead p = ReadPath(r.method, r.path);
  if (p.kind == PathRead::Kind::kBad) return WriteCatalog(w, 400, "QV-MACHINE-003");
  // A door's judge sees the call as it is served here, and then leaves it.
  DoorJudge* judge = DoorJudgeOf(ctx);
  const base::Context own = judge ? WithDoorJudge(ctx, nullptr) : ctx;

  if (p.kind != PathRead::Kind::kRoute) {
    if (judge && judge->Judge(DoorCall{r, ctx, p.path, nullptr, nullptr, w}) != 0) return;
    if (p.kind == PathRead::Kind::kForward) return ForwardPolicy(*this, r, own, w, p);
    return WriteCatalog(w, 404, "QV-MACHINE-003");
  }

  Match& m = *p.match;
  Handler h = Table()[m.index].handler;
  // The body limit is the route's, applied before any policy reads the body.
  Body body(&w, BodyLimit(cfg_, r.method, p.path));
  if (judge && judge->Judge(DoorCall{r, ctx, p.path, &m, &body, w}) != 0) return;
  Req req{*this, r, own, m.route, std::move(m.params), body, w};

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
