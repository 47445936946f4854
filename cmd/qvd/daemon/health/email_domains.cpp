// The sending domains verified at the e-mail service, each app's choice
// among them, and the day counts of app mail and script alerts, all kept in
// email-domains.json under the e-mail lock.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "base/files.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/health/email.h"
#include "cmd/qvd/daemon/health/email_service.h"
#include "cmd/qvd/daemon/health/healthring.h"
#include "core/api/email_check.h"
#include "core/api/grants.h"
#include "core/api/server.h"

namespace qv::daemon {

using Json = base::json::Value;

namespace {

// A missing member or one of another type reads as empty, so a file edited by hand can't make
// get() throw.
std::string Str(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Anything but a whole number reads as 0, 1.5 and "3" included.
int64_t Int(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

Json EncodeDay(const DaySent& d) { return Json{{"day", d.day}, {"n", d.n}}; }
// Something other than an object gives an empty day, which equals no real day, so it adds nothing
// to today's count.
DaySent DecodeDay(const Json& j) { return j.is_object() ? DaySent{Str(j, "day"), Int(j, "n")} : DaySent{}; }

std::map<std::string, std::string> TextMap(const Json& j) {
  std::map<std::string, std::string> out;
  if (!j.is_object()) return out;
  // Members are judged singly: one that isn't a string is dropped and the others are kept.
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

// Control characters (C0, DEL and C1) dropped, cut to max bytes without
// splitting a character.
std::string RecordText(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    // At least one byte is consumed each round, so the loop ends whatever size the decoder
    // reports.
    const size_t n = static_cast<size_t>(std::max(1, r.size));
    // The test is on the decoded character, not its bytes: U+0085, two bytes in UTF-8, is dropped
    // whole, while a byte 0x85 inside a longer character stays.
    const bool control = r.r <= 31 || (r.r >= 127 && r.r <= 159);
    if (!control) {
      // A byte that isn't UTF-8 is kept as the replacement character.
      const std::string_view keep = r.r == base::kRuneError && n == 1 ? "\xEF\xBF\xBD" : s.substr(0, n);
      // Checked before appending, so the cut falls between characters: with 2047 bytes held, a
      // two-byte character would make 2049, and the text ends at 2047.
      if (out.size() + keep.size() > 2048) break;
      out.append(keep);
    }
    s.remove_prefix(n);
  }
  return out;
}

// A domain's records as the file and the views hold them: never null.
Json RecordsJson(const StoredDomain& d) {
  Json recs = Json::array();
  for (const auto& r : d.records) {
    Json rec = {{"type", r.type}, {"name", r.name}, {"value", r.value}};
    // Zero is left out, and Int reads a missing priority as 0, so the record comes back the same.
    if (r.priority != 0) rec["priority"] = r.priority;
    rec["ok"] = r.ok;
    recs.push_back(std::move(rec));
  }
  return recs;
}

// The iterator points into the caller's m and is end() when there is no such domain. Adding to or
// erasing from m.domains can invalidate it.
std::vector<StoredDomain>::iterator Named(MailDomains& m, const std::string& name) {
  return std::find_if(m.domains.begin(), m.domains.end(), [&](const StoredDomain& d) { return d.name == name; });
}

// What a failed domain call is logged as: its code and cleaned name.
std::string Answered(const DomainAnswer& a) { return std::to_string(a.status) + " " + a.name; }

}  // namespace

// ---- the file ------------------------------------------------------------------

std::string EncodeMailDomains(const MailDomains& m) {
  Json out = Json::object();
  if (!m.domains.empty()) {
    Json list = Json::array();
    for (const auto& d : m.domains) {
      Json one = {{"name", d.name}, {"resend_id", d.resend_id}, {"status", d.status}, {"records", RecordsJson(d)}};
      // A zero time stands for never checked and isn't written.
      if (d.checked != AlertTime{}) one["checked"] = base::FormatRFC3339(d.checked);
      list.push_back(std::move(one));
    }
    out["domains"] = std::move(list);
  }
  if (!m.app_from.empty()) out["app_from"] = m.app_from;
  if (!m.app_given.empty()) out["app_given"] = m.app_given;
  if (!m.app_sent.empty()) {
    Json sent = Json::object();
    for (const auto& [app, d] : m.app_sent) sent[app] = EncodeDay(d);
    out["app_sent"] = std::move(sent);
  }
  if (!m.host_sent.day.empty() || m.host_sent.n != 0) out["host_sent"] = EncodeDay(m.host_sent);
  // By default dump throws on text that isn't valid UTF-8; the replace handler writes the
  // replacement character instead, so one bad name can't stop the save.
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Only a text that isn't a JSON object fails as a whole. Damage further in costs just the part it
// touches: a member of the wrong type is skipped or takes its default. SaveDomainsLocked sets a
// file aside on the first kind of failure alone.
std::optional<MailDomains> DecodeMailDomains(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  MailDomains m;
  if (auto it = j.find("domains"); it != j.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (!d.is_object()) continue;
      StoredDomain s{Str(d, "name"), Str(d, "resend_id"), Str(d, "status"), {}, {}};
      if (auto r = d.find("records"); r != d.end() && r->is_array()) {
        for (const auto& x : *r) {
          if (!x.is_object()) continue;
          auto ok = x.find("ok");
          // Only a real true counts; "true" or 1 reads as not ok.
          s.records.push_back(DomainRecord{Str(x, "type"), Str(x, "name"), Str(x, "value"), Int(x, "priority"),
                                           ok != x.end() && ok->is_boolean() && ok->get<bool>()});
        }
      }
      // A missing or malformed time leaves the zero value, so the domain shows as never checked.
      if (auto t = base::ParseRFC3339(Str(d, "checked")); t) s.checked = *t;
      m.domains.push_back(std::move(s));
    }
  }
  if (auto it = j.find("app_from"); it != j.end()) m.app_from = TextMap(*it);
  if (auto it = j.find("app_given"); it != j.end()) m.app_given = TextMap(*it);
  if (auto it = j.find("app_sent"); it != j.end() && it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e) m.app_sent[e.key()] = DecodeDay(e.value());
  }
  if (auto it = j.find("host_sent"); it != j.end()) m.host_sent = DecodeDay(*it);
  return m;
}

// Reads the file afresh and hands out a copy; no domains or counts are held in memory. A caller
// that changes the copy must pass it to SaveDomainsLocked under the same hold of mu_, or the
// change is lost. A failed read and a text that doesn't decode both look like no domains.
MailDomains EmailSettings::DomainsLocked() {
  auto text = base::ReadFile(DomainsPath(), 4 << 20);
  if (!text) return {};
  auto m = DecodeMailDomains(*text);
  return m ? *m : MailDomains{};
}

base::Status EmailSettings::SaveDomainsLocked(const MailDomains& m) {
  const std::string path = DomainsPath();
  // A file that doesn't decode read as empty; it is kept aside rather than
  // replaced, so its domains and counts can still be put back by hand.
  if (auto text = base::ReadFile(path, 4 << 20); text && !DecodeMailDomains(*text)) {
    // If the file can't be moved aside the save stops here, before anything is written over it.
    if (::rename(path.c_str(), (path + ".unreadable").c_str()) != 0) return base::SysErr("keep " + path, errno);
    u_.log.Logf("qvd: email: {} couldn't be read; it is kept as {}.unreadable", path, path);
  }
  // A host count of 0 is nothing to keep, whatever its day. So when UnholdHostMail gives back the
  // only place held and nothing else is stored, the file goes away.
  const bool empty = m.domains.empty() && m.app_from.empty() && m.app_given.empty() && m.app_sent.empty() &&
                     m.host_sent.n == 0;
  if (empty) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::SysErr("remove " + path, errno);
    return base::Ok();
  }
  return WriteFileQuick(path, EncodeMailDomains(m), 0600);
}

// ---- what the service's answers become ------------------------------------------------

std::string DomainStatus(const std::string& s) {
  // A partially verified domain counts as verified and may send. Any status not named here, an
  // empty one included, becomes waiting, so the stored value is one of three words and a new word
  // from the service doesn't open a domain for sending.
  if (s == "verified" || s == "partially_verified") return "verified";
  if (s == "failed") return "failed";
  return "waiting";
}

std::vector<DomainRecord> StoredRecords(const ResendDomain& d) {
  std::vector<DomainRecord> out;
  for (const auto& r : d.records) {
    // The first 20 are kept in the service's order and the rest dropped, which with RecordText's
    // cut bounds what one domain adds to the file.
    if (out.size() == 20) break;
    // Only the exact word verified marks a record as ok; the wider reading in DomainStatus is for
    // whole domains.
    out.push_back(DomainRecord{RecordText(r.type), RecordText(r.name), RecordText(r.value), r.priority,
                               r.status == "verified"});
  }
  return out;
}

// Differs from the stored form in leaving out resend_id, which callers don't need because the
// commands go by name.
api::Json DomainView(const StoredDomain& d) {
  Json v = {{"name", d.name}, {"status", d.status}, {"records", RecordsJson(d)}};
  if (d.checked != AlertTime{}) v["checked"] = base::FormatRFC3339(d.checked);
  return v;
}

// ---- the domain commands ---------------------------------------------------------------

api::R<std::vector<api::Json>> EmailSettings::SendingDomains(const api::Ctx&) {
  std::lock_guard lk(mu_);
  std::vector<api::Json> out;
  // The temporary MailDomains lives to the end of the loop because the range is a member of it.
  // Reaching the list through a function that returns a reference wouldn't extend its life that
  // way before C++23.
  for (const auto& d : DomainsLocked().domains) out.push_back(DomainView(d));
  return out;
}

api::R<api::Json> EmailSettings::AddSendingDomain(const api::Ctx& ctx, const std::string& name) {
  std::lock_guard lk(mu_);
  MailDomains m = DomainsLocked();
  // Adding a name that is already stored answers with its stored state and makes no call, so a
  // repeated command creates no second entry and works even without a key.
  for (const auto& d : m.domains)
    if (d.name == name) return DomainView(d);
  auto key = MailKey();
  if (!key) return key.error();
  ResendDomain got;
  const Json req = {{"name", name}};
  DomainAnswer a = Client().DomainCall(ctx, *key, "POST", "/domains", &req, &got);
  // The id later becomes part of a request path, so it is cleaned before it is stored.
  const std::string id = CleanWord(got.id, *key);
  // A success whose id is empty after cleaning counts as a failure too: without an id the domain
  // could be neither checked nor removed later.
  if (a.err || a.status < 200 || a.status > 299 || id.empty()) {
    u_.log.Logf("qvd: email: adding the domain {} failed (Resend answered {})", name, Answered(a));
    return Catalogued(DomainErr(a.status, a.name, name, true));
  }
  StoredDomain d{name, id, DomainStatus(got.status), StoredRecords(got), u_.now()};
  m.domains.push_back(d);
  if (auto st = SaveDomainsLocked(m); !st) return Internal(u_.log, "save the sending domain", st.error());
  u_.log.Logf("qvd: email: domain {} added at Resend ({}, {} records)", name, d.status, d.records.size());
  return DomainView(d);
}

api::R<api::Json> EmailSettings::CheckSendingDomain(const api::Ctx& ctx, const std::string& name) {
  std::lock_guard lk(mu_);
  MailDomains m = DomainsLocked();
  // The iterator is used through the calls and the update below, so m.domains mustn't grow or
  // shrink until the save.
  auto it = Named(m, name);
  if (it == m.domains.end()) return api::ErrNotFound;
  auto key = MailKey();
  if (!key) return key.error();
  const Resend c = Client();
  // A stored id is cleaned to letters, digits, "-" and "_": a path segment as
  // it stands.
  const std::string path = "/domains/" + it->resend_id;
  // This call only asks for a verification; its answer body isn't read. The GET that follows
  // fetches the status and records, and nothing in m changes until both have succeeded, so a
  // failed check leaves the stored state and its time as they were.
  DomainAnswer a = c.DomainCall(ctx, *key, "POST", path + "/verify", nullptr, nullptr);
  if (a.err || a.status < 200 || a.status > 299) {
    u_.log.Logf("qvd: email: checking the domain {} failed (Resend answered {})", name, Answered(a));
    return Catalogued(DomainErr(a.status, a.name, name, false));
  }
  ResendDomain got;
  a = c.DomainCall(ctx, *key, "GET", path, nullptr, &got);
  if (a.err || a.status < 200 || a.status > 299) {
    u_.log.Logf("qvd: email: reading the domain {} failed (Resend answered {})", name, Answered(a));
    return Catalogued(DomainErr(a.status, a.name, name, false));
  }
  // Taken before the status is overwritten, so that only a real change is logged.
  const std::string was = it->status;
  it->status = DomainStatus(got.status);
  it->records = StoredRecords(got);
  it->checked = u_.now();
  const StoredDomain d = *it;
  if (auto st = SaveDomainsLocked(m); !st) return Internal(u_.log, "save the sending domain", st.error());
  if (d.status != was) u_.log.Logf("qvd: email: domain {} is {} now (was {})", name, d.status, was);
  return DomainView(d);
}

api::St EmailSettings::RemoveSendingDomain(const api::Ctx& ctx, const std::string& name) {
  std::lock_guard lk(mu_);
  MailDomains m = DomainsLocked();
  auto it = Named(m, name);
  if (it == m.domains.end()) return api::ErrNotFound;
  auto key = MailKey();
  if (!key) return key.error();
  DomainAnswer a = Client().DomainCall(ctx, *key, "DELETE", "/domains/" + it->resend_id, nullptr, nullptr);
  // A 404 means the service no longer has the domain, which is what the caller wanted, so the
  // entry here goes as well. Any other failure keeps it, and the command can be repeated.
  if (a.err || ((a.status < 200 || a.status > 299) && a.status != 404)) {
    u_.log.Logf("qvd: email: removing the domain {} failed (Resend answered {})", name, Answered(a));
    return Catalogued(DomainErr(a.status, a.name, name, false));
  }
  m.domains.erase(it);
  // Choices and grants naming the domain go with it; left behind, they would take effect again if
  // the same name were added later. The apps concerned fall back to AppDomain's rule for apps
  // without a choice.
  std::erase_if(m.app_from, [&](const auto& e) { return e.second == name; });
  std::erase_if(m.app_given, [&](const auto& e) { return e.second == name; });
  if (auto st = SaveDomainsLocked(m); !st) return Internal(u_.log, "remove the sending domain", st.error());
  u_.log.Logf("qvd: email: domain {} removed", name);
  return base::Ok();
}

// ---- app mail ----------------------------------------------------------------------------

std::string MailName(std::string_view app_name) {
  // These characters have a meaning of their own in a mail address header and could break the name
  // <address> form. The name Shop "A" <x@y> becomes Shop A xy.
  static const std::string_view drop = "<>\"\\,;:@()[]";
  std::string out;
  std::string_view s = app_name;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    const size_t n = static_cast<size_t>(std::max(1, r.size));
    const bool control = r.r <= 31 || (r.r >= 127 && r.r <= 159);
    // The listed characters are all one byte long, so only single bytes are looked up and longer
    // characters pass untouched.
    if (!control && !(n == 1 && drop.find(s[0]) != std::string_view::npos)) {
      out.append(r.r == base::kRuneError && n == 1 ? "\xEF\xBF\xBD" : s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  out = base::TrimSpace(out);
  // A name made up of nothing but dropped characters, such as (), would leave the sender nameless,
  // so it gets the product's name.
  return out.empty() ? "Quorvane" : out;
}

namespace {

// The one sender of an app's mail: the relay's sends and the sign-in view
// name it alike.
std::string AppFrom(const std::string& name, const std::string& domain) {
  return MailName(name) + " <no-reply@" + domain + ">";
}

}  // namespace

// An app's own choice counts only while that domain is verified. Otherwise a sole verified domain
// serves all such apps, and with none or several the answer is empty. If the app chose c, which
// has failed, it sends from a while only a is verified, and from nowhere once b is verified too.
std::string AppDomain(const MailDomains& m, const std::string& app) {
  std::vector<std::string> verified;
  for (const auto& d : m.domains)
    if (d.status == "verified") verified.push_back(d.name);
  if (auto it = m.app_from.find(app); it != m.app_from.end() && !it->second.empty() &&
                                      std::find(verified.begin(), verified.end(), it->second) != verified.end()) {
    return it->second;
  }
  return verified.size() == 1 ? verified[0] : "";
}

// The day is taken in UTC, so the limits start anew at midnight UTC and not at local midnight. Ten
// characters and the terminator fit in the buffer.
std::string EmailSettings::Today() {
  const std::time_t t = std::chrono::system_clock::to_time_t(u_.now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

namespace {

// Counts of another day are passed over, so nothing has to be reset at midnight. With 10 held for
// the host today, 30 sent by one app today and 50 by another yesterday, the total is 40.
int64_t DayTotal(const MailDomains& m, const std::string& today) {
  int64_t n = m.host_sent.day == today ? m.host_sent.n : 0;
  for (const auto& [app, d] : m.app_sent)
    if (d.day == today) n += d.n;
  return n;
}

}  // namespace

api::Json EmailSettings::AppViewLocked(const MailDomains& m, const std::string& app) {
  Json v = Json::object();
  // This is the stored choice, even if it can't be used now, while sends_from is what AppDomain
  // picks. With a chosen but waiting and b the only verified domain, the view has domain a and
  // sends_from b.
  if (auto it = m.app_from.find(app); it != m.app_from.end() && !it->second.empty()) v["domain"] = it->second;
  if (std::string from = AppDomain(m, app); !from.empty()) v["sends_from"] = from;
  Json names = Json::array();
  for (const auto& d : m.domains)
    if (d.status == "verified") names.push_back(d.name);
  v["domains"] = std::move(names);
  return v;
}

api::R<api::Json> EmailSettings::AppMailDomain(const api::Ctx&, const std::string& id) {
  // The project is looked up before the lock is taken, so the lookup doesn't run under it, and an
  // unknown id ends here.
  if (auto p = u_.get(id); !p) return p.error();
  std::lock_guard lk(mu_);
  return AppViewLocked(DomainsLocked(), id);
}

api::R<api::Json> EmailSettings::SetAppMailDomain(const api::Ctx& ctx, const std::string& id,
                                                  const std::string& domain) {
  auto p = u_.get(id);
  if (!p) return p.error();
  std::lock_guard lk(mu_);
  MailDomains m = DomainsLocked();
  if (!domain.empty()) {
    // A domain can be chosen only while it is verified. An empty one clears the choice and needs
    // no such check.
    const bool verified = std::any_of(m.domains.begin(), m.domains.end(), [&](const StoredDomain& d) {
      return d.name == domain && d.status == "verified";
    });
    if (!verified) return Catalogued(CatalogErr("QV-EMAIL-011", {{"domain", domain}}, ""));
  }
  const bool limited = api::AppsOnly(ctx).second;
  // A limited caller may clear the choice or set the one domain recorded for this app in
  // app_given. With a recorded, it can clear and later set a again, but b is refused.
  if (limited && !domain.empty()) {
    auto given = m.app_given.find(id);
    if (given == m.app_given.end() || given->second != domain) {
      return Catalogued(CatalogErr("QV-EMAIL-015", {{"domain", domain}, {"app", p->name}}, ""));
    }
  }
  // An unlimited caller's choice is also the grant, and clearing it withdraws the grant. A limited
  // caller's change leaves app_given alone; otherwise clearing the choice would cost it the way
  // back.
  if (!limited) {
    if (domain.empty()) m.app_given.erase(id);
    else m.app_given[id] = domain;
  }
  if (domain.empty()) m.app_from.erase(id);
  else m.app_from[id] = domain;
  if (auto st = SaveDomainsLocked(m); !st) return Internal(u_.log, "save the app's email domain", st.error());
  return AppViewLocked(m, id);
}

base::Status EmailSettings::SendAsApp(const base::Context& ctx, const std::string& app, const std::string& to,
                                      const std::string& subject, const std::string& text, const std::string& html) {
  auto p = u_.get(app);
  if (!p) return p.error();
  if (!api::EmailAddressOK(to)) return Catalogued(CatalogErr("QV-EMAIL-005", {}, ""));
  std::lock_guard lk(mu_);
  auto key = MailKey();
  if (!key) return key.error();
  MailDomains m = DomainsLocked();
  const std::string domain = AppDomain(m, app);
  if (domain.empty()) {
    // An empty domain has two causes that need different advice: several verified domains with no
    // usable choice among them (QV-EMAIL-016), or no verified one at all (QV-EMAIL-009).
    const bool any = std::any_of(m.domains.begin(), m.domains.end(),
                                 [](const StoredDomain& d) { return d.status == "verified"; });
    return Catalogued(CatalogErr(any ? errors::Id("QV-EMAIL-016") : errors::Id("QV-EMAIL-009"), {{"app", p->name}}, ""));
  }
  const std::string today = Today();
  auto mine = m.app_sent.find(app);
  // A count from an earlier day is taken as 0. The number is copied because the entry may be
  // erased further down.
  const int64_t n = mine != m.app_sent.end() && mine->second.day == today ? mine->second.n : 0;
  // n is what has already been sent: at 49 this mail goes out as the fiftieth, at 50 it is
  // refused.
  if (n >= kAppMailDay) {
    u_.log.Logf("qvd: email: {}'s email refused: its {} of today are sent", p->name, kAppMailDay);
    return Catalogued(CatalogErr("QV-EMAIL-010", {{"app", p->name}}, ""));
  }
  // The total takes in all apps and the places held for script alerts. If two apps have sent 50
  // and 40 today, a third is refused although its own count is 0.
  if (DayTotal(m, today) >= kMailDay) {
    u_.log.Logf("qvd: email: {}'s email refused: all apps' {} of today are sent (the rest is kept for alerts)", p->name,
                kMailDay);
    return Catalogued(CatalogErr("QV-EMAIL-017", {}, ""));
  }
  Mail mail;
  mail.from = AppFrom(p->name, domain);
  mail.to = to;
  mail.subject = MailLine(subject);
  mail.text = text;
  mail.html = html;
  // The lock is held from the checks above to the save below, so two mails can't both take the
  // day's last place. The count rises only after a successful send, so a failed one costs the app
  // nothing.
  auto [detail, err] = Client().Send(ctx, *key, mail);
  if (err) {
    const errors::Error* ce = base::As<errors::Error>(err);
    u_.log.Logf("qvd: email: {}'s email wasn't sent: {} ({})", p->name, ce ? ce->id : "QV-MACHINE-004", detail);
    return err;
  }
  // Entries of other days no longer count for anything; dropping them keeps the file from growing
  // with apps that have stopped sending. This may invalidate mine, so it isn't used from here on.
  std::erase_if(m.app_sent, [&](const auto& e) { return e.second.day != today; });
  m.app_sent[app] = DaySent{today, n + 1};
  // The mail has already gone out, so a failed save is only logged; an error here could lead the
  // caller to send it twice.
  if (auto st = SaveDomainsLocked(m); !st) {
    u_.log.Logf("qvd: email: save {}'s count of today's email: {}", p->name, st.error().Message());
  }
  u_.log.Logf("qvd: email: {}'s email sent ({}; {} of {} today)", p->name, detail, n + 1, kAppMailDay);
  return base::Ok();
}

std::pair<std::string, std::string> EmailSettings::AppSender(const std::string& app, const std::string& name) {
  std::lock_guard lk(mu_);
  auto s = EmailSecrets();
  // Settings that can't be read are treated like settings that aren't there, so this gives empty
  // texts where MailKey would give an error.
  if (!s || s->key.empty()) return {};
  MailDomains m = DomainsLocked();
  if (std::string domain = AppDomain(m, app); !domain.empty()) return {AppFrom(name, domain), ""};
  const auto verified = std::count_if(m.domains.begin(), m.domains.end(),
                                      [](const StoredDomain& d) { return d.status == "verified"; });
  // A single verified domain would have been returned above, so the count here is 0 or at least 2;
  // for 0 both texts stay empty.
  if (verified >= 2) return {"", CatalogErr("QV-EMAIL-016", {{"app", name}}, "").sentence};
  return {};
}

std::pair<bool, base::Err> EmailSettings::HoldHostMail() {
  std::lock_guard lk(mu_);
  MailDomains m = DomainsLocked();
  const std::string today = Today();
  // App mail uses up the same 90: with 89 counted, one hold succeeds and the next gets false.
  if (DayTotal(m, today) >= kMailDay) return {false, {}};
  // On a new day the count starts from 0; without this the earlier day's number would be carried
  // on.
  if (m.host_sent.day != today) m.host_sent = DaySent{today, 0};
  m.host_sent.n += 1;
  auto st = SaveDomainsLocked(m);
  // The place is granted even when the save fails; the error comes along so that the caller can
  // decide what to do with it.
  return {true, st ? base::Err{} : st.error()};
}

void EmailSettings::UnholdHostMail() {
  std::lock_guard lk(mu_);
  MailDomains m = DomainsLocked();
  // A place held before midnight UTC isn't given back after it: its day has passed, and taking it
  // off would lower the wrong day's count. The second test keeps the count from going below zero.
  if (m.host_sent.day != Today() || m.host_sent.n <= 0) return;
  m.host_sent.n -= 1;
  if (auto st = SaveDomainsLocked(m); !st) {
    u_.log.Logf("qvd: email: save today's count of host alerts: {}", st.error().Message());
  }
}

}  // namespace qv::daemon
