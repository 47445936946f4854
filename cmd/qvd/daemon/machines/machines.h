// The paired machines: the machine identity, the store of paired machines,
// the one open pairing code, the checker of signed calls and the client
// that makes them. Pairing, unpairing, the cards and the owner's forwarded
// calls are its operations; the online address hands it the pairing
// requests and signed calls it receives. The daemon's machine part
// (machines_wiring.h) holds it and hands it what it works with.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/machines/tls_cert.h"
#include "core/api/route_families.h"
#include "core/errors/errors.h"
#include "qvd/identity/identity.h"
#include "qvd/pairing/calls.h"
#include "qvd/pairing/client.h"
#include "qvd/pairing/pairing.h"
#include "qvd/pairing/store.h"

namespace qv::http {
struct Request;
class Exchange;
}  // namespace qv::http

namespace qv::api {
class Events;
class Server;
}  // namespace qv::api

namespace qv::daemon {

class AppBackups;
class AppRegistry;
class AppViews;
class FleetUpdates;
class HostRecord;
class RemoteGuard;
class SelfUpdate;
struct Config;
struct Hooks;

// What the machines ask of the parts above them: the online address (its
// state, its opening and closing, the base of its approval pages), the API
// server that keeps the audit, and this computer's room for the card. Those
// parts are made after the machines (or are a test's own), so each is asked
// for at the call and never kept. Implemented on top, over the Daemon.
class MachineParts {
 public:
  virtual ~MachineParts() = default;
  // The online address and the error that stops it; "" and none while it
  // does not run or there is no online part.
  virtual std::pair<std::string, std::optional<errors::Error>> OnlineAddress() = 0;
  // Opens or closes the online address as pairing and the rest need it;
  // nothing without an online part.
  virtual base::Status SyncOnline(const base::Context& ctx) = 0;
  // The base of the dashboard's approval pages, "" without an online part.
  virtual std::string ApproveBase() = 0;
  // None while the API server is not made.
  virtual api::Server* API() = 0;
  // This computer's room: free addresses, memory, disk and apps that fit.
  virtual api::Json Capacity() = 0;
};

// What the online server lends a pairing request or a machine's call it
// hands over: its clock, its guard against guessing, its check of an
// add-app body, and the replay of a call into the API. Implemented on top,
// over the online server.
class MachineDoor {
 public:
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual RemoteGuard& guard() = 0;
  virtual std::chrono::milliseconds FailDelay() const = 0;
  // Whether an add-app body adds from an upload, a git link or as an empty
  // app, never from a folder of this computer.
  virtual bool AddsNoPath(const std::string& body) const = 0;
  // The call replayed as the machine's (see the online server's
  // ReplayMachine); the status answered.
  virtual int ReplayMachine(const http::Request& in, const base::Context& ctx, http::Exchange& w,
                            std::function<base::Result<size_t>(char*, size_t)> read, bool through) = 0;

 protected:
  ~MachineDoor() = default;
};

// A body read whole before a machine call goes on, because its digest is
// checked (served calls) or signed (forwarded calls): up to 1 MiB in
// memory, larger ones in a spool file that is gone once the body is.
class MachineBody {
 public:
  ~MachineBody();
  MachineBody(const MachineBody&) = delete;
  MachineBody& operator=(const MachineBody&) = delete;
  MachineBody(MachineBody&&) = delete;

  int64_t size() const { return size_; }
  const std::string& sum() const { return sum_; }
  // The bytes from the start again.
  base::Status Rewind();
  base::Result<size_t> Read(char* buf, size_t n);
  // The whole body when it is held in memory.
  const std::string* memory() const { return fd_ < 0 ? &mem_ : nullptr; }

 private:
  friend class PairedMachines;
  MachineBody() = default;
  std::string mem_;
  size_t off_ = 0;
  int fd_ = -1;
  int64_t size_ = 0;
  std::string sum_;
  std::atomic<int>* slots_ = nullptr;  // the spool slot this body holds
};

}  // namespace qv::daemon

namespace qv::backup {
class Folder;
class Place;
}  // namespace qv::backup

