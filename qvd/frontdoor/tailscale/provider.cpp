/*
 * Puts projects on the internet through Tailscale Funnel, either from a node of the project's own
 * or from one host node whose ports projects share. Setup brings the host node up and sets the
 * flag GetExposure requires; Expose then opens a listener, whose connections go through a queue to
 * NextConn, while a second task probes the address until it answers and afterwards watches it,
 * restarting the node after repeated failures. The host id, slugs, ports and key facts live in
 * state.json, which is rewritten under mu_. Where locks nest, setup_mu_ or open_mu_ comes first,
 * then mu_, then an exposure's own mu.
 */
#include "qvd/frontdoor/tailscale/provider.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/done.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/text.h"
#include "core/errors/errors.h"
#include "qvd/frontdoor/tailscale/handoffs.h"

namespace qv::tailscale {

namespace {

using json = nlohmann::ordered_json;
using std::chrono::nanoseconds;

constexpr std::string_view kKeyPrefix = "tskey-auth-";
// PickPort tries these in order, so the first project on the host node gets 443. Their number is
// also the number of projects the host node can hold.
constexpr int kFunnelPorts[] = {443, 8443, 10000};
// Serves both as the host node's folder name and as its key in gen_, healed_ and retry_. ValidID
// refuses a leading underscore, so no project id can collide with it or with the key file.
constexpr const char* kHost = "_host";
constexpr const char* kKeyFile = "_authkey";

const base::Err& ErrClosed() {
  static const base::Err e = base::New("use of closed network connection");
  return e;
}

// The ls-style letters of a mode, as the state-folder and key-file errors
// show it ("drwxr-xr-x", "Lrwxrwxrwx").
std::string ModeLetters(mode_t m) {
  std::string s;
  if (S_ISDIR(m))
    s = "d";
  else if (S_ISLNK(m))
    s = "L";
  else if (S_ISREG(m))
    s = "-";
  else
    s = "?";
  const char* rwx = "rwxrwxrwx";
  // Shifting 0400 right walks from the owner's read bit to the others' execute bit, so mode 0750
  // gives rwxr-x---.
  for (int i = 0; i < 9; i++) s += (m & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

// Gives null when errors::New has nothing for the id. An empty reason leaves the error's text
// unfilled.
std::shared_ptr<const errors::Error> Catalogued(errors::Id id, const std::string& reason = "") {
  auto e = errors::New(id);
  if (!e) return nullptr;
  if (!reason.empty()) e->Fill({{"reason", reason}});
  return std::make_shared<const errors::Error>(std::move(*e));
}

base::Err AsErr(const std::shared_ptr<const errors::Error>& e) {
  return base::Err(std::static_pointer_cast<const base::ErrorBase>(e));
}

// A catalogued failure is kept as it is; any other becomes
// QV-FRONTDOOR-004 with the failure's text as the reason.
base::Err AsFD(const base::Err& err) {
  // Keeping a catalogued error matters to Restart, which tells QV-FRONTDOOR-001 from other
  // failures by its id.
  if (base::As<errors::Error>(err)) return err;
  return AsErr(Catalogued("QV-FRONTDOOR-004", err.Message()));
}

// Copies the error into an object of its own, so it can stay in problem_ or in an event after err
// is gone. Null means the failure isn't catalogued, and GetExposure and Drop then record nothing.
std::shared_ptr<const errors::Error> CatalogueOf(const base::Err& err) {
  const errors::Error* e = base::As<errors::Error>(err);
  return e ? std::make_shared<const errors::Error>(*e) : nullptr;
}

// A project id becomes a folder name directly below the state folder, and Remove deletes that
// folder with its content. Separators, the dot names, the provider's underscore names and the
// state file's name are therefore refused.
bool ValidID(const std::string& id) {
  return !id.empty() && id[0] != '_' && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id != "state.json";
}

// The slug becomes the hostname of a project's own node. "my-app-2" passes; "My.App" fails on its
// capitals and its dot.
bool ValidSlug(const std::string& s) {
  if (s.empty() || s.size() > 40) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Looks at the first six characters and ignores the rest, because Open cuts the id to six.
// "a1b2c3-old" passes, "A1B2C3" doesn't.
bool SixHex(std::string_view s) {
  if (s.size() < 6) return false;
  for (size_t i = 0; i < 6; i++)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

std::string Address(const std::string& domain, int port) {
  // 443 is the default port of https and is left out; any other port has to be in the address, as
  // in ":8443".
  return port == 443 ? "https://" + domain : "https://" + domain + ":" + std::to_string(port);
}

std::string QuotedList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) s += (i ? " " : "") + base::Quote(v[i]);
  return s + "]";
}

// Makes dir with its parents and sets it to 0700.
base::Status PrivateDir(const std::string& dir) {
  QV_TRY(base::MkdirAll(dir, 0700));
  // mkdir leaves the mode of a folder that already exists alone, so the mode is set separately.
  // Only dir itself is changed, not its parents.
  if (::chmod(dir.c_str(), 0700) != 0) return base::New("tailscale: " + dir + ": " + std::strerror(errno));
  return base::Ok();
}

// What is remembered of one project between runs. It fixes which node serves the project and on
// which port, so that its address stays the same.
struct Entry {
  std::string slug;
  // 0 means the project has its own node, which listens on 443. Any other value is a port the
  // project holds on the host node.
  int port = 0;
  // First label of the own node's domain; empty for a project on the host node.
  std::string device;
};

struct Persisted {
  std::string host_id;
  // Set once a new project's own node has asked for a sign-in. New projects then go straight to
  // the host node, until SetAuthKey clears it.
  bool shared = false;
  // Unset until the first exposure is stored, and written as null in that state; an empty map is
  // written as an empty object.
  std::optional<std::map<std::string, Entry>> projects;
  std::optional<WallTime> key_added;
  bool key_refused = false;
};

// Port, device, key_added and key_refused are left out while they hold their empty value, which
// Decode reads back as the same default. A project on the host node becomes
// {"slug":"shop","port":8443}, one with its own node has "device" instead of "port".
std::string Encode(const Persisted& st) {
  json j;
  j["host_id"] = st.host_id;
  j["shared"] = st.shared;
  if (!st.projects) {
    j["projects"] = nullptr;
  } else {
    json ps = json::object();
    for (const auto& [id, e] : *st.projects) {
      json pe;
      pe["slug"] = e.slug;
      if (e.port != 0) pe["port"] = e.port;
      if (!e.device.empty()) pe["device"] = e.device;
      ps[id] = std::move(pe);
    }
    j["projects"] = std::move(ps);
  }
  if (st.key_added) j["key_added"] = base::FormatRFC3339(*st.key_added);
  if (st.key_refused) j["key_refused"] = true;
  return j.dump();
}

// A field that is missing or of the wrong type keeps its default. Malformed JSON, a top level that
// isn't an object and a key_added that can't be parsed are errors, and they make Open fail.
base::Result<Persisted> Decode(const std::string& text) {
  Persisted st;
  try {
    json j = json::parse(text);
    if (!j.is_object()) return base::New("tailscale: state.json: not an object");
    if (j.contains("host_id") && j["host_id"].is_string()) st.host_id = j["host_id"].get<std::string>();
    if (j.contains("shared") && j["shared"].is_boolean()) st.shared = j["shared"].get<bool>();
    if (j.contains("projects") && j["projects"].is_object()) {
      st.projects.emplace();
      for (auto& [id, v] : j["projects"].items()) {
        // One odd entry is passed over without losing the other projects.
        if (!v.is_object()) continue;
        Entry e;
        if (v.contains("slug") && v["slug"].is_string()) e.slug = v["slug"].get<std::string>();
        if (v.contains("port") && v["port"].is_number_integer()) e.port = v["port"].get<int>();
        if (v.contains("device") && v["device"].is_string()) e.device = v["device"].get<std::string>();
        (*st.projects)[id] = std::move(e);
      }
    }
    if (j.contains("key_added") && j["key_added"].is_string()) {
      // This returns from Decode on a bad time; the catch below is for what the JSON library
      // throws.
      QV_ASSIGN(WallTime t, base::ParseRFC3339(j["key_added"].get<std::string>()));
      st.key_added = t;
    }
    if (j.contains("key_refused") && j["key_refused"].is_boolean()) st.key_refused = j["key_refused"].get<bool>();
  } catch (const std::exception& e) {
    return base::New(std::string("tailscale: state.json: ") + e.what());
  }
  return st;
}

// The provider's own tasks; finished threads are joined at the next start
// so that one short task per visitor does not pile up.
class Tasks {
 public:
  ~Tasks() { Wait(); }
  // The lock is held until the new thread is stored in *it. A task that ends at once must take the
  // same lock before it moves *it away, so it can't get there before the assignment.
  void Go(std::function<void()> f) {
    std::lock_guard lk(mu_);
    Reap();
    // A std::list is needed here: the running task keeps this iterator, and list iterators stay
    // valid while other tasks are added and erased.
    auto it = running_.emplace(running_.end());
    *it = std::thread([this, it, f = std::move(f)] {
      f();
      std::lock_guard lk2(mu_);
      // A thread can't join itself, so it hands its own handle to done_ for a later Go or Wait to
      // join.
      done_.push_back(std::move(*it));
      running_.erase(it);
      // Signalled with the lock still held, so Wait can't return, and the condition variable can't
      // be destroyed, before the call is through.
      cv_.notify_all();
    });
  }
  void Wait() {
    std::unique_lock lk(mu_);
    // A task that starts another adds it before leaving running_ itself, so the list isn't seen
    // empty between the two.
    cv_.wait(lk, [&] { return running_.empty(); });
    Reap();
  }

 private:
  // Called with mu_ held. A thread seen in done_ has already released mu_ and has nothing left but
  // to exit, so the join is short and can't deadlock.
  void Reap() {
    for (auto& t : done_)
      if (t.joinable()) t.join();
    done_.clear();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> running_;
  std::vector<std::thread> done_;
};

// One project's published address, shared by exp_, its accept task and its probing task. The
// fields from project to cancel are set before those tasks start and don't change afterwards, so
// they are read without a lock.
struct Exposure {
  std::string project, slug, addr;
  int port = 0;
  bool own = false;
  // Child of the provider's context. Ending it stops the probing and, through the listener's child
  // context, marks the listener as stopped on purpose.
  base::Context ctx;
  base::CancelFunc cancel;
  // Closed after the first successful probe; Expose waits for it.
  base::Done ready;
  // Under the provider's lock.
  bool online = false;
  // Result of the latest probe, empty after a success. ProbeDNSBlocked and ProbeNotInDNS answer
  // from it.
  base::Err probe_err;
  // Under mu.
  std::mutex mu;
  // Set only for a project with its own node. It stays null on the host node, so that closing one
  // exposure doesn't take down the node the others use.
  std::shared_ptr<Node> node;
  // Null while a restart is replacing the listener, and after Close.
  std::shared_ptr<FunnelListener> ln;
  // Ends the listener's context alone, which lets Restart swap the listener while the exposure
  // lives on.
  base::CancelFunc stop_ln;
  bool closed = false;
  // Healing, under the provider's lock.
  int fails = 0;
  // Set one check interval before the first failed check, and cleared by a good one.
  std::optional<WallTime> down_since;
  // healing runs from a restart to the next good check, which then sends "back". said_wait keeps
  // the "wait" notice from being repeated at each further round of failures.
  bool healing = false, said_wait = false;

  // Exposures on the host node share one key, so restarts are counted and spaced per node, not per
  // project.
  std::string NodeKey() const { return own ? project : kHost; }

  void Close() {
    // Cancelled before the listener is closed, so that Accept finds its context done and doesn't
    // log the closing as a failure.
    if (cancel) cancel();
    std::shared_ptr<FunnelListener> l;
    std::shared_ptr<Node> n;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      // The handles are taken out under the lock and closed after it is released, so a slow close
      // doesn't hold up others who need mu. The closed flag lets later calls return and tells
      // Relisten not to install a new listener.
      l = std::exchange(ln, nullptr);
      n = std::exchange(node, nullptr);
    }
    if (l) (void)l->Close();
    if (n) (void)n->Close();
  }
};

// Its tasks capture a plain this, so Close has to wait for them before the object may go.
class Provider final : public front::TailscaleProvider, public std::enable_shared_from_this<Provider> {
 public:
  explicit Provider(Config cfg) : cfg_(std::move(cfg)) {
    // Not tied to any caller's context: exposures have to outlive the Expose call that opened
    // them, and it is Close that ends them.
    auto r = base::Context::WithCancel(base::Context::Background());
    ctx_ = r.ctx;
    stop_ = r.cancel;
  }
  ~Provider() override { (void)Close(); }

  base::Status Open();

  std::optional<frontdoor::Conn> NextConn() override;
  void Setup(const base::Context& ctx, const std::function<void(const frontdoor::Event&)>& each) override;
  base::Result<std::string> Expose(const base::Context& ctx, const std::string& project,
                                   const std::vector<std::string>& hostnames) override;
  void Unexpose(const base::Context& ctx, const std::string& project) override;
  base::Result<front::Device> Remove(const base::Context& ctx, const std::string& project) override;
  frontdoor::Status Status(const std::string& project) override;
  std::pair<std::string, bool> ProbeDNSBlocked(const std::string& project) override;
  std::pair<std::string, bool> ProbeNotInDNS(const std::string& project) override;
  front::KeyInfo AuthKey() override;
  base::Status SetAuthKey(const std::string& key, WallTime now) override;
  front::KeyExpiry HostKeyExpiry(const base::Context& ctx) override;
  int FreeAddresses() override;
  base::Status Close() override;

 private:
  void Log(const std::string& s) const {
    if (cfg_.front.logf) cfg_.front.logf(s);
  }
  base::Status WriteState();  // under mu_
  void LoadKey();
  base::Result<std::shared_ptr<Node>> StartNode(const base::Context& ctx, const std::string& folder,
                                                const std::string& hostname, const std::string& key);
  base::Result<std::shared_ptr<Node>> HostNode(const base::Context& ctx);  // takes mu_
  base::Result<std::shared_ptr<Node>> HostNodeLocked(const base::Context& ctx);
  bool RekeyDue(const std::shared_ptr<Node>& n) const;  // under mu_
  base::Err NotReady();
  base::Result<std::shared_ptr<Exposure>> GetExposure(const base::Context& ctx, const std::string& project,
                                                      const std::string& slug);
  base::Result<std::shared_ptr<Exposure>> OpenExposure(const base::Context& ctx, const std::string& project,
                                                       const std::string& slug);
  base::Result<std::shared_ptr<Node>> OwnNode(const base::Context& ctx, const std::string& project,
                                              const std::string& slug, bool has_entry);
  std::optional<int> PickPort(const std::string& project) const;  // under mu_
  void Accept(const std::shared_ptr<Exposure>& e, std::shared_ptr<FunnelListener> ln, base::Context ln_ctx,
              std::string domain, frontdoor::GetCertificateFunc certs);
  void ProbeTask(const std::shared_ptr<Exposure>& e);
  // Healing of an online exposure (watch, judge a check, restart a node).
  void Watch(const std::shared_ptr<Exposure>& e);
  void Checked(const std::shared_ptr<Exposure>& e, const base::Status& result, int64_t gen);
  bool RetryDue(const std::shared_ptr<Exposure>& e);
  void Restart(const std::string& key, const std::string& cause);
  base::Result<std::shared_ptr<Node>> RestartHost(const base::Context& ctx, const std::string& hostname,
                                                  const std::vector<std::shared_ptr<Exposure>>& exps);
  base::Status Relisten(const std::shared_ptr<Exposure>& e, const std::shared_ptr<Node>& n);
  void Drop(const std::shared_ptr<Exposure>& e, const base::Err& err);
  void Notify(const std::vector<front::Heal>& notices);
  front::Heal Notice(const Exposure& e, const std::string& phase) const;
  WallTime Now() const { return cfg_.now ? cfg_.now() : std::chrono::system_clock::now(); }
  void FillHeal();
  bool SignOut(const base::Context& ctx, const std::string& slug, const std::shared_ptr<Node>& n);

  Config cfg_;
  base::Context ctx_;
  base::CancelFunc stop_;
  Tasks wg_;

  Handoffs conns_;

  // setup_mu_ lets one Setup run at a time. open_mu_ is held through a whole opening or restart,
  // so two calls can't open the same project twice and a restart doesn't overlap an opening.
  std::mutex setup_mu_, open_mu_;
  mutable std::mutex mu_;  // guards everything below
  Persisted st_;
  // Null until the host node is first started, and while a restart replaces it.
  std::shared_ptr<Node> host_;
  // Latest step of Setup; NotReady picks its error by it.
  std::string step_;
  // Set when Setup sees the host node running with HTTPS and Funnel on; nothing clears it
  // afterwards.
  bool ready_ = false;
  std::map<std::string, std::shared_ptr<Exposure>> exp_;
  // Last catalogued failure per project, shown by Status while the project has no exposure and
  // forgotten at the next GetExposure.
  std::map<std::string, std::shared_ptr<const errors::Error>> problem_;
  // Sign-in link per project, which Status adds to the problem.
  std::map<std::string, std::shared_ptr<const frontdoor::Event>> action_;
  // Own nodes that ask for a sign-in while their project already has an address. They are kept
  // running so the link can be used, and the next OwnNode takes them up again.
  std::map<std::string, std::shared_ptr<Node>> waiting_;
  std::string key_;
  // Counts the keys stored since the start; a key read from the file at the start belongs to count
  // 0.
  int64_t key_gen_ = 0;
  // The key_gen_ with which HostNodeLocked started the host node, or -1 if there was no key then.
  int64_t host_gen_ = -1;
  std::atomic<bool> key_kick_{false};
  std::shared_ptr<NodeEvents> watched_;  // the setup run's current watch, poked by a stored key
  // Time of the last restart by node key. The configured gap between restarts is measured from it.
  std::map<std::string, WallTime> healed_;
  // Restart counter by node key: raised once when a restart is decided and once when it ends. An
  // odd value therefore means a restart is under way.
  std::map<std::string, int64_t> gen_;
  // Node keys whose restart failed and is due again after the gap. Only the host node gets in
  // here, since a failed own node is dropped.
  std::set<std::string> retry_;
  bool closed_ = false;
};

base::Status Provider::WriteState() {
  // Written beside the real file and renamed over it, so a reader finds the old state or the new
  // one and a failed write leaves the old one in place.
  const std::string path = cfg_.front.dir + "/state.json", tmp = path + ".tmp";
  // O_TRUNC reuses a file left by an interrupted write; O_NOFOLLOW makes the open fail if the name
  // is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::New("tailscale: " + tmp + ": " + std::strerror(errno));
  const std::string data = Encode(st_);
  size_t off = 0;
  // write may take fewer bytes than asked or be interrupted by a signal, so it goes on from off
  // until everything is written.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so it is saved first for the message.
      int e = errno;
      ::close(fd);
      return base::New("tailscale: " + tmp + ": " + std::strerror(e));
    }
    off += size_t(n);
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::New("tailscale: " + path + ": " + std::strerror(errno));
  return base::Ok();
}

// A key that can't be used doesn't stop the provider: key_ stays empty and the reason is logged. A
// missing file is the ordinary case of no key and says nothing.
void Provider::LoadKey() {
  const std::string path = cfg_.front.dir + "/" + kKeyFile;
  struct stat s{};
  // lstat looks at the name itself, so a symbolic link fails the regular-file test below.
  if (::lstat(path.c_str(), &s) != 0) {
    if (errno != ENOENT) Log("tailscale: the Tailscale key file can't be read; ignored");
    return;
  }
  // 077 covers each right of group and others. Mode 0640 leaves 040 and is refused; 0400 and 0600
  // leave nothing.
  if (!S_ISREG(s.st_mode) || (s.st_mode & 077) != 0 || s.st_uid != ::geteuid()) {
    Log("tailscale: the Tailscale key file " + path + " must be a 0600 file of this user, is " +
        ModeLetters(s.st_mode) + "; ignored");
    return;
  }
  auto data = base::ReadFile(path, 4096);
  // The content isn't trimmed here, and ValidAuthKey takes no whitespace, so a key followed by a
  // newline is ignored.
  if (!data || !ValidAuthKey(*data)) {
    Log("tailscale: the Tailscale key file " + path + " holds no Tailscale key; ignored");
    return;
  }
  key_ = *data;
}

// Zero and negative settings count as unset. With the defaults a node is restarted after three
// failed checks a minute apart, and at most once in ten minutes.
void Provider::FillHeal() {
  front::HealConfig& h = cfg_.front.heal;
  if (h.every <= nanoseconds(0)) h.every = std::chrono::seconds(60);
  if (h.fails <= 0) h.fails = 3;
  if (h.gap <= nanoseconds(0)) h.gap = std::chrono::minutes(10);
  if (h.restart_wait <= nanoseconds(0)) h.restart_wait = std::chrono::minutes(2);
  if (!cfg_.heal_check) cfg_.heal_check = HandshakeCheck(cfg_.probe_net, std::chrono::seconds(15));
}

// Run by New before the provider is handed out, which is why st_ and key_ are filled here before
// mu_ is taken. Afterwards the state file exists and holds a valid host id.
base::Status Provider::Open() {
  FillHeal();
  const std::string& dir = cfg_.front.dir;
  struct stat s{};
  if (::lstat(dir.c_str(), &s) != 0) {
    if (errno != ENOENT) return base::New("tailscale: " + dir + ": " + std::strerror(errno));
    QV_TRY(PrivateDir(dir));
  } else if (!S_ISDIR(s.st_mode) || (s.st_mode & 077) != 0) {
    return base::New("tailscale: state dir " + dir + " must be a 0700 directory, is " + ModeLetters(s.st_mode));
  }
  auto text = base::ReadFile(dir + "/state.json", 16 << 20);
  // Only a missing file counts as a first start. One that exists but can't be read is an error,
  // because going on with an empty state would overwrite the stored ports and host id.
  if (text) {
    QV_ASSIGN(st_, Decode(*text));
  } else if (::access((dir + "/state.json").c_str(), F_OK) == 0 || errno != ENOENT) {
    return text.error();
  }
  LoadKey();
  // A configured id wins over the stored one, and a random one is the last resort. The id is part
  // of the host node's hostname, so it is written back at once for the next start to use the same
  // name.
  if (SixHex(cfg_.front.host_id)) {
    st_.host_id = cfg_.front.host_id.substr(0, 6);
  } else if (SixHex(st_.host_id)) {
    st_.host_id = st_.host_id.substr(0, 6);
  } else {
    // Three bytes give the six hex digits.
    QV_ASSIGN(std::string b, base::TryRandomBytes(3));
    st_.host_id = base::Hex(b);
  }
  std::lock_guard lk(mu_);
  return WriteState();
}

// The node returned is started but not necessarily signed in, so Setup, OwnNode and RestartHost
// watch its events before relying on it. A node that fails to start is closed here.
base::Result<std::shared_ptr<Node>> Provider::StartNode(const base::Context& ctx, const std::string& folder,
                                                        const std::string& hostname, const std::string& key) {
  const std::string dir = cfg_.front.dir + "/" + folder;
  QV_TRY(PrivateDir(dir));
  if (!cfg_.nodes) return base::New("tailscale: no node factory");
  NodeConfig nc{hostname, dir, cfg_.front.node_logf, key};
  QV_ASSIGN(std::shared_ptr<Node> n, cfg_.nodes->Make(nc));
  if (auto st = n->Start(ctx); !st) {
    (void)n->Close();
    return st.error();
  }
  return n;
}

// mu_ stays held while the node starts, so a second caller waits and gets the same node instead of
// starting another in the same folder. After a failure host_ stays null and the next call tries
// again.
base::Result<std::shared_ptr<Node>> Provider::HostNodeLocked(const base::Context& ctx) {
  if (closed_) return ErrClosed();
  if (host_) return host_;
  QV_ASSIGN(std::shared_ptr<Node> n, StartNode(ctx, kHost, "quorvane-" + st_.host_id, key_));
  host_ = n;
  host_gen_ = key_.empty() ? -1 : key_gen_;
  return n;
}

base::Result<std::shared_ptr<Node>> Provider::HostNode(const base::Context& ctx) {
  std::lock_guard lk(mu_);
  return HostNodeLocked(ctx);
}

// True when a key was stored after the host node started. A key loaded from the file gives 0 on
// both sides, so nothing is due; after SetAuthKey key_gen_ is 1 against 0, or against -1 for a
// node started without a key.
bool Provider::RekeyDue(const std::shared_ptr<Node>& n) const {
  return !key_.empty() && n == host_ && host_gen_ != key_gen_ && !closed_;
}

// Takes mu_, so it must not be called with mu_ held. QV-FRONTDOOR-002 stands for a feature still
// to be enabled; other cases, including a Setup that hasn't run, give QV-FRONTDOOR-001.
base::Err Provider::NotReady() {
  std::lock_guard lk(mu_);
  if (step_ == frontdoor::kStepEnablingHTTPS || step_ == frontdoor::kStepEnablingFunnel)
    return AsErr(Catalogued("QV-FRONTDOOR-002"));
  return AsErr(Catalogued("QV-FRONTDOOR-001"));
}

// ---- connections --------------------------------------------------------------

std::optional<frontdoor::Conn> Provider::NextConn() { return conns_.Next(); }

void Provider::Accept(const std::shared_ptr<Exposure>& e, std::shared_ptr<FunnelListener> ln, base::Context ln_ctx,
                      std::string domain, frontdoor::GetCertificateFunc certs) {
  for (;;) {
    auto a = ln->Accept();
    if (!a) {
      // Once the listener's context is done the error only reflects a deliberate stop, so it isn't
      // logged.
      if (!ln_ctx.Done()) Log("tailscale: " + e->slug + " listener stopped: " + a.error().Message());
      return;
    }
    frontdoor::Conn c;
    c.conn = a->conn;
    c.project = e->project;
    c.hostname = domain;
    c.visitor_ip = a->visitor;
    c.tls = std::string(frontdoor::kTLSHost);
    c.get_certificate = certs;
    // Each connection is offered from a task of its own, so one that waits to be taken doesn't
    // delay the next Accept.
    wg_.Go([this, c, ln_ctx] { conns_.Offer(c, ln_ctx); });
  }
}

// ---- setup --------------------------------------------------------------------

void Provider::Setup(const base::Context& ctx, const std::function<void(const frontdoor::Event&)>& each) {
  std::lock_guard run(setup_mu_);
  // The closing event. finish sends it at the end of the run, carrying either ready or the error.
  frontdoor::Event last;
  last.provider = "tailscale";
  // Node events can repeat, so each link is reported once and each feature queried once per run.
  std::set<std::string> sent, queried;
  auto fail = [&](const base::Err& err) {
    Log("tailscale: setup: " + err.Message());
    last.err = Catalogued("QV-FRONTDOOR-004", err.Message());
  };
  auto report = [&](const std::string& step, const std::string& url) {
    {
      std::lock_guard lk(mu_);
      // The step is recorded even when the link isn't sent again, because NotReady depends on it.
      step_ = step;
    }
    if (url.empty() || sent.count(url) || ctx.Done()) return;
    sent.insert(url);
    frontdoor::Event e;
    e.provider = "tailscale";
    e.step = step;
    e.url = url;
    each(e);
  };
  auto finish = [&] {
    // Nothing more is sent once the provider is closing.
    if (!ctx_.Done()) each(last);
  };

  auto host = HostNode(ctx);
  if (!host) {
    fail(host.error());
    return finish();
  }
  std::shared_ptr<Node> node = *host;
  auto w = base::Context::WithCancel(ctx);
  auto watch = node->Watch(w.ctx);
  if (!watch) {
    w.cancel();
    fail(watch.error());
    return finish();
  }
  std::shared_ptr<NodeEvents> events = *watch;
  {
    std::lock_guard lk(mu_);
    watched_ = events;
  }
  bool sign_in = false;
  // Replaces the host node by one started with the stored key. The old node is closed first
  // because both use the same folder, and host_ is cleared because HostNode would otherwise return
  // the old node. The new watch has to go into watched_, or a later key and Close would poke a
  // dead one.
  auto rekey = [&]() -> base::Status {
    w.cancel();
    {
      std::lock_guard lk(mu_);
      if (host_ == node) host_ = nullptr;
    }
    (void)node->Close();
    Log("tailscale: the host node signs in with the Tailscale key");
    QV_ASSIGN(node, HostNode(ctx));
    sign_in = false;
    w = base::Context::WithCancel(ctx);
    QV_ASSIGN(events, node->Watch(w.ctx));
    std::lock_guard lk(mu_);
    watched_ = events;
    return base::Ok();
  };
  auto rekey_due = [&] {
    std::lock_guard lk(mu_);
    return RekeyDue(node);
  };
  for (;;) {
    NodeEvent ev;
    auto got = events->Pop(ctx, ev, &key_kick_);
    base::Err err;
    if (got == NodeEvents::Got::kKicked) {
      key_kick_ = false;
      // A stored key only replaces a node that is stuck at its sign-in; a running one is left
      // alone. If the node gets to a sign-in later, the same test on its next event catches it.
      if (sign_in && rekey_due())
        if (auto st = rekey(); !st) {
          fail(st.error());
          break;
        }
      continue;
    }
    if (got == NodeEvents::Got::kEnded || got == NodeEvents::Got::kCtxDone) {
      last.err = CatalogueOf(NotReady());
      break;
    }
    // Remembered across turns of the loop, since a kick brings no event with it.
    sign_in = !ev.err && ev.state != "running" && !ev.login_url.empty();
    if (ev.err) {
      err = ev.err;
    } else if (sign_in && rekey_due()) {
      if (auto st = rekey(); !st) err = st.error();
    } else if (ev.state != "running") {
      if (!ev.login_url.empty()) report(std::string(frontdoor::kStepSigningIn), ev.login_url);
    } else if (ev.https && ev.funnel) {
      std::lock_guard lk(mu_);
      ready_ = true;
      last.ready = true;
      break;
    } else {
      // HTTPS comes before Funnel. A query that isn't complete yields a link for the user, and the
      // loop then waits for an event that shows the feature on.
      const std::string feature = ev.https ? "funnel" : "serve";
      if (!queried.count(feature)) {
        queried.insert(feature);
        auto r = node->QueryFeature(ctx, feature);
        if (!r)
          err = r.error();
        else if (!r->complete)
          report(std::string(ev.https ? frontdoor::kStepEnablingFunnel : frontdoor::kStepEnablingHTTPS), r->url);
      }
    }
    if (err) {
      // An error that comes from the caller giving up is reported as not ready yet, not as a
      // failure.
      if (ctx.Done())
        last.err = CatalogueOf(NotReady());
      else
        fail(err);
      break;
    }
  }
  w.cancel();
  {
    std::lock_guard lk(mu_);
    if (watched_ == events) watched_ = nullptr;
  }
  finish();
}

// ---- exposure -----------------------------------------------------------------

base::Result<std::string> Provider::Expose(const base::Context& ctx, const std::string& project,
                                           const std::vector<std::string>& hostnames) {
  if (hostnames.size() != 1 || !ValidSlug(hostnames[0]))
    return base::New("tailscale: want one hostname that is a project slug, got " + QuotedList(hostnames));
  if (!ValidID(project)) return base::New("tailscale: bad project id " + base::Quote(project));
  QV_ASSIGN(std::shared_ptr<Exposure> e, GetExposure(ctx, project, hostnames[0]));
  // The exposure outlives this call: a caller that gives up leaves it
  // probing for the next one.
  while (!e->ready.WaitFor(std::chrono::milliseconds(20))) {
    if (ctx.Done()) return ctx.Error();
    if (e->ctx.Done()) return ErrClosed();
  }
  return e->addr;
}

// A second call for the same project waits on open_mu_ and then finds the first one's exposure in
// exp_. The old problem and link are dropped first, so Status doesn't show them during a new
// attempt.
base::Result<std::shared_ptr<Exposure>> Provider::GetExposure(const base::Context& ctx, const std::string& project,
                                                              const std::string& slug) {
  std::lock_guard open(open_mu_);
  bool ready;
  {
    std::lock_guard lk(mu_);
    problem_.erase(project);
    action_.erase(project);
    // An open exposure is returned as it is, whatever slug is asked for.
    if (auto it = exp_.find(project); it != exp_.end()) return it->second;
    ready = ready_;
  }
  if (!ready) return NotReady();
  auto e = OpenExposure(ctx, project, slug);
  if (!e) {
    // Uncatalogued errors, such as a cancelled call, go back to the caller but leave no lasting
    // problem in Status.
    if (auto c = CatalogueOf(e.error())) {
      std::lock_guard lk(mu_);
      problem_[project] = c;
    }
    return e.error();
  }
  return e;
}

// Has three outcomes: a running node with HTTPS and Funnel, an error, or a null pointer without an
// error, which tells OpenExposure to use the host node. has_entry says that the project already
// has an address to keep.
base::Result<std::shared_ptr<Node>> Provider::OwnNode(const base::Context& ctx, const std::string& project,
                                                      const std::string& slug, bool has_entry) {
  std::shared_ptr<Node> n;
  std::string key;
  int64_t gen;
  {
    std::lock_guard lk(mu_);
    if (auto it = waiting_.find(project); it != waiting_.end()) {
      // Reusing the waiting node lets a sign-in made through its link count.
      n = it->second;
      waiting_.erase(it);
    }
    key = key_;
    // Noted so that a key stored while this call waits isn't blamed below for a sign-in it had no
    // part in.
    gen = key_gen_;
  }
  if (!n) {
    auto made = StartNode(ctx, project, slug, key);
    if (!made) return AsFD(made.error());
    n = *made;
  }
  auto w = base::Context::WithCancel(ctx);
  // Ends the watch on every way out of the method.
  struct Stop {
    base::CancelFunc f;
    ~Stop() { f(); }
  } stop{w.cancel};
  auto events = n->Watch(w.ctx);
  if (!events) {
    (void)n->Close();
    return AsFD(events.error());
  }
  for (;;) {
    NodeEvent ev;
    if ((*events)->Pop(w.ctx, ev) != NodeEvents::Got::kItem) {
      (void)n->Close();
      return ctx.Done() ? ctx.Error() : AsFD(base::New("tailscale: the node's watch ended"));
    }
    if (ev.err) {
      (void)n->Close();
      return AsFD(ev.err);
    }
    if (ev.state == "running" && ev.https && ev.funnel) return n;
    // Running without the features, or not yet running and without a link, is an intermediate
    // state; the loop goes on until a later event or the end of ctx.
    if (ev.state == "running" || ev.login_url.empty()) continue;
    // Moving to the host node would change a known address. The node is therefore kept in
    // waiting_, and the link goes to Status together with QV-FRONTDOOR-001.
    if (has_entry) {
      Log("tailscale: node " + slug + " needs sign-in again; its address is kept");
      std::lock_guard lk(mu_);
      if (closed_) {
        (void)n->Close();
        return ErrClosed();
      }
      waiting_[project] = n;
      auto a = std::make_shared<frontdoor::Event>();
      a->provider = "tailscale";
      a->step = std::string(frontdoor::kStepSigningIn);
      a->url = ev.login_url;
      action_[project] = a;
      return AsErr(Catalogued("QV-FRONTDOOR-001"));
    }
    // A new project has no address to lose: its node and folder are discarded and the host node
    // takes over.
    break;
  }
  (void)n->Close();
  (void)base::RemoveTree(cfg_.front.dir + "/" + project);
  std::lock_guard lk(mu_);
  // The key changed during the wait, so neither it nor shared is marked, and the next new project
  // tries its own node with the new key.
  if (key_gen_ != gen) {
    Log("tailscale: node " + slug + " needs its own sign-in; serving it from the host node");
    return std::shared_ptr<Node>();
  }
  if (!key_.empty()) {
    Log("tailscale: node " + slug +
        " asked to sign in although it has the Tailscale key: the key is marked refused; serving from the host node");
    st_.key_refused = true;
  } else {
    Log("tailscale: node " + slug + " needs its own sign-in; serving from the host node");
  }
  st_.shared = true;
  QV_TRY(WriteState());
  return std::shared_ptr<Node>();
}

// A project keeps its stored port. Otherwise it gets the first port no other entry holds, and
// entries count even while their project isn't exposed: with 443 and 10000 held the answer is
// 8443. With all three held there is none, and the caller reports QV-FRONTDOOR-003.
std::optional<int> Provider::PickPort(const std::string& project) const {
  if (st_.projects) {
    if (auto it = st_.projects->find(project); it != st_.projects->end() && it->second.port != 0)
      return it->second.port;
  }
  for (int p : kFunnelPorts) {
    bool held = false;
    if (st_.projects)
      for (const auto& [id, e] : *st_.projects)
        if (id != project && e.port == p) held = true;
    if (!held) return p;
  }
  return std::nullopt;
}

base::Result<std::shared_ptr<Exposure>> Provider::OpenExposure(const base::Context& ctx, const std::string& project,
                                                               const std::string& slug) {
  bool try_own, has_entry;
  {
    std::lock_guard lk(mu_);
    const Entry* entry = nullptr;
    if (st_.projects)
      if (auto it = st_.projects->find(project); it != st_.projects->end()) entry = &it->second;
    has_entry = entry != nullptr;
    // A stored entry decides by its port, so a project stays on the kind of node it had. Only a
    // new project goes by shared.
    try_own = entry ? entry->port == 0 : !st_.shared;
  }
  std::shared_ptr<Node> own;
  if (try_own) {
    QV_ASSIGN(own, OwnNode(ctx, project, slug, has_entry));
  }
  int port = 443;
  std::shared_ptr<Node> serving = own;
  if (!own) {
    std::optional<int> p;
    {
      std::lock_guard lk(mu_);
      p = PickPort(project);
    }
    if (!p) return AsErr(Catalogued("QV-FRONTDOOR-003"));
    port = *p;
    auto h = HostNode(ctx);
    if (!h) return AsFD(h.error());
    serving = *h;
  }
  auto domain = serving->CertDomain(ctx);
  if (!domain) {
    // Until the exposure exists nothing else would close an own node, so each failure path does.
    // The host node is left running for the others.
    if (own) (void)own->Close();
    return AsFD(domain.error());
  }
  auto ln = serving->ListenFunnel(port);
  if (!ln) {
    if (own) (void)own->Close();
    return AsFD(ln.error());
  }
  Log("tailscale: " + slug + " listening on port " + std::to_string(port) + " for Funnel visitors and tailnet devices");
  auto e = std::make_shared<Exposure>();
  e->project = project;
  e->slug = slug;
  e->port = port;
  e->own = own != nullptr;
  e->addr = Address(*domain, port);
  // Derived from ctx_, not from the caller's ctx, so the exposure survives a caller that gives up.
  auto ec = base::Context::WithCancel(ctx_);
  e->ctx = ec.ctx;
  e->cancel = ec.cancel;
  auto lc = base::Context::WithCancel(e->ctx);
  e->node = own;
  e->ln = *ln;
  e->stop_ln = lc.cancel;

  std::lock_guard lk(mu_);
  // Checked under the same lock as the insert into exp_. Close empties exp_ once, so an exposure
  // added after that would have nobody to close it.
  if (closed_) {
    e->Close();
    return ErrClosed();
  }
  if (!st_.projects) st_.projects.emplace();
  // The device is the domain up to its first dot, "shop" for "shop.b.c"; without a dot it is the
  // whole domain.
  Entry entry{slug, own ? 0 : port, own ? domain->substr(0, domain->find('.')) : ""};
  (*st_.projects)[project] = entry;
  // Stored before the exposure is entered in exp_, so a failed write leaves no exposure whose port
  // isn't on record.
  if (auto st = WriteState(); !st) {
    e->Close();
    return st.error();
  }
  exp_[project] = e;
  std::shared_ptr<Node> certs_node = serving;
  // The copied pointer keeps the node object alive for as long as a connection may still ask for a
  // certificate.
  frontdoor::GetCertificateFunc certs = [certs_node](const frontdoor::ClientHello& h) {
    return certs_node->GetCertificate(h);
  };
  // Both tasks start while mu_ is held. Close needs mu_ to set closed_, so its wait for the tasks
  // can't begin before they are counted.
  wg_.Go([this, e, l = *ln, lctx = lc.ctx, d = *domain, certs] { Accept(e, l, lctx, d, certs); });
  wg_.Go([this, e] { ProbeTask(e); });
  return e;
}

void Provider::ProbeTask(const std::shared_ptr<Exposure>& e) {
  front::ProbeFunc check = cfg_.front.probe;
  if (!check) {
    // Its memory of which addresses answered lasts as long as this task.
    auto path = std::make_shared<PathProbe>(cfg_.probe_net);
    check = [path](const base::Context& ctx, const std::string& address) { return path->Round(ctx, address); };
  }
  // Doubles after each failure up to the cap: 250 ms, 500 ms, 1 s and so on to 16 s, then 30 s.
  nanoseconds wait = std::chrono::milliseconds(250);
  for (;;) {
    auto st = check(e->ctx, e->addr);
    {
      std::lock_guard lk(mu_);
      e->probe_err = st ? base::Err() : st.error();
      // Never set back to false, so Status goes on showing the address during a restart; an
      // exposure that is lost leaves exp_ instead.
      if (st) e->online = true;
    }
    if (st) {
      // Called before ready is closed, so the callback has returned by the time Expose delivers
      // the address.
      if (cfg_.front.on_online) cfg_.front.on_online(e->project, e->addr);
      e->ready.Close();
      // The same task goes on as the watcher, so checks for healing begin only after the address
      // has once been reached.
      return Watch(e);
    }
    // An unconfirmed answer is asked again after a short fixed pause instead of the grown one.
    const bool unconfirmed = base::Is(st.error(), ErrUnconfirmed());
    if (e->ctx.WaitFor(unconfirmed ? nanoseconds(std::chrono::milliseconds(250)) : wait)) return;
    wait = std::min<nanoseconds>(wait * 2, std::chrono::seconds(30));
  }
}

// ---- healing ------------------------------------------------------------------------

front::Heal Provider::Notice(const Exposure& e, const std::string& phase) const {
  front::Heal h;
  h.project = e.project;
  h.address = e.addr;
  h.phase = phase;
  return h;
}

// Callers gather notices under mu_ and send them after releasing it, so a callback can call
// methods such as Status that take mu_.
void Provider::Notify(const std::vector<front::Heal>& notices) {
  if (!cfg_.front.on_heal) return;
  for (const front::Heal& h : notices) cfg_.front.on_heal(h);
}

void Provider::Watch(const std::shared_ptr<Exposure>& e) {
  const nanoseconds every = cfg_.front.heal.every;
  while (!e->ctx.WaitFor(every)) {
    int64_t gen;
    {
      std::lock_guard lk(mu_);
      // Read before the check starts. Checked compares it with the current count and so recognises
      // a result that overlapped a restart.
      gen = gen_[e->NodeKey()];
    }
    auto st = cfg_.heal_check(e->ctx, e->addr);
    if (e->ctx.Done()) return;
    Checked(e, st, gen);
  }
}

// Repeats a failed restart once the gap has passed, without waiting for new failed checks. Several
// exposures may get here for one node; the first erases the entry under the lock, so just one of
// them restarts it. True tells Checked to discard its result, which dates from before the restart.
bool Provider::RetryDue(const std::shared_ptr<Exposure>& e) {
  const std::string key = e->NodeKey();
  {
    std::lock_guard lk(mu_);
    auto it = exp_.find(e->project);
    if (closed_ || it == exp_.end() || it->second != e || !retry_.count(key) || gen_[key] % 2 != 0 ||
        Now() - healed_[key] < cfg_.front.heal.gap)
      return false;
    retry_.erase(key);
    healed_[key] = Now();
    gen_[key]++;
  }
  Restart(key, "");
  return true;
}

void Provider::Checked(const std::shared_ptr<Exposure>& e, const base::Status& result, int64_t gen) {
  if (RetryDue(e)) return;
  // Only a missing answer counts against the node. Any other error says nothing about it, so it
  // neither adds to the count nor resets it.
  if (!result && !base::Is(result.error(), ErrNoAnswer())) return;
  const front::HealConfig& hc = cfg_.front.heal;
  const WallTime now = Now();
  const std::string key = e->NodeKey();
  std::vector<front::Heal> notices;
  bool restart = false;
  {
    std::lock_guard lk(mu_);
    auto it = exp_.find(e->project);
    if (closed_ || it == exp_.end() || it->second != e) return;
    // An odd count means the check began during a restart, a different one that a restart has
    // begun or ended since. Either way the result describes the old node.
    if (gen % 2 != 0 || gen_[key] != gen) return;
    if (!result) {
      // The outage may have begun just after the previous check. With checks each minute and
      // failures at 12:03, 12:04 and 12:05, it counts from 12:02, so the restart notice says three
      // minutes.
      if (!e->down_since) e->down_since = now - std::chrono::duration_cast<WallTime::duration>(hc.every);
      if (++e->fails < hc.fails) return;
      e->fails = 0;
      // The node was restarted too recently. With a gap of ten minutes and a restart four minutes
      // ago, the notice gives six minutes. As fails is back at 0, a full round of failures is
      // needed before this is looked at again.
      if (auto h = healed_.find(key); h != healed_.end() && now - h->second < hc.gap) {
        if (!e->said_wait) {
          e->said_wait = true;
          front::Heal n = Notice(*e, "wait");
          n.retry = std::chrono::duration_cast<nanoseconds>(h->second + hc.gap - now);
          notices.push_back(n);
        }
      } else {
        healed_[key] = now;
        // The count turns odd before the lock is released, so results of other exposures on the
        // same node are ignored from here on and can't start a second restart.
        gen_[key]++;
        restart = true;
        // A restart interrupts each exposure on the node, so all of them are told. Those without a
        // failure of their own get "restart_shared".
        for (auto& [id, x] : exp_) {
          if (x->NodeKey() != key) continue;
          front::Heal n = Notice(*x, "restart");
          if (x == e) {
            n.fails = hc.fails;
            n.down = std::chrono::duration_cast<nanoseconds>(now - *x->down_since);
          } else if (x->fails > 0) {
            n.fails = x->fails;
            n.down = x->down_since ? std::chrono::duration_cast<nanoseconds>(now - *x->down_since) : nanoseconds(0);
          } else {
            n.phase = "restart_shared";
          }
          notices.push_back(n);
          x->fails = 0;
          x->healing = true;
          x->said_wait = false;
        }
      }
    } else {
      // Sent only after a restart; an address that recovers by itself returns to normal silently.
      if (e->healing) {
        front::Heal n = Notice(*e, "back");
        n.down = e->down_since ? std::chrono::duration_cast<nanoseconds>(now - *e->down_since) : nanoseconds(0);
        notices.push_back(n);
      }
      e->fails = 0;
      e->down_since.reset();
      e->healing = e->said_wait = false;
    }
  }
  // The notices go out before the restart, which may take as long as restart_wait.
  Notify(notices);
  if (restart) Restart(key, e->slug);
}

// Gives up an exposure whose node or listener couldn't be brought back. If it has meanwhile been
// removed or replaced in exp_, it is only closed: the new one stays and no "failed" notice is
// sent.
void Provider::Drop(const std::shared_ptr<Exposure>& e, const base::Err& err) {
  bool mine = false;
  {
    std::lock_guard lk(mu_);
    auto it = exp_.find(e->project);
    if (it != exp_.end() && it->second == e) {
      exp_.erase(it);
      if (auto c = CatalogueOf(err)) problem_[e->project] = c;
      mine = true;
    }
  }
  e->Close();
  if (mine) Notify({Notice(*e, "failed")});
}

// Gives an exposure a new listener on the restarted node. Ok is also the answer when the exposure
// has gone in the meantime, since there is nothing left to report.
base::Status Provider::Relisten(const std::shared_ptr<Exposure>& e, const std::shared_ptr<Node>& n) {
  auto domain = n->CertDomain(ctx_);
  // Starts as an error so that it counts as failed if the domain lookup fails and no listener is
  // tried.
  base::Result<std::shared_ptr<FunnelListener>> ln = base::New("");
  if (domain) ln = n->ListenFunnel(e->port);
  bool keep;
  {
    std::lock_guard lk(mu_);
    auto it = exp_.find(e->project);
    keep = !closed_ && it != exp_.end() && it->second == e && !e->ctx.Done();
  }
  if (!keep) {
    if (domain && ln) (void)(*ln)->Close();
    // An own node belongs to this exposure alone and goes with it; the host node stays for the
    // others.
    if (e->own) (void)n->Close();
    return base::Ok();
  }
  if (!domain || !ln) {
    if (e->own) (void)n->Close();
    return domain ? ln.error() : domain.error();
  }
  auto lc = base::Context::WithCancel(e->ctx);
  bool closed;
  {
    // Either the exposure's close finds the new listener, or this finds
    // the exposure closed: a listener nobody closes would keep its accept
    // task, and the provider's close, waiting.
    std::lock_guard lk(e->mu);
    closed = e->closed;
    if (!closed) {
      e->ln = *ln;
      e->stop_ln = lc.cancel;
      if (e->own) e->node = n;
    }
  }
  if (closed) {
    (void)(*ln)->Close();
    if (e->own) (void)n->Close();
    return base::Ok();
  }
  // Bound to the new node, as the certificate function of the old listener refers to the closed
  // one.
  frontdoor::GetCertificateFunc certs = [n](const frontdoor::ClientHello& h) { return n->GetCertificate(h); };
  wg_.Go([this, e, l = *ln, lctx = lc.ctx, d = *domain, certs] { Accept(e, l, lctx, d, certs); });
  return base::Ok();
}

// Unlike HostNodeLocked this starts the node without holding mu_, so Status and the like still
// answer during a wait that can last until ctx ends.
base::Result<std::shared_ptr<Node>> Provider::RestartHost(const base::Context& ctx, const std::string& hostname,
                                                          const std::vector<std::shared_ptr<Exposure>>& exps) {
  std::string key;
  {
    std::lock_guard lk(mu_);
    key = key_;
  }
  auto made = StartNode(ctx, kHost, hostname, key);
  if (!made) return AsFD(made.error());
  std::shared_ptr<Node> n = *made;
  // Up with HTTPS and Funnel, or a sign-in link.
  std::string url;
  // Kept until after the loop, so that the watch is cancelled and closed_ is checked first.
  base::Err failed;
  {
    auto w = base::Context::WithCancel(ctx);
    auto events = n->Watch(w.ctx);
    if (!events) {
      failed = events.error();
    } else {
      for (;;) {
        NodeEvent ev;
        if ((*events)->Pop(w.ctx, ev) != NodeEvents::Got::kItem) {
          failed = ctx.Done() ? ctx.Error() : base::New("tailscale: the node's watch ended");
          break;
        }
        if (ev.err) {
          failed = ev.err;
          break;
        }
        if (ev.state == "running" && ev.https && ev.funnel) break;
        if (ev.state != "running" && !ev.login_url.empty()) {
          url = ev.login_url;
          break;
        }
      }
    }
    w.cancel();
  }
  std::lock_guard lk(mu_);
  if (closed_) {
    (void)n->Close();
    return ErrClosed();
  }
  if (!url.empty()) {
    // The node is kept although the call fails, because the sign-in link belongs to it. Restart
    // then drops the exposures, and their projects show the link through action_.
    host_ = n;
    for (const auto& e : exps) {
      auto a = std::make_shared<frontdoor::Event>();
      a->provider = "tailscale";
      a->step = std::string(frontdoor::kStepSigningIn);
      a->url = url;
      action_[e->project] = a;
    }
    return AsErr(Catalogued("QV-FRONTDOOR-001"));
  }
  if (failed) {
    (void)n->Close();
    return AsFD(failed);
  }
  host_ = n;
  return n;
}

// Replaces the node under key and gives its exposures new listeners. The caller has already raised
// gen_ to an odd value. cause is the slug whose checks failed, or empty for a repeated attempt.
void Provider::Restart(const std::string& key, const std::string& cause) {
  std::lock_guard open(open_mu_);
  // Makes gen_ even again on every return. Without it, results for this node would be ignored for
  // good. Declared after open, it runs before open_mu_ is released.
  struct End {
    Provider* p;
    std::string key;
    ~End() {
      std::lock_guard lk(p->mu_);
      p->gen_[key]++;
    }
  } end{this, key};
  std::vector<std::shared_ptr<Exposure>> exps;
  std::shared_ptr<Node> old_host;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    for (auto& [id, x] : exp_)
      if (x->NodeKey() == key) exps.push_back(x);
    if (key == kHost) old_host = std::exchange(host_, nullptr);
    if (exps.empty()) {
      // With no exposure left on it the host node has nothing to heal and goes back as it was.
      if (key == kHost) host_ = old_host;
      return;
    }
  }
  std::vector<std::string> slugs, others;
  for (auto& x : exps) {
    slugs.push_back(x->slug);
    if (x->slug != cause) others.push_back(x->slug);
  }
  std::sort(others.begin(), others.end());
  std::string what = key == kHost ? "the host node" : "its node";
  // The log names the projects that are interrupted as well, as in "the host node (it also serves:
  // blog, shop)".
  if (key == kHost && !others.empty()) {
    what += " (it also serves: ";
    for (size_t i = 0; i < others.size(); i++) what += (i ? ", " : "") + others[i];
    what += ")";
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i ? ", " : "") + v[i];
    return s;
  };
  Log("tailscale: " + (cause.empty() ? std::string("the last restart failed") : cause + " not reachable from the internet") +
      ": restarting " + what);
  std::shared_ptr<Node> old_own;
  for (auto& x : exps) {
    std::shared_ptr<FunnelListener> l;
    base::CancelFunc stop;
    {
      std::lock_guard lk(x->mu);
      l = std::exchange(x->ln, nullptr);
      stop = x->stop_ln;
      if (x->own) old_own = std::exchange(x->node, nullptr);
    }
    // The context ends before the listener closes, so the accept task stops without logging an
    // error.
    if (stop) stop();
    if (l) (void)l->Close();
  }
  // The old node is closed before the new one starts, since both use the same folder.
  if (old_own) (void)old_own->Close();
  if (old_host) (void)old_host->Close();
  auto rc = base::Context::WithTimeout(ctx_, cfg_.front.heal.restart_wait);
  base::Result<std::shared_ptr<Node>> n = base::New("");
  if (key == kHost) {
    n = RestartHost(rc.ctx, "quorvane-" + st_.host_id, exps);
  } else {
    // Passing true for has_entry makes a sign-in request keep the node and its folder instead of
    // moving the project to another address.
    n = OwnNode(rc.ctx, exps[0]->project, exps[0]->slug, true);
    if (n && !*n) n = AsErr(Catalogued("QV-FRONTDOOR-004", "the node asked for a sign-in of its own"));
  }
  if (!n) {
    base::Err err = AsFD(n.error());
    const errors::Error* c = base::As<errors::Error>(err);
    const std::string id = c ? c->id : "";
    Log("tailscale: " + join(slugs) + ": node restart failed: " + id);
    // A host node that failed for a reason other than sign-in keeps its exposures, and RetryDue
    // tries again after the gap. A needed sign-in or a failed own node drops them, and their
    // projects show the error.
    if (key == kHost && id != errors::Id("QV-FRONTDOOR-001")) {
      std::vector<front::Heal> notices;
      {
        std::lock_guard lk(mu_);
        if (!closed_) {
          retry_.insert(key);
          const nanoseconds retry =
              std::chrono::duration_cast<nanoseconds>(healed_[key] + cfg_.front.heal.gap - Now());
          for (auto& x : exps) {
            auto it = exp_.find(x->project);
            if (it == exp_.end() || it->second != x) continue;
            // The wait is announced here, so Checked doesn't announce it again.
            x->said_wait = true;
            front::Heal h = Notice(*x, "wait");
            h.retry = retry;
            notices.push_back(h);
          }
        }
      }
      Notify(notices);
    } else {
      for (auto& x : exps) Drop(x, err);
    }
    rc.cancel();
    return;
  }
  // One exposure that can't listen is dropped by itself; the others on the node go on.
  for (auto& x : exps)
    if (auto st = Relisten(x, *n); !st) Drop(x, AsErr(Catalogued("QV-FRONTDOOR-004", st.error().Message())));
  Log("tailscale: " + join(slugs) + " listening again after the restart");
  rc.cancel();
}

// Takes the project offline but leaves its stored entry and folder, so the next Expose gets the
// same node or port. The closing happens after mu_ is released.
void Provider::Unexpose(const base::Context&, const std::string& project) {
  std::shared_ptr<Exposure> e;
  std::shared_ptr<Node> w;
  {
    std::lock_guard lk(mu_);
    if (auto it = exp_.find(project); it != exp_.end()) {
      e = it->second;
      exp_.erase(it);
    }
    if (auto it = waiting_.find(project); it != waiting_.end()) {
      w = it->second;
      waiting_.erase(it);
    }
    action_.erase(project);
  }
  if (e) e->Close();
  if (w) (void)w->Close();
}

int Provider::FreeAddresses() {
  std::lock_guard lk(mu_);
  // While new projects get nodes of their own the three ports set no limit, which -1 stands for.
  // Otherwise two entries with a port leave one address free.
  if (!st_.shared) return -1;
  int held = 0;
  if (st_.projects)
    for (const auto& [id, e] : *st_.projects)
      if (e.port != 0) held++;
  return std::max(0, int(std::size(kFunnelPorts)) - held);
}

frontdoor::Status Provider::Status(const std::string& project) {
  std::lock_guard lk(mu_);
  frontdoor::Status s;
  // An exposure outranks a recorded problem, and a project with neither is offline.
  if (auto it = exp_.find(project); it != exp_.end()) {
    if (it->second->online) {
      s.state = std::string(frontdoor::kStateOnline);
      s.address = it->second->addr;
    } else {
      s.state = std::string(frontdoor::kStateGoingOnline);
    }
    return s;
  }
  if (auto it = problem_.find(project); it != problem_.end()) {
    s.state = std::string(frontdoor::kStateError);
    s.err = it->second;
    if (auto a = action_.find(project); a != action_.end()) s.action = a->second;
    return s;
  }
  s.state = std::string(frontdoor::kStateOffline);
  return s;
}

// Never on the network: the answer is the last probe's failure.
std::pair<std::string, bool> Provider::ProbeDNSBlocked(const std::string& project) {
  std::lock_guard lk(mu_);
  auto it = exp_.find(project);
  // False as well once the address has been online, or when the last probe failed for another
  // reason.
  if (it == exp_.end() || it->second->online || !base::Is(it->second->probe_err, ErrNoPublicDNS())) return {"", false};
  return {it->second->addr, true};
}
std::pair<std::string, bool> Provider::ProbeNotInDNS(const std::string& project) {
  std::lock_guard lk(mu_);
  auto it = exp_.find(project);
  if (it == exp_.end() || it->second->online || !base::Is(it->second->probe_err, ErrNotInPublicDNS()))
    return {"", false};
  return {it->second->addr, true};
}

// ---- removal and closing --------------------------------------------------------

bool Provider::SignOut(const base::Context& ctx, const std::string& slug, const std::shared_ptr<Node>& n) {
  auto t = base::Context::WithTimeout(ctx, std::chrono::seconds(30));
  auto st = n->Logout(t.ctx);
  t.cancel();
  if (!st) {
    Log("tailscale: " + slug + "'s device stays in the tailnet: logout failed (" + st.error().Message() +
        "); remove it in the admin console");
    return false;
  }
  Log("tailscale: " + slug + "'s device is signed out (Tailscale lists it until it is removed on the Machines page)");
  return true;
}

// Unlike Unexpose this also signs the device out and deletes the entry and the folder. The
// sign-out comes before the node is closed because it needs a running node.
base::Result<front::Device> Provider::Remove(const base::Context& ctx, const std::string& project) {
  if (!ValidID(project)) return base::New("tailscale: bad project id " + base::Quote(project));
  std::shared_ptr<Exposure> e;
  std::shared_ptr<Node> waiting;
  Entry entry;
  {
    std::lock_guard lk(mu_);
    if (auto it = exp_.find(project); it != exp_.end()) {
      e = it->second;
      exp_.erase(it);
    }
    if (auto it = waiting_.find(project); it != waiting_.end()) {
      waiting = it->second;
      waiting_.erase(it);
    }
    action_.erase(project);
    if (st_.projects)
      if (auto it = st_.projects->find(project); it != st_.projects->end()) entry = it->second;
  }
  // Without a stored entry the project id stands in for the slug.
  const std::string slug = entry.slug.empty() ? project : entry.slug;
  front::Device dev{entry.device.empty() ? slug : entry.device, slug, false};
  std::shared_ptr<Node> out = waiting;
  if (e && e->own) {
    // Restart takes the node out and Relisten puts one in under this lock.
    std::lock_guard lk(e->mu);
    if (e->node) out = e->node;
  }
  const std::string folder = cfg_.front.dir + "/" + project;
  struct stat s{};
  const bool has_folder = ::lstat(folder.c_str(), &s) == 0;
  if (out) {
    dev.signed_out = SignOut(ctx, slug, out);
  } else if (!has_folder) {
    dev = front::Device{};
  } else {
    // The project isn't running, so its node is started just to be signed out, and without a key
    // because no new sign-in is wanted.
    auto n = StartNode(ctx, project, slug, "");
    if (!n) {
      Log("tailscale: " + slug + "'s device stays in the tailnet: its node didn't start (" + n.error().Message() + ")");
    } else {
      dev.signed_out = SignOut(ctx, slug, *n);
      (void)(*n)->Close();
    }
  }
  if (e) e->Close();
  if (waiting) (void)waiting->Close();
  // Errors are collected so that a failed state write doesn't keep the folder from being deleted.
  std::vector<base::Err> errs;
  {
    std::lock_guard lk(mu_);
    if (st_.projects) st_.projects->erase(project);
    if (auto st = WriteState(); !st) errs.push_back(st.error());
  }
  if (auto st = base::RemoveTree(folder); !st) errs.push_back(st.error());
  if (!errs.empty()) return base::Join(std::move(errs));
  return dev;
}

// The order matters: closed_ stops new exposures, the context and the closed listeners let the
// tasks end, and only then are the tasks waited for. The queue ends last, when no task is left to
// offer to it.
base::Status Provider::Close() {
  std::map<std::string, std::shared_ptr<Exposure>> exps;
  std::map<std::string, std::shared_ptr<Node>> waiting;
  std::shared_ptr<Node> host;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    exps.swap(exp_);
    waiting.swap(waiting_);
    host = host_;
    // Wakes a Setup that is waiting for the host node's next event.
    if (watched_) watched_->Poke();
  }
  stop_();
  for (auto& [id, e] : exps) e->Close();
  for (auto& [id, n] : waiting) (void)n->Close();
  base::Status result = base::Ok();
  if (host) result = host->Close();
  wg_.Wait();
  conns_.End();
  return result;
}

