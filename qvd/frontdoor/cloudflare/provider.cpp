/*
 * Puts apps on the internet under the owner's domain names through a Cloudflare tunnel of this
 * computer. Start finds or makes the tunnel, holds the recorded local ports, pushes the routes if
 * they changed and runs the connector; Expose works only after that, and sets the DNS records,
 * takes a port, pushes the routes and waits until the address answers. What was made is kept in
 * st_ and written to state.json for the next run. mu_ guards this state and is let go around calls
 * to Cloudflare, so methods look at the state again afterwards; those ending in Locked expect it
 * held. The dirty flag marks routes that still have to be pushed.
 */
#include "qvd/frontdoor/cloudflare/provider.h"

#include <fcntl.h>
#include <idn2.h>
#include <libpsl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/curl/curl.h"
#include "base/random.h"

namespace qv::cloudflare {

using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Given by ListMove and ApplyMove: names are moved only from a tunnel that nothing is connected
// to.
const base::Err ErrTunnelLive = base::New("cloudflare: the tunnel is connected");
// Given by ApplyMove for an id that was never listed, was already used, or was dropped when newer
// lists pushed it out.
const base::Err ErrNoMove = base::New("cloudflare: no such list");

namespace {

constexpr const char* kComment = "Made by Quorvane for this computer's tunnel";
constexpr const char* kTunnels = "manage tunnels";
constexpr const char* kTunnelPerm = "Account → Cloudflare Tunnel → Edit";
constexpr const char* kDNSPerm = "Zone → DNS → Edit";

errors::Error Cat(errors::Id id, const std::map<std::string, std::string>& values,
                  const std::string& evidence = "") {
  auto e = errors::New(id);
  // An unknown id ends the process here, so a new id must be in the catalogue before it is used in
  // this code.
  if (!e) std::abort();  // every id used here is catalogued
  e->Fill(values);
  if (!evidence.empty()) e->evidence.log_lines = {evidence};
  return *e;
}

base::Err CatErr(errors::Id id, const std::map<std::string, std::string>& values,
                 const std::string& evidence = "") {
  return base::Err::Make<errors::Error>(Cat(id, values, evidence));
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which the
  // bytes of a UTF-8 name can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Lower case, one trailing "." dropped.
std::string Norm(const std::string& name) {
  std::string n = Lower(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

// The permission hint for a 403: what the key can't do and what to add.
base::Err Needs(const base::Err& err, const std::string& what, const std::string& permission) {
  // Only a 403 is reworded. Other errors pass through unchanged, so callers can wrap a failed call
  // in this without checking its status first.
  const APIError* a = AsAPIError(err);
  if (a == nullptr || a->status != 403) return err;
  return MakeAPIError(403, {"this key can't " + what + ". In Cloudflare, edit the key and add " + permission});
}

// Names one exact record by id, type and content. An approval is a set of these keys, so a record
// that was edited or replaced after the owner agreed no longer matches. The zero bytes keep the
// three parts from running into each other.
std::string RecKey(const Record& r) { return r.id + '\0' + r.type + '\0' + Lower(r.content); }

// The record types that decide where visitors of a name go. Others, such as TXT or MX, don't count
// as a clash and are never deleted for one.
bool InWay(const Record& r) { return r.type == "A" || r.type == "AAAA" || r.type == "CNAME"; }

// An empty type whose presence in a context is the whole message: WithoutNewZone puts it there and
// Zone looks for it.
struct NoNewZone {};

}  // namespace

// Offers the catalogue error inside the clash as its cause, so code that looks for an
// errors::Error can find it while Expose can still tell a clash apart.
std::vector<base::Err> Clash::Unwrap() const { return {base::Err::Make<errors::Error>(err)}; }

// The name comes from the first six characters of the host id, so 0a1b2c3d4e5f gives
// quorvane-0a1b2c. FindAccountAndTunnel finds an earlier tunnel by its name, so a change here
// would make it create a second one.
std::string TunnelNameFor(const std::string& host_id) { return "quorvane-" + host_id.substr(0, 6); }

// Drops only the local memory of the tunnel and records; nothing in the Cloudflare account is
// touched. A file that isn't there counts as done.
base::Status Forget(const std::string& dir) {
  if (::unlink((dir + "/state.json").c_str()) != 0 && errno != ENOENT) {
    return base::New("cloudflare: " + dir + "/state.json: " + std::strerror(errno));
  }
  return base::Ok();
}

// Gives the domain that a host name was registered under, which is what Cloudflare calls a zone. "
// Shop.Example.com. " is trimmed, lowered and loses its dot, then the public suffix list cuts it
// to example.com. A bare suffix such as co.uk, a name without a dot and an empty one all give
// QV-DOMAIN-008.
base::Result<std::string> ZoneName(const std::string& host) {
  const auto bad = [&] { return CatErr("QV-DOMAIN-008", {{"domain", host}}); };
  std::string n = host;
  const auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!n.empty() && ws(n.front())) n.erase(n.begin());
  while (!n.empty() && ws(n.back())) n.pop_back();
  n = Norm(n);
  if (n.empty()) return bad();
  char* out = nullptr;
  // Turns international names into their ASCII form, since the dot check and the suffix lookup
  // below work on that form.
  if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(n.c_str()), reinterpret_cast<uint8_t**>(&out),
                     IDN2_NONTRANSITIONAL) != IDN2_OK) {
    return bad();
  }
  std::string ascii(out);
  idn2_free(out);
  if (ascii.empty() || ascii.find('.') == std::string::npos) return bad();
  // Loaded once, on first use, and kept for the life of the process. When no newer list can be
  // loaded, the one built into libpsl serves.
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* p = psl_latest(nullptr);
    return p != nullptr ? p : psl_builtin();
  }();
  const char* reg = psl != nullptr ? psl_registrable_domain(psl, ascii.c_str()) : nullptr;
  if (reg == nullptr) return bad();
  // The pointer reg points into ascii, so the text is copied out before ascii goes away.
  return std::string(reg);
}

base::Context WithoutNewZone(const base::Context& ctx) { return base::Context::WithValue(ctx, NoNewZone{}); }

// Tells the owner which name servers to set at the registrar. A zone with fewer than two leaves
// the others blank, and an unknown registrar gets a general phrase.
base::Err NotActive(const std::string& host, const ZoneInfo& z) {
  return CatErr("QV-FRONTDOOR-006",
                {{"domain", host},
                 {"registrar", z.registrar.empty() ? "the company you bought it from" : z.registrar},
                 {"ns1", z.name_servers.size() > 0 ? z.name_servers[0] : ""},
                 {"ns2", z.name_servers.size() > 1 ? z.name_servers[1] : ""}});
}

