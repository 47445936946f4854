/*
 * Installs the pinned connector program and keeps a process of it running until told to stop.
 * EnsureBinary reuses a file whose digest matches its pin; otherwise it streams a download into a
 * temporary file, which gets the real name after the checks pass. ExecRunner::Start gives Loop a
 * thread, and Loop calls RunOnce for each process, pausing between runs. During a run, Watch reads
 * the process's error output on the loop's thread while Poll asks its metrics server from a second
 * one. Both can change the blocked flag, so it is kept under mu_, while the ready flag is atomic.
 */
#include "qvd/front/cloudflare_connector.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/arch.h"
#include "base/curl/curl.h"
#include "base/process.h"
#include "base/random.h"
#include "core/errors/errors.h"

namespace qv::front {

using namespace std::chrono_literals;

const base::Err ErrUnsupportedArch = base::New("no pinned cloudflared for this CPU type");

namespace {

// The digests of the official release files of the pinned version, as
// its release notes give them.
const std::map<std::string, std::string>& BuiltInPins() {
  static const std::map<std::string, std::string> pins = [] {
    std::map<std::string, std::string> m;
    // A CPU type listed twice would silently keep its last digest, since the later row overwrites
    // the earlier one.
    for (const ConnectorPin& p : ConnectorPins()) m[p.arch] = p.sha256;
    return m;
  }();
  return pins;
}

// Two digits per byte, high half first: 0xaf gives "af". The digits must be lower case because
// digests are compared with the pins as plain strings.
std::string Hex(const unsigned char* p, unsigned n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[p[i] >> 4];
    out += hex[p[i] & 15];
  }
  return out;
}

// One digest per object: HexDigest finalises the context, so it is called once, after the last
// Add.
struct Hasher {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  Hasher() { EVP_DigestInit_ex(c, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(c); }
  void Add(std::string_view s) { EVP_DigestUpdate(c, s.data(), s.size()); }
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(c, md, &n);
    return Hex(md, n);
  }
};

// Reads errno when called, so call it straight after the failing system call, before a close or
// other call can change it.
base::Err Errno(const std::string& what) { return base::New(what + ": " + std::strerror(errno)); }

void RemoveOld(const std::string& folder, const std::string& keep) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The prefix has no leading dot, so the ".cloudflared-" temporary files of a download still
    // going on are left alone. Unlinking an old release that is still running is harmless to that
    // process, which keeps its open file.
    if (name.rfind("cloudflared-", 0) == 0 && name != keep) ::unlink((folder + "/" + name).c_str());
  }
  ::closedir(d);
}

}  // namespace

std::string BuildArch() { return std::string(base::BuildArch()); }

const std::vector<ConnectorPin>& ConnectorPins() {
  static const std::vector<ConnectorPin> pins = {
      {"amd64", "cloudflared-linux-amd64", "56f13335143ec0e22772963290683a84a04114a35ec64cbc794a4d39ff9bb8cf"},
      {"arm64", "cloudflared-linux-arm64", "04a7b7f08bce85d56b26ffe1fdbfbb21a074495a363d16f0783c40e25b5c5281"},
  };
  return pins;
}

std::string ConnectorURL(const std::string& base, const std::string& arch) {
  std::string b = base.empty() ? std::string(kConnectorReleases) : base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/" + kConnectorVersion + "/cloudflared-linux-" + arch;
}

base::Err ConnectorErr(const base::Err& err) {
  // An error that already has a catalogue entry keeps its own id, so converting twice changes
  // nothing.
  if (base::As<errors::Error>(err)) return err;
  errors::Error e = base::Is(err, ErrUnsupportedArch)
                        ? errors::CatalogErr("QV-FRONTDOOR-035", {}, err.Message())
                        : errors::CatalogErr("QV-FRONTDOOR-034", {{"reason", err.Message()}}, err.Message());
  return base::Err(std::make_shared<const errors::Error>(std::move(e)));
}

base::Result<bool> FileHasSHA(const std::string& path, const std::string& wanted) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno(path);
  Hasher h;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) h.Add({buf, static_cast<size_t>(n)});
  // Saved before close, which may overwrite errno; it has meaning only when the last read failed.
  const int e = errno;
  ::close(fd);
  if (n < 0) return base::New(path + ": " + std::strerror(e));
  return h.HexDigest() == wanted;
}

