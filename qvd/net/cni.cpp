/*
 * Runs CNI plugin programs, writing each its configuration as JSON on standard input and reading
 * its result from standard output. Load parses two lists, the built-in loopback one and the
 * caller's; Setup walks them forward with ADD and writes a record per network, and Remove walks
 * them backward with DEL and reads the records. The two meet only through the record's file name,
 * so both need the same id. RemoveLeftover works without a loaded client, since the record holds
 * the plugins as well.
 */
#include "qvd/net/cni.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"

namespace qv::net {

using json = nlohmann::ordered_json;

// One parsed list. The plugin objects are kept whole, because each plugin is sent its own settings
// back as its configuration.
struct CniClient::Net {
  std::string name;
  std::string version;
  std::string ifname;
  json plugins;  // array of plugin objects
};

namespace {

// The first cap serves twice: for a plugin's standard output and for reading a cache record back.
constexpr size_t kOutCap = 1 << 20;
constexpr size_t kErrCap = 64 << 10;
constexpr auto kPluginTimeout = std::chrono::seconds(60);

// Plugin types name a program in the plugin folder: no separators, no dots
// alone.
bool typeOK(const std::string& t) {
  // The type is appended to the plugin folder's path. "host-local" passes and "../x" fails on its
  // slash; "." and ".." consist of allowed characters, so they are refused by name.
  if (t.empty() || t == "." || t == "..") return false;
  for (char c : t)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

base::Result<std::unique_ptr<CniClient::Net>> parseList(const std::string& text, const std::string& ifname) {
  auto doc = base::json::ParseStrict(text);
  if (!doc) return base::Wrap(doc.error(), "cni: configuration list");
  const json& v = *doc;
  auto net = std::make_unique<CniClient::Net>();
  // On a const json, [] with an absent key is undefined behaviour, so contains comes before each
  // lookup.
  if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || v["name"].get<std::string>().empty())
    return base::New("cni: configuration list has no name");
  net->name = v["name"].get<std::string>();
  net->version = v.contains("cniVersion") && v["cniVersion"].is_string() ? v["cniVersion"].get<std::string>() : "";
  if (!v.contains("plugins") || !v["plugins"].is_array() || v["plugins"].empty())
    return base::New(fmt::format("cni: network {} has no plugins", net->name));
  for (const auto& p : v["plugins"]) {
    // Checked for every plugin here, so that execPlugin can read the type as a string without a
    // test.
    if (!p.is_object() || !p.contains("type") || !p["type"].is_string() || !typeOK(p["type"].get<std::string>()))
      return base::New(fmt::format("cni: network {} has a plugin without a usable type", net->name));
  }
  net->plugins = v["plugins"];
  net->ifname = ifname;
  return net;
}

// Network "n1", id "c1" and interface "eth0" give results/n1-c1-eth0 under the cache folder.
// Set-up and removal have to agree on all three.
std::string cachePath(const CniConfig& cfg, const CniClient::Net& n, const std::string& id) {
  return fmt::format("{}/results/{}-{}-{}", cfg.cache_dir, n.name, id, n.ifname);
}

// The text a failed plugin gives: its error object's message and details
// when it printed one, else what it wrote.
std::string pluginFailure(const base::RunResult& r) {
  // A message "no address" with details "range full" becomes "no address; range full". Output that
  // is no such object is passed on as text, and the exit status stands in when there was none.
  if (auto e = base::json::ParseLenient(r.out); e && e->is_object() && e->contains("msg")) {
    std::string msg = (*e)["msg"].is_string() ? (*e)["msg"].get<std::string>() : "";
    if (e->contains("details") && (*e)["details"].is_string() && !(*e)["details"].get<std::string>().empty())
      msg += "; " + (*e)["details"].get<std::string>();
    return msg;
  }
  std::string t = base::TrimSpace(r.out + r.err);
  return t.empty() ? r.exit.String() : t;
}

base::Result<json> execPlugin(const base::Context& ctx, const CniConfig& cfg, const CniClient::Net& n,
                              const json& plugin, const json* prev, const char* command, const std::string& id,
                              const std::string& netns) {
  std::string type = plugin["type"].get<std::string>();
  // A copy, so that the name, version and prevResult added here do not end up in n.plugins, which
  // Setup writes to the record.
  json conf = plugin;
  conf["cniVersion"] = n.version;
  conf["name"] = n.name;
  // Left out for the first ADD of a network and for a DEL that has no recorded result.
  if (prev) conf["prevResult"] = *prev;
  base::Command c;
  c.argv = {cfg.bin_dir + "/" + type};
  c.env = {
      std::string("CNI_COMMAND=") + command,
      "CNI_CONTAINERID=" + id,
      "CNI_NETNS=" + netns,
      "CNI_IFNAME=" + n.ifname,
      "CNI_PATH=" + cfg.bin_dir,
      // The plugins run iptables and friends by name.
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
  };
  c.in = base::Input::Data(base::json::Marshal(conf));
  c.out = base::Output::Capture(kOutCap);
  c.err = base::Output::Capture(kErrCap);
  c.timeout = kPluginTimeout;
  auto r = c.Run(ctx);
  std::string what = fmt::format("cni: plugin type={} name={} failed ({})", base::Quote(type), base::Quote(n.name),
                                 std::string_view(command) == "ADD" ? "add" : "delete");
  if (!r) return base::Wrap(r.error(), what);
  if (r->stopped) return base::Wrap(r->stopped, what);
  if (!r->exit.Success()) return base::New(what + ": " + pluginFailure(*r));
  // A DEL has no result to read, so its output is ignored. The string_view makes this compare the
  // text and not the pointers.
  if (std::string_view(command) != "ADD") return json();
  // An ADD has to print an object: it becomes the next plugin's prevResult, and the last one goes
  // into the record.
  auto res = base::json::ParseLenient(r->out);
  if (!res || !res->is_object()) return base::New(what + ": its result is not a JSON object");
  return *res;
}

}  // namespace

// Defined here because destroying the unique_ptrs in nets_ needs Net to be complete, and the
// header only declares it.
CniClient::~CniClient() = default;

base::Result<std::unique_ptr<CniClient>> CniClient::Load(CniConfig cfg, const std::string& conflist) {
  struct stat st{};
  if (::stat(cfg.bin_dir.c_str(), &st) != 0)
    return base::New(fmt::format("cni: plugin folder {}: {}", cfg.bin_dir, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return base::New(fmt::format("cni: plugin folder {}: not a directory", cfg.bin_dir));
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<CniClient> c(new CniClient());
  c->cfg_ = std::move(cfg);
  QV_ASSIGN(auto lo, parseList(R"({"cniVersion":"1.0.0","name":"cni-loopback","plugins":[{"type":"loopback"}]})",
                               "lo"));
  c->nets_.push_back(std::move(lo));
  // There is one list besides loopback, hence always the number 0: the prefix "eth" gives "eth0".
  QV_ASSIGN(auto net, parseList(conflist, c->cfg_.ifname_prefix + "0"));
  c->nets_.push_back(std::move(net));
  return c;
}

// Load puts the caller's list after loopback, so the last entry is the network itself.
const std::string& CniClient::NetworkName() const { return nets_.back()->name; }

base::Result<std::vector<IfaceAddr>> CniClient::Setup(const base::Context& ctx, const std::string& id,
                                                      const std::string& netns) {
  std::vector<IfaceAddr> out;
  for (const auto& n : nets_) {
    // Starts empty for each network: loopback's result is not handed on to the next list.
    std::optional<json> prev;
    for (const auto& p : n->plugins) {
      // Returns at the first failure, before this network's record is written. Remove then sends
      // its DELs without a prevResult.
      QV_ASSIGN(json r, execPlugin(ctx, cfg_, *n, p, prev ? &*prev : nullptr, "ADD", id, netns));
      prev = std::move(r);
    }
    if (!prev) continue;
    // Kept for the removal, which hands it to every plugin as prevResult.
    json rec = json::object();
    rec["kind"] = "cniCacheV1";
    rec["containerId"] = id;
    rec["networkName"] = n->name;
    rec["ifName"] = n->ifname;
    rec["netns"] = netns;
    rec["result"] = *prev;
    // The network's own list too: a daemon killed before the removal can
    // then still have it removed by the next one, which no longer knows
    // the container.
    rec["cniVersion"] = n->version;
    rec["plugins"] = n->plugins;
    std::string path = cachePath(cfg_, *n, id);
    QV_TRY(base::MkdirAll(cfg_.cache_dir + "/results", 0700));
    // Written in one step, so that a daemon killed here leaves no half record behind for the
    // removal to read.
    if (auto st = base::WriteFileAtomic(path, base::json::Marshal(rec), 0600); !st)
      return base::Wrap(st.error(), "cni: cache");
    const json& res = *prev;
    if (res.contains("ips") && res["ips"].is_array()) {
      for (const auto& ip : res["ips"]) {
        if (!ip.is_object() || !ip.contains("address") || !ip["address"].is_string()) continue;
        std::string iface;
        if (ip.contains("interface") && ip["interface"].is_number_unsigned() && res.contains("interfaces") &&
            res["interfaces"].is_array()) {
          // The address names its interface by index. With interfaces [bridge, host end, eth0],
          // index 2 gives "eth0", while an address on index 0, which has no sandbox, is skipped.
          // An index that is missing or out of range keeps the address with an empty name.
          size_t k = ip["interface"].get<size_t>();
          if (k < res["interfaces"].size()) {
            const json& f = res["interfaces"][k];
            // Only interfaces inside the namespace carry a sandbox.
            if (!f.contains("sandbox") || !f["sandbox"].is_string() || f["sandbox"].get<std::string>().empty())
              continue;
            if (f.contains("name") && f["name"].is_string()) iface = f["name"].get<std::string>();
          }
        }
        out.push_back({iface, ip["address"].get<std::string>()});
      }
    }
  }
  return out;
}

base::Status CniClient::Remove(const base::Context& ctx, const std::string& id, const std::string& netns) {
  std::vector<base::Err> errs;
  for (auto it = nets_.rbegin(); it != nets_.rend(); ++it) {
    const Net& n = **it;
    std::string path = cachePath(cfg_, n, id);
    std::optional<json> cached;
    // A record that is missing or does not parse stops nothing: the plugins still get their DEL,
    // without a prevResult.
    if (auto text = base::ReadFile(path, kOutCap)) {
      if (auto rec = base::json::ParseLenient(*text); rec && rec->is_object() && rec->contains("result"))
        cached = (*rec)["result"];
    }
    bool failed = false;
    for (auto p = n.plugins.rbegin(); p != n.plugins.rend(); ++p) {
      // The remaining plugins run even after a failure, so that one broken plugin does not keep
      // the others from releasing what they hold.
      if (auto r = execPlugin(ctx, cfg_, n, *p, cached ? &*cached : nullptr, "DEL", id, netns); !r) {
        errs.push_back(r.error());
        failed = true;
      }
    }
    // After a failure the record stays, so that another try still has the result to hand over. A
    // file already gone is no error, which lets a removal be repeated.
    if (!failed && ::unlink(path.c_str()) != 0 && errno != ENOENT)
      errs.push_back(base::New(fmt::format("cni: remove {}: {}", path, std::strerror(errno))));
  }
  if (base::Err e = base::Join(errs)) return e;
  return base::Ok();
}

base::Result<bool> CniClient::RemoveLeftover(const base::Context& ctx, const CniConfig& cfg, const std::string& network,
                                            const std::string& id, const std::string& ifname, std::string* netns) {
  // Name and interface are enough to find the record; plugins and version are filled in from it.
  Net n;
  n.name = network;
  n.ifname = ifname;
  const std::string path = cachePath(cfg, n, id);
  auto text = base::ReadFile(path, kOutCap);
  if (!text) return false;
  auto rec = base::json::ParseLenient(*text);
  if (!rec || !rec->is_object()) return false;
  // Set before the record is judged usable, so that the caller learns of the namespace even when
  // the answer is false. The pointer must not be null; the DELs below read the path through it.
  if (rec->contains("netns") && (*rec)["netns"].is_string()) *netns = (*rec)["netns"].get<std::string>();
  json cached;
  if (rec->contains("result")) cached = (*rec)["result"];
  bool usable = rec->contains("plugins") && (*rec)["plugins"].is_array() && !(*rec)["plugins"].empty();
  // These plugins come from a file and did not pass through parseList, so the same checks are made
  // again before a type becomes part of a program's path.
  if (usable) {
    for (const auto& p : (*rec)["plugins"])
      usable = usable && p.is_object() && p.contains("type") && p["type"].is_string() &&
               typeOK(p["type"].get<std::string>());
  }
  if (!usable) return false;
  n.plugins = (*rec)["plugins"];
  if (rec->contains("cniVersion") && (*rec)["cniVersion"].is_string())
    n.version = (*rec)["cniVersion"].get<std::string>();
  std::vector<base::Err> errs;
  for (auto p = n.plugins.rbegin(); p != n.plugins.rend(); ++p) {
    if (auto r = execPlugin(ctx, cfg, n, *p, cached.is_null() ? nullptr : &cached, "DEL", id, *netns); !r)
      errs.push_back(r.error());
  }
  // Returning here keeps both records when a DEL failed.
  if (base::Err e = base::Join(errs)) return e;
  // With the loopback network's record of the same set-up.
  Net lo;
  // Loopback gets no DEL here, its record is just deleted. Name and interface have to match those
  // Load gives its built-in list, or the file would not be found.
  lo.name = "cni-loopback";
  lo.ifname = "lo";
  for (const std::string& f : {path, cachePath(cfg, lo, id)})
    if (::unlink(f.c_str()) != 0 && errno != ENOENT)
      return base::New(fmt::format("cni: remove {}: {}", f, std::strerror(errno)));
  return true;
}

}  // namespace qv::net
