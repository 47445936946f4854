/*
 * Compares, fills in and stores what a compose file says about an app's Postgres and Redis.
 * ImportCompose first reads the record, the keys and the kept secrets, and refuses a login that
 * doesn't fit before it changes anything. It then turns services on, files the variables as
 * service URLs or keys, and replaces the stored service URLs. These changes put their reversals on
 * one Undo list, which a later failure runs. The PostGIS move is made before the list has entries,
 * so it isn't taken back.
 */
#include "cmd/qvd/daemon/hosted/compose/compose.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/app_keys.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "qvd/keys/keys.h"
#include "qvd/runtime/services.h"

namespace qv::daemon {
namespace {

// The names the daemon sets in every app's environment itself.
const char* const kReserved[] = {"PORT", "HOST", "DATA_DIR", "HOME", "PATH"};

std::string Ticked(std::string_view name) { return "`" + CutName(name) + "`"; }

// Percent-encodes the bytes that are neither letters, digits nor in keep, so a password can't be
// read as part of the URL's structure: "p/w" becomes "p%2Fw".
std::string UserInfo(std::string_view s) {
  static const std::string_view keep = "-_.~$&+,;=";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Changes made so far and how each is taken back.
class Undo {
 public:
  Undo(const base::Logger& log, std::string app) : log_(log), app_(std::move(app)) {}
  // Dropping the object without Run takes nothing back, which is how a successful import keeps its
  // changes.
  void Add(std::function<base::Status()> f) { steps_.push_back(std::move(f)); }
  // Takes every change back, last first, and gives err.
  base::Err Run(base::Err err) {
    // A step that fails is only logged and the earlier ones still run; the caller gets the error
    // that started the undoing.
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it)
      if (base::Status st = (*it)(); !st)
        log_.Logf("qvd: ERROR undoing {}'s compose import: {}", app_, st.error().Message());
    steps_.clear();
    return err;
  }

 private:
  const base::Logger& log_;
  std::string app_;
  std::vector<std::function<base::Status()>> steps_;
};

}  // namespace

std::string CutName(std::string_view name) {
  std::string out;
  for (unsigned char c : name) out.push_back(c < 0x20 || c == 0x7F || c == '`' ? '?' : static_cast<char>(c));
  if (out.size() <= 60) return out;
  // The limit counts bytes. With 59 letters and then a two-byte character, byte 60 is that
  // character's second byte, so end goes back to 59 and the whole character is dropped.
  size_t end = 60;
  // Not inside a character: back up to its first byte.
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  return out.substr(0, end) + "…";
}

std::string ComposeLoginDiffers(const DatabaseConf* db, const std::string& kept, const detect::ComposePostgres& pg) {
  // ImportCompose uses the same defaults when it turns Postgres on: no user means "postgres", no
  // database means the user's name. If the two places differed, publishing an unchanged file again
  // would be refused.
  const std::string user = pg.user.empty() ? "postgres" : pg.user;
  const std::string name = pg.db.empty() ? user : pg.db;
  const std::string tail = " other than the one this app's database was made with (user " + Ticked(PgUser(db)) +
                           ", database " + Ticked(PgDB(db)) + ")";
  if (user != PgUser(db) || name != PgDB(db))
    return "a database login (user " + Ticked(user) + ", database " + Ticked(name) + ")" + tail;
  if (!pg.password.empty() && pg.password != kept) return "a database password" + tail;
  return "";
}

std::string WithPassword(std::string_view url, std::string_view user, std::string_view password) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t from = scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", from), url.size());
  const std::string_view auth = url.substr(from, end - from);
  const size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    // The ":" is looked for before the "@" only, so the one ahead of the port doesn't count as a
    // password.
    if (auth.substr(0, at).find(':') != std::string_view::npos) return std::string(url);
    std::string out(url);
    out.insert(from + at, ":" + UserInfo(password));
    return out;
  }
  // Redis gets an empty user name, the form that logs in with a password alone; the five-letter
  // test takes in "rediss" too.
  std::string who = url.substr(0, 5) == "redis" ? ":" + UserInfo(password) : UserInfo(user) + ":" + UserInfo(password);
  std::string out(url);
  out.insert(from, who + "@");
  return out;
}

