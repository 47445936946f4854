// An app's file storage: the Backend's storage service and its image
// resizing beside it, reached only through the gateway, their files in the
// app's own disk image. Storage turns itself on at the first keyed request
// that needs it (never again once the owner turned it off), starts on
// demand on a task of its own with at most one start per app and none
// within 30 s of a failed one, is turned on and off by the owner, and gets
// its S3 key pair and signed tokens at each start.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/err.h"
#include "base/json_value.h"
#include "base/result.h"
#include "cmd/qvd/daemon/hosted/ondemand/ondemand.h"
#include "core/api/route_families.h"
#include "qvd/runtime/services.h"

namespace qv::daemon {

// Storage was turned on while the app runs no live copy: the flag is kept
// and the services start with the app.
const base::Err& ErrStorageAppDown();

class FileStorage {
 public:
  struct Uses {
    ServiceSeams svc;
    // The storage folder of a start, the app's image mounted on it.
    std::function<base::Result<std::string>(const std::string& app, int index)> dir;
    // The folder whose files the view counts.
    std::function<std::string(const std::string& app)> folder;
    std::function<base::Status(const std::string& app)> unmount;
    // The CPU share of the app's Backend services.
    std::function<double(const std::string& app)> cpus;
    // Runs a task of the daemon's, given the daemon's context.
    std::function<void(std::function<void(const base::Context&)>)> go;
  };
  explicit FileStorage(Uses u) : u_(std::move(u)) {}
  FileStorage(const FileStorage&) = delete;
  FileStorage& operator=(const FileStorage&) = delete;

  // The settings of a start of the storage container.
  base::Result<runtime::StorageRun> Run(const std::string& app, const std::string& jwt);
  // The gateway's: whether a start is under way or was begun now.
  bool Wake(const std::string& app, bool keyed);
  base::Status Start(const base::Context& ctx, const std::string& app, bool by_user);
  base::Status Off(const base::Context& ctx, const std::string& app);
  // After new S3 keys: a running storage service starts again with them.
  base::Status KeysChanged(const base::Context& ctx, const std::string& app);

  base::json::Value View(const base::Context& ctx, const Project& p);
  api::R<api::Json> BackendStorage(const api::Ctx& ctx, const std::string& app);
  api::R<api::Json> SetBackendStorage(const api::Ctx& ctx, const std::string& app, bool on);

 private:
  bool Running(const base::Context& ctx, const std::string& app);

  Uses u_;
  std::mutex mu_;  // guards busy_ and failed_
  std::map<std::string, bool> busy_;
  std::map<std::string, std::chrono::system_clock::time_point> failed_;
};

}  // namespace qv::daemon
