// The upload intake: the daemon's side of the upload store. It owns the
// store, decides who an upload is stored as, runs the hourly clean-up and
// turns the store's refusals into catalogued errors. An upload an app's
// source uses is never cleaned up or removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/access.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/api/identity.h"
#include "qvd/uploads/uploads.h"

namespace qv::daemon {

class AppRegistry;

// Who an upload is stored as.
struct Uploader {
  int64_t uid = 0;
  int64_t gid = 0;
  std::string maker;
};

class UploadIntake {
 public:
  using Go = std::function<void(std::function<void(const base::Context&)>)>;
  UploadIntake(const AppRegistry& apps, const Config& cfg, const Hooks& hooks, base::Logger log);
  ~UploadIntake();
  UploadIntake(const UploadIntake&) = delete;
  UploadIntake& operator=(const UploadIntake&) = delete;

  // Opens the store in dir; self is the program's own path (the unpack
  // helper), builds the root of build work folders. The hourly clean-up runs
  // as a task that go starts. Logs one line when the admin's helpers can't
  // reach what they must.
  base::Status Open(const std::string& self, const std::string& dir, const std::string& builds, const Go& go);
  // The store, null until opened.
  uploads::Manager* store() const { return store_.get(); }
  // What the access rules judge an app's ownership against: the admin and
  // who made each upload.
  Owners owners() const { return Owners{admin_uid_, store_.get()}; }

  // Who the caller's upload is stored as: root on the socket uploads as the
  // configured admin, or not at all.
  base::Result<Uploader> UploadAs(const base::Context& ctx, const api::Cred& cred) const;
  // A new upload of the caller's, the store's refusals catalogued.
  base::Result<uploads::Manager::Created> Create(const base::Context& ctx, const api::Cred& cred, int64_t declared,
                                       base::Reader& body);
  base::Status Remove(const base::Context& ctx, const api::Cred& cred, const std::string& id);
  // Gives back the upload the app no longer uses as its source; a failure
  // is logged.
  void Release(const std::string& app, const Source& former);
  // Whether an app's source is the folder or lies in it.
  bool SourceInUse(const std::string& dir) const;

  // The store's refusal as the user reads it; none for other errors. The
  // publish pipeline gives the same answer for the same errors.
  static std::optional<errors::Error> CatalogErrOf(const base::Err& err);
  // Who made an upload beside its uid: the token, "" on the socket.
  static std::string Maker(const base::Context& ctx);

 private:
  void CheckHelpersReach(const std::string& self, const std::string& dir, const std::string& builds) const;

  const AppRegistry& apps_;
  const int64_t admin_uid_;
  const Hooks& hooks_;
  const base::Logger log_;
  std::unique_ptr<uploads::Manager> store_;
};

}  // namespace qv::daemon
