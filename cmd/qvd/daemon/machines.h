// Paired machines as a part of the daemon: the machine identity, the store
// of paired machines, the one open pairing code, the checker of signed
// calls and the client that makes them. Pairing, unpairing, the cards and
// the owner's forwarded calls are operations of this part; the online
// address hands it the pairing requests and signed calls it receives.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/context.h"
#include "cmd/qvd/daemon/parts.h"
#include "core/api/backend.h"
#include "qvd/identity/identity.h"
#include "qvd/pairing/calls.h"
#include "qvd/pairing/client.h"
#include "qvd/pairing/pairing.h"
#include "qvd/pairing/store.h"

namespace qv::http {
struct Request;
class Exchange;
}  // namespace qv::http

namespace qv::daemon {

class FleetUpdates;
class OnlineServer;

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

class PairedMachines final : public MachinePart,
                             public api::MachineStore,
                             public api::MachineBackupStore,
                             public api::PairingSwitch,
                             public api::FleetUpdater {
 public:
  PairedMachines();
  ~PairedMachines() override;
  PairedMachines* Built() override { return this; }

  // ---- the daemon's start ----
  base::Status OpenIdentity(Daemon& d, const std::string& dir) override;
  base::Result<std::string> HostID(Daemon& d) override;
  base::Result<TLSCert> Certificate(Daemon& d, const std::string& name) override;
  base::Result<std::pair<std::string, std::string>> PublicKeys(Daemon& d) override;
  void OpenMachines(Daemon& d, const std::string& path) override;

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
  void ServePair(const http::Request& r, http::Exchange& w, OnlineServer& s);
  void ServeMachine(const http::Request& r, http::Exchange& w, OnlineServer& s);
  // The API's forward hook: the owner's call carried on to a paired machine.
  void Forward(http::Exchange& w, const http::Request& r, const base::Context& ctx, const std::string& machine,
               const std::string& inner);
  // Whether pairing needs the online address: a machine is paired, a code
  // is open, or a code or join is under way.
  bool WantOnline();

  // This computer's machine name.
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
  void RefuseCall(const http::Request& r, http::Exchange& w, OnlineServer& s, const std::string& route,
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

  Daemon* d_ = nullptr;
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

PairedMachines* MachinesOf(Daemon& d);

}  // namespace qv::daemon
