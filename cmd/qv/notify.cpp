/*
 * Shows the daemon's alerts as desktop notifications over the D-Bus session bus. NotifyCmd takes a
 * lock, opens a desktop and lets NotifyLoop poll every 30 seconds until a signal arrives or the
 * bus goes away. BusDesktop shares one bus between its callers and a watcher thread, and the
 * watcher cancels a context that wakes the loop when the bus ends. When a condition for starting
 * isn't met, the command ends quietly with 0.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "cmd/qv/computer.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"

namespace qv::client {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObject = "/org/freedesktop/Notifications";

// libsystemd is loaded when a desktop is first asked for: only `notify`
// talks to a bus, and linking it made every other command load it and the
// six libraries it needs at its start. The functions used here, each
// X(name) for sd_bus_<name>:
#define QV_SD_BUS_FUNCTIONS(X) \
  X(call) X(call_method) X(error_free) X(error_is_set) X(flush_close_unref) X(get_fd) X(is_open) \
  X(message_append) X(message_enter_container) X(message_exit_container) X(message_new_method_call) \
  X(message_read) X(message_unref) X(new) X(process) X(set_address) X(set_bus_client) X(start) X(unref)

// Each field takes its type from the systemd header, so calls through the pointers are checked
// like direct ones. The entry call, for example, becomes bus_call with the type of sd_bus_call.
struct SdBus {
#define QV_SD_BUS_FIELD(name) decltype(&::sd_bus_##name) bus_##name = nullptr;
  QV_SD_BUS_FUNCTIONS(QV_SD_BUS_FIELD)
#undef QV_SD_BUS_FIELD
  std::string err;  // why it could not be loaded; empty when it was
};

// The static's initialiser runs once, even with several threads. Neither the table nor the library
// is released, so the pointers stay valid until the process ends. Check err before calling through
// them: after a failed load they are null.
const SdBus& Sd() {
  static const SdBus* loaded = [] {
    auto* b = new SdBus;
    void* lib = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* e = ::dlerror();
      b->err = e ? e : "libsystemd.so.0 can't be loaded";
      return b;
    }
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (fn == nullptr && b->err.empty()) b->err = std::string("libsystemd.so.0 has no ") + name;
    };
#define QV_SD_BUS_GET(name) get(b->bus_##name, "sd_bus_" #name);
    QV_SD_BUS_FUNCTIONS(QV_SD_BUS_GET)
#undef QV_SD_BUS_GET
    return b;
  }();
  return *loaded;
}

// sd-bus returns negative errno values, hence the minus sign: -2 gives the text for errno 2. Call
// this before freeing e, whose message it reads.
base::Err BusErr(const std::string& what, int r, const sd_bus_error* e) {
  std::string text = "notify: " + what + ": ";
  text += e && Sd().bus_error_is_set(e) && e->message ? e->message : base::ErrnoText(-r);
  return base::New(text);
}

// The notification service on a session bus. One lock serialises the bus
// between the calls and the thread that watches for its end.
class BusDesktop final : public Desktop {
 public:
  explicit BusDesktop(sd_bus* bus) : bus_(bus) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    done_ = ctx;
    gone_ = cancel;
    // Started last, because Watch may find the bus closed at once and call gone_, which must be
    // set by then.
    watcher_ = std::thread([this] { Watch(); });
  }
  ~BusDesktop() override { (void)Close(); }

  base::Result<std::vector<std::string>> Capabilities() override {
    std::lock_guard l(mu_);
    if (!bus_) return base::New("notify: the bus is closed");
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = Sd().bus_call_method(bus_, kService, kObject, kService, "GetCapabilities", &e, &reply, "");
    if (r < 0) {
      auto err = BusErr("GetCapabilities", r, &e);
      Sd().bus_error_free(&e);
      return err;
    }
    std::vector<std::string> caps;
    if (Sd().bus_message_enter_container(reply, 'a', "s") > 0) {
      // The string read belongs to the reply, so it is copied into caps before the reply is
      // released.
      const char* s = nullptr;
      while (Sd().bus_message_read(reply, "s", &s) > 0) caps.emplace_back(s);
      Sd().bus_message_exit_container(reply);
    }
    Sd().bus_message_unref(reply);
    return caps;
  }

  base::Status Notify(const std::string& title, const std::string& body) override {
    std::lock_guard l(mu_);
    if (!bus_) return base::New("notify: the bus is closed");
    sd_bus_message* m = nullptr;
    int r = Sd().bus_message_new_method_call(bus_, &m, kService, kObject, kService, "Notify");
    if (r >= 0) {
      // The arguments follow the signature: application name, 0 for a new notification, icon,
      // title, body, then a zero count each for the empty actions and hints, and -1 to leave the
      // display time to the desktop. The explicit integer types matter because the function is
      // variadic.
      r = Sd().bus_message_append(m, "susssasa{sv}i", "Quorvane", uint32_t{0}, "quorvane", title.c_str(), body.c_str(),
                                0, 0, int32_t{-1});
    }
    if (r < 0) {
      Sd().bus_message_unref(m);
      return BusErr("Notify", r, nullptr);
    }
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = Sd().bus_call(bus_, m, UINT64_MAX, &e, &reply);
    Sd().bus_message_unref(m);
    if (r < 0) {
      auto err = BusErr("Notify", r, &e);
      Sd().bus_error_free(&e);
      return err;
    }
    uint32_t id = 0;
    r = Sd().bus_message_read(reply, "u", &id);
    Sd().bus_message_unref(reply);
    if (r < 0) return BusErr("Notify reply", r, nullptr);
    return base::Ok();
  }

  base::Context Done() override { return done_; }

  // The lock is released before the join, since Watch needs it to see closing_; holding it would
  // deadlock. A second call, such as the destructor's after NotifyCmd's, finds no thread to join
  // and no bus to close.
  base::Status Close() override {
    {
      std::lock_guard l(mu_);
      closing_ = true;
    }
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard l(mu_);
    if (bus_) {
      Sd().bus_flush_close_unref(bus_);
      bus_ = nullptr;
    }
    gone_();
    return base::Ok();
  }

 private:
  void Watch() {
    for (;;) {
      int fd;
      {
        std::lock_guard l(mu_);
        if (closing_ || !bus_) return;
        int r;
        // Handles everything already queued before waiting, because messages sd-bus has read into
        // memory no longer make the descriptor readable.
        while ((r = Sd().bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0 || Sd().bus_is_open(bus_) <= 0) {
          gone_();
          return;
        }
        fd = Sd().bus_get_fd(bus_);
      }
      // Waits without the lock so that Notify can use the bus meanwhile. The 100 ms limit bounds
      // how long a set closing_ goes unnoticed.
      struct pollfd p = {fd, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
  }

  std::mutex mu_;
  sd_bus* bus_;
  bool closing_ = false;
  base::Context done_;
  base::CancelFunc gone_;
  std::thread watcher_;
};

// Looks at each input character once, so the ampersands it adds aren't escaped again: A&B grows
// from 3 characters to 7.
std::string Escaped(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '&') {
      out += "&amp;";
    } else if (ch == '<') {
      out += "&lt;";
    } else if (ch == '>') {
      out += "&gt;";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Desktop>> SessionDesktop(const std::string& runtime) {
  std::string address;
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) {
    address = a;
  } else {
    // Without the variable, a runtime directory of /run/user/1000 leads to the socket
    // /run/user/1000/bus. Checking it first means that libsystemd isn't loaded when there is no
    // bus.
    const std::string sock = runtime + "/bus";
    struct stat st;
    if (::stat(sock.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return base::New("no session bus");
    address = "unix:path=" + sock;
  }
  if (!Sd().err.empty()) return base::New("notify: " + Sd().err);
  sd_bus* bus = nullptr;
  int r = Sd().bus_new(&bus);
  if (r >= 0) r = Sd().bus_set_address(bus, address.c_str());
  if (r >= 0) r = Sd().bus_set_bus_client(bus, 1);
  if (r >= 0) r = Sd().bus_start(bus);
  if (r < 0) {
    Sd().bus_unref(bus);
    return BusErr("connect to " + address, r, nullptr);
  }
  return std::unique_ptr<Desktop>(std::make_unique<BusDesktop>(bus));
}

// The lock lasts as long as the returned descriptor is open, so the caller must keep it. A second
// copy gets nullopt at once instead of waiting. The lock file itself stays behind, which is
// harmless because only the flock counts.
std::optional<base::Fd> NotifyLock(const std::string& runtime) {
  struct stat st;
  if (runtime.empty() || ::lstat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  const std::string path = runtime + "/quorvane-notify.lock";
  base::Fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.Valid()) return std::nullopt;
  if (::flock(f.Get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return f;
}

void NotifyLoop(const base::Context& ctx, remotes::API& api, Desktop& d, std::chrono::milliseconds interval) {
  // Stays false if the capabilities can't be read, and the body is then sent as plain text.
  bool markup = false;
  if (auto caps = d.Capabilities()) {
    for (const auto& c : *caps) markup = markup || c == "body-markup";
  }
  std::map<std::string, bool> shown;
  for (;;) {
    json::Value alerts;
    if (api::call::Alerts(api, &alerts)) {
      // Rebuilt from each answer, so an alert that disappears is forgotten and is shown again if
      // it returns. A failed poll leaves shown as it was, and nothing is repeated after an outage.
      std::map<std::string, bool> next;
      const json::Value& list = alerts.is_array() ? alerts : At(alerts, "alerts");
      for (const auto& a : list) {
        const std::string id = Str(a, "id");
        bool& was = next[id];
        if (auto it = shown.find(id); it != shown.end()) was = it->second;
        if (was) continue;
        const std::string body = markup ? Escaped(Str(a, "body")) : Str(a, "body");
        // A notification that fails leaves false here, so the next poll tries it again.
        was = static_cast<bool>(d.Notify(Str(a, "title"), body));
      }
      shown = std::move(next);
    }
    // Joins the two reasons to stop: the caller's context and the end of the desktop both cut the
    // pause short.
    auto [wait, stop] = base::Context::WithCancel(ctx);
    auto reg = d.Done().OnDone(stop);
    const bool ended = wait.WaitFor(interval);
    stop();
    if (ended || ctx.Done() || d.Done().Done()) return;
  }
}

int NotifyCmd() {
  if (Hook().geteuid() == 0) return 0;
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (!rt || !*rt) return 0;
  const std::string runtime = rt;
  // Taken before the desktop is opened and held until the function returns, so a second copy never
  // gets as far as the bus.
  auto lock = NotifyLock(runtime);
  if (!lock) return 0;
  auto desktop = Hook().open_desktop(runtime);
  if (!desktop) return 0;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  {
    // The inner block ends the signal watch before the desktop is closed.
    SignalWatch signals([cancel = cancel] { cancel(); });
    DaemonClient dc;
    NotifyLoop(ctx, dc, **desktop, 30s);
  }
  (void)(*desktop)->Close();
  cancel();
  return 0;
}

std::span<const Row> NotifyRows() {
  static const Row rows[] = {
      {.forms = {"notify"},
       .run = [](Runner&) { return NotifyCmd(); },
       .help = {{"computer", 50,
         R"(  notify   (show alerts as desktop notifications while you are signed in))"}}},
  };
  return rows;
}

}  // namespace qv::client
