// What arrives from other machines at the online address (pairing requests
// and signed calls) and the owner's calls carried on to a paired machine.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <variant>

#include "base/files.h"
#include "base/hex.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/machines/machines.h"
#include "cmd/qvd/daemon/updates/peer_answers.h"
#include "cmd/qvd/daemon/online/guard.h"
#include "cmd/qvd/daemon/model/patterns.h"
#include "cmd/qvd/daemon/online/ui_server.h"
#include "core/api/identity.h"
#include "core/api/route_list.h"
#include "core/api/routes.h"
#include "core/api/server.h"

namespace qv::daemon {

using base::Err;
using base::Result;
using api::Json;

namespace {

constexpr int64_t kInMemory = 1 << 20;
constexpr int kSpoolSlots = 4;
constexpr size_t kPairBody = 4096;
constexpr int64_t kForwardAnswer = 64 << 20;
constexpr std::string_view kComputerOnlyBody = R"({"id":"","sentence":"This can only be done on the computer itself."})";

// The rules of a route a paired machine may call here; null for every
// other call, which is refused.
const api::RouteRules* AllowedRoute(const std::optional<api::Route>& r) {
  if (!r) return nullptr;
  const api::RouteRules& rules = api::RulesOf(*r);
  return rules.machine == api::MachineUse::kNo ? nullptr : &rules;
}

std::string RouteName(const std::optional<api::Route>& r) { return r ? std::string(r->path) : "(none)"; }

// The route the API serves a call by: its path read as the router reads it,
// so that an escape can't make the call pass for another route here.
std::optional<api::Route> ServedRoute(const http::Request& r) {
  api::PathRead read = api::ReadPath(r.method, r.path);
  if (read.match) return read.match->route;
  return std::nullopt;
}

void Bare(http::Exchange& w, int status, bool close) {
  http::Headers h;
  if (close) h.Set("Connection", "close");
  h.Set("Content-Length", "0");
  (void)w.WriteHeader(status, h);
}

void ComputerOnly(http::Exchange& w, bool close) {
  http::Headers h;
  if (close) h.Set("Connection", "close");
  online::Answer(w, 403, std::move(h), kComputerOnlyBody);
}

void WriteCatalog(http::Exchange& w, int status, const errors::Error& e, http::Headers h = {}) {
  online::Answer(w, status, std::move(h), errors::Marshal(e) + "\n");
}

struct Sha256 {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(c, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(c); }
  void Add(std::string_view b) { EVP_DigestUpdate(c, b.data(), b.size()); }
  std::string Hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(c, md, &n);
    return base::Hex(std::string_view(reinterpret_cast<const char*>(md), n));
  }
};

// The body's declared length: 0 for a request without a body, -1 for one
// sent in chunks.
int64_t DeclaredLength(const http::Request& r) {
  if (r.content_length) return static_cast<int64_t>(*r.content_length);
  return r.headers.Has("Transfer-Encoding") ? -1 : 0;
}

}  // namespace

// ---- bodies -----------------------------------------------------------------------

std::variant<std::unique_ptr<MachineBody>, int> PairedMachines::ReadBody(http::Exchange& w, const http::Request& r,
                                                                         const std::string& want) {
  const int64_t declared = DeclaredLength(r);
  if (declared < 0) return 411;
  if (declared > uploadMaxBody) return 413;
  std::unique_ptr<MachineBody> b(new MachineBody());
  b->size_ = declared;
  Sha256 sum;
  char buf[64 << 10];
  if (declared > kInMemory) {
    if (spool_.fetch_add(1) >= kSpoolSlots) {
      spool_.fetch_sub(1);
      return 503;
    }
    b->slots_ = &spool_;
    const std::string dir = u_->cfg.data_root + "/machine-spool";
    if (!base::MkdirAll(dir, 0700)) return 500;
    std::string tmpl = dir + "/body-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return 500;
    // Gone from the folder at once: the open file is the body, and nothing
    // is left behind whatever ends the call.
    ::unlink(tmpl.c_str());
    b->fd_ = fd;
  }
  int64_t got = 0;
  while (got <= declared) {
    const size_t ask = static_cast<size_t>(std::min<int64_t>(sizeof buf, declared + 1 - got));
    auto n = w.Read(buf, ask);
    if (!n) return 400;
    if (*n == 0) break;
    sum.Add(std::string_view(buf, *n));
    if (b->fd_ >= 0) {
      if (!base::WriteAll(b->fd_, std::string_view(buf, *n))) return 500;
    } else {
      b->mem_.append(buf, *n);
    }
    got += static_cast<int64_t>(*n);
  }
  b->sum_ = sum.Hex();
  if (got != declared || (!want.empty() && b->sum_ != want)) return 400;
  if (!b->Rewind()) return 500;
  return b;
}

