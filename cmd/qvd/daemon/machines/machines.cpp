/*
 * Pairs this computer with others, keeps the store of paired machines and answers the owner's
 * questions about them. OpenIdentity comes first, since OpenMachines hands the host id and signer
 * it sets to the verifier and the client. Code and Join keep the online address wanted through
 * HoldOnline while they run; after that an open code or a stored machine keeps it wanted, as
 * WantOnline reports. Join, Remove and Unpaired change the store and then have SyncOnline bring
 * the address into line with it. The mutex mu_ covers the count of holds and the cancel function
 * of the last code's wait.
 */
#include "cmd/qvd/daemon/machines/machines.h"

#include <re2/re2.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/updates/fleet_update.h"
#include "cmd/qvd/daemon/model/host.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/updates/peer_answers.h"
#include "cmd/qvd/daemon/updates/self_update.h"
#include "cmd/qvd/daemon/apps/views.h"
#include "core/api/identity.h"
#include "core/api/route_list.h"
#include "core/api/routes.h"
#include "core/api/events.h"
#include "core/api/server.h"

namespace qv::daemon {

using api::Json;
using base::Err;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr auto kCodeLife = 10min;
// How long a code or a join waits for the online address to come up before it gives up with
// QV-PAIR-003.
constexpr auto kHoldWait = 45s;
// Bounds the notice to a removed machine, so that an unreachable one delays the removal's answer
// by about 5 s at most.
constexpr auto kTellLimit = 5s;
// Bounds each card call, and with it the whole list, because the cards are fetched side by side.
constexpr auto kCardLimit = 3s;

// Names the way a call came in, for the audit, from the shape of its session: "" gives "socket",
// "remote:x" gives "online", "token:x" gives "token", and a session without either prefix gives
// "dashboard".
std::string ViaOf(const std::string& session) {
  if (session.empty()) return "socket";
  if (session.starts_with("remote:")) return "online";
  if (session.starts_with("token:")) return "token";
  return "dashboard";
}

Json TimeJSON(std::chrono::system_clock::time_point t) { return base::FormatRFC3339Seconds(t); }

// Runs an OpenSSL PEM writer into a memory BIO and returns the text. A failed allocation or write
// gives "", which Certificate takes as its error.
std::string PEMOf(int (*write)(BIO*, void*), void* what) {
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) return "";
  std::string out;
  if (write(b, what) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The data pointer belongs to the BIO, so the bytes are copied out before BIO_free.
    out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(b);
  return out;
}

}  // namespace

// ---- the body of a machine call ---------------------------------------------------

MachineBody::~MachineBody() {
  // The file is closed before the slot goes back, so the slot count never frees room that an open
  // file still takes. A body without a slot leaves the count alone.
  if (fd_ >= 0) ::close(fd_);
  if (slots_) slots_->fetch_sub(1);
}

// Resets both positions: off_ serves a body in memory, the descriptor's own offset a spooled one.
// A body that is to be read again needs this first, as Read only moves forward.
base::Status MachineBody::Rewind() {
  off_ = 0;
  if (fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) != 0) return base::SysErr("rewind the spooled body", errno);
  return base::Ok();
}

Result<size_t> MachineBody::Read(char* buf, size_t n) {
  if (fd_ < 0) {
    // Gives what is left, up to n bytes: with 10 bytes held and off_ at 8, a request for 4 copies
    // 2, and the next call returns 0, the sign of the end.
    size_t k = std::min(n, mem_.size() - off_);
    std::copy_n(mem_.data() + off_, k, buf);
    off_ += k;
    return k;
  }
  // A spooled body may give fewer bytes than asked; here too 0 means the end, so callers read on
  // until they see it.
  ssize_t got = ::read(fd_, buf, n);
  if (got < 0) return base::SysErr("read the spooled body", errno);
  return static_cast<size_t>(got);
}

// ---- the identity -----------------------------------------------------------------

class PairedMachines::IdentitySigner final : public pairing::Signer {
 public:
  // Keeps a reference, not a copy, so the identity in id_ must stay in place as long as the signer
  // is used. Members are destroyed in reverse order, which takes signer_ down before id_.
  explicit IdentitySigner(const identity::Identity& id) : id_(id) {}
  std::string Sign(std::string_view message) const override { return id_.Sign(message); }

 private:
  const identity::Identity& id_;
};