base::Err Refused(const base::Err& err) {
  // An error that already has a catalogue entry keeps its own id; only the rest are wrapped as
  // QV-FRONTDOOR-005 with Cloudflare's words as evidence.
  if (const auto* c = base::As<errors::Error>(err)) return base::Err::Make<errors::Error>(*c);
  return CatErr("QV-FRONTDOOR-005", {{"cloudflare message", err.Message()}}, err.Message());
}

// Limits a tunnel name or id to 1 to 64 letters, digits, dashes, dots and underscores. FindTunnel
// and DeadTunnelOf skip references that don't pass, and the label printed inside a suggested
// command has passed it too.
bool TunnelRefOK(const std::string& ref) {
  if (ref.empty() || ref.size() > 64) return false;
  return std::all_of(ref.begin(), ref.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
  });
}

// Asks for the address once over https and treats nearly every answer as success, since an error
// page from the app still proves that the name, the certificate and the tunnel work.
base::Status ProbeAt(const base::Context& parent, const std::string& address,
                     const std::shared_ptr<dns::NSResolver>& resolver) {
  auto [ctx, cancel] = base::Context::WithTimeout(parent, 15s);
  curl::Easy h;
  if (!h) return base::New("cloudflare: the probe couldn't be made");
  CURL* c = h.get();
  curl::Body body(1024, true);
  curl::Apply(c, address, {.protocols = "https", .redirects = 0, .connect_ms = 10000, .total_ms = 15000});
  // The name's addresses as its zone's own name servers give them: the
  // rest of the internet's caches may not have the new name yet.
  struct Slist {
    curl_slist* l = nullptr;
    ~Slist() { curl_slist_free_all(l); }
  } pinned;
  if (resolver) {
    std::string host = address.rfind("https://", 0) == 0 ? address.substr(8) : address;
    host = host.substr(0, host.find_first_of("/?#"));
    auto ips = resolver->LookupIP(ctx, host);
    if (!ips) return ips.error();
    // libcurl takes fixed addresses as host:port:address,address with IPv6 ones in square
    // brackets, so a found address containing a colon is bracketed.
    std::string entry = host + ":443:";
    for (size_t i = 0; i < ips->size(); i++) {
      const std::string& ip = (*ips)[i];
      entry += (i ? "," : "") + (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip);
    }
    pinned.l = curl_slist_append(nullptr, entry.c_str());
    // libcurl keeps the pointer and doesn't copy the list, so pinned must live until the transfer
    // is over.
    curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.l);
  }
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  // An empty proxy also overrides proxy settings from the environment, so the probe takes a direct
  // path to the pinned address.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  body.Attach(c);
  curl::StopWith(c, ctx);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  const long status = curl::Status(c);
  cancel();
  // Status 0 means that no answer came. A write error with body.over set is fine: the page was
  // longer than the 1024 bytes asked for, and the status had arrived by then.
  if (status == 0 || (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.over))) {
    if (ctx.Done()) return ctx.Error();
    return base::New(errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc));
  }
  // These are Cloudflare's own codes for not reaching the origin, so the name works but the tunnel
  // doesn't yet. A 404 or 500 from the app is outside the range and passes.
  if (status >= 520 && status <= 530) {
    return base::New("answer " + std::to_string(status) + " from Cloudflare: the tunnel isn't reaching this computer yet");
  }
  return base::Ok();
}

// ---- making, state, start and close ----

Provider::Provider(Config cfg) : cfg_(std::move(cfg)) {
  // A zero duration, an empty domain or a missing function means not set, so zero can't be used to
  // ask for no wait at all.
  if (cfg_.retry_every.count() == 0) cfg_.retry_every = 30s;
  if (cfg_.tunnel_domain.empty()) cfg_.tunnel_domain = std::string(kTunnelDomain);
  if (cfg_.wait_limit.count() == 0) cfg_.wait_limit = 15min;
  if (!cfg_.pause) {
    // The function returns true when the full pause went by and false when the context ended
    // first; WaitOnline stops on false.
    cfg_.pause = [](const base::Context& ctx, std::chrono::milliseconds d) { return !ctx.WaitFor(d); };
  }
}

Provider::~Provider() {
  (void)Close();
  // Close wakes the retry thread, but a push it has under way runs on first. The thread uses this
  // object, so it must have ended before the members go.
  if (retry_thread_.joinable()) retry_thread_.join();
}

base::Result<std::unique_ptr<Provider>> Provider::New(Config cfg) {
  if (cfg.client.token.empty()) return base::New("cloudflare: no API token");
  if (!cfg.run) return base::New("cloudflare: no connector part");
  std::error_code ec;
  const bool made = std::filesystem::create_directories(cfg.dir, ec);
  if (ec) return base::New("cloudflare: " + cfg.dir + ": " + ec.message());
  // The mode is set only on a directory made just now. One that was there already is left alone
  // and refused below if others have access: 0755 & 077 is 055, not 0.
  if (made) ::chmod(cfg.dir.c_str(), 0700);
  struct stat st {};
  if (::stat(cfg.dir.c_str(), &st) != 0 || (st.st_mode & 077) != 0) {
    return base::New("cloudflare: " + cfg.dir + " must be mode 0700");
  }
  std::unique_ptr<Provider> p(new Provider(std::move(cfg)));
  // Declared after p, so on a failed load the lock is released before p is destroyed; the
  // destructor takes mu_ again through Close.
  std::lock_guard lk(p->mu_);
  QV_TRY(p->LoadLocked());
  return p;
}

base::Status Provider::LoadLocked() {
  const std::string path = cfg_.dir + "/state.json";
  std::string text;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // No file is the normal first start, and st_ stays empty.
      if (errno == ENOENT) return base::Ok();
      return base::New("cloudflare: " + path + ": " + std::strerror(errno));
    }
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    // Saved before close, which may change errno.
    const int rerr = errno;
    ::close(fd);
    if (n < 0) return base::New("cloudflare: " + path + ": " + std::strerror(rerr));
  }
  return base::Catch("cloudflare: " + path, [&] {
    Json j = Json::parse(text);
    // A key that is missing or null reads as an empty string here and as false in flag, matching
    // SaveLocked, which leaves out flags that aren't set. A value of the wrong type throws.
    const auto str = [](const Json& o, const char* k) {
      auto it = o.find(k);
      return it == o.end() || it->is_null() ? std::string() : it->get<std::string>();
    };
    const auto flag = [](const Json& o, const char* k) {
      auto it = o.find(k);
      return it != o.end() && !it->is_null() && it->get<bool>();
    };
    Persisted s;
    s.account_id = str(j, "account_id");
    s.tunnel_id = str(j, "tunnel_id");
    s.dirty = flag(j, "dirty");
    if (auto it = j.find("projects"); it != j.end() && !it->is_null()) {
      for (const auto& [k, v] : it->items()) {
        ProjectEntry e;
        if (auto h = v.find("hostnames"); h != v.end() && !h->is_null()) {
          e.hostnames = h->get<std::vector<std::string>>();
        }
        if (auto pt = v.find("port"); pt != v.end() && !pt->is_null()) e.port = pt->get<int>();
        e.off = flag(v, "off");
        e.gone = flag(v, "gone");
        s.projects[k] = std::move(e);
      }
    }
    if (auto it = j.find("records"); it != j.end() && !it->is_null()) {
      for (const auto& [k, v] : it->items()) {
        s.records[k] = {str(v, "zone_id"), str(v, "record_id"), str(v, "project")};
      }
    }
    // Assigned last, so a file that fails halfway through leaves st_ as it was and not partly
    // filled.
    st_ = std::move(s);
  });
}