// ---- pairing requests -------------------------------------------------------------

void PairedMachines::ServePair(const http::Request& r, http::Exchange& w, MachineDoor& s) {
  const std::string ip = online::VisitorIP(r);
  const auto now = s.Now();
  if (r.method != "POST") return Bare(w, 405, false);
  if (s.guard().Locked(ip, now)) return WriteCatalog(w, 429, CatalogErr("QV-TOKENS-002", {}, ""));
  auto refuse = [&](int status, errors::Id id, const char* reason) {
    s.guard().Fail(ip, now);
    Audit("pair_refused", "", "", "POST", "/v1/pair", "/v1/pair", status, "online", api::Cred{}, reason);
    std::this_thread::sleep_for(s.FailDelay());
    WriteCatalog(w, status, CatalogErr(id, {}, ""));
  };
  std::string body;
  char buf[4096];
  bool over = false;
  while (true) {
    auto n = w.Read(buf, sizeof buf);
    if (!n) {
      over = true;
      break;
    }
    if (*n == 0) break;
    body.append(buf, *n);
    if (body.size() > kPairBody) {
      over = true;
      break;
    }
  }
  auto hello = over ? Result<pairing::Hello>(base::New("too long")) : pairing::UnmarshalHello(body);
  if (!hello || !hello->Check()) return refuse(400, "QV-PAIR-001", "malformed");
  if (PairingOff()) {
    Audit("pair_refused", "", "", "POST", "/v1/pair", "/v1/pair", 403, "online", api::Cred{}, "pairing off");
    return WriteCatalog(w, 403, CatalogErr("QV-MACHINE-025", {}, ""));
  }
  if (hello->host_id == host_id_) return WriteCatalog(w, 422, CatalogErr("QV-PAIR-010", {}, ""));
  if (!store_) {
    return WriteCatalog(w, 409, CatalogErr("QV-MACHINE-004", {{"action", "pairing"}, {"name", hello->name}}, ""));
  }
  if (!store_->NameFree(hello->name, hello->host_id))
    return WriteCatalog(w, 409, CatalogErr("QV-PAIR-006", {{"name", hello->name}}, ""));
  const std::string own = OnlineAddress().first;
  std::string key;
  auto owner = codes_->Check([&](std::string_view k) {
    key = std::string(k);
    return pairing::ProofOK(hello->proof, pairing::RequestProof(k, *hello));
  });
  if (!owner) {
    return refuse(401, base::Is(owner.error(), pairing::ErrTooManyTries) ? errors::Id("QV-PAIR-002") : errors::Id("QV-PAIR-001"),
                  "wrong code");
  }
  const api::Cred* cred = std::any_cast<api::Cred>(&*owner);
  pairing::Machine m;
  m.name = hello->name;
  m.host_id = hello->host_id;
  m.sign_key = hello->sign_key;
  m.address = hello->address;
  m.paired = std::chrono::floor<std::chrono::seconds>(now);
  m.uid = cred ? cred->uid : 0;
  m.gid = cred ? cred->gid : 0;
  if (base::Status st = store_->Put(m); !st) {
    if (base::Is(st.error(), pairing::ErrNameTaken))
      return WriteCatalog(w, 409, CatalogErr("QV-PAIR-006", {{"name", m.name}}, ""));
    u_->log.Logf("qvd: pairing: {}", st.error().Message());
    return WriteCatalog(w, 409, CatalogErr("QV-MACHINE-004", {{"action", "pairing"}, {"name", m.name}}, ""));
  }
  pairing::Hello answer = HelloFor(own);
  answer.proof = pairing::AnswerProof(key, answer, hello->proof);
  u_->log.Logf("qvd: paired with machine {}", m.name);
  Audit("machine_paired", m.name, m.host_id, "POST", "/v1/pair", "/v1/pair", 200, "online", cred ? *cred : api::Cred{},
        "");
  online::Answer(w, 200, {}, pairing::MarshalHello(answer));
}

// ---- signed calls -----------------------------------------------------------------

