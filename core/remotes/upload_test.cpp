// Uploads in parts and publishing on another server, against an HTTPS
// server the test starts with its own certificate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/http/server.h"
#include "base/io.h"
#include "core/remotes/catalogue.h"
#include "core/remotes/cli.h"
#include "core/remotes/pack.h"
#include "core/remotes/tls_test_server.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::remotes {
namespace {

using testing::Reply;
using testing::Seen;
using testing::TLSServer;
using base::Result;
namespace json = base::json;
using namespace std::chrono_literals;

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  Client Connect(const TLSServer& srv) {
    auto c = Client::New(Remote{"home", "https://127.0.0.1:" + std::to_string(srv.Port()), "tok"},
                         NewHTTPSTransport({cert.cert_pem}));
    EXPECT_TRUE(c);
    c->sleep = [this](std::chrono::milliseconds d) {
      slept.push_back(d);
      clock += d * scale;
    };
    c->now = [this] { return std::chrono::steady_clock::time_point() + clock; };
    return *c;
  }
  // An archive file of n bytes, each its offset's low byte.
  base::Fd Archive(int64_t n) {
    std::string bytes;
    for (int64_t i = 0; i < n; ++i) bytes += static_cast<char>(i & 0xFF);
    FILE* f = std::tmpfile();
    EXPECT_TRUE(base::WriteAll(::fileno(f), bytes));
    base::Fd fd(::dup(::fileno(f)));
    std::fclose(f);
    data = bytes;
    return fd;
  }

  qv::testing::TempDir tmp{"qv-upload"};
  testing::Cert cert = testing::MakeCert();
  std::vector<std::chrono::milliseconds> slept;
  std::chrono::milliseconds clock{0};
  int scale = 1;  // how much faster than the pauses the clock runs
  std::string data;
};

// A server with parts: start, parts, done, then the answers of polls.
std::function<Reply(const Seen&)> PartsServer(int64_t part_size, int64_t parts, std::vector<std::string> polls,
                                               std::function<std::optional<Reply>(const Seen&)> first = nullptr) {
  auto left = std::make_shared<std::vector<std::string>>(std::move(polls));
  return [=](const Seen& s) -> Reply {
    if (first) {
      if (auto r = first(s)) return *r;
    }
    if (s.method == "POST" && s.target == "/v1/uploads/parts") {
      return {200, {}, json::Marshal(json::Value{{"id", "u 1"}, {"part_size", part_size}, {"parts", parts}})};
    }
    if (s.method == "PUT") return {204, {}, ""};
    if (s.method == "DELETE") return {204, {}, ""};
    if ((s.method == "POST" && s.target.ends_with("/done")) || s.method == "GET") {
      std::string next = left->empty() ? R"({"state":"unpacking"})" : left->front();
      if (!left->empty()) left->erase(left->begin());
      return {200, {}, next};
    }
    return {404, {}, R"({"id":"QV-MACHINE-003","sentence":"no"})"};
  };
}

std::vector<std::string> Targets(const TLSServer& srv) {
  std::vector<std::string> t;
  for (const auto& s : srv.Requests()) t.push_back(s.method + " " + s.target);
  return t;
}

TEST_F(UploadTest, PartsAreSentInOrderAndTheServerIsPolledUntilReady) {
  struct Case {
    int64_t size, part_size, parts;
    std::vector<int64_t> lengths;
  } cases[] = {{10, 4, 3, {4, 4, 2}}, {8, 4, 2, {4, 4}}};
  for (const auto& c : cases) {
    TLSServer srv(cert, PartsServer(c.part_size, c.parts,
                                    {R"({"state":"unpacking"})", R"({"state":"ready","upload":{"upload_id":"up1"}})"}));
    Client cl = Connect(srv);
    base::Fd fd = Archive(c.size);
    auto up = cl.Upload(fd.Get(), c.size);
    ASSERT_TRUE(IsOk(up));
    EXPECT_EQ((*up)["upload_id"], "up1");
    auto seen = srv.Requests();
    EXPECT_EQ(seen[0].body, "{\"size\":" + std::to_string(c.size) + "}");
    std::string joined;
    size_t n = 0;
    for (const auto& s : seen) {
      if (s.method != "PUT") continue;
      EXPECT_EQ(s.target, "/v1/uploads/parts/u%201/" + std::to_string(n));
      EXPECT_EQ(static_cast<int64_t>(s.body.size()), c.lengths[n]);
      EXPECT_EQ(s.headers.at("content-type"), "application/octet-stream");
      EXPECT_EQ(s.headers.at("authorization"), "Bearer tok");
      joined += s.body;
      ++n;
    }
    EXPECT_EQ(n, c.lengths.size());
    EXPECT_EQ(joined, data);
    EXPECT_EQ(Targets(srv).back(), "GET /v1/uploads/parts/u%201") << "one poll after done said unpacking";
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{2s});
    slept.clear();
  }
}