// The constructor and destructor are defined here because the header only declares FleetUpdates
// and IdentitySigner, and a unique_ptr needs the full type to destroy what it owns.
PairedMachines::PairedMachines() = default;
PairedMachines::~PairedMachines() = default;

// Loads the identity and derives the host id from its first public key, the same key HelloFor
// sends as sign_key. If loading fails nothing is set, and HostID, PublicKeys and Certificate go on
// returning errors.
base::Status PairedMachines::OpenIdentity(const std::string& dir) {
  QV_ASSIGN(identity::Identity id, identity::Load(dir));
  id_.emplace(std::move(id));
  host_id_ = pairing::HostID(id_->PublicKeys().first);
  // Made after the emplace, since the signer refers to the identity inside id_; emplacing a new
  // identity later would need a new signer too.
  signer_ = std::make_unique<IdentitySigner>(*id_);
  return base::Ok();
}

Result<std::string> PairedMachines::HostID() {
  if (host_id_.empty()) return base::New("qvd: the machine identity is not loaded");
  return host_id_;
}

Result<std::pair<std::string, std::string>> PairedMachines::PublicKeys() {
  if (!id_) return base::New("qvd: the machine identity is not loaded");
  return id_->PublicKeys();
}

Result<TLSCert> PairedMachines::Certificate(const std::string& name) {
  if (!id_) return base::New("qvd: the machine identity is not loaded");
  QV_ASSIGN(identity::ClientCertificate c, id_->TLSCertificate(name));
  TLSCert out;
  out.cert_pem = PEMOf([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, c.leaf.get());
  // The null cipher and passphrase write the private key as unencrypted PEM, so the returned
  // TLSCert has to be treated as a secret.
  out.key_pem = PEMOf(
      [](BIO* b, void* k) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      c.key.get());
  if (out.cert_pem.empty() || out.key_pem.empty()) return base::New("qvd: the device certificate can't be encoded");
  return out;
}

void PairedMachines::OpenMachines(const std::string& path) {
  const Uses& d = *u_;
  auto s = pairing::OpenStore(path);
  if (!s) {
    d.log.Logf("qvd: paired machines: {}; starting with none", s.error().Message());
    std::error_code ec;
    // A store that can't be read is moved aside, replacing an earlier ".damaged" file, so that the
    // second open starts on a free path. A failed rename is not reported here: it shows as the
    // second open failing.
    std::filesystem::rename(path, path + ".damaged", ec);
    s = pairing::OpenStore(path);
  }
  if (s) {
    store_ = std::move(*s);
  } else {
    // The damaged file could not be set aside either: the daemon runs on
    // with no paired machines, refusing to pair until it is mended, rather
    // than not starting at all.
    d.log.Logf("qvd: paired machines: {}; pairing is unavailable until it is mended", s.error().Message());
  }
  // From here on everything is built even without a store. The other methods therefore test store_
  // themselves and treat a null one as no machines.
  auto clock = d.now;
  codes_ = std::make_unique<pairing::Codes>(clock);
  verify_ = std::make_unique<pairing::Verifier>(host_id_, d.now(), clock);
  client_.self = host_id_;
  client_.signer = signer_.get();
  // Asked anew at each use rather than stored, because the online address can come up, change or
  // go while the client lives.
  client_.address = [this] { return OnlineAddress().first; };
  client_.now = clock;
  // The hook replaces the client's own way of connecting only when one is set.
  if (auto dial = d.hooks.machine_dial) {
    client_.dial = [dial](const base::Context& ctx, const std::string& hp) -> Result<pairing::Dialled> {
      QV_ASSIGN(auto got, dial(ctx, hp));
      return pairing::Dialled{got.first, got.second};
    };
  }
  // The fleet updater reaches the store, the client and the audit through these callbacks, which
  // capture this; it is owned by this object and so can't outlive them.
  fleet_ = std::make_unique<FleetUpdates>(FleetUpdates::Uses{
      .log = d.log,
      .cfg = d.cfg,
      .hooks = d.hooks,
      .self = d.updates,
      .paired = [this] { return store_ ? store_->List() : std::vector<pairing::Machine>{}; },
      .call = [this](const base::Context& ctx, const pairing::Machine& m, const std::string& method,
                     const std::string& target,
                     const std::string& body) { return client_.DoJSON(ctx, m, method, target, &body); },
      .sent =
          [this](const pairing::Machine& m, int status) {
            const std::string method(api::route::MachineUpdate.method), path(api::route::MachineUpdate.path);
            Audit("machine_sent", m.name, m.host_id, method, path, path, status, "machine", api::Cred{}, "");
          }});
}

// ---- small helpers ----------------------------------------------------------------

std::string PairedMachines::Name() const {
  return u_ ? u_->name() : std::string();
}

bool PairedMachines::PairingOff() const { return u_->host.Get().pairing_off; }

// Fills in who this computer is, but no proof: Join computes that over the finished hello. The
// identity must be loaded, as id_ is read unchecked.
pairing::Hello PairedMachines::HelloFor(const std::string& address) const {
  pairing::Hello h;
  h.v = 1;
  h.host_id = host_id_;
  h.name = Name();
  h.sign_key = pairing::EncodeSignKey(id_->PublicKeys().first);
  h.address = address;
  return h;
}

std::pair<std::string, std::optional<errors::Error>> PairedMachines::OnlineAddress() {
  if (!u_) return {"", std::nullopt};
  return u_->parts.OnlineAddress();
}

base::Status PairedMachines::SyncOnline(const base::Context& ctx) {
  return u_->parts.SyncOnline(ctx);
}

// Answers false until OpenMachines has made the codes and a store is open, even while a hold is
// counted. The lock is taken last and only for the count, since the store and the codes are not
// covered by mu_.
bool PairedMachines::WantOnline() {
  if (!store_ || !codes_) return false;
  if (store_->Len() > 0) return true;
  if (codes_->Expires()) return true;
  std::lock_guard l(mu_);
  return holding_ > 0;
}

// One counted reason to keep the online address up. Its destructor takes the count back, so each
// early return of Code and Join lets go of the address without further code.
struct PairedMachines::Hold {
  PairedMachines* m;
  base::Context ctx;
  ~Hold() {
    {
      // The lock covers the count alone. WantOnline takes the same mutex, so a sync that asks it
      // while this lock was held would deadlock.
      std::lock_guard l(m->mu_);
      --m->holding_;
    }
    // The caller may have gone by now, so its cancellation is dropped; otherwise the sync that may
    // close the address could be skipped.
    if (base::Status st = m->SyncOnline(base::Context::WithoutCancel(ctx)); !st)
      m->u_->log.Logf("qvd: online address: {}", st.error().Message());
  }
};

// Counts the hold first and syncs second, so that WantOnline already counts it when the address is
// brought up. On success the caller owns the hold and must keep it until its own work is done; on
// failure it is released here.
Result<std::string> PairedMachines::HoldOnline(const base::Context& ctx, std::unique_ptr<Hold>& hold) {
  {
    std::lock_guard l(mu_);
    ++holding_;
  }
  hold.reset(new Hold{this, ctx});
  if (base::Status st = SyncOnline(ctx); !st) {
    hold.reset();
    return Internal(u_->log, "bring this machine's online address up", st.error());
  }
  // Measured on the steady clock, so that setting the system time neither stretches nor cuts the
  // wait. The loop looks about every 100 ms and ends early on an address, an error or a cancelled
  // caller.
  const auto deadline = std::chrono::steady_clock::now() + kHoldWait;
  while (true) {
    auto [addr, err] = OnlineAddress();
    if (!addr.empty()) return addr;
    if (err) {
      hold.reset();
      std::string reason = err->sentence;
      // The reason is placed inside another sentence, so its closing full stop is dropped: "The
      // port is taken." becomes "The port is taken".
      if (reason.ends_with('.')) reason.pop_back();
      return Catalogued(CatalogErr("QV-PAIR-003", {{"reason", reason}}, err->id));
    }
    if (std::chrono::steady_clock::now() >= deadline || ctx.Done()) {
      hold.reset();
      return Catalogued(CatalogErr("QV-PAIR-003", {{"reason", "it is still being set up; try again in a minute"}}, ""));
    }
    (void)ctx.WaitFor(100ms);
  }
}

// Writes one audit line; without an API server the line is dropped. An empty result is recorded as
// "ok", and callers pass status 0 when no answer came or there was no call.
void PairedMachines::Audit(const std::string& action, const std::string& machine, const std::string& host_id,
                           const std::string& method, const std::string& route, const std::string& path, int status,
                           const std::string& via, const api::Cred& cred, const std::string& result) {
  api::Server* s = u_ ? u_->parts.API() : nullptr;
  if (!s) return;
  api::AuditLine l;
  l.time = u_->now();
  l.action = action;
  l.via = via;
  l.uid = cred.uid;
  l.machine = machine;
  l.host_id = host_id;
  l.method = method;
  l.route = route;
  l.status = status;
  l.result = result.empty() ? "ok" : result;
  if (route.starts_with("/v1/projects/{id}")) {
    std::string_view p = path;
    constexpr std::string_view kApps = "/v1/projects/";
    if (p.starts_with(kApps)) {
      // Takes the segment after the prefix: "/v1/projects/ab12/logs" gives "ab12". With no further
      // slash, find returns npos and the whole rest is taken.
      std::string id(p.substr(kApps.size(), p.substr(kApps.size()).find('/')));
      static const re2::RE2 ok(R"(^[A-Za-z0-9_-]{1,128}$)");
      // The path can come from a request, so only an id of 1 to 128 plain characters enters the
      // audit; otherwise the line is written without a project.
      if (re2::RE2::FullMatch(id, ok)) l.project = id;
    }
  }
  s->WriteAudit(l);
}

// ---- the card and the list --------------------------------------------------------

api::R<Json> PairedMachines::Card(const api::Ctx&) {
  const Uses& d = *u_;
  Json card = Json::object();
  card["host_id"] = host_id_;
  card["name"] = Name();
  card["version"] = d.updates.Running();
  if (UpdateState up = d.updates.Status(); !up.state.empty()) {
    card["update"] = up.state;
    if (up.error) card["update_error"] = errors::ToJSON(*up.error);
  }
  Json cap = d.parts.Capacity();
  // These four keys are always present, with 0 for one that Capacity leaves out, while the reserve
  // and budget figures below appear only when they say something.
  for (const char* k : {"free_addresses", "memory_free_mb", "disk_free_mb", "apps_fit"}) card[k] = cap.value(k, Json(0));
  if (cap.value("reserves_full", false)) card["reserves_full"] = true;
  if (int64_t v = cap.value("over_budget_mb", int64_t{0}); v != 0) card["over_budget_mb"] = v;
  if (int64_t v = cap.value("kept_free_mb", int64_t{0}); v != 0) card["kept_free_mb"] = v;
  Json apps = Json::array();
  for (const Project& p : d.apps.All()) {
    api::Project v = d.views.View(p);
    Json a = {{"id", v.id}, {"name", v.name}, {"state", v.state}};
    if (!v.address.empty()) a["address"] = v.address;
    // The app is looked up again because it may have been removed since the list was taken; it is
    // then still listed, but without its protection.
    if (auto still = d.apps.Get(p.id)) {
      api::Covers c = d.backups.Summary(*still).covers;
      a["protection"] = {{"mistake", c.mistake}, {"disk", c.disk}, {"machine", c.machine}, {"fire", c.fire}};
    }
    apps.push_back(std::move(a));
  }
  card["apps"] = std::move(apps);
  card["dashboard"] = d.parts.ApproveBase();
  card["pairing"] = !PairingOff();
  return card;
}

Json PairedMachines::MachineView(const pairing::Machine& m) const {
  Json v = {{"name", m.name},         {"host_id", m.host_id},        {"address", m.address},
            {"elsewhere", m.elsewhere}, {"paired", TimeJSON(m.paired)}};
  // The zero time stands for a machine not seen yet, and the field is then left out.
  if (m.last_seen != std::chrono::system_clock::time_point{}) v["last_seen"] = TimeJSON(m.last_seen);
  // A view alone calls no one, so it says unreachable; List overwrites this after it has tried the
  // machine.
  v["reachable"] = false;
  return v;
}

// Returns the machine's card, or the error to show in its place, and sets reachable only for a
// usable card. The call is audited either way, with status 0 when there was no answer.
Json PairedMachines::FetchCard(const base::Context& ctx, const pairing::Machine& m, bool* reachable) {
  *reachable = false;
  auto [cctx, cancel] = base::Context::WithTimeout(ctx, kCardLimit);
  const std::string method(api::route::MachineCard.method), path(api::route::MachineCard.path);
  auto got = client_.DoJSON(cctx, m, method, path);
  cancel();
  Audit("machine_sent", m.name, m.host_id, method, path, path, got ? got->first : 0, "machine", api::Cred{}, "");
  if (!got) return errors::ToJSON(PeerError(m.name, got.error()));
  if (got->first == 200) {
    auto card = base::json::ParseLenient(got->second);
    // A 200 is not enough: the card must carry the host id stored for this machine, so a different
    // computer answering at its address is shown as an error.
    if (card && card->is_object() && card->value("host_id", std::string()) == m.host_id) {
      *reachable = true;
      return *card;
    }
    return errors::ToJSON(
        CatalogErr("QV-PAIR-004", {{"name", m.name}, {"reason", "it answered something unexpected"}}, ""));
  }
  return errors::ToJSON(PeerAnswer(m.name, got->first, got->second));
}

// Fetches the cards in parallel, one thread for each machine, so five unreachable machines cost
// about 3 s together and not 15.
api::R<Json> PairedMachines::List(const api::Ctx& ctx) {
  QV_ASSIGN(Json self, Card(ctx));
  std::vector<pairing::Machine> list = store_ ? store_->List() : std::vector<pairing::Machine>{};
  std::vector<Json> entries(list.size());
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < list.size(); ++i) {
    entries[i] = MachineView(list[i]);
    // Each thread writes only its own entry, and neither vector changes size while threads run, so
    // no lock is needed. The index is captured by value because the loop goes on changing it.
    tasks.emplace_back([&, i] {
      bool ok = false;
      Json got = FetchCard(ctx, list[i], &ok);
      entries[i]["reachable"] = ok;
      entries[i][ok ? "card" : "error"] = std::move(got);
    });
  }
  // The threads refer to locals of this call, so all of them must end before the entries are moved
  // out.
  for (auto& t : tasks) t.join();
  Json machines = Json::array();
  for (auto& e : entries) machines.push_back(std::move(e));
  return Json{{"this", std::move(self)}, {"machines", std::move(machines)}, {"stored", StoredFor(ctx)}};
}

