// The desktop's authorization service on the system bus, which the daemon
// asks whether a user at the computer may approve a change.

#include <poll.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "core/api/identity.h"

namespace qv::api {

struct Polkit::Impl {
  std::mutex mu;  // sd-bus connections are not thread-safe
  // Null once closed; CheckAuthorization looks for that before it builds a call.
  sd_bus* bus = nullptr;
};

Polkit::Polkit(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Polkit::~Polkit() { Close(); }

// A factory, because a constructor couldn't return the failure. sd-bus reports errors as negative
// errno values, hence the -r for strerror.
base::Result<std::unique_ptr<Polkit>> Polkit::New() {
  auto impl = std::make_unique<Impl>();
  int r = sd_bus_open_system(&impl->bus);
  if (r < 0) return base::New(fmt::format("api: system bus: {}", strerror(-r)));
  return std::unique_ptr<Polkit>(new Polkit(std::move(impl)));
}

void Polkit::Close() {
  std::lock_guard lock(impl_->mu);
  // The call returns null, so closing twice, or closing and then destroying, does nothing the
  // second time.
  if (impl_->bus) impl_->bus = sd_bus_flush_close_unref(impl_->bus);
}

namespace {

constexpr const char* kDest = "org.freedesktop.PolicyKit1";
constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kIface = "org.freedesktop.PolicyKit1.Authority";

// "approve-" and 8 random bytes as 16 hex digits, so that cancelling one check doesn't close the
// dialog of another made over the same connection.
std::string CancelID() {
  std::random_device rd;
  std::string s = "approve-";
  for (int i = 0; i < 8; ++i) s += fmt::format("{:02x}", rd() & 0xff);
  return s;
}

// Frees the message on every return path; sd-bus accepts null here, so a call that was never built
// is fine.
struct Msg {
  sd_bus_message* m = nullptr;
  ~Msg() { sd_bus_message_unref(m); }
};

base::Err BusErr(int r) { return base::New(fmt::format("api: polkit: {}", strerror(-r))); }

}  // namespace

base::Result<bool> Polkit::CheckAuthorization(const base::Context& ctx, const Subject& subject,
                                              const std::string& action, bool interactive) {
  std::string cancel_id = CancelID();
  Msg call;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->bus) return base::New("api: polkit: closed");
    int r = sd_bus_message_new_method_call(impl_->bus, &call.m, kDest, kPath, kIface, "CheckAuthorization");
    if (r < 0) return BusErr(r);
    // A subject is a kind with a map of 2 entries. The casts matter: the variadic call reads
    // exactly 32 bits for "u" and 64 for "t". The start time tells the process from a later one
    // with the same pid.
    r = sd_bus_message_append(call.m, "(sa{sv})", "unix-process", 2, "pid", "u",
                              static_cast<uint32_t>(subject.pid), "start-time", "t",
                              static_cast<uint64_t>(subject.start_time));
    if (r >= 0) r = sd_bus_message_append(call.m, "s", action.c_str());
    if (r >= 0) r = sd_bus_message_append(call.m, "a{ss}", 0);
    // Flag 1 lets the service ask the user; with 0 it answers without a dialog.
    if (r >= 0) r = sd_bus_message_append(call.m, "us", static_cast<uint32_t>(interactive ? 1 : 0), cancel_id.c_str());
    if (r < 0) return BusErr(r);
  }
  // The reply comes when the user has answered the desktop's dialog, which
  // may take minutes: wait in short steps so the context can end the wait.
  struct Wait {
    bool done = false;
    // A negative errno; allowed counts only when done is set and this is 0.
    int err = 0;
    bool allowed = false;
    std::string text;
  } w;
  auto on_reply = [](sd_bus_message* m, void* ud, sd_bus_error* e) -> int {
    auto* w = static_cast<Wait*>(ud);
    w->done = true;
    if (sd_bus_error_is_set(e)) {
      w->err = -EIO;
      w->text = e->message ? e->message : e->name;
      return 0;
    }
    // Ints, because sd-bus stores a "b" as an int. A challenge without authorization (0, 1) counts
    // as not allowed.
    int ok = 0, chal = 0;
    int r = sd_bus_message_enter_container(m, 'r', "bba{ss}");
    if (r >= 0) r = sd_bus_message_read(m, "bb", &ok, &chal);
    if (r < 0) {
      w->err = r;
      return 0;
    }
    w->allowed = ok != 0;
    return 0;
  };
  sd_bus_slot* slot = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    // UINT64_MAX means no timeout, so only a reply, a bus error or the context ends the wait.
    int r = sd_bus_call_async(impl_->bus, &slot, call.m, on_reply, &w, UINT64_MAX);
    if (r < 0) return BusErr(r);
  }
  while (!w.done && !ctx.Done()) {
    std::unique_lock lock(impl_->mu);
    int r = sd_bus_process(impl_->bus, nullptr);
    if (r < 0) {
      w.done = true;
      w.err = r;
      break;
    }
    // Something was handled and more may be queued, so look at done again before sleeping.
    if (r > 0) continue;
    // At most 100000 microseconds, so an ended context is noticed within about a tenth of a
    // second.
    sd_bus_wait(impl_->bus, 100000);
  }
  {
    std::lock_guard lock(impl_->mu);
    // A handler still pending points at w on this stack; dropping the slot detaches it, so a late
    // reply can't write there after the return.
    sd_bus_slot_unref(slot);
  }
  // An answer that did arrive wins, even if the context ended meanwhile.
  if (w.done && w.err == 0) return w.allowed;
  base::Err err = !w.done ? ctx.Error()
                          : (w.text.empty() ? BusErr(w.err) : base::New("api: polkit: " + w.text));
  if (ctx.Done()) {
    // Close the dialog the desktop may still show.
    std::lock_guard lock(impl_->mu);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The result is ignored: whether or not the dialog closes, the caller gets the error chosen
    // above.
    sd_bus_call_method(impl_->bus, kDest, kPath, kIface, "CancelCheckAuthorization", &e, &reply, "s",
                       cancel_id.c_str());
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
  }
  return err;
}

}  // namespace qv::api
