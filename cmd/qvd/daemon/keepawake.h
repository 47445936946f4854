// Keeps the computer awake while the daemon runs: an inhibitor lock of the
// login manager, held as an open file descriptor. Closing the descriptor
// releases the lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/fd.h"
#include "base/result.h"

struct sd_bus;

namespace qv::daemon {

// The login manager's one operation we need.
class Logind {
 public:
  virtual ~Logind() = default;
  // The inhibitor lock's descriptor; the caller owns it.
  virtual base::Result<base::Fd> Inhibit(const std::string& what, const std::string& who, const std::string& why,
                                         const std::string& mode) = 0;
};

// The login manager over the system bus.
class DBusLogind final : public Logind {
 public:
  ~DBusLogind() override;
  DBusLogind(const DBusLogind&) = delete;
  DBusLogind& operator=(const DBusLogind&) = delete;

  base::Result<base::Fd> Inhibit(const std::string& what, const std::string& who, const std::string& why,
                                 const std::string& mode) override;
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<DBusLogind>> SystemBus();
  explicit DBusLogind(sd_bus* bus) : bus_(bus) {}
  std::mutex mu_;  // sd-bus connections are not safe from several threads
  sd_bus* bus_;
};

// Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
base::Result<std::unique_ptr<DBusLogind>> SystemBus();

class KeepAwake {
 public:
  explicit KeepAwake(std::shared_ptr<Logind> logind) : logind_(std::move(logind)) {}
  // Takes the lock unless one is held.
  base::Status Start();
  // Releases a held lock; without one, nothing to do.
  base::Status Stop();
  bool Held() const;

 private:
  std::shared_ptr<Logind> logind_;
  mutable std::mutex mu_;  // guards lock_
  base::Fd lock_;          // "logind-inhibit"
};

}  // namespace qv::daemon