void PairedMachines::RefuseCall(const http::Request& r, http::Exchange& w, MachineDoor& s, const std::string& route,
                                const std::string& reason, const pairing::Machine* who) {
  s.guard().Fail(online::VisitorIP(r), s.Now());
  Audit("machine_refused", who ? who->name : "", who ? who->host_id : "", r.method, route, r.path, 401, "machine",
        api::Cred{}, reason);
  u_->log.Logf("qvd: refused a call from a machine: {}", reason);
  std::this_thread::sleep_for(s.FailDelay());
  http::Headers h;
  h.Set("Connection", "close");
  WriteCatalog(w, 401, CatalogErr("QV-PAIR-005", {{"name", Name()}}, ""), std::move(h));
}

void PairedMachines::ServeMachine(const http::Request& r, http::Exchange& w, MachineDoor& s) {
  const std::string ip = online::VisitorIP(r);
  if (s.guard().Locked(ip, s.Now())) return WriteCatalog(w, 429, CatalogErr("QV-TOKENS-002", {}, ""));
  const auto route = ServedRoute(r);
  const std::string rname = RouteName(route);
  const std::string header = r.headers.Get("Authorization");
  std::optional<pairing::Machine> who;
  if (auto from = pairing::Sender(header); from && store_) who = store_->ByHost(*from);
  if (!who) return RefuseCall(r, w, s, rname, "unknown machine", nullptr);
  const api::RouteRules* allowed = AllowedRoute(route);
  const int64_t declared = DeclaredLength(r);
  const bool stream = allowed && allowed->machine == api::MachineUse::kStream;
  auto sum = pairing::SignedSum(r.headers.Get(pairing::BodyHeader), declared, stream);
  if (!sum) return RefuseCall(r, w, s, rname, "no body digest", &*who);
  const std::string address = r.headers.Get(pairing::AddressHeader);
  auto ok = verify_->Verify(header, r.method, r.target, sum->sum, address,
                            [this](const std::string& h) { return store_->KeyOf(h); });
  if (!ok) {
    std::string reason = ok.error().Message();
    if (reason.starts_with("pairing: ")) reason = reason.substr(9);
    return RefuseCall(r, w, s, rname, reason, &*who);
  }
  std::string seen_at = address;
  if (!address.empty()) {
    auto normal = pairing::CheckAddress(address);
    if (!normal || *normal != address) {
      u_->log.Logf("qvd: machine {} sent an address that isn't one; ignored", who->name);
      seen_at.clear();
    }
  }
  if (base::Status st = store_->Seen(who->host_id, seen_at, u_->now()); !st)
    u_->log.Logf("qvd: paired machines: {}", st.error().Message());
  api::Cred cred;
  cred.uid = static_cast<uint32_t>(who->uid);
  cred.gid = static_cast<uint32_t>(who->gid);
  auto audit = [&](int status, const std::string& reason) {
    Audit("machine_call", who->name, who->host_id, r.method, rname, r.path, status, "machine", cred, reason);
  };
  if (!allowed) {
    ComputerOnly(w, true);
    return audit(403, "");
  }
  std::unique_ptr<MachineBody> body;
  if (!sum->streamed) {
    auto got = ReadBody(w, r, sum->sum);
    if (auto* status = std::get_if<int>(&got)) {
      Bare(w, *status, true);
      return audit(*status, *status == 400 ? "body doesn't match its signed digest"
                                           : std::string(http::StatusText(*status)));
    }
    body = std::move(std::get<std::unique_ptr<MachineBody>>(got));
  }
  http::Request in = r;
  // The add-app rule: a paired machine never adds an app from a folder here.
  if (route && *route == api::route::AddProject) {
    std::string peek;
    if (body) {
      char buf[65536];
      auto n = body->Read(buf, sizeof buf);
      if (n) peek.assign(buf, *n);
    }
    if (!body || !s.AddsNoPath(peek) || !body->Rewind()) {
      ComputerOnly(w, false);
      return audit(403, "");
    }
  }
  if (r.method != "GET" && !BodyTypeOK(r)) {
    Bare(w, 415, false);
    return audit(415, "");
  }
  for (const char* h : {"Authorization", "Cookie", "X-Quorvane-Address", "X-Quorvane-Body-SHA256"}) in.headers.Del(h);
  in.content_length = static_cast<uint64_t>(body ? body->size() : declared);
  base::Context ctx = api::WithPeer(r.ctx, cred, std::string(api::kSessionMachine) + who->name);
  std::function<Result<size_t>(char*, size_t)> read;
  if (body) read = [b = body.get()](char* buf, size_t n) { return b->Read(buf, n); };
  const bool through = route->path.starts_with("/v1/machine-backups");
  const int status = s.ReplayMachine(in, ctx, w, std::move(read), through);
  audit(status, "");
}

