// The daemon's configuration file and the seams of its parts.
//
// The installer writes one JSON file; the daemon reads it once at start and
// never writes it. LoadConfig only decodes; Defaults fills what was left out
// and checks the values, in a fixed order, when the daemon starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/config/relay_tunnel.h"
#include "qvd/backup/bucket_limits.h"
#include "qvd/build/gitnet.h"
#include "qvd/front/cloudflare.h"
#include "qvd/frontdoor/lan/store.h"
#include "qvd/net/firewall.h"
#include "qvd/runtime/description.h"
#include "qvd/signin/firewall_check.h"
#include "qvd/uploads/uploads.h"

namespace qv::base::json {
class Decoder;
}

namespace qv::tailscale {
class NodeFactory;
}

namespace qv::frontlink {
class FrontNodes;
}

namespace qv::front {
class CloudflareRunner;
}

namespace qv::daemon {

inline constexpr std::string_view kDefaultDataRoot = "/var/lib/quorvane";
inline constexpr std::string_view kDefaultRunDir = "/run/quorvane";
inline constexpr std::string_view kDefaultSiteFile = "/etc/quorvane/site";
// Own domains get their certificates from Let's Encrypt unless the
// configuration names another authority (the tests name their own).
inline constexpr std::string_view kDefaultACMEDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kDefaultFrontState = "/var/lib/quorvane-front";
// The system group whose members may use the API socket.
inline constexpr std::string_view kGroupName = "quorvane";
// The loopback ports apps' local previews are served on, one per app.
inline constexpr int kFirstPreviewPort = 47000;
inline constexpr int kLastPreviewPort = 47999;
// How many apps each user other than the admin may have where the
// configuration doesn't say, and the most it may say: half the preview
// ports, so that one user's apps always leave the others room.
inline constexpr std::int64_t kDefaultMaxAppsPerUser = 100;
inline constexpr std::int64_t kMostAppsPerUser = (kLastPreviewPort - kFirstPreviewPort + 1) / 2;

// A fake Tailscale control plane; only test builds take one.
struct FakeTailscale {
  std::string relay;
  std::string ca;
};

// Where the tailscaled program's release tarball is fetched from: an
// HTTPS folder holding the vendor's file names, the tarball's SHA-256 for
// this computer's CPU type and the roots its server's certificate chains
// to. Each left empty is the built-in pinned release's own (the vendor's
// site, its digest, the system's roots); a mirror need name only its base.
struct TailscaleRelease {
  std::string base;
  std::string sha256;
  std::string ca;
};

// Where the door's reachability probe (and healing's check) looks an
// app's tailnet name up and what its TLS trusts: DNS servers ("ip:port")
// in place of the two public ones, DNS-over-HTTPS endpoints (https://, no
// query) in place of the two public ones, and a PEM file of roots in place
// of the system's. Each left empty keeps the public default; this
// computer's own resolver is asked first either way.
struct TailscaleProbe {
  std::vector<std::string> dns;
  std::vector<std::string> doh;
  std::string ca;
};

struct TailscaleDoorConfig {
  std::optional<FakeTailscale> fake;
  TailscaleRelease release;
  TailscaleProbe probe;
  // The host the tailnet's sign-in URLs are on; a separate front's URL
  // naming any other is not shown to the owner. Empty: login.tailscale.com.
  std::string sign_in_host;
  // No Tailscale node runs on this computer: the door stays signed out and
  // apps are served on their other doors. For a host that must never reach
  // the tailnet, and for tests not about it.
  bool disabled = false;
};

// The front doors' settings; "fake" is a test build's alone.
struct FrontdoorConfig {
  TailscaleDoorConfig tailscale;
};

// One node of the vendor's relay service.
struct EdgeNode {
  std::string name;
  std::string addr;    // host name with an optional port
  std::string tunnel;  // empty: the node is left out of the relay tunnel
  // Each the hexadecimal form of 32 bytes; anything else makes the node
  // unusable when the relay is used, not at start.
  std::vector<std::string> pins;
};

struct SandboxConfig {
  bool disabled = false;
  std::optional<bool> require_selftest;  // absent means true
  std::int64_t hosted_memory_mb = 0;     // 0: computed by the daemon
  std::optional<std::int64_t> dev_reserve_mb;
  // The system's own containerd; empty: /run/quorvane/containerd/containerd.sock.
  std::string containerd_socket;
  // The pin table of images (image key → <registry>/<name>:<tag>@<digest>)
  // and the PEM roots of the registry it names, as scripts/images writes
  // them; empty: no table, so an image without a pin is refused.
  std::string image_pins;
  std::string image_ca;
  // A PEM file of roots the sandboxes' Node trusts besides its own, for a
  // host whose traffic out passes a proxy that signs with a CA of its own
  // (npm behind it fails otherwise); empty: none.
  std::string egress_ca;
  // The folder the sandbox's host paths are under instead of / (the runsc
  // wrapper, its state, the task FIFOs, the resolver file and the CNI
  // plugins and their state), laid out as an install with --prefix lays
  // them out; empty: the system's own paths.
  std::string host_root;
  // The containerd namespace of the system's containers and images, which
  // also names their parent cgroup; empty: "quorvane". A second system on
  // one host (a test run beside an install) takes one of its own.
  std::string containerd_namespace;
};

// The hosted Supabase service, as its project imports know it: the
// domains its connection strings and project APIs are under, and a PEM
// file of its databases' root certificate, which this program doesn't
// carry (empty: imports are refused).
struct HostedConfig {
  std::string project_domain;  // empty: supabase.co
  std::string pooler_domain;   // empty: pooler.supabase.com
  std::string db_root_ca;
};

struct Config {
  std::string data_root;
  std::string run_dir;
  std::optional<std::int64_t> group_gid;
  std::int64_t api_user_uid = 0;
  std::int64_t prev_api_user_uid = 0;
  // The apps one user may have here, the admin's own not counted; absent:
  // kDefaultMaxAppsPerUser.
  std::optional<std::int64_t> max_apps_per_user;
  std::optional<bool> keep_awake;
  FrontdoorConfig frontdoor;
  std::vector<EdgeNode> edges;
  std::string test_domain;
  std::string acme_directory;
  bool acme_insecure = false;
  std::map<std::string, std::string> harness_upstreams;
  SandboxConfig sandbox;
  std::string site_file;
  // The release-signing public key (Ed25519, standard base64) that
  // self-updates and the release check verify against; empty: the one
  // this build was made with, which may be none.
  std::string release_key;
  // A PEM file of the roots the release site's certificate must chain to
  // (a site of the owner's own, behind an authority of their own); empty:
  // the system's.
  std::string release_ca;
  std::string front;  // "", "local" or "socket"
  std::optional<std::int64_t> front_uid;
  std::optional<std::int64_t> front_gid;  // absent: no group change
  std::string front_state;
  bool front_fallback = false;
  HostedConfig hosted;