// Writes the whole state to a temporary file and renames it over state.json, so a reader finds the
// old text or the new one, never half of it. The temporary file has to be in the same directory,
// because a rename can't cross file systems.
base::Status Provider::SaveLocked() {
  // After Close nothing is written any more, so a call that finishes late can't bring back a file
  // that Forget has removed.
  if (closed_) return base::Ok();
  OJson j = OJson::object();
  j["account_id"] = st_.account_id;
  j["tunnel_id"] = st_.tunnel_id;
  if (st_.projects.empty()) {
    j["projects"] = nullptr;
  } else {
    OJson p = OJson::object();
    for (const auto& [k, e] : st_.projects) {
      OJson o = {{"hostnames", e.hostnames}, {"port", e.port}};
      if (e.off) o["off"] = true;
      if (e.gone) o["gone"] = true;
      p[k] = std::move(o);
    }
    j["projects"] = std::move(p);
  }
  if (st_.records.empty()) {
    j["records"] = nullptr;
  } else {
    OJson r = OJson::object();
    for (const auto& [k, e] : st_.records) {
      r[k] = {{"zone_id", e.zone_id}, {"record_id", e.record_id}, {"project", e.project}};
    }
    j["records"] = std::move(r);
  }
  if (st_.dirty) j["dirty"] = true;
  const std::string text = j.dump(1);
  const std::string tmp = cfg_.dir + "/.state.json.tmp", path = cfg_.dir + "/state.json";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::New("cloudflare: " + tmp + ": " + std::strerror(errno));
  size_t off = 0;
  // A write may take only part of the text, so the loop goes on from off until all of it is out.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::New("cloudflare: " + tmp + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::New("cloudflare: " + path + ": " + std::strerror(e));
  }
  return base::Ok();
}

void Provider::Log(const std::string& line) {
  if (cfg_.logf) cfg_.logf(line);
}

// The order matters: the key and the connector are checked before anything is made in the account,
// and changed routes are pushed before the connector runs. mu_ is let go during the calls, so
// closed_ is looked at again after each stretch.
base::Status Provider::Start(const base::Context& ctx) {
  QV_TRY(cfg_.client.VerifyToken(ctx));
  // A connector that can't run here would leave a tunnel in the owner's
  // account that nothing serves.
  QV_TRY(cfg_.run->Prepare(ctx));
  std::string account;
  QV_ASSIGN(Tunnel tunnel, FindAccountAndTunnel(ctx, &account));
  auto token = cfg_.client.TunnelToken(ctx, account, tunnel.id);
  if (!token) return Needs(token.error(), kTunnels, kTunnelPerm);
  bool dirty = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::New("cloudflare: closed");
    // Projects and records kept for another account or tunnel mean nothing for this one, so the
    // state starts afresh.
    if (account != st_.account_id || tunnel.id != st_.tunnel_id) {
      st_ = Persisted{};
      st_.account_id = account;
      st_.tunnel_id = tunnel.id;
    }
    // HoldAllLocked stands first on purpose: the other way round, a dirty flag already set would
    // skip it and no port would be held.
    if (HoldAllLocked() || st_.dirty) st_.dirty = true;
    dirty = st_.dirty;
    QV_TRY(SaveLocked());
  }
  if (dirty) QV_TRY(PutIngressNow(ctx));
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::New("cloudflare: closed");
  }
  QV_TRY(cfg_.run->Start(ctx, *token));
  std::lock_guard lk(mu_);
  // Close may have called Stop just before the connector was started above. Stopping it here keeps
  // it from running on after the provider is closed.
  if (closed_) {
    cfg_.run->Stop();
    return base::New("cloudflare: closed");
  }
  ready_ = true;
  return base::Ok();
}

// Tries the tunnel from the last run first, then one with this computer's name, and makes a new
// one only when neither exists. The account is passed back through the pointer.
base::Result<Tunnel> Provider::FindAccountAndTunnel(const base::Context& ctx, std::string* account) {
  std::string stored_account, stored_tunnel;
  {
    std::lock_guard lk(mu_);
    stored_account = st_.account_id;
    stored_tunnel = st_.tunnel_id;
  }
  if (!stored_account.empty() && !stored_tunnel.empty()) {
    auto t = cfg_.client.GetTunnel(ctx, stored_account, stored_tunnel);
    if (t) {
      *account = stored_account;
      return t;
    }
    const APIError* a = AsAPIError(t.error());
    // Cloudflare failing is no reason to make anything new.
    if (a == nullptr || a->status >= 500) return t.error();
  }
  QV_ASSIGN(auto accounts, cfg_.client.Accounts(ctx));
  if (accounts.empty()) {
    return MakeAPIError(403, {"this key can't use any Cloudflare account. In Cloudflare, edit the key and add " +
                              std::string(kTunnelPerm)});
  }
  *account = accounts[0].id;
  // The account used before wins if the key can still see it; otherwise it is the first in the
  // list.
  for (const auto& a : accounts) {
    if (!stored_account.empty() && a.id == stored_account) *account = a.id;
  }
  auto found = cfg_.client.TunnelByName(ctx, *account, TunnelName());
  if (!found) return Needs(found.error(), kTunnels, kTunnelPerm);
  if (found->has_value()) return **found;
  auto made = cfg_.client.CreateTunnel(ctx, *account, TunnelName());
  if (!made) return Needs(made.error(), kTunnels, kTunnelPerm);
  return *made;
}

// Takes back the recorded ports after a restart, because the routes at Cloudflare still name them.
// Returns true when an app lost its port, which tells Start that the routes must be pushed again.
bool Provider::HoldAllLocked() {
  bool changed = false;
  for (auto& [app, e] : st_.projects) {
    if (e.port == 0 || holds_.count(app) != 0) continue;
    auto port = cfg_.run->Hold(app, e.port);
    if (port) {
      // Held but not live: nothing is served on the port until Listen runs for the app.
      holds_[app] = {*port, false};
      continue;
    }
    Log("cloudflare: the port of " + app + " is taken by another program; its route is removed");
    // With no port and off set, PutIngressNow leaves the app out, and Listen later asks for a
    // fresh port instead of this one.
    e.port = 0;
    e.off = true;
    changed = true;
  }
  return changed;
}