// ---- the fleet update -------------------------------------------------------------

api::R<Json> PairedMachines::UpdateAll(const api::Ctx& ctx) {
  // The fleet updater is made at the end of OpenMachines; a call before that gets an internal
  // error.
  if (!fleet_) return Internal(u_->log, "update", base::New("qvd: the paired machines are not open"));
  return ToJSON(fleet_->UpdateAll(ctx));
}

api::R<Json> PairedMachines::MachineUpdate(const api::Ctx& ctx, const std::string& from, const std::string& version) {
  if (!fleet_) return Internal(u_->log, "update", base::New("qvd: the paired machines are not open"));
  QV_ASSIGN(UpdateState s, fleet_->MachineUpdateFrom(ctx, from, version));
  return ToJSON(s);
}

// ---- pairing and unpairing --------------------------------------------------------

api::R<Json> PairedMachines::Code(const api::Ctx& ctx, const api::Cred& cred) {
  if (PairingOff()) return Catalogued(CatalogErr("QV-MACHINE-025", {}, ""));
  std::unique_ptr<Hold> hold;
  QV_ASSIGN(std::string address, HoldOnline(ctx, hold));
  // The code is opened while the hold still lives. When the hold ends at return, the open code has
  // taken over as the reason WantOnline gives for keeping the address.
  auto opened = codes_->Open(std::any(cred), address);
  if (!opened) return Internal(u_->log, "make a pairing code", opened.error());
  // Derived from the daemon's context, not the request's, because the wait for the code's expiry
  // goes on long after this call has answered.
  auto [cctx, cancel] = base::Context::WithCancel(u_->ctx);
  {
    std::lock_guard l(mu_);
    // A newer code makes the earlier one's wait pointless, so that wait is cancelled before its
    // cancel function is replaced.
    if (code_stop_) code_stop_();
    code_stop_ = cancel;
  }
  const auto expires = opened->expires;
  u_->go([this, cctx = cctx, expires](const base::Context&) {
    // Looks again one second after the expiry, when the code should no longer count in WantOnline:
    // a code expiring at 12:10:00 leads to a sync at 12:10:01. A cancelled wait returns without
    // syncing.
    const auto wait = expires + 1s - u_->now();
    if (wait > 0s && cctx.WaitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(wait))) return;
    if (cctx.Done()) return;
    if (base::Status st = SyncOnline(cctx); !st) u_->log.Logf("qvd: online address: {}", st.error().Message());
  });
  u_->log.Logf("qvd: pairing code made, expires {}", base::FormatRFC3339Seconds(expires));
  const std::string shown = pairing::ShowCode(opened->code);
  return Json{{"code", shown},
              {"address", address},
              {"expires", TimeJSON(expires)},
              {"line", "quorvane machines join " + address + " " + shown}};
}

