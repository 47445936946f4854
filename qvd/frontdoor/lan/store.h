// The LAN door's store: which private address of the computer the door
// uses, the port of every app on it, the path mounts, the certificate (a
// leaf of the local authority or the owner's own pair), the listeners the
// daemon binds (as root, so 443 works) and the state folder that keeps all
// of it but the leaf across restarts. It serves nobody itself: the front
// serves the listeners it is handed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/result.h"
#include "qvd/front/listener.h"
#include "qvd/frontdoor/lan/ca.h"

namespace qv::lan {

using Listener = front::Listener;

extern const base::Err ErrAddress;      // "lan: not one of this computer's own private addresses"
extern const base::Err ErrNoAddress;    // "lan: this computer has no private address on its default route"
extern const base::Err ErrCertFlags;    // "lan: --cert and --key go together with --domain; ..."
extern const base::Err ErrMountTarget;  // "lan: a mount's target is 127.0.0.1:<port> or [::1]:<port>"
extern const base::Err ErrMountPath;    // "lan: not a mount path"
extern const base::Err ErrNoMount;      // "lan: no such mount"
extern const base::Err ErrOff;          // "lan: LAN addresses are off"
extern const base::Err ErrNoCA;         // "lan: no local CA"

// A new mount's path collides with path.
struct OverlapError : base::ErrorBase {
  std::string path, with;
  OverlapError(std::string p, std::string w) : path(std::move(p)), with(std::move(w)) {}
  std::string Message() const override { return "lan: " + path + " overlaps " + with; }
};
// A port that could not be bound; addr is "ip:port".
struct BindError : base::ErrorBase {
  std::string ip;
  int port = 0;
  base::Err err;
  BindError(std::string i, int p, base::Err e) : ip(std::move(i)), port(p), err(std::move(e)) {}
  std::string Message() const override;
  std::vector<base::Err> Unwrap() const override { return {err}; }
};
// A mount target that is one of the system's own ports.
struct OwnPortError : base::ErrorBase {
  std::string target;
  explicit OwnPortError(std::string t) : target(std::move(t)) {}
  std::string Message() const override { return "lan: " + target + " is one of our own ports"; }
};
// An owner's certificate that is not valid now, with its end.
struct ExpiredError : base::ErrorBase {
  Time end;
  explicit ExpiredError(Time e) : end(e) {}
  std::string Message() const override { return ErrCertExpired.Message(); }
  std::vector<base::Err> Unwrap() const override { return {ErrCertExpired}; }
};

struct HostAddrs {
  std::vector<std::string> def;  // the default route's interface
  std::vector<std::string> all;  // every interface
};

using AddrsFunc = std::function<base::Result<HostAddrs>()>;
using BindFunc = std::function<base::Result<std::shared_ptr<Listener>>(const std::string& ip, int port)>;

struct Config {
  std::string dir;
  AddrsFunc addrs;  // empty: SystemAddrs
  BindFunc bind;    // empty: a TCP listener on exactly ip:port, IPv4 only
  std::function<Time()> now;
};

struct Settings {
  std::string address{};
  std::string domain{};
  bool no_domain = false;
  std::optional<std::string> cert_pem{}, key_pem{};  // set: the owner brings a pair
  std::string main{};
};

struct Mount {
  std::string project, path, target;
  bool strip = false;
  bool operator==(const Mount&) const = default;
};

struct View {
  bool on = false;
  std::string address, domain;
  bool own = false, ca_new = false, gone = false;
  std::string main;
  std::map<std::string, int> ports;
  std::vector<Mount> mounts;
  Time leaf_end{};
  std::map<std::string, std::shared_ptr<Listener>> listening;
  std::map<std::string, base::Err> bind_err;
  std::string cert, key;
  // "https://host[:port]" of the app; "" when off or the app has no port.
  std::string URL(const std::string& app) const;
};

base::Result<HostAddrs> SystemAddrs();
base::Result<std::string> PickAddress(const std::string& wanted, const HostAddrs& addrs);
std::map<std::string, int> AssignPorts(const std::map<std::string, int>& old, const std::vector<std::string>& apps,
                                       const std::string& main);
base::Status ValidPath(const std::string& path);
// The target in canonical form, "127.0.0.1:<port>" or "[::1]:<port>".
base::Result<std::string> ParseTarget(const std::string& text);
base::Status CheckMount(const Mount& m, const std::vector<Mount>& existing);

class Front {
 public:
  // A store comes back with a warning when its certificate failed to load:
  // the door is then off until switched on again.
  struct Opened {
    std::unique_ptr<Front> front;
    base::Err warning;
  };
  static base::Result<Opened> Open(Config cfg);

  base::Status On(const std::vector<std::string>& all, const std::vector<std::string>& live, const Settings& s);
  base::Result<bool> Sync(const std::vector<std::string>& all, const std::vector<std::string>& live);
  base::Status Off();
  base::Result<bool> Renew();
  base::Status AddMount(const Mount& m, const std::function<bool(const std::string& ip, int port)>& own_port);
  base::Status RemoveMount(const std::string& app, const std::string& path);
  View Snapshot();
  std::string URL(const std::string& app);
  bool IsOn();
  base::Result<std::string> CA();

 private:
  struct State {
    bool on = false;
    std::string address, domain;
    bool own = false, ca_new = false;
    std::string main;
    std::map<std::string, int> ports;
    std::vector<Mount> mounts;
  };
  explicit Front(Config cfg) : cfg_(std::move(cfg)) {}
  std::string Path(const char* name) const { return cfg_.dir + "/" + name; }
  base::Status WriteState();
  base::Status LoadCert();
  base::Status LoadCA(bool make, const std::string& domain);
  base::Status WriteCA(const lan::CA& ca, const std::string& key_pem);
  base::Status IssueLeaf();
  // What each listener was bound for: a bind seam may listen elsewhere.
  struct Bound {
    std::shared_ptr<Listener> l;
    std::string ip;
    int port = 0;
  };
  void Reconcile(const std::vector<std::string>& live, std::map<std::string, Bound> fresh);
  View ViewLocked(bool ask_addrs);

  Config cfg_;
  std::mutex mu_;  // guards everything below
  State st_;
  std::optional<lan::CA> ca_;
  std::string ca_key_;
  std::string leaf_cert_, leaf_key_;
  Time leaf_end_{};
  std::map<std::string, Bound> lns_;
  std::map<std::string, base::Err> bind_err_;
};

}  // namespace qv::lan