TEST_F(UploadTest, AServerWithoutPartsGetsTheWholeArchive) {
  for (int status : {404, 403}) {
    TLSServer srv(cert, [&](const Seen& s) -> Reply {
      if (s.target == "/v1/uploads/parts") return {status, {}, R"({"sentence":"no parts here"})"};
      return {200, {}, R"({"upload_id":"whole"})"};
    });
    Client cl = Connect(srv);
    base::Fd fd = Archive(700);
    auto up = cl.Upload(fd.Get(), 700);
    ASSERT_TRUE(IsOk(up));
    EXPECT_EQ((*up)["upload_id"], "whole");
    auto seen = srv.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /v1/uploads");
    EXPECT_EQ(seen[1].body, data);
    EXPECT_EQ(seen[1].headers.at("content-type"), "application/x-tar");
  }
}

// The byte at offset i of a generated archive.
char PatternAt(uint64_t i) { return static_cast<char>((i * 7 + (i >> 16)) & 0xFF); }

// A server without parts on a road that takes the body as it comes and
// keeps only how much came and whether each byte was the one expected.
class DrainingTransport final : public Transport {
 public:
  Result<Answer> RoundTrip(const base::Context&, std::string_view, std::string_view url,
                           const std::vector<std::pair<std::string, std::string>>&, const std::string& body,
                           int64_t) override {
    if (url.ends_with("/v1/uploads/parts")) return Answer{404, "", R"({"sentence":"no parts here"})", false};
    Take(body.data(), body.size());
    return Answer{200, "", R"({"upload_id":"whole"})", false};
  }
  Result<Answer> RoundTripFrom(const base::Context&, std::string_view, std::string_view,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const BodySource& body, int64_t) override {
    for (const auto& [k, v] : headers)
      if (k == "Content-Type") type = v;
    std::string piece(64 << 10, '\0');
    for (uint64_t left = body.size; left > 0;) {
      auto n = body.read(piece.data(), static_cast<size_t>(std::min<uint64_t>(piece.size(), left)));
      if (!n) return n.error();
      if (*n == 0) return base::New("the body ended early");
      Take(piece.data(), *n);
      left -= *n;
    }
    return Answer{200, "", R"({"upload_id":"whole"})", false};
  }
  void Take(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) intact = intact && p[i] == PatternAt(seen + i);
    seen += n;
  }
  uint64_t seen = 0;
  bool intact = true;
  std::string type;
};

// The peak resident size of this process since the last reset, in bytes.
int64_t PeakRSS() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST_F(UploadTest, TheWholeArchiveIsStreamedNotHeldInMemory) {
  constexpr int64_t kSize = int64_t{64} << 20;
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    std::string chunk(1 << 20, '\0');
    for (int64_t at = 0; at < kSize; at += static_cast<int64_t>(chunk.size())) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = PatternAt(static_cast<uint64_t>(at) + i);
      ASSERT_TRUE(base::WriteAll(::fileno(f), chunk));
    }
  }
  base::Fd fd(::dup(::fileno(f)));
  std::fclose(f);
  auto road = std::make_shared<DrainingTransport>();
  auto c = Client::New(Remote{"home", "https://127.0.0.1:1", "tok"}, road);
  ASSERT_TRUE(c);

  // Writing 5 to clear_refs starts the peak over from what is resident now.
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const int64_t before = PeakRSS();
  ASSERT_GT(before, 0);
  auto up = c->Upload(fd.Get(), kSize);
  const int64_t grew = PeakRSS() - before;
  ASSERT_TRUE(IsOk(up));
  EXPECT_EQ((*up)["upload_id"], "whole");
  EXPECT_EQ(road->seen, static_cast<uint64_t>(kSize));
  EXPECT_TRUE(road->intact) << "the bytes arrived as the file holds them";
  EXPECT_EQ(road->type, "application/x-tar");
  EXPECT_LT(grew, int64_t{8} << 20) << "the upload of a 64 MiB archive held " << (grew >> 20) << " MiB at its peak";
}

