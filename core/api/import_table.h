// The API server's table of Backend imports: each app's last import as the
// import routes answer it ("running", "done" with its result, "failed"
// with its catalogued error). It lives in memory only, so a restart of
// the daemon forgets every import; a new import replaces the app's entry.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/json_value.h"

namespace qv::api {

class ImportTable {
 public:
  // A copy of the app's status; {"state": "none"} when it has none.
  base::json::Value Status(const std::string& app) const;
  void Set(const std::string& app, base::json::Value status);

 private:
  mutable std::mutex mu_;  // guards by_
  std::map<std::string, base::json::Value> by_;
};

}  // namespace qv::api
