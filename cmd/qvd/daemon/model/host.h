// The host record (<data_root>/host.json) and the relay session: what the
// daemon knows of this computer as a whole. HostRecord owns both and their
// lock; the record in memory changes only when its file was written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"
#include "core/api/records.h"

namespace qv::daemon {

struct RiskNotice {
  int64_t version = 0;
  std::chrono::system_clock::time_point accepted_at{};
  std::string via;
};
struct HostState {
  std::string device_id;
  std::optional<RiskNotice> risk_notice;
  // The size new apps get; unset fields take the standard size's.
  std::optional<api::Resources> default_resources;
  bool pairing_off = false;
};
// host.json's text: two-space indentation, no newline at the end.
std::string EncodeHost(const HostState& h);
// The record in text; an error when it does not decode.
base::Result<HostState> DecodeHost(std::string_view text);

class HostRecord {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  HostRecord(std::string path, Clock now, base::Logger log)
      : path_(std::move(path)), now_(std::move(now)), log_(std::move(log)) {}

  // Reads the file: a missing one is an empty record, one that does not
  // decode is ignored.
  void Load();
  HostState Get() const;
  // A change written to the file; the record in memory changes only when
  // the write succeeded.
  base::Status Update(const std::function<void(HostState&)>& change);

  // The relay service's session from the host secrets ("" when none).
  void SetSession(std::string session);
  std::string Session() const;

  // The risk notice the owner accepts once before any app goes public.
  api::Json Notice() const;
  // The first acceptance's time and way stay.
  base::Status AcceptNotice(int64_t version, const std::string& via);
  bool NoticeRequired() const;

  // The size a new app gets.
  api::Resources DefaultSize() const;

 private:
  base::Status Save(const HostState& h) const;

  const std::string path_;
  const Clock now_;
  const base::Logger log_;
  mutable std::mutex mu_;  // guards host_ and session_
  HostState host_;
  std::string session_;
};

}  // namespace qv::daemon
