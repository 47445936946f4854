/*
 * Builds the OCI runtime document of a gVisor sandbox as JSON, and the wrapper script and options
 * that start runsc. DefaultSpec makes the base document, and ApplyOpts runs a list of SpecOpt
 * closures over it in order. The closure from withImageConfig fills in what the image asks for;
 * those from secureOpts then put the sandbox's own values and limits over it. Order matters, since
 * a later option overwrites an earlier one and the seccomp profile is computed from the
 * capabilities the document holds at that moment. On the runsc side, runscOptions takes either the
 * installed wrapper or a one-off written for diagnostics, with locations from the shared variable
 * paths.
 */
#include "qvd/runtime/harden.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "fmt/format.h"

namespace qv::runtime {

using base::New;
using nlohmann::json;

// Shared by the whole process and read at each call, so a change shows in the next script or
// options built, not in those already returned.
HostPaths paths;

// Accepts 1 to 76 ASCII letters and digits, with single ".", "_" or "-" between them. "a-b.c"
// passes; "a--b" fails because the second "-" does not follow a letter or digit, and "a-" fails on
// its last character.
Status CheckNamespace(std::string_view ns) {
  auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The empty check comes first because front() and back() are undefined on an empty view.
  bool ok = !ns.empty() && ns.size() <= 76 && word(ns.front()) && word(ns.back());
  for (size_t i = 1; ok && i < ns.size(); ++i)
    if (!word(ns[i])) ok = word(ns[i - 1]) && (ns[i] == '.' || ns[i] == '_' || ns[i] == '-');
  if (!ok) return base::New("runtime: containerd namespace " + base::Quote(ns) + " is not a containerd name");
  return base::Ok();
}

// Stops at the first option that fails. What earlier options wrote stays in spec, so a document
// that came back with an error is half built.
Status ApplyOpts(json& spec, const std::vector<SpecOpt>& opts) {
  for (const auto& o : opts) QV_TRY(o(spec));
  return base::Ok();
}

namespace {

// Goes into three capability sets of DefaultSpec. It lasts only until dropAllCaps replaces them.
const std::vector<std::string>& defaultCaps() {
  static const std::vector<std::string> caps = {
      "CAP_CHOWN",        "CAP_DAC_OVERRIDE", "CAP_FSETID",           "CAP_FOWNER", "CAP_MKNOD",
      "CAP_NET_RAW",      "CAP_SETGID",       "CAP_SETUID",           "CAP_SETFCAP", "CAP_SETPCAP",
      "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT", "CAP_KILL",             "CAP_AUDIT_WRITE"};
  return caps;
}

json mountEntry(std::string dest, std::string type, std::string source, std::vector<std::string> options) {
  return json{{"destination", std::move(dest)},
              {"type", std::move(type)},
              {"source", std::move(source)},
              {"options", std::move(options)}};
}

// Returns a reference into spec, so writes through it change the document. A missing or non-object
// "process" is replaced by an empty object first, which lets options run on a sparse document.
json& process(json& spec) {
  if (!spec.contains("process") || !spec["process"].is_object()) spec["process"] = json::object();
  return spec["process"];
}

// Creates both levels when needed and leaves existing objects alone, so the memory, cpu and pids
// options can each add their part without wiping the others.
json& linuxResources(json& spec) {
  if (!spec.contains("linux") || !spec["linux"].is_object()) spec["linux"] = json::object();
  json& l = spec["linux"];
  if (!l.contains("resources") || !l["resources"].is_object()) l["resources"] = json::object();
  return l["resources"];
}

// The same for any key. parent must be an object or null: on another JSON type, operator[] with a
// string key throws.
json& section(json& parent, const char* key) {
  if (!parent.contains(key) || !parent[key].is_object()) parent[key] = json::object();
  return parent[key];
}

// Without "=", find returns npos and the whole entry is the name: "PATH=/bin" gives "PATH", "A"
// gives "A".
std::string envName(std::string_view kv) { return std::string(kv.substr(0, kv.find('='))); }

// Each entry replaces the one of the same name, or is appended.
void replaceOrAppendEnv(std::vector<std::string>& env, const std::vector<std::string>& over) {
  // A replaced entry keeps its place: A=1, B=2 with A=3 laid over it becomes A=3, B=2. This
  // differs from mergeEnv, which moves it to the end. If a name comes twice in over, the later one
  // wins.
  for (const auto& kv : over) {
    std::string name = envName(kv);
    bool found = false;
    for (auto& e : env) {
      if (envName(e) == name) {
        e = kv;
        found = true;
        break;
      }
    }
    if (!found) env.push_back(kv);
  }
}

// Anything but an array gives an empty list, and elements that are not strings are skipped, since
// get<std::string>() would throw on them.
std::vector<std::string> stringList(const json& j) {
  std::vector<std::string> out;
  if (j.is_array()) {
    for (const auto& v : j) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

// Plain decimal digits only, with no sign or space. Ten digits are enough for 4294967295 and far
// too few to overflow the 64-bit v, so one range check at the end will do. out is untouched on
// failure.
bool parseU32(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// The starting point that the options change. The root path is relative to the bundle, and the
// cgroup path is built as /ns/id. Several values here are looser than what a sandbox ends up with:
// secureOpts empties the capability sets, sets noNewPrivileges and replaces the network namespace
// entry.
json DefaultSpec(std::string_view ns, std::string_view id) {
  const auto& caps = defaultCaps();
  json spec = {
      {"ociVersion", "1.0.2-dev"},
      {"root", {{"path", "rootfs"}}},
      {"process",
       {{"user", {{"uid", 0}, {"gid", 0}}},
        {"cwd", "/"},
        {"env", {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}},
        {"capabilities", {{"bounding", caps}, {"effective", caps}, {"permitted", caps}}},
        {"rlimits", json::array({{{"type", "RLIMIT_NOFILE"}, {"hard", 1024}, {"soft", 1024}}})},
        {"noNewPrivileges", false}}},
      {"mounts",
       json::array({
           mountEntry("/proc", "proc", "proc", {"nosuid", "noexec", "nodev"}),
           mountEntry("/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}),
           mountEntry("/dev/pts", "devpts", "devpts",
                      {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}),
           mountEntry("/dev/shm", "tmpfs", "shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}),
           mountEntry("/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}),
           mountEntry("/sys", "sysfs", "sysfs", {"nosuid", "noexec", "nodev", "ro"}),
           mountEntry("/run", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}),
       })},
      {"linux",
       {{"maskedPaths",
         {"/proc/acpi", "/proc/asound", "/proc/kcore", "/proc/keys", "/proc/latency_stats", "/proc/timer_list",
          "/proc/timer_stats", "/proc/sched_debug", "/sys/firmware", "/proc/scsi"}},
        {"readonlyPaths", {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"}},
        {"cgroupsPath", fmt::format("/{}/{}", ns, id)},
        {"resources", {{"devices", json::array({{{"allow", false}, {"access", "rwm"}}})}}},
        {"namespaces",
         json::array({{{"type", "pid"}}, {{"type", "ipc"}}, {{"type", "uts"}}, {{"type", "mount"}},
                      {{"type", "network"}}})}}},
  };
  return spec;
}

namespace {

// System calls every sandbox may make, whatever its capabilities.
const char* const kAllowed[] = {
    "accept", "accept4", "access", "adjtimex", "alarm", "bind", "brk", "capget", "capset", "chdir", "chmod",
    "chown", "chown32", "clock_adjtime", "clock_adjtime64", "clock_getres", "clock_getres_time64",
    "clock_gettime", "clock_gettime64", "clock_nanosleep", "clock_nanosleep_time64", "close", "close_range",
    "connect", "copy_file_range", "creat", "dup", "dup2", "dup3", "epoll_create", "epoll_create1", "epoll_ctl",
    "epoll_ctl_old", "epoll_pwait", "epoll_pwait2", "epoll_wait", "epoll_wait_old", "eventfd", "eventfd2",
    "execve", "execveat", "exit", "exit_group", "faccessat", "faccessat2", "fadvise64", "fadvise64_64",
    "fallocate", "fanotify_mark", "fchdir", "fchmod", "fchmodat", "fchown", "fchown32", "fchownat", "fcntl",
    "fcntl64", "fdatasync", "fgetxattr", "flistxattr", "flock", "fork", "fremovexattr", "fsetxattr", "fstat",
    "fstat64", "fstatat64", "fstatfs", "fstatfs64", "fsync", "ftruncate", "ftruncate64", "futex",
    "futex_time64", "futex_waitv", "futimesat", "getcpu", "getcwd", "getdents", "getdents64", "getegid",
    "getegid32", "geteuid", "geteuid32", "getgid", "getgid32", "getgroups", "getgroups32", "getitimer",
    "getpeername", "getpgid", "getpgrp", "getpid", "getppid", "getpriority", "getrandom", "getresgid",
    "getresgid32", "getresuid", "getresuid32", "getrlimit", "get_robust_list", "getrusage", "getsid",
    "getsockname", "getsockopt", "get_thread_area", "gettid", "gettimeofday", "getuid", "getuid32",
    "getxattr", "inotify_add_watch", "inotify_init", "inotify_init1", "inotify_rm_watch", "io_cancel", "ioctl",
    "io_destroy", "io_getevents", "io_pgetevents", "io_pgetevents_time64", "ioprio_get", "ioprio_set",
    "io_setup", "io_submit", "io_uring_enter", "io_uring_register", "io_uring_setup", "ipc", "kill",
    "landlock_add_rule", "landlock_create_ruleset", "landlock_restrict_self", "lchown", "lchown32",
    "lgetxattr", "link", "linkat", "listen", "listxattr", "llistxattr", "_llseek", "lremovexattr", "lseek",
    "lsetxattr", "lstat", "lstat64", "madvise", "membarrier", "memfd_create", "memfd_secret", "mincore",
    "mkdir", "mkdirat", "mknod", "mknodat", "mlock", "mlock2", "mlockall", "mmap", "mmap2", "mprotect",
    "mq_getsetattr", "mq_notify", "mq_open", "mq_timedreceive", "mq_timedreceive_time64", "mq_timedsend",
    "mq_timedsend_time64", "mq_unlink", "mremap", "msgctl", "msgget", "msgrcv", "msgsnd", "msync", "munlock",
    "munlockall", "munmap", "nanosleep", "newfstatat", "_newselect", "open", "openat", "openat2", "pause",
    "pidfd_open", "pidfd_send_signal", "pipe", "pipe2", "pkey_alloc", "pkey_free", "pkey_mprotect", "poll",
    "ppoll", "ppoll_time64", "prctl", "pread64", "preadv", "preadv2", "prlimit64", "process_mrelease",
    "pselect6", "pselect6_time64", "pwrite64", "pwritev", "pwritev2", "read", "readahead", "readlink",
    "readlinkat", "readv", "recv", "recvfrom", "recvmmsg", "recvmmsg_time64", "recvmsg", "remap_file_pages",
    "removexattr", "rename", "renameat", "renameat2", "restart_syscall", "rmdir", "rseq", "rt_sigaction",
    "rt_sigpending", "rt_sigprocmask", "rt_sigqueueinfo", "rt_sigreturn", "rt_sigsuspend", "rt_sigtimedwait",
    "rt_sigtimedwait_time64", "rt_tgsigqueueinfo", "sched_getaffinity", "sched_getattr", "sched_getparam",
    "sched_get_priority_max", "sched_get_priority_min", "sched_getscheduler", "sched_rr_get_interval",
    "sched_rr_get_interval_time64", "sched_setaffinity", "sched_setattr", "sched_setparam",
    "sched_setscheduler", "sched_yield", "seccomp", "select", "semctl", "semget", "semop", "semtimedop",
    "semtimedop_time64", "send", "sendfile", "sendfile64", "sendmmsg", "sendmsg", "sendto", "setfsgid",
    "setfsgid32", "setfsuid", "setfsuid32", "setgid", "setgid32", "setgroups", "setgroups32", "setitimer",
    "setpgid", "setpriority", "setregid", "setregid32", "setresgid", "setresgid32", "setresuid",
    "setresuid32", "setreuid", "setreuid32", "setrlimit", "set_robust_list", "setsid", "setsockopt",
    "set_thread_area", "set_tid_address", "setuid", "setuid32", "setxattr", "shmat", "shmctl", "shmdt",
    "shmget", "shutdown", "sigaltstack", "signalfd", "signalfd4", "sigprocmask", "sigreturn", "socket",
    "socketcall", "socketpair", "splice", "stat", "stat64", "statfs", "statfs64", "statx", "symlink",
    "symlinkat", "sync", "sync_file_range", "syncfs", "sysinfo", "tee", "tgkill", "time", "timer_create",
    "timer_delete", "timer_getoverrun", "timer_gettime", "timer_gettime64", "timer_settime",
    "timer_settime64", "timerfd_create", "timerfd_gettime", "timerfd_gettime64", "timerfd_settime",
    "timerfd_settime64", "times", "tkill", "truncate", "truncate64", "ugetrlimit", "umask", "uname", "unlink",
    "unlinkat", "utime", "utimensat", "utimensat_time64", "utimes", "vfork", "vmsplice", "wait4", "waitid",
    "waitpid", "write", "writev",
    // x86-64 only.
    "arch_prctl", "modify_ldt",
};

// A call may stand in more than one row, such as syslog under CAP_SYS_ADMIN and CAP_SYSLOG;
// holding either capability allows it.
struct CapCalls {
  const char* cap;
  std::vector<const char*> calls;
};

// System calls allowed only to a sandbox that holds the capability.
const std::vector<CapCalls>& capCalls() {
  static const std::vector<CapCalls> v = {
      {"CAP_SYS_ADMIN",
       {"bpf", "clone", "clone3", "fanotify_init", "fsconfig", "fsmount", "fsopen", "fspick", "lookup_dcookie",
        "mount", "mount_setattr", "move_mount", "name_to_handle_at", "open_tree", "perf_event_open", "quotactl",
        "quotactl_fd", "setdomainname", "sethostname", "setns", "syslog", "umount", "umount2", "unshare"}},
      {"CAP_SYS_BOOT", {"reboot"}},
      {"CAP_SYS_CHROOT", {"chroot"}},
      {"CAP_SYS_MODULE", {"delete_module", "init_module", "finit_module"}},
      {"CAP_SYS_PACCT", {"acct"}},
      {"CAP_SYS_PTRACE",
       {"kcmp", "pidfd_getfd", "process_madvise", "process_vm_readv", "process_vm_writev", "ptrace"}},
      {"CAP_SYS_RAWIO", {"iopl", "ioperm"}},
      {"CAP_SYS_TIME", {"settimeofday", "stime", "clock_settime", "clock_settime64"}},
      {"CAP_SYS_TTY_CONFIG", {"vhangup"}},
      {"CAP_SYS_NICE", {"get_mempolicy", "mbind", "set_mempolicy", "set_mempolicy_home_node"}},
      {"CAP_SYSLOG", {"syslog"}},
      {"CAP_BPF", {"bpf"}},
      {"CAP_PERFMON", {"perf_event_open"}},
  };
  return v;
}

// Without "args" the rule matches the call whatever its arguments are; callers add "args" to
// narrow it.
json allowRule(std::vector<std::string> names) {
  return json{{"names", std::move(names)}, {"action", "SCMP_ACT_ALLOW"}};
}

}  // namespace

// Builds an allow list: a call that no rule matches fails with an error through the default
// action. The conditional rules follow the bounding set in spec at the time of the call, so
// capabilities must be final before this runs. With no capabilities in the document, no row of
// capCalls applies and the restricted clone rules do.
json DefaultSeccompProfile(const json& spec) {
  std::vector<std::string> caps;
  // spec is const, and operator[] on a const object is undefined for a missing key, so each level
  // is checked with contains first.
  if (spec.contains("process") && spec["process"].contains("capabilities")) {
    const json& c = spec["process"]["capabilities"];
    if (c.contains("bounding")) caps = stringList(c["bounding"]);
  }
  auto has = [&](std::string_view cap) { return std::find(caps.begin(), caps.end(), cap) != caps.end(); };

  json syscalls = json::array();
  syscalls.push_back(allowRule({std::begin(kAllowed), std::end(kAllowed)}));
  // personality: only the harmless execution domains.
  for (uint64_t v : {0x0ULL, 0x0008ULL, 0x20000ULL, 0x20008ULL, 0xffffffffULL}) {
    json r = allowRule({"personality"});
    r["args"] = json::array({{{"index", 0}, {"value", v}, {"op", "SCMP_CMP_EQ"}}});
    syscalls.push_back(r);
  }
  // Rows whose capability is missing add nothing, which leaves their calls to the default action
  // unless another rule names them.
  for (const auto& cc : capCalls()) {
    if (!has(cc.cap)) continue;
    syscalls.push_back(allowRule({cc.calls.begin(), cc.calls.end()}));
  }
  if (!has("CAP_SYS_ADMIN")) {
    // clone without namespace flags; clone3 cannot be filtered by its
    // flags, so it reports "not implemented" and the C library falls back
    // to clone.
    json r = allowRule({"clone"});
    // The rule matches when flags & value equals valueTwo, here 0, so no namespace bit may be set.
    // A fork-like clone with flags 0x11 (SIGCHLD) gives 0 and is allowed; CLONE_NEWPID,
    // 0x20000000, survives the mask and is refused.
    constexpr uint64_t kNamespaceFlags = 0x7E020000ULL;
    r["args"] = json::array({{{"index", 0}, {"value", kNamespaceFlags}, {"valueTwo", 0}, {"op", "SCMP_CMP_MASKED_EQ"}}});
    syscalls.push_back(r);
    // 38 is ENOSYS. The rule is needed although the default action refuses clone3 too: that one
    // reports EPERM unless told otherwise, which the C library takes as a real failure instead of
    // trying clone.
    syscalls.push_back(json{{"names", {"clone3"}}, {"action", "SCMP_ACT_ERRNO"}, {"errnoRet", 38}});
  }
  return json{{"defaultAction", "SCMP_ACT_ERRNO"},
              {"architectures", {"SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32"}},
              {"syscalls", syscalls}};
}

// Works out the command now and returns a closure that holds copies, so img and s need not outlive
// the call. With entrypoint "/app" and Cmd "serve", the command is "/app serve"; if CmdArgs is set
// and Args is "check", it is "/app check".
SpecOpt withImageConfig(const ImageConfig& img, const Spec& s) {
  std::vector<std::string> args = img.Entrypoint;
  if (s.CmdArgs) {
    args.insert(args.end(), s.Args.begin(), s.Args.end());
  } else {
    args.insert(args.end(), img.Cmd.begin(), img.Cmd.end());
  }
  return [img, args](json& spec) -> Status {
    json& p = process(spec);
    std::vector<std::string> env = p.contains("env") ? stringList(p["env"]) : std::vector<std::string>{};
    // The image's variables go over those of the base document, so an image with its own PATH
    // replaces the default one and an image without keeps it.
    replaceOrAppendEnv(env, img.Env);
    p["env"] = env;
    p["args"] = args;
    p["cwd"] = img.WorkingDir.empty() ? std::string("/") : img.WorkingDir;
    // Names in the image's user need the image's passwd file; every sandbox
    // gets its numeric uid/gid from the container description right after
    // this anyway.
    if (!img.User.empty()) {
      // "1000:50" gives uid 1000 and gid 50. "1000" and "1000:staff" give 1000 for both, as there
      // is no numeric group to take. "app" does not parse, and the ids stay as they were.
      std::string_view u = img.User;
      size_t colon = u.find(':');
      uint32_t uid = 0, gid = 0;
      if (parseU32(u.substr(0, colon), uid)) {
        p["user"]["uid"] = uid;
        p["user"]["gid"] = (colon != std::string_view::npos && parseU32(u.substr(colon + 1), gid)) ? gid : uid;
      }
    }
    return base::Ok();
  };
}

// Replaces the whole capabilities object, so nothing from DefaultSpec survives in any of the five
// sets. It has to run before the seccomp option, which reads the bounding set.
SpecOpt dropAllCaps() {
  return [](json& spec) -> Status {
    json empty = json::array();
    process(spec)["capabilities"] = json{{"bounding", empty}, {"effective", empty}, {"inheritable", empty},
                                         {"permitted", empty}, {"ambient", empty}};
    return base::Ok();
  };
}

// Removes the list of device nodes to create; erasing an absent key does nothing. The device rule
// under resources is a separate entry and stays. Unlike the other options, this one reports a
// missing linux section instead of creating it.
SpecOpt noDevices() {
  return [](json& spec) -> Status {
    if (!spec.contains("linux") || !spec["linux"].is_object()) return New("runtime: the OCI runtime document has no linux section");
    spec["linux"].erase("devices");
    return base::Ok();
  };
}

// Adds a mount that any user in the sandbox can write to, since mode 1777 is that of a usual /tmp.
// mb goes into the size option as it is: 16 gives "size=16m".
SpecOpt withTmpfs(std::string dest, int64_t mb) {
  return [dest = std::move(dest), mb](json& spec) -> Status {
    if (!spec.contains("mounts") || !spec["mounts"].is_array()) spec["mounts"] = json::array();
    spec["mounts"].push_back(
        mountEntry(dest, "tmpfs", "tmpfs", {"nosuid", "nodev", "mode=1777", fmt::format("size={}m", mb)}));
    return base::Ok();
  };
}

// "rbind" brings along whatever is mounted below the source. A mount is writable unless ReadOnly
// is set, and nosuid and nodev apply in both cases.
SpecOpt withBindMounts(std::vector<Mount> mounts) {
  return [mounts = std::move(mounts)](json& spec) -> Status {
    if (!spec.contains("mounts") || !spec["mounts"].is_array()) spec["mounts"] = json::array();
    for (const auto& m : mounts) {
      spec["mounts"].push_back(
          mountEntry(m.Dest, "bind", m.Source, {"rbind", m.ReadOnly ? "ro" : "rw", "nosuid", "nodev"}));
    }
    return base::Ok();
  };
}

// Maps a weight of 1 to 10000 onto cpu shares of 2 to 262144, rounding up: 1 gives 2, 100 gives 2
// + 2596 = 2598, and 10000 gives 262144. Rounding up lets the reverse formula 1 + (shares - 2) *
// 9999 / 262142, which rounds down, return the same weight: 2598 gives 100 again. w must be at
// least 1; below that the subtraction goes negative before the cast.
uint64_t sharesFor(int64_t w) {
  return 2 + static_cast<uint64_t>(((w - 1) * 262142 + 9998) / 9999);
}

// A value of zero or less leaves its key out of the document. The reservation is converted from MB
// to bytes, so 256 becomes 268435456. section keeps an existing limit or quota in the same object.
SpecOpt withReserve(int64_t memory_low_mb, int64_t weight) {
  return [memory_low_mb, weight](json& spec) -> Status {
    json& r = linuxResources(spec);
    if (memory_low_mb > 0) section(r, "memory")["reservation"] = memory_low_mb * 1048576;
    if (weight > 0) section(r, "cpu")["shares"] = sharesFor(weight);
    return base::Ok();
  };
}

// Returns the options in the order they must be applied, after that of withImageConfig, whose
// command, environment and user they may replace. Each closure captures copies of the fields it
// needs, so the list can outlive s.
std::vector<SpecOpt> secureOpts(const std::string& netns, const std::string& resolv, const Spec& s) {
  std::vector<Mount> binds = s.Mounts;
  // These two are added read-only, whatever the mounts in s say about themselves.
  binds.push_back(Mount{resolv, "/etc/resolv.conf", true});
  if (!s.JobRunner.empty()) binds.push_back(Mount{s.JobRunner, "/.quorvane/jobrun", true});

  std::vector<SpecOpt> opts;
  // With CmdArgs set, withImageConfig has already put Args behind the entrypoint, so they are not
  // applied again. Otherwise non-empty Args replace the image's whole command, entrypoint
  // included. Empty Args leave that command standing only if ImageCommand is set; without it the
  // command becomes empty.
  if (!s.CmdArgs && (!s.Args.empty() || !s.ImageCommand)) {
    opts.push_back([args = s.Args](json& spec) -> Status {
      process(spec)["args"] = args;
      return base::Ok();
    });
  }
  // Runs after the image's variables are in, so for a name set by both, the value from s.Env wins.
  opts.push_back([env = s.Env](json& spec) -> Status {
    json& p = process(spec);
    std::vector<std::string> cur = p.contains("env") ? stringList(p["env"]) : std::vector<std::string>{};
    replaceOrAppendEnv(cur, env);
    p["env"] = cur;
    return base::Ok();
  });
  // Overwrites both ids, so a user named or numbered in the image has no effect on the sandbox.
  opts.push_back([uid = s.UID, gid = s.GID](json& spec) -> Status {
    json& u = section(process(spec), "user");
    u["uid"] = uid;
    u["gid"] = gid;
    return base::Ok();
  });
  opts.push_back(dropAllCaps());
  opts.push_back([](json& spec) -> Status {
    process(spec)["noNewPrivileges"] = true;
    return base::Ok();
  });
  // Has to come after dropAllCaps. Computed from the capabilities of DefaultSpec instead, the
  // profile would, for example, allow chroot because of CAP_SYS_CHROOT.
  opts.push_back([](json& spec) -> Status {
    section(spec, "linux")["seccomp"] = DefaultSeccompProfile(spec);
    return base::Ok();
  });
  // With a path the sandbox joins that existing network namespace; without one the runtime creates
  // a new one. The entry of DefaultSpec is replaced rather than joined by a second of the same
  // type, and one is added if the list has none.
  opts.push_back([netns](json& spec) -> Status {
    json& l = section(spec, "linux");
    if (!l.contains("namespaces") || !l["namespaces"].is_array()) l["namespaces"] = json::array();
    json entry = {{"type", "network"}};
    if (!netns.empty()) entry["path"] = netns;
    bool replaced = false;
    for (auto& ns : l["namespaces"]) {
      if (ns.value("type", "") == "network") {
        ns = entry;
        replaced = true;
      }
    }
    if (!replaced) l["namespaces"].push_back(entry);
    return base::Ok();
  });
  opts.push_back([id = s.ID](json& spec) -> Status {
    spec["hostname"] = id;
    return base::Ok();
  });
  opts.push_back(withBindMounts(std::move(binds)));
  opts.push_back([pids = s.Pids](json& spec) -> Status {
    section(linuxResources(spec), "pids")["limit"] = pids;
    return base::Ok();
  });
  // A size below 1 counts as not set and becomes 512 MB; the caches below follow the same rule,
  // while the extra tmpfs mounts have a fixed 16 MB.
  opts.push_back(withTmpfs("/tmp", s.TmpMB < 1 ? 512 : s.TmpMB));
  opts.push_back(noDevices());
  for (const auto& t : s.Tmpfs) opts.push_back(withTmpfs(t, 16));
  for (const auto& c : s.Caches) opts.push_back(withTmpfs(c.Dest, c.MB < 1 ? 512 : c.MB));
  // An empty Cwd keeps the working directory that withImageConfig took from the image.
  if (!s.Cwd.empty()) {
    opts.push_back([cwd = s.Cwd](json& spec) -> Status {
      process(spec)["cwd"] = cwd;
      return base::Ok();
    });
  }
  if (s.ReadOnlyRoot) {
    opts.push_back([](json& spec) -> Status {
      section(spec, "root")["readonly"] = true;
      return base::Ok();
    });
  }
  // The limit is in bytes: 512 MB becomes 536870912.
  opts.push_back([mb = s.MemoryMB](json& spec) -> Status {
    section(linuxResources(spec), "memory")["limit"] = mb * 1048576;
    return base::Ok();
  });
  // The quota is the CPU time allowed in each period, both in microseconds: 2 CPUs give 200000 per
  // 100000. The cast drops any fraction of a microsecond.
  opts.push_back([cpus = s.CPUs](json& spec) -> Status {
    json& cpu = section(linuxResources(spec), "cpu");
    cpu["period"] = 100000;
    cpu["quota"] = static_cast<int64_t>(cpus * 100000);
    return base::Ok();
  });
  if (s.MemoryLowMB > 0 || s.CPUWeight > 0) opts.push_back(withReserve(s.MemoryLowMB, s.CPUWeight));
  // Zero keeps the limit already in the document, 1024 from DefaultSpec. Otherwise the old entries
  // of this type are filtered out before the new one goes in, because the OCI runtime
  // specification treats two entries of one type as an error; other limits are kept.
  if (s.NoFile != 0) {
    opts.push_back([n = s.NoFile](json& spec) -> Status {
      json& p = process(spec);
      json kept = json::array();
      if (p.contains("rlimits") && p["rlimits"].is_array()) {
        for (const auto& r : p["rlimits"]) {
          if (r.value("type", "") != "RLIMIT_NOFILE") kept.push_back(r);
        }
      }
      kept.push_back({{"type", "RLIMIT_NOFILE"}, {"hard", n}, {"soft", n}});
      p["rlimits"] = kept;
      return base::Ok();
    });
  }
  return opts;
}

// Returns the text of a shell script that calls runsc with fixed flags ahead of the shim's own
// arguments. An empty platform means systrap, and any name other than systrap or ptrace is an
// error, as is a debug folder that fails the check below. Nothing is written to disk here.
Result<std::string> RunscWrapperScript(std::string_view platform, std::string_view debug_dir, RunscStart start) {
  std::string p = platform.empty() ? "systrap" : std::string(platform);
  if (p != "systrap" && p != "ptrace") return New(fmt::format("runtime: runsc platform {}", base::Quote(p)));
  std::string flags = "--platform=" + p + " --network=sandbox";
  if (!debug_dir.empty()) {
    // The folder has to be absolute. A space, for instance, is refused because it would split the
    // flag into two arguments.
    if (debug_dir[0] != '/' || debug_dir.find_first_of("\"'\\$` \n\t") != std::string_view::npos) {
      return New(fmt::format("runtime: runsc debug log {}", base::Quote(debug_dir)));
    }
    // The format string adds a slash itself, so "/d/a" and "/d/a/" both end up as "/d/a/". The
    // final slash makes runsc treat the path as a folder for its log files.
    std::string_view d = debug_dir;
    if (d.ends_with('/')) d.remove_suffix(1);
    flags += fmt::format(" --debug --debug-log={}/", d);
  }
  const std::string head =
      "#!/bin/sh\n"
      "# quorvane: gVisor for quorvane-containerd's runc shim (BinaryName; written by the installer).\n";
  // unshare gives runsc its own mount namespace, and slave propagation keeps the tmpfs over
  // /proc/sys/net from showing on the host while host mounts still arrive. The single quotes leave
  // the inner "$@" for the second shell. The bare word runsc after the quoted script only fills
  // that shell's $0; without it the path of the binary would be taken for $0 and lost from "$@".
  // Because of the &&, runsc does not start if the mount fails.
  if (start == RunscStart::kHideNetSysctl) {
    // The shell's "$@" is runsc, its flags and the shim's arguments, in
    // that order; the debug folder holds nothing the shell would read.
    return head + fmt::format(
                      "# This runsc takes /proc/sys/net for the host's own network namespace, and this kernel shows it in "
                      "every one: runsc runs where it is hidden, gVisor's network stack stays.\n"
                      "exec /usr/bin/unshare --mount --propagation slave /bin/sh -c "
                      "'/bin/mount -t tmpfs -o ro,size=4k none /proc/sys/net && exec \"$@\"' "
                      "runsc {} {} \"$@\"\n",
                      paths.Runsc, flags);
  }
  // exec lets runsc take over the shell's process, so signals and the exit status pass between the
  // shim and runsc directly.
  return head + fmt::format("exec {} {} \"$@\"\n", paths.Runsc, flags);
}

// The script for normal operation: platform and way of starting come from paths, and an empty
// debug folder leaves debug logging off.
Result<std::string> StandardRunscWrapperScript() {
  return RunscWrapperScript(paths.RunscPlatform, "", paths.RunscStarting);
}

// Reads back the platform that RunscWrapperScript wrote: "--platform=ptrace --network=sandbox"
// gives "ptrace". The value ends at the first blank, line end or quote. A text without the flag,
// or with nothing after it, counts as systrap, the same default the script uses.
std::string WrapperPlatform(std::string_view text) {
  constexpr std::string_view kFlag = "--platform=";
  size_t at = text.find(kFlag);
  if (at == std::string_view::npos) return "systrap";
  std::string_view rest = text.substr(at + kFlag.size());
  rest = rest.substr(0, rest.find_first_of(" \t\n\"'"));
  return rest.empty() ? "systrap" : std::string(rest);
}

// Without diagnostic settings this only names the installed wrapper. With a debug folder it writes
// a wrapper for this one sandbox into that folder, on systrap if no platform is given. A platform
// alone is an error, since the script would have nowhere to go.
Result<RuncOptions> runscOptionsFor(const Spec& s) {
  RuncOptions o;
  o.Root = paths.RunscRoot;
  if (s.RunscPlatform.empty() && s.RunscDebugLog.empty()) {
    o.BinaryName = paths.RunscWrapper;
    return o;
  }
  if (s.RunscDebugLog.empty()) {
    return New("runtime: a diagnostic runsc platform needs RunscDebugLog (its one-off wrapper lives there)");
  }
  // The cleaned path is used for the comparison, and the folder must sit exactly one level below
  // the debug root. With a root of /d, /d/a is accepted, while /d/a/b and /d itself are refused.
  std::string dir = CleanPath(s.RunscDebugLog);
  std::string parent = dir.substr(0, dir.find_last_of('/'));
  // A folder directly below "/" leaves an empty string in front of its only slash.
  if (parent.empty()) parent = "/";
  if (parent != paths.RunscDebugRoot) {
    return New(fmt::format("runtime: runsc debug dir {} is not directly under {}", base::Quote(s.RunscDebugLog),
                           paths.RunscDebugRoot));
  }
  // The script is built before the folder is made, so a bad platform or path returns without a
  // trace on disk.
  QV_ASSIGN(std::string text, RunscWrapperScript(s.RunscPlatform, s.RunscDebugLog));
  QV_TRY(base::MkdirAll(s.RunscDebugLog, 0700));
  std::string file = dir + "/runsc-quorvane";
  // O_TRUNC replaces a wrapper left by an earlier run in the same folder. O_NOFOLLOW makes the
  // open fail if the file name is a symbolic link, so the script is not written to wherever that
  // link points.
  base::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!fd) return base::SysErr("open " + file, errno);
  // open applies its mode only to a new file, and less the umask. Setting it again makes a reused
  // file executable for its owner too.
  if (::fchmod(fd.Get(), 0700) != 0) return base::SysErr("chmod " + file, errno);
  // write may take only part of the text or be interrupted by a signal, so the loop goes on from
  // off until all of it is written. A truncated script would still be a file that the stat in
  // runscOptions accepts.
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd.Get(), text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("write " + file, errno);
    }
    off += static_cast<size_t>(n);
  }
  o.BinaryName = file;
  return o;
}

// Checks that the wrapper exists, whether installed or just written, so a missing one is reported
// here by path and not later by the shim as a failed container start. The check covers existence,
// not whether the file can be executed.
Result<RuncOptions> runscOptions(const Spec& s) {
  QV_ASSIGN(RuncOptions o, runscOptionsFor(s));
  struct stat st {};
  if (::stat(o.BinaryName.c_str(), &st) != 0) {
    return base::Wrap(base::SysErr("stat " + o.BinaryName, errno), "runtime: runsc wrapper");
  }
  return o;
}

}  // namespace qv::runtime