  // Fills the defaults and checks the values; the first failure is
  // returned and the daemon must not start.
  base::Status Defaults();
  base::Status Defaults(const std::function<base::Result<std::int64_t>(std::string_view)>& lookup_group,
                        const std::string& meminfo_path);
};

// The JSON file at path, decoded without defaults. An empty path is the
// zero Config and touches nothing. Keys are matched regardless of letter
// case and unknown keys are ignored at every level; a wrong type, bad JSON
// or anything after the object is an error.
base::Result<Config> LoadConfig(const std::string& path);

// The command line that reaches this daemon with its client, as the
// owner's AI tools are told to run it: the client of the install's root
// (host_root), and its socket named when it is not the one the client
// finds by itself. Paths that a shell would split are quoted.
std::string ClientCommand(const Config& cfg);

// Refuses test-harness upstreams, which only a harness build accepts.
base::Status CheckHarnessUpstreams(const std::map<std::string, std::string>& upstreams);

// Refuses a fake Tailscale control plane for the same reason.
base::Status CheckTailscaleFake(const FrontdoorConfig& frontdoor);

// The numeric id of a system group, from the group database.
base::Result<std::int64_t> LookupGroupID(std::string_view name);

// The replaceable seams of the daemon's parts. A zero seam means the
// production behaviour; the production command line sets only log.
struct BackupRuntime;
struct UpdateClient;

// The used and free bytes of the file system at a path, as health reads it.
struct FsUse {
  uint64_t used = 0;
  uint64_t free = 0;
};
using StatfsFunc = std::function<base::Result<FsUse>(const std::string& path)>;
// A container's CPU time and memory by its id.
using StatsFunc = std::function<base::Result<runtime::Stats>(const base::Context& ctx, const std::string& id)>;

struct Hooks {
  std::function<std::chrono::system_clock::time_point()> now;
  std::optional<base::Logger> log;
  // TXT records of a name, through the system resolver within 3 s.
  std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string&)>
      lookup_txt;
  // The Tailscale node factory; when set, nothing is chosen from the
  // configuration and there is nothing to stop.
  std::shared_ptr<tailscale::NodeFactory> nodes;
  // Without nodes: the nodes are tailscaled processes, each in a network
  // namespace of its own, where the sandbox is on and the configuration
  // doesn't turn them off (the program's way); else there are none.
  bool tailscaled = false;
  // The separate front's nodes, which it asks for over the front link; set
  // by the start where tailscaled nodes run and the front is apart.
  std::shared_ptr<frontlink::FrontNodes> front_nodes = nullptr;
  // The Cloudflare door and the outside watcher: the API's base (empty:
  // Cloudflare's own endpoint) and the roots its certificate must chain to
  // (empty: the system's); for the door alone, the
  // reachability probe of a new name (empty: the provider's own); the pause
  // between start-up attempts and between a worker's passes (zero: 30 s
  // doubling, 120 s and 60 s); and the connector's runner in the front
  // inside the daemon (null: the downloaded program).
  std::string cloudflare_api = {};
  std::string cloudflare_ca = {};
  std::function<base::Status(const base::Context&, const std::string& address)> cloudflare_probe = nullptr;
  std::chrono::milliseconds cloudflare_poll{0};
  std::shared_ptr<front::CloudflareRunner> cloudflare_runner = nullptr;
  // Where the front inside the daemon fetches the connector from, when it
  // runs the program itself (empty: the pinned release's own site).
  front::DownloadSettings cloudflare_download = {};
  // The relay door: run before each call to the relay's HTTPS interface
  // with its method and URL (empty: nothing); the tunnel client it dials
  // (empty: none is dialled); the domain loop's period (zero: 30 s).
  std::function<void(const std::string& method, const std::string& url)> edge_calls = nullptr;
  RelayDial relay_dial = nullptr;
  std::chrono::nanoseconds relay_tick{0};
  // The upload store's file-system sizes (which uploads in parts are
  // judged by too) and its unpack runner; empty
  // means the store's own and the daemon's program as the helper.
  uploads::StatfsFunc upload_statfs;
  uploads::RunFunc upload_run;
  // The program that runs the daemon's file helpers ("internal-copy")
  // when a source is copied; empty means this program.
  std::string self;
  // Where the apps' host services (app network index -> address) and the
  // front's reach to the apps go instead of the sandbox's firewall.
  std::function<base::Status(const base::Context&, const std::map<int, net::AddrPort>&)> host_net;
  std::function<base::Status(const base::Context&, const net::FrontAccess&)> front_net;
  // Gives an app's data and service folders to the app's user and group
  // id without following a link; empty means lchown. A test whose
  // process may not give files away sets one that records or does
  // nothing.
  std::function<base::Status(const std::string& path, int64_t id)> chown;
  // The usage loop's period; zero: 10 s.
  std::chrono::nanoseconds usage_every{0};
  // The network rules of git fetches and remote checks; empty: the system
  // resolver, public addresses only and the system's trust store.
  build::GitNet git_net;
  // The update-on-push loop's period; zero or less: a minute.
  std::chrono::milliseconds push_tick{0};
  // The LAN door: the computer's addresses and the binding of its listeners
  // (empty: the system's), where the apps' own LAN fronts go instead of the
  // sandbox's firewall, the LAN loop's period (zero: 2 s), and the ports
  // this process and the front's user listen on (empty: read from /proc).
  lan::AddrsFunc lan_addrs{};
  lan::BindFunc lan_bind{};
  std::function<base::Status(const base::Context&, const std::map<int, net::AddrPort>&)> lan_net{};
  std::chrono::nanoseconds lan_tick{0};
  std::function<std::pair<std::vector<int>, std::vector<int>>()> listening{};
  // Backups: the nightly task's tick (zero or less: a minute); the device
  // of a folder place's path (empty: the file system's answer); how long a
  // call to a storage bucket may take (zero fields: the defaults); the user a
  // check's throwaway database runs as (empty: "nobody"); and, in place of
  // the sandbox's, the app copies and services a backup reaches (null: the
  // sandbox part's).
  std::chrono::nanoseconds backup_tick{0};
  std::function<base::Result<dev_t>(const std::string& path)> folder_device = nullptr;
  backup::BucketLimits bucket_limits{};
  std::shared_ptr<const BackupRuntime> backup_runtime = nullptr;
  // Health sampling: its period (zero or less: a minute), the folder under
  // which proc/ and sys/ are read (empty: "/"), the data root's file-system
  // figures, and in place of the sandbox's, the containers' usage numbers
  // and each app's containers (empty: the sandbox part's).
  std::chrono::nanoseconds health_every{0};
  std::string health_root = {};
  StatfsFunc health_statfs = nullptr;
  StatsFunc health_stats = nullptr;
  std::function<std::vector<std::string>(const std::string& app)> health_containers = nullptr;
  // This computer's name (empty: the host name's).
  std::function<std::string()> machine_name = nullptr;
  // The free and total bytes of the file system that keeps other machines'
  // backups (empty: the file system's own figures), given its folder.
  std::function<base::Result<std::pair<int64_t, int64_t>>(const std::string& dir)> store_space = nullptr;
  // Opens the connection to a paired machine's host:port and names the
  // certificates to trust for it, in place of the public-only dialer and
  // the system's roots: {descriptor, PEM}.
  std::function<base::Result<std::pair<int, std::string>>(const base::Context& ctx, const std::string& host_port)>
      machine_dial = nullptr;
  // The alert watch: its period and the disk check's (zero or less: a
  // minute), the disk's used percentage (empty: the data root's), extra
  // alerts for every pass, the Tailscale key reading ({known, on, expires
  // as Unix seconds or 0}; empty: the front's), whether an app has a live
  // copy (empty: the runtime's), and the sender of alert mail (empty: the
  // e-mail settings' service).
  std::chrono::nanoseconds alert_tick{0};
  std::chrono::nanoseconds disk_tick{0};
  std::function<base::Result<uint64_t>()> disk_used = nullptr;
  std::function<std::vector<std::map<std::string, std::string>>()> alerts_feed = nullptr;
  std::function<std::optional<std::tuple<bool, bool, int64_t>>()> key_expiry = nullptr;
  std::function<bool(const std::string& app)> app_running = nullptr;
  std::function<std::tuple<bool, std::string, base::Err>(const std::string& key, const std::string& subject,
                                                          const std::string& text)>
      alert_mail = nullptr;
  // The e-mail service: its API base (empty: the public one) and the roots
  // its certificate must chain to (empty: the system's).
  std::string resend_api = {};
  std::string resend_ca = {};
  // The release check: the trusted roots of the release site (empty: the
  // system's) and the release key (empty: the built-in one).
  std::string update_ca = {};
  std::string update_key = {};
  // The client of every update fetch in place of the daemon's own (its
  // trusted roots and its limits until the handshake and the headers);
  // null: the daemon's.
  std::shared_ptr<const UpdateClient> update_client = nullptr;
  // The version this daemon says it runs; empty: the program's own. Lets a
  // test start the daemon an install would have left behind.
  std::string version = {};
  // Starts a self-update's installer in place of systemd's transient unit
  // (the unit name, the full site, the installer's path); returns only
  // with a failure. Empty: SystemdRun.
  std::function<base::Status(const base::Context&, const std::string& unit, const std::string& site,
                             const std::string& installer)>
      update_run = nullptr;
  // The sign-in listeners of an app: where each is opened (the app, its
  // network index, the port; empty: 10.92.<index>.1), the gatekeeper's
  // resolver and address test and its connect (empty: the system's, public
  // addresses only, plain TCP), the host firewall tools it reads (empty:
  // ufw and firewall-cmd), and, in place of the sandbox's, the address of
  // an app's tracked service (empty: the sandbox part's).
  std::function<base::Result<base::Fd>(const std::string& app, int index, int port)> auth_listen = nullptr;
  build::GitNet gate_net = {};
  std::function<base::Result<base::Fd>(const base::Context&, const std::string& addr, int port)> gate_dial = nullptr;
  signin::FirewallCmd firewall_cmd = nullptr;
  std::function<std::string(const std::string& app, const std::string& service)> service_ip = nullptr;
  // A hosted project's import: the firewall opening of its relay (an app
  // network's index and the relay's port, 0 to close; empty: the sandbox's
  // firewall), the roots the hosted API's certificate must chain to (a PEM
  // file; empty: the system's) and the hosted databases' root certificate
  // (PEM text; empty: the configuration's file). Its relay listens through
  // auth_listen, its names resolve through gate_net and it connects
  // through gate_dial, as the sign-in gatekeeper does.
  std::function<base::Status(const base::Context&, int index, int port)> import_net = nullptr;
  std::string import_roots = {};
  std::string import_db_root = {};
  // How long a Studio stays up with no stream open (0: 30 minutes), and
  // its idle timers in place of waiting tasks of the daemon's.
  std::chrono::nanoseconds studio_idle{0};
  std::function<std::function<void()>(std::chrono::nanoseconds d, std::function<void()> fire)> studio_after =
      nullptr;
};

// JSON decoding of the records above (found by argument lookup).
void DecodeFields(base::json::Decoder& d, FakeTailscale& v);
void DecodeFields(base::json::Decoder& d, TailscaleRelease& v);
void DecodeFields(base::json::Decoder& d, TailscaleDoorConfig& v);
void DecodeFields(base::json::Decoder& d, FrontdoorConfig& v);
void DecodeFields(base::json::Decoder& d, EdgeNode& v);
void DecodeFields(base::json::Decoder& d, SandboxConfig& v);
void DecodeFields(base::json::Decoder& d, HostedConfig& v);
void DecodeFields(base::json::Decoder& d, Config& v);

}  // namespace qv::daemon
