// What a compose file describes, once it has been checked: one web service,
// at most one Postgres and one Redis beside it, and workers that share the
// web service's build.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qvd/detect/plan.h"

namespace qv::detect {

struct ComposePostgres {
  std::string user;
  std::string password;
  std::string db;
  bool postgis = false;
};

struct EnvVar {
  std::string name;
  std::string value;
  std::string service;  // "postgres" or "redis" when the value is a URL to one
};

struct ComposeApp {
  std::string file;
  std::string service;
  std::string image;
  std::string context;
  std::string dockerfile;
  std::optional<std::map<std::string, std::string>> args;
  int port = 0;
  std::vector<EnvVar> env;
  std::optional<ComposePostgres> postgres;
  bool redis = false;
  std::vector<Worker> workers;
};

}  // namespace qv::detect