bool Provider::Ready() {
  std::lock_guard lk(mu_);
  return ready_;
}

std::string Provider::AccountID() {
  std::lock_guard lk(mu_);
  return st_.account_id;
}

base::Status Provider::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Ok();
    // Set before Stop, so a Start still under way sees it and doesn't become ready. Closing done_
    // wakes the retry thread out of its wait.
    closed_ = true;
    done_.Close();
  }
  cfg_.run->Stop();
  std::lock_guard lk(mu_);
  holds_.clear();
  return base::Ok();
}

// ---- zones ----

base::Result<std::optional<Zone>> Provider::LookupZone(const base::Context& ctx, const std::string& host) {
  QV_ASSIGN(std::string zname, ZoneName(host));
  QV_ASSIGN(auto z, cfg_.client.ZoneByName(ctx, zname));
  // A zone that doesn't exist is an empty result, not an error; Zone may then create it.
  if (!z) return z;
  std::string account;
  {
    std::lock_guard lk(mu_);
    account = st_.account_id;
  }
  // The tunnel serves only names from its own account, so a zone elsewhere is refused here rather
  // than failing later. If either account is unknown the check is skipped.
  if (!z->account.id.empty() && !account.empty() && z->account.id != account) {
    return MakeAPIError(403, {zname + " is in another Cloudflare account than this computer's tunnel"});
  }
  return z;
}

base::Result<bool> Provider::HasZone(const base::Context& ctx, const std::string& host) {
  QV_ASSIGN(auto z, LookupZone(ctx, host));
  return z.has_value();
}

// Finds the zone of a host, adding it to the account when it isn't there, and reports whether it
// is active. This makes it a call with effects; HasZone only looks.
base::Result<ZoneInfo> Provider::Zone(const base::Context& ctx, const std::string& host) {
  QV_ASSIGN(std::string zname, ZoneName(host));
  std::string account;
  {
    std::lock_guard lk(mu_);
    account = st_.account_id;
  }
  if (account.empty()) return base::New("cloudflare: not set up");
  QV_ASSIGN(auto z, LookupZone(ctx, host));
  if (!z) {
    const std::string name = Norm(host);
    bool ledgered;
    {
      std::lock_guard lk(mu_);
      // A record made earlier under this name shows that the zone did exist, so the key has most
      // likely lost sight of it. Creating it again would be wrong, and the owner is told to widen
      // the key instead.
      ledgered = st_.records.count(name) != 0;
    }
    if (ledgered) {
      return MakeAPIError(403, {"this key can't see " + zname + ". In Cloudflare, edit the key and add " + zname +
                                " to its zones"});
    }
    if (ctx.Value<NoNewZone>() != nullptr) return CatErr("QV-DOMAIN-013", {{"domain", name}});
    auto made = cfg_.client.CreateZone(ctx, account, zname);
    if (!made) return Needs(made.error(), "add " + zname + " to Cloudflare", "Zone → Zone → Edit");
    z = std::move(*made);
  }
  ZoneInfo info{z->name, z->status == "active", z->name_servers, z->original_registrar};
  if (!info.active) {
    bool ask = false;
    {
      std::lock_guard lk(mu_);
      const auto now = std::chrono::steady_clock::now();
      auto it = checked_.find(z->id);
      // Cloudflare is asked to look at a pending zone again at most once in 300 seconds. The time
      // is noted before the call, so two callers at once don't both ask.
      if (it == checked_.end() || now - it->second >= 300s) {
        checked_[z->id] = now;
        ask = true;
      }
    }
    if (ask) (void)cfg_.client.ActivationCheck(ctx, z->id);
  }
  return info;
}

base::Result<std::vector<std::string>> Provider::AccountZones(const base::Context& ctx) {
  const std::string account = AccountID();
  if (account.empty()) return base::New("cloudflare: not set up");
  QV_ASSIGN(auto zones, cfg_.client.Zones(ctx, account));
  std::vector<std::string> out;
  for (const auto& z : zones) {
    if (z.account.id == account || z.account.id.empty()) out.push_back(Lower(z.name));
  }
  return out;
}

// ---- names ----

std::string Provider::TargetLocked() const { return st_.tunnel_id + "." + cfg_.tunnel_domain; }

// Gives another app that claims the name, if there is one. An app that is only off keeps its
// names. One being removed gives them up here, but the ledger below still holds a name until its
// DNS record is dealt with.
std::optional<std::string> Provider::OwnerLocked(const std::string& name, const std::string& project) {
  for (const auto& [app, e] : st_.projects) {
    if (app == project || e.gone) continue;
    if (std::find(e.hostnames.begin(), e.hostnames.end(), name) != e.hostnames.end()) return app;
  }
  auto it = st_.records.find(name);
  if (it != st_.records.end() && !it->second.project.empty() && it->second.project != project) {
    return it->second.project;
  }
  return std::nullopt;
}

bool Provider::Taken(const std::string& project, const std::string& name) {
  std::lock_guard lk(mu_);
  return OwnerLocked(Norm(name), project).has_value();
}

// True when the app is on, lists the name, and the ledger has its DNS record under that app.
// Expose uses it to decide whether a failed check may be overlooked.
bool Provider::RoutedLocked(const std::string& project, const std::string& name) {
  auto it = st_.projects.find(project);
  if (it == st_.projects.end() || it->second.off || it->second.gone) return false;
  const auto& hs = it->second.hostnames;
  if (std::find(hs.begin(), hs.end(), name) == hs.end()) return false;
  auto r = st_.records.find(name);
  return r != st_.records.end() && r->second.project == project;
}

bool Provider::Routed(const std::string& project, const std::string& name) {
  std::lock_guard lk(mu_);
  return RoutedLocked(project, Norm(name));
}

void Provider::SetRecheck(const std::string& project, const std::string& name, base::Err err) {
  std::lock_guard lk(mu_);
  // The zero byte keeps the pairs apart: without it, app a with name bc and app ab with name c
  // would share one key.
  const std::string key = project + '\0' + name;
  if (err) {
    rechecks_[key] = std::move(err);
  } else {
    rechecks_.erase(key);
  }
}

base::Err Provider::RecheckError(const std::string& project, const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = rechecks_.find(project + '\0' + Norm(name));
  return it == rechecks_.end() ? base::Err() : it->second;
}

