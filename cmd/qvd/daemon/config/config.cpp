/*
 * Turns the daemon's JSON file into a Config that start-up can rely on, and builds the client
 * command line from one. LoadConfig reads a bounded amount of text, parses it strictly and hands
 * the tree to the DecodeFields overloads, which nest just as the records do. Config::Defaults then
 * edits that same object in place, filling blanks before it tests ranges and stopping at the first
 * failure. Neither step calls CheckHarnessUpstreams or CheckTailscaleFake, so the caller has to
 * run those itself.
 */
#include "cmd/qvd/daemon/config/config.h"

#include <arpa/inet.h>
#include <grp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/run/admission.h"
#include "qvd/runtime/harden.h"

namespace qv::daemon {

namespace json = base::json;

void DecodeFields(json::Decoder& d, FakeTailscale& v) { d.Field("relay", v.relay).Field("ca", v.ca); }

void DecodeFields(json::Decoder& d, TailscaleRelease& v) {
  d.Field("base", v.base).Field("sha256", v.sha256).Field("ca", v.ca);
}

void DecodeFields(json::Decoder& d, TailscaleProbe& v) { d.Field("dns", v.dns).Field("doh", v.doh).Field("ca", v.ca); }

// "fake" decodes into an optional, so its mere presence in the file counts, even with both of its
// strings empty; CheckTailscaleFake tests just that.
void DecodeFields(json::Decoder& d, TailscaleDoorConfig& v) {
  d.Field("fake", v.fake)
      .Field("release", v.release)
      .Field("probe", v.probe)
      .Field("sign_in_host", v.sign_in_host)
      .Field("disabled", v.disabled);
}

void DecodeFields(json::Decoder& d, FrontdoorConfig& v) { d.Field("tailscale", v.tailscale); }

void DecodeFields(json::Decoder& d, EdgeNode& v) {
  d.Field("name", v.name).Field("addr", v.addr).Field("tunnel", v.tunnel).Field("pins", v.pins);
}

void DecodeFields(json::Decoder& d, SandboxConfig& v) {
  d.Field("disabled", v.disabled)
      .Field("require_selftest", v.require_selftest)
      .Field("hosted_memory_mb", v.hosted_memory_mb)
      .Field("dev_reserve_mb", v.dev_reserve_mb)
      .Field("containerd_socket", v.containerd_socket)
      .Field("image_pins", v.image_pins)
      .Field("image_ca", v.image_ca)
      .Field("egress_ca", v.egress_ca)
      .Field("host_root", v.host_root)
      .Field("containerd_namespace", v.containerd_namespace);
}

void DecodeFields(json::Decoder& d, HostedConfig& v) {
  d.Field("project_domain", v.project_domain).Field("pooler_domain", v.pooler_domain).Field("db_root_ca", v.db_root_ca);
}

// The strings are the file's key names. Unknown keys are ignored, so renaming one here makes
// existing files lose that setting without an error.
void DecodeFields(json::Decoder& d, Config& v) {
  d.Field("data_root", v.data_root)
      .Field("run_dir", v.run_dir)
      .Field("group_gid", v.group_gid)
      .Field("api_user_uid", v.api_user_uid)
      .Field("prev_api_user_uid", v.prev_api_user_uid)
      .Field("max_apps_per_user", v.max_apps_per_user)
      .Field("keep_awake", v.keep_awake)
      .Field("frontdoor", v.frontdoor)
      .Field("edges", v.edges)
      .Field("test_domain", v.test_domain)
      .Field("acme_directory", v.acme_directory)
      .Field("acme_insecure", v.acme_insecure)
      .Field("harness_upstreams", v.harness_upstreams)
      .Field("sandbox", v.sandbox)
      .Field("site_file", v.site_file)
      .Field("release_key", v.release_key)
      .Field("release_ca", v.release_ca)
      .Field("front", v.front)
      .Field("front_uid", v.front_uid)
      .Field("front_gid", v.front_gid)
      .Field("front_state", v.front_state)
      .Field("front_fallback", v.front_fallback)
      .Field("hosted", v.hosted);
}

namespace {

// A configuration file is a few hundred bytes; this only stops a wrong path
// (a device, a huge log) from being read whole.
constexpr size_t kMaxConfigBytes = 16 << 20;

}  // namespace

base::Result<std::int64_t> LookupGroupID(std::string_view name) {
  // getgrnam_r needs a terminated string, which a string_view does not promise.
  std::string n(name);
  std::vector<char> buf(16384);
  struct group g;
  struct group* found = nullptr;
  for (;;) {
    int rc = getgrnam_r(n.c_str(), &g, buf.data(), buf.size(), &found);
    // ERANGE means the group's entry, with its member list, did not fit. The buffer doubles from
    // 16 KiB up to 16 MiB; ERANGE at that size falls through and is reported as an error.
    if (rc == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // The call hands back its error number as the result, so rc is what gets formatted, not errno.
    if (rc != 0) return base::New(fmt::format("group: lookup groupname {}: {}", n, std::strerror(rc)));
    break;
  }
  // A missing group is not an error to getgrnam_r: it returns 0 and leaves the result pointer
  // null.
  if (found == nullptr) return base::New("group: unknown group " + n);
  return static_cast<std::int64_t>(found->gr_gid);
}

namespace {

// Returns a word unchanged when each character is on a list the shell takes literally, so ordinary
// paths stay readable. An empty word is quoted too, since it would otherwise vanish from the
// command line.
std::string ShellWord(const std::string& s) {
  const bool plain = !s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                       "0123456789/._-+=:@,") == std::string::npos;
  return plain ? s : base::ShellQuote(s);
}

}  // namespace

// With host_root "/opt/qv/" and run_dir "/run/qv2" the result is "env
// QV_SOCKET=/run/qv2/daemon.sock /opt/qv/usr/local/bin/quorvane"; with both empty it is just
// "/usr/local/bin/quorvane".
std::string ClientCommand(const Config& cfg) {
  std::string root = cfg.sandbox.host_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The loop above stops at one character, so a root of "/" or "///" arrives here as "/"; clearing
  // it avoids a path that starts with two slashes.
  if (root == "/") root.clear();
  std::string cmd = ShellWord(root + "/usr/local/bin/quorvane");
  // An empty run_dir counts as the default, so this also works on a Config whose Defaults has not
  // run.
  const std::string run_dir = cfg.run_dir.empty() ? std::string(kDefaultRunDir) : cfg.run_dir;
  // The assignment is quoted as one word, which a shell would no longer take as an assignment; env
  // accepts it as an argument either way.
  if (run_dir != kDefaultRunDir) cmd = "env " + ShellWord("QV_SOCKET=" + run_dir + "/daemon.sock") + " " + cmd;
  return cmd;
}

base::Result<Config> LoadConfig(const std::string& path) {
  Config cfg;
  if (path.empty()) return cfg;
  QV_ASSIGN(std::string text, base::ReadFile(path, kMaxConfigBytes));
  // The text must be one value and nothing after it; inside, keys are
  // matched the forgiving way because people edit this file by hand.
  QV_ASSIGN(json::Value doc, json::ParseStrict(text));
  QV_TRY(json::Decoder::Decode(doc, cfg, json::Mode::kLenient));
  return cfg;
}

base::Status CheckHarnessUpstreams(const std::map<std::string, std::string>& upstreams) {
  if (!upstreams.empty()) {
    return base::New("config: harness_upstreams is only accepted by a harness build (tag qvharness)");
  }
  return base::Ok();
}

base::Status CheckTailscaleFake(const FrontdoorConfig& frontdoor) {
  if (frontdoor.tailscale.fake) {
    return base::New(fmt::format("config: {} is only accepted by a harness build (tag qvharness)",
                                 "frontdoor.tailscale.fake"));
  }
  return base::Ok();
}

namespace {

// A release setting that could never fetch a program is refused at start,
// not at the first going-online.
base::Status CheckTailscaleRelease(TailscaleRelease& r) {
  const std::string key = "config: frontdoor.tailscale.release.";
  // The record is changed, not just checked: a digest pasted in capitals or with stray spaces is
  // stored trimmed and in lower case.
  r.sha256 = base::Lower(base::TrimSpace(r.sha256));
  if (!r.sha256.empty() &&
      (r.sha256.size() != 64 || r.sha256.find_first_not_of("0123456789abcdef") != std::string::npos))
    return base::New(key + "sha256 is not a SHA-256 digest (64 hexadecimal digits)");
  if (!r.base.empty() && !r.base.starts_with("https://"))
    return base::New(key + "base " + base::Quote(r.base) + " is not an https:// address");
  if (!r.ca.empty() && r.ca[0] != '/') return base::New(key + "ca must be an absolute path");
  return base::Ok();
}

// A probe setting that could never answer is refused at start: the
// first going-online would only time out on it.
base::Status CheckTailscaleProbe(const TailscaleProbe& p) {
  const std::string key = "config: frontdoor.tailscale.probe.";
  for (const std::string& server : p.dns) {
    // Splitting at the last colon keeps an IPv6 host whole: "[::1]:53" gives host "[::1]" and port
    // "53", and the brackets come off below. Without a colon the port stays empty and the entry is
    // refused.
    const size_t colon = server.rfind(':');
    std::string host = colon == std::string::npos ? server : server.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : server.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Scratch space for inet_pton, large enough for either address family; only the success of the
    // parse is used.
    in6_addr any{};
    const bool ip = ::inet_pton(AF_INET, host.c_str(), &any) == 1 || ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
    const int n = std::atoi(port.c_str());
    // The digit test is needed besides the range, because atoi reads "53x" as 53.
    if (!ip || port.empty() || port.find_first_not_of("0123456789") != std::string::npos || n < 1 || n > 65535)
      return base::New(key + "dns " + base::Quote(server) + " is not an IP address and port");
  }
  for (const std::string& url : p.doh)
    if (!url.starts_with("https://") || url.size() == 8 || url.find('?') != std::string::npos)
      return base::New(key + "doh " + base::Quote(url) + " is not an https:// address without a query");
  if (!p.ca.empty() && p.ca[0] != '/') return base::New(key + "ca must be an absolute path");
  return base::Ok();
}

}  // namespace

base::Status Config::Defaults() { return Defaults(LookupGroupID, "/proc/meminfo"); }

// Taking the group lookup and the memory file as parameters lets a caller run this without the
// real group database or /proc. After a failure the Config is left partly filled.
base::Status Config::Defaults(const std::function<base::Result<std::int64_t>(std::string_view)>& lookup_group,
                              const std::string& meminfo_path) {
  if (data_root.empty()) data_root = kDefaultDataRoot;
  if (run_dir.empty()) run_dir = kDefaultRunDir;
  // A gid given in the file skips the lookup, so the group need not exist by name then.
  if (!group_gid) {
    QV_ASSIGN(std::int64_t gid, lookup_group(kGroupName));
    group_gid = gid;
  }
  if (!max_apps_per_user) max_apps_per_user = kDefaultMaxAppsPerUser;
  // Tested after the default is filled in, so an explicit 0 is refused rather than read as absent.
  // The upper bound is (47999 - 47000 + 1) / 2 = 500.
  if (*max_apps_per_user < 1 || *max_apps_per_user > kMostAppsPerUser)
    return base::New(fmt::format("config: max_apps_per_user is {}; it must be between 1 and {}, half the preview ports",
                                 *max_apps_per_user, kMostAppsPerUser));
  // Being optional, an explicit false is told apart from a missing key and is kept.
  if (!keep_awake) keep_awake = true;
  if (site_file.empty()) site_file = kDefaultSiteFile;
  if (acme_directory.empty()) acme_directory = kDefaultACMEDirectory;
  // A key that can't be one would refuse every release; the daemon says so
  // at its start instead of at the first update.
  if (!release_key.empty()) {
    auto raw = base::FromBase64Std(base::TrimSpace(release_key));
    if (!raw || raw->size() != 32) {
      return base::New("config: release_key is not an Ed25519 public key (32 bytes in standard base64)");
    }
    // Stores the trimmed text, so that later readers get exactly what was decoded and measured
    // here.
    release_key = base::TrimSpace(release_key);
  }
  if (hosted.project_domain.empty()) hosted.project_domain = "supabase.co";
  if (hosted.pooler_domain.empty()) hosted.pooler_domain = "pooler.supabase.com";

  QV_TRY(CheckDevReserve(sandbox.dev_reserve_mb, meminfo_path));
  // An empty namespace stays empty here, unlike the domains above; whoever reads it has to supply
  // the default.
  if (!sandbox.containerd_namespace.empty() && !runtime::CheckNamespace(sandbox.containerd_namespace))
    return base::New(fmt::format("config: sandbox.containerd_namespace {} is not a containerd namespace",
                                 base::Quote(sandbox.containerd_namespace)));

  QV_TRY(CheckTailscaleRelease(frontdoor.tailscale.release));
  QV_TRY(CheckTailscaleProbe(frontdoor.tailscale.probe));
  // The listed characters would make it a URL, a port or a user part instead of a bare host. The
  // dot requirement also refuses single-label names such as "localhost".
  if (const std::string& h = frontdoor.tailscale.sign_in_host;
      !h.empty() && (h.find_first_of("/:@?# ") != std::string::npos || h.find('.') == std::string::npos))
    return base::New("config: frontdoor.tailscale.sign_in_host " + base::Quote(h) + " is not a host name");

  if (!front.empty() && front != "local" && front != "socket") {
    return base::New(fmt::format("config: front is {}, not {} or {}", base::Quote(front),
                                 base::Quote("local"), base::Quote("socket")));
  }
  if (front == "socket") {
    // Absent and 0 are separate cases, each with its own message. front_gid is not demanded, as
    // leaving it out means no group change.
    if (!front_uid) return base::New("config: front \"socket\" needs front_uid");
    if (*front_uid == 0) return base::New("config: front_uid 0 is root; the front runs as its own user");
    if (!edges.empty()) return base::New("config: the shelved Edge front door needs front \"local\"");
  }
  // The fallback needs the state folder as well, even when front is "local" or empty. With neither
  // condition met, front_state is left as the file gave it.
  if (front == "socket" || front_fallback) {
    if (front_state.empty()) {
      front_state = kDefaultFrontState;
    } else if (front_state[0] != '/') {
      return base::New("config: front_state must be an absolute path");
    }
  }
  return base::Ok();
}

}  // namespace qv::daemon