api::St PairedMachines::SetPairing(const api::Ctx&, bool on) {
  // Pairing can't be turned off while machines are still paired; they have to be removed first.
  if (!on && store_ && store_->Len() > 0) return Catalogued(CatalogErr("QV-MACHINE-026", {}, ""));
  // The stored flag is the reverse of the argument: with on true and pairing_off false, both sides
  // are false, nothing changes and nothing is written.
  if (u_->host.Get().pairing_off == !on) return base::Ok();
  if (base::Status st = u_->host.Update([&](HostState& h) { h.pairing_off = !on; }); !st)
    return Internal(u_->log, "change the pairing setting", st.error());
  u_->log.Logf("qvd: pairing with other machines turned {}", on ? "on" : "off");
  return base::Ok();
}

// Checks all it can locally before bringing the address up, then exchanges proofs with the other
// machine and stores it only once its answer has passed. The hold lasts to the return, by which
// time the stored machine keeps the address wanted.
api::R<Json> PairedMachines::Join(const api::Ctx& ctx, const Json& req, const api::Cred& cred) {
  if (PairingOff()) return Catalogued(CatalogErr("QV-MACHINE-025", {}, ""));
  const std::string typed = req.value("address", std::string());
  auto target = pairing::CheckAddress(typed);
  if (!target) return Catalogued(CatalogErr("QV-PAIR-008", {{"address", Printable(typed, 120)}}, ""));
  auto code = pairing::NormalizeCode(req.value("code", std::string()));
  if (!code) return Catalogued(CatalogErr("QV-PAIR-009", {}, ""));
  if (!store_) return Internal(u_->log, "save the paired machine", base::New("qvd: no paired-machine store"));
  std::unique_ptr<Hold> hold;
  QV_ASSIGN(std::string own, HoldOnline(ctx, hold));
  if (*target == own) return Catalogued(CatalogErr("QV-PAIR-010", {}, ""));
  const std::string host = target->substr(std::string_view("https://").size());
  const std::string key = pairing::CodeKey(*code, *target);
  pairing::Hello hello = HelloFor(own);
  // Computed last, as the proof is made from the hello itself; a field changed after this would no
  // longer match it.
  hello.proof = pairing::RequestProof(key, hello);
  auto answer = client_.Pair(ctx, *target, hello);
  if (!answer) {
    Audit("pair_refused", host, "", "POST", "/v1/pair", "/v1/pair", 0, "socket", cred, "sent");
    return Catalogued(PeerError(host, answer.error()));
  }
  // The answer must be well formed, name the address that was asked for and come from a host id
  // other than this one. Its proof is computed with the code's key and this request's own proof,
  // so neither a machine without the code nor an answer to another request passes.
  const bool bad = !answer->Check() || answer->address != *target || answer->host_id == host_id_ ||
                   !pairing::ProofOK(answer->proof, pairing::AnswerProof(key, *answer, hello.proof));
  if (bad) {
    u_->log.Logf("qvd: pairing with {}: its answer didn't check out", host);
    return Catalogued(CatalogErr("QV-PAIR-012", {{"name", host}}, ""));
  }
  pairing::Machine m;
  m.name = answer->name;
  m.host_id = answer->host_id;
  m.sign_key = answer->sign_key;
  m.address = *target;
  // Cut to whole seconds, the precision TimeJSON shows.
  m.paired = std::chrono::floor<std::chrono::seconds>(u_->now());
  m.uid = cred.uid;
  m.gid = cred.gid;
  if (base::Status st = store_->Put(m); !st) {
    // The other machine has already accepted the pairing, so it is told that this computer does
    // not keep it; otherwise only one side would count as paired.
    if (base::Is(st.error(), pairing::ErrNameTaken)) {
      (void)TellUnpaired(ctx, m);
      return Catalogued(CatalogErr("QV-PAIR-006", {{"name", m.name}}, ""));
    }
    return Internal(u_->log, "save the paired machine", st.error());
  }
  u_->log.Logf("qvd: paired with machine {}", m.name);
  Audit("machine_paired", m.name, m.host_id, "", "", "", 0, "socket", cred, "");
  return MachineView(m);
}

