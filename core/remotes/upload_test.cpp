// Uploads in parts, against an HTTPS server the test starts with its own
// certificate.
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
#include "core/remotes/pack.h"
#include "core/remotes/remotes.h"
#include "core/remotes/tls_test_server.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::remotes {
namespace {

using testing::PartsServer;
using testing::Reply;
using testing::Seen;
using testing::Targets;
using testing::TLSServer;
using base::Result;
namespace json = base::json;
using namespace std::chrono_literals;

// Gives each test a config directory of its own and a client whose waits take no real time. Pauses
// are noted in slept and move clock forward, so a half-hour deadline can pass in an instant.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  Client Connect(const TLSServer& srv) {
    auto c = Client::New(Remote{"home", "https://127.0.0.1:" + std::to_string(srv.Port()), "tok"},
                         NewHTTPSTransport({cert.cert_pem}));
    EXPECT_TRUE(c);
    // Both hooks capture the fixture, so a client made here must not outlive the test. Moving
    // clock by the pause times scale is what lets Upload's deadline arrive at all, as nothing else
    // advances it.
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
    // The value wraps after 256 bytes, so byte 256 is 0 again and byte 299 is 43.
    for (int64_t i = 0; i < n; ++i) bytes += static_cast<char>(i & 0xFF);
    FILE* f = std::tmpfile();
    EXPECT_TRUE(base::WriteAll(::fileno(f), bytes));
    // The duplicate keeps the unnamed temporary file alive after fclose. Its position is left at
    // the end of the data, which does no harm because Upload reads with explicit offsets.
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

TEST_F(UploadTest, PartsAreSentInOrderAndTheServerIsPolledUntilReady) {
  // The two sizes cover a short last part and an exact fit: 10 bytes in fours make 4, 4 and 2,
  // while 8 bytes make 4 and 4 with no empty part after them.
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
      // The id holds a blank, so this also shows that it is escaped before it goes into the path.
      // Numbering starts at 0 and must follow the order of arrival.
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
    // The answer to done says unpacking, so there is one pause of 2 s and then one poll, which
    // says ready. No retry pause may appear among them.
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{2s});
    slept.clear();
  }
}

TEST_F(UploadTest, AServerWithoutPartsGetsTheWholeArchive) {
  // Both statuses must lead to the single request; a server may refuse the parts address as well
  // as not know it.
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
    // One refused start and one whole upload: the start isn't tried again, and no DELETE follows
    // because there are no parts to drop. It is an ASSERT because seen[1] is read next.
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
    // Refusing the start pushes Upload onto its single request. A body handed over here as one
    // string would still be counted, so the byte checks alone can't tell the two ways apart; the
    // memory limit in the test does.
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
    // Pulls at most 64 KiB at a time until the announced size is reached. A read of 0 before that
    // is an error, since otherwise left would never shrink and the loop would not end.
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
    // Once false, intact stays false. The pattern repeats every 256 bytes but shifts by one every
    // 64 KiB, so offset 0 holds 0 and offset 65536 holds 1; swapped 64 KiB pieces are therefore
    // noticed too.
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
    // The kernel gives this figure in kB after the label, hence the 6 characters skipped and the
    // factor of 1024. Without such a line the result is -1, which the caller's check for a
    // positive value catches.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST_F(UploadTest, TheWholeArchiveIsStreamedNotHeldInMemory) {
  constexpr int64_t kSize = int64_t{64} << 20;
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    // Written 1 MiB at a time, in a block of its own, so that the test doesn't hold the 64 MiB
    // itself and the chunk is released before the measurement starts.
    std::string chunk(1 << 20, '\0');
    for (int64_t at = 0; at < kSize; at += static_cast<int64_t>(chunk.size())) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = PatternAt(static_cast<uint64_t>(at) + i);
      ASSERT_TRUE(base::WriteAll(::fileno(f), chunk));
    }
  }
  base::Fd fd(::dup(::fileno(f)));
  std::fclose(f);
  auto road = std::make_shared<DrainingTransport>();
  // Nothing needs to listen at this address, because the transport passed in answers each request
  // itself.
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
  // Taken right after the upload, before the checks below can allocate anything that would count
  // against it.
  const int64_t grew = PeakRSS() - before;
  ASSERT_TRUE(IsOk(up));
  EXPECT_EQ((*up)["upload_id"], "whole");
  EXPECT_EQ(road->seen, static_cast<uint64_t>(kSize));
  EXPECT_TRUE(road->intact) << "the bytes arrived as the file holds them";
  EXPECT_EQ(road->type, "application/x-tar");
  // The limit leaves room for buffers and noise but is an eighth of the archive, so one full copy
  // in memory would break it.
  EXPECT_LT(grew, int64_t{8} << 20) << "the upload of a 64 MiB archive held " << (grew >> 20) << " MiB at its peak";
}

