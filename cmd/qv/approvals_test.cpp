// Answering approvals: AI tools' asks through the API, and owner approvals
// confirmed with the code over an approval socket the test serves.
#include "cmd/qv/approvals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/io.h"
#include "base/unix_socket.h"
#include "cmd/qv/fake_daemon_test.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::RunArgs;
using testfake::Terminal;

// Answers each connection's one line with the next reply, keeping the lines.
class ApprovalSocket {
 public:
  // The socket is listening before the thread starts, so a client can connect as soon as the
  // constructor returns. The thread takes one connection per reply, in order, and holds its own
  // copy of the replies.
  ApprovalSocket(const std::string& path, std::vector<std::string> replies) {
    auto l = base::ListenUnix(path, 0600);
    EXPECT_TRUE(l);
    listen_ = std::move(*l);
    th_ = std::thread([this, replies] {
      for (const auto& reply : replies) {
        auto c = base::AcceptUnix(listen_.Get());
        if (!c) return;
        std::string line;
        char ch;
        while (::read(c->Get(), &ch, 1) == 1 && ch != '\n') line += ch;
        // Stored before the reply is sent, so the line is already there when the client has its
        // answer.
        lines.push_back(line);
        (void)base::WriteAll(c->Get(), reply);
      }
    });
  }
  // Waits until each reply has been used. A test must therefore list exactly as many replies as
  // the command makes calls, since one too many would leave the thread waiting in accept and the
  // join with it.
  ~ApprovalSocket() { th_.join(); }
  std::vector<std::string> lines;

 private:
  base::Fd listen_;
  std::thread th_;
};

// Points the command at a socket and an approvals folder inside the test's temporary directory
// through the two environment variables, and clears them again afterwards.
class ApprovalsTest : public testfake::Test {
 protected:
  void SetUp() override {
    testfake::Test::SetUp();
    ::setenv("QV_APPROVE_SOCK", (tmp / "approve.sock").c_str(), 1);
    ::setenv("QV_APPROVALS_DIR", (tmp / "approvals").c_str(), 1);
    // The spaces and newline around the code check that it is trimmed before it is shown.
    tmp.Write("approvals/appr_1", "  482913 \n", 0600);
  }
  void TearDown() override {
    ::unsetenv("QV_APPROVE_SOCK");
    ::unsetenv("QV_APPROVALS_DIR");
    testfake::Test::TearDown();
  }
  // Passes the terminal both as the input and as the last argument, because ApproveFlow refuses to
  // go on unless input and output are terminals. The text itself is still collected in the string
  // streams.
  testfake::Ran RunTTY(const std::vector<std::string>& args, const std::string& typed) {
    Terminal t(typed);
    std::ostringstream out, err;
    int st = client::Run(args, t.fd(), out, err, t.fd());
    return {st, out.str(), err.str()};
  }
};

TEST_F(ApprovalsTest, ListingAsksAndOwnerApprovals) {
  testfake::Daemon d(sock, [](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "GET /v1/approvals") {
      // The entries cover an empty agent name, a first letter of more than one byte, a control
      // character that must not be printed, an ask already answered, an owner approval without a
      // kind, and a bare 7 that must be skipped.
      return Answer(200, R"([{"id":"ask_0123456789abcdef0123","kind":"agent","agent":"","summary":"Ümake shop public\u0007",
          "token":"laptop","created":"2026-01-02T03:04:05Z","state":"pending"},
          {"id":"ask_ffffffffffffffffffff","kind":"agent","agent":"Claude","summary":"Delete blog","state":"approved",
           "created":"2026-01-02T03:04:05Z"},
          {"id":"appr_1","summary":"Delete shop"}, 7])");
    }
    return std::nullopt;
  });
  ::setenv("TZ", "UTC", 1);
  // Times are printed in local time, so the zone is fixed to UTC for this run to make 03:04
  // certain.
  auto r = RunArgs({"approvals"});
  ::unsetenv("TZ");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "An AI tool asks to ümake shop public · token laptop · 2026-01-02 03:04 · waiting for you\n"
            "  quorvane approve ask_0123456789abcdef0123 | quorvane refuse ask_0123456789abcdef0123\n"
            "Claude asks to delete blog · 2026-01-02 03:04 · you said yes\n"
            "Delete shop · `sudo quorvane approve appr_1`\n");
}

