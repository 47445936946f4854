// The rules over an app's "database" record: which companion services it
// turns on, in the runtime's order, their image, login names and the memory
// they reserve. A missing record turns nothing on. They read the record
// alone, so every family that sizes, backs up or starts an app's services
// shares them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::daemon {

struct DatabaseConf;

bool ServiceOn(const DatabaseConf* db, const std::string& service);
DatabaseConf ServiceWith(const DatabaseConf* db, const std::string& service, bool on);
std::string PgUser(const DatabaseConf* db);
std::string PgDB(const DatabaseConf* db);
std::vector<std::string> ServiceList(const DatabaseConf* db);
std::string ImageOf(const DatabaseConf* db, const std::string& service);
// The Studio's two services, in their start order: no switch of the record
// turns them on; they start when the owner opens the Studio of an app whose
// Backend is on.
const std::vector<std::string>& StudioServices();
// The image kinds the record's services may run from at any moment: those
// of the services it turns on and, with the Backend on, the Studio's.
std::vector<std::string> ImageKinds(const DatabaseConf* db);
// Memory in MB the record's services reserve.
int64_t ServicesMB(const DatabaseConf* db);

}  // namespace qv::daemon
