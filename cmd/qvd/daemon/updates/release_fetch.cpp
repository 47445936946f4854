/*
 * Fetches a release over https, unpacks it and runs its installer. Transfers go through Fetch,
 * which hands the body piece by piece to a writer while curl's callbacks share one Transfer to
 * stop it on size, time or cancel; FetchText gathers the body in memory, Download writes it to
 * disk and hashes it. ReadRelease turns failures into catalogued errors with the site's path
 * masked. UnpackRelease has to fill the work folder before SystemdRun or InstallerAsChild runs the
 * installer from it, and both take that folder to be two levels above the installer.
 */
#include "cmd/qvd/daemon/updates/release_fetch.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/curl/curl.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/config/config.h"
#include "core/errors/errors.h"
#include "re2/re2.h"

namespace qv::daemon {

// Shared values that callers can compare against: FetchReason finds ErrTooBig with base::Is and
// puts its own sentence in place of this text.
const base::Err ErrTooBig = base::New("too big");
const base::Err ErrRedirect = base::New("the site redirected somewhere that isn't https");

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kTarballLimit = uint64_t{1} << 30;
constexpr uint64_t kUnpackLimit = uint64_t{3} << 30;
// The 20000th entry is still taken, the next one is refused. Folders count too.
constexpr int kMaxEntries = 20000;
constexpr const char* kTop = "quorvane";

// What one transfer learns on its way, for the callbacks to stop it.
struct Transfer {
  CURL* h = nullptr;
  const base::Context* ctx = nullptr;
  const BodyWriter* write = nullptr;
  uint64_t limit = 0;
  uint64_t got = 0;
  // One deadline for the whole way to the final headers: connecting, the handshake and each
  // redirect all use it up.
  std::chrono::steady_clock::time_point headers_by;
  bool headers_done = false;
  bool too_big = false;
  bool headers_late = false;
  // Stays 0 until the headers of the final answer are complete, which is how OnBody knows to drop
  // the body of a redirect.
  long status = 0;
  base::Err write_err;
};

// curl calls this once per header line, and the blank line ends one answer's headers. Returning
// anything but size * n makes curl give up the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::string_view line(data, size * n);
  if (line != "\r\n" && line != "\n") return size * n;
  long status = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
  // The end of a redirect's headers, or of an interim answer: the chain
  // goes on.
  if ((status >= 300 && status < 400) || (status >= 100 && status < 200)) return size * n;
  t->headers_done = true;
  t->status = status;
  if (status != 200) return size * n;
  // Stays -1 when the site gives no length; OnBody's running count then holds the limit alone.
  // With a length, a file that is too big is refused before any of it is written.
  curl_off_t len = -1;
  curl_easy_getinfo(t->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  if (len >= 0 && static_cast<uint64_t>(len) > t->limit) {
    t->too_big = true;
    return 0;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  // Only a 200's body is the file; any other answer's is dropped.
  if (t->status != 200) return len;
  // Checked before the write, so the writer never gets more than limit bytes in all; a body of
  // exactly limit bytes passes.
  if (t->got + len > t->limit) {
    t->too_big = true;
    return 0;
  }
  t->got += len;
  if (auto st = (*t->write)(std::string_view(data, len)); !st) {
    t->write_err = st.error();
    return 0;
  }
  return len;
}

// curl calls this throughout the transfer, also while nothing arrives, so a cancel or a silent
// site is noticed without any data. A result other than 0 aborts the transfer.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  if (t->ctx->Done()) return 1;
  if (!t->headers_done && std::chrono::steady_clock::now() > t->headers_by) {
    t->headers_late = true;
    return 1;
  }
  return 0;
}

std::string Hex(const unsigned char* b, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

base::Err Errno(const std::string& what, int e) { return base::New(what + ": " + std::strerror(e)); }

// Go's path.Clean: repeated slashes collapse, "." goes, ".." takes the
// element before it away (and stays at the front of a relative name).
std::string CleanName(std::string_view name) {
  // "quorvane//bin/./x" gives "quorvane/bin/x", "a/../../b" gives "../b", and "/../a" gives "/a",
  // since nothing lies above the root. An empty name gives ".".
  const bool rooted = !name.empty() && name[0] == '/';
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view el = name.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.emplace_back("..");
      }
    } else {
      out.emplace_back(el);
    }
    i = j + 1;
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) s += (k ? "/" : "") + out[k];
  return s.empty() ? "." : s;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The unit's command: run the installer, keep its status, remove the work