// Returns Ok when the sink stopped the transfer, because that is the sink's decision and not a
// network failure. The caller must therefore keep its own record of why it stopped, as
// EnsureBinary does with write_err and got.
base::Status HTTPGet(const base::Context& ctx, const std::string& url, const Sink& sink, const std::string& ca_file) {
  curl::Easy h;
  if (!h) return base::New("the request couldn't be made");
  CURL* c = h.get();
  curl::Apply(c, url, {.protocols = "https", .redirects = 10, .tls12 = true, .ca_file = ca_file, .total_ms = 300000});
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  struct State {
    const Sink* sink;
    CURL* c;
    bool stopped = false;
  } st{&sink, c};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* u) -> size_t {
    auto* s = static_cast<State*>(u);
    long code = 0;
    curl_easy_getinfo(s->c, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) return n;  // a page that is not the file: thrown away
    // Returning fewer bytes than were offered makes curl end the transfer with CURLE_WRITE_ERROR.
    // The stopped flag tells this case from other write errors.
    if (!(*s->sink)({p, n})) {
      s->stopped = true;
      return 0;
    }
    return n;
  });
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl::StopWith(c, ctx);
  const CURLcode rc = curl_easy_perform(c);
  const long status = curl::Status(c);
  if (rc == CURLE_WRITE_ERROR && st.stopped) return base::Ok();
  if (rc != CURLE_OK) {
    // When the context has ended, its own error is returned in place of curl's text for the
    // broken-off transfer.
    if (ctx.Done()) return ctx.Error();
    return base::New(errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc));
  }
  if (status != 200) return base::New("HTTP " + std::to_string(status));
  return base::Ok();
}

