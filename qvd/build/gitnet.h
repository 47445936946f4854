// The network rules of builds and the pieces a git fetch is made of.
//
// Builds reach out in two ways, git fetching an app's source and the
// registry client fetching base images, and neither may be turned against
// this computer's own networks: every host is resolved by the daemon first
// and taken only when every address it resolves to is public.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/process.h"
#include "base/result.h"
#include "core/api/git.h"

namespace qv::build {

// A failed git fetch or listing, or a host the network rules refuse.
// Failure is a short code: "bad_link", "no_ref", "private_address",
// "unreadable", "timeout", "too_big", "redirect", "token_refused".
class GitError : public base::ErrorBase {
 public:
  std::string Message() const override;
  std::vector<base::Err> Unwrap() const override;

  std::string failure;
  std::string host;  // the link's host, ":port" when the port is not 443
  std::string ref;
  bool answered = false;
  int64_t files = 0;
  int64_t size = 0;
  base::Err err;
};

base::Err MakeGitError(GitError e);

// Whether an address (text, IPv4 or IPv6) may be contacted: public unicast
// only. An IPv4 address mapped into IPv6 is judged as IPv4; an address that
// doesn't parse is not public.
bool PublicAddr(std::string_view addr);

// The network rules of builds. Unset fields mean the production behaviour.
struct GitNet {
  // Name resolution; unset: the system resolver, both families at once.
  std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string& host)> resolve;
  // Whether an address may be contacted; unset: PublicAddr.
  std::function<bool(std::string_view addr)> addr_ok;
  // Extra trust roots (PEM) for HTTPS: given to git, and the registry
  // client's only roots.
  std::string ca_file;
  // Receives a copy of every git command's arguments before it runs.
  std::function<void(const std::vector<std::string>&)> argv;

  // The addresses of host (a name or an address, with or without a port,
  // IPv6 in brackets or not) when every one may be contacted, in the
  // resolver's order; else a GitError "unreadable" or "private_address".
  base::Result<std::vector<std::string>> PublicAddrs(const base::Context& ctx, std::string_view host) const;
};

// The system resolver asked for IPv4 and IPv6 addresses together, given up
// when ctx ends.
base::Result<std::vector<std::string>> SystemResolve(const base::Context& ctx, const std::string& host);

// The failure code for git's error output: "no_ref", "redirect",
// "token_refused" or "unreadable".
std::string ClassifyGit(std::string_view err_text, bool has_ref, bool has_token);

// The fetch's disk watch, stopped once: the first Stop runs the watcher's
// stop function and keeps its finding (a SizeError, or none); later calls
// give the same finding without touching the watcher.
class OnceStop {
 public:
  explicit OnceStop(std::function<base::Err()> stop) : stop_(std::move(stop)) {}
  base::Err Stop();

 private:
  std::function<base::Err()> stop_;
  std::optional<base::Err> found_;
};

// A GitError "too_big" for a folder that the disk watch found over its
// limit: the regular files now in it, the finding's bytes, and the cause
// "stopped on disk: <finding>".
base::Err TooBigOnDisk(const std::string& folder, const base::Err& finding);

// What a failed git step is turned into. One per fetch.
struct StepFailures {
  const base::Context* caller = nullptr;  // the caller's context
  const base::Context* fetch = nullptr;   // the caller's with the time limit
  std::chrono::nanoseconds limit{};       // that limit
  OnceStop* watch = nullptr;
  std::string dest;   // the destination folder
  std::string host;   // the link's host, with its port when it has one
  std::string ref;
  bool has_token = false;

  // In this order: the disk watch's finding ("too_big"); the caller's own
  // context error; "timeout" once the fetch's time is up; else git's
  // complaint classified, with the cause "git <step>: <err>".
  base::Err Classify(std::string_view step, const base::Err& err, std::string_view err_text) const;
};

// Removes a fetch's destination folder when the fetch fails: armed until
// Keep, it removes the folder when it goes out of scope.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(std::string dir) : dir_(std::move(dir)) {}
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  ~RemoveUnlessKept();
  void Keep() { dir_.clear(); }

 private:
  std::string dir_;
};

// How a git command stops when its context ends: SIGKILL to its whole
// process group at once (git's helpers die with it), then at most 5 seconds
// for its pipes to close.
void SetGitCancel(base::Command& cmd);

// Git's NUL-ended tree listing, one record at a time: (bytes to advance,
// the record). Advancing 0 with no record asks for more data; at the end of
// input the bytes left form a last record.
struct NulRecord {
  size_t advance = 0;
  std::optional<std::string_view> record;
};
NulRecord SplitNul(std::string_view data, bool at_eof);

// Git's output as the daemon's journal takes it: a carriage return becomes
// a newline; newlines, printable ASCII and bytes from 0x80 stay; every
// other byte (tab and escape too) becomes "?".
std::string GitJournalText(std::string_view in);

// The environment that hands git a token: a Basic authorization header for
// the link's host alone, so the token is never part of a command line.
// None without a token.
std::vector<std::string> TokenEnv(const std::string& host, const std::string& token);

// Git's resolve option for the link: "hostname:port:" and the host's
// public addresses, so git connects to those alone and never resolves the
// name again.
base::Result<std::string> PinGit(const base::Context& ctx, const GitNet& net, const api::GitLink& link);

// What ls-remote lists, one "<commit id>\t<name>" line each: the names
// with a commit id, and the default branch a "ref: refs/heads/<b>\tHEAD"
// line names. Other lines are passed over.
struct RemoteListing {
  std::map<std::string, std::string> commits;  // name → commit id
  std::string default_branch;
};
RemoteListing ReadRemoteListing(std::string_view listing);
// Whether text is a whole commit id (SHA-1 or SHA-256, lower-case hex).
bool IsSHA(std::string_view text);

// What a tree's listing (ls-tree -r -l -z) counts before anything of it is
// written.
struct TreeCount {
  int64_t files = 0;
  int64_t size = 0;  // of the blobs
  bool gitlinks = false;
  bool attributes = false;
};
// Counts one record of the listing ("<mode> <type> <id> <size>\t<path>")
// into count; an error for a record of another shape.
base::Status CountTreeRecord(std::string_view record, TreeCount& count);

// Whether git's complaint shows that the server answered (a 4xx, "not
// found", a refused login).
bool GitAnswered(std::string_view err_text);

}  // namespace qv::build