// ---- the owner's calls to a paired machine ----------------------------------------

void PairedMachines::Forward(http::Exchange& w, const http::Request& r, const base::Context& ctx,
                             const std::string& name, const std::string& target) {
  api::PeerInfo p = api::PeerFrom(ctx);
  auto m = store_ ? store_->Get(name) : std::nullopt;
  if (m && m->uid != static_cast<int64_t>(p.cred.uid)) {
    u_->log.Logf("qvd: forward to {} refused: uid {} isn't the user who paired it", m->name, p.cred.uid);
    m.reset();
  }
  if (!m) return WriteCatalog(w, 404, CatalogErr("QV-PAIR-007", {{"name", name}}, ""));
  // Audited as the other machine's router reads what it is sent.
  const api::PathRead there = api::ReadPath(r.method, target.substr(0, target.find('?')));
  const std::string& inner_path = there.path;
  const std::string rname = RouteName(there.match ? std::optional(there.match->route) : std::nullopt);
  int outcome = 502;
  const std::string via = p.session.empty() ? "socket" : p.session.starts_with("remote:") ? "online" : "dashboard";
  struct Done {
    std::function<void()> f;
    ~Done() { f(); }
  } done{[&] { Audit("machine_sent", m->name, m->host_id, r.method, rname, inner_path, outcome, via, p.cred, ""); }};
  auto got = ReadBody(w, r, "");
  if (auto* status = std::get_if<int>(&got)) {
    outcome = *status;
    return Bare(w, *status, false);
  }
  std::unique_ptr<MachineBody> body = std::move(std::get<std::unique_ptr<MachineBody>>(got));
  const std::string type = r.headers.Get("Content-Type");
  // A successful answer is passed on as it arrives (an event stream runs
  // for as long as the caller listens); any other is read whole first, as
  // a 401 becomes an error of this machine's own.
  const auto headers = [](std::string_view content_type) {
    http::Headers h;
    const std::string media = MediaType(content_type);
    if (media == "application/json" || media == "text/event-stream") h.Set("Content-Type", media);
    h.Set("X-Content-Type-Options", "nosniff");
    return h;
  };
  bool passing = false;
  pairing::AnswerHead head = [&](int status, std::string_view content_type,
                                 std::optional<uint64_t> length) -> base::Status {
    passing = true;
    outcome = status;
    http::Headers h = headers(content_type);
    if (length && *length <= static_cast<uint64_t>(kForwardAnswer)) h.Set("Content-Length", std::to_string(*length));
    return w.WriteHeader(status, h);
  };
  pairing::BodySink sink = [&](std::string_view chunk) { return w.Write(chunk); };
  // A spooled body goes out as it is read; it was hashed on the way in, so
  // its digest is signed like a small one's.
  pairing::BodyRead read = [b = body.get()](char* buf, size_t n) { return b->Read(buf, n); };
  const std::string* mem = body->memory();
  Result<pairing::Answer> a = client_.Relay(ctx, *m, r.method, target, mem, mem ? nullptr : &read,
                                            mem ? static_cast<int64_t>(mem->size()) : body->size(), body->sum(),
                                            type, head, sink, kForwardAnswer);
  if (passing) {
    // Cut off halfway (the other machine went, the caller left, or the
    // answer passed its limit): the caller must not take a part for the
    // whole.
    if (!a) w.Abort();
    return;
  }
  if (!a) return WriteCatalog(w, 502, PeerError(m->name, a.error()));
  if (a->status == 401) {
    outcome = 401;
    return WriteCatalog(w, 401, CatalogErr("QV-PAIR-005", {{"name", m->name}}, ""));
  }
  outcome = a->status;
  http::Headers h = headers(a->content_type);
  if (a->status != 204 && a->status != 304) h.Set("Content-Length", std::to_string(a->body.size()));
  if (w.WriteHeader(a->status, h) && !a->body.empty()) (void)w.Write(a->body);
}

}  // namespace qv::daemon
