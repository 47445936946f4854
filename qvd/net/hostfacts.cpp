/*
 * Works out host facts from typed text, from the output of the ip command, from resolver files and
 * from /proc. Parsing is kept apart from reading: ParseBridges and ParseOnLink take plain text,
 * while QvBridges and OnLinkPrefixes run ip and pass its output to them. The resolver choice goes
 * from WriteResolvConf through Resolvers and ResolversFrom to HostAddr, with the public pair as
 * the fallback. Failures travel back as error values, and nothing but constant tables is kept
 * between calls.
 */
#include "qvd/net/hostfacts.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "qvd/net/plan.h"

namespace qv::net {

// One shared value for every refusal, so a caller can test for it with base::Is whichever rule
// refused the address.
const base::Err ErrHostService = base::New("runtime: not a host service address");

namespace {

const IPv4 kMetadata[] = {IPv4::Of(168, 63, 129, 16), IPv4::Of(100, 100, 100, 200), IPv4::Of(192, 0, 0, 192)};

// Splits at runs of whitespace and never yields an empty field. A blank line gives an empty
// vector, so callers check the size before they index.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) i++;
    size_t j = i;
    while (j < line.size() && !isspace(static_cast<unsigned char>(line[j]))) j++;
    if (j > i) f.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return f;
}

// The views point into the text behind s, which must outlive them. "a\n\nb\n" gives "a", "" and
// "b": an inner blank line is kept, but the final newline adds none.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

bool systemOwn(std::string_view s) { return s.starts_with("10.91.") || s.starts_with("10.92.") || s.starts_with("10.93."); }

base::Result<std::string> ip(const base::Context& ctx, std::vector<std::string> args) {
  base::Command c;
  c.argv = {"ip"};
  // Each argument goes in as its own argv entry with no shell between, so none needs quoting.
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  c.out = base::Output::Capture(4 << 20);
  c.err = base::Output::Capture(64 << 10);
  c.timeout = std::chrono::seconds(30);
  auto r = c.Run(ctx);
  if (!r) return r.error();
  // A run that was stopped is reported by that cause, before its exit status is looked at.
  if (r->stopped) return r->stopped;
  if (!r->exit.Success()) return base::New(fmt::format("{}: {}", r->exit.String(), base::TrimSpace(r->err)));
  return r->out;
}

}  // namespace

base::Result<AddrPort> HostServiceAddr(std::string_view text) {
  ParsedAddrPort p = ParseAddrPort(base::TrimSpace(text));
  // IPv6 text, a missing port and an out-of-range one such as 65536 leave v4 unset; port 0 does
  // parse and needs its own test.
  if (!p.v4 || p.v4->port == 0) return ErrHostService;
  IPv4 a = p.v4->addr;
  if (a.In(IPv4::Of(127, 0, 0, 0), 8) || a.Byte(0) == 0 || a.In(IPv4::Of(169, 254, 0, 0), 16) ||
      a.In(IPv4::Of(224, 0, 0, 0), 4) || a.Byte(0) >= 240 || a.In(IPv4::Of(10, 91, 0, 0), 16) ||
      a.In(IPv4::Of(10, 92, 0, 0), 16) || a.In(IPv4::Of(10, 93, 0, 0), 16))
    return ErrHostService;
  for (IPv4 m : kMetadata)
    if (a == m) return ErrHostService;
  return *p.v4;
}

bool LanFrontAddr(const AddrPort& a) {
  return a.port != 0 && (a.addr.In(IPv4::Of(10, 0, 0, 0), 8) || a.addr.In(IPv4::Of(172, 16, 0, 0), 12) ||
                         a.addr.In(IPv4::Of(192, 168, 0, 0), 16));
}

std::vector<std::string> ParseBridges(std::string_view out) {
  // At most four characters may follow the hyphen: a000 and bldk fit, a0001 does not. Bridges of
  // other programs, such as docker0, fail on the prefix.
  static const RE2 ours("^quorvane-[a-z0-9-]{1,4}$");
  std::vector<std::string> names;
  for (auto line : splitLines(out)) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    std::string name = f[1];
    // ip prints "name:" or "name@peer:". Cutting at the @ takes the colon with it, so the next
    // step matters only for names without a peer.
    if (size_t at = name.find('@'); at != std::string::npos) name.resize(at);
    if (name.ends_with(':')) name.pop_back();
    if (RE2::FullMatch(name, ours)) names.push_back(name);
  }
  return names;
}

std::vector<std::string> ParseOnLink(std::string_view out) {
  std::vector<std::string> prefixes;
  for (auto line : splitLines(out)) {
    auto f = fields(line);
    if (f.empty() || systemOwn(f[0])) continue;
    if (auto p = CanonicalPrefix(f[0])) prefixes.push_back(*p);
  }
  return prefixes;
}

base::Result<std::vector<std::string>> QvBridges(const base::Context& ctx) {
  // -o puts each link on one line, which ParseBridges relies on.
  auto out = ip(ctx, {"-o", "link", "show", "type", "bridge"});
  if (!out) return base::Wrap(out.error(), "runtime: ip link");
  return ParseBridges(*out);
}

