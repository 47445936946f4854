// Publishing a website with the sandbox off and serving it: over the
// daemon's socket as a local user, through the front inside the daemon, the
// static-site socket and the app's preview, with no fake in between.
#include <crypt.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/model/mask.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "cmd/qvd/daemon/shield_wiring.h"
#include "core/api/server.h"
#include "qvd/applog/applog.h"
#include "qvd/keys/keys.h"
#include "qvd/front/local.h"
#include "qvd/frontlink/conn.h"
#include "qvd/frontlink/wire.h"
#include "base/unix_socket.h"
#include "qvd/releases/store.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using fixture::LocalUser;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What curl got: its exit status and the answer with its head.
struct Got {
  int exit = -1;
  std::string text;
};

Got Curl(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt,
         std::optional<gid_t> gid = std::nullopt) {
  base::Command c;
  c.argv = {"curl", "-sS", "-i", "--max-time", "10"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.uid = uid;
  c.gid = gid;
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 16);
  Got g;
  auto r = c.Run(base::Context::Background());
  if (!r) {
    ADD_FAILURE() << "curl: " << r.error().Message();
    return g;
  }
  g.exit = r->exit.code;
  g.text = r->out;
  return g;
}

class ServingTest : public fixture::DaemonFixture {
 protected:
  ServingTest() {
    cfg.sandbox.disabled = true;
    cfg.sandbox.require_selftest = false;
  }
  // Starts the daemon with the daemon program as its file helper.
  void StartDaemon(bool notice_accepted = true) {
    if (notice_accepted) {
      HostState h;
      h.risk_notice = RiskNotice{api::kNoticeVersion, std::chrono::system_clock::now(), "test"};
      ASSERT_TRUE(base::MkdirAll(cfg.data_root, 0755));
      ASSERT_TRUE(base::WriteFileAtomic(cfg.data_root + "/host.json", EncodeHost(h), 0600));
    }
    Hooks h;
    h.log = base::Logger();
    // A disk far from full, so the host's own disk use never decides a test.
    h.upload_statfs = [](const std::string&) -> base::Result<uploads::DiskStat> {
      return uploads::DiskStat{uint64_t{1} << 40, uint64_t{1} << 39};
    };
    h.self = QVD_BINARY;
    auto r = Daemon::Start(cfg, std::move(h), parts);
    ASSERT_TRUE(IsOk(r));
    d = std::move(*r);
    sock = cfg.run_dir + "/daemon.sock";
  }
  // A folder of the user's with the given files.
  std::string Folder(const std::string& rel, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, data] : files) dir.Write(rel + "/" + name, data);
    std::string path = dir / rel;
    for (auto& e : fs::recursive_directory_iterator(path)) EXPECT_EQ(::lchown(e.path().c_str(), u.uid(), u.gid()), 0);
    EXPECT_EQ(::lchown(path.c_str(), u.uid(), u.gid()), 0);
    return path;
  }
  fixture::Answer AsUser(const std::string& method, const std::string& path, const std::string& body = "") {
    return fixture::Call(sock, method, path, body, u.uid(), u.gid());
  }
  // Adds the folder as the user; the new app's id.
  std::string Add(const std::string& folder) {
    auto a = AsUser("POST", "/v1/projects", nlohmann::json{{"path", folder}}.dump());
    EXPECT_TRUE(a.status == 200 || a.status == 201) << a.status << " " << a.body.dump();
    return a.body.value("id", "");
  }
  // The in-process front's loopback port for the app.
  int FrontPort(const std::string& id) { return fixture::FrontPort(*d, id); }
  std::string Page(int port, const std::string& path = "/") {
    return Curl({"http://127.0.0.1:" + std::to_string(port) + path}).text;
  }
  bool Skip() {
    if (!fixture::HaveCurl()) {
      skip_why = "curl is not installed";
      return true;
    }
    if (!u.Valid()) {
      skip_why = "needs root and useradd to make a local user";
      return true;
    }
    cfg.group_gid = u.gid();
    return false;
  }

  LocalUser u;
  std::string sock;
  std::string skip_why;
};