TEST_F(UploadTest, TheWholeArchiveTakesTheSocketRoadWithItsLength) {
  // The handler runs on the server's side while the test waits in Upload, so additions to seen are
  // guarded.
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
  // The forward address has a path of its own, which must stay in front of the client's: uploads
  // becomes /v1/machines/m1/v1/uploads, as checked below.
  Client c = Client::NewForward("http://qvd/v1/machines/m1", NewUnixTransport(tmp / "d.sock"), nullptr);
  base::Fd fd = Archive(300000);
  auto up = c.Upload(fd.Get(), 300000);
  (void)(*srv)->Close(base::Context::Background());
  ASSERT_TRUE(IsOk(up));
  EXPECT_EQ((*up)["upload_id"], "whole");
  // The server has been closed by now, so seen is read without taking the lock.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /v1/machines/m1/v1/uploads");
  EXPECT_EQ(seen[1].content_length, std::optional<uint64_t>(300000)) << "sent with its length, not in chunks";
  EXPECT_EQ(seen[1].headers.Get("Content-Type"), "application/x-tar");
  EXPECT_TRUE(seen[1].body == data) << "the archive arrived as the file holds it";
}

TEST_F(UploadTest, FailuresAreRetriedOnlyWhenTheyMayPassAndTheUploadIsDeleted) {
  struct Case {
    std::string name;
    // Looks at a request before the usual answers do; nullopt lets the request through to them,
    // and nullptr means there is no such step.
    std::function<std::optional<Reply>(const Seen&)> first;
    std::vector<std::string> polls;
    std::string message;  // "" for success
    size_t part_tries;
    bool deleted;
  };
  auto failing_part = [](std::vector<int> statuses) {
    // Shared, because std::function may copy the lambda and the copies must use up one common
    // list. Each PUT takes the front status; with {503, 503} the third PUT finds the list empty
    // and gets the normal answer.
    auto left = std::make_shared<std::vector<int>>(std::move(statuses));
    return [left](const Seen& s) -> std::optional<Reply> {
      if (s.method != "PUT" || left->empty()) return std::nullopt;
      int st = left->front();
      left->erase(left->begin());
      return Reply{st, {}, R"({"sentence":"Too large for this server."})"};
    };
  };
  const std::string ready = R"({"state":"ready","upload":{"upload_id":"up1"}})";
  // The part counts follow from the retry rule: two 503s and a success make 3 tries, 413 is final
  // after 1, and 500 uses up all 5. A refused start sends no part and has nothing to delete, while
  // the other failures must end in a DELETE. The escape character in the server's sentence must be
  // gone from the message.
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
    // At 60, each 2 s pause moves the clock by 120 s, so the 30 minutes are over after 15 pauses
    // instead of 900.
    scale = c.name == "never ready" ? 60 : 1;
    Client cl = Connect(srv);
    base::Fd fd = Archive(4);
    auto up = cl.Upload(fd.Get(), 4);
    EXPECT_EQ(up ? "" : up.error().Message(), c.message) << c.name;
    auto t = Targets(srv);
    EXPECT_EQ(std::count(t.begin(), t.end(), "PUT /v1/uploads/parts/u%201/0"), static_cast<long>(c.part_tries))
        << c.name;
    // Compares the last request, so the DELETE must be present in the failing cases and also come
    // after everything else.
    EXPECT_EQ(t.back() == "DELETE /v1/uploads/parts/u%201", c.deleted) << c.name;
    if (c.name == "503 twice then fine") {
      // Two failures give two waits of 3 s. There is no 2 s entry, since the answer to done is
      // already ready.
      EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{3s, 3s})) << c.name;
    }
    slept.clear();
  }
}

}  // namespace
}  // namespace qv::remotes