// Tells a machine, as far as it can be reached, that this computer dropped it. The caller's
// cancellation is ignored in favour of the 5 s limit, and a failure is only logged and returned as
// false.
bool PairedMachines::TellUnpaired(const base::Context& ctx, const pairing::Machine& m) {
  auto [tctx, cancel] = base::Context::WithTimeout(base::Context::WithoutCancel(ctx), kTellLimit);
  const std::string method(api::route::Unpaired.method), path(api::route::Unpaired.path);
  auto got = client_.DoJSON(tctx, m, method, path);
  cancel();
  Audit("machine_sent", m.name, m.host_id, method, path, path, got ? got->first : 0, "machine", api::Cred{}, "");
  if (!got) {
    u_->log.Logf("qvd: telling machine {} it was removed: {}", m.name, got.error().Message());
    return false;
  }
  return got->first < 300;
}

api::R<Json> PairedMachines::Remove(const api::Ctx& ctx, const std::string& name) {
  auto m = store_ ? store_->Get(name) : std::nullopt;
  if (!m) return Catalogued(CatalogErr("QV-PAIR-007", {{"name", name}}, ""));
  // The local removal comes first and stands whether or not the other machine can be told. The
  // copy in m still has the address and key that TellUnpaired needs.
  if (auto r = store_->Remove(m->host_id); !r) return Internal(u_->log, "remove the machine", r.error());
  u_->backups.RemoveMachinePlace(m->host_id);
  u_->log.Logf("qvd: removed machine {}", name);
  api::PeerInfo p = api::PeerFrom(ctx);
  Audit("machine_removed", m->name, m->host_id, "", "", "", 0, ViaOf(p.session), p.cred, "");
  const bool told = TellUnpaired(ctx, *m);
  // Runs after the notice, since it may close the online address when this was the last machine,
  // and client_ looks that address up for its calls.
  if (base::Status st = SyncOnline(base::Context::WithoutCancel(ctx)); !st)
    u_->log.Logf("qvd: online address: {}", st.error().Message());
  return Json{{"name", name}, {"told", told}};
}