TEST_F(ApprovalsTest, AnAskIsAnsweredThroughTheAPI) {
  testfake::Daemon d(sock, [](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "POST /v1/approvals/ask_0123456789abcdef0123/approve") {
      // The URL sits under result.action, the first place ResultLines looks, and gives the sign-in
      // line expected below.
      return Answer(200, R"({"summary":"Sign in to Tailscale","result":{"action":{"url":"https://login.example/z"}}})");
    }
    if (key == "POST /v1/approvals/ask_0123456789abcdef0123/refuse") return Answer(200, R"({"summary":"Sign in"})");
    return std::nullopt;
  });
  auto r = RunArgs({"approve", "ask_0123456789abcdef0123"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Approved: Sign in to Tailscale\nSign-in link: https://login.example/z\n");
  r = RunArgs({"refuse", "ask_0123456789abcdef0123"});
  EXPECT_EQ(r.out, "Refused: Sign in. Nothing was changed.\n");
  // This id does not have the form of an ask, so the command turns it down itself without calling
  // the API.
  r = RunArgs({"refuse", "appr_1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(QV-APPROVAL-005)"), std::string::npos);
}

TEST_F(ApprovalsTest, TheOwnerTypesTheCodeBack) {
  // Two replies for two connections: the first answers the peek, the second the confirmation.
  ApprovalSocket s(tmp / "approve.sock", {"{\"ok\":true,\"action\":\"delete\",\"summary\":\"Delete shop\"}\n",
                                          "{\"ok\":true,\"action\":\"delete\",\"summary\":\"Delete shop\"}\n"});
  auto r = RunTTY({"approve", "appr_1"}, "  482913  \n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Approve: Delete shop\nAction: delete\nConfirmation code: 482913\nType the code to approve: "
                   "Approved: Delete shop\n");
  // Whole lines are compared, so the order of keys counts, with id first as ApproveCall sets it.
  // The peek carries no code, and the typed spaces are gone from the second line.
  EXPECT_EQ(s.lines, (std::vector<std::string>{R"({"id":"appr_1","peek":true})", R"({"id":"appr_1","code":"482913"})"}));
}

// The first three cases have no replies because the flow must stop before it connects. "Nothing
// typed" and "an odd answer" use one call, the peek, and "a wrong code" uses both. The \x04 is
// Ctrl-D, which ends a terminal's input without a line.
TEST_F(ApprovalsTest, RefusalsOfTheConfirmation) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::string id;
    bool tty;
    std::string typed, err_has;
  } cases[] = {
      {"piped", {}, "appr_1", false, "", "(QV-APPROVAL-001)"},
      {"a path in the id", {}, "../appr_1", true, "", "(QV-APPROVAL-005)"},
      {"no code file", {}, "appr_2", true, "", "(QV-APPROVAL-005)"},
      {"nothing typed", {"{\"ok\":true,\"summary\":\"s\"}\n"}, "appr_1", true, "\x04", "(QV-APPROVAL-002)"},
      {"a wrong code", {"{\"ok\":true,\"summary\":\"s\"}\n", "{\"id\":\"QV-APPROVAL-002\",\"sentence\":\"Wrong.\"}\n"},
       "appr_1", true, "1\n", "Wrong. (QV-APPROVAL-002)"},
      {"an odd answer", {"{\"ok\":false}\n"}, "appr_1", true, "", "qvd: unexpected answer \"{\\\"ok\\\":false}\\n\""},
  };
  for (const auto& c : cases) {
    testfake::Ran r;
    {
      // Lives in its own block so that its thread is joined before the socket file is removed and
      // the next case listens on the same path.
      ApprovalSocket s(tmp / "approve.sock", c.replies);
      // RunArgs stands for the run without a terminal, which is the point of the "piped" case.
      r = c.tty ? RunTTY({"approve", c.id}, c.typed) : RunArgs({"approve", c.id});
    }
    ::unlink((tmp / "approve.sock").c_str());
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace qv::client

namespace qv::client {
namespace {

TEST_F(ApprovalsTest, TheActivityFeed) {
  testfake::Daemon d(sock, [](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    // The key includes the query, so this also checks that since comes before token and that the
    // two are joined with '&'.
    if (key == "GET /v1/activity?since=1d&token=laptop") {
      // The items follow the branches of ActivityWhat and ActivityLine: a tool that is no verb, a
      // key set by route, a failed backup, a call that only filed an ask, a request still open,
      // and an approval with neither asked nor name, which reads as "make p2 public".
      return Answer(200, R"({"activity":[
        {"time":"2026-01-02T03:04:05Z","token":"laptop","tool":"status","project":"p1","name":"shop","result":"ok"},
        {"time":"2026-01-02T03:04:05Z","method":"PUT","route":"/v1/projects/p1/keys/STRIPE","project":"p1","name":"shop",
         "key":"STRIPE","result":"ok","undo":{"method":"DELETE","path":"/v1/projects/p1/keys/STRIPE"}},
        {"time":"2026-01-02T03:04:05Z","method":"POST","route":"/v1/projects/p2/backups","project":"p2","name":"my blog",
         "result":"QV-MACHINE-004","undo":{"method":"POST","path":"/v1/projects/p2/undo"}},
        {"time":"2026-01-02T03:04:05Z","token":"d2","tool":"delete","method":"DELETE","route":"/v1/projects/p1",
         "project":"p1","name":"shop","agent":{"name":"Claude"},"status":202,"result":"asked"},
        {"time":"2026-01-02T03:04:05Z","action":"requested","asked":"delete","project":"p1","name":"shop",
         "agent":{"name":"Claude\u0007"},"result":"ok"},
        {"time":"2026-01-02T03:04:05Z","action":"approved","project":"p2","result":"ok"}]})");
    }
    // This pending ask matches the requested item on both project p1 and action delete, which
    // turns its ending into "waiting for you". The earlier delete call has no action field, so it
    // keeps "asked for your OK".
    if (key == "GET /v1/approvals") {
      return Answer(200, R"([{"id":"ask_0123456789abcdef0123","kind":"agent","state":"pending","project":"p1",
          "action":"delete"}])");
    }
    return std::nullopt;
  });
  ::setenv("TZ", "UTC", 1);
  auto r = RunArgs({"activity", "--since", "1d", "--token", "laptop"});
  ::unsetenv("TZ");
  EXPECT_EQ(r.status, 0) << r.err;
  // The backup's undo names p2 because "my blog" contains a space, while the key's undo can use
  // the name shop.
  EXPECT_EQ(r.out,
            "What AI tools did\n"
            "2026-01-02 03:04 · status · shop · laptop\n"
            "2026-01-02 03:04 · Set the key STRIPE on shop\n"
            "  undo: quorvane keys remove STRIPE --app shop\n"
            "2026-01-02 03:04 · Backed up my blog · failed\n"
            "  undo: quorvane undo p2\n"
            "2026-01-02 03:04 · Asked to delete shop · d2 · Claude (says it is) · asked for your OK\n"
            "2026-01-02 03:04 · Asked to delete shop · Claude (says it is) · waiting for you\n"
            "2026-01-02 03:04 · Asked to make p2 public · you said yes\n");
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } usage[] = {{{"activity", "--since", "2d"}, "--since takes 1h, 1d or 7d"},
               {{"activity", "--since"}, "--since needs a value"},
               {{"activity", "--token", "a/b"}, "--token takes a token's name"}};
  // Usage errors give status 2, unlike the 1 of a failed call, and are found before the feed is
  // requested.
  for (const auto& c : usage) {
    auto u = RunArgs(c.args);
    EXPECT_EQ(u.status, 2);
    EXPECT_NE(u.err.find(c.reason), std::string::npos) << u.err;
  }
}

}  // namespace
}  // namespace qv::client
