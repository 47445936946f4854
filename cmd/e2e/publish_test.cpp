// The main road with the real programs: quorvane-daemon runs on a
// configuration of its own, a local user made for the test runs
// `quorvane`, and what the user is told is checked against what is served.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/fd.h"
#include "base/process.h"
#include "cmd/e2e/daemon_run_test.h"
#include "base/random.h"
#include "qvd/uploads/archive_fixture.h"
#include "testing/local_user.h"
#include "testing/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

using e2e::Ran;
using e2e::LocalAddress;

// A terminal for one run of the client: everything it prints, and answers
// typed when a prompt shows up.
class Terminal {
 public:
  Terminal() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] { Read(); });
  }
  ~Terminal() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    if (reader_.joinable()) reader_.join();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  int slave() const { return slave_; }

  // Waits until text was printed (a bound for a hang, not a speed check).
  bool Expect(const std::string& text) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return seen_.find(text) != std::string::npos; });
  }
  void Type(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(master_, l.data(), l.size());
  }
  std::string Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // What the client printed after it ended: the last bytes it wrote are
  // still in the terminal's buffer, so read until it is empty.
  std::string Drain() {
    for (int i = 0; i < 20; ++i) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) break;
      std::this_thread::sleep_for(10ms);
    }
    return Seen();
  }

 private:
  void Read() {
    char buf[4096];
    while (true) {
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
      }
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard lk(mu_);
      seen_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }

  int master_ = -1, slave_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;
  bool stop_ = false;
  std::thread reader_;
};

class PublishRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!user_.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
    ::chmod(dir_.path().c_str(), 0755);
    sock_ = dir_ / "run/daemon.sock";
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "run");
    // The socket's group is the user's, so the user may call the daemon.
    nlohmann::json cfg = {{"data_root", dir_ / "data"},       {"run_dir", dir_ / "run"},
                          {"group_gid", user_.gid()},         {"keep_awake", false},
                          // The user is the recorded owner, as an install records the one
                          // who ran it: machine-wide steps (the risk notice, the LAN door) are theirs.
                          {"api_user_uid", user_.uid()},
                          {"site_file", dir_ / "site-state"}, {"sandbox", {{"disabled", true}}}};
    dir_.Write("config.json", cfg.dump());
    StartDaemon();
  }
  // Starts the daemon on the configuration and waits for its socket.
  void StartDaemon() {
    e2e::StartDaemonOn(dir_.path(), sock_, daemon_);
  }
  // The power cut: the daemon gets no chance to clean up.
  void KillDaemon() {
    if (!daemon_) return;
    (void)daemon_->Signal(SIGKILL);
    (void)daemon_->Wait();
    daemon_.reset();
  }
  void TearDown() override {
    if (!daemon_) return;
    (void)daemon_->Signal(SIGTERM);
    auto r = daemon_->Wait();
    if (HasFailure() && r) std::cerr << "daemon said:\n" << r->out << r->err;
  }

  // A folder of the user's with a page in it.
  std::string Site(const std::string& rel, const std::string& page) {
    dir_.Write(rel + "/index.html", page);
    ::chown((dir_ / rel).c_str(), user_.uid(), user_.gid());
    ::chown((dir_ / (rel + "/index.html")).c_str(), user_.uid(), user_.gid());
    return dir_ / rel;
  }

  base::Command Client(std::vector<std::string> args, const std::string& cwd, const std::string& sock) {
    base::Command c;
    c.argv = {QV_CLIENT_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + sock};
    c.dir = cwd;
    c.uid = user_.uid();
    c.gid = user_.gid();
    // A bound for a hung client, not a speed check.
    c.timeout = 120s;
    return c;
  }

  // The client with nothing on its standard input (not a terminal).
  Ran Piped(std::vector<std::string> args, const std::string& cwd, std::string sock = "") {
    return PipedIn(std::move(args), cwd, "", std::move(sock));
  }
  // The same with input on its standard input.
  Ran PipedIn(std::vector<std::string> args, const std::string& cwd, const std::string& input, std::string sock = "") {
    return e2e::RunCaptured(Client(std::move(args), cwd, sock.empty() ? sock_ : sock), input);
  }

  // The client at a terminal; each prompt that shows up gets its answer.
  Ran AtTerminal(std::vector<std::string> args, const std::string& cwd,
                 const std::vector<std::pair<std::string, std::string>>& answers) {
    Terminal t;
    base::Command c = Client(std::move(args), cwd, sock_);
    c.in = base::Input::FromFd(t.slave());
    c.out = base::Output::ToFd(t.slave());
    c.err = base::Output::ToFd(t.slave());
    Ran ran;
    auto p = c.Start(base::Context::Background());
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return ran;
    }
    for (const auto& [prompt, answer] : answers) {
      if (!t.Expect(prompt)) {
        ADD_FAILURE() << "no prompt " << prompt << " in:\n" << t.Seen();
        break;
      }
      t.Type(answer);
    }
    auto r = (*p)->Wait();
    ran.out = t.Drain();
    if (r) ran.status = r->exit.Status();
    return ran;
  }

  // GET of an address on this computer: the status and the body.
  std::pair<int, std::string> Get(const std::string& url) {
    base::Command c;
    c.argv = {"curl", "-sS", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}", url};
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 16);
    auto r = c.Run(base::Context::Background());
    if (!r) return {0, ""};
    size_t nl = r->out.rfind('\n');
    if (nl == std::string::npos) return {0, ""};
    return {std::atoi(r->out.c_str() + nl + 1), r->out.substr(0, nl)};
  }

  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  testing::TempDir dir_{"qve2e"};
  testing::LocalUser user_;
  std::string sock_;
  std::unique_ptr<base::Process> daemon_;
};

