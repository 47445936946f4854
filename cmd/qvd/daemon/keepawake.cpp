/*
 * Keeps a logind inhibitor lock as an open file descriptor. SystemBus opens the connection that a
 * DBusLogind then owns, KeepAwake::Start asks its Logind for the lock and stores the descriptor,
 * and Stop closes it. Each class has its own mutex: one serialises use of the connection, the
 * other guards the held descriptor.
 */
#include "cmd/qvd/daemon/keepawake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>

#include "base/err.h"

namespace qv::daemon {

namespace {

// Joins the bus error's name and message as "name: message" when e is set. Otherwise it falls back
// on r, which sd-bus gives as a negative errno, hence the sign change.
base::Err BusErr(int r, const sd_bus_error* e) {
  if (e != nullptr && sd_bus_error_is_set(e)) {
    std::string msg = e->name ? e->name : "";
    if (e->message) msg += std::string(msg.empty() ? "" : ": ") + e->message;
    return base::New(msg);
  }
  return base::SysErr("sd-bus", -r);
}

}  // namespace

base::Result<std::unique_ptr<DBusLogind>> SystemBus() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return base::Wrap(BusErr(r, nullptr), "machine: system bus");
  return std::unique_ptr<DBusLogind>(new DBusLogind(bus));
}

DBusLogind::~DBusLogind() { (void)Close(); }

base::Status DBusLogind::Close() {
  std::lock_guard lk(mu_);
  // sd_bus_flush_close_unref returns null, so a second Close, such as the destructor's, does
  // nothing and a later Inhibit is refused.
  if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
  return base::Ok();
}

base::Result<base::Fd> DBusLogind::Inhibit(const std::string& what, const std::string& who, const std::string& why,
                                           const std::string& mode) {
  std::lock_guard lk(mu_);
  auto fail = [](base::Err e) { return base::Wrap(std::move(e), "machine: logind Inhibit"); };
  if (bus_ == nullptr) return fail(base::New("the bus connection is closed"));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", what.c_str(),
                             who.c_str(), why.c_str(), mode.c_str());
  if (r < 0) {
    base::Err e = BusErr(r, &error);
    sd_bus_error_free(&error);
    return fail(e);
  }
  int fd = -1;
  r = sd_bus_message_read(reply, "h", &fd);
  base::Result<base::Fd> out = base::Err();
  if (r < 0) {
    out = fail(BusErr(r, nullptr));
  } else {
    // The descriptor belongs to the message; keep a copy of our own.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
      out = fail(base::SysErr("dup", errno));
    } else {
      out = base::Fd(own);
    }
  }
  // This closes the message's descriptor, so it must come after the duplicate is made.
  sd_bus_message_unref(reply);
  return out;
}

base::Status KeepAwake::Start() {
  // Held across the bus call, so two concurrent starts still take one lock.
  std::lock_guard lk(mu_);
  if (lock_.Valid()) return base::Ok();
  QV_ASSIGN(base::Fd fd, logind_->Inhibit("sleep:idle", "Quorvane", "Keeping published projects online", "block"));
  if (!fd.Valid()) return base::New("machine: logind returned fd " + std::to_string(fd.Get()));
  lock_ = std::move(fd);
  return base::Ok();
}

base::Status KeepAwake::Stop() {
  std::lock_guard lk(mu_);
  if (!lock_.Valid()) return base::Ok();
  // Release empties lock_ first, so Held turns false even if close fails and nothing closes the
  // number again.
  int fd = lock_.Release();
  if (::close(fd) != 0) return base::SysErr("close logind-inhibit", errno);
  return base::Ok();
}

bool KeepAwake::Held() const {
  std::lock_guard lk(mu_);
  return lock_.Valid();
}

}  // namespace qv::daemon
