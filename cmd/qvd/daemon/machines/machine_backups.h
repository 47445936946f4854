// Backups across paired machines: a paired machine as a backup place of
// this computer (its objects kept there through signed calls), and the
// read-only place over the backups other machines keep here.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qvd/daemon/backups/backups.h"
#include "qvd/backup/place.h"
#include "qvd/pairing/client.h"

namespace qv::daemon {

class PairedMachines;

class MachinePlace final : public backup::Place, public NamedPlace {
 public:
  MachinePlace(PairedMachines& m, std::string id, std::string host_id)
      : m_(m), id_(std::move(id)), host_id_(std::move(host_id)) {}

  base::Status Delete(const base::Context& ctx, const std::string& name) override;
  std::optional<int64_t> Free(const base::Context& ctx) override;
  base::Result<std::unique_ptr<base::Reader>> Get(const base::Context& ctx, const std::string& name) override;
  std::string ID() const override { return id_; }
  std::string Kind() const override { return "machine"; }
  base::Result<std::vector<backup::Object>> List(const base::Context& ctx, const std::string& prefix) override;
  base::Status Put(const base::Context& ctx, const std::string& name, base::Reader& r) override;
  std::string Label() const override;
  std::string Title() const override;
  const std::string& HostID() const { return host_id_; }
  // The name the machine's last listing gave the maker of that host id.
  std::string MadeBy(const std::string& host_id) const;

 private:
  // One signed call: with a streamed body (stream set), with its answer
  // written to sink (a download), or with no body at all.
  base::Result<pairing::Answer> Call(const base::Context& ctx, const std::string& method, const std::string& target,
                                     const pairing::BodyRead* stream, int64_t size, const pairing::BodySink* sink,
                                     int64_t max_body);
  // A call of no body within 30 s whose JSON answer (status 200) fills out.
  base::Result<int> JSON(const base::Context& ctx, const std::string& method, const std::string& target,
                         api::Json* out);
  std::string NameOfMachine() const;

  PairedMachines& m_;
  const std::string id_, host_id_;
  mutable std::mutex mu_;  // names_
  std::map<std::string, std::string> names_;
};

// The backups kept here for other machines, offered for finding and
// restoring; nothing is written or deleted through it.
class KeptPlace final : public backup::Place, public NamedPlace {
 public:
  explicit KeptPlace(std::unique_ptr<backup::Folder> f) : f_(std::move(f)) {}
  base::Status Delete(const base::Context&, const std::string&) override;
  std::optional<int64_t> Free(const base::Context& ctx) override { return f_->Free(ctx); }
  base::Result<std::unique_ptr<base::Reader>> Get(const base::Context& ctx, const std::string& name) override {
    return f_->Get(ctx, name);
  }
  std::string ID() const override { return "kept"; }
  std::string Kind() const override { return "machine"; }
  base::Result<std::vector<backup::Object>> List(const base::Context& ctx, const std::string& prefix) override {
    return f_->List(ctx, prefix);
  }
  base::Status Put(const base::Context&, const std::string&, base::Reader&) override;
  std::string Label() const override { return "the copies kept for other machines"; }
  std::string Title() const override { return "Kept for other machines"; }
  const std::string& Dir() const { return f_->Dir(); }

 private:
  std::unique_ptr<backup::Folder> f_;
};

// The maker of a backup object: the host id of its second name segment,
// or "" for a name of another shape.
std::string HostOf(const std::string& name);

}  // namespace qv::daemon
