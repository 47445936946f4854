/*
 * Works out whether a local firewall keeps the sign-in container from reaching the host on an
 * app's network, and words the finding. CheckFirewall asks ufw first and firewalld second through
 * a command function, and passes the printed text to matchers that do no I/O of their own. A
 * missing tool is passed over, while one that failed is remembered and mentioned only if no block
 * is found. The firewalld calls build on each other, since the zone has to be known before its
 * target, ports and rules can be asked for.
 */
#include "qvd/signin/firewall_check.h"

#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "qvd/net/plan.h"

namespace qv::signin {

namespace {

// Serves both the lookup in FindTool and the PATH given to the tool.
constexpr std::string_view kToolPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// The tool's full path in the fixed search path, "" when it isn't
// installed. Looked up here so that "not installed" is never mistaken for
// "didn't answer".
std::string FindTool(const std::string& name) {
  for (std::string_view rest = kToolPath; !rest.empty();) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    const std::string path = dir + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// The views point into text, which must outlive them. A final newline adds no empty line: "a\nb\n"
// gives two entries.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Accepts only text that is a number to its last character: "3129" passes, while "", "x", "31x"
// and values too large for int fail.
bool ReadInt(std::string_view s, int* v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && p == s.data() + s.size();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool Unread(const base::Err& err) { return err && base::As<FirewallUnread>(err) != nullptr; }

}  // namespace

std::string FirewallUnread::Message() const { return "the firewall tool didn't answer: " + cause_.Message(); }

FirewallOutput RunFirewallCmd(const base::Context& ctx, const std::string& name,
                              const std::vector<std::string>& args) {
  const std::string path = FindTool(name);
  if (path.empty()) return {"", base::New(fmt::format("firewall: {} is not installed", name))};
  base::Command c;
  c.argv = {path};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  // The C locale keeps messages untranslated, because the parsers look for English text such as
  // "Status: active".
  c.env = {"PATH=" + std::string(kToolPath), "LC_ALL=C"};
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Null();
  c.timeout = std::chrono::seconds(5);
  c.kill_grace = std::chrono::milliseconds(0);
  auto r = c.Run(ctx);
  if (!r) return {"", base::Err::Make<FirewallUnread>(r.error())};
  // What was printed before the stop or bad exit is returned beside the error, since CheckFirewall
  // reads the state text even when the command failed.
  if (r->stopped) return {r->out, base::Err::Make<FirewallUnread>(r->stopped)};
  if (!r->exit.Success()) return {r->out, base::Err::Make<FirewallUnread>(base::New(r->exit.String()))};
  return {r->out, {}};
}

bool UfwBlocks(std::string_view status, std::string_view bridge, const std::vector<int>& ports) {
  if (status.find("Status: active") == std::string_view::npos) return false;
  // Stays false when no Default line is found, so such a status isn't reported as blocking.
  bool deny = false;
  // The spaces around the name keep quorvane-a007 from matching inside a longer bridge name.
  const std::string on = fmt::format(" on {} ", bridge);
  for (std::string_view line : Lines(status)) {
    if (line.starts_with("Default:")) {
      deny = line.find("deny (incoming)") != std::string_view::npos ||
             line.find("reject (incoming)") != std::string_view::npos;
    }
    if (line.find(on) == std::string_view::npos || line.find("ALLOW IN") == std::string_view::npos) continue;
    bool all = true;
    for (int p : ports) all = all && line.find(std::to_string(p)) != std::string_view::npos;
    if (all) return false;
  }
  return deny;
}

// Ports are tried first, then rich rules. With "22/tcp 2000-3000/tcp" the second item gives first
// 2000 and last 3000, so port 2525 is open and 3129 isn't. Items without a protocol, for another
// protocol or with a malformed number are skipped.
bool FirewalldOpen(std::string_view ports, std::string_view rich, std::string_view source, int port) {
  size_t i = 0;
  while (i < ports.size()) {
    while (i < ports.size() && IsBlank(ports[i])) i++;
    size_t j = i;
    while (j < ports.size() && !IsBlank(ports[j])) j++;
    const std::string_view item = ports.substr(i, j - i);
    i = j;
    if (item.empty()) continue;
    const size_t slash = item.find('/');
    if (slash == std::string_view::npos || item.substr(slash + 1) != "tcp") continue;
    const std::string_view range = item.substr(0, slash);
    const size_t dash = range.find('-');
    int first = 0, last = 0;
    if (dash == std::string_view::npos) {
      if (!ReadInt(range, &first)) continue;
      last = first;
    } else if (!ReadInt(range.substr(0, dash), &first) || !ReadInt(range.substr(dash + 1), &last)) {
      continue;
    }
    if (first <= port && port <= last) return true;
  }
  // The closing quote makes the match exact: port="2525" isn't found in port="25250".
  const std::string src = fmt::format("source address=\"{}\"", source);
  const std::string prt = fmt::format("port port=\"{}\"", port);
  for (std::string_view line : Lines(rich)) {
    if (line.find(src) != std::string_view::npos && line.find(prt) != std::string_view::npos &&
        line.find(" accept") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool FirewalldBlocks(std::string_view target, std::string_view ports, std::string_view rich, std::string_view source,
                     const std::vector<int>& want) {
  if (base::TrimSpace(target) == "ACCEPT") return false;
  for (int p : want) {
    if (!FirewalldOpen(ports, rich, source, p)) return true;
  }
  return false;
}

FirewallFinding CheckFirewall(const base::Context& ctx, int index, const FirewallCmd& cmd) {
  auto network = net::AppNetwork("", index);
  if (!network) return {};
  // Either branch yields a new function object, whose life the const reference extends to the end
  // of this call.
  const FirewallCmd& run = cmd ? cmd : FirewallCmd(RunFirewallCmd);
  const std::string bridge = network->Bridge;
  const std::string signin = net::ServiceIP(index, "auth");
  const std::string host = fmt::format("10.92.{}.1", index);
  const std::vector<int> ports = {kRelayPort, kGatePort};
  // Holds the first tool that failed to answer. It is worded only at a return that found no block,
  // so a block seen later takes precedence.
  std::string unread;

  auto blocking = [](std::string_view tool, const std::string& command) {
    return FirewallFinding{
        fmt::format("This computer's firewall ({}) blocks this app's sign-in mail and its Google and GitHub "
                    "sign-in. Allow just those two ports on the app's own network: {}",
                    tool, command),
        true};
  };
  auto unread_or_nothing = [&]() -> FirewallFinding {
    if (unread.empty()) return {};
    return {fmt::format("Couldn't read this computer's firewall ({} didn't answer): if sign-in mail doesn't "
                        "arrive, check it allows ports {} and {} from {}.",
                        unread, kRelayPort, kGatePort, bridge),
            false};
  };

  auto ufw = run(ctx, "ufw", {"status", "verbose"});
  if (!ufw.err && UfwBlocks(ufw.out, bridge, ports)) {
    return blocking("ufw", fmt::format("`sudo ufw allow in on {} from {} to {} port {},{} proto tcp`", bridge, signin,
                                       host, kRelayPort, kGatePort));
  }
  if (Unread(ufw.err)) unread = "ufw";

  auto state = run(ctx, "firewall-cmd", {"--state"});
  const std::string st = base::TrimSpace(state.out);
  // The text decides, not the error: "not running" is a full answer even when the command exits
  // non-zero, so only other failures count as unread.
  if (st != "running") {
    if (state.err && st != "not running" && unread.empty() && Unread(state.err)) unread = "firewalld";
    return unread_or_nothing();
  }

  std::string zone;
  auto of_bridge = run(ctx, "firewall-cmd", {"--get-zone-of-interface=" + bridge});
  const std::string z = base::TrimSpace(of_bridge.out);
  // Any failure here, like "no zone", falls back to the default zone, which firewalld applies to
  // interfaces not assigned to one.
  if (!of_bridge.err && !z.empty() && z != "no zone") {
    zone = z;
  } else {
    auto def = run(ctx, "firewall-cmd", {"--get-default-zone"});
    if (def.err) {
      if (unread.empty() && Unread(def.err)) unread = "firewalld";
      return unread_or_nothing();
    }
    zone = base::TrimSpace(def.out);
  }

  // firewall-cmd offers the target only with --permanent; the two lists below are read from the
  // running configuration.
  auto target = run(ctx, "firewall-cmd", {"--permanent", "--zone=" + zone, "--get-target"});
  auto open = run(ctx, "firewall-cmd", {"--zone=" + zone, "--list-ports"});
  auto rich = run(ctx, "firewall-cmd", {"--zone=" + zone, "--list-rich-rules"});
  // All three answers are needed for a verdict, so one failure leaves the question open rather
  // than reporting a block.
  if (target.err || open.err || rich.err) {
    if (unread.empty() && (Unread(target.err) || Unread(open.err) || Unread(rich.err))) unread = "firewalld";
    return unread_or_nothing();
  }
  if (FirewalldBlocks(target.out, open.out, rich.out, signin, ports)) {
    std::string rules;
    for (int p : ports) {
      rules += fmt::format(
          "{}--add-rich-rule='rule family=\"ipv4\" source address=\"{}\" destination address=\"{}\" port "
          "port=\"{}\" protocol=\"tcp\" accept'",
          rules.empty() ? "" : " ", signin, host, p);
    }
    // --permanent changes only the stored configuration, so the suggested command ends with a
    // reload.
    return blocking("firewalld",
                    fmt::format("`sudo firewall-cmd --permanent --zone={} {} && sudo firewall-cmd --reload`", zone,
                                rules));
  }
  // Firewalld lets both ports through, yet an unanswered ufw is still mentioned here.
  return unread_or_nothing();
}

}  // namespace qv::signin