// ---- keys -------------------------------------------------------------------------

base::Status WriteKey(const std::string& file, const std::string& key) {
  const std::string tmp = file + ".tmp";
  // A leftover file is removed so that O_EXCL below can insist on creating a new one. An existing
  // file would keep its own mode, and a link would lead elsewhere.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return base::New("tailscale: " + tmp + ": " + std::strerror(errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::New("tailscale: " + tmp + ": " + std::strerror(errno));
  // Holds the first error, so that the descriptor is closed and the temporary file removed in one
  // place.
  base::Err first;
  size_t off = 0;
  while (off < key.size() && !first) {
    ssize_t n = ::write(fd, key.data() + off, key.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      first = base::New("tailscale: " + tmp + ": " + std::strerror(errno));
    else
      off += size_t(n);
  }
  // Flushed before the rename, so that after a crash the final name doesn't refer to content that
  // never reached the disk.
  if (!first && ::fsync(fd) != 0) first = base::New("tailscale: " + tmp + ": " + std::strerror(errno));
  if (::close(fd) != 0 && !first) first = base::New("tailscale: " + tmp + ": " + std::strerror(errno));
  if (first) {
    ::unlink(tmp.c_str());
    return first;
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) return base::New("tailscale: " + file + ": " + std::strerror(errno));
  return base::Ok();
}

// Tells whether there is a key and what is known of it, not the key itself. A key file put there
// by hand has no stored time, which gives the zero time.
front::KeyInfo Provider::AuthKey() {
  std::lock_guard lk(mu_);
  if (key_.empty()) return {};
  return front::KeyInfo{true, st_.key_added.value_or(WallTime{}), st_.key_refused};
}

// If the key file can't be written nothing changes in memory. If only the state can't be written,
// the new key is already in use and the error is returned after the nodes have been told.
base::Status Provider::SetAuthKey(const std::string& key, WallTime now) {
  if (!ValidAuthKey(key)) return base::New("tailscale: not a Tailscale auth key");
  base::Status written = base::Ok();
  {
    std::lock_guard lk(mu_);
    QV_TRY(WriteKey(cfg_.front.dir + "/" + kKeyFile, key));
    key_ = key;
    key_gen_++;
    // With a new key, projects without an entry try their own node again.
    st_.shared = false;
    st_.key_refused = false;
    st_.key_added = now;
    written = WriteState();
  }
  // Set before the poke, so that a Setup woken by it finds the flag.
  key_kick_ = true;
  std::shared_ptr<NodeEvents> w;
  {
    std::lock_guard lk(mu_);
    w = watched_;
  }
  if (w) w->Poke();
  return written;
}

// An empty answer means unknown: setup isn't complete, there is no host node, or the lookup isn't
// offered or failed. known with on unset means that the key doesn't expire.
front::KeyExpiry Provider::HostKeyExpiry(const base::Context& ctx) {
  std::shared_ptr<Node> host;
  {
    std::lock_guard lk(mu_);
    if (!ready_) return {};
    // Copied so that the query runs without mu_.
    host = host_;
  }
  if (!host || !host->HasKeyExpiry()) return {};
  auto r = host->KeyExpiry(ctx);
  if (!r) {
    Log("tailscale: key expiry: " + r.error().Message());
    return {};
  }
  front::KeyExpiry k;
  k.known = true;
  k.on = r->second;
  if (k.on) k.expires = r->first;
  return k;
}

}  // namespace

