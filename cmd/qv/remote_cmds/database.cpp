// An app's own Postgres, Redis and PostGIS on another server: shown, or one
// of them switched with a single call.
#include <nlohmann/json.hpp>

#include "cmd/qv/remote_cmds/cli.h"
#include "core/api/client.h"

namespace qv::remotes {

namespace json = base::json;

namespace {

constexpr std::string_view kProgram = "quorvane";

// True only for a real JSON true. A value that isn't an object, a missing key, a null or a string
// all read as off, so callers can pass a missing database record without checking it first.
bool On(const json::Value& v, const char* k) {
  if (!v.is_object()) return false;
  auto it = v.find(k);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// The word is both what the user types and what the server is sent, the label is what gets
// printed, and var is the variable named once the service is on.
struct Service {
  const char* word;
  const char* label;
  const char* var;
};
// PostGIS is an extension inside Postgres and not a server of its own, which is why the two rows
// share DATABASE_URL.
constexpr Service kServices[] = {
    {"postgres", "Postgres", "DATABASE_URL"},
    {"redis", "Redis", "REDIS_URL"},
    {"postgis", "PostGIS", "DATABASE_URL"},
};
// Gives a pointer into the static table, or null for a word that isn't there. Database refuses the
// command on null, so its later use of the pointer needs no second check.
const Service* ServiceOf(std::string_view word) {
  for (const auto& s : kServices)
    if (word == s.word) return &s;
  return nullptr;
}

// The postgis flag can stay set while Postgres is off, so it counts only together with Postgres:
// postgres false and postgis true gives false, and switching PostGIS off then reads as already
// off.
bool WasOn(const json::Value& db, std::string_view service) {
  if (service == "postgis") return On(db, "postgis") && On(db, "postgres");
  if (service == "redis") return On(db, "redis");
  return On(db, "postgres");
}

// The record as the API writes it: the two switches always, the rest only
// when set.
json::Value Record(const json::Value& db) {
  json::Value out = {{"postgres", On(db, "postgres")}, {"redis", On(db, "redis")}};
  for (const char* k : {"postgis", "supabase", "backend"})
    if (On(db, k)) out[k] = true;
  if (db.is_object()) {
    // An empty kept list is left out just like a missing one.
    auto it = db.find("kept");
    if (it != db.end() && it->is_array() && !it->empty()) out["kept"] = *it;
  }
  return out;
}

}  // namespace

std::string DatabaseLine(const std::string& name, const json::Value& db, const std::string& place) {
  std::string pg = On(db, "postgres") ? "on" : "off";
  // The note needs both flags, so a supabase flag on a Postgres that is off adds nothing.
  if (On(db, "postgres") && On(db, "supabase")) pg += " (Supabase's Postgres, from Backend)";
  std::string line = name + ": Postgres " + pg + ", Redis " + (On(db, "redis") ? "on" : "off");
  std::string kept;
  bool any = false;
  if (db.is_object()) {
    auto it = db.find("kept");
    if (it != db.end() && it->is_array()) {
      for (size_t i = 0; i < it->size(); ++i) {
        const json::Value& k = (*it)[i];
        any = true;
        // The joining word comes before every entry but the first: postgres and redis give
        // "Postgres and Redis".
        kept += std::string(i ? " and " : "") + (k == "postgres" ? "Postgres" : k == "redis" ? "Redis" : "");
      }
    }
  }
  if (any) line += " (" + kept + "'s data is kept on " + place + " until you delete the app; it isn't backed up)";
  return line + ".";
}

// No word or one word shows the record, two switch a service, and three name the app first. The
// app is looked up in each form, and a switch then makes one more call whose answer replaces the
// app for the output.
int CLI::Database(API& api, const std::string& server,
                  const std::function<base::Result<json::Value>(const std::string&)>& find,
                  const std::vector<std::string>& words, bool json_mode) {
  (void)server;
  json = json_mode;
  std::string ref, service, state;
  if (words.size() == 1) ref = words[0];
  if (words.size() == 2 || words.size() == 3) {
    // Counting from the end lets the same lines serve both forms: "redis on" and "shop redis on"
    // both give service redis and state on.
    service = words[words.size() - 2];
    state = words.back();
    if (words.size() == 3) ref = words[0];
  }
  // Tested before find, so a mistyped word costs no request. With two or three words the service
  // must be in the table and the state exactly on or off.
  if (words.size() > 3 || (words.size() >= 2 && (!ServiceOf(service) || (state != "on" && state != "off")))) {
    *err << UsageOf("database");
    return 2;
  }
  auto found = find(ref);
  if (!found) return Fail(found.error());
  json::Value app = *found;
  auto db_of = [](const json::Value& a) {
    return a.is_object() && a.contains("database") ? a["database"] : json::Value();
  };
  // Has to be taken before the call, because app is overwritten with the answer; it is what tells
  // "is already on" from "is on".
  const bool before = WasOn(db_of(app), service);
  if (!service.empty()) {
    const std::string id = app.is_object() && app.contains("id") && app["id"].is_string() ? app["id"].get<std::string>() : "";
    json::Value body = {{"service", service}, {"on", state == "on"}};
    json::Value after = app;
    // The call is made even when the service already stands as asked; only the wording of the
    // result differs.
    if (auto st = api::call::SetDatabase(api, id, &body, &after); !st) return Fail(st.error());
    app = std::move(after);
  }
  // The name comes from the server, so it goes through Printable before it reaches the terminal.
  const std::string name =
      Printable(app.is_object() && app.contains("name") && app["name"].is_string() ? app["name"].get<std::string>() : "");
  const json::Value db = db_of(app);
  return Done(Record(db), [&](std::ostream& o) {
    if (service.empty()) {
      o << DatabaseLine(name, db, "the server") << '\n';
      return;
    }
    const Service* s = ServiceOf(service);
    // One comparison covers both directions: it was on and on is asked, or it was off and off is
    // asked.
    if (before == (state == "on")) {
      o << s->label << " is already " << state << " for " << name << ".\n";
    } else if (state == "on") {
      o << s->label << " is on for " << name << ": your app gets " << s->var << ".\n";
    } else {
      o << s->label << " is off for " << name
        << ". Its data is kept on the server until you delete the app; it isn't backed up.\n";
    }
  });
}

}  // namespace qv::remotes