TEST_F(ServingTest, PublishedFolderIsServedThroughTheFrontAndItsPreview) {
  if (Skip()) GTEST_SKIP() << skip_why;
  StartDaemon();
  std::string site = Folder("site", {{"index.html", "<title>First</title>"}, {"about/index.html", "about"}});
  std::string id = Add(site);
  ASSERT_FALSE(id.empty());
  int port = FrontPort(id);
  // Before a publish the front has no route for the app.
  EXPECT_THAT(Page(port), Not(HasSubstr("<title>First</title>")));

  auto pub = AsUser("POST", "/v1/projects/" + id + "/publish");
  ASSERT_EQ(pub.status, 200) << pub.body.dump();
  EXPECT_EQ(pub.body["kind"], "static");
  std::string rel_dir = cfg.data_root + "/projects/" + id + "/current";
  EXPECT_TRUE(fs::exists(rel_dir + "/release.json"));
  EXPECT_TRUE(fs::is_empty(cfg.data_root + "/builds"));

  std::string home = Page(port);
  EXPECT_THAT(home, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(home, HasSubstr("<title>First</title>"));
  EXPECT_THAT(Page(port, "/about/"), HasSubstr("about"));

  // The preview serves the same site at its own loopback address only.
  auto rec = d->apps().Get(id);
  ASSERT_TRUE(rec);
  ASSERT_GE(rec->preview_port, 47000);
  std::string preview = "http://127.0.0.1:" + std::to_string(rec->preview_port) + "/";
  EXPECT_EQ(d->publishing().PreviewURL(id), preview);
  auto pv = AsUser("GET", "/v1/projects/" + id + "/preview");
  EXPECT_EQ(pv.status, 200);
  EXPECT_EQ(pv.body["url"], preview);
  EXPECT_THAT(Curl({preview}).text, HasSubstr("<title>First</title>"));
  EXPECT_THAT(Curl({"-H", "Host: example.com", preview}).text, StartsWith("HTTP/1.1 421"));
  // The app's hour counts the pages the preview served beside the front's
  // (the two pages above); the refused one is not served, so not counted.
  auto hour = [&] {
    auto v = AsUser("GET", "/v1/projects/" + id);
    EXPECT_EQ(v.status, 200) << v.body.dump();
    return v.body["usage"].value("requests_hour", int64_t{-1});
  };
  const int64_t before = hour();
  EXPECT_GE(before, 2);
  for (int i = 0; i < 2; ++i) EXPECT_THAT(Curl({preview}).text, HasSubstr("<title>First</title>"));
  EXPECT_EQ(hour(), before + 2);

  // A second publish, then back to the first.
  dir.Write("site/index.html", "<title>Second</title>");
  ASSERT_EQ(AsUser("POST", "/v1/projects/" + id + "/publish").status, 200);
  EXPECT_THAT(Page(port), HasSubstr("<title>Second</title>"));
  // The folder the preview resolved for the first release is dropped when
  // the live link moves.
  EXPECT_THAT(Curl({preview}).text, HasSubstr("<title>Second</title>"));
  auto rels = AsUser("GET", "/v1/projects/" + id + "/releases");
  ASSERT_EQ(rels.status, 200);
  ASSERT_EQ(rels.body["releases"].size(), 2u);
  EXPECT_EQ(rels.body["releases"][0]["live"], true);  // newest first
  EXPECT_EQ(rels.body["releases"][1]["live"], false);
  EXPECT_EQ(rels.body["releases"][0]["state"], "ok");

  auto undo = AsUser("POST", "/v1/projects/" + id + "/undo");
  ASSERT_EQ(undo.status, 200) << undo.body.dump();
  EXPECT_FALSE(undo.body.contains("detail"));
  EXPECT_THAT(Page(port), HasSubstr("<title>First</title>"));
  EXPECT_THAT(Curl({preview}).text, HasSubstr("<title>First</title>"));
  // The first release has nothing before it.
  auto again = AsUser("POST", "/v1/projects/" + id + "/undo");
  EXPECT_EQ(again.body["id"], "QV-MACHINE-005");
  EXPECT_THAT(Page(port), HasSubstr("<title>First</title>"));
}

// Pushes run one at a time with the newest picture last: after publishes
// that ran side by side, the front serves every one of them.
TEST_F(ServingTest, ConcurrentPublishesLeaveTheFrontWithEverySite) {
  if (Skip()) GTEST_SKIP() << skip_why;
  StartDaemon();
  constexpr int kApps = 4;
  std::vector<std::string> ids;
  for (int i = 0; i < kApps; ++i) {
    std::string name = "site" + std::to_string(i);
    ids.push_back(Add(Folder(name, {{"index.html", "<title>" + name + "</title>"}})));
    ASSERT_FALSE(ids.back().empty());
  }
  std::vector<int> ports;
  for (const std::string& id : ids) ports.push_back(FrontPort(id));
  std::vector<std::thread> publishes;
  std::vector<int> status(kApps);
  for (int i = 0; i < kApps; ++i)
    publishes.emplace_back([&, i] { status[i] = AsUser("POST", "/v1/projects/" + ids[i] + "/publish").status; });
  for (auto& t : publishes) t.join();
  for (int i = 0; i < kApps; ++i) {
    EXPECT_EQ(status[i], 200) << i;
    EXPECT_THAT(Page(ports[i]), HasSubstr("<title>site" + std::to_string(i) + "</title>")) << i;
  }
}

TEST_F(ServingTest, FolderThatNeedsABuildIsRefusedAndTheLiveReleaseStays) {
  if (Skip()) GTEST_SKIP() << skip_why;
  StartDaemon();
  std::string site = Folder("app", {{"index.html", "<title>Live</title>"}});
  std::string id = Add(site);
  ASSERT_EQ(AsUser("POST", "/v1/projects/" + id + "/publish").status, 200);
  std::string live = d->releases().CurrentID(id);

  dir.Write("app/package.json", R"({"name":"x","scripts":{"build":"vite build","start":"node server.js"}})");
  ASSERT_EQ(::lchown((dir / "app/package.json").c_str(), u.uid(), u.gid()), 0);
  auto pub = AsUser("POST", "/v1/projects/" + id + "/publish");
  EXPECT_EQ(pub.body["id"], "QV-MACHINE-012") << pub.body.dump();
  EXPECT_THAT(pub.body.dump(), HasSubstr("`app`"));
  EXPECT_EQ(d->releases().CurrentID(id), live);
  EXPECT_TRUE(fs::is_empty(cfg.data_root + "/builds"));
  auto rec = d->apps().Get(id);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->last_error.has_value());
  EXPECT_EQ(rec->last_error->id, "QV-MACHINE-012");
}