// folder, leave with the installer's status.
constexpr const char* kInstallScript = "\"$1\"; rc=$?; rm -rf -- \"$2\"; exit $rc";

// Goes on behind each match, so text just put in is not searched again. An empty from changes
// nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (true) {
    const size_t j = text.find(from, i);
    if (j == std::string_view::npos || from.empty()) break;
    out.append(text.substr(i, j - i)).append(to);
    i = j + from.size();
  }
  out.append(text.substr(i));
  return out;
}

// Drops the last two elements: "/w/quorvane/install" gives "/w". That folder is deleted after the
// installer has run, so the installer must lie exactly two levels below a folder that may go.
std::string WorkOf(const std::string& installer) {
  std::string w = installer;
  for (int i = 0; i < 2; ++i) {
    auto slash = w.rfind('/');
    w = slash == std::string::npos ? "." : w.substr(0, slash);
  }
  return w.empty() ? "/" : w;
}

}  // namespace

UpdateClient MakeUpdateClient(const Config& cfg, const Hooks& hooks) {
  // A copy: the redirect rule is Fetch's own, whichever client it is given.
  if (hooks.update_client) return *hooks.update_client;
  UpdateClient c;
  c.ca_file = UpdateRoots(cfg, hooks);
  return c;
}

// The roots given by the hooks win over the configured ones.
std::string UpdateRoots(const Config& cfg, const Hooks& hooks) {
  return hooks.update_ca.empty() ? cfg.release_ca : hooks.update_ca;
}