// Goes through the names first, and only when they all pass takes the port, pushes the routes and
// waits. If the push or the wait fails the error is returned, but the app stays recorded with its
// port, and a failed push is tried again in the background.
base::Result<std::string> Provider::Expose(const base::Context& ctx, const std::string& project,
                                           const std::vector<std::string>& given) {
  if (given.empty()) return base::New("cloudflare: no hostname");
  if (!Ready()) return base::New("cloudflare: not set up");
  std::vector<std::string> names;
  for (const auto& n : given) names.push_back(Norm(n));
  std::vector<std::string> name_servers;  // of the first name's zone
  for (const auto& name : names) {
    std::optional<std::string> other;
    {
      std::lock_guard lk(mu_);
      other = OwnerLocked(name, project);
    }
    if (other) {
      return base::Err::Make<NameError>(name, CatErr("QV-DOMAIN-009", {{"domain", name}}));
    }
    SetRecheck(project, name, {});
    base::Err failure;
    auto z = Zone(ctx, name);
    if (z && name == names[0]) name_servers = z->name_servers;
    if (!z) {
      failure = z.error();
    } else if (z->active) {
      auto ok = EnsureRecord(ctx, project, name);
      if (!ok) failure = ok.error();
    } else {
      failure = NotActive(name, *z);
    }
    if (!failure) continue;
    bool routed;
    {
      std::lock_guard lk(mu_);
      routed = RoutedLocked(project, name);
    }
    // A name that already works survives a passing failure, such as Cloudflare being down, and the
    // error is kept for RecheckError. A clash is never overlooked, because then another record is
    // where the route should be.
    if (!routed || base::As<Clash>(failure) != nullptr) return base::Err::Make<NameError>(name, failure);
    Log("cloudflare: " + name + " keeps its route; its re-check failed: " + failure.Message());
    SetRecheck(project, name, failure);
  }
  if (ctx.Done()) return ctx.Error();
  QV_TRY(Listen(ctx, project, names));
  {
    auto pushed = PutIngressNow(ctx);
    if (!pushed) return pushed.error();
  }
  const std::string address = "https://" + names[0];
  auto waited = WaitOnline(ctx, address, name_servers);
  std::lock_guard lk(mu_);
  auto h = holds_.find(project);
  // The wait can take minutes, and Unexpose may have run in the meantime. The outcome is kept only
  // while the app is still live, so an app that was taken off gets no stale status.
  if (h != holds_.end() && h->second.live) {
    AppStatus s{static_cast<bool>(waited), address, nullptr};
    if (!waited) {
      if (const auto* c = base::As<errors::Error>(waited.error())) s.err = std::make_shared<errors::Error>(*c);
    }
    status_[project] = std::move(s);
  }
  if (!waited) return waited.error();
  return address;
}

// Makes the name's CNAME point at this tunnel. A record that already does is simply entered in the
// ledger; others in the way are deleted only when each of them was approved, and otherwise come
// back as a Clash.
base::Status Provider::EnsureRecord(const base::Context& ctx, const std::string& project, const std::string& name) {
  QV_ASSIGN(auto z, LookupZone(ctx, name));
  if (!z) return base::New("cloudflare: zone disappeared");
  std::string target;
  std::optional<Approval> approval;
  {
    std::lock_guard lk(mu_);
    target = TargetLocked();
    if (auto it = approved_.find(name); it != approved_.end()) approval = it->second;
  }
  const std::string dns_what = "change the DNS records of " + z->name;
  auto recs = cfg_.client.Records(ctx, z->id, name);
  if (!recs) return Needs(recs.error(), dns_what, kDNSPerm);
  std::vector<Record> in_way;
  for (const auto& r : *recs) {
    if (r.type == "CNAME" && Lower(r.content) == Lower(target)) {
      return Ledger(name, {z->id, r.id, project});
    }
    if (InWay(r)) in_way.push_back(r);
  }
  if (!in_way.empty()) {
    // All the records must be covered. If two were approved and a third has appeared since,
    // nothing is deleted and the owner is asked again with all three.
    const bool all_approved = approval && std::all_of(in_way.begin(), in_way.end(), [&](const Record& r) {
                                return approval->recs.count(RecKey(r)) != 0;
                              });
    if (all_approved) {
      for (const auto& r : in_way) QV_TRY(cfg_.client.DeleteRecord(ctx, z->id, r.id));
    } else {
      {
        std::lock_guard lk(mu_);
        std::vector<std::string> keys;
        for (const auto& r : in_way) keys.push_back(RecKey(r));
        // Remembers exactly which records the owner is about to be shown, since Approve agrees to
        // these and no others.
        clashed_[name] = std::move(keys);
        if (approval) {
          auto it = approved_.find(name);
          // The approval no longer fits and is withdrawn, but only if its number is the one read
          // above; a newer one given during the calls stays.
          if (it != approved_.end() && it->second.gen == approval->gen) approved_.erase(it);
        }
      }
      std::string value = in_way[0].content;
      for (size_t i = 1; i < in_way.size(); ++i) {
        // With contents x, y and z the text reads "x; also AAAA → y; CNAME → z": the type of the
        // first record is filled in separately.
        value += (i == 1 ? "; also " : "; ") + in_way[i].type + " → " + in_way[i].content;
      }
      errors::Error e = Cat("QV-DOMAIN-003", {{"domain", name}, {"type", in_way[0].type}, {"value", value}});
      const std::string label = DeadTunnelOf(ctx, in_way);
      if (!label.empty()) {
        e.sentence += " It points at tunnel " + label +
                      ", which isn't connected; to move every name from it here at once: `quorvane domain "
                      "approve --tunnel " +
                      label + "`.";
      }
      return base::Err::Make<Clash>(std::move(e), std::move(in_way));
    }
  }
  Record mine{"", "CNAME", name, target, true, kComment};
  auto made = cfg_.client.CreateRecord(ctx, z->id, mine);
  if (!made) return Needs(made.error(), dns_what, kDNSPerm);
  {
    std::lock_guard lk(mu_);
    // An approval is good for one use. Left in place, it could later let the same records be
    // deleted without a new question.
    if (approval) {
      auto it = approved_.find(name);
      if (it != approved_.end() && it->second.gen == approval->gen) approved_.erase(it);
    }
    clashed_.erase(name);
  }
  return Ledger(name, {z->id, made->id, project});
}

base::Status Provider::Ledger(const std::string& name, const RecordEntry& e) {
  std::lock_guard lk(mu_);
  auto it = st_.records.find(name);
  // The file is written only when the entry changed, so exposing an app again doesn't rewrite the
  // state for each name.
  if (it != st_.records.end() && it->second == e) return base::Ok();
  st_.records[name] = e;
  return SaveLocked();
}