TEST_F(UploadTest, TheWholeArchiveTakesTheSocketRoadWithItsLength) {
  std::mutex mu;
  std::vector<http::Request> seen;
  http::ServerOptions o;
  o.handler = [&](const http::Request& r) {
    std::lock_guard l(mu);
    seen.push_back(r);
    http::Response resp;
    if (r.path.ends_with("/uploads/parts")) {
      resp.status = 404;
      resp.body = R"({"sentence":"no parts here"})";
    } else {
      resp.body = R"({"upload_id":"whole"})";
    }
    return resp;
  };
  auto srv = http::Server::Start(std::move(o));
  ASSERT_TRUE(srv);
  ASSERT_TRUE((*srv)->ListenUnix(tmp / "d.sock"));
  Client c = Client::NewForward("http://qvd/v1/machines/m1", NewUnixTransport(tmp / "d.sock"), nullptr);
  base::Fd fd = Archive(300000);
  auto up = c.Upload(fd.Get(), 300000);
  (void)(*srv)->Close(base::Context::Background());
  ASSERT_TRUE(IsOk(up));
  EXPECT_EQ((*up)["upload_id"], "whole");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /v1/machines/m1/v1/uploads");
  EXPECT_EQ(seen[1].content_length, std::optional<uint64_t>(300000)) << "sent with its length, not in chunks";
  EXPECT_EQ(seen[1].headers.Get("Content-Type"), "application/x-tar");
  EXPECT_TRUE(seen[1].body == data) << "the archive arrived as the file holds it";
}

TEST_F(UploadTest, FailuresAreRetriedOnlyWhenTheyMayPassAndTheUploadIsDeleted) {
  struct Case {
    std::string name;
    std::function<std::optional<Reply>(const Seen&)> first;
    std::vector<std::string> polls;
    std::string message;  // "" for success
    size_t part_tries;
    bool deleted;
  };
  auto failing_part = [](std::vector<int> statuses) {
    auto left = std::make_shared<std::vector<int>>(std::move(statuses));
    return [left](const Seen& s) -> std::optional<Reply> {
      if (s.method != "PUT" || left->empty()) return std::nullopt;
      int st = left->front();
      left->erase(left->begin());
      return Reply{st, {}, R"({"sentence":"Too large for this server."})"};
    };
  };
  const std::string ready = R"({"state":"ready","upload":{"upload_id":"up1"}})";
  Case cases[] = {
      {"503 twice then fine", failing_part({503, 503}), {ready}, "", 3, false},
      {"413 at once", failing_part({413}), {}, "Too large for this server.", 1, true},
      {"always 500", failing_part({500, 500, 500, 500, 500}), {}, "Too large for this server.", 5, true},
      {"start refused", [](const Seen& s) -> std::optional<Reply> {
         if (s.target == "/v1/uploads/parts") return Reply{401, {}, R"({"sentence":"Bad token."})"};
         return std::nullopt;
       }, {}, "Bad token.", 0, false},
      {"ready without upload", nullptr, {R"({"state":"ready"})"}, "the server's answer names no upload", 1, true},
      {"failed with an error", nullptr,
       {R"({"state":"failed","error":{"id":"QV-MACHINE-004","sentence":"Bro\u001b[1mken."}})"}, "QV-MACHINE-004: Bro[1mken.", 1, true},
      {"failed without one", nullptr, {R"({"state":"failed"})"}, "the server couldn't unpack the upload", 1, true},
      {"never ready", nullptr, {}, "The server is still unpacking the upload. Try again in a few minutes.", 1, true},
  };
  for (const auto& c : cases) {
    TLSServer srv(cert, PartsServer(4, 1, c.polls, c.first));
    scale = c.name == "never ready" ? 60 : 1;
    Client cl = Connect(srv);
    base::Fd fd = Archive(4);
    auto up = cl.Upload(fd.Get(), 4);
    EXPECT_EQ(up ? "" : up.error().Message(), c.message) << c.name;
    auto t = Targets(srv);
    EXPECT_EQ(std::count(t.begin(), t.end(), "PUT /v1/uploads/parts/u%201/0"), static_cast<long>(c.part_tries))
        << c.name;
    EXPECT_EQ(t.back() == "DELETE /v1/uploads/parts/u%201", c.deleted) << c.name;
    if (c.name == "503 twice then fine") {
      EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{3s, 3s})) << c.name;
    }
    slept.clear();
  }
}

class PublishToTest : public UploadTest {
 protected:
  // Dispatch with stdin from a pipe holding input (none: no input at all).
  CLI::Outcome Run(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    CLI cli;
    cli.out = &out;
    cli.err = &err;
    cli.http = NewHTTPSTransport({cert.cert_pem});
    cli.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
    return cli.Dispatch(args);
  }
  void Save(const TLSServer& srv) {
    ASSERT_TRUE(remotes::Save({Remote{"home", "https://127.0.0.1:" + std::to_string(srv.Port()), "tok"}}));
  }
  std::ostringstream out, err;
};