base::Status Fetch(const base::Context& parent, const UpdateClient& client, const std::string& url, uint64_t limit,
                   std::chrono::milliseconds time, const BodyWriter& write) {
  // Looked at before curl gets the address, so a plain http one fails with this message and not as
  // a redirect.
  if (url.rfind("https://", 0) != 0) return base::New("not an https address");
  auto [ctx, cancel] = base::Context::WithTimeout(parent, time);
  curl::Easy h;
  if (!h) {
    cancel();
    return base::New("curl: no handle");
  }
  CURL* c = h.get();
  curl::Apply(c, url,
              {.protocols = "https", .redirects = 4, .ca_file = client.ca_file,
               .connect_ms = static_cast<long>(client.handshake.count()),
               .total_ms = static_cast<long>(time.count())});
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  Transfer t;
  t.h = c;
  t.ctx = &ctx;
  t.write = &write;
  t.limit = limit;
  // Both this deadline and the context's start before the connection does. The progress callback
  // enforces them, and curl calls it only with NOPROGRESS set to 0, as below.
  t.headers_by = std::chrono::steady_clock::now() + client.headers;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  // Taken before cancel(), so that it tells of the caller's cancel or the timeout and not of this
  // function's own clean-up.
  const base::Err ended = ctx.Error();
  cancel();
  // What the callbacks noted comes before rc: when they stop a transfer, curl itself reports just
  // a failed write or an abort, which says nothing of the cause.
  if (t.too_big) return ErrTooBig;
  if (t.write_err) return t.write_err;
  // Looked at before rc because curl can end a 404 with CURLE_OK, which would otherwise pass for a
  // download with nothing in it.
  if (t.headers_done && t.status != 200) return base::Err::Make<StatusError>(t.status);
  if (rc == CURLE_OK) return base::Ok();
  if (rc == CURLE_TOO_MANY_REDIRECTS) return ErrRedirect;
  long redirects = 0;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
  // Without a redirect behind it, an unsupported protocol isn't the site's doing and falls through
  // to the plain curl message.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) return ErrRedirect;
  if (t.headers_late) {
    return base::WrapWith(base::ErrDeadlineExceeded, "no answer within " +
                                                         std::to_string(client.headers.count() / 1000) + " s");
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return base::WrapWith(base::ErrDeadlineExceeded,
                          "not done within " + std::to_string(time.count() / 1000) + " s: " + errbuf);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && ended) return ended;
  return base::New(std::string("curl: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
}

base::Result<std::string> FetchText(const base::Context& ctx, const UpdateClient& client, const std::string& url,
                                    uint64_t limit, std::chrono::milliseconds time) {
  // Text gathered before a failure is dropped with it; the caller gets the whole body or an error.
  std::string text;
  auto st = Fetch(ctx, client, url, limit, time, [&](std::string_view b) {
    text.append(b);
    return base::Ok();
  });
  if (!st) return st.error();
  return text;
}

base::Result<std::string> Download(const base::Context& ctx, const UpdateClient& client, const std::string& url,
                                   const std::string& path) {
  // The path must not exist yet: O_EXCL refuses a file or a link already there, so no earlier
  // content is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errno("open " + path, errno);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  // Hashing the bytes as they arrive spares a second read of the file. The write may take less
  // than it is given, so the loop goes on with the rest: of 16384 bytes with 10000 taken, 6384 are
  // left.
  auto st = Fetch(ctx, client, url, kTarballLimit, 20min, [&](std::string_view b) -> base::Status {
    EVP_DigestUpdate(md.get(), b.data(), b.size());
    while (!b.empty()) {
      const ssize_t n = ::write(fd, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errno("write " + path, errno);
      }
      b.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  });
  // Closed on failure as well as success. A write error can show up as late as close, so its
  // result counts too, though a failed transfer is reported first.
  const int closed = ::close(fd);
  const int close_errno = errno;
  if (!st) return st.error();
  if (closed != 0) return Errno("close " + path, close_errno);
  unsigned char sum[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), sum, &n);
  return Hex(sum, n);
}

// Words for the owner without curl's own text, which ReadRelease passes on separately as the
// error's detail.
std::string FetchReason(const base::Err& err) {
  if (const auto* s = base::As<StatusError>(err)) return s->Message();
  if (base::Is(err, ErrTooBig)) return "the download is bigger than an update can be";
  if (base::Is(err, base::ErrDeadlineExceeded)) return "it took too long";
  return "the connection failed";
}

// A failed fetch is QV-UPDATE-004; a list that can't be parsed or doesn't pass Check is
// QV-UPDATE-005. The site must come without a trailing slash, as the path is simply appended.
base::Result<update::ReleaseJSON> ReadRelease(const base::Context& ctx, const UpdateClient& client,
                                              const std::string& site) {
  const std::string shown = SiteShown(site);
  auto text = FetchText(ctx, client, site + "/download/release.json", 65536, 30s);
  if (!text) {
    return MaskSiteErr(
        Catalogued(CatalogErr("QV-UPDATE-004", {{"site", shown}, {"reason", FetchReason(text.error())}},
                              text.error().Message())),
        site);
  }
  auto rel = update::ParseRelease(*text);
  if (!rel) {
    return MaskSiteErr(Catalogued(CatalogErr("QV-UPDATE-005",
                                             {{"site", shown}, {"reason", "its release list can't be read"}},
                                             rel.error().Message())),
                       site);
  }
  if (auto st = rel->Check(); !st) {
    const std::string why = st.error().Message();
    return MaskSiteErr(
        Catalogued(CatalogErr("QV-UPDATE-005", {{"site", shown}, {"reason", why}}, "release.json: " + why)), site);
  }
  return *rel;
}

bool SiteOK(std::string_view site) {
  static const re2::RE2 re(R"(^https://[A-Za-z0-9.-]+(:[0-9]{1,5})?(/[A-Za-z0-9._-]+)*$)");
  if (!re2::RE2::FullMatch(std::string(site), re)) return false;
  // The pattern's character set lets "." and ".." through as path elements, so each one is looked
  // at here: host/x/../y passes the pattern and fails at "..".
  std::string_view rest = site.substr(8);
  auto slash = rest.find('/');
  while (slash != std::string_view::npos) {
    rest.remove_prefix(slash + 1);
    slash = rest.find('/');
    const std::string_view el = rest.substr(0, slash);
    if (el == "." || el == "..") return false;
  }
  return true;
}

// A path is private, so host/a/b is shown as host/…. A site without a path, or with just a
// trailing slash, comes back unchanged, and callers compare the result with the site to learn
// whether there is anything to hide.
std::string SiteShown(std::string_view site) {
  std::string_view rest = site;
  if (rest.rfind("https://", 0) == 0) rest.remove_prefix(8);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 == rest.size()) return std::string(site);
  return "https://" + std::string(rest.substr(0, slash)) + "/\u2026";
}

std::string MaskSite(std::string_view text, std::string_view site) {
  const std::string shown = SiteShown(site);
  if (shown == site) return std::string(text);
  std::string_view rest = site;
  if (rest.rfind("https://", 0) == 0) rest.remove_prefix(8);
  // The path is also hidden where it stands without its host: for the site host/a/b,
  // "/a/b/download" becomes "/…/download". There is a path to find here, as a site without one has
  // returned above.
  const std::string path = "/" + std::string(rest.substr(rest.find('/') + 1));
  std::string out = ReplaceAll(text, site, shown);
  return ReplaceAll(out, path, "/\u2026");
}

base::Err MaskSiteErr(const base::Err& err, std::string_view site) {
  if (!err) return err;
  if (const auto* e = base::As<errors::Error>(err)) {
    errors::Error masked = *e;
    masked.sentence = MaskSite(masked.sentence, site);
    for (auto& line : masked.evidence.log_lines) line = MaskSite(line, site);
    return Catalogued(std::move(masked));
  }
  // The error is wrapped and not replaced, so base::Is and base::As can still tell its kind.
  return base::WrapWith(err, MaskSite(err.Message(), site));
}

base::Status UnpackRelease(const std::string& tarball, const std::string& work) {
  const int fd = ::open(tarball.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open " + tarball, errno);
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // The archive reads from fd, which stays ours to close on every way out.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // libarchive reads a plain tar too; a release is only ever gzipped.
  if (archive_read_open_fd(a.get(), fd, 64 << 10) != ARCHIVE_OK || archive_filter_count(a.get()) < 2 ||
      archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    // libarchive counts the raw input as a filter of its own, so a gzipped tar has at least two,
    // with gzip at index 0, and a plain tar has one.
    return base::New("it isn't a tar.gz");
  }
  int entries = 0;
  uint64_t total = 0;
  std::vector<char> buf(64 << 10);
  while (true) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return base::Ok();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::New("it is damaged");
    if (entries == kMaxEntries) return base::New("it has too many files");
    ++entries;
    const char* raw_c = archive_entry_pathname(e);
    const std::string raw = raw_c ? raw_c : "";
    const std::string outside = "it names a file outside its folder (" + raw + ")";
    // Backslashes are refused outright, so a name can't be read in two ways.
    if (raw.empty() || raw[0] == '/' || raw.find('\\') != std::string::npos) return base::New(outside);
    const std::string name = CleanName(raw);
    // The raw name is searched as well as the cleaned one: "quorvane/a/../b" cleans to
    // "quorvane/b", inside the folder, and is still refused.
    if (name == ".." || name.rfind("../", 0) == 0 || raw.find("/../") != std::string::npos ||
        (raw.size() >= 3 && raw.compare(raw.size() - 3, 3, "/..") == 0)) {
      return base::New(outside);
    }
    // The slash belongs to the comparison: "quorvane-x/a" starts with the folder's name but lies
    // outside it.
    if (name != kTop && name.rfind(std::string(kTop) + "/", 0) != 0) {
      return base::New(std::string("it has a file outside ") + kTop + "/ (" + raw + ")");
    }
    const std::string target = work + "/" + name;
    const mode_t type = archive_entry_filetype(e);
    // A hard link comes as a regular file that names another one.
    if (type == AE_IFREG && archive_entry_hardlink(e) == nullptr) {
      const int64_t size = archive_entry_size(e);
      // The size the header declares is counted before anything is written. It isn't negative and
      // total is at most 3 GiB, so the 64-bit sum can't wrap.
      if (size < 0 || total + static_cast<uint64_t>(size) > kUnpackLimit) {
        return base::New("it is bigger than an update can be");
      }
      total += static_cast<uint64_t>(size);
      const std::string parent = target.substr(0, target.rfind('/'));
      if (!base::MkdirAll(parent, 0755)) return base::New("it can't be written here (" + raw + ")");
      // Drops set-uid, set-gid, sticky and the write bits of group and others, and keeps the file
      // readable to its owner: 04777 becomes 0755, 0200 becomes 0600.
      const mode_t mode = (archive_entry_perm(e) & 0755) | 0400;
      // O_EXCL turns a name that comes twice into a refusal, so a later entry can't replace an
      // earlier one.
      const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
      if (out < 0) return base::New("it has a file twice or in the wrong place (" + raw + ")");
      // The mode as the archive says, whatever the umask took away.
      bool ok = ::fchmod(out, mode) == 0;
      int64_t copied = 0;
      while (ok && copied < size) {
        const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
        if (n <= 0) {
          ok = false;
          break;
        }
        for (la_ssize_t off = 0; ok && off < n;) {
          const ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) ok = false;
          off += w > 0 ? w : 0;
        }
        copied += n;
      }
      if (::close(out) != 0) ok = false;
      if (!ok || copied != size) {
        // The refused file goes with its refusal: what is left is whole.
        (void)::unlink(target.c_str());
        return base::New("it is damaged");
      }
      continue;
    }
    if (type == AE_IFDIR) {
      if (!base::MkdirAll(target, 0755)) return base::New("it can't be written here (" + raw + ")");
      continue;
    }
    return base::New("it has a link or a special file (" + raw + ")");
  }
}

