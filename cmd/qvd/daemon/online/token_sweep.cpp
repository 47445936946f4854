// The one-time token sweep of the 1.0.13 update (token_sweep.h).

#include "cmd/qvd/daemon/online/token_sweep.h"

#include <pwd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "core/api/grants.h"
#include "core/api/server.h"
#include "core/errors/errors.h"
#include "qvd/keys/keys.h"
#include "qvd/tokens/tokens.h"

namespace qv::daemon {

// Encoding and decoding share this one list of fields, so a renamed key also changes what is read
// back from records already on disk.
template <class V>
void Fields(V& v, SweepItem& it) {
  v.Field("name", it.name).Field("kind", it.kind).Field("scope", it.scope).Field("uid", it.uid);
}
void DecodeFields(base::json::Decoder& d, SweepItem& it) { base::json::ReadFields(d, it); }

template <class V>
void Fields(V& v, SweepRecord& r) {
  constexpr base::json::Opt kOmit = base::json::kOmitEmpty;
  // An empty items list is written as null rather than left out, while the kOmit fields vanish
  // when empty. A record with only a note therefore holds just to, items and note.
  v.Field("to", r.to)
      .Field("items", r.items, base::json::kNullEmpty)
      .Field("note", r.note, kOmit)
      .Field("dismissed", r.dismissed, kOmit)
      .Field("mailed", r.mailed, kOmit)
      .Field("mail_skipped", r.mail_skipped, kOmit)
      .Field("mail_failed", r.mail_failed, kOmit)
      .Field("spared", r.spared, kOmit);
}
void DecodeFields(base::json::Decoder& d, SweepRecord& r) { base::json::ReadFields(d, r); }

namespace {

constexpr std::string_view kHost = "host";
constexpr std::string_view kMachine = "machine";

// Gives an empty string for a negative uid, a failed lookup or an unknown user, which UserWords
// turns into "uid N".
std::string SystemUserName(int64_t uid) {
  if (uid < 0) return "";
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr)
    return "";
  // pw_name points into buf, so the name must be copied into the returned string before buf goes
  // away.
  return found->pw_name;
}

// Shared by the status line and the mail's subject and first line, so a change of wording shows in
// all of them.
std::string Summary(const SweepRecord& r) {
  return std::to_string(r.items.size()) + " tokens/connected apps were revoked at upgrade to " + r.to;
}

// At most 200 code points: the first 199 and an ellipsis.
std::string CutSubject(const std::string& subject) {
  size_t n = 0, cut = 0;
  for (std::string_view s = subject; !s.empty(); ++n) {
    // Remembers the byte offset at which 199 code points have passed. Counting goes on to the end,
    // because only the full count tells whether a cut is needed: 200 code points stay whole, while
    // 201 become 199 and the ellipsis.
    if (n == 199) cut = subject.size() - s.size();
    base::Rune r = base::DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  if (n <= 200) return subject;
  return subject.substr(0, cut) + "\u2026";
}

}  // namespace

std::string EncodeSweep(const SweepRecord& r) { return base::json::MarshalIndent(base::json::Encode(r)) + "\n"; }

// Anything that isn't master, codev or oauth reads as a Server token; that is how "machine" gets
// its words.
std::string SweepKind(const std::string& kind) {
  if (kind == api::kKindMaster) return "full-control token";
  if (kind == api::kKindCodev) return "co-developer token";
  if (kind == "oauth") return "connected app";
  return "Server token";
}

// A full-control token is recorded with an empty scope, so its kind decides the words and the
// scope field isn't read.
std::string SweepScope(const SweepItem& it) {
  if (it.kind == api::kKindMaster) return "full control";
  return "scope " + it.scope;
}

// An empty function falls back to the system's user database. With a login "builder", uid 2001
// reads "builder (uid 2001)"; without one it reads "uid 2001".
std::string UserWords(int64_t uid, const UserNameFunc& name) {
  std::string login = name ? name(uid) : SystemUserName(uid);
  if (login.empty()) return "uid " + std::to_string(uid);
  return login + " (uid " + std::to_string(uid) + ")";
}

std::string SweepLine(const SweepItem& it, const UserNameFunc& name) {
  return "Revoked the " + SweepKind(it.kind) + " " + base::Quote(it.name) + " (" + SweepScope(it) + "), made by " +
         UserWords(it.uid, name) +
         ", who isn't this server's admin. Make again what you want with `quorvane tokens create`.";
}

// Fills in the defaults after u_ is set, so the rest of the class calls now, user_name and revoke
// without checking them. The other functions may stay empty and are checked where they are used.
// The default revoke keeps the plain token store pointer, so the store must outlive the sweeper.
TokenSweeper::TokenSweeper(Uses u) : u_(std::move(u)) {
  if (!u_.now) u_.now = [] { return std::chrono::system_clock::now(); };
  if (!u_.user_name) u_.user_name = SystemUserName;
  if (!u_.revoke) u_.revoke = [t = u_.tokens](const std::string& name) { return t->RevokeToken(name); };
}

// Takes no lock, and neither does Save: the sweep, the API operations, the status line and the
// mail call them with sweep_mu_ held. Locking here as well would deadlock, since std::mutex isn't
// recursive.
base::Result<SweepRecord> TokenSweeper::Load() const {
  const std::string path = u_.data_root + "/" + std::string(kSweepJSON);
  auto text = base::ReadFile(path, 1 << 20);
  if (!text) {
    // Only a missing file counts as "nothing recorded yet". Any other read error goes to the
    // caller, so an unreadable record isn't taken for an empty one.
    if (base::ErrnoOf(text.error()) == ENOENT) return SweepRecord{};
    return text.error();
  }
  SweepRecord r;
  QV_TRY(base::json::Unmarshal(*text, r, base::json::Mode::kLenient));
  return r;
}

std::vector<std::string> TokenSweeper::Lines(const SweepRecord& r) const {
  std::vector<std::string> out;
  if (!r.note.empty()) out.push_back(r.note);
  for (const auto& it : r.items) out.push_back(SweepLine(it, u_.user_name));
  return out;
}

base::Status TokenSweeper::Save(const SweepRecord& r) const {
  // The JSON goes first because it is the file Load reads. The text copy is built anew from the
  // same record at each save, and a failure there is returned although the JSON is already in
  // place.
  QV_TRY(base::WriteFileAtomic(u_.data_root + "/" + std::string(kSweepJSON), EncodeSweep(r), 0600));
  std::string text;
  for (const auto& l : Lines(r)) text += l + "\n";
  return base::WriteFileAtomic(u_.data_root + "/" + std::string(kSweepText), text, 0600);
}

std::vector<std::string> TokenSweeper::Sweep() {
  const std::string to(kSweepVersion);
  const std::string check = "qvd: " + to + " token check: ";
  std::lock_guard lk(sweep_mu_);
  auto host = u_.secrets->Values(kHost, keys::kPrivate);
  if (!host) {
    u_.log.Log(check + host.error().Message());
    return {};
  }
  // The marker holds the version, not just a flag, so a value from another version doesn't stop
  // this sweep.
  if (auto it = host->find(std::string(kSweepMarker)); it != host->end() && it->second == to) return {};

  // Installed as root: there is no admin to spare, so nothing is revoked
  // and the next start, with an admin recorded, sweeps.
  if (u_.admin_uid < 1) {
    // This path returns without calling Mark, which is what lets the next start try again.
    SweepRecord r;
    r.to = to;
    r.note = "No admin user is recorded on this server (it was installed as root), so the " + to +
             " update revoked no access tokens. Run the install with sudo from your own account to make you its "
             "admin; the next start then checks them.";
    u_.log.Log("qvd: " + to + " update: " + r.note);
    if (base::Status st = Save(r); !st) u_.log.Log(check + st.error().Message());
    return {r.note};
  }

  auto loaded = Load();
  // A record that can't be read ends the sweep before anything is revoked. The marker stays unset,
  // so the next start comes here again.
  if (!loaded) {
    u_.log.Log(check + "its record: " + loaded.error().Message());
    return {};
  }
  SweepRecord rec = std::move(*loaded);
  // A missing file loads with an empty version and lands here too. A record of this version is
  // kept and added to, which is how a sweep that was cut short goes on.
  if (rec.to != to) {
    rec = SweepRecord{};
    rec.to = to;
  }
  // Kept for the save below: a note left by a start without an admin has to leave the files even
  // when there is nothing to revoke.
  const bool had_note = !rec.note.empty();
  rec.note.clear();
  // The spared uids are fixed by the first sweep that has an admin and are stored with the record.
  // If admin 1000 and former admin 1001 are recorded and a retry runs under admin 1002, 1000 and
  // 1001 are still spared.
  if (rec.spared.empty()) {
    rec.spared.push_back(u_.admin_uid);
    if (u_.prev_admin_uid > 0 && u_.prev_admin_uid != u_.admin_uid) rec.spared.push_back(u_.prev_admin_uid);
  }

  // True for a uid whose tokens go. Root, the present and former admin, and the uids in the record
  // are spared.
  auto swept = [&](int64_t uid) {
    if (uid == 0 || uid == u_.admin_uid || (u_.prev_admin_uid > 0 && uid == u_.prev_admin_uid)) return false;
    return std::find(rec.spared.begin(), rec.spared.end(), uid) == rec.spared.end();
  };
  std::vector<SweepItem> candidates;
  // The callback only copies what is to go; the revocations come after Inspect has returned.
  base::Status inspected = u_.tokens->Inspect(
      [&](const std::vector<tokens::Record>& list, const std::vector<tokens::GrantRec>& grants) {
        for (const auto& t : list) {
          // App tokens reach only their apps and stay.
          if (t.kind != api::kKindMaster && t.kind != kMachine && t.kind != api::kKindCodev) continue;
          if (swept(t.uid)) candidates.push_back({t.name, t.kind, t.scope, t.uid});
        }
        // A connected app consented under a token goes with its token.
        for (const auto& g : grants)
          if (g.parent.empty() && swept(g.uid)) candidates.push_back({g.name, "oauth", g.scope, g.uid});
      });
  if (!inspected) {
    u_.log.Log(check + inspected.error().Message());
    return {};
  }

  for (const auto& c : candidates) {
    // Compared by name and kind, as a token and a connected app are separate items. On a retry,
    // what the earlier start recorded but didn't revoke is found again and must not be listed
    // twice.
    bool known = std::any_of(rec.items.begin(), rec.items.end(),
                             [&](const SweepItem& it) { return it.name == c.name && it.kind == c.kind; });
    if (!known) rec.items.push_back(c);
  }
  // Recorded before anything goes, so a start cut short still tells what
  // it revoked.
  if (!rec.items.empty() || had_note) {
    if (base::Status st = Save(rec); !st) {
      u_.log.Log(check + st.error().Message());
      return {};
    }
  }

  for (const auto& c : candidates) {
    base::Status st = u_.revoke(c.name);
    // One already gone with its maker earlier in this sweep is no failure.
    if (!st && !base::Is(st.error(), api::ErrNotFound)) {
      // Stops at the first real failure and leaves the marker unset. The returned lines come from
      // the record, so they also hold items of an earlier start.
      u_.log.Logf("{}revoke {}: {}; the next start tries again", check, base::Quote(c.name), st.error().Message());
      return Lines(rec);
    }
    u_.log.Log("qvd: " + to + " update: " + SweepLine(c, u_.user_name));
  }
  // Reached only when each candidate is revoked or was already gone, or when there was none.
  Mark();
  return Lines(rec);
}

void TokenSweeper::Mark() {
  // A failure is only logged: the sweep's result stands, and without the marker the next start
  // checks again.
  if (base::Status st = u_.secrets->Set(kHost, kSweepMarker, keys::kPrivate, kSweepVersion); !st)
    u_.log.Log("qvd: " + std::string(kSweepVersion) + " token check: " + st.error().Message());
}

api::R<api::Json> TokenSweeper::RevokedAtUpdate(const api::Ctx&) {
  std::lock_guard lk(sweep_mu_);
  auto rec = Load();
  if (!rec) return Internal(u_.log, "read what the update revoked", rec.error());
  // Starts as an array so that an empty record answers [] and not null.
  api::Json items = api::Json::array();
  for (const auto& it : rec->items) {
    items.push_back(api::Json{{"name", it.name},
                              {"what", SweepKind(it.kind)},
                              {"scope", SweepScope(it)},
                              {"minter", UserWords(it.uid, u_.user_name)}});
  }
  api::Json out = api::Json::object();
  out["to"] = rec->to;
  out["items"] = std::move(items);
  out["dismissed"] = rec->dismissed;
  return out;
}

api::St TokenSweeper::DismissRevoked(const api::Ctx&) {
  constexpr std::string_view kAction = "dismiss what the update revoked";
  std::lock_guard lk(sweep_mu_);
  auto rec = Load();
  if (!rec) return Internal(u_.log, kAction, rec.error());
  // With nothing listed, or the notice already dismissed, it succeeds without writing, so the call
  // can be repeated.
  if (rec->items.empty() || rec->dismissed) return base::Ok();
  rec->dismissed = true;
  if (base::Status st = Save(*rec); !st) return Internal(u_.log, kAction, st.error());
  return base::Ok();
}

std::string TokenSweeper::RevokedLine() {
  std::lock_guard lk(sweep_mu_);
  auto rec = Load();
  // An unreadable record gives no status line; RevokedAtUpdate is where that error is reported.
  if (!rec || rec->items.empty() || rec->dismissed) return "";
  return Summary(*rec) + ": `quorvane tokens revoked` lists them";
}

void TokenSweeper::Mail(const base::Context& ctx) {
  SweepRecord rec;
  {
    std::lock_guard lk(sweep_mu_);
    auto loaded = Load();
    if (!loaded) return;
    rec = std::move(*loaded);
  }
  // Due only while there are items and no mail was sent or skipped. A recorded failure doesn't
  // stop it, so the next tick tries again. Dismissing the notice doesn't hold the mail back
  // either.
  if (rec.items.empty() || rec.mailed != std::chrono::system_clock::time_point{} || !rec.mail_skipped.empty()) return;

  const std::string machine = MailLine(u_.machine_name ? u_.machine_name() : "");
  const std::string summary = Summary(rec);
  std::string text = summary + ":\n\n";
  for (const auto& l : Lines(rec)) text += MailText(l) + "\n";
  text += "\nSee them again with `quorvane tokens revoked` on this server. Only its admin makes Server, full-control "
          "and co-developer tokens now.\n\n";
  text += DashboardLine(u_.approve_base ? u_.approve_base() : "") + "\n\n";
  text += AlertMailFooter(machine, "") + "\n";
  const std::string subject = CutSubject("Quorvane on " + machine + ": " + summary);
  // Runs without the lock, so a slow mail service doesn't hold up the status line or the API. With
  // no send_mail function the outcome counts as email not set up.
  MailOutcome m = u_.send_mail ? u_.send_mail(ctx, "tokens-revoked/" + rec.to, subject, text)
                               : MailOutcome{true, "", {}};

  std::lock_guard lk(sweep_mu_);
  // Read again because the record may have changed while the mail was on its way; saving the
  // earlier copy would undo a dismissal made meanwhile.
  auto loaded = Load();
  if (!loaded) return;
  SweepRecord now = std::move(*loaded);
  if (m.not_set_up) {
    now.mail_skipped = "email_off";
  } else if (m.err) {
    const auto* ce = base::As<errors::Error>(m.err);
    // An error that isn't from the catalogue is filed under this general id, so there is still an
    // id to compare with the last failure.
    const std::string id = ce ? ce->id : "QV-MACHINE-004";
    // The same failure again is neither logged nor written.
    if (id == now.mail_failed) return;
    now.mail_failed = id;
    u_.log.Logf("qvd: alerts: the list of what the {} update revoked wasn't emailed: {} ({}); trying again", now.to,
                id, m.detail);
  } else {
    // Cut to whole seconds: 10:15:30.7 is stored as 10:15:30.
    now.mailed = std::chrono::floor<std::chrono::seconds>(u_.now());
    now.mail_failed.clear();
    u_.log.Logf("qvd: alerts: emailed the list of what the {} update revoked ({})", now.to, m.detail);
  }
  if (base::Status st = Save(now); !st) u_.log.Logf("qvd: alerts: {}", st.error().Message());
}

}  // namespace qv::daemon