// Agrees to delete the records that last clashed under this name. Without an earlier clash there
// is nothing to agree to and it returns false. Nothing is deleted here; that happens in the next
// EnsureRecord.
bool Provider::Approve(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = clashed_.find(Lower(name));
  if (it == clashed_.end() || it->second.empty()) return false;
  ++gen_;
  // The number from gen_ tells this approval from an older one for the same name, which
  // EnsureRecord compares before it erases.
  approved_[Lower(name)] = {std::set<std::string>(it->second.begin(), it->second.end()), gen_};
  return true;
}

base::Status Provider::Listen(const base::Context& ctx, const std::string& project,
                              const std::vector<std::string>& names) {
  std::lock_guard lk(mu_);
  if (closed_) return base::New("cloudflare: closed");
  if (ctx.Done()) return ctx.Error();
  if (holds_.count(project) == 0) {
    int recorded = 0;
    if (auto it = st_.projects.find(project); it != st_.projects.end()) recorded = it->second.port;
    base::Result<int> port = base::New("no recorded port");
    // The recorded port is tried first so that the route already at Cloudflare stays right. If
    // that fails, 0 asks for whichever port is free, and the push that follows carries the new
    // number.
    if (recorded != 0) port = cfg_.run->Hold(project, recorded);
    if (!port) port = cfg_.run->Hold(project, 0);
    if (!port) return port.error();
    holds_[project] = {*port, false};
  }
  holds_[project].live = true;
  cfg_.run->Serve(project, true);
  // The whole entry is replaced with off and gone cleared, so exposing an app again cancels a
  // removal that hasn't been pushed yet.
  st_.projects[project] = {names, holds_[project].port, false, false};
  return SaveLocked();
}

// Sends the complete list of routes, replacing what the tunnel had, and then gives up the ports
// that are no longer named. An app on port 45000 with two names gives two rules, followed by the
// 404 rule.
base::Status Provider::PutIngressNow(const base::Context& ctx) {
  // Held for the whole push so that pushes go out one after another and an older list can't
  // overwrite a newer one. It is taken before mu_, never while mu_ is held.
  std::lock_guard push(ingress_mu_);
  std::string account, tunnel;
  std::vector<IngressRule> rules;
  std::set<std::string> pushed;
  {
    std::lock_guard lk(mu_);
    account = st_.account_id;
    tunnel = st_.tunnel_id;
    for (const auto& [app, e] : st_.projects) {
      if (e.off || e.gone || e.port == 0) continue;
      pushed.insert(app);
      for (const auto& h : e.hostnames) rules.push_back({h, "http://127.0.0.1:" + std::to_string(e.port)});
    }
    if (!st_.dirty) {
      // Saved before the call, so if the process ends in the middle, the next Start pushes the
      // routes again.
      st_.dirty = true;
      (void)SaveLocked();
    }
  }
  if (tunnel.empty()) return base::Ok();
  // Cloudflare needs a last rule without a host name; it answers requests that match none of the
  // others.
  rules.push_back({"", "http_status:404"});
  auto put = cfg_.client.PutIngress(ctx, account, tunnel, rules);
  if (!put) {
    RetryLater();
    return Needs(put.error(), kTunnels, kTunnelPerm);
  }
  std::lock_guard lk(mu_);
  for (auto it = st_.projects.begin(); it != st_.projects.end();) {
    const std::string app = it->first;
    ProjectEntry& e = it->second;
    // A port is released only after a push without its app passed. Earlier, the tunnel would still
    // send visitors there, and another program might have taken it.
    if ((e.off || e.gone) && pushed.count(app) == 0) {
      auto h = holds_.find(app);
      // An app that was exposed again during the push is live once more, so it keeps its port.
      if (h != holds_.end() && !h->second.live) {
        cfg_.run->Release(app);
        holds_.erase(h);
      }
      if (e.gone) {
        it = st_.projects.erase(it);
        continue;
      }
    }
    ++it;
  }
  st_.dirty = false;
  return SaveLocked();
}

void Provider::RetryLater() {
  std::lock_guard lk(mu_);
  // The retry thread gets here too when its own push fails. retrying_ is still true then, so it
  // returns before the join below, which would have it wait for itself.
  if (retrying_ || closed_) return;
  retrying_ = true;
  // Joining under mu_ doesn't block for long: the old thread clears retrying_ under mu_ as its
  // last step, so it has no more locks to take.
  if (retry_thread_.joinable()) retry_thread_.join();
  retry_thread_ = std::thread([this] {
    for (;;) {
      // Waits first, since a push failed just now. The thread ends when the provider closes or
      // when another push has cleared dirty.
      if (done_.WaitFor(cfg_.retry_every)) break;
      {
        std::lock_guard lk(mu_);
        if (!st_.dirty || closed_) break;
      }
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
      (void)PutIngressNow(ctx);
    }
    std::lock_guard lk(mu_);
    retrying_ = false;
  });
}

frontdoor::Status Provider::Status(const std::string& project) {
  std::lock_guard lk(mu_);
  frontdoor::Status s;
  auto h = holds_.find(project);
  // Only a live hold counts. A port that is merely held after a restart, or kept until a push
  // passes, is offline.
  if (h == holds_.end() || !h->second.live) {
    s.state = std::string(frontdoor::kStateOffline);
    return s;
  }
  auto it = status_.find(project);
  // Live with no outcome yet means that Expose is still waiting for the address to answer.
  if (it == status_.end()) {
    s.state = std::string(frontdoor::kStateGoingOnline);
  } else if (it->second.online) {
    s.state = std::string(frontdoor::kStateOnline);
    s.address = it->second.addr;
  } else {
    s.state = "error";
    s.err = it->second.err;
  }
  return s;
}

std::vector<std::string> Provider::Hostnames(const std::string& project) {
  std::lock_guard lk(mu_);
  auto it = st_.projects.find(project);
  return it == st_.projects.end() ? std::vector<std::string>{} : it->second.hostnames;
}

// Stops serving at once but keeps the port, which PutIngressNow releases once the tunnel no longer
// names it. With gone set, that push also drops the app's entry.
void Provider::MarkOff(const std::string& project, bool gone) {
  std::lock_guard lk(mu_);
  if (auto h = holds_.find(project); h != holds_.end()) {
    h->second.live = false;
    cfg_.run->Serve(project, false);
  }
  status_.erase(project);
  if (auto it = st_.projects.find(project); it != st_.projects.end()) {
    it->second.off = true;
    if (gone) it->second.gone = true;
    st_.dirty = true;
    (void)SaveLocked();
  }
}