std::function<Reply(const Seen&)> PublishServer(std::map<std::string, std::string> extra = {}) {
  auto base = PartsServer(1 << 20, 1, {R"({"state":"ready","upload":{"upload_id":"up1"}})"});
  return [=](const Seen& s) -> Reply {
    auto key = s.method + " " + s.target;
    if (auto it = extra.find(key); it != extra.end()) {
      int status = 200;
      std::string body = it->second;
      if (body.starts_with("409 ")) {
        status = 409;
        body = body.substr(4);
      }
      return {status, {}, body};
    }
    if (key == "POST /v1/projects") return {200, {}, R"({"id":"p1","name":"site","state":"added"})"};
    if (key == "POST /v1/projects/p1/publish") return {200, {}, R"({"id":"p1","job_id":"j1"})"};
    if (key == "GET /v1/jobs/j1") return {200, {}, R"({"state":"done","step":"going-online"})"};
    if (key == "GET /v1/projects/p1") {
      return {200, {}, R"({"id":"p1","name":"site","state":"public","address":"https://site.home.example"})"};
    }
    return base(s);
  };
}

TEST_F(PublishToTest, PacksUploadsAddsAndFollows) {
  tmp.Write("site/index.html", "<p>hi</p>");
  TLSServer srv(cert, PublishServer());
  Save(srv);
  auto o = Run({"publish", tmp / "site", "--to", "home"});
  EXPECT_EQ(o.status, 0) << err.str();
  EXPECT_EQ(out.str(), "Sending " + tmp / "site" + " (2 files and folders) to home…\nPublishing site…\nGoing online…\n"
                       "Live at https://site.home.example. Anyone with the link can open it.\n");
  std::optional<json::Value> add;
  for (const auto& s : srv.Requests())
    if (s.method == "POST" && s.target == "/v1/projects") add = json::ParseStrict(s.body).value_or(json::Value());
  ASSERT_TRUE(add);
  EXPECT_EQ((*add)["upload_id"], "up1");
}

TEST_F(PublishToTest, ANameTakenWithoutATerminalReleasesTheUpload) {
  tmp.Write("site/index.html", "<p>hi</p>");
  TLSServer srv(cert, PublishServer({{"POST /v1/projects",
                                      R"(409 {"id":"QV-MACHINE-020","sentence":"taken","exists":{"project":"p9",
                                          "name":"site","source":"/x"}})"}}));
  Save(srv);
  auto o = Run({"publish", tmp / "site", "--to", "home"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(err.str(), "Update site from " + tmp / "site" +
                           "? It keeps its address, password, keys and database. [y/N]\n"
                           "Nothing was published. Run it again with `--app site --to home` to update site, or with "
                           "`--new` to publish it as a new app.\n");
  auto t = Targets(srv);
  EXPECT_EQ(t.back(), "DELETE /v1/uploads/up1");
  EXPECT_EQ(std::count(t.begin(), t.end(), "POST /v1/projects"), 1);
}

TEST_F(PublishToTest, APublishThatEndsWithoutAnAddressEndsTheFollow) {
  tmp.Write("page.html", "<p>hi</p>");
  const std::string preview = R"({"id":"p1","name":"site","state":"preview","release":"r3"})";
  // With a job that ends, and with a server that publishes at once and
  // answers without a job (a ready-made site with the sandbox off).
  const std::vector<std::map<std::string, std::string>> servers = {
      {{"GET /v1/projects/p1", preview}},
      {{"GET /v1/projects/p1", preview}, {"POST /v1/projects/p1/publish", preview}},
  };
  for (const auto& extra : servers) {
    TLSServer srv(cert, PublishServer(extra));
    Save(srv);
    slept.clear();
    auto o = Run({"publish", tmp / "page.html", "--to", "home"});
    EXPECT_EQ(o.status, 0) << err.str();
    EXPECT_NE(out.str().find("(1 file)"), std::string::npos) << out.str();
    EXPECT_TRUE(out.str().ends_with("Published site (release r3), but it has no public address on https://127.0.0.1:" +
                                    std::to_string(srv.Port()) + ".\n"))
        << out.str();
    EXPECT_TRUE(slept.empty()) << "no waiting once the publish ended with nothing more to come";
  }
}

TEST_F(PublishToTest, RefusedBeforeAnythingIsSent) {
  tmp.Write("notes.txt", "x");
  TLSServer srv(cert, PublishServer());
  Save(srv);
  const struct {
    std::string path, err;
  } cases[] = {
      {tmp / "notes.txt", "Nothing was sent: can't publish \"notes.txt\": publish a folder, a page (.html) or a .zip.\n"},
      {tmp / "missing", CatalogErr("QV-BUILD-028", {{"path", tmp / "missing"}}).sentence + " (QV-BUILD-028)\n"},
      {tmp / "notes.txt/site",
       CatalogErr("QV-BUILD-028", {{"path", tmp / "notes.txt/site"}}).sentence + " (QV-BUILD-028)\n"},
  };
  for (const auto& c : cases) {
    auto o = Run({"publish", c.path, "--to", "home"});
    EXPECT_EQ(o.status, 1) << c.path;
    EXPECT_EQ(err.str(), c.err);
  }
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
}  // namespace qv::remotes

namespace qv::remotes {
namespace {

TEST_F(PublishToTest, AppCommandsOnAnotherServer) {
  const std::string apps = R"({"projects":[{"id":"p1","name":"shop","state":"added","domains":[{"route_state":"connecting"}],
      "database":{"postgres":true,"postgis":true}},
      {"id":"p2","name":"blog","state":"public","address":"https://blog.example","app_tokens":1,
       "resources":{"copies":2,"copies_max":4},"copies_now":3,"workers":[{"name":"q","state":"running"}]}]})";
  TLSServer srv(cert, [&](const Seen& s) -> Reply {
    const std::string key = s.method + " " + s.target;
    if (key == "GET /v1/projects") return {200, {}, apps};
    if (key == "DELETE /v1/projects/p2") return {200, {}, R"({"approval_required":{"id":"appr_9"}})"};
    if (key == "POST /v1/projects/p2/offline") return {200, {}, R"({"id":"p2","name":"blog","state":"offline"})"};
    if (key == "POST /v1/projects/p1/online") return {200, {}, R"({"id":"p1","name":"shop"})"};
    if (key == "POST /v1/projects/p2/undo") return {200, {}, R"({"pending_approval":{"id":"appr_8"}})"};
    if (key == "GET /v1/projects/p2/jobs") {
      return {200, {}, R"({"runs":false,"jobs":[{"name":"nightly","schedule":"0 3 * * *",
          "next_run":"2026-01-02T03:00:00Z","last_run":"2026-01-01T03:00:00Z"},{"name":"x","schedule":"@hourly"}]})"};
    }
    return {404, {}, R"({"id":"QV-MACHINE-003","sentence":"no"})"};
  });
  Save(srv);
  const std::string addr = "https://127.0.0.1:" + std::to_string(srv.Port());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"status", "--to", "home"}, 0,
       "home (" + addr + "): 2 app(s)\n  shop  Not published yet    p1\n"
       "    Postgres with PostGIS: on, starts with the app\n"
       "  blog  public  https://blog.example  p2  3 copies now (automatic 2–4)\n    Workers: q running\n", ""},
      {{"delete", "blog", "--to", "home"}, 2, "",
       "To delete blog, run this in a terminal to confirm, or add --yes.\n"},
      {{"delete", "--yes", "BLOG", "--to", "home"}, 0,
       "Waiting for your OK before blog is deleted. On the computer, run `quorvane approve appr_9` (or `quorvane "
       "refuse appr_9`).\n", ""},
      {{"offline", "blog", "--to", "home"}, 0,
       "blog is offline. Its address stays the same; `quorvane online blog --to home` puts it back.\n", ""},
      {{"online", "shop", "--to", "home"}, 0, "shop is back online; publish it to give it an address.\n", ""},
      {{"undo", "blog", "--to", "home"}, 0, "Going back needs approval: run `quorvane approve appr_8` on home.\n", ""},
      {{"jobs", "p2", "--to", "home"}, 0,
       "nightly  0 3 * * *  next 2026-01-02 03:00 UTC  last 2026-01-01 03:00 UTC\nx  @hourly  next —  never ran\n"
       "blog on home runs its jobs only while it is online; it isn't now, so none will run.\n", ""},
      {{"logs", "nothing", "--to", "home"}, 1, "",
       "There's no app \"nothing\" on home; `quorvane status --to home` lists them.\n"},
  };
  for (const auto& c : cases) {
    auto o = Run(c.args);
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.str(), c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.str(), c.err) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(Run({"--json", "status", "--to", "home"}).status, 0);
  EXPECT_EQ(json::ParseStrict(out.str()).value_or(json::Value())["projects"].size(), 2u);
}

}  // namespace
}  // namespace qv::remotes