// One object for the whole program, so that base::Is can recognise it in the error of a probe.
const base::Err& ErrNoPublicDNS() {
  static const base::Err e = base::New("no public DNS answer for the address from this computer");
  return e;
}
const base::Err& ErrNotInPublicDNS() {
  static const base::Err e = base::New("the address is not in public DNS yet");
  return e;
}

// The provider is handed out only after Open has succeeded, so the methods can rely on the state
// folder, the host id and the healing defaults.
base::Result<std::shared_ptr<front::TailscaleProvider>> New(Config cfg) {
  if (cfg.front.dir.empty()) return base::New("tailscale: Dir is required");
  auto p = std::make_shared<Provider>(std::move(cfg));
  QV_TRY(p->Open());
  return std::shared_ptr<front::TailscaleProvider>(p);
}

// Without a check from the nodes, heal_check stays unset here and FillHeal supplies the handshake
// check.
front::TailscaleFactory Factory(std::shared_ptr<NodeFactory> nodes) {
  return [nodes](front::TailscaleConfig fc) -> base::Result<std::shared_ptr<front::TailscaleProvider>> {
    Config c{std::move(fc), nodes};
    c.probe_net = NetFor(c.front.probe_net);
    // Nodes that are reached from outside in a way of their own are
    // watched for healing the same way.
    if (auto check = nodes ? nodes->Probe() : nullptr) c.heal_check = check;
    return New(std::move(c));
  };
}

// Judges the form only, not whether Tailscale accepts the key. The prefix alone isn't enough, and
// the allowed characters exclude spaces and line ends.
bool ValidAuthKey(std::string_view key) {
  if (key.size() > 512 || !key.starts_with(kKeyPrefix) || key.size() == kKeyPrefix.size()) return false;
  for (char c : key.substr(kKeyPrefix.size()))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

bool InTailnet(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  const std::string s(ip);
  in_addr v4{};
  in6_addr v6{};
  uint32_t a = 0;
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a = ntohl(v4.s_addr);
  } else if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    const uint8_t* b = v6.s6_addr;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 address in its IPv6-mapped form is judged as IPv4 by its last four bytes; any other
    // IPv6 address has to match the fixed six-byte prefix.
    if (std::memcmp(b, mapped, 12) != 0)
      return b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 && b[5] == 0xe0;
    a = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
  } else {
    return false;
  }
  return (a & 0xffc00000u) == 0x64400000u;
}

}  // namespace qv::tailscale
