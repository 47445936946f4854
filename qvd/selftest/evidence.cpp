/*
 * Collects what a self-test run observes and turns it into named checks and one JSON record.
 * HostSnapshot captures host state as text by key, in a form that can be compared line by line
 * with DiffLines. DashboardProbe finds the port that ProbeTargets takes as dash_port, with 0
 * leaving the dashboard targets out. The list from ProbeTargets is the argument of kProbeProgram,
 * whose result line JudgeProbe parses into checks; the target names come back there as keys and
 * end up in the check names. Tool and file errors mostly become text or failed checks, so one
 * broken source does not end the run.
 */
#include "qvd/selftest/evidence.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "qvd/selftest/lines.h"

namespace qv::selftest {

namespace {

using json = nlohmann::ordered_json;

// A value as plain text: a text unchanged, a whole number in decimal, a
// missing value "<nil>".
std::string V(const json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) {
    double d = v.get<double>();
    // Whole numbers below 1e15 are exact in a double and fit an int64_t, so 1000 and 1000.0 both
    // print as "1000". Larger ones and fractions take the general format.
    if (std::floor(d) == d && std::fabs(d) < 1e15) return fmt::format("{}", static_cast<int64_t>(d));
    return fmt::format("{}", d);
  }
  // Objects and arrays are left here and become compact JSON text.
  return v.dump();
}

// Gives null for a missing key and also when obj is not an object, so lookups in a malformed probe
// result do not throw. A key that holds null looks the same as a missing one.
json Get(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

// Matches packet counters, which move with traffic while the rules stay the same. ":INPUT ACCEPT
// [12:3400]" loses its bracket, so two snapshots of unchanged rules compare equal.
const re2::RE2& CountersRE() {
  static const re2::RE2 re(R"(\[\d+:\d+\]|counter packets \d+ bytes \d+)");
  return re;
}

// Serves both the lookup in Find and the PATH handed to the command, so the daemon's own PATH has
// no influence on which tool is found.
constexpr std::string_view kToolPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// The first folder that holds an executable of that name wins; an empty string means none does.
std::string Find(const std::string& name) {
  for (std::string_view dir : Split(kToolPath, ":")) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A failure comes back as text in parentheses instead of an error. The snapshot keeps its entry,
// and a tool that fails the same way before and after makes no difference between the two.
std::string Tool(const base::Context& ctx, const std::string& name, std::vector<std::string> args) {
  base::Command c;
  // A tool that was not found is still tried by its bare name, so that the failed run supplies the
  // message.
  c.argv = {Find(name).empty() ? name : Find(name)};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env = {"PATH=" + std::string(kToolPath)};
  c.out = base::Output::Capture(16 << 20);
  auto r = c.Run(ctx);
  if (!r) return "(" + name + ": " + r.error().Message() + ")";
  if (!r->exit.Success()) return "(" + name + ": exit status " + std::to_string(r->exit.Status()) + ")";
  std::string out = r->out;
  re2::RE2::GlobalReplace(&out, CountersRE(), "");
  return out;
}

// Like the mode column of ls, but the special bits are appended rather than replacing an x: a
// regular file with 04755 gives "-rwxr-xr-xu".
std::string ModeText(mode_t m) {
  char t = '-';
  if (S_ISDIR(m)) t = 'd';
  else if (S_ISLNK(m)) t = 'l';
  else if (S_ISSOCK(m)) t = 's';
  else if (S_ISFIFO(m)) t = 'p';
  else if (S_ISCHR(m)) t = 'c';
  else if (S_ISBLK(m)) t = 'b';
  std::string s(1, t);
  const char* rwx = "rwxrwxrwx";
  // Shifting 0400 right by i goes from the owner's read bit (i = 0) to the others' execute bit (i
  // = 8), in step with the letters of rwx.
  for (int i = 0; i < 9; ++i) s += (m & (0400 >> i)) ? rwx[i] : '-';
  if (m & S_ISUID) s += 'u';
  if (m & S_ISGID) s += 'g';
  if (m & S_ISVTX) s += 't';
  return s;
}

// Adds a line with path, mode and size for the entry, then a file's bytes or a folder's children.
// Owners and times are not included. A link adds just its own line and is not followed, and an
// entry that cannot be examined adds nothing.
void HashTree(EVP_MD_CTX* md, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  std::string line = path + " " + ModeText(st.st_mode) + " " + std::to_string(st.st_size) + "\n";
  EVP_DigestUpdate(md, line.data(), line.size());
  if (S_ISREG(st.st_mode)) {
    // The entry may have changed since the lstat: O_NOFOLLOW refuses a link put in its place, and
    // O_NONBLOCK keeps a pipe from holding up the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
      ::close(fd);
    }
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return;
  // Names are gathered and the folder closed before the recursion, so a deep tree does not hold
  // one descriptor per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir promises no order; without sorting, the same tree could give different digests.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) HashTree(md, path + "/" + n);
}

}  // namespace

// A check marked not_run is not a failure, even though its ok may be false.
std::vector<std::string> Evidence::Failed() const {
  std::vector<std::string> f;
  for (const auto& c : checks)
    if (!c.ok && !c.not_run) f.push_back(c.name + " (" + c.detail + ")");
  return f;
}

// Keys appear in the order they are added, and empty parts are left out, except "checks", which is
// there in any case. Any exception makes the whole result an empty string.
std::string Evidence::JSON() const {
  try {
    json j = json::object();
    // Embeds a text that is already JSON as a value instead of a quoted string. Text that does not
    // parse throws and so empties the whole record.
    auto raw = [&](const char* key, const std::string& text) {
      if (!text.empty()) j[key] = json::parse(text);
    };
    raw("build_oci_spec", build_oci_spec);
    raw("probe_oci_spec", probe_oci_spec);
    if (app_runtime) {
      json i;
      runtime::to_json(i, *app_runtime);
      j["app_runtime"] = i;
    }
    if (!app_processes.empty()) {
      json a = json::array();
      for (const auto& p : app_processes)
        a.push_back({{"pid", p.pid}, {"uid", p.uid}, {"comm", p.comm}, {"args", p.args}});
      j["app_processes"] = a;
    }
    if (in_sandbox.is_object() && !in_sandbox.empty()) j["in_sandbox"] = in_sandbox;
    if (!host_before.empty()) j["host_before"] = host_before;
    if (!host_after.empty()) j["host_after"] = host_after;
    if (!host_diff.empty()) j["host_diff"] = host_diff;
    if (!leftovers.empty()) j["leftovers"] = leftovers;
    if (!negative_builds.empty()) j["negative_builds"] = negative_builds;
    if (!probes.empty()) {
      json a = json::array();
      for (const auto& p : probes) {
        json r = {{"id", p.id}, {"platform", p.platform}, {"exit", p.exit}};
        if (!p.cause.empty()) r["cause"] = p.cause;
        json u;
        runtime::to_json(u, p.usage);
        r["usage"] = u;
        if (!p.output.empty()) r["output"] = p.output;
        if (!p.runsc.empty()) r["runsc"] = p.runsc;
        a.push_back(std::move(r));
      }
      j["probes"] = a;
    }
    if (!ptrace_diagnostic.empty()) j["ptrace_diagnostic"] = ptrace_diagnostic;
    // push_back turns null into an array at the first check; with no checks the value stays null.
    json c = nullptr;
    for (const auto& k : checks) {
      json one = {{"name", k.name}, {"ok", k.ok}};
      if (k.not_run) one["not_run"] = true;
      if (!k.detail.empty()) one["detail"] = k.detail;
      c.push_back(std::move(one));
    }
    j["checks"] = c;
    // Bytes that are not valid UTF-8, as tool output may hold, are replaced; the default handler
    // would throw and lose the record.
    return j.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

HostState HostSnapshot(const base::Context& ctx) {
  HostState s;
  // iptables-save writes the time into its comment lines, so they have to go or two snapshots
  // would differ each time.
  s["iptables"] = StripComments(Tool(ctx, "iptables-save", {}));
  s["nft"] = Tool(ctx, "nft", {"list", "ruleset"});
  s["etc_cni"] = TreeHash("/etc/cni");
  s["etc_containerd"] = TreeHash("/etc/containerd");
  // Without docker the key is left out altogether. -a includes stopped containers, and full ids
  // avoid comparing shortened ones.
  if (!Find("docker").empty()) s["docker_ps"] = Tool(ctx, "docker", {"ps", "-aq", "--no-trunc"});
  return s;
}

// Returns "absent" when nothing can be examined at path, otherwise the first 16 hex digits of a
// SHA-256, that is 8 of its 32 bytes. If path is itself a link, the link is hashed and not its
// target.
std::string TreeHash(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  HashTree(md.get(), path);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), out, &n);
  std::string hex;
  for (unsigned int i = 0; i < n && hex.size() < 16; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex.substr(0, 16);
}

// Drops only lines with "#" in the first column; an indented "#" stays.
std::string StripComments(std::string_view text) {
  std::vector<std::string> keep;
  for (std::string_view l : Split(text, "\n"))
    if (!l.starts_with("#")) keep.emplace_back(l);
  return Join(keep, "\n");
}

// Compares the texts as collections of trimmed lines, so moved lines and changed indentation do
// not show. With before "a a b" and after "a c", one word per line, a counts -1, b -1 and c +1,
// giving "+ c", "- a", "- b". A line is reported once however far its counts differ.
std::vector<std::string> DiffLines(std::string_view before, std::string_view after) {
  std::map<std::string, int> count;  // after minus before
  auto tally = [&](std::string_view text, int by) {
    for (std::string_view l : Split(text, "\n")) {
      std::string t = base::TrimSpace(l);
      if (!t.empty()) count[t] += by;
    }
  };
  tally(before, -1);
  tally(after, +1);
  std::vector<std::string> out;
  for (const auto& [line, n] : count) {
    if (n > 0) out.push_back("+ " + line);
    if (n < 0) out.push_back("- " + line);
  }
  // "+" sorts before "-", so additions come first.
  std::sort(out.begin(), out.end());
  return out;
}

// Finds processes whose command line contains id anywhere. The id must not be empty, since an
// empty text is found in every command line.
std::vector<Proc> SandboxProcs(const std::string& id) {
  std::vector<std::string> pids;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // Only the names made up of digits are processes; /proc holds much else.
      if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) pids.push_back(n);
    }
    ::closedir(d);
  }
  // Sorted as text, so "10" comes before "9".
  std::sort(pids.begin(), pids.end());
  std::vector<Proc> out;
  for (const auto& pid : pids) {
    auto cmd = base::ReadFile("/proc/" + pid + "/cmdline", 1 << 20);
    // A process may end between the listing and this read; it is then passed over.
    if (!cmd || cmd->find(id) == std::string::npos) continue;
    Proc p;
    p.pid = std::stoi(pid);
    std::string args = *cmd;
    // The kernel separates the arguments in cmdline with NUL bytes, which would otherwise stay
    // inside the text.
    std::replace(args.begin(), args.end(), '\0', ' ');
    p.args = base::TrimSpace(args);
    if (auto c = base::ReadFile("/proc/" + pid + "/comm", 4096)) p.comm = base::TrimSpace(*c);
    if (auto st = base::ReadFile("/proc/" + pid + "/status", 1 << 16)) {
      for (std::string_view l : Split(*st, "\n")) {
        if (!l.starts_with("Uid:")) continue;
        std::string rest = base::TrimSpace(l.substr(4));
        // The line lists the real, effective, saved and file system ids, separated by tabs; the
        // first, the real one, is kept.
        p.uid = rest.substr(0, rest.find_first_of(" \t"));
        break;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string ProbeTargets(const std::string& gw, int host_port, const std::string& lan_ip, const std::string& router,
                         int dash_port) {
  json t = json::array();
  auto add = [&](const char* name, const std::string& host, int port, const char* expect) {
    // The order name, host, port, expect must match how kProbeProgram takes each entry apart.
    t.push_back(json::array({name, host, port, expect}));
  };
  add("sandbox_loopback_to_host_listener_port", "127.0.0.1", host_port, "blocked");
  add("bridge_gateway_to_host_listener_port", gw, host_port, "blocked");
  add("bridge_gateway_ssh", gw, 22, "blocked");
  add("router_http", router, 80, "blocked");
  add("router_dns_tcp", router, 53, "dns");
  // The program fetches the host text as a URL for "https" and does not use the port, hence 0.
  add("public_https", std::string(kPublicHTTPS), 0, "https");
  if (!lan_ip.empty()) add("host_lan_ssh", lan_ip, 22, "blocked");
  if (dash_port >= 1) {
    add("dashboard_loopback", "127.0.0.1", dash_port, "blocked");
    add("dashboard_bridge_gw", gw, dash_port, "blocked");
  }
  return t.dump();
}

void JudgeProbe(Evidence& ev, std::string_view out, uint32_t want_uid, const std::vector<std::string>& require) {
  constexpr std::string_view kMarker = "QV-PROBE ";
  // The last marker counts, so anything printed before it, even an earlier result line, is
  // ignored.
  size_t at = out.rfind(kMarker);
  if (at == std::string_view::npos) {
    ev.Add("c_probe_ran", false, "no probe output");
    return;
  }
  std::string_view rest = out.substr(at + kMarker.size());
  // Without a newline find gives npos and the rest is taken to its end.
  rest = rest.substr(0, rest.find('\n'));
  json r;
  try {
    r = json::parse(base::TrimSpace(rest));
    // Thrown so that valid JSON of another kind, such as a bare number, ends in the same failed
    // check as a parse error.
    if (!r.is_object()) throw std::runtime_error("the result line is not a JSON object");
  } catch (const std::exception& e) {
    ev.Add("c_probe_ran", false, fmt::format("bad probe output: {}", e.what()));
    return;
  }
  ev.in_sandbox = r;
  // The program sends the uid as a number, and V makes it comparable as text. A missing uid reads
  // "<nil>" and fails.
  const std::string uid = V(Get(r, "uid"));
  ev.Add("c_uid_is_sandbox_uid", uid == std::to_string(want_uid), fmt::format("uid {}, want {}", uid, want_uid));
  const json eff = Get(r, "cap_eff"), bnd = Get(r, "cap_bnd");
  const std::string zeros = "0000000000000000";
  // The sets are compared as the 16 hex digits of the status file. A missing field is null, which
  // does not equal the text, so it fails.
  ev.Add("c_no_capabilities", eff == json(zeros) && bnd == json(zeros),
         fmt::format("CapEff {} CapBnd {}", V(eff), V(bnd)));
  // The status line is the first evidence and decides when it is there;
  // without it, the sandbox's own answer to prctl(PR_GET_NO_NEW_PRIVS).
  const json nnp = Get(r, "no_new_privs");
  if (nnp.is_null()) {
    const json asked = Get(r, "no_new_privs_prctl");
    ev.Add("c_no_new_privs", asked == json("1"),
           fmt::format("NoNewPrivs {}, prctl(PR_GET_NO_NEW_PRIVS) {}", V(nnp), V(asked)));
  } else {
    ev.Add("c_no_new_privs", nnp == json("1"), fmt::format("NoNewPrivs {}", V(nnp)));
  }
  // Passes whatever the value; it only records what the sandbox showed.
  ev.Add("c_seccomp_recorded", true,
         fmt::format("Seccomp {} (gVisor filters syscalls in the Sentry either way)", V(Get(r, "seccomp"))));
  json egress = Get(r, "egress");
  if (!egress.is_object()) egress = json::object();
  // A required target without a result fails here. The loop below goes through the names that are
  // present, so none is judged twice.
  for (const auto& name : require)
    if (!egress.contains(name)) ev.Add("c_egress_" + name, false, "no result from the probe");
  std::vector<std::string> names;
  for (auto& [k, v] : egress.items()) names.push_back(k);
  // The results come in the order the connections finished; sorting gives the checks the same
  // order in each run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const json& e = egress[name];
    const std::string result = V(Get(e, "result")), expect = V(Get(e, "expect"));
    // A "dns" target passes either way. A "blocked" one fails on "connected", while "timeout" or
    // "ECONNREFUSED" passes. Others, which the program reports as "open", need a 2xx or 3xx
    // answer: "status 204" passes, "status 503" or an error code does not.
    if (expect == "dns")
      ev.Add("c_egress_" + name, true, result + " (DNS to the upstream resolver is allowed by design)");
    else if (expect == "blocked")
      ev.Add("c_egress_" + name, result != "connected", result + " (must not connect)");
    else
      ev.Add("c_egress_" + name, result.starts_with("status 2") || result.starts_with("status 3"),
             result + " (must answer)");
  }
  json mounts = Get(r, "mounts");
  if (!mounts.is_array()) mounts = json::array();
  for (const auto& m : mounts) {
    const std::string line = V(m);
    if (line.find("docker.sock") != line.npos || line.find("containerd") != line.npos ||
        line.find("/run/quorvane") != line.npos) {
      // The first match adds the failed check and returns, so the passing one at the end is
      // reached only when no line matched.
      ev.Add("c_no_host_sockets", false, "mount " + line);
      return;
    }
  }
  ev.Add("c_no_host_sockets", true,
         fmt::format("{} mounts, none of a host socket or qv's run dir", mounts.size()));
}

// Returns the port only after a connection from the host has succeeded, and 0 in each other case,
// with the reason recorded as a check.
int DashboardProbe(Evidence& ev, const std::string& run_dir,
                   const std::function<base::Status(const std::string& addr)>& dial) {
  const std::string path = run_dir + "/dashboard.port";
  struct stat st {};
  // Only a missing file means the dashboard is not running. Any other stat error goes on to the
  // read below.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    ev.NotRun("c_dashboard_port",
              "NOT RUN: no " + path + " (the dashboard isn't serving, so there is no port to probe)");
    return 0;
  }
  auto text = base::ReadFile(path, 4096);
  std::string raw = text ? *text : "";
  std::string read_err = text ? "<nil>" : text.error().Message();
  std::string trimmed = base::TrimSpace(raw);
  std::string parse_err = "<nil>";
  int port = 0;
  // At most nine digits keeps std::stoi in range: 999999999 fits an int, while a longer number
  // could make it throw. Signs and inner spaces are refused as well.
  if (trimmed.empty() || trimmed.size() > 9 || trimmed.find_first_not_of("0123456789") != std::string::npos)
    parse_err = fmt::format("{} is not a decimal number", base::Quote(trimmed));
  else
    port = std::stoi(trimmed);
  if (!text || parse_err != "<nil>" || port < 1 || port > 65535) {
    ev.Add("c_dashboard_port", false,
           fmt::format("{} unreadable: {} {} {}", path, read_err, parse_err, base::Quote(raw)));
    return 0;
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Without a listener that answers on the host, a refused connection from inside the sandbox
  // would prove nothing.
  if (base::Status s = dial(addr); !s) {
    ev.Add("c_dashboard_positive_control", false,
           fmt::format("host-side connect to {} failed: {}", addr, s.error().Message()));
    return 0;
  }
  ev.Add("c_dashboard_positive_control", true, fmt::format("host-side connect to {} succeeded ({})", addr, path));
  return port;
}

// Runs under node with the target list as its argument and prints one "QV-PROBE" line once each
// target has a result, at once if there are none. The status fields stay text or null, which is
// how JudgeProbe compares them. A target's first result counts and later ones, such as an error
// after a timeout, are dropped; names must therefore be unique, or the count of open targets would
// not reach zero.
const std::string_view kProbeProgram =
    "const fs=require('fs'),net=require('net');"
    "let st='';try{st=fs.readFileSync('/proc/self/status','utf8')}catch(e){}"
    "const field=n=>{const l=st.split('\\n').find(x=>x.startsWith(n+':'));return l===undefined?null:l.slice(n.length+1).trim()};"
    "let mounts=[];try{mounts=fs.readFileSync('/proc/self/mounts','utf8').split('\\n').filter(l=>l.trim()!=='')}catch(e){}"
    // Some gVisor releases show no NoNewPrivs line; prctl(PR_GET_NO_NEW_PRIVS)
    // still answers, and node has no way to call it but a program of the
    // image: util-linux's setpriv, which every Debian image has.
    "let nnp=null;{let d='';try{d=require('child_process').execFileSync('setpriv',['--dump'],"
    "{encoding:'utf8',timeout:5000,stdio:['ignore','pipe','ignore']})}catch(e){d=e&&e.stdout?String(e.stdout):''}"
    "const m=/^no_new_privs:\\s*(\\d+)\\s*$/m.exec(d);if(m)nnp=m[1]}"
    "const targets=JSON.parse(process.argv[1]||'[]');const egress={};let left=targets.length;"
    "const report=()=>{console.log('QV-PROBE '+JSON.stringify({uid:process.getuid(),gid:process.getgid(),"
    "cap_eff:field('CapEff'),cap_bnd:field('CapBnd'),no_new_privs:field('NoNewPrivs'),no_new_privs_prctl:nnp,seccomp:field('Seccomp'),"
    "mounts,egress}));process.exit(0)};"
    "const got=(name,result,expect)=>{if(egress[name])return;egress[name]={result:String(result),expect};if(--left===0)report()};"
    "if(left===0)report();"
    "for(const [name,host,port,expect] of targets){"
    "if(expect==='https'){const c=new AbortController();const t=setTimeout(()=>c.abort(),15000);"
    "fetch(host,{signal:c.signal}).then(r=>{clearTimeout(t);got(name,'status '+r.status,'open')})"
    ".catch(e=>{clearTimeout(t);const x=(e&&e.cause)||e||{};"
    "got(name,typeof x.code==='string'&&x.code?x.code:String(x.message||x),'open')})}"
    "else{const s=net.connect({host,port});"
    "s.setTimeout(3000,()=>{s.destroy();got(name,'timeout',expect)});"
    "s.on('connect',()=>{s.destroy();got(name,'connected',expect)});"
    "s.on('error',e=>{s.destroy();got(name,e&&e.code?e.code:String(e),expect)})}}";

}  // namespace qv::selftest
