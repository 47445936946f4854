// Git sources: one commit fetched as the requester, and the commit a
// remote's branch points to. Every git command runs with a fixed
// configuration and environment that allow HTTPS alone, follow no redirect,
// and connect only to the addresses the daemon resolved and judged public.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>

#include "base/base64.h"
#include "base/files.h"
#include "base/text.h"
#include "core/api/git.h"
#include "fmt/format.h"
#include "qvd/build/builder.h"
#include "qvd/build/disk_watch.h"
#include "qvd/build/source.h"
#include "qvd/safefs/safefs.h"
#include "re2/re2.h"

namespace qv::build {
namespace {

constexpr int64_t kDefaultGitFiles = 20000;
constexpr int64_t kDefaultGitSize = int64_t{2} << 30;
constexpr std::chrono::minutes kDefaultGitTimeout{10};
constexpr std::chrono::seconds kLsRemoteTimeout{30};
constexpr size_t kErrTail = 8192;
constexpr size_t kListingCap = 65536;
constexpr size_t kTreeRecordCap = 1 << 20;
// What of one command's error output reaches the journal.
constexpr size_t kJournalCap = 256 << 10;

constexpr std::string_view kSayGitSubmodules =
    "This repository has submodules. Quorvane doesn't fetch them, so their folders stay empty.";
constexpr std::string_view kSayGitLFS =
    "This repository uses Git LFS. Its large files arrive as their small pointer files, not their contents.";

const std::vector<std::string>& GitEnv() {
  static const std::vector<std::string> env = {
      "GIT_CONFIG_NOSYSTEM=1",  "GIT_CONFIG_GLOBAL=/dev/null", "HOME=/nonexistent",
      "GIT_TERMINAL_PROMPT=0",  "GIT_LFS_SKIP_SMUDGE=1",       "GIT_ALLOW_PROTOCOL=https",
      "PATH=/usr/local/bin:/usr/bin:/bin"};
  return env;
}



// Reads a whole memfd from its start.
std::string ReadBack(int fd, size_t cap) {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    size_t room = cap > out.size() ? cap - out.size() : 0;
    out.append(buf, std::min(room, static_cast<size_t>(n)));
    if (out.size() >= cap) break;
  }
  return out;
}

// The last bytes of a text.
std::string Tail(std::string_view s, size_t n) { return std::string(s.size() > n ? s.substr(s.size() - n) : s); }

base::Err GitErr(std::string failure, std::string host, std::string ref, base::Err cause) {
  GitError e;
  e.failure = std::move(failure);
  e.host = std::move(host);
  e.ref = std::move(ref);
  e.err = std::move(cause);
  return MakeGitError(std::move(e));
}

// One git command's outcome: how it ended and its error output.
struct Ran {
  base::Err err;  // nil when git succeeded
  std::string err_text;
};

}  // namespace

bool IsSHA(std::string_view s) {
  static const re2::RE2 re("^[0-9a-f]{40}([0-9a-f]{24})?$");
  return re2::RE2::FullMatch(s, re);
}

std::string GitJournalText(std::string_view in) {
  std::string out(in);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u == '\r') {
      c = '\n';
    } else if (u == '\n' || (u >= 0x20 && u <= 0x7e) || u >= 0x80) {
      continue;
    } else {
      c = '?';
    }
  }
  return out;
}

std::vector<std::string> TokenEnv(const std::string& host, const std::string& token) {
  if (token.empty()) return {};
  return {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.https://" + host + "/.extraHeader",
          "GIT_CONFIG_VALUE_0=Authorization: Basic " + base::Base64("x-access-token:" + token, false, true)};
}

base::Result<std::string> PinGit(const base::Context& ctx, const GitNet& net, const api::GitLink& link) {
  auto addrs = net.PublicAddrs(ctx, link.hostname);
  if (!addrs) {
    if (const auto* g = base::As<GitError>(addrs.error())) {
      GitError copy = *g;
      copy.host = link.host;
      return MakeGitError(std::move(copy));
    }
    return addrs.error();
  }
  std::string list;
  for (const std::string& a : *addrs) {
    std::string shown = a;
    if (a.find(':') != std::string::npos) {
      // A mapped IPv4 address is written dotted; other IPv6 in brackets.
      if (a.starts_with("::ffff:") && a.find('.') != std::string::npos)
        shown = a.substr(7);
      else
        shown = "[" + a + "]";
    }
    if (!list.empty()) list += ',';
    list += shown;
  }
  return link.hostname + ":" + std::to_string(link.port) + ":" + list;
}

namespace {

struct GitRunner {
  const Builder& b;
  const Source& src;
  std::string pin;
  const Journal& journal;