TEST_F(PublishRoad, AFolderIsPublishedServedManagedAndDeleted) {
  // The page is this run's own: once the app is deleted its preview port is
  // free, and another daemon's preview (a test beside this one) may take it.
  const std::string page =
      "<!doctype html><title>Hello</title><h1>hello from the road " + base::RandomHex(8) + "</h1>\n";
  const std::string site = Site("site", page);

  // Before the notice is accepted a publish is a preview on this computer.

  Ran first = Piped({"publish", site}, site);
  EXPECT_EQ(first.status, 1) << first.All();
  EXPECT_NE(first.err.find("Nothing was made public: site runs on this computer only, at http://127.0.0.1:"),
            std::string::npos)
      << first.All();
  const std::string preview = LocalAddress(first.err);
  ASSERT_FALSE(preview.empty()) << first.All();
  EXPECT_EQ(Get(preview), std::make_pair(200, page));

  // At a terminal the notice is asked, accepted, and the publish goes on.
  Ran live = AtTerminal({"publish", site}, site, {{"Type yes to continue:", "yes"}});
  EXPECT_EQ(live.status, 0) << live.out;
  EXPECT_EQ(Count(live.out, "Published site (release "), 1u) << live.out;
  EXPECT_EQ(Count(live.out, "On this computer: " + preview), 1u) << live.out;
  EXPECT_NE(live.out.find("site has no public address yet."), std::string::npos) << live.out;
  EXPECT_EQ(Get(preview), std::make_pair(200, page));

  Ran status = Piped({"status"}, site);
  EXPECT_EQ(status.status, 0) << status.All();
  EXPECT_NE(status.out.find("1 app"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  site  "), std::string::npos) << status.out;
  Ran js = Piped({"status", "--json"}, site);
  EXPECT_EQ(js.status, 0);
  auto v = nlohmann::json::parse(js.out, nullptr, false);
  ASSERT_FALSE(v.is_discarded()) << "not exactly one JSON value: " << js.out;
  EXPECT_EQ(v["projects"], 1);

  Ran logs = Piped({"logs"}, site);
  EXPECT_EQ(logs.status, 0) << logs.All();

  Ran off = Piped({"offline"}, site);
  EXPECT_EQ(off.status, 0) << off.All();
  EXPECT_NE(off.out.find("site is offline."), std::string::npos) << off.All();
  EXPECT_NE(Piped({"status"}, site).out.find("site  offline"), std::string::npos);

  // No front door can give it an address here: online says so and ends.
  Ran on = Piped({"online"}, site);
  EXPECT_EQ(on.status, 0) << on.All();
  EXPECT_NE(on.out.find("site has no public address yet."), std::string::npos) << on.All();

  // Deleting needs the name typed at a terminal.
  Ran refused = Piped({"delete"}, site);
  EXPECT_EQ(refused.status, 2) << refused.All();
  EXPECT_NE(refused.err.find("To delete site, run this in a terminal to confirm, or add --yes."), std::string::npos)
      << refused.All();
  EXPECT_NE(Piped({"status"}, site).out.find("1 app"), std::string::npos) << "a refused delete deleted";

  Ran del = AtTerminal({"delete"}, site, {{"Type the app's name (site) to delete it:", "site"}});
  EXPECT_EQ(del.status, 0) << del.out;
  EXPECT_NE(del.out.find("site is deleted."), std::string::npos) << del.out;
  EXPECT_NE(Piped({"status"}, site).out.find("0 apps"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "data/projects")) << "the app's folder stayed";
  EXPECT_NE(Get(preview), std::make_pair(200, page)) << "the preview still serves a deleted app";
  EXPECT_EQ(dir_.Read("site/index.html"), page) << "the user's own folder must stay";
}

TEST_F(PublishRoad, RefusalsAUserMeets) {
  const std::string site = Site("site", "<h1>one</h1>");
  const std::string other = Site("other/site", "<h1>two</h1>");

  // The notice declined at a terminal: nothing is made public.
  Ran declined = AtTerminal({"publish", site}, site, {{"Type yes to continue:", "no"}});
  EXPECT_EQ(declined.status, 1) << declined.out;
  EXPECT_NE(declined.out.find("Nothing was made public: site runs on this computer only"), std::string::npos)
      << declined.out;

  // Another folder under a name already taken: asked at a terminal,
  // refused when piped, and nothing is published either way.
  const std::string question =
      "Update site from " + other + "? It keeps its address, password, keys and database. [y/N]";
  const std::string refusal =
      "Nothing was published. Run it again with `--app site` to update site, or with `--new` to publish it as a new "
      "app.";
  Ran piped = Piped({"publish", other}, other);
  EXPECT_EQ(piped.status, 1) << piped.All();
  EXPECT_NE(piped.err.find(question), std::string::npos) << piped.All();
  EXPECT_NE(piped.err.find(refusal), std::string::npos) << piped.All();
  Ran no = AtTerminal({"publish", other}, other, {{"[y/N]", "n"}});
  EXPECT_EQ(no.status, 1) << no.out;
  EXPECT_NE(no.out.find(refusal), std::string::npos) << no.out;
  EXPECT_NE(Piped({"status"}, site).out.find("1 app"), std::string::npos);

  // A folder that needs a build, on a computer without a sandbox.
  dir_.Write("app/package.json", R"({"name":"app","scripts":{"build":"vite build"},"dependencies":{"vite":"5"}})");
  ::chown((dir_ / "app").c_str(), user_.uid(), user_.gid());
  ::chown((dir_ / "app/package.json").c_str(), user_.uid(), user_.gid());
  Ran build = Piped({"publish", dir_ / "app"}, dir_ / "app");
  EXPECT_EQ(build.status, 1) << build.All();
  EXPECT_NE(build.err.find("This computer has no app sandbox, so Quorvane publishes only ready-made websites here."),
            std::string::npos)
      << build.All();
  EXPECT_NE(build.err.find("(QV-MACHINE-012)"), std::string::npos) << build.All();

  // No daemon at the socket.
  Ran gone = Piped({"publish", site}, site, dir_ / "run/none.sock");
  EXPECT_EQ(gone.status, 1) << gone.All();
  EXPECT_NE(gone.err.find("Quorvane isn't running on this computer."), std::string::npos) << gone.All();
  EXPECT_NE(gone.err.find("(QV-MACHINE-002)"), std::string::npos) << gone.All();
}

namespace fs = std::filesystem;

// Whether any process runs as uid.
bool AnyProcessOf(uid_t uid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st;
    if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid) return true;
  }
  return false;
}