// Pushes only if there is something to push. A failure is just logged, because PutIngressNow has
// already set the retry going.
void Provider::Settle(const base::Context& ctx) {
  bool push;
  {
    std::lock_guard lk(mu_);
    push = !st_.tunnel_id.empty() && st_.dirty;
  }
  if (!push) return;
  auto r = PutIngressNow(ctx);
  if (!r) Log("cloudflare: the tunnel's routes couldn't be updated yet (" + r.error().Message() + "); retrying");
}

// Leaves the DNS records and the list of names in place, so exposing the app again finds its CNAME
// and needs no new record. A failed push doesn't make this fail.
base::Status Provider::Unexpose(const base::Context& ctx, const std::string& project) {
  MarkOff(project, false);
  Settle(ctx);
  return base::Ok();
}

base::Status Provider::Remove(const base::Context& ctx, const std::string& project) {
  MarkOff(project, true);
  Settle(ctx);
  // A copy, because DeleteOwned takes mu_ itself and erases from the ledger while this list is
  // being walked.
  std::vector<std::pair<std::string, RecordEntry>> mine;
  {
    std::lock_guard lk(mu_);
    for (const auto& [name, e] : st_.records) {
      if (e.project == project) mine.emplace_back(name, e);
    }
  }
  base::Err first;
  // One failure doesn't stop the rest; the first error is returned at the end. A record that
  // couldn't be deleted stays in the ledger, so its name still counts as this app's.
  for (const auto& [name, e] : mine) {
    auto r = DeleteOwned(ctx, name, e);
    if (r) continue;
    Log("cloudflare: a record of a removed app couldn't be deleted (" + r.error().Message() +
        "); it stays in the account");
    if (!first) first = r.error();
  }
  if (first) return first;
  return base::Ok();
}

// Takes one name off an app. With other names left the app stays up without it; if it was the only
// one, the whole app is marked gone. The routes are dealt with before the DNS record is deleted.
base::Status Provider::RemoveName(const base::Context& ctx, const std::string& project, const std::string& name) {
  bool removed_of_several = false, only = false, was_off = false;
  {
    std::lock_guard lk(mu_);
    auto it = st_.projects.find(project);
    if (it != st_.projects.end()) {
      auto& hs = it->second.hostnames;
      was_off = it->second.off;
      const bool listed = std::find(hs.begin(), hs.end(), name) != hs.end();
      const bool others = std::any_of(hs.begin(), hs.end(), [&](const std::string& h) { return h != name; });
      if (listed && others) {
        hs.erase(std::remove(hs.begin(), hs.end(), name), hs.end());
        st_.dirty = true;
        (void)SaveLocked();
        removed_of_several = true;
      } else if (listed) {
        only = true;
      }
    }
  }
  if (removed_of_several) {
    SetRecheck(project, name, {});
    // An app that is off has no rules in a push, so its names can change without one.
    if (!was_off) Settle(ctx);
  } else if (only) {
    MarkOff(project, true);
    if (!was_off) Settle(ctx);
  }
  std::optional<RecordEntry> entry;
  {
    std::lock_guard lk(mu_);
    auto it = st_.records.find(name);
    if (it != st_.records.end() && it->second.project == project) entry = it->second;
  }
  if (entry) return DeleteOwned(ctx, name, *entry);
  return base::Ok();
}

// Deletes the record only if it is still the one made here: the same id, still a CNAME, still
// pointing at this tunnel. One that the owner has changed is left alone, but it leaves the ledger
// all the same.
base::Status Provider::DeleteOwned(const base::Context& ctx, const std::string& name, const RecordEntry& e) {
  std::string target;
  {
    std::lock_guard lk(mu_);
    target = TargetLocked();
  }
  auto recs = cfg_.client.Records(ctx, e.zone_id, name);
  if (!recs) {
    const APIError* a = AsAPIError(recs.error());
    // A 404 means that the zone itself is gone, and the record with it, so only the ledger is left
    // to tidy. Other errors keep the entry for another try.
    if (a == nullptr || a->status != 404) return recs.error();
    recs = std::vector<Record>{};
  }
  for (const auto& r : *recs) {
    if (r.id != e.record_id || r.type != "CNAME" || Lower(r.content) != Lower(target)) continue;
    auto d = cfg_.client.DeleteRecord(ctx, e.zone_id, r.id);
    if (!d) {
      const APIError* a = AsAPIError(d.error());
      if (a == nullptr || a->status != 404) return d.error();
    }
  }
  std::lock_guard lk(mu_);
  auto it = st_.records.find(name);
  // Erased only if the entry is still the one passed in; a record made anew during the calls keeps
  // its own.
  if (it != st_.records.end() && it->second == e) {
    st_.records.erase(it);
    (void)SaveLocked();
  }
  return base::Ok();
}

bool Provider::Owns(const std::string& project, const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = st_.records.find(name);
  return it != st_.records.end() && it->second.project == project;
}

// ---- moving names from a dead tunnel ----

std::optional<std::string> Provider::TunnelOf(const Record& r) const {
  if (r.type != "CNAME") return std::nullopt;
  const std::string c = Norm(r.content), tail = "." + cfg_.tunnel_domain;
  // The content must be longer than the tail. With a tunnel domain of t.test, ab-12.t.test gives
  // ab-12, while .t.test alone gives nothing. The size check also keeps the subtraction from
  // wrapping round.
  if (c.size() <= tail.size() || c.compare(c.size() - tail.size(), tail.size(), tail) != 0) return std::nullopt;
  return c.substr(0, c.size() - tail.size());
}

base::Result<std::optional<Tunnel>> Provider::FindTunnel(const base::Context& ctx,
                                                         const std::vector<std::string>& refs) {
  const std::string account = AccountID();
  if (account.empty()) return base::New("cloudflare: not set up");
  // All references are tried as names before any is tried as an id, so a tunnel's name wins over
  // an id.
  for (const auto& ref : refs) {
    if (!TunnelRefOK(ref)) continue;
    auto t = cfg_.client.TunnelByName(ctx, account, ref);
    if (!t) return Needs(t.error(), kTunnels, kTunnelPerm);
    if (t->has_value()) return t;
  }
  for (const auto& ref : refs) {
    if (!TunnelRefOK(ref)) continue;
    auto t = cfg_.client.GetTunnel(ctx, account, Lower(ref));
    if (t) return std::optional<Tunnel>(std::move(*t));
    const APIError* a = AsAPIError(t.error());
    // Cloudflare answers this way when the text isn't the id of a tunnel here, so the next
    // reference gets its turn. Anything else is a real failure.
    if (a != nullptr && (a->status == 400 || a->status == 404)) continue;
    return Needs(t.error(), kTunnels, kTunnelPerm);
  }
  return std::optional<Tunnel>();
}