// Starts the installer in a unit of its own and then watches that unit. There is no Ok result: it
// ends when ctx does, or with an error once the unit has stopped, whatever the installer's status
// was.
base::Status SystemdRunWith(const base::Context& ctx, const SystemdTools& tools, const std::string& unit,
                            const std::string& site, const std::string& installer) {
  const std::string work = WorkOf(installer);
  base::Command run;
  run.argv = {tools.run, "--collect", "--quiet", "--unit", unit, "--description", "Quorvane update"};
  // The site's path is private: the unit's environment may only hold a
  // site that has none.
  if (SiteShown(site) == site) {
    run.argv.insert(run.argv.end(), {"--setenv", "QUORVANE_SITE=" + site});
  }
  // The word after the script becomes $0, so the installer is $1 and the work folder $2. As
  // arguments they need no quoting of their own.
  run.argv.insert(run.argv.end(), {"/bin/sh", "-c", kInstallScript, "sh", installer, work});
  run.inherit_env = true;
  // Standard output and error gathered together: one pipe for both.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Errno("pipe", errno);
  run.out = base::Output::ToFd(p[1]);
  run.err = base::Output::ToFd(p[1]);
  auto proc = run.Start(ctx);
  ::close(p[1]);
  std::string said;
  if (proc) {
    char b[4096];
    ssize_t n;
    // The parent's copy of the write end is closed by now, so the read ends when the last holder
    // of the pipe is gone. Past 64 KiB the output is still read but dropped, so that a full pipe
    // can't block the child.
    while ((n = ::read(p[0], b, sizeof b)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0 && said.size() < (64 << 10)) said.append(b, static_cast<size_t>(n));
    }
  }
  ::close(p[0]);
  base::Err failed;
  if (!proc) {
    failed = proc.error();
  } else {
    auto res = (*proc)->Wait();
    if (!res) {
      failed = res.error();
    } else if (!res->exit.Success()) {
      failed = base::New(res->exit.String());
    }
  }
  if (failed) {
    // On a cancel the work folder stays, as the unit may already be running from it. Otherwise the
    // script that would remove it never ran, so it is removed here.
    if (ctx.Done()) return ctx.Error();
    (void)base::RemoveTree(work);
    return base::New("systemd-run couldn't start it; " + failed.Message() + ": " + base::TrimSpace(said));
  }
  int stopped = 0;
  while (true) {
    if (ctx.WaitFor(tools.every)) return ctx.Error();
    base::Command look;
    look.argv = {tools.ctl, "is-active", unit};
    look.inherit_env = true;
    look.out = base::Output::Capture(4096);
    look.err = base::Output::Null();
    auto r = look.Run(ctx);
    if (ctx.Done()) return ctx.Error();
    const std::string state = r ? base::TrimSpace(r->out) : "";
    // Exit status 3 is systemctl's answer for a unit that isn't active. A look that failed or was
    // killed says nothing about the unit and sets the count back.
    if (r && r->exit.signal == 0 && r->exit.code == 3 && (state == "inactive" || state == "failed")) {
      ++stopped;
    } else {
      stopped = 0;
    }
    // It takes two such looks in a row: inactive, active, inactive counts 1, 0, 1 and the watch
    // goes on.
    if (stopped == 2) return base::New("the installer stopped (details: journalctl -u " + unit + ")");
  }
}

base::Status SystemdRun(const base::Context& ctx, const std::string& unit, const std::string& site,
                        const std::string& installer) {
  return SystemdRunWith(ctx, SystemdTools{}, unit, site, installer);
}

// Runs the same script as a direct child and waits for it, with its output going where the
// daemon's goes. The unit is only named in the message, and even an installer that exits with 0
// gives an error here.
base::Status InstallerAsChild(const base::Context& ctx, const std::string& unit, const std::string& site,
                              const std::string& installer) {
  base::Command c;
  c.argv = {"/bin/sh", "-c", kInstallScript, "sh", installer, WorkOf(installer)};
  c.inherit_env = true;
  if (SiteShown(site) == site) c.env = {"QUORVANE_SITE=" + site};
  c.out = base::Output::Inherit();
  c.err = base::Output::Inherit();
  auto r = c.Run(ctx);
  if (ctx.Done()) return ctx.Error();
  if (!r) return r.error();
  // No "; " inside: the update's reason is the text before the first one.
  return base::New("the installer stopped (" + r->exit.String() + ", unit " + unit + ")");
}

}  // namespace qv::daemon