// What a crash may leave under the data root that nothing will ever use.
std::vector<std::string> Leftovers(const fs::path& data) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "builds", ec)) out.push_back(e.path());
  // What a publish left to remove after it, and had not removed yet.
  for (const auto& e : fs::directory_iterator(data / "builds-gone", ec)) out.push_back(e.path());
  for (const auto& app : fs::directory_iterator(data / "projects", ec))
    for (const auto& e : fs::directory_iterator(app.path() / "releases", ec)) {
      const std::string n = e.path().filename();
      if (n.rfind(".new-", 0) == 0 || n.rfind(".old-", 0) == 0) out.push_back(e.path());
    }
  for (const auto& e : fs::directory_iterator(data / "upload-parts", ec)) out.push_back(e.path());
  for (const auto& e : fs::directory_iterator(data / "uploads", ec)) {
    std::string n = e.path().filename();
    if (n.size() == 32 && e.is_directory() && !fs::exists(e.path().string() + ".json"))
      out.push_back(e.path().string() + " (no record)");
    if (n.size() > 32 && n.substr(32) == ".incomplete") out.push_back(e.path());
  }
  return out;
}

// Files under dir, outside the encrypted key stores at its top, that hold
// text in the clear. Links are not followed; what can't be read is skipped.
std::vector<std::string> FilesHolding(const fs::path& dir, const std::string& text, bool top = true) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (top && (e.path().filename() == "keys" || e.path().filename() == "secrets")) continue;
    if (e.is_symlink(ec)) continue;
    if (e.is_directory(ec)) {
      for (auto& f : FilesHolding(e.path(), text, false)) out.push_back(f);
      continue;
    }
    if (!e.is_regular_file(ec)) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(f)), {});
    if (body.find(text) != std::string::npos) out.push_back(e.path());
  }
  return out;
}