TEST_F(ServingTest, UnacceptedNoticeGivesThePreviewOnly) {
  if (Skip()) GTEST_SKIP() << skip_why;
  StartDaemon(false);
  std::string id = Add(Folder("site", {{"index.html", "<title>Soon</title>"}}));
  int port = FrontPort(id);
  auto pub = AsUser("POST", "/v1/projects/" + id + "/publish");
  EXPECT_EQ(pub.status, 409) << pub.body.dump();
  const auto& notice = pub.body["notice_required"];
  EXPECT_EQ(notice["version"], api::kNoticeVersion) << pub.body.dump();
  EXPECT_EQ(notice["name"], "site");
  std::string preview = notice.value("preview_url", "");
  ASSERT_FALSE(preview.empty()) << pub.body.dump();
  EXPECT_THAT(Curl({preview}).text, HasSubstr("<title>Soon</title>"));
  EXPECT_THAT(Page(port), Not(HasSubstr("<title>Soon</title>")));

  // Once the notice is accepted the next publish goes live.
  auto accept = fixture::Call(sock, "POST", "/v1/notice", R"({"version":3,"via":"terminal"})");
  ASSERT_EQ(accept.status, 200) << accept.body.dump();
  EXPECT_EQ(accept.body["accepted"], true);
  EXPECT_EQ(accept.body["via"], "terminal");
  // A second acceptance keeps the first one's way.
  ASSERT_EQ(fixture::Call(sock, "POST", "/v1/notice", R"({"version":3,"via":"desktop"})").body["via"], "terminal");
  ASSERT_EQ(AsUser("POST", "/v1/projects/" + id + "/publish").status, 200);
  EXPECT_THAT(Page(port), HasSubstr("<title>Soon</title>"));

  // Behind the password a visitor gets the login page; the password the
  // owner is shown opens the site, through the cookie it sets.
  auto gated = AsUser("PUT", "/v1/projects/" + id + "/visibility", R"({"visibility":"password"})");
  ASSERT_EQ(gated.status, 200) << gated.body.dump();
  const std::string login = Page(port, "/about?x=1");
  EXPECT_THAT(login, Not(HasSubstr("<title>Soon</title>")));
  EXPECT_THAT(login, HasSubstr("This app needs a password"));
  EXPECT_TRUE(d->serving().gates.Has(id));
  auto pw = AsUser("GET", "/v1/projects/" + id + "/password");
  ASSERT_EQ(pw.status, 200) << pw.body.dump();
  const std::string password = pw.body.value("password", "");
  const size_t at = login.find("name=\"csrf\" value=\"");
  ASSERT_NE(at, std::string::npos) << login;
  const std::string token = login.substr(at + 19, login.find('"', at + 19) - at - 19);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_THAT(Curl({"--data", "csrf=" + token + "&password=not-" + password, url + "/"}).text,
              StartsWith("HTTP/1.1 401"));
  const std::string in = Curl({"--data", "csrf=" + token + "&password=" + password, url + "/about?x=1"}).text;
  ASSERT_THAT(in, StartsWith("HTTP/1.1 303")) << in;
  EXPECT_THAT(in, HasSubstr("\r\nLocation: /about?x=1\r\n"));
  const size_t c = in.find("\r\nSet-Cookie: ");
  ASSERT_NE(c, std::string::npos) << in;
  const std::string cookie = in.substr(c + 14, in.find(';', c) - c - 14);
  EXPECT_THAT(Curl({"-H", "Cookie: " + cookie, url + "/"}).text, HasSubstr("<title>Soon</title>"));
  ASSERT_EQ(AsUser("PUT", "/v1/projects/" + id + "/visibility", R"({"visibility":"public"})").status, 200);
  EXPECT_THAT(Page(port), HasSubstr("<title>Soon</title>"));
}

