// `open`: the ticket, the private page and the watch for its use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/qv/computer.h"
#include "cmd/qv/fake_daemon_test.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::RunArgs;
namespace json = base::json;
using namespace std::chrono_literals;

// The quote and angle brackets in the ticket show where it is escaped: not here, but in the page.
// It has to match the url and ticket that Start answers with.
constexpr const char* kPaste = "http://127.0.0.1:4100/#t=tk\"<1>";

// Runs `open` with a fake clock and a fake browser, against a daemon that decides when the ticket
// counts as used.
class OpenTest : public testfake::Test {
 protected:
  void SetUp() override {
    testfake::Test::SetUp();
    saved = Hook();
    // Sleeping just moves the clock that now reads, so the half-minute wait passes at once and the
    // ten-second advice comes at a fixed check.
    Hook().sleep = [this](std::chrono::milliseconds d) { clock += d; };
    Hook().now = [this] { return std::chrono::steady_clock::time_point() + clock; };
    Hook().geteuid = [] { return 1000u; };
    // The page is read and its mode taken here because the command deletes the file before it
    // returns.
    Hook().browser_open = [this](const std::string& path) -> base::Status {
      opened.push_back(path);
      std::ifstream f(path);
      page.assign(std::istreambuf_iterator<char>(f), {});
      struct stat st;
      EXPECT_EQ(::stat(path.c_str(), &st), 0);
      page_mode = st.st_mode & 07777;
      // Lets a test fail the start, or do something while the page still exists.
      if (on_open) return on_open();
      return base::Ok();
    };
    ::mkdir(run.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  }
  void TearDown() override {
    Hook() = saved;
    ::unsetenv("XDG_RUNTIME_DIR");
    testfake::Test::TearDown();
  }
  // The ticket counts as used from check number redeemed_at on: with 3 the answers are false,
  // false, true. The count lives in the fixture, so it carries on over several runs and daemons
  // unless a test resets it.
  testfake::Daemon Start(int redeemed_at) {
    return testfake::Daemon(sock, [this, redeemed_at](const std::string& key, const http::Request& r)
                                      -> std::optional<http::Response> {
      if (key == "POST /v1/ui/ticket") return Answer(200, R"({"url":"http://127.0.0.1:4100/","ticket":"tk\"<1>"})");
      if (key == "POST /v1/ui/ticket/state") {
        // Each check must send back the ticket exactly as it was issued.
        EXPECT_EQ(*json::ParseStrict(r.body), (json::Value{{"ticket", "tk\"<1>"}}));
        return Answer(200, ++checks >= redeemed_at ? R"({"redeemed":true})" : R"({"redeemed":false})");
      }
      return std::nullopt;
    });
  }
  // A missing folder sets ec and gives an empty list, so "no pages left" also holds when none was
  // ever written.
  std::vector<std::string> PageFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(run + "/quorvane", ec)) out.push_back(e.path());
    return out;
  }
  Hooks saved;
  std::chrono::milliseconds clock{0};
  std::string run = tmp / "run";
  std::vector<std::string> opened;
  std::string page;
  mode_t page_mode = 0;
  std::function<base::Status()> on_open;
  std::atomic<int> checks{0};
};