// The daemon killed with SIGKILL while it publishes a folder holding a .env
// and takes in an upload, again and again: after every restart nothing of
// the interrupted work is left, no file outside the key stores holds the
// .env's value, and the app, its live release and its page are whole.
TEST_F(PublishRoad, KilledWhilePublishingAndUploadingLeavesNothingBehind) {
  const std::string page = "<!doctype html><title>Crash</title><h1>still here</h1>\n";
  const std::string site = Site("site", page);
  const std::string secret = "qv-env-" + base::RandomHex(12);
  dir_.Write("site/.env", "API_SECRET=" + secret + "\n");
  // Enough files that a publish takes a while to copy and stage.
  for (int i = 0; i < 150; ++i) dir_.Write("site/assets/a" + std::to_string(i) + ".js", std::string(64 << 10, 'a' + i % 26));
  for (const auto& e : fs::recursive_directory_iterator(site))
    ::chown(e.path().c_str(), user_.uid(), user_.gid());
  ::chown((dir_ / "site/.env").c_str(), user_.uid(), user_.gid());

  std::vector<uploads::fixture::TarEntry> entries = {{"drop/", "", '5', 0755}, {"drop/index.html", page}};
  for (int i = 0; i < 200; ++i) entries.push_back({"drop/f" + std::to_string(i), std::string(100 << 10, 'u')});
  dir_.Write("drop.tar", uploads::fixture::Tar(entries));

  ASSERT_EQ(FilesHolding(site, secret), std::vector<std::string>{site + "/.env"}) << "the search finds the value";

  Ran first = Piped({"publish", site}, site);
  ASSERT_EQ(first.status, 1) << first.All();  // a preview: the notice was not accepted
  const fs::path data = dir_ / "data";

  // Whether a build began that was not there before the round.
  std::set<std::string> before;
  auto building = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "builds", ec))
      if (!before.count(e.path())) return true;
    return false;
  };
  // Kills at moments after the publish's build began: while it copies,
  // while the release is staged, once it is done.
  const std::chrono::milliseconds moments[] = {0ms, 30ms, 100ms, 250ms, 500ms, 1000ms};
  for (auto at : moments) {
    SCOPED_TRACE("killed " + std::to_string(at.count()) + " ms into a build");
    before.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "builds", ec)) before.insert(e.path());
    base::Command pub = Client({"publish", site}, site, sock_);
    base::Command up;
    up.argv = {"curl", "-sS", "--max-time", "60", "--unix-socket", sock_, "-X", "POST", "-H",
               "Content-Type: application/x-tar", "--data-binary", "@" + (dir_ / "drop.tar"), "http://daemon/v1/uploads"};
    up.uid = user_.uid();
    up.gid = user_.gid();
    auto p1 = pub.Start(base::Context::Background());
    auto p2 = up.Start(base::Context::Background());
    ASSERT_TRUE(p1 && p2);
    for (int i = 0; i < 2000 && !building(); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(at);
    ASSERT_EQ(::kill(daemon_->Pid(), SIGKILL), 0);
    (void)daemon_->Wait();
    daemon_.reset();
    (void)(*p1)->Wait();
    (void)(*p2)->Wait();
    // The helpers the daemon started as the user end by themselves.
    for (int i = 0; i < 600 && AnyProcessOf(user_.uid()); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(AnyProcessOf(user_.uid()));

    StartDaemon();
    ASSERT_TRUE(daemon_);
    EXPECT_EQ(Leftovers(data), std::vector<std::string>{});
    EXPECT_EQ(FilesHolding(data, secret), std::vector<std::string>{});

    // What was there before the crash is whole.
    Ran status = Piped({"status"}, site);
    EXPECT_NE(status.out.find("1 app"), std::string::npos) << status.All();
    size_t releases = 0;
    for (const auto& app : fs::directory_iterator(data / "projects")) {
      fs::path cur = app.path() / "current";
      if (!fs::is_symlink(cur)) continue;
      ++releases;
      EXPECT_TRUE(fs::exists(cur / "release.json")) << cur;
      std::ifstream f(cur / "output/index.html");
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), page) << cur;
    }
    EXPECT_EQ(releases, 1u);
  }
  // And the daemon still publishes.
  Ran again = Piped({"publish", site}, site);
  EXPECT_EQ(again.status, 1) << again.All();
  EXPECT_EQ(Get(LocalAddress(again.err)), std::make_pair(200, page));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// App keys with the real client: set (the value on standard input), list