base::Status ImportCompose(const base::Context& ctx, AppServices& services, const std::string& app,
                           const detect::ComposeApp& compose, const build::Journal& log, bool held) {
  const AppServices::Uses& u = services.uses();
  AppRegistry& apps = u.apps;
  QV_ASSIGN(Project p, apps.Get(app));
  keys::Store* keys = u.keys ? u.keys() : nullptr;
  keys::Store* secrets = u.secrets ? u.secrets() : nullptr;
  if (keys == nullptr) return Internal(u.log, "read the app's keys", base::New("no key store"));
  auto key_list = keys->List(app);
  if (!key_list) return Internal(u.log, "read the app's keys", key_list.error());
  if (secrets == nullptr) return Internal(u.log, "read the service's password", base::New("no secrets store"));
  auto kept = secrets->Values(app, keys::kPrivate);
  if (!kept) return Internal(u.log, "read the service's password", kept.error());
  auto kept_value = [&](const std::string& name) {
    auto it = kept->find(name);
    return it == kept->end() ? std::string() : it->second;
  };

  std::vector<std::string> wanted;
  if (compose.postgres) wanted.push_back("postgres");
  if (compose.redis) wanted.push_back("redis");
  Undo undo(u.log, app);
  std::vector<std::string> turn_on;
  {
    const DatabaseConf* db = p.database ? &*p.database : nullptr;
    for (const std::string& s : wanted) {
      // Only a service that is off and has no kept password is turned on. One that is on, or off
      // with a password still kept, stays as it is, and for Postgres the file's login must fit it.
      if (!ServiceOn(db, s) && kept_value(SecretServicePassword(s)).empty()) {
        turn_on.push_back(s);
        continue;
      }
      if (s != "postgres") continue;
      std::string differs = ComposeLoginDiffers(db, kept_value(SecretServicePassword(s)), *compose.postgres);
      if (!differs.empty())
        return Catalogued(CatalogErr("QV-DETECT-003", {{"what", differs}, {"files", compose.file}}, ""));
    }
  }
  // A database already on moves to PostGIS when the file asks for it; the
  // move stands whatever fails later.
  if (compose.postgres && compose.postgres->postgis && ServiceOn(p.database ? &*p.database : nullptr, "postgres") &&
      !p.database->postgis) {
    QV_TRY(services.MovePostGIS(ctx, app, held));
    // Read again, because the copy of the record kept for undoing must already hold the move.
    QV_ASSIGN(p, apps.Get(app));
  }

  if (!turn_on.empty()) {
    // Added first and so run last: the switch-off steps read the record, and only after them is
    // the old database setting put back whole.
    std::optional<DatabaseConf> before = p.database;
    undo.Add([&apps, app, before] { return apps.Update(app, [&](Project& r) { r.database = before; }); });
  }
  for (const std::string& s : turn_on) {
    const std::string pw_name = SecretServicePassword(s);
    // turn_on holds only services without a kept password, so this can't delete one from before
    // the import.
    undo.Add([secrets, app, pw_name] { return secrets->Delete(app, pw_name); });
    const std::string data = ServiceDataDir(u.data_root, app, s);
    struct stat st {};
    // A folder that was there already may hold earlier data, so only one that appears during this
    // import is removed.
    if (::stat(data.c_str(), &st) != 0) undo.Add([data] { return base::RemoveTree(data); });
    if (s == "postgres") {
      const std::string user = compose.postgres->user.empty() ? "postgres" : compose.postgres->user;
      const std::string name = compose.postgres->db.empty() ? user : compose.postgres->db;
      // The login and the password are stored before the switch, which is given the record as read
      // again below.
      if (base::Status up = apps.Update(app, [&](Project& r) {
            DatabaseConf next = r.database ? *r.database : DatabaseConf{};
            next.user = user;
            next.db = name;
            r.database = next;
          });
          !up)
        return undo.Run(up.error());
      if (!compose.postgres->password.empty())
        if (base::Status set = secrets->Set(app, pw_name, keys::kPrivate, compose.postgres->password); !set)
          return undo.Run(Internal(u.log, "keep the service's password", set.error()));
    }
    auto now = apps.Get(app);
    if (!now) return undo.Run(now.error());
    const bool postgis = s == "postgres" && compose.postgres->postgis;
    if (base::Status on = services.ServiceOnSwitch(ctx, *now, s, postgis, false, held); !on) return undo.Run(on.error());
    // Taking back must go on even when the failure was a cancelled ctx, hence WithoutCancel. The
    // record is read anew because it has changed since.
    undo.Add([&services, &apps, ctx, app, s, held]() -> base::Status {
      QV_ASSIGN(Project r, apps.Get(app));
      return services.ServiceOffSwitch(base::Context::WithoutCancel(ctx), r, s, held);
    });
    auto again = apps.Get(app);
    if (!again) return undo.Run(again.error());
    p = *again;
  }

  const DatabaseConf* db = p.database ? &*p.database : nullptr;
  // Keys the app has already win over the file's; names added below join the set, so the first of
  // two equal names is kept.
  std::set<std::string> known;
  for (const keys::Info& i : *key_list) known.insert(i.name);
  std::set<std::string> url_keys;
  for (const std::string& s : ServiceList(db))
    if (auto [k, ok] = runtime::KindOf(s); ok && !k.URLKey.empty()) url_keys.insert(k.URLKey);
  std::vector<std::string> notes;
  std::map<std::string, std::string> urls;
  for (const detect::EnvVar& v : compose.env) {
    std::string value = v.value;
    if (!v.service.empty()) {
      auto pw = services.ServicePassword(app, v.service, false);
      if (!pw) return undo.Run(Internal(u.log, "read the service's password", pw.error()));
      auto [k, _] = runtime::KindOf(v.service);
      if (!ServiceOn(db, v.service)) {
        notes.push_back(v.name + " (its " + k.Label + " is off)");
        continue;
      }
      if (!pw->empty()) value = WithPassword(value, PgUser(db), *pw);
      // A URL under the service's own variable name is kept with the service. Under another name
      // it goes on to the key steps below, with the password filled in.
      if (v.name == k.URLKey) {
        urls[v.service] = value;
        continue;
      }
    }
    if (std::find(std::begin(kReserved), std::end(kReserved), v.name) != std::end(kReserved)) {
      notes.push_back(v.name + " (Quorvane sets it)");
      continue;
    }
    if (url_keys.count(v.name)) {
      notes.push_back(v.name + " (Quorvane's own while the service is on)");
      continue;
    }
    if (known.count(v.name)) continue;
    if (!keys::NameOK(v.name)) {
      notes.push_back(Ticked(v.name) + " (not a key name)");
      continue;
    }
    // Values shorter than 8 code points are stored as public: "prod" has 4 and is public,
    // "a-long-secret" has 13 and is private.
    const std::string scope(CodePoints(value) < 8 ? keys::kPublic : keys::kPrivate);
    if (base::Status set = keys->Set(app, v.name, scope, value); !set) return undo.Run(set.error());
    known.insert(v.name);
    bool had_ref = false;
    for (const KeyRef& r : p.keys) had_ref = had_ref || r.name == v.name;
    const std::string name = v.name;
    undo.Add([keys, &apps, app, name, had_ref]() -> base::Status {
      std::vector<base::Err> errs;
      if (base::Status del = keys->Delete(app, name); !del) errs.push_back(del.error());
      if (!had_ref)
        if (base::Status up = apps.Update(app, [&](Project& r) {
              std::erase_if(r.keys, [&](const KeyRef& k) { return k.name == name; });
            });
            !up)
          errs.push_back(up.error());
      if (errs.empty()) return base::Ok();
      return base::Join(errs);
    });
    if (base::Status up = apps.Update(app, [&](Project& r) {
          for (KeyRef& k : r.keys)
            if (k.name == name) {
              k.scope = scope;
              return;
            }
          r.keys.push_back(KeyRef{name, scope});
        });
        !up)
      return undo.Run(up.error());
  }

  // Goes over every service, not just those in the file. A URL from the file replaces the stored
  // one; a service that is on without one loses its old URL, so a value from an earlier file
  // doesn't linger; one that is off is left alone.
  for (const std::string& s : runtime::ServiceNames()) {
    const std::string url_name = SecretServiceURL(s);
    const std::string before = kept_value(url_name);
    undo.Add([secrets, app, url_name, before] {
      return before.empty() ? secrets->Delete(app, url_name) : secrets->Set(app, url_name, keys::kPrivate, before);
    });
    base::Status st = base::Ok();
    if (auto it = urls.find(s); it != urls.end()) {
      st = secrets->Set(app, url_name, keys::kPrivate, it->second);
    } else if (ServiceOn(db, s)) {
      st = secrets->Delete(app, url_name);
    }
    if (!st) return undo.Run(Internal(u.log, "keep the service's URL", st.error()));
  }

  if (!notes.empty() && log) {
    std::string line = "Not taken from " + compose.file + ": ";
    for (size_t i = 0; i < notes.size(); ++i) line += (i ? ", " : "") + notes[i];
    log(line + "\n");
  }
  return base::Ok();
}

}  // namespace qv::daemon
