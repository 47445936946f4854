/*
 * Runs the API server under gtest, partly over its Unix sockets and partly by in-process calls
 * that carry an identity chosen by the test, and checks status, error id, back-end operation and
 * audit lines. The fakes append one string per recorded operation to a calls vector, so a row can
 * tell a refusal made before the back end from a failure inside it. A typical test fills a Config
 * from BaseConfig, changes what it needs, passes a copy to StartWith and walks a table of rows.
 * Rows of one test share a server and its audit log, so their order shows in the lines read back
 * at the end.
 */
#include "core/api/server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <grp.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/http/client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unix_socket.h"
#include "core/api/door.h"
#include "core/api/fake_backend_test.h"
#include "core/api/forward_cases_test.h"
#include "core/api/handlers.h"
#include "core/api/mem_exchange_test.h"
#include "core/api/server_fixture_test.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::api {
namespace {

using testing::FakeBackend;
using testing::ForwardCase;
using testing::ForwardCases;
using testing::MachinesOwn;
using testing::TargetOK;
using testing::GatedBackend;
using testing::MemExchange;
using testing::RefuseAll;
using testing::ServerTest;
using testing::Get;
using testing::IdOf;

// Goes through a real client and the socket, so the identity comes from the server's connection
// step. The in-process Call skips that step, because it hands ServeHTTP a context that is already
// filled.
TEST_F(ServerTest, ServesStatusOnTheSocket) {
  FakeBackend b;
  StartWith(BaseConfig(&b));
  http::Response r = Get(dir / "run/daemon.sock", "GET", "/v1/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  // The revoked-token count is only for callers who may act on the sweep,
  // and without a token store nobody may.
  EXPECT_EQ(r.body, "{\"version\":\"1.0.0\"}\n");
  // The whole vector is compared, so a status request that also asked the back end for something
  // else would fail here.
  EXPECT_EQ(b.calls, std::vector<std::string>{"Status"});
}

// Two tables cover two layers: the first sends well-formed HTTP that the router or a handler
// refuses, the second sends bytes that the HTTP layer itself can't accept. Both must end in the
// same JSON error form.
TEST_F(ServerTest, RefusalsOnTheSocket) {
  FakeBackend b;
  StartWith(BaseConfig(&b));
  std::string sock = dir / "run/daemon.sock";
  // The oversized row puts 2 << 20 = 2,097,152 spaces between the value and the closing brace. The
  // text is still valid JSON, so its 400 can come from the size and not from the syntax.
  struct {
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* id;
  } cases[] = {
      {"GET", "/v1/nothing", "", 404, "QV-MACHINE-003"},
      {"GET", "/v1/projects/", "", 404, "QV-MACHINE-003"},
      {"GET", "/v1/projects//logs", "", 404, "QV-MACHINE-003"},
      {"POST", "/v1/status", "", 404, "QV-MACHINE-003"},
      {"OPTIONS", "/v1/status", "", 404, "QV-MACHINE-003"},
      {"GET", "/v1/st%zzatus", "", 400, "QV-MACHINE-003"},
      // Past the 1 MiB limit, even for a body that would decode.
      {"PUT", "/v1/projects/p1/updates", "{\"git_push\":true," + std::string(2 << 20, ' ') + "}", 400,
       "QV-MACHINE-003"},
      {"PUT", "/v1/projects/p1/updates", "{\"git_push\":", 400, "QV-MACHINE-003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::Response r = Get(sock, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(IdOf(r), c.id);
    // A closing brace and a newline is how WriteJSON ends an answer, so this catches a refusal
    // written as plain text or with an empty body.
    EXPECT_TRUE(r.body.ends_with("}\n"));
  }

  // What the HTTP layer refuses before any route is the API's error too.
  struct {
    const char* what;
    // The exact bytes to send. They bypass http::Client, since an http::Request has no way to
    // express a header line without its colon or a line that is no request line.
    std::string wire;
    int status;
  } raw[] = {
      {"header too large", "GET /v1/status HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(80 << 10, 'a') + "\r\n\r\n",
       431},
      {"not a request line", "HELLO THERE\r\n\r\n", 400},
      {"a header line without its colon", "GET /v1/status HTTP/1.1\r\nHost x\r\n\r\n", 400},
  };
  for (const auto& c : raw) {
    SCOPED_TRACE(c.what);
    // A new connection for each row, closed when fd leaves scope, so one row's malformed bytes
    // can't spill into the next.
    auto fd = base::ConnectUnix(sock);
    ASSERT_TRUE(IsOk(fd));
    std::string_view left = c.wire;
    // send may take only part of the 80 KiB header, so the rest is retried. The server may also
    // refuse and close before it has read everything; MSG_NOSIGNAL turns the SIGPIPE of that case
    // into a failed send, and the loop then stops and goes on to read the answer.
    while (!left.empty()) {
      ssize_t n = ::send(fd->Get(), left.data(), left.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      left.remove_prefix(static_cast<size_t>(n));
    }
    std::string got;
    char buf[4096];
    // Reads until recv returns 0 or fails, which relies on the server closing the connection after
    // such a refusal. A connection kept open would leave the test waiting here.
    for (ssize_t n; (n = ::recv(fd->Get(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << got;
    EXPECT_NE(got.find("Content-Type: application/json\r\n"), std::string::npos) << got;
    auto body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << got;
    // The 4 skips the blank line's "\r\n\r\n". Everything after it must parse as one strict JSON
    // value, so stray bytes behind the body would fail the row too.
    auto v = base::json::ParseStrict(got.substr(body + 4));
    ASSERT_TRUE(v) << got;
    EXPECT_EQ((*v)["id"], "QV-MACHINE-003");
  }
  // Checked once after both tables: no row, whether refused by the router, the decoder or the HTTP
  // layer, may have reached an operation of the back end.
  EXPECT_TRUE(b.calls.empty());
}

TEST_F(ServerTest, SocketModeGroupAndACL) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the socket to another group";
  FakeBackend b;
  Config c = BaseConfig(&b);
  // Neither number has to belong to an existing account, since ownership and ACL entries hold
  // plain ids. They differ from each other so that a mix-up of group and user would show.
  c.gid = 4321;
  c.user_uid = 4242;
  StartWith(c);
  struct stat st {};
  ASSERT_EQ(lstat((dir / "run/daemon.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so those must
  // be clear as well. On a file with an ACL mask the group bits of st_mode show that mask, which
  // is why they still read 6 here.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, 4321u);
  char acl[128];
  ssize_t n = lgetxattr((dir / "run/daemon.sock").c_str(), "system.posix_acl_access", acl, sizeof acl);
  if (n < 0 && errno == ENOTSUP) GTEST_SKIP() << "this file system keeps no ACLs";
  // A 4-byte version and five entries of 8 bytes make 44. The buffer is larger than that, so an
  // ACL with an extra entry shows up as a wrong length and not as a failed call.
  ASSERT_EQ(n, 44);
  const unsigned char want[44] = {2, 0, 0, 0,                                 // version
                                  1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,         // owner
                                  2, 0, 6, 0, 0x92, 0x10, 0, 0,               // uid 4242
                                  4, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,         // owning group
                                  0x10, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,      // mask
                                  0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};     // others
  // Comparing the bytes pins the order of the entries as well as their content. The uid set above,
  // 4242, is 0x1092 and is stored low byte first, hence 0x92, 0x10.
  EXPECT_EQ(std::memcmp(acl, want, 44), 0);
  // The approval socket gets the group and mode but no ACL.
  ASSERT_EQ(lstat((dir / "run/approve.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, 4321u);
  // A file whose access is fully described by its mode has no such attribute, and the call returns
  // -1. A result of 0 or more would mean that an ACL was put on the approval socket too.
  EXPECT_LT(lgetxattr((dir / "run/approve.sock").c_str(), "system.posix_acl_access", acl, sizeof acl), 0);
}

// Walks through what can already be at the socket path: a dead socket is replaced, a live one and
// a regular file are refused. The first server keeps running through the later steps, which is why
// the second and third configurations need paths of their own.
TEST_F(ServerTest, StaleBusyAndForeignFilesAtTheSocketPath) {
  FakeBackend b;
  std::string sock = dir / "run/daemon.sock";
  {
    // A socket left behind by a process that is gone.
    std::filesystem::create_directories(dir / "run");
    // The descriptor is closed at the end of this block, but closing a Unix socket doesn't remove
    // its name from the file system. That leaves a socket file with no listener, which the
    // existence check below confirms before the server starts.
    auto fd = base::ListenUnix(sock, 0600);
    ASSERT_TRUE(IsOk(fd));
  }
  ASSERT_TRUE(std::filesystem::exists(sock));
  StartWith(BaseConfig(&b));
  EXPECT_EQ(Get(sock, "GET", "/v1/status").status, 200);

  // A live one refuses a second server.
  Config second = BaseConfig(&b);
  // With an approve path of its own, the second server can clash with the first on the API socket
  // alone, so the message compared below has one possible path to name.
  second.approve_sock = dir / "run/approve2.sock";
  auto s2 = Server::Start(second);
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().Message(), "api: " + sock + " is in use by another process");
  EXPECT_EQ(Get(sock, "GET", "/v1/status").status, 200);  // the first one still serves

  // A regular file is never taken for a socket.
  dir.Write("other/daemon.sock", "not a socket");
  Config third = BaseConfig(&b);
  third.api_sock = dir / "other/daemon.sock";
  third.approve_sock = dir / "other/approve.sock";
  auto s3 = Server::Start(third);
  ASSERT_FALSE(s3);
  EXPECT_EQ(s3.error().Message(), "api: " + third.api_sock + " exists and is not a socket");
  // The refusal must also leave the file as it was: a start that unlinked first and complained
  // afterwards would pass the message check but fail this one.
  EXPECT_EQ(dir.Read("other/daemon.sock"), "not a socket");

  // Without its two required parts nothing starts.
  Config none = BaseConfig(nullptr);
  // This configuration names the same socket that the first server still holds, yet the error is
  // about the missing parts and not about a path in use. The check for required parts therefore
  // comes before any listening.
  auto s4 = Server::Start(none);
  ASSERT_FALSE(s4);
  EXPECT_EQ(s4.error().Message(), "api: Backend and Authority are required");
}

// The second start meets the file its predecessor left and has to treat it as stale. The old
// server is closed and destroyed before that, so nothing listens there any more.
TEST_F(ServerTest, CloseLeavesTheSocketFilesForTheNextStart) {
  FakeBackend b;
  StartWith(BaseConfig(&b));
  ASSERT_TRUE(server->Close());
  EXPECT_TRUE(std::filesystem::exists(dir / "run/daemon.sock"));
  server.reset();
  StartWith(BaseConfig(&b));
  EXPECT_EQ(Get(dir / "run/daemon.sock", "GET", "/v1/status").status, 200);
}

// The publish route of a back end that records who asked.
class PublishRecorder : public FakeBackend {
 public:
  // Publish runs on a thread of the server while the test polls from its own, so both sides take
  // this mutex before they touch seen.
  std::mutex mu;
  // present stays false until the first call has stored a peer, which makes this field the signal
  // that the polling loop waits for as well as the value compared afterwards.
  PeerInfo seen;
  R<Json> Publish(const Ctx& ctx, const std::string& id) override {
    std::lock_guard l(mu);
    seen = PeerFrom(ctx);
    calls.push_back("Publish " + id);
    return Json{{"job_id", "j_1"}, {"project", id}};
  }
};

// Checks that a socket caller is known by what the kernel reports about the connecting process. A
// forked child takes another uid and gid, sends a publish request that states nothing about
// itself, and the back end must still see its uid, gid, pid and start time.
TEST_F(ServerTest, ForkedClientIsNamedByTheKernel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  constexpr uid_t kUid = 65534;
  constexpr gid_t kGid = 65534;
  ::chmod(dir.path().c_str(), 0755);
  PublishRecorder b;
  Config c = BaseConfig(&b);
  // The socket is mode 0660 with this group, and user_uid stays 1000, so the child gets in by its
  // group and not by the ACL entry of the API user.
  c.gid = kGid;
  StartWith(c);
  // Built before the fork, so that the child can copy the path without allocating memory.
  std::string sock = dir / "run/daemon.sock";

  // The pipes put the two processes in step. The child waits on go before it connects and on done
  // after it has read its answer, so its pid stays in use while the server and the test look it
  // up.
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  // Only the forking thread exists in the child, and a lock that another thread held at that
  // moment stays locked there. An allocation or a gtest check could hang, so the child reports
  // through _exit codes 10 to 15, one for each step that can fail.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only plain system calls here: the parent has threads.
    char x;
    // The order matters: changing the uid last, because a process that has given up root may no
    // longer change its groups. All of it happens before connect, when the kernel records the
    // credentials that the server will read.
    if (setresgid(kGid, kGid, kGid) != 0 || setgroups(0, nullptr) != 0 || setresuid(kUid, kUid, kUid) != 0)
      _exit(10);
    if (read(go[0], &x, 1) != 1) _exit(11);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, because nothing here checks its length. The zeroed
    // structure supplies the terminating NUL.
    std::memcpy(a.sun_path, sock.c_str(), sock.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(12);
    // Content-Length is 0, so the request is complete with its blank line. The writes and reads
    // use sizeof req - 1 to leave out the string's NUL, which would otherwise count as the first
    // byte of a next request.
    const char req[] = "POST /v1/projects/app1/publish HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    if (write(fd, req, sizeof req - 1) != static_cast<ssize_t>(sizeof req - 1)) _exit(13);
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    // "HTTP/1.1 202" is 8 + 1 + 3 = 12 bytes, so this compares the protocol and status and nothing
    // after them. Fewer than 12 bytes from the single read counts as a failure.
    if (n < 12 || std::memcmp(buf, "HTTP/1.1 202", 12) != 0) _exit(14);
    // Stay alive until the parent has read this process's start time.
    if (read(done[0], &x, 1) != 1) _exit(15);
    _exit(0);
  }
  close(go[0]);
  close(done[0]);
  // Read while the child is still held on go, so the process is there to be asked. The value
  // becomes the expected start_time in the Cred compared below.
  auto start_time = base::ProcessStartTime(child);
  ASSERT_TRUE(start_time);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  // Wait for the call to be served.
  for (int i = 0; i < 500; ++i) {
    {
      // Polls at most 500 times with 10 ms between, about 5 seconds. The lock has a block of its
      // own so that it is released before the sleep; held across it, it would keep Publish from
      // storing the peer. When time runs out the test goes on, and the check of present reports
      // it.
      std::lock_guard l(b.mu);
      if (b.seen.present) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(write(done[1], "d", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The raw wait status is printed on failure, with the exit code in its second byte: a child that
  // could not connect leaves with 12 and shows as 12 * 256 = 3072.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  {
    std::lock_guard l(b.mu);
    ASSERT_TRUE(b.seen.present);
    EXPECT_EQ(b.seen.session, "");
    // Uses the whole Cred, so a wrong start time fails as surely as a wrong uid. An empty session,
    // checked just above, marks a direct socket caller as opposed to a dashboard or token one.
    EXPECT_EQ(b.seen.cred, (Cred{kUid, kGid, child, *start_time}));
  }
  auto lines = AuditLines();
  ASSERT_EQ(lines.size(), 1u);
  const Json& l = lines[0];
  EXPECT_EQ(l["action"], "request");
  EXPECT_EQ(l["via"], "socket");
  EXPECT_EQ(l["uid"], kUid);
  EXPECT_EQ(l["pid"], child);
  EXPECT_EQ(l["project"], "app1");
  EXPECT_EQ(l["method"], "POST");
  // The audit line holds the route's pattern, while the app's id has a field of its own. Lines for
  // different apps can thus be grouped by route.
  EXPECT_EQ(l["route"], "/v1/projects/{id}/publish");
  EXPECT_EQ(l["status"], 202);
  EXPECT_EQ(l["result"], "ok");
  // An empty session is left out of the line and not written as an empty string, so a reader has
  // to treat a missing key as "none".
  EXPECT_FALSE(l.contains("session"));
}

// Every route of the table, asked by an ordinary local user of a back end
// that offers none of the optional interfaces and a server with none of
// the optional stores: what each one answers.
TEST_F(ServerTest, EveryRouteWithAbsentInterfaces) {
  FakeBackend b;
  Config c = BaseConfig(&b);
  c.user_uid = 0;  // no admin but root: uid 1000 is any member of the group
  // Uid 1000 calls the routes below, and with user_uid 0 it holds no admin rights. That is what
  // makes the host-wide settings answer 403 in the table.
  StartWith(c);
  // Routes that answer otherwise than 404 QV-MACHINE-003.
  const std::map<Handler, std::pair<int, std::string>> other = {
      {kit::hDaemonStatus, {200, ""}},
      {kit::hProjects, {200, ""}},
      // A back-end operation that the fake does not expect fails inside.
      {kit::hProject, {500, "QV-MACHINE-004"}},
      {kit::hProjectPassword, {500, "QV-MACHINE-004"}},
      {kit::hPublish, {500, "QV-MACHINE-004"}},
      {kit::hUndo, {500, "QV-MACHINE-004"}},
      {kit::hPreview, {500, "QV-MACHINE-004"}},
      {kit::hReleases, {500, "QV-MACHINE-004"}},
      {kit::hLogs, {500, "QV-MACHINE-004"}},
      {kit::hVisitors, {500, "QV-MACHINE-004"}},
      {kit::hScheduledJobs, {500, "QV-MACHINE-004"}},
      {kit::hRemote, {500, "QV-MACHINE-004"}},
      {kit::hLoginState, {500, "QV-MACHINE-004"}},
      {kit::hFrontdoors, {500, "QV-MACHINE-004"}},
      {kit::hNotice, {500, "QV-MACHINE-004"}},
      {kit::hOnline, {500, "QV-MACHINE-004"}},
      {kit::hOffline, {500, "QV-MACHINE-004"}},
      {kit::hDeleteProject, {500, "QV-MACHINE-004"}},

      {kit::hSetResources, {400, "QV-MACHINE-003"}},

      {kit::hBackend, {500, "QV-MACHINE-004"}},
      {kit::hBackendKeys, {500, "QV-MACHINE-004"}},
      {kit::hBackendAuth, {500, "QV-MACHINE-004"}},
      {kit::hBackendStorage, {500, "QV-MACHINE-004"}},
      {kit::hBackendRealtime, {500, "QV-MACHINE-004"}},
      {kit::hBackendFunctions, {500, "QV-MACHINE-004"}},
      {kit::hSetBackend, {400, "QV-MACHINE-003"}},
      {kit::hRotateBackendKey, {400, "QV-MACHINE-003"}},
      {kit::hSetBackendAuth, {400, "QV-MACHINE-003"}},
      {kit::hSetBackendStorage, {400, "QV-MACHINE-003"}},
      {kit::hSetBackendRealtime, {400, "QV-MACHINE-003"}},
      {kit::hSetBackendFunctions, {400, "QV-MACHINE-003"}},
      {kit::hSetBackendProvider, {400, "QV-MACHINE-003"}},  // "p1" is no provider
      {kit::hVisibility, {400, "QV-MACHINE-003"}},
      // No body.
      {kit::hSetUpdates, {400, "QV-MACHINE-003"}},
      {kit::hSetRemote, {400, "QV-MACHINE-003"}},
      {kit::hAddProject, {400, "QV-MACHINE-003"}},
      {kit::hDomains, {500, "QV-MACHINE-004"}},
      {kit::hEvents, {200, ""}},
      {kit::hPlaces, {500, "QV-MACHINE-004"}},
      {kit::hProtection, {500, "QV-MACHINE-004"}},
      {kit::hSetProtection, {400, "QV-MACHINE-003"}},
      {kit::hBackups, {500, "QV-MACHINE-004"}},
      {kit::hBackUpNow, {500, "QV-MACHINE-004"}},
      {kit::hCheckBackups, {500, "QV-MACHINE-004"}},
      {kit::hRestore, {400, "QV-MACHINE-003"}},
      {kit::hSetKey, {400, "QV-MACHINE-003"}},
      {kit::hSetDatabase, {400, "QV-MACHINE-003"}},
      {kit::hSQL, {400, "QV-MACHINE-003"}},
      {kit::hListKeys, {500, "QV-MACHINE-004"}},
      {kit::hDeleteKey, {500, "QV-MACHINE-004"}},
      {kit::hAddDomain, {400, "QV-MACHINE-003"}},
      {kit::hSaveDomain, {400, "QV-MACHINE-003"}},
      {kit::hApproveDomain, {400, "QV-MACHINE-003"}},
      {kit::hSetAppGitToken, {400, "QV-MACHINE-003"}},
      {kit::hAppGitToken, {500, "QV-MACHINE-004"}},
      {kit::hDeleteAppGitToken, {500, "QV-MACHINE-004"}},
      // The body is read first.
      {kit::hAcceptNotice, {400, "QV-MACHINE-003"}},
      // Host-wide owner settings are the admin's, and a member is told so.
      {kit::hDefaultResources, {403, "QV-MACHINE-030"}},
      {kit::hAddPlace, {403, "QV-MACHINE-030"}},
      {kit::hRemovePlace, {403, "QV-MACHINE-030"}},
      {kit::hRecoveryKey, {403, "QV-MACHINE-030"}},
      {kit::hRecoveryKeySaved, {403, "QV-MACHINE-030"}},
      {kit::hLANOn, {403, "QV-MACHINE-030"}},
      {kit::hLANOff, {403, "QV-MACHINE-030"}},
      {kit::hLANMount, {403, "QV-MACHINE-030"}},
      {kit::hLANUnmount, {403, "QV-MACHINE-030"}},
      {kit::hListDomainMove, {403, "QV-MACHINE-030"}},
      {kit::hApplyDomainMove, {403, "QV-MACHINE-030"}},
      {kit::hDisableRemote, {403, "QV-MACHINE-030"}},
      {kit::hCloudflareKey, {403, "QV-MACHINE-030"}},
      {kit::hTailscaleKey, {403, "QV-MACHINE-030"}},
      {kit::hLogin, {403, "QV-MACHINE-030"}},
      {kit::hFrontdoorSetup, {403, "QV-MACHINE-030"}},
      {kit::hFrontdoorSignOut, {403, "QV-MACHINE-030"}},
      // Asks: none is filed, so every id is unknown.
      {kit::hApprovals, {200, ""}},
      {kit::hApproval, {404, "QV-APPROVAL-005"}},
      {kit::hApproveAsk, {404, "QV-APPROVAL-005"}},
      {kit::hRefuseAsk, {404, "QV-APPROVAL-005"}},
      {kit::hAgentPrompt, {200, ""}},
      {kit::hActivity, {200, ""}},
  };
  // Counts the rows visited, so that a change in the table's size is noticed even when the new
  // route gives the default answer.
  int rows = 0;
  for (const auto& row : Table()) {
    std::string path;
    std::string_view p = row.route.path;
    // Turns a route pattern into a concrete path: "{id}" becomes "p1", and a parameter with "..."
    // in its braces, which may span several segments, becomes "a/b". So
    // "/v1/projects/{id}/publish" is asked as "/v1/projects/p1/publish". Each '{' needs its '}',
    // since the scan resumes just behind it.
    for (size_t i = 0; i < p.size();) {
      if (p[i] == '{') {
        size_t e = p.find('}', i);
        path += p.substr(i, e - i).find("...") != std::string_view::npos ? "a/b" : "p1";
        i = e + 1;
      } else {
        path += p[i++];
      }
    }
    SCOPED_TRACE(std::string(row.route.method) + " " + path);
    // The calls carry no body. A route that decodes its body before it looks for its interface
    // therefore answers 400, which is why so many setters are listed with that status.
    MemExchange w = Call(std::string(row.route.method), path, As(1000));
    auto it = other.find(row.handler);
    // A route missing from the map must answer 404 with QV-MACHINE-003, the answer for an
    // interface the back end doesn't offer. A new route needs an entry when it behaves otherwise.
    int want = it == other.end() ? 404 : it->second.first;
    std::string id = it == other.end() ? "QV-MACHINE-003" : it->second.second;
    EXPECT_EQ(w.status(), want);
    // An empty id in the map means that the id is not looked at; the 200 rows use it, because
    // their answers are not errors.
    if (!id.empty()) {
      EXPECT_EQ(w.id(), id);
    }
    ++rows;
  }
  // Adding or removing a route fails here until this number is changed, which is the moment to
  // decide whether the route also needs an entry in the map above.
  EXPECT_EQ(rows, 162);
}

// First asks a server without the ticket functions, then starts another with them. StartWith takes
// its Config by value, so c can be extended and used again.
TEST_F(ServerTest, TicketRoutesCheckInOrder) {
  FakeBackend b;
  Config c = BaseConfig(&b);
  StartWith(c);
  // Absent: 404 whatever the caller.
  EXPECT_EQ(Call("POST", "/v1/ui/ticket", As(1000)).status(), 404);
  EXPECT_EQ(Call("POST", "/v1/ui/ticket/state", As(1000), R"({"ticket":"t"})").status(), 404);
  (void)server->Close();
  // The old server has to be gone before the same paths are listened on again, or the new start
  // would find them in use.
  server.reset();

  std::vector<Cred> asked;
  // Records the caller it was given, so the test can tell how often a ticket was really made and
  // for whom.
  c.ui_ticket = [&](const Cred& cred) -> R<UITicket> {
    asked.push_back(cred);
    return UITicket{"http://127.0.0.1:4000/", "tk"};
  };
  c.ui_redeemed = [](const std::string& t) { return t == "used"; };
  StartWith(c);
  struct {
    const char* what;
    const char* target;
    base::Context ctx;
    std::string body;
    int status;
    std::string want;  // the id of a refusal, or the answer's text
  } cases[] = {
      {"dashboard session", "/v1/ui/ticket", As(1000, "ui:ab12cd34"), "", 403, "QV-MACHINE-003"},
      {"no identity", "/v1/ui/ticket", base::Context::Background(), "", 403, "QV-MACHINE-003"},
      {"root", "/v1/ui/ticket", As(0), "", 403, "QV-MACHINE-017"},
      {"user", "/v1/ui/ticket", As(1000), "", 200, R"({"url":"http://127.0.0.1:4000/","ticket":"tk"})"},
      {"state from a token", "/v1/ui/ticket/state", As(1000, "token:ci"), R"({"ticket":"used"})", 403,
       "QV-MACHINE-003"},
      {"state without body", "/v1/ui/ticket/state", As(1000), "", 400, "QV-MACHINE-003"},
      {"state, empty ticket", "/v1/ui/ticket/state", As(1000), R"({"ticket":""})", 400, "QV-MACHINE-003"},
      {"state, wrong type", "/v1/ui/ticket/state", As(1000), R"({"ticket":5})", 400, "QV-MACHINE-003"},
      {"state, lenient body", "/v1/ui/ticket/state", As(1000), R"({"TICKET":"used","other":1} trailing)", 200,
       R"({"redeemed":true})"},
      {"state, unknown ticket", "/v1/ui/ticket/state", As(0), R"({"ticket":"new"})", 200, R"({"redeemed":false})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    MemExchange w = Call("POST", k.target, k.ctx, k.body);
    EXPECT_EQ(w.status(), k.status);
    if (k.status == 200) {
      // The newline is the one WriteJSON adds. The lenient row shows what the decoder forgives:
      // "TICKET" matches ticket in spite of its case, an unknown key is skipped, and text after
      // the closing brace is ignored.
      EXPECT_EQ(w.body(), k.want + "\n");
    } else {
      EXPECT_EQ(w.id(), k.want);
    }
  }
  // Four rows ask for a ticket and one gets it. The dashboard session, the caller without identity
  // and root must each be refused before this function is called.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].uid, 1000);
  EXPECT_EQ(asked[0].pid, 4242);
}

// A back end whose online-address and front-door operations record their
// arguments.
class FrontBackend : public FakeBackend {
 public:
  R<Json> SetRemote(const Ctx&, const std::string& user, const std::string& pass) override {
    // The pieces are joined with single spaces, so spaces inside an argument stay visible. For the
    // name " ann " and the password " p " the record is "SetRemote ann  p ": the name was trimmed
    // and the password was passed on untouched.
    calls.push_back("SetRemote " + user + " " + pass);
    return Json{{"enabled", true}, {"username", user}};
  }
  R<Json> Remote(const Ctx&) override {
    calls.push_back("Remote");
    return Json{{"enabled", true}, {"username", "ann"}};
  }
  St DisableRemote(const Ctx&) override {
    calls.push_back("DisableRemote");
    return base::Ok();
  }
  R<Json> ConnectCloudflare(const Ctx&, const std::string& token) override {
    calls.push_back("ConnectCloudflare " + token);
    return Json{{"provider", "cloudflare"}, {"state", "connected"}};
  }
  R<Json> SetTailscaleKey(const Ctx&, const std::string& key) override {
    calls.push_back("SetTailscaleKey " + key);
    return Json{{"provider", "tailscale"}, {"state", "starting"}};
  }
  R<std::vector<Json>> Frontdoors(const Ctx&) override {
    calls.push_back("Frontdoors");
    // The action with its login address is there to be withheld: the last checks of the test below
    // expect it for a local user and not for a token.
    return std::vector<Json>{Json{{"provider", "tailscale"}, {"state", "login"},
                                  {"action", {{"step", "login"}, {"url", "https://login"}}}}};
  }
  R<Json> FrontdoorSetup(const Ctx&, const std::string& provider) override {
    calls.push_back("FrontdoorSetup " + provider);
    return Json{{"provider", provider}, {"state", "starting"}};
  }
  St FrontdoorSignOut(const Ctx&, const std::string& provider) override {
    calls.push_back("FrontdoorSignOut " + provider);
    return base::Ok();
  }
};

// The rows show the order of the checks by combining two faults. A broken body from an app token
// gives 400 and not 403, so for the login the body is decoded before the caller is judged.
TEST_F(ServerTest, OnlineAddressAndFrontDoorChecks) {
  FrontBackend b;
  Config c = BaseConfig(&b);
  // This splits two roles that BaseConfig gives to one uid: 1500 and root act as admins, while
  // 1000 is an ordinary member of the group.
  c.user_uid = 1500;  // the configured API user
  StartWith(c);
  auto app_token = WithGrant(As(1000, "token:site"), Grant{.name = "site", .kind = "app"});
  // The row of 513 bytes holds a space, 511 letters and a space. Trimmed it would be 511 bytes
  // long, yet it is refused, so the length is judged on the token as sent and the trim comes
  // after.
  struct {
    const char* what;
    const char* method;
    const char* target;
    base::Context ctx;
    std::string body;
    int status;
    std::string call;  // the operation called, "" for none
    std::string id = "QV-MACHINE-003";  // the refusal's
  } cases[] = {
      {"login: bad body before caller", "PUT", "/v1/remote", app_token, "{", 400, ""},
      {"login: app token", "PUT", "/v1/remote", app_token, R"({"username":"ann","password":"p"})", 403, ""},
      {"login: group member", "PUT", "/v1/remote", As(1000), R"({"username":"ann","password":"p"})", 403, "",
       "QV-MACHINE-030"},
      {"login: root, trimmed name", "PUT", "/v1/remote", As(0), R"({"username":" ann ","password":" p "})", 200,
       "SetRemote ann  p "},
      {"login: API user", "PUT", "/v1/remote", As(1500), R"({"username":"bo","password":"x"})", 200,
       "SetRemote bo x"},
      {"switch off: token", "DELETE", "/v1/remote", app_token, "", 403, ""},
      {"switch off: group member", "DELETE", "/v1/remote", As(1000), "", 403, "", "QV-MACHINE-030"},
      {"switch off: admin", "DELETE", "/v1/remote", As(0), "", 204, "DisableRemote"},
      {"cloudflare: group member", "PUT", "/v1/frontdoor/cloudflare/key", As(1000), R"({"token":"t"})", 403, "",
       "QV-MACHINE-030"},
      {"cloudflare: blank", "PUT", "/v1/frontdoor/cloudflare/key", As(0), R"({"token":"   "})", 400, ""},
      {"cloudflare: 513 bytes", "PUT", "/v1/frontdoor/cloudflare/key", As(0),
       R"({"token":" )" + std::string(511, 'k') + R"( "})", 400, ""},
      {"cloudflare: trimmed", "PUT", "/v1/frontdoor/cloudflare/key", As(0), R"({"token":" tok "})", 200,
       "ConnectCloudflare tok"},
      {"tailscale: wrong form", "PUT", "/v1/frontdoor/tailscale/key", As(0), R"({"key":"abc"})", 400, ""},
      {"tailscale: trimmed", "PUT", "/v1/frontdoor/tailscale/key", As(0), R"({"key":" tskey-auth-k1 "})", 200,
       "SetTailscaleKey tskey-auth-k1"},
      {"setup: group member", "POST", "/v1/frontdoor/tailscale/setup", As(1000), "", 403, "", "QV-MACHINE-030"},
      {"setup: admin", "POST", "/v1/frontdoor/tailscale/setup", As(0), "", 202, "FrontdoorSetup tailscale"},
      {"sign out: group member", "DELETE", "/v1/frontdoor/tailscale", As(1000), "", 403, "", "QV-MACHINE-030"},
      {"sign out: admin", "DELETE", "/v1/frontdoor/tailscale", As(1500), "", 204, "FrontdoorSignOut tailscale"},
      {"remote domain: no interface", "PUT", "/v1/remote/domain", As(0), R"({"name":"x.com"})", 404, ""},
      {"approve remote domain: no interface", "POST", "/v1/remote/domain/approve", As(0), "", 404, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    b.calls.clear();
    MemExchange w = Call(k.method, k.target, k.ctx, k.body);
    EXPECT_EQ(w.status(), k.status) << w.body();
    if (k.status >= 400) {
      EXPECT_EQ(w.id(), k.id);
    }
    // Compares the whole record, so an empty call asserts that nothing was reached. A refusal with
    // the right status fails if the operation ran first.
    EXPECT_EQ(b.calls, k.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.call});
  }
  // What token callers may not see.
  MemExchange r = Call("GET", "/v1/remote", app_token);
  // The fake reports a username too; a token caller is told merely that the address is on, and the
  // line below shows the same answer in full for a local user.
  EXPECT_EQ(r.body(), "{\"enabled\":true}\n");
  EXPECT_EQ(Call("GET", "/v1/remote", As(1000)).body(), "{\"enabled\":true,\"username\":\"ann\"}\n");
  EXPECT_EQ(Call("GET", "/v1/frontdoor", As(1000, "token:ci")).body(),
            "{\"frontdoors\":[{\"provider\":\"tailscale\",\"state\":\"login\"}]}\n");
  EXPECT_TRUE(Call("GET", "/v1/frontdoor", As(1000)).json()["frontdoors"][0].contains("action"));
}

TEST_F(ServerTest, AppReachGate) {
  GatedBackend b;
  // The set of apps the local caller reaches. "theirs" is absent from it and "nope" exists
  // nowhere, and both must give the same 404, so the answer doesn't reveal which ids are taken.
  b.reached = {"mine"};
  b.job_apps = {{"j_theirs", "theirs"}, {"j_mine", "mine"}};
  StartWith(BaseConfig(&b));
  // A 500 is the good outcome for an app route here: the gate let the call through and the fake's
  // unexpected operation failed. QV-MACHINE-024 is the gate's own refusal, while a job route
  // answering 404 with QV-MACHINE-003 has passed the gate and ended in its handler.
  struct {
    const char* what;
    const char* method;
    const char* target;
    base::Context ctx;
    int status;
    const char* id;
  } cases[] = {
      {"another user's app", "GET", "/v1/projects/theirs/logs", As(1000), 404, "QV-MACHINE-024"},
      {"an app that does not exist", "GET", "/v1/projects/nope", As(1000), 404, "QV-MACHINE-024"},
      {"no identity", "GET", "/v1/projects/mine", base::Context::Background(), 404, "QV-MACHINE-024"},
      {"own app reaches its handler", "GET", "/v1/projects/mine/logs", As(1000), 500, "QV-MACHINE-004"},
      {"root reaches every app", "GET", "/v1/projects/theirs/logs", As(0), 500, "QV-MACHINE-004"},
      {"a token's grant is judged by its grant", "GET", "/v1/projects/theirs/logs",
       WithGrant(As(1000, "token:t"), Grant{.kind = "app", .apps = {"x"}}), 500, "QV-MACHINE-004"},
      {"publish checks reach itself", "POST", "/v1/projects/theirs/publish", As(1000), 500, "QV-MACHINE-004"},
      {"job of another user's app", "GET", "/v1/jobs/j_theirs", As(1000), 404, "QV-MACHINE-024"},
      {"own job goes on to its handler", "GET", "/v1/jobs/j_mine", As(1000), 404, "QV-MACHINE-003"},
      {"unknown job goes on to its handler", "GET", "/v1/jobs/j_none", As(1000), 404, "QV-MACHINE-003"},
      {"lists are not stopped", "GET", "/v1/projects", As(1000), 200, ""},
      // An id no app can have never gets as far as a log line.
      {"a line break and an escape", "GET", "/v1/projects/x%0Aqvd: forged%1b[2J/logs", As(1000),
       400, "QV-MACHINE-003"},
      {"a NUL", "GET", "/v1/projects/theirs%00/logs", As(1000), 400, "QV-MACHINE-003"},
      {"a control in a job id", "GET", "/v1/jobs/j%7f", As(1000), 400, "QV-MACHINE-003"},
      {"a delete", "DELETE", "/v1/projects/mine%0D", As(1000), 400, "QV-MACHINE-003"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    MemExchange w = Call(k.method, k.target, k.ctx);
    EXPECT_EQ(w.status(), k.status);
    EXPECT_EQ(w.id(), k.id);
  }
  // The line names the route's pattern and quotes the app id, so the path as the caller wrote it
  // doesn't go into the log.
  EXPECT_TRUE(logs.Has("api: GET /v1/projects/{id}/logs refused: uid 1000 doesn't reach app \"theirs\""));
  // One request, at most one line: nothing a caller sent breaks a line or
  // reaches the terminal that reads the log.
  std::lock_guard lk(logs.mu);
  // The mutex is taken after the last logs.Has call, since Has locks it too and a std::mutex can't
  // be locked twice by one thread. It also has to come after the last request, because the log
  // sink needs it.
  for (const auto& line : logs.lines) {
    std::string_view text(line);
    // A line's own closing newline is 0x0a and would count as a control character in the scan, so
    // one is taken off first; a second one would still be found.
    if (text.ends_with('\n')) text.remove_suffix(1);
    // The cast matters for bytes of 0x80 and up: where char is signed they are negative and would
    // compare as less than 0x20, so ordinary UTF-8 text would be reported.
    for (char c : text)
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << "in the log line: " << base::Quote(line);
  }
}

// Uid 1000 reaches one of the two apps. The other is listed with its name and state but without
// id, path or kind, so the caller can see that it is there and has nothing to address it by.
TEST_F(ServerTest, ProjectListShowsOthersAppsOnlyAtAGlance) {
  GatedBackend b;
  b.reached = {"mine"};
  b.projects = {Project{.id = "mine", .name = "Mine", .state = "live", .kind = "static"},
                Project{.id = "theirs", .name = "Theirs", .state = "stopped", .kind = "node"}};
  StartWith(BaseConfig(&b));
  // Compared as text and not as parsed JSON, so the order of the keys and the fields left out are
  // part of the check.
  EXPECT_EQ(Call("GET", "/v1/projects", As(1000)).body(),
            R"({"projects":[{"id":"mine","name":"Mine","path":"","state":"live","kind":"static"},)"
            R"({"name":"Theirs","state":"stopped"}]})"
            "\n");
  EXPECT_EQ(Call("GET", "/v1/projects", As(0)).json()["projects"][1]["id"], "theirs");
  b.projects.clear();
  // An empty list must be written as [] and not as null, so that a client can loop over it without
  // a special case.
  EXPECT_EQ(Call("GET", "/v1/projects", As(0)).body(), "{\"projects\":[]}\n");
}

TEST_F(ServerTest, Forwarding) {
  FakeBackend b;
  Config c = BaseConfig(&b);
  StartWith(c);
  EXPECT_EQ(Call("GET", "/v1/machines/box/v1/status", As(1000)).status(), 404);  // no forwarder
  (void)server->Close();
  server.reset();
  std::vector<std::string> sent;
  // Stands in for the carrier to the paired machine. A ForwardFunc writes the answer itself, so
  // the 200 in the rows below comes from here and proves that the call was handed over.
  c.forward = [&](http::Exchange& w, const http::Request&, const base::Context&, const std::string& machine,
                  const std::string& target) {
    sent.push_back(machine + " " + target);
    (void)w.WriteHeader(200, {});
  };
  StartWith(c);
  // The path is decoded once here and encoded again for sending. "%256Dachine" is read as
  // "%6Dachine" and goes out as "%256Dachine", so the paired machine reads "%6Dachine" too and not
  // "machine". A colon goes out as %3A, which decodes to the same text, and the query is passed on
  // unchanged.
  struct {
    const char* target;
    base::Context ctx;
    int status;
    const char* sent;  // nullptr: not forwarded
    const char* refusal = "QV-MACHINE-003";
  } cases[] = {
      {"/v1/machines/box/v1/status", As(1000), 200, "box /v1/status"},
      {"/v1/machines/box/v1/projects?x=1", As(1000, "remote:s1"), 200, "box /v1/projects?x=1"},
      {"/v1/machines/box/v1/machines/other", As(1000, "ui:ab"), 200, "box /v1/machines/other"},
      // The inner path goes written as it was read here, so the paired
      // machine decodes it to the same text: a parameter stays that
      // parameter, and an escape of an escape stays an escape there.
      {"/v1/machines/box/v1/projects/a%20b%3Fc%23d%25e", As(1000), 200, "box /v1/projects/a%20b%3Fc%23d%25e"},
      {"/v1/machines/box/v1/projects/a%252Fb", As(1000), 200, "box /v1/projects/a%252Fb"},
      {"/v1/machines/box/v1/%256Dachine/pair", As(1000), 200, "box /v1/%256Dachine/pair"},
      {"/v1/machines/box/v1/machine%3F/update", As(1000), 200, "box /v1/machine%3F/update"},
      {"/v1/machines/box/v1/projects/a:b?x=%20", As(1000), 200, "box /v1/projects/a%3Ab?x=%20"},
      {"/v1/machines/box", As(1000), 404, nullptr},  // a machine route, not a forward
      {"/v1/machines/box/v2/status", As(1000), 400, nullptr},
      {"/v1/machines/box/v1/../x", As(1000), 400, nullptr},
      {"/v1/machines/box/v1//status", As(1000), 400, nullptr},
      {"/v1/machines/box/v1/status/", As(1000), 400, nullptr},
      {"/v1/machines/box%2Fv1/status", As(1000), 400, nullptr},
      {"/v1/machines/b%6Fx/v1/status", As(1000), 400, nullptr},
      {"/v1/machines/box/v1/status", As(1000, "token:ci"), 403, nullptr},
      {"/v1/machines/box/v1/status", As(1000, "machine:peer"), 403, nullptr},
      {"/v1/machines/box/v1/status", base::Context::Background(), 403, nullptr},
      {"/v1/machines/box/v1/machine-backups/x", As(1000, "ui:ab"), 403, nullptr},
      {"/v1/machines/box/v1/machine/update", As(1000), 403, nullptr},
      {"/v1/machines/box/v1/pair", As(1000), 403, nullptr},
      // A call that box would take for one to carry on to a machine of its
      // own is never sent: box would not serve it.
      {"/v1/machines/box/v1/machines/far/v1/status", As(1000), 400, nullptr, "QV-PAIR-014"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    sent.clear();
    // "/v1/machines/box" by itself is asked with DELETE, because it names a machine route of this
    // server. The std::string makes the comparison one of text; two const char pointers would be
    // compared by address.
    MemExchange w = Call(k.target == std::string("/v1/machines/box") ? "DELETE" : "GET", k.target, k.ctx);
    EXPECT_EQ(w.status(), k.status);
    if (k.sent) {
      EXPECT_EQ(sent, std::vector<std::string>{k.sent});
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(w.id(), k.refusal);
    }
  }
}

// Every row a paired machine serves, for the socket owner and the online
// session, with each escape a caller can put in its path: the target the
// forwarder is handed is read by the paired machine's router, as its own
// request path, as the very path judged here, and never as a route that
// may not be carried on; an honest call arrives as its row and parameter.
TEST_F(ServerTest, APairedMachineReadsTheTargetAsThePathJudgedHere) {
  FakeBackend b;
  Config c = BaseConfig(&b);
  std::vector<std::string> targets;
  c.forward = [&](http::Exchange& w, const http::Request&, const base::Context&, const std::string&,
                  const std::string& target) {
    targets.push_back(target);
    (void)w.WriteHeader(200, {});
  };
  StartWith(c);
  int sent = 0;
  // ForwardCases supplies the rows with their escaped variants, and each is tried for both
  // identities. A row passes in one of two ways: it is refused here with an error, or its target
  // is read back with ReadPath as the paired machine would read it.
  for (const ForwardCase& k : ForwardCases()) {
    const std::string method(k.row->route.method);
    for (const base::Context& ctx : {As(1000), As(1000, "remote:s1")}) {
      SCOPED_TRACE(method + " " + k.inner + (PeerFrom(ctx).session.empty() ? " (socket)" : " (online)"));
      targets.clear();
      MemExchange w = Call(method, "/v1/machines/box" + k.inner, ctx);
      // Nothing was forwarded, so the answer must be an error. The second check keeps the server
      // from passing by refusing too much: an honest call may be stopped only if its route is one
      // of the machine's own.
      if (targets.empty()) {
        EXPECT_GE(w.status(), 400);
        EXPECT_FALSE(k.honest && !MachinesOwn(k.row->route.path)) << w.status() << " " << w.body();
        continue;
      }
      ++sent;
      ASSERT_EQ(targets.size(), 1u);
      const std::string& target = targets[0];
      EXPECT_TRUE(TargetOK(target)) << target;
      PathRead there = ReadPath(method, target);
      // The path read on the other side must equal the inner path decoded once here. The fallback
      // text begins with a parenthesis and not with a slash, so an inner path that can't be
      // decoded fails the comparison.
      EXPECT_EQ(there.path, base::PercentUnescape(k.inner).value_or("(no path)")) << target;
      EXPECT_NE(there.kind, PathRead::Kind::kBad) << target;
      // A target may match no route there, which is fine; one that does match must not land on a
      // route reserved for the machine itself, whatever escapes led to it.
      if (there.match) {
        EXPECT_FALSE(MachinesOwn(there.match->route.path)) << target << " is served there as "
                                                           << there.match->route.path;
      }
      if (k.honest) {
        ASSERT_TRUE(there.match && there.match->route == k.row->route) << target;
        if (!k.param.empty()) {
          EXPECT_EQ(there.match->params[k.param], k.value) << target;
        }
      }
    }
  }
  // Refused cases leave the loop early, so a server that forwarded nothing would skip most of the
  // checks above. This lower bound makes sure that a large number of targets was really read back.
  EXPECT_GT(sent, 1000);
}

// A paired-machine store that records its calls.
class FakeMachines : public MachineStore, public PairingSwitch {
 public:
  std::vector<std::string> calls;
  R<Json> Card(const Ctx&) override {
    calls.push_back("Card");
    // The null stands for a list that was never filled. The server has to turn it into [], which
    // the body checks of the pairing test rely on; List does the same with "machines".
    return Json{{"host_id", "h"}, {"name", "box"}, {"apps", nullptr}};
  }
  R<Json> Code(const Ctx&, const Cred& c) override {
    calls.push_back("Code " + std::to_string(c.uid));
    return Json{{"code", "ABCD-EFGH"}};
  }
  R<Json> Join(const Ctx&, const Json& req, const Cred& c) override {
    calls.push_back("Join " + req["address"].get<std::string>() + " " + std::to_string(c.uid));
    return Json{{"name", "other"}};
  }
  R<Json> List(const Ctx&) override {
    calls.push_back("List");
    return Json{{"this", {{"name", "box"}}}, {"machines", nullptr}};
  }
  R<Json> Remove(const Ctx&, const std::string& name) override {
    calls.push_back("Remove " + name);
    return Json{{"name", name}, {"told", true}};
  }
  R<Json> SetElsewhere(const Ctx&, const std::string& name, bool e) override {
    calls.push_back("SetElsewhere " + name + (e ? " true" : " false"));
    return Json{{"name", name}};
  }
  St Unpaired(const Ctx&, const std::string& name) override {
    calls.push_back("Unpaired " + name);
    return base::Ok();
  }
  St SetPairing(const Ctx&, bool on) override {
    // Belongs to PairingSwitch, a second interface beside MachineStore. Both write to the same
    // calls vector, so the order between switching and reading the card can be checked.
    calls.push_back(on ? "SetPairing on" : "SetPairing off");
    return base::Ok();
  }
};

TEST_F(ServerTest, PairedMachineRoutesCheckInOrder) {
  FakeBackend b;
  FakeMachines m;
  Config c = BaseConfig(&b);
  // Uid 1000 is a mere group member here and 1500 the API user, so the rows can tell the two
  // refusals apart.
  c.user_uid = 1500;
  c.machines = &m;
  StartWith(c);
  const std::string join = R"({"address":"box.local:7000","code":"ABCD-EFGH"})";
  // Root may remove a machine but not pair one: code and join give it QV-PAIR-011. An empty
  // address sent by root gives 400 instead, so join checks its body before its caller. A name of
  // dots can't stand in a path and is taken from the query, where a plain name such as "other" is
  // answered with 404.
  const testing::RouteCase cases[] = {
      {"list: a paired machine may not", "GET", "/v1/machines", As(1000, "machine:peer"), "", 403, "QV-MACHINE-003", ""},
      {"list", "GET", "/v1/machines", As(1000), "", 200, "", "List"},
      {"code: from the online dashboard", "POST", "/v1/machines/code", As(1500, "remote:s"), "", 403,
       "QV-MACHINE-003", ""},
      {"code: root", "POST", "/v1/machines/code", As(0), "", 403, "QV-PAIR-011", ""},
      {"code: group member", "POST", "/v1/machines/code", As(1000), "", 403, "QV-MACHINE-030", ""},
      {"code: the API user", "POST", "/v1/machines/code", As(1500, "ui:ab"), "", 201, "", "Code 1500"},
      {"join: root, bad body first", "POST", "/v1/machines/join", As(0), R"({"address":"","code":"x"})", 400,
       "QV-MACHINE-003", ""},
      {"join: root", "POST", "/v1/machines/join", As(0), join, 403, "QV-PAIR-011", ""},
      {"join: long code", "POST", "/v1/machines/join", As(1500), R"({"address":"a","code":")" +
       std::string(41, 'c') + R"("})", 400, "QV-MACHINE-003", ""},
      {"join: group member", "POST", "/v1/machines/join", As(1000), join, 403, "QV-MACHINE-030", ""},
      {"join: the API user", "POST", "/v1/machines/join", As(1500), join, 200, "", "Join box.local:7000 1500"},
      {"elsewhere: token", "PUT", "/v1/machines/other", As(1000, "token:t"), R"({"elsewhere":true})", 403,
       "QV-MACHINE-003", ""},
      {"elsewhere: missing", "PUT", "/v1/machines/other", As(1500), "{}", 400, "QV-MACHINE-003", ""},
      {"elsewhere: bad name", "PUT", "/v1/machines/a%20b", As(1500), R"({"elsewhere":true})", 400,
       "QV-MACHINE-003", ""},
      {"elsewhere: group member", "PUT", "/v1/machines/other", As(1000), R"({"elsewhere":true})", 403,
       "QV-MACHINE-030", ""},
      {"elsewhere", "PUT", "/v1/machines/other", As(1500, "remote:s"), R"({"elsewhere":false})", 200, "",
       "SetElsewhere other false"},
      {"remove: bad name", "DELETE", "/v1/machines/a%20b", As(0), "", 404, "QV-MACHINE-003", ""},
      {"remove: group member", "DELETE", "/v1/machines/other", As(1000), "", 403, "QV-MACHINE-030", ""},
      {"remove: admin", "DELETE", "/v1/machines/other", As(0), "", 200, "", "Remove other"},
      // A machine paired as "." or ".." before such names were refused:
      // no path names it, the query does, and names nothing else.
      {"remove: a dot name", "DELETE", "/v1/machines/..", As(0), "", 400, "QV-MACHINE-003", ""},
      {"remove: a dot name by the query", "DELETE", "/v1/machines?name=..", As(0), "", 200, "", "Remove .."},
      {"remove: a dot name by the query, member", "DELETE", "/v1/machines?name=.", As(1000), "", 403,
       "QV-MACHINE-030", ""},
      {"remove: a plain name by the query", "DELETE", "/v1/machines?name=other", As(0), "", 404, "QV-MACHINE-003",
       ""},
      {"card: any caller", "GET", "/v1/machine", As(1000, "machine:peer"), "", 200, "", "Card"},
      {"pairing: dashboard", "PUT", "/v1/pairing", As(0, "ui:ab"), R"({"on":true})", 403, "QV-MACHINE-003", ""},
      {"pairing: group member", "PUT", "/v1/pairing", As(1000), R"({"on":true})", 403, "QV-MACHINE-030", ""},
      {"pairing: null", "PUT", "/v1/pairing", As(0), R"({"on":null})", 400, "QV-MACHINE-003", ""},
      {"fleet update: no updater", "POST", "/v1/machines/update", As(0), "", 404, "QV-MACHINE-003", ""},
      {"unpaired: not a machine", "DELETE", "/v1/machine/pair", As(0), "", 403, "QV-MACHINE-003", ""},
      {"unpaired", "DELETE", "/v1/machine/pair", As(1000, "machine:peer"), "", 204, "", "Unpaired peer"},
  };
  CheckRoutes(m.calls, cases);
  // Lists are lists.
  EXPECT_EQ(Call("GET", "/v1/machines", As(1000)).body(),
            "{\"this\":{\"name\":\"box\",\"apps\":[]},\"machines\":[],\"stored\":[]}\n");
  // The table's last row and the list request above have left entries, and the comparison below is
  // about the switch alone.
  m.calls.clear();
  MemExchange on = Call("PUT", "/v1/pairing", As(1500), R"({"on":true})");
  EXPECT_EQ(on.status(), 200);
  EXPECT_EQ(on.body(), "{\"host_id\":\"h\",\"name\":\"box\",\"apps\":[]}\n");
  // The switch is set first and the card read afterwards, since the card is the answer. In the
  // other order the caller would be shown the state from before the change.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"SetPairing on", "Card"}));
  std::vector<std::string> actions;
  // Reduces a line to its action and the way the caller came in, in the order of the calls. The
  // code made under session "ui:ab" appears as "dashboard", and the final switch, sent without a
  // session, as "socket".
  for (const auto& l : AuditLines()) actions.push_back(l["action"].get<std::string>() + " " + l["via"].get<std::string>());
  // A change to paired machines or a fleet update is written as a request,
  // refused or not; pairing and codes write lines of their own.
  EXPECT_EQ(actions, (std::vector<std::string>{"machine_code dashboard", "request socket", "request socket",
                                               "request socket", "request dashboard", "request socket",
                                               "pairing_on socket"}));
}

// A keeper of other machines' backups that records what it was asked.
class FakeMachineBackups : public FakeMachines, public MachineBackupStore {
 public:
  class Bytes final : public BodyReader {
   public:
    explicit Bytes(std::string s) : s_(std::move(s)) {}
    // Hands out at most n bytes and returns 0 once the text is used up, which ends the reading.
    // With n = 4, "the bytes" comes as 4, 4, 1 and then 0.
    R<size_t> Read(char* buf, size_t n) override {
      size_t k = std::min(n, s_.size() - off_);
      std::copy_n(s_.data() + off_, k, buf);
      off_ += k;
      return k;
    }

   private:
    std::string s_;
    size_t off_ = 0;
  };
  R<Json> BackupsFree(const Ctx&, const std::string& from) override {
    calls.push_back("BackupsFree " + from);
    return Json{{"free_bytes", 5}};
  }
  St DeleteBackup(const Ctx&, const std::string& from, const std::string& name) override {
    calls.push_back("DeleteBackup " + from + " " + name);
    return base::Ok();
  }
  St DeleteStored(const Ctx&, const std::string& host_id) override {
    // Records eight characters of the 64, enough for the row to recognise the id while its
    // expected text stays short.
    calls.push_back("DeleteStored " + host_id.substr(0, 8));
    return base::Ok();
  }
  R<Got> GetBackup(const Ctx&, const std::string& from, const std::string& name) override {
    calls.push_back("GetBackup " + from + " " + name);
    // Any name ending in "missing" is unknown. Returning ErrNotFound lets the row check that a
    // store's own error, and not just a refusal by the route, becomes a 404.
    if (name.ends_with("missing")) return ErrNotFound;
    Got g;
    g.body = std::make_unique<Bytes>("the bytes");
    // Must equal the length of "the bytes", since the download is sent with this size as its
    // length.
    g.size = 9;
    return g;
  }
  R<Json> ListBackups(const Ctx&, const std::string& from, const std::string& prefix) override {
    calls.push_back("ListBackups " + from + " " + prefix);
    return Json{{"objects", nullptr}};
  }
  St PutBackup(const Ctx&, const std::string& from, const std::string& name, int64_t size, BodyReader& body) override {
    // One read of at most 64 bytes is enough for the short bodies of the rows. A failed read is
    // recorded as empty text, so it shows as a difference in the row and the fake itself doesn't
    // fail.
    std::string got(64, '\0');
    auto n = body.Read(got.data(), got.size());
    got.resize(n ? *n : 0);
    calls.push_back("PutBackup " + from + " " + name + " " + std::to_string(size) + " " + got);
    // Comes after the call is recorded, so the row sees both: the store was asked, and its
    // ErrNotYours became a 403.
    if (name.find("/other/") != std::string::npos) return ErrNotYours;
    return base::Ok();
  }
};

TEST_F(ServerTest, MachineBackupRoutesAreThePairedMachinesOwn) {
  FakeBackend b;
  FakeMachineBackups m;
  Config c = BaseConfig(&b);
  c.machines = &m;
  StartWith(c);
  // The session names the paired machine, and the store is handed the part behind "machine:". The
  // rows expect "peer" as the first argument for that reason; a machine doesn't state its own name
  // in the request.
  const auto peer = As(1000, "machine:peer");
  const std::string obj = "/v1/machine-backups/quorvane-backups/h/a1/x.backup";
  http::Headers bin;
  bin.Set("Content-Type", "application/octet-stream");
  // A copy of bin with chunked transfer added. The fixture's Call then declares no content length,
  // which is what makes the route answer 411.
  http::Headers chunked = bin;
  chunked.Set("Transfer-Encoding", "chunked");
  const std::string host(64, 'e');
  // An escaped slash is treated differently by place: "%2F" in the prefix query is decoded to "/",
  // while "h%2Fa1" in an object's path is refused. The roles are split as well: root may not
  // delete a paired machine's object, and a paired machine may not delete a whole stored set.
  const testing::RouteCase cases[] = {
      {"put", "PUT", obj, peer, "abc", 204, "", "PutBackup peer quorvane-backups/h/a1/x.backup 3 abc", bin},
      {"put: not a machine", "PUT", obj, As(1000), "abc", 403, "QV-MACHINE-003", "", bin},
      {"put: no length", "PUT", obj, peer, "abc", 411, "QV-MACHINE-003", "", chunked},
      {"put: an escaped name", "PUT", "/v1/machine-backups/quorvane-backups/h%2Fa1/x.backup", peer, "abc", 400,
       "QV-MACHINE-003", "", bin},
      {"put: another's", "PUT", "/v1/machine-backups/quorvane-backups/other/a1/x.backup", peer, "abc", 403,
       "QV-MACHINE-003", "PutBackup peer quorvane-backups/other/a1/x.backup 3 abc", bin},
      {"get: missing", "GET", obj + "missing", peer, "", 404, "QV-MACHINE-003",
       "GetBackup peer quorvane-backups/h/a1/x.backupmissing"},
      {"delete", "DELETE", obj, peer, "", 204, "", "DeleteBackup peer quorvane-backups/h/a1/x.backup"},
      {"delete: the owner may not", "DELETE", obj, As(0), "", 403, "QV-MACHINE-003", ""},
      {"list", "GET", "/v1/machine-backups?prefix=quorvane-backups%2Fh%2F", peer, "", 200, "",
       "ListBackups peer quorvane-backups/h/"},
      {"list: no prefix", "GET", "/v1/machine-backups", peer, "", 200, "", "ListBackups peer "},
      {"free", "GET", "/v1/machine-backups-free", peer, "", 200, "", "BackupsFree peer"},
      {"free: not a machine", "GET", "/v1/machine-backups-free", As(1000, "ui:ab"), "", 403, "QV-MACHINE-003", ""},
      {"stored: a paired machine may not", "DELETE", "/v1/stored-backups/" + host, peer, "", 403, "QV-MACHINE-003",
       ""},
      {"stored: not a host id", "DELETE", "/v1/stored-backups/" + std::string(64, 'E'), As(0), "", 404,
       "QV-MACHINE-003", ""},
      {"stored", "DELETE", "/v1/stored-backups/" + host, As(0), "", 204, "", "DeleteStored eeeeeeee"},
  };
  CheckRoutes(m.calls, cases);
  // A download is the object's bytes with its length; a listing's objects
  // are a list.
  MemExchange got = Call("GET", obj, peer);
  EXPECT_EQ(got.status(), 200);
  EXPECT_EQ(got.body(), "the bytes");
  EXPECT_EQ(Call("GET", "/v1/machine-backups", peer).body(), "{\"objects\":[]}\n");
  // Three rows ask to delete stored backups: one is refused for its caller, one for an id in
  // capitals, and one succeeds. Just the last may leave this audit line.
  int deleted = 0;
  for (const auto& l : AuditLines())
    if (l["action"] == "machine_backups_deleted") {
      ++deleted;
      EXPECT_EQ(l["host_id"], host);
      EXPECT_EQ(l["via"], "socket");
    }
  EXPECT_EQ(deleted, 1);
}

// The Backend routes of a back end that records what it was asked.
class BackendParts : public FakeBackend {
 public:
  R<Json> BackendKeys(const Ctx&, const std::string& id, bool secret) override {
    // The suffix shows whether the secret was asked of the back end. Checking it here catches a
    // route that would fetch the secret and then strip it from its answer.
    calls.push_back("BackendKeys " + id + (secret ? " secret" : ""));
    return Json{{"publishable_key", "pk"}};
  }
  R<Json> SetBackend(const Ctx&, const std::string& id, bool on) override {
    calls.push_back("SetBackend " + id + (on ? " on" : " off"));
    return Json{{"on", on}};
  }
  R<Json> SetBackendAuth(const Ctx&, const std::string&, const Json& in) override {
    calls.push_back("SetBackendAuth " + base::json::Marshal(in));
    return Json::object();
  }
  R<Json> SetBackendProvider(const Ctx&, const std::string&, const std::string& p,
                             const std::optional<Json>& in) override {
    // " none" stands for an absent value, which is how a removal arrives. It differs from any JSON
    // text, so an empty object couldn't be mistaken for it.
    calls.push_back("SetBackendProvider " + p + (in ? " " + base::json::Marshal(*in) : " none"));
    return Json::object();
  }
  R<Json> RotateBackendKey(const Ctx&, const std::string&, const std::string& which) override {
    calls.push_back("RotateBackendKey " + which);
    return Json::object();
  }
};

TEST_F(ServerTest, BackendRoutesCheckInOrder) {
  BackendParts b;
  StartWith(BaseConfig(&b));
  // Three kinds of token: one with no kind, which is not tied to an app, and two app tokens for p1
  // that differ in scope. The secret key is refused to the first in spite of its "admin" scope and
  // given to the last.
  auto server_token = WithGrant(As(1000, "token:ci"), Grant{.scope = "admin"});
  auto read_app = WithGrant(As(1000, "token:site"), Grant{.scope = "read", .kind = "app", .apps = {"p1"}});
  auto full_app = WithGrant(As(1000, "token:site"), Grant{.scope = "full", .kind = "app", .apps = {"p1"}});
  // The flag counts when its value is exactly "true", and the first of two values decides: "TRUE"
  // gives the plain keys, "secret=true&secret=no" is handled as a request for the secret. Body
  // keys ignore case ("On") but values don't ("Secret"). Auth takes one change at a time, and
  // confirm_email set to false is a change because the key is present.
  const testing::RouteCase cases[] = {
      {"keys without the secret", "GET", "/v1/projects/p1/backend/keys?secret=TRUE", server_token, "", 200, "",
       "BackendKeys p1"},
      {"secret for a server token", "GET", "/v1/projects/p1/backend/keys?secret=true", server_token, "", 403,
       "QV-TOKENS-019", ""},
      {"secret for a read app token", "GET", "/v1/projects/p1/backend/keys?secret=true&secret=no", read_app, "",
       403, "QV-TOKENS-009", ""},
      {"secret for a full app token", "GET", "/v1/projects/p1/backend/keys?secret=true", full_app, "", 200, "",
       "BackendKeys p1 secret"},
      {"secret for a local user", "GET", "/v1/projects/p1/backend/keys?secret=true", As(1000), "", 200, "",
       "BackendKeys p1 secret"},
      {"on missing", "PUT", "/v1/projects/p1/backend", As(1000), "{}", 400, "QV-MACHINE-003", ""},
      {"on null", "PUT", "/v1/projects/p1/backend", As(1000), R"({"on":null})", 400, "QV-MACHINE-003", ""},
      {"on", "PUT", "/v1/projects/p1/backend", As(1000), R"({"On":false})", 200, "", "SetBackend p1 off"},
      {"rotate: case matters", "POST", "/v1/projects/p1/backend/keys/rotate", As(1000), R"({"key":"Secret"})", 400,
       "QV-MACHINE-003", ""},
      {"rotate", "POST", "/v1/projects/p1/backend/keys/rotate", As(1000), R"({"key":"s3"})", 200, "",
       "RotateBackendKey s3"},
      {"auth: no change", "PUT", "/v1/projects/p1/backend/auth", As(1000), R"({"add_redirect":""})", 400,
       "QV-MACHINE-003", ""},
      {"auth: two changes", "PUT", "/v1/projects/p1/backend/auth", As(1000),
       R"({"confirm_email":true,"add_redirect":"https://a"})", 400, "QV-MACHINE-003", ""},
      {"auth: confirm off is a change", "PUT", "/v1/projects/p1/backend/auth", As(1000), R"({"confirm_email":false})",
       200, "", R"(SetBackendAuth {"confirm_email":false})"},
      {"provider: case matters", "PUT", "/v1/projects/p1/backend/auth/Google", As(1000),
       R"({"client_id":"c","secret":"s"})", 400, "QV-MACHINE-003", ""},
      {"provider: a space", "PUT", "/v1/projects/p1/backend/auth/github", As(1000),
       R"({"client_id":"c d","secret":"s"})", 400, "QV-MACHINE-003", ""},
      {"provider: 513 bytes", "PUT", "/v1/projects/p1/backend/auth/github", As(1000),
       R"({"client_id":")" + std::string(513, 'c') + R"(","secret":"s"})", 400, "QV-MACHINE-003", ""},
      {"provider: no body", "PUT", "/v1/projects/p1/backend/auth/github", As(1000), "", 400, "QV-MACHINE-003", ""},
      {"provider", "PUT", "/v1/projects/p1/backend/auth/github", As(1000), R"({"client_id":"c","secret":"sé"})", 200,
       "", R"(SetBackendProvider github {"client_id":"c","secret":"sé"})"},
      {"provider removed without a body", "DELETE", "/v1/projects/p1/backend/auth/google", As(1000), "", 200, "",
       "SetBackendProvider google none"},
  };
  CheckRoutes(b.calls, cases);
}

class SizeBackend : public FakeBackend {
 public:
  R<Project> SetResources(const Ctx&, const std::string& id, const Resources& r) override {
    // Writes down the values after decoding, so defaults become visible: in the "sizes" row
    // disk_mb was not sent and appears as 0, while copies_max was sent as 0 and is left out.
    calls.push_back("SetResources " + id + " " + base::json::Marshal(ToJSON(r)));
    return Project{.id = id};
  }
  R<Resources> SetDefaultResources(const Ctx&, const Resources& r) override {
    calls.push_back("SetDefaultResources " + base::json::Marshal(ToJSON(r)));
    return r;
  }
};

TEST_F(ServerTest, SizeAndPriorityRoutesCheckInOrder) {
  SizeBackend b;
  StartWith(BaseConfig(&b));
  auto token = WithGrant(As(1000, "token:ci"), Grant{.scope = "admin"});
  // Copies of 0, null, 2.5 and a copies_max of 5 are answered with 422 and a catalogue id, while a
  // body that isn't an object gives 400. In the priority rows a token is refused with 403 although
  // the interface is absent, so the permission is checked before the interface is looked up.
  const testing::RouteCase cases[] = {
      {"bad body", "PUT", "/v1/projects/p1/resources", As(1000), "[", 400, "QV-MACHINE-003", ""},
      {"copies 0", "PUT", "/v1/projects/p1/resources", As(1000), R"({"copies":0})", 422, "QV-RESOURCES-003", ""},
      {"copies null", "PUT", "/v1/projects/p1/resources", As(1000), R"({"copies":null})", 422, "QV-RESOURCES-003",
       ""},
      {"copies 2.5", "PUT", "/v1/projects/p1/resources", As(1000), R"({"copies":2.5})", 422, "QV-RESOURCES-003", ""},
      {"copies_max 5", "PUT", "/v1/projects/p1/resources", As(1000), R"({"copies_max":5})", 422, "QV-RESOURCES-003",
       ""},
      {"sizes", "PUT", "/v1/projects/p1/resources", As(1000), R"({"cpus":1.5,"ram_mb":1024,"copies":4,"copies_max":0})",
       200, "p1" /* the app's view */, R"(SetResources p1 {"cpus":1.5,"ram_mb":1024,"disk_mb":0,"copies":4})"},
      {"default", "PUT", "/v1/resources/default", As(1000), R"({"cpus":1,"disk_mb":100})", 200, "",
       R"(SetDefaultResources {"cpus":1,"ram_mb":0,"disk_mb":100})"},
      {"priority from a token: the permission first", "PUT", "/v1/projects/p1/priority", token, "", 403,
       "QV-TOKENS-020", ""},
      {"priority without its interface", "PUT", "/v1/projects/p1/priority", As(1000), "", 404, "QV-MACHINE-003", ""},
      {"make room from a token", "DELETE", "/v1/projects/p1/make-room", token, "", 403, "QV-TOKENS-020", ""},
  };
  CheckRoutes(b.calls, cases);
  MemExchange w = Call("PUT", "/v1/projects/p1/resources", As(1000), R"({"copies":9})");
  // The sentence shown to the user is made from a template. A '<' left in it would be a
  // placeholder that nobody filled.
  EXPECT_EQ(w.json()["sentence"].get<std::string>().find('<'), std::string::npos) << w.body();
}

TEST(BodyLimits, ByRoute) {
  // A default Config has 0 for both upload limits, so the first block checks the fallbacks: 1 MiB
  // for a whole upload and 16 MiB for a part.
  Config c;
  EXPECT_EQ(BodyLimit(c, "POST", "/v1/projects"), 1 << 20);
  EXPECT_EQ(BodyLimit(c, "POST", "/v1/uploads"), 1 << 20);
  EXPECT_EQ(BodyLimit(c, "PUT", "/v1/uploads/parts/u1/3"), 16 << 20);
  EXPECT_EQ(BodyLimit(c, "GET", "/v1/uploads/parts/u1"), 1 << 20);
  // The limit is 2^36 bytes, which doesn't fit an int, so the constant has to be widened before
  // the shift. The same path asked with GET gets the ordinary limit, since it is the PUT that
  // carries the object.
  EXPECT_EQ(BodyLimit(c, "PUT", "/v1/machine-backups/a/b"), int64_t{64} << 30);
  EXPECT_EQ(BodyLimit(c, "GET", "/v1/machine-backups/a/b"), 1 << 20);
  c.upload_max_body = 500 << 20;
  c.upload_part_size = 8 << 20;
  EXPECT_EQ(BodyLimit(c, "POST", "/v1/uploads"), 500 << 20);
  // Raising the upload limits must not raise them for neighbours: removing an upload has a path
  // under the same prefix but keeps 1 MiB.
  EXPECT_EQ(BodyLimit(c, "DELETE", "/v1/uploads/u1"), 1 << 20);
  EXPECT_EQ(BodyLimit(c, "PUT", "/v1/uploads/parts/u1/3"), 8 << 20);
}

TEST_F(ServerTest, BodyLimitIsExactAndPartsMayBeBig) {
  FakeBackend b;
  StartWith(BaseConfig(&b));
  // A body of exactly the limit decodes; one byte more does not.
  std::string exact = R"({"git_push":true})";
  // The text is 17 bytes long, so 1,048,576 - 17 = 1,048,559 spaces go in before the closing brace
  // and the body is exactly 1 MiB of valid JSON.
  exact.insert(exact.size() - 1, std::string((1 << 20) - exact.size(), ' '));
  ASSERT_EQ(exact.size(), size_t{1} << 20);
  EXPECT_EQ(Call("PUT", "/v1/projects/p1/updates", As(0), exact).status(), 500);  // SetUpdates ran
  // The extra space stands after the closing brace, where the lenient decoder accepts even other
  // text. The 400 is therefore due to the one byte over the limit and nothing else.
  EXPECT_EQ(Call("PUT", "/v1/projects/p1/updates", As(0), exact + " ").status(), 400);
}

TEST_F(ServerTest, OutcomeMapping) {
  FakeBackend b;
  StartWith(BaseConfig(&b));
  // A catalogue error that maps to 422. It is used bare, wrapped and inside an ExistsError, so the
  // table shows that wrapping doesn't hide an error's type and that ExistsError takes precedence
  // with its 409.
  auto catalogued = *errors::New("QV-MACHINE-018");
  struct {
    const char* what;
    Json value;
    base::Err err;
    int status;
    // Three readings, sorted out in the loop: an empty text expects an answer without a value, one
    // starting with "QV-" expects that id, and anything else names a key that must be present.
    std::string top;  // a key the answer must hold, or its id
  } cases[] = {
      {"value", Json{{"a", 1}}, {}, 200, "a"},
      {"no value", nullptr, {}, 204, ""},
      {"exists", nullptr, base::Wrap(base::Err::Make<ExistsError>(catalogued, Exists{.project = "p"}), "ctx"), 409,
       "exists"},
      {"catalogued, wrapped", nullptr, base::Wrap(base::Err::Make<errors::Error>(catalogued), "x"), 422,
       "QV-MACHINE-018"},
      {"bad request", nullptr, base::Wrap(ErrBadRequest, "api: x"), 400, "QV-MACHINE-003"},
      {"not found", nullptr, base::Wrap(ErrNotFound, "api: y"), 404, "QV-MACHINE-003"},
      {"anything else", nullptr, base::New("disk on fire"), 500, "QV-MACHINE-004"},
      // The daemon words its own failures itself; they are still failures.
      {"failure the daemon catalogued", nullptr, base::Err::Make<errors::Error>(*errors::New("QV-MACHINE-004")), 500,
       "QV-MACHINE-004"},
      {"error and value", Json{{"a", 1}}, ErrNotFound, 404, "QV-MACHINE-003"},
      {"agent ask", nullptr, base::Err::Make<ApprovalRequired>(Json{{"id", "ask_1"}}), 202, "approval_required"},
      {"notice", nullptr, base::Err::Make<NoticeRequired>(Json{{"version", 3}}), 409, "notice_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = server->Result("p1", c.value, c.err);
    EXPECT_EQ(a.status, c.status);
    if (c.top.empty()) {
      EXPECT_EQ(a.kind, Answer::Kind::kNone);
    } else if (c.top.starts_with("QV-")) {
      EXPECT_EQ(a.json()["id"], c.top);
    } else {
      EXPECT_TRUE(a.json().contains(c.top)) << a.json().dump();
    }
  }
  // With no app id there is nothing to take names from, yet the sentence still may not show its
  // "<action>" placeholder to the user.
  EXPECT_EQ(server->Result("", nullptr, base::New("disk on fire")).json()["sentence"].get<std::string>().find("<action>"),
            std::string::npos);
  // The caller gets a general error with status 500, and the cause is kept for the log, so this
  // text is the one place to find it.
  EXPECT_TRUE(logs.Has("api: disk on fire"));
  Answer ex = server->Fail(base::Err::Make<ExistsError>(catalogued, Exists{.project = "p", .name = "n"}));
  EXPECT_EQ(ex.json()["id"], "QV-MACHINE-018");
  // The answer to a clash is the catalogue error with one more object in it. An address that was
  // not set is written as an empty string, so its key is present either way.
  EXPECT_EQ(ex.json()["exists"], (Json{{"project", "p"}, {"name", "n"}, {"address", ""}}));
}

TEST_F(ServerTest, RequestKey) {
  FakeBackend b;
  StartWith(BaseConfig(&b));
  http::Request hr;
  MemExchange w;
  // The limit of 0 is harmless because the body is not read here. Req holds references, so hr,
  // body and w have to outlive both requests made from them.
  Body body(&w, 0);
  auto ctx = WithGrant(As(1000, "ui:ab12cd34"), Grant{.name = "site", .kind = "app"});
  Req r{*server, hr, ctx, Route{"GET", "/v1/status"}, {}, body, w};
  // Pins the key as exact text. If the parts that go into it or their order change, a repeated
  // request no longer matches the approval filed under the old key, and a second one would be
  // filed.
  EXPECT_EQ(Server::RequestKey(&r, "key_public", "p1", "API_KEY"),
            "8547ca30aa63bc48772298fefbd9ddafe49d2c6aa092a67e4c306637dad26ede");
  Req none{*server, hr, base::Context::Background(), Route{"GET", "/v1/status"}, {}, body, w};
  EXPECT_EQ(Server::RequestKey(&none, "act", "", ""),
            "a09366a9dd6ca75f2bea4cca06bbecb8cd3359937854daf15870d170adcff4f5");
  // Without a request there is no caller whose repeat could be recognised, and the empty key says
  // so.
  EXPECT_EQ(Server::RequestKey(nullptr, "act", "", ""), "");
}

TEST(WriteJSON, EscapesForHTMLAndEndsWithANewline) {
  MemExchange w;
  WriteJSON(w, 201, Json{{"t", "<a href='x'>&</a>"}, {"list", Json::array()}});
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"t\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\",\"list\":[]}\n");
  // The length has to include the newline after the value. Counted without it, a client would
  // leave one byte behind on the connection.
  EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(w.body().size()));
}

// A door's judge is asked once, on the route the router serves (or none)
// and the path as decoded, before any policy; a refusal ends the call.
TEST_F(ServerTest, ADoorsJudgeSeesTheRouteServed) {
  FakeBackend b;
  StartWith(BaseConfig(&b));
  struct Recorder final : DoorJudge {
    // Returning 0 lets the call go on. Any other result means that the judge has already written
    // its answer, so the server must stop and add nothing.
    int Judge(const DoorCall& c) override {
      // params.at throws when a route has no "id", so the calls in this test have to use routes
      // with that parameter or none at all.
      seen.push_back(c.match ? std::string(c.match->route.path) + " " + c.match->params.at("id") : "(none)");
      paths.emplace_back(c.path);
      if (refuse == 0) return 0;
      (void)c.w.WriteHeader(refuse, {});
      return refuse;
    }
    int refuse = 0;
    std::vector<std::string> seen, paths;
  } judge;
  base::Context ctx = WithDoorJudge(As(1000), &judge);
  // "p1%2Flogs" decodes to "p1/logs", and the router serves it as the logs route of p1. The judge
  // must be shown that same reading; judged by its raw form, the call would look like a single
  // segment.
  EXPECT_EQ(Call("GET", "/v1/projects/p1%2Flogs", ctx).status(), 500);  // the fake's Logs
  EXPECT_EQ(b.calls, std::vector<std::string>{"Logs"});
  EXPECT_EQ(Call("GET", "/v1/nothing", ctx).status(), 404);
  EXPECT_EQ(Call("GET", "/v1/projects/%2E%2E/logs", ctx).status(), 400);
  // Three calls were made and two entries are expected, since the path with "%2E%2E" is refused
  // with 400 before the judge is asked.
  EXPECT_EQ(judge.seen, (std::vector<std::string>{"/v1/projects/{id}/logs p1", "(none)"}))
      << "a path that can't be read is refused before the judge";
  EXPECT_EQ(judge.paths, (std::vector<std::string>{"/v1/projects/p1/logs", "/v1/nothing"}));
  judge.refuse = 403;
  b.calls.clear();
  MemExchange w = Call("GET", "/v1/projects/p1/logs", ctx);
  EXPECT_EQ(w.status(), 403);
  // An empty body shows that the server wrote no error of its own after the judge's 403, and the
  // check below shows that the handler was not run either.
  EXPECT_EQ(w.body(), "");
  EXPECT_TRUE(b.calls.empty());
}

}  // namespace
}  // namespace qv::api
