// An app's own Postgres (with PostGIS) and Redis on this computer.
#include <nlohmann/json.hpp>

#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fetch_wait.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/output.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"
#include "core/remotes/remotes.h"

namespace qv::client {

namespace json = base::json;
using remotes::Printable;

namespace {

// An unknown service gives an empty label, and DatabaseCmd relies on that to refuse it. A service
// added here is therefore accepted there as well.
std::string Label(const std::string& service) {
  if (service == "postgres") return "Postgres";
  if (service == "redis") return "Redis";
  if (service == "postgis") return "PostGIS";
  return "";
}

// PostGIS counts as on only together with Postgres. A record with postgis true and postgres false
// reads as off, so switching PostGIS on is reported as a change.
bool WasOn(const json::Value& db, const std::string& service) {
  if (service == "redis") return Flag(db, "redis");
  if (service == "postgis") return Flag(db, "postgis") && Flag(db, "postgres");
  return Flag(db, "postgres");
}

// The database record as the daemon keeps it, every switch written out.
json::Value Full(const json::Value& db) {
  // These two are written even when false, the others just when they are true or not empty. An app
  // with no record gives {"postgres":false,"redis":false}.
  json::Value out = {{"postgres", Flag(db, "postgres")}, {"redis", Flag(db, "redis")}};
  for (const char* k : {"postgis", "supabase", "backend"})
    if (Flag(db, k)) out[k] = true;
  if (const auto& kept = At(db, "kept"); kept.is_array() && !kept.empty()) out["kept"] = kept;
  return out;
}

}  // namespace

// Takes the raw name and makes it printable itself. PostGIS and Supabase are mentioned just when
// Postgres is on, since they describe it.
std::string DatabaseLine(const std::string& name, const json::Value& db) {
  const bool pg = Flag(db, "postgres");
  std::string line = Printable(name) + ": Postgres " + (pg ? "on" : "off");
  if (pg && Flag(db, "postgis")) line += " with PostGIS";
  if (pg && Flag(db, "supabase")) line += " (Supabase's Postgres, from Backend)";
  line += std::string(", Redis ") + (Flag(db, "redis") ? "on" : "off");
  std::vector<std::string> kept;
  if (const auto& k = At(db, "kept"); k.is_array()) {
    for (const auto& s : k) {
      const std::string label = s.is_string() && s != "postgis" ? Label(s.get<std::string>()) : "";
      kept.push_back(label);
    }
  }
  if (!kept.empty()) {
    line += " (" + Join(kept, " and ") + "'s data is kept on this computer until you delete the app; it isn't backed up)";
  }
  return line + ".";
}

int DatabaseCmd(Cmd& c, const std::vector<std::string>& w) {
  if (w.size() > 3) return helpgroups::UsageErr(c.err, "database", "the words after it don't fit any of its forms");
  std::string ref, service, state;
  if (w.size() == 1) ref = w[0];
  if (w.size() >= 2) {
    // Counted from the end, since the app is an optional first word: "p1 redis on" gives ref p1,
    // while "redis on" leaves ref empty.
    service = w[w.size() - 2];
    state = w.back();
    if (w.size() == 3) ref = w[0];
    if (Label(service).empty() || (state != "on" && state != "off")) {
      return helpgroups::UsageErr(
          c.err, "database",
          "say which (postgres, redis or postgis) and on or off, e.g. `quorvane database postgres on`");
    }
  }
  // The words are checked before this lookup, so a wrong service or state costs no request.
  auto found = FindProject(c, ref);
  if (!found) return c.Fail(found.error());
  json::Value app = *found;
  // Taken before the switch, because put overwrites app with the daemon's reply. With no service
  // named it holds the Postgres state and isn't used.
  const bool before = WasOn(At(app, "database"), service);
  if (!service.empty()) {
    // Sent even if the service is already in the wanted state; then just the wording of the result
    // differs.
    json::Value body = {{"service", service}, {"on", state == "on"}};
    const std::string id = Str(app, "id");
    // Holds id, body and app by reference, so it must not be kept beyond this block.
    auto put = [&] { return api::call::SetDatabase(c.c, id, &body, &app); };
    // A first start fetches the service's image and makes its data.
    auto st = state == "on" && !before
                  ? WaitingForFetch(c.c, c.err, TurningOn(Label(service), Printable(Str(app, "name"))), put)
                  : put();
    if (!st) return c.Fail(st.error());
  }
  const std::string name = Printable(Str(app, "name")), label = Label(service);
  // JSON output gets the filled-in record, while the text is written from the daemon's reply
  // itself.
  return c.Done(Full(At(app, "database")), [&](std::ostream& o) {
    if (service.empty()) {
      o << DatabaseLine(Str(app, "name"), At(app, "database")) << '\n';
    } else if (before == (state == "on")) {
      o << label << " is already " << state << " for " << name << ".\n";
    } else if (state == "on") {
      // PostGIS runs inside Postgres, so it shares DATABASE_URL.
      o << label << " is on for " << name << ": your app gets " << (service == "redis" ? "REDIS_URL" : "DATABASE_URL")
        << ".\n";
    } else {
      o << label << " is off for " << name
        << ". Its data is kept on this computer until you delete the app; it isn't backed up.\n";
    }
  });
}

std::span<const Row> DatabaseRows() {
  static const Row rows[] = {
      {.forms = {"database ..."},
       .run = Rest(DatabaseCmd),
       .names_app = kNamesApp,
       .help = {{"apps", 140,
         R"(  database [<app>] [postgres|redis on|off]   (the app's own Postgres or Redis))"}}},
  };
  return rows;
}

}  // namespace qv::client
