// A restore's work folder and the record of what it has changed, shared by
// the restore in place and the restore as a new app.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "cmd/qvd/daemon/model/record.h"
#include "qvd/backup/format.h"

namespace qv::daemon {

inline constexpr const char* kRestoreJournal = "restore.json";

// One service's data that a load set aside, and the database image flags
// the load turned on (cleared again when the old data goes back).
struct JournalService {
  std::string service;
  bool existed = false;
  bool postgis = false, supabase = false;
};
template <class V>
void Fields(V& v, JournalService& s) {
  v.Field("service", s.service).Field("existed", s.existed).Field("postgis", s.postgis).Field("supabase", s.supabase);
}
inline void DecodeFields(base::json::Decoder& d, JournalService& s) { base::json::ReadFields(d, s); }

// What a restore in place has changed so far, as restore.json keeps it.
struct RestoreJournal {
  std::string app;
  std::string stage;  // in place: "replace", then "done"; as a new app: "new", then "done"
  std::string old_release, new_release;
  bool imported = false;
  bool data_swap = false, data_existed = false;
  std::vector<JournalService> services;
  bool runs = false, offline = false, site_backend = false;
};
template <class V>
void Fields(V& v, RestoreJournal& j) {
  v.Field("app", j.app)
      .Field("stage", j.stage)
      .Field("old_release", j.old_release)
      .Field("new_release", j.new_release)
      .Field("imported", j.imported)
      .Field("data_swap", j.data_swap)
      .Field("data_existed", j.data_existed)
      .Field("services", j.services)
      .Field("runs", j.runs)
      .Field("offline", j.offline)
      .Field("site_backend", j.site_backend);
}
inline void DecodeFields(base::json::Decoder& d, RestoreJournal& j) { base::json::ReadFields(d, j); }

// One restore's work folder and what it knows.
struct RestoreWork {
  std::string dir;
  RestoreJournal j;
  std::vector<backup::Key> old_keys;
  std::optional<Project> old;
  std::string safety;  // the safety backup's reference
  bool keep = false;   // the old data could not be put back: the folder stays
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  base::Status Save() {
    return base::WriteFileAtomic(Path(kRestoreJournal), base::json::MarshalIndent(base::json::Encode(j)), 0600);
  }
};

struct RestoreParts {
  backup::Dest dest;
  backup::Restored got;
  std::string rel_id;
  std::vector<backup::Key> keys;
  std::vector<std::string> notes;
  std::map<std::string, std::string> pw;
  std::string name, visibility;
  std::optional<base::json::Value> resources, database;
};

// The database settings the backup was made with, read onto p's record as
// a record reads them; none when the backup has none.
std::optional<DatabaseConf> BackupDatabase(const Project& p, const RestoreParts& parts);


}  // namespace qv::daemon