base::Result<std::string> EnsureBinary(const base::Context& ctx, const std::string& folder,
                                       const DownloadSettings& s) {
  const auto& pins = s.pins.empty() ? BuiltInPins() : s.pins;
  const std::string arch = s.arch.empty() ? BuildArch() : s.arch;
  auto pin = pins.find(arch);
  // An empty arch is refused even if the pins had a row under the empty name.
  if (arch.empty() || pin == pins.end()) return ErrUnsupportedArch;
  const std::string path = folder + "/" + kConnectorFile;
  // A file that is missing or can't be read counts the same as one with the wrong digest: all of
  // them lead to a download.
  if (auto has = FileHasSHA(path, pin->second); has && *has) return path;

  std::error_code ec;
  const bool made = std::filesystem::create_directories(folder, ec);
  if (ec) return base::New(folder + ": " + ec.message());
  // create_directories returns false for a folder that was already there, so an existing folder
  // keeps the mode its owner gave it.
  if (made) ::chmod(folder.c_str(), 0700);

  // The temporary file is in the same folder as the target, so the rename below stays on one file
  // system and replaces the program in a single step.
  std::string tmp = folder + "/.cloudflared-" + base::RandomHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errno(tmp);
  // Declared after the open succeeded, so a name that O_EXCL refused is not removed. It covers
  // each later return; after the rename the name is gone and the unlink does nothing.
  struct Cleanup {
    std::string name;
    ~Cleanup() { ::unlink(name.c_str()); }
  } cleanup{tmp};

  Hasher h;
  size_t got = 0;
  base::Err write_err;
  const Sink sink = [&](std::string_view chunk) {
    // One byte over the limit is enough to know the file is not the one.
    const size_t take = std::min(chunk.size(), kConnectorMax + 1 - got);
    // got never passes kConnectorMax + 1, so the subtraction above can't wrap. With one byte of
    // room left under the limit, a chunk of 10 is cut to 2, got becomes kConnectorMax + 1 and the
    // sink returns false.
    h.Add(chunk.substr(0, take));
    got += take;
    size_t off = 0;
    // write may take fewer bytes than asked, so the rest is offered again from off.
    while (off < take) {
      ssize_t n = ::write(fd, chunk.data() + off, take - off);
      if (n < 0) {
        write_err = Errno(tmp);
        return false;
      }
      off += static_cast<size_t>(n);
    }
    return got <= kConnectorMax;
  };
  const std::string url = ConnectorURL(s.base, arch);
  base::Status fetched =
      s.fetch ? s.fetch(ctx, url, sink) : HTTPGet(ctx, url, sink, s.ca_file);
  // Closed before the checks return, so no path leaks it, and before the program can be run: Linux
  // refuses to execute a file that is open for writing.
  const int closed = ::close(fd);
  if (!fetched) return base::WrapWith(fetched.error(), "download cloudflared: " + fetched.error().Message());
  // Looked at after fetched, because a fetch stopped by the sink may itself report success.
  if (write_err) return base::WrapWith(write_err, "download cloudflared: " + write_err.Message());
  if (closed != 0) return Errno("download cloudflared: " + tmp);
  if (got > kConnectorMax || h.HexDigest() != pin->second) {
    return base::New(std::string("download cloudflared: the file doesn't match the pinned ") + kConnectorVersion +
                     " release");
  }
  // The file becomes executable only now that its size and digest have been checked; until here
  // its mode was 0600.
  if (::chmod(tmp.c_str(), 0700) != 0) return Errno(tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Errno(path);
  // Older releases go last, so a failed download leaves them in place.
  RemoveOld(folder, kConnectorFile);
  return path;
}

// ---- the runner ----

ExecRunner::ExecRunner(std::string path, std::function<void(const std::string&)> logf, Hooks hooks)
    : path_(std::move(path)), logf_(std::move(logf)), hooks_(std::move(hooks)) {
  if (!hooks_.wait) hooks_.wait = [](const base::Context& c, std::chrono::milliseconds d) { return c.WaitFor(d); };
  if (!hooks_.now) hooks_.now = [] { return std::chrono::steady_clock::now(); };
}

// Stop must come before the members are destroyed: the loop's thread uses them, and destroying a
// joinable std::thread ends the program.
ExecRunner::~ExecRunner() { Stop(); }

void ExecRunner::Log(const std::string& line) {
  if (logf_) logf_(line);
}

bool ExecRunner::Blocked() {
  std::lock_guard lk(mu_);
  return blocked_;
}

bool ExecRunner::Ready() { return ready_.load(); }

void ExecRunner::SetBlocked(bool b) {
  std::lock_guard lk(mu_);
  blocked_ = b;
}

base::Status ExecRunner::Start(const base::Context&, const std::string& token) {
  struct stat st {};
  // Checked before Stop, so a missing program is reported without ending a run that is going on.
  if (::stat(path_.c_str(), &st) != 0) return Errno(path_);
  // Called before mu_ is taken, since Stop locks it too and the mutex is not recursive.
  Stop();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Done done;
  std::lock_guard lk(mu_);
  cancel_ = cancel;
  done_ = done;
  blocked_ = false;
  loop_ = std::thread([this, ctx = ctx, token, done] { Loop(ctx, token, done); });
  return base::Ok();
}

// Moves the run's handles out under the lock and waits without it. The loop's thread needs mu_ in
// SetBlocked, so waiting with it held could deadlock. A second call finds cancel empty and returns
// at once.
void ExecRunner::Stop() {
  std::function<void()> cancel;
  std::optional<base::Done> done;
  std::thread loop;
  {
    std::lock_guard lk(mu_);
    cancel.swap(cancel_);
    done.swap(done_);
    loop.swap(loop_);
  }
  if (!cancel) return;
  cancel();
  done->Wait();
  if (loop.joinable()) loop.join();
}

namespace {

std::string Seconds(std::chrono::milliseconds d) { return std::to_string(d.count() / 1000) + "s"; }

}  // namespace

// Runs that end within 30 seconds are followed by pauses of 1, 2, 4, 8, 16, 30 and again 30
// seconds. A run of 30 seconds or more is followed by 1 second, and the next short one by 2.
void ExecRunner::Loop(base::Context ctx, std::string token, base::Done done) {
  auto next = 1000ms;
  while (!ctx.Done()) {
    const auto began = hooks_.now();
    base::Status r = RunOnce(ctx, token);
    // A run ended by Stop is neither logged as a failure nor followed by a pause.
    if (ctx.Done()) break;
    const auto lasted = hooks_.now() - began;
    const auto delay = lasted < 30s ? next : 1000ms;
    Log("cloudflared: stopped (" + (r ? std::string("<nil>") : r.error().Message()) + "); restarting in " +
        Seconds(delay));
    next = std::min<std::chrono::milliseconds>(delay * 2, 30000ms);
    if (hooks_.wait(ctx, delay)) break;
  }
  done.Close();
}

namespace {

// A loopback port nobody listens on now; the connector binds it soon after.
base::Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("metrics port");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // The port in a is still 0, so the kernel picks a free one, and getsockname reads back which.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    base::Err e = Errno("metrics port");
    ::close(fd);
    return e;
  }
  ::close(fd);
  return int(ntohs(a.sin_port));
}

