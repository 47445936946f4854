/*
 * Decides which hosts a build may contact and turns the ways a git fetch can fail into one error
 * type with a short code. A host text passes through HostPart, then is parsed as a literal or
 * resolved, and every resulting address is compared in one 16-byte form with a table of refused
 * prefixes. When a git step fails, StepFailures looks at the disk watch, the caller's context and
 * the deadline before it reads git's output. OnceStop carries state between steps: its first
 * finding is kept for the whole fetch.
 */
#include "qvd/build/gitnet.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "fmt/format.h"
#include "qvd/build/builder.h"

namespace qv::build {

// Joins prefix, code and cause with colons, as in "git fetch: timeout: clone: stopped after
// 10m0s". Without a cause the text ends after the code.
std::string GitError::Message() const {
  std::string m = "git fetch: " + failure;
  if (err) m += ": " + err.Message();
  return m;
}

// Exposes the cause so that base::Is and base::As can look past this error, for example to the
// SizeError behind a "too_big".
std::vector<base::Err> GitError::Unwrap() const {
  if (err) return {err};
  return {};
}

base::Err MakeGitError(GitError e) { return base::Err::Make<GitError>(std::move(e)); }

namespace {

// An address in 16 bytes, IPv4 in its mapped form, so one table of
// prefixes covers both families.
std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text) {
  // inet_pton needs a NUL-ended string, which a string_view doesn't promise. It takes only full
  // dotted quads, so a short form such as "127.1" is not a literal here and goes to the resolver
  // as a name.
  std::string s(text);
  std::array<uint8_t, 16> a{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(&a[12], &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

bool IsMapped(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

struct Prefix {
  std::array<uint8_t, 16> addr;
  int bits;  // of the 16-byte form
};

Prefix V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, 96 + bits};
}

Prefix V6(std::array<uint8_t, 16> a, int bits) { return {a, bits}; }

bool In(const std::array<uint8_t, 16>& a, const Prefix& p) {
  int full = p.bits / 8, rest = p.bits % 8;
  if (std::memcmp(a.data(), p.addr.data(), full) != 0) return false;
  // Needed before the indexing below: a 128-bit prefix would have full = 16, one past the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (p.addr[full] & mask);
}

// Everything that is not public unicast: loopback, private, link-local,
// multicast, unspecified, broadcast, and the special-purpose ranges
// (shared, benchmarking, reserved, translation, 6to4, documentation).
const std::vector<Prefix>& NotPublic() {
  // Built on first use and shared afterwards. The ::/96 entry doesn't swallow IPv4, because mapped
  // addresses have ff ff in bytes 10 and 11, where that prefix requires zeros.
  static const std::vector<Prefix> p = {
      V4(0, 0, 0, 0, 8),       V4(10, 0, 0, 0, 8),      V4(100, 64, 0, 0, 10), V4(127, 0, 0, 0, 8),
      V4(169, 254, 0, 0, 16),  V4(172, 16, 0, 0, 12),   V4(192, 0, 0, 0, 24),  V4(192, 168, 0, 0, 16),
      V4(198, 18, 0, 0, 15),   V4(224, 0, 0, 0, 4),     V4(240, 0, 0, 0, 4),
      V6({}, 96),                                                                      // ::/96, :: and ::1 too
      V6({0xfc}, 7),                                                                   // unique local
      V6({0xfe, 0x80}, 10),                                                            // link-local
      V6({0xff}, 8),                                                                   // multicast
      V6({0x00, 0x64, 0xff, 0x9b}, 96),                                                // 64:ff9b::/96
      V6({0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48),                                    // 64:ff9b:1::/48
      V6({0x20, 0x02}, 16),                                                            // 6to4
      V6({0x20, 0x01, 0x0d, 0xb8}, 32),                                                // documentation
  };
  return p;
}

// "host:port", "[v6]:port", "[v6]" or a bare host; the host part, brackets
// removed.
std::string HostPart(std::string_view text) {
  std::string_view h = text;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    // Cuts the port but keeps the closing bracket, so that "[v6]:443" and "[v6]" both reach the
    // bracket removal below in the same shape.
    if (close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':') h = h.substr(0, close + 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// The address as the test sees it: a mapped IPv4 address in dotted form.
std::string Unmapped(const std::string& addr) {
  auto a = ParseIP(addr);
  if (!a || !IsMapped(*a) || addr.find(':') == std::string::npos) return addr;
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &(*a)[12], buf, sizeof buf);
  return buf;
}

int64_t CountFiles(const std::string& folder) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, so a link to a file would count without the second test. An
    // error while walking ends the loop, and the count so far is returned; a folder that can't be
    // opened gives 0.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) ++n;
  }
  return n;
}

}  // namespace

bool PublicAddr(std::string_view addr) {
  auto a = ParseIP(addr);
  if (!a) return false;
  for (const Prefix& p : NotPublic()) {
    if (In(*a, p)) return false;
  }
  // 255.255.255.255 is inside 240.0.0.0/4 above.
  return true;
}

base::Result<std::vector<std::string>> SystemResolve(const base::Context& ctx, const std::string& host) {
  // getaddrinfo_a, so that a lookup that hangs is given up with its context
  // instead of holding the caller.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  gaicb req{};
  // The request points into host and at hints, and lives on this stack frame, so the function must
  // not return while the lookup is still running.
  req.ar_name = host.c_str();
  req.ar_request = &hints;
  gaicb* list[1] = {&req};
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) return base::New(::gai_strerror(rc));
  for (;;) {
    // Waits at most 50 ms per round, which bounds how late an ended context is noticed; a lookup
    // that finishes wakes the wait sooner. The context is looked at only while the lookup is
    // pending, so a finished one still delivers its result.
    timespec step{0, 50 * 1000 * 1000};
    ::gai_suspend(list, 1, &step);
    int rc = ::gai_error(&req);
    if (rc == EAI_INPROGRESS) {
      if (ctx.Done()) {
        if (::gai_cancel(&req) != EAI_CANCELED) {
          // Too late to cancel: it ends on its own; wait for it so that the
          // request's memory outlives the lookup.
          while (::gai_error(&req) == EAI_INPROGRESS) ::gai_suspend(list, 1, &step);
          if (req.ar_result) ::freeaddrinfo(req.ar_result);
        }
        return ctx.Error();
      }
      continue;
    }
    if (rc != 0) return base::New("lookup " + host + ": " + ::gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* ai = req.ar_result; ai; ai = ai->ai_next) {
      char buf[INET6_ADDRSTRLEN];
      const void* src = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                                 : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      if (::inet_ntop(ai->ai_family, src, buf, sizeof buf) == nullptr) continue;
      // Keeps the first of equal addresses and the resolver's order.
      if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
    }
    ::freeaddrinfo(req.ar_result);
    return out;
  }
}

base::Result<std::vector<std::string>> GitNet::PublicAddrs(const base::Context& ctx, std::string_view text) const {
  std::string host = HostPart(text);
  std::vector<std::string> addrs;
  // A literal needs no lookup, yet it goes through the same check below as a resolved address.
  if (ParseIP(host)) {
    addrs.push_back(host);
  } else {
    // Resolution gets its own 30 seconds inside the caller's context, so a shorter caller deadline
    // still applies.
    auto lim = base::Context::WithTimeout(ctx, std::chrono::seconds(30));
    auto got = resolve ? resolve(lim.ctx, host) : SystemResolve(lim.ctx, host);
    lim.cancel();
    // A successful lookup with no addresses is refused too; otherwise the loop below would have
    // nothing to reject and the host would pass with an empty list.
    if (!got || got->empty()) {
      std::string why = got ? "<nil>" : got.error().Message();
      GitError e;
      e.failure = "unreadable";
      e.host = host;
      e.err = got ? base::New("resolve " + host + ": " + why)
                  : base::WrapWith(got.error(), "resolve " + host + ": " + why);
      return MakeGitError(std::move(e));
    }
    addrs = std::move(*got);
  }
  // One refused address refuses the host, even beside public ones. The check sees the unmapped
  // text, while the cause and the returned list keep the resolver's spelling.
  for (const std::string& a : addrs) {
    std::string judged = Unmapped(a);
    bool ok = addr_ok ? addr_ok(judged) : PublicAddr(judged);
    if (!ok) {
      GitError e;
      e.failure = "private_address";
      e.host = host;
      e.err = base::New(host + " resolves to " + a);
      return MakeGitError(std::move(e));
    }
  }
  return addrs;
}

std::string ClassifyGit(std::string_view err_text, bool has_ref, bool has_token) {
  std::string kept;
  size_t pos = 0;
  // With <=, a last line without a newline and an empty text each get their turn; pos then becomes
  // size + 1 and ends the loop.
  while (pos <= err_text.size()) {
    size_t end = err_text.find('\n', pos);
    if (end == std::string_view::npos) end = err_text.size();
    std::string_view line = err_text.substr(pos, end - pos);
    if (line.starts_with("fatal: ") || line.starts_with("error: ")) {
      if (!kept.empty()) kept += '\n';
      kept += line;
    }
    pos = end + 1;
  }
  // Lower-cased after the prefixes were matched, so the phrases below must be written in lower
  // case.
  std::transform(kept.begin(), kept.end(), kept.begin(), [](unsigned char c) { return std::tolower(c); });
  auto has = [&](std::string_view s) { return kept.find(s) != std::string::npos; };
  // Needs a requested ref, and is asked first, so a missing branch wins over a redirect or a
  // refused login in the same output.
  if (has_ref && has("remote branch") && has("not found")) return "no_ref";
  // Looks for a third digit after "30", so "returned error: 301" is a redirect and a bare
  // "returned error: 30" is not. Later occurrences are tried as well.
  for (size_t at = kept.find("returned error: 30"); at != std::string::npos;
       at = kept.find("returned error: 30", at + 1)) {
    size_t d = at + std::string_view("returned error: 30").size();
    if (d < kept.size() && std::isdigit(static_cast<unsigned char>(kept[d]))) return "redirect";
  }
  if (has_token && (has("could not read username") || has("could not read password") ||
                    has("authentication failed") || has("returned error: 401") || has("returned error: 403"))) {
    return "token_refused";
  }
  return "unreadable";
}

base::Err OnceStop::Stop() {
  // The optional tells "not asked yet" from "asked, nothing found", so an empty finding is
  // remembered too and the watcher isn't stopped twice.
  if (!found_) found_ = stop_ ? stop_() : base::Err();
  return *found_;
}

base::Err TooBigOnDisk(const std::string& folder, const base::Err& finding) {
  GitError e;
  e.failure = "too_big";
  e.files = CountFiles(folder);
  // size stays 0 when the finding holds no SizeError.
  if (const auto* s = base::As<SizeError>(finding)) e.size = s->size;
  e.err = base::Wrap(finding, "stopped on disk");
  return MakeGitError(std::move(e));
}

base::Err StepFailures::Classify(std::string_view step, const base::Err& err, std::string_view err_text) const {
  if (watch) {
    // Asking also stops the watch, so this belongs after a step has failed. The finding comes
    // first because git's error and output alone don't show that the disk limit was passed.
    if (base::Err found = watch->Stop()) return TooBigOnDisk(dest, found);
  }
  if (caller && caller->Done()) return caller->Error();
  if (fetch) {
    auto deadline = fetch->Deadline();
    // Compares the clock with the deadline itself, so a fetch context without a deadline never
    // gives "timeout".
    if (deadline && base::Clock::now() >= *deadline) {
      GitError e;
      e.failure = "timeout";
      e.err = base::New(fmt::format("{}: stopped after {}", step, base::FormatDuration(limit)));
      return MakeGitError(std::move(e));
    }
  }
  GitError e;
  e.failure = ClassifyGit(err_text, !ref.empty(), has_token);
  e.host = host;
  e.ref = ref;
  e.err = base::Wrap(err, "git " + std::string(step));
  return MakeGitError(std::move(e));
}

RemoveUnlessKept::~RemoveUnlessKept() {
  // An empty name means kept, or nothing to guard. The result is dropped because a destructor has
  // no way to report it.
  if (!dir_.empty()) (void)base::RemoveTree(dir_);
}

void SetGitCancel(base::Command& cmd) {
  // Must be set before the command runs. With no grace period, a helper that ignores SIGTERM can't
  // prolong the stop.
  cmd.kill_grace = std::chrono::milliseconds(0);
  cmd.wait_delay = std::chrono::milliseconds(5000);
}

NulRecord SplitNul(std::string_view data, bool at_eof) {
  size_t nul = data.find('\0');
  // The advance includes the NUL, the record doesn't: "a\0last" gives 2 and "a", then 4 and "last"
  // at the end of input. A lone NUL is an empty record with advance 1, which differs from no
  // record. Records are views into data and last only as long as it does.
  if (nul != std::string_view::npos) return {nul + 1, data.substr(0, nul)};
  if (at_eof && !data.empty()) return {data.size(), data};
  return {0, std::nullopt};
}

}  // namespace qv::build
