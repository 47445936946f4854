// The route families a server is given: one pointer per family interface
// (route_families.h), each of which may be absent. A route whose family is absent
// answers 404 QV-MACHINE-003, the answer of a route that is not there.
//
// Whatever does a family's work offers it: `Offer(&service)` fills every
// family that service's type implements, so services can be offered one by
// one, and one object may offer many.
#pragma once

#include <tuple>
#include <type_traits>

namespace qv::api {

class AppGate;
// The host.
class HostBackend;
class SelftestLogBackend;
class Updater;
class HostServiceBackend;
class AlertsBackend;
class WatchBackend;
class WatchNoticer;
// Apps and their reads.
class ProjectsBackend;
class PublishBackend;
class AppLogsBackend;
class JobBackend;
class ResourcesBackend;
class PriorityBackend;
class ShieldBackend;
class HealthBackend;
// Domains and e-mail.
class DomainsBackend;
class DomainRemoveBackend;
class DomainMover;
class TailscaleAddressBackend;
class EmailBackend;
class SendingDomainBackend;
// Secrets of an app.
class KeysBackend;
class GitTokenBackend;
// Data.
class DatabaseBackend;
class DBConnectBackend;
class HostedBackend;
class StudioBackend;
class ImportBackend;
// Backups.
class BackupsBackend;
class RecoveryKeyFlag;
class FreshRestoreBackend;
class RemoveBackupsBackend;
// How the computer is reached.
class RemoteBackend;
class RemoteDomainBackend;
class RemoteMarker;
class FrontdoorBackend;
class LANBackend;

class Families {
 public:
  // The family I, or nullptr when it is absent.
  template <class I>
  I* Get() const {
    return std::get<I*>(ptrs_);
  }
  template <class I>
  Families& Set(I* v) {
    std::get<I*>(ptrs_) = v;
    return *this;
  }
  // Offers every family that T implements; v null offers none.
  template <class T>
  Families& Offer(T* v) {
    if (v) std::apply([v](auto*&... slot) { (Fill(slot, v), ...); }, ptrs_);
    return *this;
  }
  // Whether no family at all is offered.
  bool Empty() const {
    return std::apply([](auto*... p) { return ((p == nullptr) && ...); }, ptrs_);
  }

 private:
  template <class I, class T>
  static void Fill(I*& slot, T* v) {
    if constexpr (std::is_convertible_v<T*, I*>) slot = v;
  }

  std::tuple<AppGate*, HostBackend*, SelftestLogBackend*, Updater*, HostServiceBackend*, AlertsBackend*,
             WatchBackend*, WatchNoticer*, ProjectsBackend*, PublishBackend*, AppLogsBackend*, JobBackend*,
             ResourcesBackend*, PriorityBackend*, ShieldBackend*, HealthBackend*, DomainsBackend*,
             DomainRemoveBackend*, DomainMover*, TailscaleAddressBackend*, EmailBackend*, SendingDomainBackend*,
             KeysBackend*, GitTokenBackend*, DatabaseBackend*, DBConnectBackend*, HostedBackend*, StudioBackend*,
             ImportBackend*, BackupsBackend*, RecoveryKeyFlag*, FreshRestoreBackend*, RemoveBackupsBackend*,
             RemoteBackend*, RemoteDomainBackend*, RemoteMarker*, FrontdoorBackend*, LANBackend*>
      ptrs_{};
};

}  // namespace qv::api