namespace qv::daemon {

class PairedMachines final : public api::MachineStore,
                             public api::MachineBackupStore,
                             public api::PairingSwitch,
                             public api::FleetUpdater {
 public:
  struct Uses {
    const base::Logger& log;
    const Config& cfg;
    const Hooks& hooks;
    std::function<std::string()> name;  // this computer's machine name
    std::function<std::chrono::system_clock::time_point()> now;
    const base::Context& ctx;  // the daemon's, which a pairing code's wait ends with
    std::function<void(std::function<void(const base::Context&)>)> go;  // runs a task of the daemon's
    HostRecord& host;                                                    // the pairing switch
    AppRegistry& apps;
    const AppViews& views;  // the apps on the card
    AppBackups& backups;    // the apps' protection; an unpaired machine's place goes
    api::Events& events;    // the apps' protection changed with a machine's place
    SelfUpdate& updates;    // the version and the update on the card, and the fleet update
    MachineParts& parts;
  };
  PairedMachines();
  ~PairedMachines() override;
  PairedMachines(const PairedMachines&) = delete;
  PairedMachines& operator=(const PairedMachines&) = delete;

  // ---- the daemon's start ----
  // Handed once, before the identity is opened.
  void Use(Uses u) { u_.emplace(std::move(u)); }
  base::Status OpenIdentity(const std::string& dir);
  base::Result<std::string> HostID();
  base::Result<TLSCert> Certificate(const std::string& name);
  base::Result<std::pair<std::string, std::string>> PublicKeys();
  void OpenMachines(const std::string& path);

  // ---- the local API ----
  api::R<api::Json> Card(const api::Ctx& ctx) override;
  api::R<api::Json> Code(const api::Ctx& ctx, const api::Cred& cred) override;
  api::R<api::Json> Join(const api::Ctx& ctx, const api::Json& req, const api::Cred& cred) override;
  api::R<api::Json> List(const api::Ctx& ctx) override;
  api::R<api::Json> Remove(const api::Ctx& ctx, const std::string& name) override;
  api::R<api::Json> SetElsewhere(const api::Ctx& ctx, const std::string& name, bool elsewhere) override;
  api::St Unpaired(const api::Ctx& ctx, const std::string& name) override;
  api::St SetPairing(const api::Ctx& ctx, bool on) override;
  // Updating this computer with every paired machine (fleet_update.h).
  api::R<api::Json> MachineUpdate(const api::Ctx& ctx, const std::string& from, const std::string& version) override;
  api::R<api::Json> UpdateAll(const api::Ctx& ctx) override;

  // ---- backups kept here for other machines ----
  api::R<api::Json> BackupsFree(const api::Ctx& ctx, const std::string& from) override;
  api::St DeleteBackup(const api::Ctx& ctx, const std::string& from, const std::string& name) override;
  api::St DeleteStored(const api::Ctx& ctx, const std::string& host_id) override;
  api::R<Got> GetBackup(const api::Ctx& ctx, const std::string& from, const std::string& name) override;
  api::R<api::Json> ListBackups(const api::Ctx& ctx, const std::string& from, const std::string& prefix) override;
  api::St PutBackup(const api::Ctx& ctx, const std::string& from, const std::string& name, int64_t size,
                    api::BodyReader& body) override;
  // The machines whose backups are kept here, each with its total size.
  api::Json StoredFor(const base::Context& ctx);
  // Host id -> name of the machines that keep backups here; the names of
  // machines paired now win over remembered ones.
  std::map<std::string, std::string> StorerNames();
  // The read-only place over those backups; none while there is no folder.
  std::unique_ptr<backup::Place> KeptStore();
  // A machine place's call, audited as sent.
  void AuditSent(const pairing::Machine& m, const std::string& method, const std::string& route, int status);
  std::string DataRoot() const;

  // ---- the online address ----
  void ServePair(const http::Request& r, http::Exchange& w, MachineDoor& s);
  void ServeMachine(const http::Request& r, http::Exchange& w, MachineDoor& s);
  // The API's forward hook: the owner's call carried on to a paired machine
  // as the request target given (api::ForwardFunc).
  void Forward(http::Exchange& w, const http::Request& r, const base::Context& ctx, const std::string& machine,
               const std::string& target);
  // Whether pairing needs the online address: a machine is paired, a code
  // is open, or a code or join is under way.
  bool WantOnline();

  // This computer's machine name; "" before Use.
  std::string Name() const;
  pairing::Store* store() { return store_.get(); }
  pairing::Client& client() { return client_; }

 private:
  class IdentitySigner;
  struct Hold;
  bool PairingOff() const;
  pairing::Hello HelloFor(const std::string& address) const;
  // The online address and the error that stops it.
  std::pair<std::string, std::optional<errors::Error>> OnlineAddress();
  base::Status SyncOnline(const base::Context& ctx);
  // Keeps the online address wanted while a code or join runs; the
  // address, once it is up.
  base::Result<std::string> HoldOnline(const base::Context& ctx, std::unique_ptr<Hold>& hold);
  bool TellUnpaired(const base::Context& ctx, const pairing::Machine& m);
  api::Json MachineView(const pairing::Machine& m) const;
  api::Json FetchCard(const base::Context& ctx, const pairing::Machine& m, bool* reachable);
  void Audit(const std::string& action, const std::string& machine, const std::string& host_id,
             const std::string& method, const std::string& route, const std::string& path, int status,
             const std::string& via, const api::Cred& cred, const std::string& result);
  void RefuseCall(const http::Request& r, http::Exchange& w, MachineDoor& s, const std::string& route,
                  const std::string& reason, const pairing::Machine* who);
  // The body of a call, read whole and checked against want (empty: any),
  // or the status to answer.
  std::variant<std::unique_ptr<MachineBody>, int> ReadBody(http::Exchange& w, const http::Request& r,
                                                           const std::string& want);
  base::Result<std::unique_ptr<backup::Folder>> BackupStore();
  base::Result<std::pair<int64_t, int64_t>> StoreSpace(const backup::Folder& f);
  static base::Status StoreName(const std::string& name, const std::string& owner);
  std::map<std::string, std::string> LoadStorers();
  void SaveStorers(const std::map<std::string, std::string>& names);
  void RememberStorer(const std::string& host_id, const std::string& name);

  std::optional<Uses> u_;
  std::optional<identity::Identity> id_;
  std::string host_id_;
  std::unique_ptr<IdentitySigner> signer_;
  std::unique_ptr<pairing::Store> store_;
  std::unique_ptr<pairing::Codes> codes_;
  std::unique_ptr<pairing::Verifier> verify_;
  pairing::Client client_;
  std::mutex mu_;  // holding_ and code_stop_
  int holding_ = 0;
  base::CancelFunc code_stop_;
  std::atomic<int> spool_{0};  // spool slots taken, of 4
  std::unique_ptr<FleetUpdates> fleet_;
};

}  // namespace qv::daemon