// A scanner meets the shield of the front inside the daemon: its block is
// stored and logged at once; the owner's unblock lifts the front's block
// even when the store no longer holds it.
TEST_F(ServingTest, TheShieldsBlocksAreStoredLoggedAndLiftedInTheFront) {
  if (Skip()) GTEST_SKIP() << skip_why;
  StartDaemon();
  std::string id = Add(Folder("site", {{"index.html", "<title>S</title>"}}));
  ASSERT_EQ(AsUser("POST", "/v1/projects/" + id + "/publish").status, 200);
  const std::string url = "http://127.0.0.1:" + std::to_string(FrontPort(id));
  auto visit = [&](const std::string& ip, const std::string& path) {
    return Curl({"-H", "Cf-Connecting-Ip: " + ip, url + path}).text;
  };
  ASSERT_THAT(visit("203.0.113.9", "/"), HasSubstr("<title>S</title>"));
  for (int i = 0; i < 3; i++) visit("203.0.113.9", "/.env");
  EXPECT_THAT(visit("203.0.113.9", "/"), Not(HasSubstr("<title>S</title>")));
  EXPECT_THAT(visit("203.0.113.10", "/"), HasSubstr("<title>S</title>"));
  // Each of those visits is a line of the app's visitor log, the newest
  // first, the scanner's answers among them.
  nlohmann::ordered_json seen;
  for (int i = 0; i < 50 && seen.size() < 6; i++) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = AsUser("GET", "/v1/projects/" + id + "/visitors").body["visitors"];
  }
  ASSERT_EQ(seen.size(), 6u) << seen.dump();
  EXPECT_EQ(seen[0]["visitor_ip"], "203.0.113.10") << seen.dump();
  EXPECT_EQ(seen[0]["status"], 200) << seen.dump();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const nlohmann::ordered_json& v) { return v["status"] == 404; }), 3)
      << seen.dump();
  ShieldStore* s = ShieldsOf(d->parts());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->List(id).size(), 1u);
  EXPECT_EQ(s->List(id)[0].visitor, "203.0.113.9");
  EXPECT_TRUE(log.Contains("qvd: shield: " + id + ": a visitor is blocked by the scanner rule until "));

  ASSERT_TRUE(s->Remove(id, "203.0.113.9"));
  EXPECT_THAT(visit("203.0.113.9", "/"), Not(HasSubstr("<title>S</title>")));
  auto un = AsUser("DELETE", "/v1/projects/" + id + "/blocked/203.0.113.9");
  EXPECT_EQ(un.status, 404) << un.body.dump();
  EXPECT_THAT(visit("203.0.113.9", "/"), HasSubstr("<title>S</title>"));
}