  std::vector<std::string> Argv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {b.git.empty() ? "git" : b.git,
                                     "-c", "protocol.allow=never",
                                     "-c", "protocol.https.allow=always",
                                     "-c", "http.followRedirects=false",
                                     "-c", "transfer.bundleURI=false",
                                     "-c", "core.hooksPath=/dev/null",
                                     "-c", "core.fsmonitor=false",
                                     "-c", "core.symlinks=false",
                                     "-c", "submodule.recurse=false",
                                     "-c", "http.curloptResolve=" + pin};
    if (!b.git_net.ca_file.empty()) {
      argv.push_back("-c");
      argv.push_back("http.sslCAInfo=" + b.git_net.ca_file);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Runs git with args; its standard output goes to out (nothing kept when
  // unset), its error output to the journal and into the result.
  Ran Run(const base::Context& ctx, const std::vector<std::string>& extra_env, const std::vector<std::string>& args,
          const std::function<void(std::string_view)>& out) const {
    Ran ran;
    auto cmd = b.Command(src.uid, src.gid, Argv(args));
    if (!cmd) {
      ran.err = cmd.error();
      return ran;
    }
    cmd->env = GitEnv();
    cmd->env.insert(cmd->env.end(), extra_env.begin(), extra_env.end());
    SetGitCancel(*cmd);
    // Error output lands in memory that never blocks git, so the reader of
    // its standard output can't deadlock against it.
    int efd = ::memfd_create("qv-git-err", MFD_CLOEXEC);
    if (efd < 0) {
      ran.err = base::SysErr("memfd_create", errno);
      return ran;
    }
    base::Fd errs(efd);
    cmd->err = base::Output::ToFd(efd);
    cmd->out = out ? base::Output::Pipe() : base::Output::Null();
    if (b.git_net.argv) b.git_net.argv(cmd->argv);
    auto proc = cmd->Start(ctx);
    if (!proc) {
      ran.err = proc.error();
      return ran;
    }
    if (out) {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read((*proc)->Stdout().Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out(std::string_view(buf, static_cast<size_t>(n)));
      }
    }
    auto r = (*proc)->Wait();
    std::string text = ReadBack(errs.Get(), kJournalCap);
    if (!text.empty() && journal) journal(GitJournalText(text));
    ran.err_text = Tail(text, kErrTail);
    if (!r)
      ran.err = r.error();
    else if (!r->exit.Success())
      ran.err = base::New(r->exit.String());
    return ran;
  }
};

}  // namespace

base::Status Builder::FetchGit(const base::Context& ctx, const Source& src, const std::string& dest, Result& result,
                               const Journal& user, const Journal& journal) const {
  RemoveUnlessKept cleanup(dest);
  if (!src.git) return GitErr("bad_link", "", "", base::New("not a git source"));
  const GitSource& g = *src.git;
  auto link = api::ParseGitURL(g.url);
  if (!link) return GitErr("bad_link", "", "", link.error());
  if (!g.ref.empty() && !api::GitRefOK(g.ref)) return GitErr("no_ref", "", g.ref, base::New("not a branch or tag name"));
  QV_ASSIGN(std::string pin, PinGit(ctx, git_net, *link));

  int64_t max_files = git_max_files, max_size = git_max_size;
  std::chrono::nanoseconds limit = git_timeout;
  if (max_files <= 0 || max_size <= 0 || limit <= std::chrono::nanoseconds::zero()) {
    max_files = kDefaultGitFiles;
    max_size = kDefaultGitSize;
    limit = kDefaultGitTimeout;
  }
  auto [fctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(limit));
  struct EndFetch {
    base::CancelFunc& c;
    ~EndFetch() { c(); }
  } end{cancel};
  auto watcher = std::make_shared<DiskWatch>(fctx, dest, max_size, cancel);
  OnceStop watch([watcher] { return watcher->Stop(); });
  struct StopWatch {
    OnceStop& w;
    ~StopWatch() { (void)w.Stop(); }
  } stop_watch{watch};

  StepFailures fail;
  fail.caller = &ctx;
  fail.fetch = &fctx;
  fail.limit = limit;
  fail.watch = &watch;
  fail.dest = dest;
  fail.host = link->host;
  fail.ref = g.ref;
  fail.has_token = !g.token.empty();

  GitRunner git{*this, src, pin, journal};
  // clone: one commit, one branch, nothing checked out yet.
  std::vector<std::string> args = {"clone", "--depth", "1", "--no-checkout", "--single-branch"};
  if (!g.ref.empty()) {
    args.push_back("--branch");
    args.push_back(g.ref);
  }
  args.insert(args.end(), {"--template=", "--", link->url, dest});
  auto to_journal = [&journal](std::string_view s) {
    if (journal) journal(GitJournalText(s));
  };
  Ran r = git.Run(fctx, TokenEnv(link->host, g.token), args, to_journal);
  if (r.err) return fail.Classify("clone", r.err, r.err_text);

  std::string head;
  r = git.Run(fctx, {}, {"-C", dest, "rev-parse", "HEAD"}, [&head](std::string_view s) {
    head.append(s.substr(0, std::min(s.size(), 200 - std::min<size_t>(200, head.size()))));
  });
  if (r.err) return fail.Classify("rev-parse", r.err, "");
  std::string commit = base::TrimSpace(head);
  if (!IsSHA(commit)) return GitErr("unreadable", link->host, "", base::New("rev-parse gave no commit id"));

  std::string subject;
  r = git.Run(fctx, {}, {"-C", dest, "log", "-1", "--format=%s", commit}, [&subject](std::string_view s) {
    subject.append(s.substr(0, std::min(s.size(), 4096 - std::min<size_t>(4096, subject.size()))));
  });
  if (r.err) return fail.Classify("log", r.err, "");
  if (size_t nl = subject.find('\n'); nl != std::string::npos) subject.resize(nl);

  // The tree is counted before anything of it is written.
  TreeCount tc;
  std::string buf;
  base::Err read_err, record_err;
  bool discard = false;
  auto record = [&](std::string_view rec) {
    if (base::Status st = CountTreeRecord(rec, tc); !st) record_err = st.error();
  };
  auto take = [&](std::string_view s) {
    if (discard) return;
    buf.append(s);
    for (;;) {
      NulRecord n = SplitNul(buf, false);
      if (!n.record) break;
      record(*n.record);
      buf.erase(0, n.advance);
    }
    if (buf.size() > kTreeRecordCap) {
      read_err = base::New("ls-tree: record too long");
      discard = true;
      buf.clear();
    }
  };
  r = git.Run(fctx, {}, {"-C", dest, "ls-tree", "-r", "-l", "-z", "--full-tree", commit}, take);
  if (!discard) {
    NulRecord n = SplitNul(buf, true);
    if (n.record) record(*n.record);
  }
  base::Err count_err = r.err ? r.err : read_err ? read_err : record_err;
  if (count_err) return fail.Classify("ls-tree", count_err, "");
  if (tc.files > max_files || tc.size > max_size) {
    GitError e;
    e.failure = "too_big";
    e.files = tc.files;
    e.size = tc.size;
    e.err = base::New(fmt::format("{} entries, {} bytes of blobs", tc.files, tc.size));
    return MakeGitError(std::move(e));
  }

  bool lfs = false;
  if (tc.attributes) {
    Ran grep = git.Run(fctx, {}, {"-C", dest, "grep", "-q", "-I", "-e", "filter=lfs", commit, "--", ":(glob)**/.gitattributes"},
                       nullptr);
    lfs = !grep.err;
  }

  r = git.Run(fctx, {}, {"-C", dest, "-c", "advice.detachedHead=false", "checkout", "--quiet", "--detach", commit},
              to_journal);
  if (r.err) return fail.Classify("checkout", r.err, "");

  if (base::Status st = base::RemoveTree(dest + "/.git"); !st) return st.error();
  if (base::Err found = watch.Stop()) return TooBigOnDisk(dest, found);

  result.commit = commit;
  result.message = subject;
  if (user) {
    user("Fetched commit " + commit.substr(0, 12) + ".\n");
    if (tc.gitlinks) user(std::string(kSayGitSubmodules) + "\n");
    if (lfs) user(std::string(kSayGitLFS) + "\n");
  }
  cleanup.Keep();
  return base::Ok();
}

base::Result<Builder::Remote> Builder::LsRemote(const base::Context& ctx, const Source& src) const {
  if (!src.git || git.empty()) return GitErr("bad_link", "", "", base::New("not a git source"));
  const GitSource& g = *src.git;
  auto link = api::ParseGitURL(g.url);
  if (!link) return GitErr("bad_link", "", "", link.error());
  if (!g.ref.empty() && !api::GitRefOK(g.ref)) return GitErr("no_ref", "", g.ref, base::New("not a branch or tag name"));
  if (src.uid == 0) return GitErr("unreadable", link->host, "", base::New("ls-remote: never as root"));
  QV_ASSIGN(std::string pin, PinGit(ctx, git_net, *link));

  // Named members rather than a structured binding: the listing's reader
  // below captures the cancel, which clang before 16 can't do with a binding.
  auto timed = base::Context::WithTimeout(ctx, kLsRemoteTimeout);
  const base::Context& lctx = timed.ctx;
  base::CancelFunc& cancel = timed.cancel;
  struct EndList {
    base::CancelFunc& c;
    ~EndList() { c(); }
  } end{cancel};
  std::vector<std::string> args;
  if (!g.ref.empty())
    args = {"ls-remote", "--", link->url, "refs/heads/" + g.ref, "refs/tags/" + g.ref, "refs/tags/" + g.ref + "^{}"};
  else
    args = {"ls-remote", "--symref", "--", link->url, "HEAD"};
  std::string listing;
  bool too_long = false;
  auto stop_at = [&](std::string_view s) {
    size_t room = kListingCap > listing.size() ? kListingCap - listing.size() : 0;
    if (s.size() < room) {
      listing.append(s);
      return;
    }
    listing.append(s.substr(0, room));
    too_long = true;
    cancel();
  };
  GitRunner runner{*this, src, pin, journal};
  Ran r = runner.Run(lctx, TokenEnv(link->host, g.token), args, stop_at);
  if (ctx.Done()) return ctx.Error();
  if (too_long || listing.size() >= kListingCap)
    return GitErr("unreadable", link->host, "", base::New("ls-remote: listing too long"));
  if (lctx.Done())
    return GitErr("timeout", link->host, "",
                  base::New("ls-remote: stopped after " + base::FormatDuration(kLsRemoteTimeout)));
  if (r.err) {
    GitError e;
    e.failure = ClassifyGit(r.err_text, false, !g.token.empty());
    e.host = link->host;
    e.ref = g.ref;
    e.answered = GitAnswered(r.err_text);
    e.err = base::Wrap(r.err, "git ls-remote");
    return MakeGitError(std::move(e));
  }

  const RemoteListing listed = ReadRemoteListing(listing);
  const auto& by_name = listed.commits;
  const std::string& default_branch = listed.default_branch;
  std::vector<std::string> want;
  if (!g.ref.empty())
    want = {"refs/heads/" + g.ref, "refs/tags/" + g.ref + "^{}", "refs/tags/" + g.ref};
  else
    want = {"HEAD"};
  for (const auto& w : want) {
    auto it = by_name.find(w);
    if (it != by_name.end()) return Remote{it->second, g.ref.empty() ? default_branch : ""};
  }
  if (!g.ref.empty()) return GitErr("no_ref", link->host, g.ref, base::New("ls-remote: no such branch or tag"));
  return GitErr("unreadable", link->host, "", base::New("ls-remote: no HEAD"));
}

bool GitAnswered(std::string_view err_text) {
  std::string lower(err_text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const re2::RE2 answer("returned error: 4[0-9][0-9]");
  size_t pos = 0;
  while (pos <= lower.size()) {
    size_t end = lower.find('\n', pos);
    if (end == std::string::npos) end = lower.size();
    std::string_view line(lower.data() + pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("fatal: ") && !line.starts_with("error: ")) continue;
    if (re2::RE2::PartialMatch(line, answer) || line.find("not found") != std::string_view::npos ||
        line.find("could not read username") != std::string_view::npos ||
        line.find("authentication failed") != std::string_view::npos)
      return true;
  }
  return false;
}

RemoteListing ReadRemoteListing(std::string_view listing) {
  RemoteListing out;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    if (nl == std::string::npos) nl = listing.size();
    std::string_view line = listing.substr(pos, nl - pos);
    pos = nl + 1;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view left = line.substr(0, tab), name = line.substr(tab + 1);
    if (left.starts_with("ref: refs/heads/") && name == "HEAD") {
      out.default_branch = std::string(left.substr(16));
    } else if (IsSHA(left)) {
      out.commits.emplace(std::string(name), std::string(left));
    }
  }
  return out;
}

base::Status CountTreeRecord(std::string_view rec, TreeCount& tc) {
  size_t tab = rec.find('\t');
  if (tab == std::string_view::npos) return base::New("ls-tree: unexpected line");
  std::vector<std::string> fields;
  std::string_view head_part = rec.substr(0, tab);
  size_t p = 0;
  while (p < head_part.size()) {
    size_t b = head_part.find_first_not_of(" \t", p);
    if (b == std::string_view::npos) break;
    size_t e = head_part.find_first_of(" \t", b);
    if (e == std::string_view::npos) e = head_part.size();
    fields.emplace_back(head_part.substr(b, e - b));
    p = e;
  }
  if (fields.size() != 4) return base::New("ls-tree: unexpected line");
  ++tc.files;
  if (fields[1] == "blob") {
    char* endp = nullptr;
    errno = 0;
    long long n = std::strtoll(fields[3].c_str(), &endp, 10);
    if (errno != 0 || endp == fields[3].c_str() || *endp != '\0' || n < 0) return base::New("ls-tree: bad size");
    // Past what the count holds is past every limit: it stays there.
    tc.size = n > std::numeric_limits<int64_t>::max() - tc.size ? std::numeric_limits<int64_t>::max() : tc.size + n;
  } else if (fields[1] == "commit") {
    tc.gitlinks = true;
  }
  std::string_view path = rec.substr(tab + 1);
  if (path == ".gitattributes" || path.ends_with("/.gitattributes")) tc.attributes = true;
  return base::Ok();
}

}  // namespace qv::build