// Whether GET /ready on the metrics server answers 200, within a second.
bool AskReady(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /ready HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
      std::string head;
      char buf[256];
      ssize_t n;
      // Reads up to the end of the status line, which may come in several pieces; the size bound
      // ends the loop for a peer that sends no line end.
      while (head.find("\r\n") == std::string::npos && head.size() < 1024 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        head.append(buf, size_t(n));
      // "HTTP/1.x 200 ..."
      ok = head.rfind("HTTP/1.", 0) == 0 && head.size() >= 12 && head.compare(8, 4, " 200") == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Asks once at once, then after each pause. exchange returns the old value, so "connected" is
// logged when the flag turns from false to true and not at every answer.
void ExecRunner::Poll(const base::Context& ctx, int port) {
  do {
    const bool up = AskReady(port);
    if (up && !ready_.exchange(true)) Log("cloudflared: connected");
    if (!up) ready_ = false;
    // An edge connection that is up is the answer to a blocked port.
    if (up) SetBlocked(false);
  } while (!ctx.WaitFor(1s));
}

base::Status ExecRunner::RunOnce(const base::Context& ctx, const std::string& token) {
  // A failure here is returned to Loop, which treats it like a run that ended and tries again
  // after the pause.
  QV_ASSIGN(int port, hooks_.metrics_port ? hooks_.metrics_port() : FreePort());
  base::Command c;
  // The token goes through the environment: the command line is visible to
  // every user of the computer.
  c.argv = {path_,   "tunnel", "--no-autoupdate", "--metrics", "127.0.0.1:" + std::to_string(port), "--edge-ip-version",
            "auto",  "--protocol", "auto", "run"};
  const std::string home = path_.substr(0, path_.rfind('/'));
  c.env = {"TUNNEL_TOKEN=" + token, "HOME=" + home};
  c.out = base::Output::Null();
  c.err = base::Output::Pipe();
  c.kill_grace = 0ms;
  c.wait_delay = 10s;
  c.end_with_parent = true;  // this task waits for it
  QV_ASSIGN(auto p, c.Start(ctx));
  Log("cloudflared: started");
  auto [pctx, pcancel] = base::Context::WithCancel(ctx);
  std::thread poll([this, pctx = pctx, port] { Poll(pctx, port); });
  // Blocks until the error output reaches its end, which normally comes when the process exits;
  // Wait then collects its status.
  Watch(p->Stderr().Get());
  p->Stderr().Reset();
  auto res = p->Wait();
  pcancel();
  // The poller is joined before the flag is cleared; otherwise a late answer could set ready_
  // again with no process running.
  poll.join();
  ready_ = false;
  if (!res) return res.error();
  if (res->exit.Success()) return base::Ok();
  return base::New(res->exit.String());
}

// Counts lines that name 7844 together with a failure word; the fourth sets the blocked flag.
// Other lines don't reset the count, so the four need not be consecutive, but a registration does.
// The count starts at zero in each run, while the flag itself outlives a restart made by Loop.
void ExecRunner::Watch(int fd) {
  int fails = 0;
  std::string line;
  char buf[4096];
  bool over = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        // line lives outside the read loop, so a line split over two reads is put together before
        // it is searched.
        if (!over) line += buf[i];
        if (line.size() > 65536) over = true;
        continue;
      }
      if (over) continue;  // after an over-long line, the rest is only drained
      // Lower-cased so that "TIMEOUT" and "Registered Tunnel Connection" match the lower-case
      // words below.
      for (char& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (line.find("registered tunnel connection") != std::string::npos) {
        SetBlocked(false);
        fails = 0;
      } else if (line.find("7844") != std::string::npos &&
                 (line.find("timeout") != std::string::npos || line.find("refused") != std::string::npos ||
                  line.find("unreachable") != std::string::npos || line.find("failed") != std::string::npos)) {
        if (++fails >= 4) SetBlocked(true);
      }
      line.clear();
    }
  }
}

}  // namespace qv::front
