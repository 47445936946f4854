/*
 * Drives the approval socket from the client's side against a running server. The fixture decides
 * which uid the server sees and what the authority answers, so root and ordinary callers can both
 * be played without real privileges. Each test files approvals straight into the server's store,
 * sends raw request lines and then checks the answer, how often the work ran, how often the
 * authority was asked and what the audit log holds.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "base/unix_socket.h"
#include "core/api/approvals.h"
#include "core/api/server_fixture_test.h"
#include "testing/status.h"

namespace qv::api {
namespace {

// An authority that answers what the test says, and counts questions.
class Answering : public Authority {
 public:
  // Atomic because the server's tasks call the authority on their own threads while the test reads
  // and sets these.
  std::atomic<int> asked{0};
  std::atomic<bool> yes{false};
  R<bool> CheckAuthorization(const Ctx&, const Subject& s, const std::string& action, bool interactive) override {
    ++asked;
    EXPECT_EQ(action, "quorvane.approve");
    EXPECT_TRUE(interactive);
    // The pid has to be the client's real one from the kernel, carried all the way through to the
    // authority.
    EXPECT_GT(s.pid, 0);
    return yes.load();
  }
};

class ApproveSocketTest : public testing::ServerTest {
 protected:
  void StartAs(int64_t uid) {
    Config c = BaseConfig(&backend);
    c.authority = &answering;
    // Only uid and gid are made up; pid and start time stay those of the real peer.
    c.peer = [uid](const http::Peer& p) -> R<Cred> {
      return Cred{.uid = uid, .gid = uid, .pid = p.pid, .start_time = p.start_time};
    };
    StartWith(c);
  }
  // Sends raw bytes, optionally half-closes, and reads the answer line.
  Json Send(const std::string& bytes, bool shut = false) {
    auto fd = base::ConnectUnix(dir / "run/approve.sock");
    EXPECT_TRUE(IsOk(fd));
    if (!fd) return {};
    EXPECT_EQ(::send(fd->Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    if (shut) ::shutdown(fd->Get(), SHUT_WR);
    std::string got;
    char buf[4096];
    // Reads until the server closes the connection. The answer is sent after the work and its
    // audit line, so a test can check both as soon as Send returns.
    for (ssize_t n; (n = ::read(fd->Get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(got.ends_with("\n")) << got;
    auto v = base::json::ParseStrict(got);
    return v ? *v : Json();
  }
  // Gives the code of a filed approval without its newline, or an empty string once the file is
  // gone.
  std::string File(const PendingApproval& p) {
    auto v = base::ReadFile(dir / ("run/approvals/" + p.id), 64);
    return v ? base::TrimSpace(*v) : "";
  }
  // Approvals with different keys are separate, so a test that needs several passes a new key each
  // time.
  PendingApproval File(const std::string& key, std::function<St(const base::Context&)> run) {
    auto p = server->approvals().Request(key, "key_public", "p1", "Make key K public", std::move(run));
    EXPECT_TRUE(p);
    return *p;
  }

  testing::FakeBackend backend;
  Answering answering;
  int runs = 0;
  // Fails when the context carries no approval, so an ok answer also proves that the server passed
  // the id on to the work.
  std::function<St(const base::Context&)> counting = [this](const base::Context& ctx) -> St {
    ++runs;
    if (!ApprovalFrom(ctx)) return base::New("no approval in the context");
    return base::Ok();
  };
};

TEST_F(ApproveSocketTest, MalformedRequests) {
  StartAs(0);
  // The first case names this real approval, which leaves the missing newline as the only reason
  // for its refusal.
  auto p = File("k", counting);
  struct {
    const char* what;
    std::string bytes;
    bool shut;
    std::string id;
  } cases[] = {
      {"no newline, then the client closes", R"({"id":")" + p.id + R"(","peek":true})", true, "QV-MACHINE-003"},
      {"5000 bytes", std::string(5000, ' ') + "\n", false, "QV-MACHINE-003"},
      {"an id of the wrong form", R"({"id":"zz"})" "\n", false, "QV-APPROVAL-005"},
      {"no id", "{}\n", false, "QV-MACHINE-003"},
      {"not JSON", "approve it\n", false, "QV-MACHINE-003"},
      {"unknown id", R"({"id":"0123456789abcdef0123","peek":true})" "\n", false, "QV-APPROVAL-005"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // In a failing answer the id field is the catalogue id, not that of the approval.
    EXPECT_EQ(Send(k.bytes, k.shut)["id"], k.id);
  }
  EXPECT_EQ(runs, 0);
}

TEST_F(ApproveSocketTest, NonRootConfirmsOnlyThroughPolkit) {
  StartAs(1000);
  auto p = File("k", counting);
  // The refusal comes before the code is compared, so the wrong code here costs no try.
  Json refused = Send(R"({"id":")" + p.id + R"(","code":"x"})" "\n");
  EXPECT_EQ(refused["id"], "QV-APPROVAL-001");
  EXPECT_NE(refused["sentence"].get<std::string>().find(p.id), std::string::npos);
  EXPECT_EQ(Send(R"({"id":")" + p.id + R"(","peek":true})" "\n")["id"], "QV-APPROVAL-001");

  // Refused by the authority: the approval stays for another try.
  EXPECT_EQ(Send(R"({"id":")" + p.id + "\"}\n")["id"], "QV-APPROVAL-004");
  EXPECT_TRUE(server->approvals().Peek(p.id));
  answering.yes = true;
  EXPECT_EQ(Send(R"({"id":")" + p.id + "\"}\n"),
            (Json{{"ok", true}, {"action", "key_public"}, {"summary", "Make key K public"}}));
  EXPECT_EQ(runs, 1);
  // Only the refused and the granted confirmation reached the authority. The code and peek
  // requests were turned away before it, and the next request fails at the claim.
  EXPECT_EQ(answering.asked, 2);
  EXPECT_EQ(Send(R"({"id":")" + p.id + "\"}\n")["id"], "QV-APPROVAL-005");
  auto lines = AuditLines();
  ASSERT_FALSE(lines.empty());
  // The last line belongs to the granted confirmation, since the later try on the used approval
  // writes none.
  EXPECT_EQ(lines.back()["approval"], p.id);
  EXPECT_EQ(lines.back()["via"], "polkit");
  EXPECT_EQ(lines.back()["project"], "p1");
  EXPECT_EQ(lines.back()["result"], "ok");
}

TEST_F(ApproveSocketTest, RootConfirmsByCode) {
  StartAs(0);
  auto p = File("k1", counting);
  std::string code = File(p);
  ASSERT_EQ(code.size(), 9u);
  // Peek wins over a code in the same request: no try is used.
  Json peek = Send(R"({"id":")" + p.id + R"(","peek":true,"code":"WRONG"})" "\n");
  EXPECT_EQ(peek["ok"], true);
  EXPECT_EQ(peek["summary"], "Make key K public");
  // An empty code is still a code: it goes to the store and uses one of the two wrong tries, not
  // to polkit.
  EXPECT_EQ(Send(R"({"id":")" + p.id + R"(","code":""})" "\n")["id"], "QV-APPROVAL-002");
  EXPECT_EQ(Send(R"({"id":")" + p.id + R"(","code":"nope"})" "\n")["id"], "QV-APPROVAL-002");
  // Two wrong tries are spent by now, and the right code is still accepted.
  EXPECT_EQ(Send(R"({"id":")" + p.id + R"(","code":")" + code + "\"}\n")["ok"], true);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(answering.asked, 0);

  // Three wrong codes cancel, and that is written down.
  auto q = File("k2", counting);
  // Wrong tries are counted for each approval, so q starts afresh.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Send(R"({"id":")" + q.id + R"(","code":"x"})" "\n")["id"], "QV-APPROVAL-002");
  EXPECT_EQ(Send(R"({"id":")" + q.id + R"(","code":"x"})" "\n")["id"], "QV-APPROVAL-003");
  // The code file went with the cancelled approval, so File gives an empty code here. On an open
  // approval that would answer QV-APPROVAL-002; the 005 shows the approval is gone.
  EXPECT_EQ(Send(R"({"id":")" + q.id + R"(","code":")" + File(q) + "\"}\n")["id"], "QV-APPROVAL-005");

  // Work that fails still uses the approval up.
  auto f = File("k3", [](const base::Context&) -> St { return base::New("store on fire"); });
  // Read before the first use, because the file disappears with the approval and the second try
  // below needs the code.
  std::string fcode = File(f);
  Json failed = Send(R"({"id":")" + f.id + R"(","code":")" + fcode + "\"}\n");
  EXPECT_EQ(failed["id"], "QV-MACHINE-004");
  EXPECT_NE(failed["sentence"].get<std::string>().find("Make key K public"), std::string::npos);
  EXPECT_EQ(Send(R"({"id":")" + f.id + R"(","code":")" + fcode + "\"}\n")["id"], "QV-APPROVAL-005");
  // The cause is kept in the log, while the client only got the general answer with the summary.
  EXPECT_TRUE(logs.Has("api: approved " + f.id + " key_public: store on fire"));

  std::vector<std::string> results;
  for (const Json& l : AuditLines())
    if (!l["approval"].get<std::string>().empty()) results.push_back(l["result"]);
  // One line for each approval that ended: k1 used, k2 cancelled, k3 failed. Peeks and single
  // wrong codes leave none.
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "QV-APPROVAL-003", "QV-MACHINE-004"}));
  // The code is in no answer and no audit line.
  std::ifstream a(dir / "data/audit.log");
  std::string all((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find(code), std::string::npos);
}

}  // namespace
}  // namespace qv::api
