/*
 * Works out, from an app's database record alone, which services are on and what they need.
 * ServiceOn holds the conditions; ServiceList applies it to the runtime's names, and the image and
 * memory functions build on that list, so a condition changed there reaches them all.
 */
#include "cmd/qvd/daemon/model/service_rules.h"

#include <algorithm>

#include "cmd/qvd/daemon/model/record.h"
#include "qvd/runtime/services.h"

namespace qv::daemon {

bool ServiceOn(const DatabaseConf* db, const std::string& s) {
  if (db == nullptr) return false;
  if (s == "postgres") return db->postgres;
  if (s == "redis") return db->redis;
  // The Backend's services need Postgres as well: with backend on and postgres off, "rest" is off.
  if (s == "rest" || s == "auth") return db->backend && db->postgres;
  if (s == "storage" || s == "imgproxy") return db->backend && db->postgres && db->storage;
  if (s == "realtime") return db->backend && db->postgres && db->realtime;
  if (s == "functions") return db->backend && db->postgres && db->functions;
  return std::find(db->more.begin(), db->more.end(), s) != db->more.end();
}

DatabaseConf ServiceWith(const DatabaseConf* db, const std::string& s, bool on) {
  DatabaseConf out = db ? *db : DatabaseConf{};
  if (s == "redis") {
    out.redis = on;
    return out;
  }
  if (s == "postgres") {
    out.postgres = on;
    return out;
  }
  // Erasing first keeps the name from being listed twice when it was on already.
  std::erase(out.more, s);
  if (on) out.more.push_back(s);
  return out;
}

std::string PgUser(const DatabaseConf* db) { return db && !db->user.empty() ? db->user : "app"; }
std::string PgDB(const DatabaseConf* db) { return db && !db->db.empty() ? db->db : "app"; }

std::vector<std::string> ServiceList(const DatabaseConf* db) {
  std::vector<std::string> out;
  for (const std::string& s : runtime::ServiceNames())
    if (ServiceOn(db, s)) out.push_back(s);
  return out;
}

std::string ImageOf(const DatabaseConf* db, const std::string& s) {
  if (s == "postgres" && db) {
    // Supabase wins when both flags are set.
    if (db->supabase) return "supabase";
    if (db->postgis) return "postgis";
  }
  auto [k, ok] = runtime::KindOf(s);
  return ok && !k.ImageKey.empty() ? k.ImageKey : s;
}

const std::vector<std::string>& StudioServices() {
  static const std::vector<std::string> k = {"meta", "studio"};
  return k;
}

std::vector<std::string> ImageKinds(const DatabaseConf* db) {
  std::vector<std::string> out;
  for (const std::string& s : ServiceList(db)) out.push_back(ImageOf(db, s));
  // The Studio is added by hand because ServiceList follows the record's switches.
  if (db != nullptr && db->backend)
    for (const std::string& s : StudioServices()) out.push_back(ImageOf(db, s));
  return out;
}

int64_t ServicesMB(const DatabaseConf* db) {
  int64_t mb = 0;
  // Counts the listed services only, so the Studio's memory is not in the sum.
  for (const std::string& s : ServiceList(db)) mb += runtime::KindOf(s).first.ReserveMB;
  return mb;
}

}  // namespace qv::daemon