// The receiving side of TellUnpaired. It removes the machine here but sends no notice back, so two
// machines don't go on telling each other.
api::St PairedMachines::Unpaired(const api::Ctx&, const std::string& name) {
  auto m = store_ ? store_->Get(name) : std::nullopt;
  if (!m) return api::ErrNotFound;
  if (auto r = store_->Remove(m->host_id); !r) return Internal(u_->log, "remove the machine", r.error());
  u_->backups.RemoveMachinePlace(m->host_id);
  u_->log.Logf("qvd: machine {} removed this one; removed it here too", name);
  // No local user made this call, so the audit line carries the uid saved when the machine was
  // paired.
  api::Cred c;
  c.uid = static_cast<uint32_t>(m->uid);
  c.gid = static_cast<uint32_t>(m->gid);
  Audit("machine_removed", m->name, m->host_id, "", "", "", 0, "machine", c, "");
  // Done as a task of its own: the call comes in over the online address, which the sync may
  // close, and its answer should not wait for that.
  u_->go([this](const base::Context& ctx) {
    if (base::Status st = SyncOnline(ctx); !st) u_->log.Logf("qvd: online address: {}", st.error().Message());
  });
  return base::Ok();
}

api::R<Json> PairedMachines::SetElsewhere(const api::Ctx&, const std::string& name, bool elsewhere) {
  auto m = store_ ? store_->Get(name) : std::nullopt;
  if (!m) return Catalogued(CatalogErr("QV-PAIR-007", {{"name", name}}, ""));
  auto r = store_->Update(m->host_id, [&](pairing::Machine& x) { x.elsewhere = elsewhere; });
  if (!r) return Internal(u_->log, "change the machine", r.error());
  // A machine's setting can alter the protection of any app, so an event goes out for each of them
  // to have its protection looked at again.
  for (const Project& p : u_->apps.All()) {
    api::Event e;
    e.type = "progress";
    e.project = p.id;
    e.step = "protection";
    u_->events.Emit(std::move(e));
  }
  // Update changed the stored record, while m is a copy taken earlier; without this line the
  // answer would show the old value.
  m->elsewhere = elsewhere;
  return MachineView(*m);
}

}  // namespace qv::daemon