// The first run has no display and the later ones have one but ask for --print; both ways give the
// same text.
TEST_F(OpenTest, PrintOrNoDisplayShowsThePasteAddress) {
  auto d = Start(1);
  const std::string text = "Paste this into a browser on this computer within a minute (it works once; don't share "
                           "it):\n" + std::string(kPaste) + "\n";
  auto r = RunArgs({"open"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, text);
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  r = RunArgs({"open", "--print"});
  EXPECT_EQ(r.out, text);
  r = RunArgs({"open", "--print", "--json"});
  EXPECT_EQ(*json::ParseStrict(r.out), (json::Value{{"url", "http://127.0.0.1:4100/"}, {"paste_url", kPaste}}));
  EXPECT_TRUE(opened.empty());
  // When the address is only printed, nobody waits for the ticket to be used.
  EXPECT_EQ(d.Count("POST /v1/ui/ticket/state"), 0u);

  Hook().geteuid = [] { return 0u; };
  // The request count must not move, which proves that root is refused before the daemon is asked.
  const size_t before = d.Requests().size();
  r = RunArgs({"open"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("QV-MACHINE-017"), std::string::npos) << r.err;
  EXPECT_EQ(d.Requests().size(), before);
}

TEST_F(OpenTest, ThePageIsPrivateAndGoneAfterwards) {
  ::setenv("DISPLAY", ":0", 1);
  {
    // The block ends this daemon before another one is started on the same socket below.
    auto d = Start(3);
    auto r = RunArgs({"open"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Opened http://127.0.0.1:4100/\n");
    EXPECT_EQ(checks, 3);
  }
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(run + "/quorvane/open-"));
  // The name ends in 16 hex digits, from 8 random bytes, and the 5 characters of ".html".
  EXPECT_EQ(opened[0].size(), (run + "/quorvane/open-").size() + 16 + 5);
  EXPECT_EQ(page_mode, 0600u);
  EXPECT_NE(page.find(R"(<form method="post" action="http://127.0.0.1:4100/ui/session">)"), std::string::npos) << page;
  // The same ticket as in kPaste, now escaped for the attribute.
  EXPECT_NE(page.find(R"(<input type="hidden" name="ticket" value="tk&#34;&lt;1&gt;">)"), std::string::npos) << page;
  EXPECT_NE(page.find(R"(<meta name="referrer" content="no-referrer">)"), std::string::npos);
  EXPECT_NE(page.find("<title>Opening the dashboard</title>"), std::string::npos);
  EXPECT_NE(page.find("<noscript><button type=\"submit\">Open the dashboard</button></noscript>"), std::string::npos);
  EXPECT_TRUE(PageFiles().empty());

  // Never used: the advice once after ten seconds, JSON first and alone in JSON mode.
  checks = 0;
  // 1000 is more than the 60 checks of each run below can reach, so the ticket stays unused.
  auto d = Start(1000);
  auto r = RunArgs({"open"});
  EXPECT_EQ(r.status, 0);
  // The wait gives up after its 60 checks, and still with status 0.
  EXPECT_EQ(checks, 60);
  // On the fake clock ten seconds have passed after 20 sleeps, and the 40 or so checks that follow
  // don't repeat the advice.
  EXPECT_EQ(r.out, "If your browser didn't open the dashboard, paste this into it:\n" + std::string(kPaste) + "\n");
  r = RunArgs({"open", "--json"});
  EXPECT_EQ(*json::ParseStrict(r.out), (json::Value{{"url", "http://127.0.0.1:4100/"}, {"paste_url", kPaste}}));
  // One page for each of the three runs so far, as --json opens the browser too.
  EXPECT_EQ(opened.size(), 3u);

  // A browser that can't start.
  on_open = [] { return base::New("exec: xdg-open: no such file or directory"); };
  r = RunArgs({"open"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Couldn't start your browser (exec: xdg-open: no such file or directory). Paste this into a browser "
                   "on this computer:\n" + std::string(kPaste) + "\n");
  // The failed start leaves no page behind either.
  EXPECT_TRUE(PageFiles().empty());

  // No runtime folder.
  ::unsetenv("XDG_RUNTIME_DIR");
  r = RunArgs({"open"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Can't open the dashboard in your browser: XDG_RUNTIME_DIR is not set.\nRun `quorvane open "
                   "--print` and paste the address into your browser.\n");
}

// The signal comes while the browser is being started, when the page exists and the watch is
// already in place.
TEST_F(OpenTest, ASignalRemovesThePageAndEnds130) {
  ::setenv("DISPLAY", ":0", 1);
  auto d = Start(1000);
  std::atomic<int> code{-1};
  std::atomic<bool> page_left{true};
  // Replaces the real exit, so the process lives on and the test can look. page_left is set before
  // code, because code is what the loop below waits for.
  Hook().exit_on_sig = [&](int c) {
    page_left = !PageFiles().empty();
    code = c;
  };
  on_open = [&] {
    ::kill(::getpid(), SIGTERM);
    // Holds the command here for up to 5 seconds until the watcher has run; returning sooner would
    // let the normal cleanup remove the page and hide the difference.
    for (int i = 0; i < 500 && code < 0; ++i) std::this_thread::sleep_for(10ms);
    return base::Ok();
  };
  auto r = RunArgs({"open"});
  EXPECT_EQ(code, 130);
  EXPECT_FALSE(page_left);
}

// Uses the hook saved before SetUp replaced it, so a real program is started, found through PATH.
TEST_F(OpenTest, TheBrowserStartsDetached) {
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  // The script writes to a temporary name and then renames it, so the file awaited below is
  // complete as soon as it exists. mv needs its full path because PATH holds nothing but the
  // test's folder.
  tmp.Write("bin/xdg-open", "#!/bin/sh\necho \"$1\" > " + tmp / "opened.txt" + ".tmp && /bin/mv " + tmp / "opened.txt" +
                                ".tmp " + tmp / "opened.txt" + "\n",
            0755);
  ::setenv("PATH", (tmp / "bin").c_str(), 1);
  auto st = saved.browser_open("/run/user/1000/quorvane/open-0123456789abcdef.html");
  ::setenv("PATH", (tmp / "nothing").c_str(), 1);
  // PATH now names a folder that doesn't exist, so the exec fails and its error must come back
  // through the pipe.
  auto missing = saved.browser_open("/x.html");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(st);
  // A detached program can't be waited for as a child, so the test looks for its output, for up to
  // 5 seconds.
  for (int i = 0; i < 500 && !std::filesystem::exists(tmp / "opened.txt"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tmp.Read("opened.txt"), "/run/user/1000/quorvane/open-0123456789abcdef.html\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "exec: xdg-open: no such file or directory");
}

// Each case prepares the folder in its own way and says whether a page may be written there.
TEST(WriteOpenPage, RefusesFoldersThatArentPrivate) {
  qv::testing::TempDir tmp{"qv-open"};
  struct Case {
    std::string name;
    std::function<void(const std::string& run)> setup;
    bool ok;
  } cases[] = {
      {"made here", [](const std::string&) {}, true},
      {"kept when private", [](const std::string& run) { ::mkdir((run + "/quorvane").c_str(), 0700); }, true},
      {"a link to a private folder",
       [](const std::string& run) {
         ::mkdir((run + "/real").c_str(), 0700);
         ::symlink((run + "/real").c_str(), (run + "/quorvane").c_str());
       },
       false},
      {"mode 0755",
       [](const std::string& run) {
         ::mkdir((run + "/quorvane").c_str(), 0700);
         ::chmod((run + "/quorvane").c_str(), 0755);
       },
       false},
      {"another user's",
       [](const std::string& run) {
         ::mkdir((run + "/quorvane").c_str(), 0700);
         // Root gives the folder to another user, which must be refused. Anyone else isn't allowed
         // to, so the folder is removed and the case becomes the same as "made here"; the expected
         // result depends on the user for that reason.
         if (::chown((run + "/quorvane").c_str(), ::geteuid() == 0 ? 65534 : 0, 0) != 0) ::rmdir((run + "/quorvane").c_str());
       },
       ::geteuid() != 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own runtime folder, numbered from 1, so none sees what another has left.
    const std::string run = tmp / std::to_string(++n);
    ::mkdir(run.c_str(), 0700);
    c.setup(run);
    auto p = WriteOpenPage(run, "http://127.0.0.1:1/", "t");
    EXPECT_EQ(bool(p), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(p.error().Message(), run + "/quorvane is not a private folder of yours") << c.name;
      std::error_code ec;
      EXPECT_FALSE(std::filesystem::exists(run + "/real/x", ec));
      size_t files = 0;
      // Searches the whole tree, so a page written through the link would be found as well.
      for (const auto& e : std::filesystem::recursive_directory_iterator(run, ec)) files += e.is_regular_file();
      EXPECT_EQ(files, 0u) << c.name;
    }
  }
  // Two pages never share a file.
  auto a = WriteOpenPage(tmp / "1", "http://127.0.0.1:1/", "t");
  auto b = WriteOpenPage(tmp / "1", "http://127.0.0.1:1/", "t");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // An address that isn't http or https is refused even though the folder is fine, since the page
  // would submit its form there.
  EXPECT_FALSE(WriteOpenPage(tmp / "1", "javascript:alert(1)//", "t"));
}

}  // namespace
}  // namespace qv::client