base::Result<std::vector<std::string>> Provider::Pointing(const base::Context& ctx, const std::string& name,
                                                          const std::string& tunnel) {
  QV_ASSIGN(auto z, LookupZone(ctx, name));
  if (!z) return std::vector<std::string>{};
  auto recs = cfg_.client.Records(ctx, z->id, name);
  if (!recs) return Needs(recs.error(), "change the DNS records of " + z->name, kDNSPerm);
  std::vector<std::string> keys;
  for (const auto& r : *recs) {
    auto t = TunnelOf(r);
    if (t && *t == tunnel) keys.push_back(RecKey(r));
  }
  // Sorted so that ApplyMove can compare two lists directly, whatever order Cloudflare gave the
  // records in.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Notes which names point at a dead tunnel and hands back an id for the list. ApplyMove takes that
// id, so the owner agrees to what was shown. This computer's own tunnel, or no matching names,
// gives an empty Move.
base::Result<Move> Provider::ListMove(const base::Context& ctx, const Tunnel& t, const std::string& label,
                                      const std::vector<std::string>& names) {
  if (t.Live()) return ErrTunnelLive;
  {
    std::lock_guard lk(mu_);
    if (Lower(t.id) == Lower(st_.tunnel_id)) return Move{};
  }
  std::map<std::string, std::vector<std::string>> recs;
  for (const auto& n : names) {
    const std::string name = Norm(n);
    QV_ASSIGN(auto keys, Pointing(ctx, name, Lower(t.id)));
    if (!keys.empty()) recs[name] = std::move(keys);
  }
  if (recs.empty()) return Move{};
  auto rnd = base::TryRandomBytes(16);
  if (!rnd) return rnd.error();
  static const char* hex = "0123456789abcdef";
  std::string id;
  // Each byte becomes two hex digits, so 0xa7 gives a7 and the 16 random bytes make an id of 32
  // characters.
  for (unsigned char c : *rnd) {
    id += hex[c >> 4];
    id += hex[c & 15];
  }
  Move m{id, {}};
  for (const auto& [name, _] : recs) m.names.push_back(name);
  std::lock_guard lk(mu_);
  ++gen_;
  moves_[id] = {Lower(t.id), label, std::move(recs), gen_};
  // At most 16 lists are kept. The one with the lowest seq goes first, and its id then gives
  // ErrNoMove.
  while (moves_.size() > 16) {
    auto oldest = std::min_element(moves_.begin(), moves_.end(),
                                   [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
    moves_.erase(oldest);
  }
  return m;
}

// Turns a list from ListMove into approvals for the wanted names. DNS isn't changed here: the old
// records are deleted when the names are exposed next.
Provider::Applied Provider::ApplyMove(const base::Context& ctx, const std::string& id,
                                      const std::vector<std::string>& names) {
  MoveEntry mv;
  std::string account;
  {
    std::lock_guard lk(mu_);
    auto it = moves_.find(id);
    if (it == moves_.end()) return {{}, "", ErrNoMove};
    mv = std::move(it->second);
    // Taken out before the checks, so an id works once even if the rest fails; the owner then
    // needs a new list.
    moves_.erase(it);
    account = st_.account_id;
  }
  auto t = cfg_.client.GetTunnel(ctx, account, mv.tunnel);
  if (t && t->Live()) return {{}, mv.label, ErrTunnelLive};
  if (!t) {
    const APIError* a = AsAPIError(t.error());
    // A 404 means that the tunnel has been deleted since, so it is certainly not live and the move
    // goes on.
    if (a == nullptr || a->status != 404) return {{}, mv.label, Needs(t.error(), kTunnels, kTunnelPerm)};
  }
  std::set<std::string> wanted;
  for (const auto& n : names) wanted.insert(Norm(n));
  Applied out{{}, mv.label, {}};
  for (const auto& [name, keys] : mv.recs) {
    if (wanted.count(name) == 0) continue;
    auto now = Pointing(ctx, name, mv.tunnel);
    if (!now) {
      // Names approved before the failure stay approved and are reported in moved along with the
      // error.
      out.err = now.error();
      return out;
    }
    // The records changed after the owner saw the list, so the name is passed over and is missing
    // from moved.
    if (*now != keys) continue;
    std::lock_guard lk(mu_);
    ++gen_;
    approved_[name] = {std::set<std::string>(keys.begin(), keys.end()), gen_};
    out.moved.push_back(name);
  }
  return out;
}

// Looks for a tunnel that nothing is connected to behind the clashing records, for the hint in
// EnsureRecord. Lookup errors are passed over, since the clash is reported with or without the
// hint.
std::string Provider::DeadTunnelOf(const base::Context& ctx, const std::vector<Record>& recs) {
  std::string account, mine;
  {
    std::lock_guard lk(mu_);
    account = st_.account_id;
    mine = Lower(st_.tunnel_id);
  }
  for (const auto& r : recs) {
    auto t = TunnelOf(r);
    if (!t || *t == mine || !TunnelRefOK(*t)) continue;
    auto got = cfg_.client.GetTunnel(ctx, account, *t);
    if (!got || got->Live()) continue;
    // The name reads better than the id, but it goes into a command the owner may copy, so one
    // with other characters gives way to the id.
    return TunnelRefOK(got->name) ? got->name : *t;
  }
  return "";
}

// ---- the reachability wait ----

base::Status Provider::WaitOnline(const base::Context& parent, const std::string& address,
                                  const std::vector<std::string>& name_servers) {
  auto [ctx, cancel] = base::Context::WithTimeout(parent, cfg_.wait_limit);
  Probe probe = cfg_.probe;
  if (!probe) {
    // Made once, so its turn among the servers runs across the probes.
    probe = [resolver = dns::NSResolver::For(name_servers)](const base::Context& c, const std::string& a) {
      return ProbeAt(c, a, resolver);
    };
  }
  const auto blocked = [&] { return cfg_.run->Blocked(); };
  auto pause = 2000ms;
  base::Err last;
  for (;;) {
    auto r = probe(ctx, address);
    if (r) return base::Ok();
    last = r.error();
    // Looked at only after a failed probe, so an address that answers counts as online whatever
    // the connector says. More waiting wouldn't help a blocked connector, so this ends the wait
    // early.
    if (blocked()) return CatErr("QV-FRONTDOOR-007", {});
    const bool went_on = cfg_.pause(ctx, pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 30000ms);
    if (!went_on || ctx.Done()) break;
  }
  // Asked once more, since the block may have shown itself during the last pause, and it explains
  // more than a timeout does.
  if (blocked()) return CatErr("QV-FRONTDOOR-007", {});
  std::string domain = address;
  if (domain.rfind("https://", 0) == 0) domain = domain.substr(8);
  return CatErr("QV-FRONTDOOR-009", {{"domain", domain}}, last.Message());
}

}  // namespace qv::cloudflare