// and remove. The values reach the encrypted key store and nowhere else:
// not the client's output, not an answer of the daemon's socket, not the
// daemon's log and no other file under its data root or run folder.
TEST_F(PublishRoad, KeysAreSetListedAndRemovedAndTheirValuesStayInTheKeyStore) {
  const std::string site = Site("keyed", "<h1>keys</h1>");
  Ran made = Piped({"publish", site}, site);
  ASSERT_NE(made.err.find("Nothing was made public"), std::string::npos) << made.All();
  const std::string secret = "qv-key-" + base::RandomHex(12);
  const std::string shown = "qv-pub-" + base::RandomHex(12);
  std::string printed;

  Ran set = PipedIn({"keys", "set", "API_SECRET", "--app", "keyed"}, site, secret + "\n");
  EXPECT_EQ(set.status, 0) << set.All();
  EXPECT_NE(set.out.find("Saved API_SECRET (private) for keyed."), std::string::npos) << set.All();
  Ran pub = PipedIn({"keys", "set", "NEXT_PUBLIC_NAME", "--public", "--app", "keyed"}, site, shown);
  EXPECT_EQ(pub.status, 0) << pub.All();
  Ran shortv = PipedIn({"keys", "set", "PIN", "--app", "keyed"}, site, "1234");
  EXPECT_NE(shortv.status, 0);
  EXPECT_NE(shortv.All().find("`PIN` is too short to hide in logs."), std::string::npos) << shortv.All();
  Ran reserved = PipedIn({"keys", "set", "PORT", "--app", "keyed"}, site, secret);
  EXPECT_NE(reserved.status, 0);
  EXPECT_NE(reserved.All().find("`PORT` is set by"), std::string::npos) << reserved.All();

  Ran list = Piped({"keys", "list", "--app", "keyed"}, site);
  EXPECT_EQ(list.status, 0) << list.All();
  EXPECT_EQ(list.out, "API_SECRET  private\nNEXT_PUBLIC_NAME  public\n") << list.All();
  Ran js = Piped({"keys", "list", "--app", "keyed", "--json"}, site);
  EXPECT_EQ(js.status, 0) << js.All();
  auto v = nlohmann::json::parse(js.out, nullptr, false);
  ASSERT_FALSE(v.is_discarded()) << js.out;
  EXPECT_EQ(v["keys"], nlohmann::json::parse(R"([{"name":"API_SECRET","scope":"private","set":true},
                                                  {"name":"NEXT_PUBLIC_NAME","scope":"public","set":true}])"));
  for (const Ran* r : {&made, &set, &pub, &shortv, &reserved, &list, &js}) printed += r->All();

  // The socket's own answers, as the user gets them.
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    base::Command c;
    c.argv = {"curl", "-sS", "--unix-socket", sock_, "-X", method, "-o", "-", "-w", "\n%{http_code}"};
    if (!body.empty()) {
      c.argv.insert(c.argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
      c.in = base::Input::Data(body);
    }
    c.argv.push_back("http://daemon/v1/projects/" + path);
    c.uid = user_.uid();
    c.gid = user_.gid();
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 16);
    auto r = c.Run(base::Context::Background());
    return r ? r->out : std::string();
  };
  // The one app's folder names its id.
  std::string id;
  for (const auto& e : fs::directory_iterator(dir_ / "data/projects")) id = e.path().filename();
  ASSERT_FALSE(id.empty());
  std::string answers = call("PUT", id + "/keys/OTHER", R"({"value": ")" + secret + R"(", "scope": "private"})");
  EXPECT_NE(answers.find("\n200"), std::string::npos) << answers;
  answers += call("GET", id + "/keys", "");
  answers += call("GET", id, "");
  answers += call("DELETE", id + "/keys/OTHER", "");
  EXPECT_EQ(answers.find(secret), std::string::npos) << answers;
  EXPECT_EQ(printed.find(secret), std::string::npos) << printed;

  Ran removed = Piped({"keys", "remove", "API_SECRET", "--app", "keyed"}, site);
  EXPECT_EQ(removed.status, 0) << removed.All();
  EXPECT_NE(removed.out.find("Removed API_SECRET from keyed."), std::string::npos) << removed.All();
  Ran again = Piped({"keys", "remove", "API_SECRET", "--app", "keyed"}, site);
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.All().find("keyed has no key API_SECRET. Nothing changed."), std::string::npos) << again.All();
  EXPECT_EQ(Piped({"keys", "list", "--app", "keyed"}, site).out, "NEXT_PUBLIC_NAME  public\n");
  // Set again so that a value is in the store when the files are read.
  ASSERT_EQ(PipedIn({"keys", "set", "API_SECRET", "--app", "keyed"}, site, secret).status, 0);

  // The store holds it sealed: its file does not show it either.
  EXPECT_TRUE(fs::exists(dir_ / ("data/keys/" + id + ".keys")));
  for (const std::string& value : {secret, shown}) {
    EXPECT_EQ(FilesHolding(dir_ / "data", value), std::vector<std::string>{}) << value;
    EXPECT_EQ(FilesHolding(dir_ / "run", value), std::vector<std::string>{}) << value;
    EXPECT_EQ(FilesHolding(dir_ / "data/keys", value), std::vector<std::string>{}) << value;
  }
  ASSERT_TRUE(daemon_);
  (void)daemon_->Signal(SIGTERM);
  auto r = daemon_->Wait();
  daemon_.reset();
  ASSERT_TRUE(r);
  EXPECT_NE((r->out + r->err).find("qvd:"), std::string::npos) << "the daemon's log was not captured";
  EXPECT_EQ((r->out + r->err).find(secret), std::string::npos) << r->err;
  EXPECT_EQ((r->out + r->err).find(shown), std::string::npos);
}

}  // namespace
}  // namespace qv