TEST_F(ServingTest, StaticSocketServesOnlyTheFrontsUser) {
  if (Skip()) GTEST_SKIP() << skip_why;
  StartDaemon();
  std::string id = Add(Folder("site", {{"index.html", "<title>S</title>"}, {".env", "SECRET=1"}}));
  ASSERT_EQ(AsUser("POST", "/v1/projects/" + id + "/publish").status, 200);
  std::string ssock = cfg.run_dir + "/front/static.sock";
  struct stat st;
  ASSERT_EQ(::stat(ssock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, u.gid());
  ASSERT_EQ(::stat((cfg.run_dir + "/front").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  auto get = [&](const std::string& path, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--unix-socket", ssock};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("http://front" + path);
    return Curl(args);
  };
  struct Case {
    std::string path;
    std::string status;
  } cases[] = {
      {"/" + id + "/", "HTTP/1.1 200"},
      {"/" + id + "/.env", "HTTP/1.1 404"},
      {"/" + id + "//index.html", "HTTP/1.1 404"},
      {"/unknownapp12/index.html", "HTTP/1.1 404"},
      {"/." + id + "/index.html", "HTTP/1.1 404"},
      {"/%2e" + id + "/index.html", "HTTP/1.1 404"},
  };
  for (const Case& c : cases) EXPECT_THAT(get(c.path).text, StartsWith(c.status)) << c.path;
  EXPECT_THAT(get("/" + id + "/").text, HasSubstr("<title>S</title>"));
  Got post = get("/" + id + "/", {"-X", "POST"});
  EXPECT_THAT(post.text, StartsWith("HTTP/1.1 405"));
  EXPECT_THAT(post.text, HasSubstr("Allow:"));

  // The app's own user can reach the socket but is not the front's.
  Got stranger = Curl({"--unix-socket", ssock, "http://front/" + id + "/"}, u.uid(), u.gid());
  EXPECT_NE(stranger.exit, 0);
  EXPECT_EQ(stranger.text, "");
  EXPECT_EQ(d->routes().FrontUID(), static_cast<int64_t>(::geteuid()));
  EXPECT_TRUE(d->routes().FrontConnected());
}

// An accept that fails (here: the process is out of descriptors for a
// moment) must not end the static socket: the connection waiting meanwhile
// and later ones are served, and the failure is in the log.
TEST_F(ServingTest, StaticSocketGoesOnAfterAFailedAccept) {
  if (Skip()) GTEST_SKIP() << skip_why;
  StartDaemon();
  std::string id = Add(Folder("site", {{"index.html", "<title>Still</title>"}}));
  ASSERT_EQ(AsUser("POST", "/v1/projects/" + id + "/publish").status, 200);
  std::string ssock = cfg.run_dir + "/front/static.sock";
  // One answer first, so that everything the serving path makes on first
  // use is made before the window below, which holds for every thread.
  ASSERT_THAT(Curl({"--unix-socket", ssock, "http://front/" + id + "/"}).text, StartsWith("HTTP/1.1 200"));

  std::mutex log_mu;
  std::string logged;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lk(log_mu);
    logged.append(line);
  });
  struct Unsink {
    ~Unsink() { base::SetLogSink(nullptr); }
  } unsink;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(ssock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, ssock.c_str(), ssock.size());
  // The sanitizers check an error's type with a pipe of their own the first
  // time they meet it, which would fail in the window below too: they meet
  // it here first.
  (void)base::SysErr("test: accept", EMFILE);
  // The same for the error the I/O library throws when a call it makes
  // fails in the window on another of the daemon's threads: it throws it
  // wrapped, as boost::throw_exception does.
  try {
    boost::throw_exception(boost::system::system_error(
        boost::system::error_code(EMFILE, boost::system::system_category()), "test: accept"));
  } catch (const boost::system::system_error& e) {
    (void)e.code();
  }
  auto accept_failed = [&] {
    std::lock_guard lk(log_mu);
    return logged.find("qvd: static socket: front: accept: ") != std::string::npos;
  };
  // Every descriptor number below the limit is taken, so the daemon's next
  // accept fails with "too many open files". Another of the daemon's
  // threads may close a descriptor inside the window, and the accept then
  // gets that number and succeeds: such a try proves nothing, so it is made
  // again with a new connection.
  base::Fd c;
  for (int attempt = 0; attempt < 5 && !accept_failed(); ++attempt) {
    c = base::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(c.Valid());
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = old;
    tight.rlim_cur = rlim_t(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    int r = ::connect(c.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int connect_errno = errno;
    // The limit holds for every thread of the daemon, so the window closes
    // as soon as the accept has failed, not after a guess at how long it
    // takes.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < until && !accept_failed();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_EQ(r, 0) << std::strerror(connect_errno);
  }
  ASSERT_TRUE(accept_failed()) << "no accept failed in five windows";
  std::string ask = "GET /" + id + "/ HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(c.Get(), ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
  std::string answer;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;) {
    pollfd p{c.Get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(c.Get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr("<title>Still</title>"));
  Got later = Curl({"--unix-socket", ssock, "http://front/" + id + "/"});
  EXPECT_THAT(later.text, StartsWith("HTTP/1.1 200"));
  std::lock_guard lk(log_mu);
  EXPECT_THAT(logged, HasSubstr("qvd: static socket: front: accept: "));
  EXPECT_THAT(logged, HasSubstr("at most one line a minute"));
}

// An agent that must ask first does not put a new app online by itself:
// its publish is held offline with one "make_public" ask, and approving it
// puts the app online, after which the agent's publishes go online.
TEST_F(ServingTest, AgentsFirstPublishWaitsOfflineForTheOwnersOK) {
  if (Skip()) GTEST_SKIP() << skip_why;
  StartDaemon();
  std::string id = Add(Folder("site", {{"index.html", "<title>Agent</title>"}}));
  ASSERT_FALSE(id.empty());
  int port = FrontPort(id);
  const std::vector<std::string> agent = {"X-Quorvane-Ask-First: 1", "X-Quorvane-Agent: helper"};
  auto as_agent = [&] {
    return fixture::Call(sock, "POST", "/v1/projects/" + id + "/publish", "", u.uid(), u.gid(), agent);
  };

  auto pub = as_agent();
  ASSERT_EQ(pub.status, 202) << pub.body.dump();
  const auto& ask = pub.body["approval_required"];
  EXPECT_EQ(ask["summary"], "Make the new app site public");
  const std::string ask_id = ask.value("id", "");
  ASSERT_FALSE(ask_id.empty());
  auto rec = d->apps().Get(id);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->offline);
  EXPECT_EQ(rec->frontdoor.tailscale, "on");
  EXPECT_FALSE(rec->was_public.value_or(false));
  EXPECT_THAT(Page(port), Not(HasSubstr("<title>Agent</title>")));
  // Asking again finds the same ask.
  auto again = as_agent();
  ASSERT_EQ(again.status, 202) << again.body.dump();
  EXPECT_EQ(again.body["approval_required"]["id"], ask_id);

  auto ok = AsUser("POST", "/v1/approvals/" + ask_id + "/approve");
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  rec = d->apps().Get(id);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->offline);
  EXPECT_TRUE(rec->was_public.value_or(false));
  EXPECT_THAT(Page(port), HasSubstr("<title>Agent</title>"));
  EXPECT_EQ(as_agent().status, 200);
}

TEST_F(ServingTest, GateHashesAreBcryptCachedAndSkipAppsWithoutPassword) {
  if (Skip()) GTEST_SKIP() << skip_why;
  StartDaemon();
  std::string a = Add(Folder("a", {{"index.html", "a"}}));
  std::string b = Add(Folder("b", {{"index.html", "b"}}));
  ASSERT_TRUE(d->secrets().Set(b, "GATE_PASSWORD", "private", ""));
  std::string pw = d->stores().GatePassword(a);
  ASSERT_FALSE(pw.empty());

  auto first = d->routes().GateHashes({a, b, "nosuchapp123"});
  ASSERT_EQ(first.count(a), 1u);
  EXPECT_EQ(first.count(b), 0u);
  EXPECT_EQ(first.count("nosuchapp123"), 0u);
  EXPECT_THAT(first[a], StartsWith("$2b$10$"));
  crypt_data cd{};
  EXPECT_STREQ(::crypt_r(pw.c_str(), first[a].c_str(), &cd), first[a].c_str());
  crypt_data wrong{};
  EXPECT_STRNE(::crypt_r("not-the-password", first[a].c_str(), &wrong), first[a].c_str());
  // A second call reuses the hash: bcrypt salts each hash anew, so a new
  // one would differ.
  EXPECT_EQ(d->routes().GateHashes({a})[a], first[a]);
}

TEST_F(ServingTest, LogsHideTheAppsSecretsAndSetUpdatesNeedsGit) {
  if (Skip()) GTEST_SKIP() << skip_why;
  StartDaemon();
  std::string id = Add(Folder("site", {{"index.html", "x"}}));
  std::string pw = d->stores().GatePassword(id);
  ASSERT_FALSE(pw.empty());
  ASSERT_TRUE(d->keys().Set(id, "API_TOKEN", "private", "tok-123456"));
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(applog::Note(cfg.data_root, id, "first tok-123456 and " + pw, now));
  ASSERT_TRUE(applog::Note(cfg.data_root, id, "second", now + std::chrono::seconds(1)));

  auto logs = AsUser("GET", "/v1/projects/" + id + "/logs?tail=1");
  ASSERT_EQ(logs.status, 200) << logs.body.dump();
  ASSERT_EQ(logs.body["lines"].size(), 1u);
  EXPECT_EQ(logs.body["lines"][0]["text"], "second");
  auto all = AsUser("GET", "/v1/projects/" + id + "/logs");
  ASSERT_EQ(all.body["lines"].size(), 2u);
  EXPECT_EQ(all.body["lines"][0]["text"], "first [hidden: API_TOKEN] and [hidden: GATE_PASSWORD]");

  // The logs are hidden by the same mask as every other text of the app:
  // each spelling of a secret, and never a value short enough to be an
  // ordinary word (here one that would cut into the other markers).
  const std::string secret = "s3cr3t/v@lue+x=\"q\"";
  ASSERT_TRUE(d->keys().Set(id, "SIGNING_SECRET", "private", secret));
  ASSERT_TRUE(d->keys().Set(id, "SHORT", "private", "hidden"));
  const std::vector<std::string> spellings = MaskSpellings(secret);
  for (size_t i = 0; i < spellings.size(); ++i)
    ASSERT_TRUE(applog::Note(cfg.data_root, id, "s " + spellings[i], now + std::chrono::seconds(2 + i)));
  auto masked = AsUser("GET", "/v1/projects/" + id + "/logs");
  ASSERT_EQ(masked.body["lines"].size(), 2 + spellings.size()) << masked.body.dump();
  EXPECT_EQ(masked.body["lines"][0]["text"], "first [hidden: API_TOKEN] and [hidden: GATE_PASSWORD]");
  for (size_t i = 0; i < spellings.size(); ++i)
    EXPECT_EQ(masked.body["lines"][2 + i]["text"], "s [hidden: SIGNING_SECRET]") << spellings[i];
  // A scheduled job's name, which the route accepts, names no build log.
  auto named = AsUser("GET", "/v1/projects/" + id + "/logs?job=nightly");
  EXPECT_EQ(named.status, 200) << named.body.dump();
  EXPECT_EQ(named.body["lines"], nlohmann::ordered_json::array()) << named.body.dump();

  auto upd = AsUser("PUT", "/v1/projects/" + id + "/updates", R"({"git_push":true})");
  EXPECT_EQ(upd.status, 400) << upd.body.dump();
}

TEST_F(ServingTest, SelftestLogReadsOnlyItsOwnFolder) {
  StartDaemon();
  EXPECT_EQ(*d->views().SelftestLog(base::Context::Background(), 10), (api::Json{{"selftest", nullptr}, {"lines", api::Json::array()}}));
  std::string logs = cfg.data_root + "/logs";
  ASSERT_TRUE(base::MkdirAll(logs, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(logs + "/selftest-1.log", "one\ntwo\nthree\n\n", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(cfg.data_root + "/elsewhere.log", "secret\n", 0600));
  ASSERT_EQ(::symlink((cfg.data_root + "/elsewhere.log").c_str(), (logs + "/selftest-2.log").c_str()), 0);
  struct Case {
    std::string log;
    std::vector<std::string> lines;
  } cases[] = {
      {logs + "/selftest-1.log", {"two", "three"}},
      {logs + "/../logs/selftest-1.log", {"two", "three"}},
      {cfg.data_root + "/elsewhere.log", {}},
      {logs + "/selftest-2.log", {}},  // a link is not followed
      {logs + "/selftest-9.log", {}},  // missing
  };
  for (const Case& c : cases) {
    nlohmann::json rec = {{"ok", false}, {"step", "isolation"}, {"msg", "m"}, {"log", c.log}};
    ASSERT_TRUE(base::WriteFileAtomic(cfg.data_root + "/selftest.json", rec.dump(), 0600));
    auto got = d->views().SelftestLog(base::Context::Background(), 2);
    ASSERT_TRUE(IsOk(got));
    EXPECT_EQ((*got)["selftest"]["step"], "isolation");
    EXPECT_EQ((*got)["lines"], api::Json(c.lines)) << c.log;
  }
}


// The host status carries the self-test's last result and whether the gate
// lets publishing through: before any run, after a failed one and after a
// passed one.
TEST_F(ServingTest, StatusShowsTheSandboxCheck) {
  cfg.sandbox.require_selftest = true;
  StartDaemon();
  api::Json st = d->views().HostStatus();
  EXPECT_FALSE(st.contains("selftest")) << st.dump();
  EXPECT_EQ(st["publishing"]["on"], false);
  EXPECT_EQ(st["publishing"]["reason"],
            "Publishing: checking\u2026 the first sandbox check hasn't finished yet (it takes a few minutes).");

  nlohmann::json failed = {{"ok", false},
                           {"step", "network"},
                           {"msg", "a sandbox could not reach registry.npmjs.org over HTTPS"},
                           {"log", cfg.data_root + "/logs/selftest-20261217T010000Z.log"},
                           {"time", "2026-12-17T01:00:00Z"}};
  ASSERT_TRUE(base::WriteFileAtomic(cfg.data_root + "/selftest.json", failed.dump(), 0644));
  st = d->views().HostStatus();
  EXPECT_EQ(st["selftest"]["ok"], false);
  EXPECT_EQ(st["selftest"]["step"], "network");
  EXPECT_EQ(st["publishing"]["on"], false);
  EXPECT_NE(st["publishing"]["reason"].get<std::string>().find("the sandbox check failed at network"),
            std::string::npos)
      << st.dump();
  EXPECT_TRUE(st["publishing"]["reason"].get<std::string>().ends_with("(QV-MACHINE-011)")) << st.dump();

  failed["ok"] = true;
  failed.erase("step");
  failed.erase("msg");
  ASSERT_TRUE(base::WriteFileAtomic(cfg.data_root + "/selftest.json", failed.dump(), 0644));
  st = d->views().HostStatus();
  EXPECT_EQ(st["selftest"]["ok"], true);
  EXPECT_EQ(st["publishing"], (api::Json{{"on", true}, {"reason", ""}}));
}

// With a separate front the marker says whether one is connected and as
// which user: written once a front says hello and is set up, removed when
// it goes and when the daemon stops.
TEST_F(ServingTest, TheFrontUpMarkerFollowsTheSeparateFront) {
  if (Skip()) GTEST_SKIP() << skip_why;
  cfg.front = "socket";
  cfg.front_uid = u.uid();
  cfg.front_gid = u.gid();
  StartDaemon();
  // A front as the front's user: credentials are a thread's own at the
  // system call level, and the daemon reads the peer's at connect.
  auto connect = [&] {
    base::Result<base::Fd> out = base::New("not run");
    std::thread([&] {
      if (::syscall(SYS_setresgid, -1, u.gid(), -1) != 0 || ::syscall(SYS_setresuid, -1, u.uid(), -1) != 0) return;
      out = base::ConnectUnix(cfg.run_dir + "/front/front.sock");
    }).join();
    return out;
  };
  const std::string marker = cfg.run_dir + "/front.up";
  auto within = [](auto cond) {
    for (int i = 0; i < 100; i++) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(marker));

  auto fd = connect();
  ASSERT_TRUE(IsOk(fd));
  auto front = std::make_unique<frontlink::Conn>(std::move(*fd));
  ASSERT_TRUE(front->WriteFrame(R"({"t":"hello","a":{"version":)" + std::to_string(frontlink::kVersion) + "}}"));
  auto setup = front->ReadFrame(std::chrono::seconds(10));
  ASSERT_TRUE(setup.has_value());
  // The front's own folder was made for it before it could connect.
  struct stat fst {};
  ASSERT_EQ(::stat(cfg.front_state.c_str(), &fst), 0);
  EXPECT_EQ(fst.st_uid, u.uid());
  EXPECT_EQ(fst.st_mode & 07777, 0700u);
  EXPECT_THAT(*setup, StartsWith(R"({"t":"setup")"));
  EXPECT_TRUE(within([&] { return fs::exists(marker); }));
  EXPECT_EQ(base::ReadFile(marker, 4096).value_or(""), "uid " + std::to_string(u.uid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  front.reset();
  EXPECT_TRUE(within([&] { return !fs::exists(marker); }));

  fd = connect();
  ASSERT_TRUE(fd.has_value());
  front = std::make_unique<frontlink::Conn>(std::move(*fd));
  ASSERT_TRUE(front->WriteFrame(R"({"t":"hello","a":{"version":)" + std::to_string(frontlink::kVersion) + "}}"));
  ASSERT_TRUE(front->ReadFrame(std::chrono::seconds(10)).has_value());
  EXPECT_TRUE(within([&] { return fs::exists(marker); }));
  // The front answers the daemon's close, as the real one does.
  std::thread gone([&] {
    for (auto f = front->ReadFrame(std::chrono::seconds(20)); f; f = front->ReadFrame(std::chrono::seconds(20))) {
      auto m = nlohmann::json::parse(*f, nullptr, false);
      if (m.is_object() && m.value("t", "") == "close") {
        (void)front->WriteFrame(R"({"t":"answer","id":)" + std::to_string(m.value("id", 0)) + "}");
        break;
      }
    }
  });
  ASSERT_TRUE(d->Close());
  gone.join();
  d.reset();
  EXPECT_FALSE(fs::exists(marker));
}

// A front's folder that can't be made ready: no front is accepted at all.
TEST_F(ServingTest, AFrontFolderThatIsAFileKeepsEveryFrontOut) {
  cfg.front = "socket";
  cfg.front_uid = 4242;
  dir.Write("front-state", "a file");
  StartDaemon();
  EXPECT_TRUE(log.Has("qvd: ERROR the front's state in " + cfg.front_state + " couldn't be copied: front state: " +
                      cfg.front_state + " is not a directory; no front is accepted, so the public addresses are offline"));
  EXPECT_FALSE(fs::exists(cfg.run_dir + "/front/front.sock"));
  EXPECT_FALSE(base::ConnectUnix(cfg.run_dir + "/front/front.sock").has_value());
}

}  // namespace
}  // namespace qv::daemon