base::Status RemoveAppBridge(const base::Context& ctx, int index) {
  if (index < 0 || index > kMaxAppNetworkIndex) return base::New("runtime: no app network " + std::to_string(index));
  // Index 7 gives quorvane-a007. The lookup below needs a name that ParseBridges accepts, and an
  // index above 999 would make it one character too long.
  const std::string bridge = fmt::format("quorvane-a{:03d}", index);
  auto have = QvBridges(ctx);
  if (!have) return have.error();
  if (std::find(have->begin(), have->end(), bridge) == have->end()) return base::Ok();
  auto out = ip(ctx, {"link", "delete", bridge, "type", "bridge"});
  if (!out) return base::Wrap(out.error(), "runtime: ip link delete " + bridge);
  return base::Ok();
}

base::Result<std::vector<std::string>> OnLinkPrefixes(const base::Context& ctx) {
  auto out = ip(ctx, {"-4", "route", "show", "scope", "link"});
  if (!out) return base::Wrap(out.error(), "runtime: ip route");
  return ParseOnLink(*out);
}

const std::vector<std::string>& ResolverFiles() {
  static const std::vector<std::string> files = {"/etc/resolv.conf", "/run/systemd/resolve/resolv.conf"};
  return files;
}

const std::vector<std::string>& PublicResolvers() {
  static const std::vector<std::string> r = {"1.1.1.1", "9.9.9.9"};
  return r;
}

base::Result<std::vector<std::string>> ResolversFrom(const std::function<bool(IPv4)>& is_host,
                                                     const std::vector<std::string>& files) {
  constexpr size_t kMaxLine = 64 << 10;
  for (const auto& path : files) {
    std::ifstream in(path);
    if (!in) continue;
    std::vector<std::string> found;
    std::string line;
    // A line longer than 64 KiB ends the reading of the file; what came
    // before it counts.
    while (true) {
      line.clear();
      bool too_long = false, got = false;
      // Reading character by character keeps the line buffer within kMaxLine. got tells a blank
      // line, where at least the newline was read, from the end of the file; a last line without a
      // newline is still handled.
      for (int c; (c = in.get()) != EOF;) {
        got = true;
        if (c == '\n') break;
        // Tested before appending, so a line of exactly 65,536 characters passes and one more ends
        // the file.
        if (line.size() >= kMaxLine) {
          too_long = true;
          break;
        }
        line += char(c);
      }
      if (too_long || !got) break;
      auto f = fields(line);
      if (f.size() < 2 || f[0] != "nameserver") continue;
      auto a = ParseIPv4(f[1]);
      // ParseIPv4 gives nothing for IPv6 text, so such servers drop out here along with loopback
      // and the host's own addresses.
      if (!a || a->In(IPv4::Of(127, 0, 0, 0), 8) || is_host(*a)) continue;
      found.push_back(a->String());
    }
    if (!found.empty()) return found;
  }
  return base::New("runtime: no upstream IPv4 resolver found (only one on this host?)");
}

// The result is never empty, because ResolversFrom succeeds only with at least one address.
std::vector<std::string> Resolvers(const std::vector<std::string>& files) {
  auto r = ResolversFrom(HostAddr, files);
  return r ? *r : PublicResolvers();
}

bool HostAddr(IPv4 a) {
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, the address counts as not the host's.
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // getifaddrs may list an interface with no address at all, so the pointer is tested before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    found = ntohl(sin->sin_addr.s_addr) == a.v;
  }
  freeifaddrs(list);
  return found;
}

std::string ResolvConfText(const std::vector<std::string>& resolvers) {
  std::string t = "# quorvane: upstream resolvers for sandboxes\n";
  for (const auto& r : resolvers) t += fmt::format("nameserver {}\n", r);
  return t;
}

base::Status WriteResolvConf(const std::string& path, const std::vector<std::string>& files) {
  std::string text = ResolvConfText(Resolvers(files));
  std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty()) QV_TRY(base::MkdirAll(dir, 0755));
  // Several creations may write at once: each writes a temporary file of
  // its own (WriteFileAtomic), so a reader always sees one whole file.
  return base::WriteFileAtomic(path, text, 0644);
}

std::string RouteLocalnetError::Message() const {
  return fmt::format("runtime: net.ipv4.conf.{}.route_localnet={}; sandboxes are not started until it is 0", iface_,
                     value_);
}
std::string RouteLocalnetError::Setting() const {
  return "net.ipv4.conf." + iface_ + ".route_localnet=" + value_;
}

base::Status CheckRouteLocalnet(const std::string& proc_root, const std::vector<std::string>& ifaces) {
  for (const auto& name : ifaces) {
    std::string path = proc_root + "/sys/net/ipv4/conf/" + name + "/route_localnet";
    auto v = base::ReadFile(path, 4096);
    if (!v) {
      struct stat st{};
      // Tells a missing file from one that cannot be read. Only the first is skipped; any other
      // failure is returned, so the guard does not pass on an unknown setting.
      if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
      return v.error();
    }
    // The kernel ends the value with a newline, which must go before the comparison.
    std::string val = base::TrimSpace(*v);
    if (val != "0") return base::Err::Make<RouteLocalnetError>(name, val);
  }
  return base::Ok();
}

}  // namespace qv::net
