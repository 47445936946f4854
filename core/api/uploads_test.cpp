/*
 * Tests the upload routes against a started server whose intake is the fake one below. Most
 * requests go through in-memory exchanges, one over the daemon's socket. UploadConfig wires the
 * fake intake, a parts folder in the test directory and a clock that only the tests move, so an
 * idle hour passes without waiting. Tests that end in an unpack poll through Finished, since the
 * server does that work in the background; only then do they read what the intake kept.
 */
#include "core/api/uploads.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/api/server_fixture_test.h"

namespace qv::api {
namespace {

using testing::FakeBackend;
using testing::MemExchange;

// The daemon's intake as the tests see it: it reads the whole body, keeps
// what it read and who sent it, and answers what the test set. With hold
// set it waits inside until the test lets it go.
struct Intake {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Cred, std::string>> got;
  std::vector<std::string> removed;
  // Take records the body before it returns this error, so failed uploads also count in got.
  base::Err fail;
  bool hold = false;
  // True from the end of the body until hold is off.
  bool inside = false;

  R<Upload> Take(const Cred& cred, int64_t declared, BodyReader& body) {
    std::string bytes;
    char buf[4096];
    for (;;) {
      auto n = body.Read(buf, sizeof buf);
      if (!n) return n.error();
      if (*n == 0) break;
      bytes.append(buf, *n);
    }
    std::unique_lock l(mu);
    inside = true;
    cv.notify_all();
    // Waiting gives mu back, which lets Release in. With hold false the wait returns at once
    // without giving up the lock.
    cv.wait(l, [this] { return !hold; });
    inside = false;
    got.emplace_back(cred, bytes);
    if (fail) return fail;
    // The count includes this upload, so the first is up1. A declared length of 3 is the tests'
    // switch for an app in the way: "abc" gets exists, "ab" does not.
    return Upload{.upload_id = "up" + std::to_string(got.size()), .kind = "zip", .name = "shop",
                  .exists = declared == 3 ? std::optional(Exists{.project = "p1", .name = "shop"}) : std::nullopt};
  }
  // Set hold before the request: without it Take sets and clears inside under one lock, so this
  // would never see it true and would wait for ever.
  void WaitInside() {
    std::unique_lock l(mu);
    cv.wait(l, [this] { return inside; });
  }
  void Release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
};

class UploadsTest : public testing::ServerTest {
 protected:
  Config UploadConfig() {
    Config c = BaseConfig(&backend);
    c.upload = [this](const Ctx&, const Cred& cred, int64_t declared, BodyReader& body) {
      return intake.Take(cred, declared, body);
    };
    c.upload_remove = [this](const Ctx&, const Cred&, const std::string& id) -> St {
      std::lock_guard l(intake.mu);
      if (id != "up1") return ErrNotFound;
      intake.removed.push_back(id);
      return base::Ok();
    };
    c.upload_parts_dir = dir / "parts";
    // The server's time stands still until a test adds seconds to clock.
    c.now = [this] { return Time(std::chrono::seconds(clock.load())); };
    return c;
  }
  // A caller with a token: a session and a grant of its own.
  static base::Context Token(int64_t uid, std::string id) {
    // The store's owner text becomes "1000/t1" for Token(1000, "t1").
    return WithGrant(As(uid, "token:" + id), Grant{.scope = "deploy", .name = id + "-name", .id = id});
  }
  // The view once the unpack has ended.
  Json Finished(const std::string& id, const base::Context& who) {
    // Gives up after 5000 tries with 1 ms sleeps, so a stuck unpack fails the test after some five
    // seconds instead of hanging it.
    for (int i = 0; i < 5000; ++i) {
      Json v = Call("GET", "/v1/uploads/parts/" + id, who).json();
      if (v["state"] != "unpacking") return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the unpack never ended";
    return {};
  }
  MemExchange Put(const std::string& id, int n, std::string bytes, const base::Context& who) {
    return Call("PUT", "/v1/uploads/parts/" + id + "/" + std::to_string(n), who, std::move(bytes));
  }

  FakeBackend backend;
  Intake intake;
  // Atomic because the background unpack reads the time while the test thread may change it.
  std::atomic<int64_t> clock{1'000'000};
};

// The pairs at the edges matter: 1048575 is the last size in bytes, 1073741823 the last in MB,
// shown as 1023 since division drops the rest.
TEST(SizeText, AsTheCatalogueShowsIt) {
  struct {
    int64_t bytes;
    const char* want;
  } cases[] = {{2147483648, "2 GB"}, {1610612736, "1 GB"}, {524288000, "500 MB"}, {1000, "1000 bytes"},
               {1048575, "1048575 bytes"}, {1048576, "1 MB"}, {1073741823, "1023 MB"}};
  for (const auto& c : cases) EXPECT_EQ(SizeText(c.bytes), c.want) << c.bytes;
}

TEST_F(UploadsTest, WholeUploadChecksInOrder) {
  Config c = UploadConfig();
  c.upload_max_body = int64_t{2} << 30;
  StartWith(c);
  // As gives an identity without a session here, so with a grant on top UploadCaller refuses it.
  auto grant_only = WithGrant(As(1000), Grant{.scope = "deploy", .name = "ci"});
  http::Headers chunked;
  chunked.Set("Transfer-Encoding", "chunked");
  http::Headers too_big;
  struct {
    const char* what;
    base::Context ctx;
    std::string body;
    http::Headers headers;
    std::optional<uint64_t> length;  // overrides the body's
    int status;
    std::string id;
  } cases[] = {
      {"no identity", base::Context::Background(), "abc", {}, {}, 403, "QV-MACHINE-003"},
      {"a grant without a session", grant_only, "abc", {}, {}, 403, "QV-MACHINE-003"},
      {"length not given", As(1000), "abc", chunked, {}, 411, "QV-MACHINE-003"},
      {"over the limit", As(1000), "", {}, (uint64_t{2} << 30) + 1, 413, "QV-BUILD-005"},
      {"an empty body reaches the intake", As(1000), "", {}, {}, 201, ""},
      {"a token with its session", Token(1000, "t1"), "abc", {}, {}, 201, ""},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    http::Request r;
    r.method = "POST";
    r.target = r.path = "/v1/uploads";
    r.headers = k.headers;
    if (k.headers.Get("Transfer-Encoding").empty()) r.content_length = k.length.value_or(k.body.size());
    MemExchange w(k.body);
    server->ServeHTTP(r, k.ctx, w);
    EXPECT_EQ(w.status(), k.status) << w.body();
    if (!k.id.empty()) {
      EXPECT_EQ(w.id(), k.id);
    }
  }
  // Of the six cases only the last two reach the intake, so index 0 is the empty body and index 1
  // the token's.
  ASSERT_EQ(intake.got.size(), 2u);
  EXPECT_EQ(intake.got[1].second, "abc");
  EXPECT_EQ(intake.got[1].first.uid, 1000);

  // The over-limit sentence names the limit the way users read sizes.
  http::Request r;
  r.method = "POST";
  r.target = r.path = "/v1/uploads";
  r.content_length = (uint64_t{2} << 30) + 1;
  MemExchange w;
  server->ServeHTTP(r, As(1000), w);
  EXPECT_EQ(w.json()["sentence"],
            "This folder is too big to upload here (2 GB). Publish it with `quorvane publish <folder>` instead.");

  // The answer is the intake's record, "exists" null or the app in the way.
  EXPECT_EQ(Call("POST", "/v1/uploads", As(1000), "abd").json(),
            (Json{{"upload_id", "up3"},
                  {"kind", "zip"},
                  {"name", "shop"},
                  {"exists", Json{{"project", "p1"}, {"name", "shop"}, {"address", ""}}}}));
  EXPECT_EQ(Call("POST", "/v1/uploads", As(1000), "ab").json()["exists"], nullptr);

  // The intake's refusals through the outcome mapping.
  intake.fail = base::Err::Make<errors::Error>(*errors::New("QV-BUILD-006"));
  EXPECT_EQ(Call("POST", "/v1/uploads", As(1000), "x").status(), 422);
  intake.fail = base::Wrap(ErrNotFound, "uploads");
  EXPECT_EQ(Call("POST", "/v1/uploads", As(1000), "x").status(), 404);
  intake.fail = base::New("disk gone");
  EXPECT_EQ(Call("POST", "/v1/uploads", As(1000), "x").id(), "QV-MACHINE-004");

  // Removal.
  EXPECT_EQ(Call("DELETE", "/v1/uploads/up1", grant_only).status(), 403);
  EXPECT_EQ(Call("DELETE", "/v1/uploads/up2", As(1000)).status(), 404);
  EXPECT_EQ(Call("DELETE", "/v1/uploads/up1", As(1000)).status(), 204);
  EXPECT_EQ(intake.removed, std::vector<std::string>{"up1"});
}

TEST_F(UploadsTest, WholeUploadStreamsOverTheSocket) {
  Config c = UploadConfig();
  c.upload_max_body = 8 << 20;
  StartWith(c);
  // 5 MiB is under the 8 MiB limit and over a thousand times Take's 4096-byte buffer, so the body
  // arrives in many reads. The one odd byte helps to show a piece that was lost, moved or
  // repeated.
  std::string big(5 << 20, 'z');
  big[12345] = 'q';
  http::Response r = testing::Get(dir / "run/daemon.sock", "POST", "/v1/uploads", big);
  EXPECT_EQ(r.status, 201) << r.body;
  ASSERT_EQ(intake.got.size(), 1u);
  EXPECT_EQ(intake.got[0].second, big);
  EXPECT_EQ(intake.got[0].first.uid, static_cast<int64_t>(getuid()));
}

TEST_F(UploadsTest, PartsStartAndPutChecks) {
  StartWith(UploadConfig());
  auto t = Token(1000, "t1");
  const int64_t kPart = 16 << 20;
  struct {
    const char* what;
    base::Context ctx;
    std::string body;
    int status;
    std::string id;
  } starts[] = {
      {"a socket caller without a session", As(1000), R"({"size":10})", 403, "QV-MACHINE-003"},
      {"bad body", t, "[", 400, "QV-MACHINE-003"},
      {"size 0", t, R"({"size":0})", 400, "QV-MACHINE-003"},
      {"size as text", t, R"({"size":"10"})", 400, "QV-MACHINE-003"},
  };
  for (const auto& k : starts) {
    SCOPED_TRACE(k.what);
    MemExchange w = Call("POST", "/v1/uploads/parts", k.ctx, k.body);
    EXPECT_EQ(w.status(), k.status) << w.body();
    EXPECT_EQ(w.id(), k.id);
  }

  MemExchange one = Call("POST", "/v1/uploads/parts", t, R"({"size":16777216})");
  ASSERT_EQ(one.status(), 201);
  EXPECT_EQ(one.json()["parts"], 1);
  Call("DELETE", "/v1/uploads/parts/" + one.id(), t);

  // The field name matches whatever its case. One byte over the part size makes a second part of a
  // single byte.
  MemExchange w = Call("POST", "/v1/uploads/parts", t, R"({"Size":16777217})");
  ASSERT_EQ(w.status(), 201) << w.body();
  std::string id = w.id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(w.json(), (Json{{"id", id},
                            {"size", kPart + 1},
                            {"part_size", kPart},
                            {"parts", 2},
                            {"received", Json::array()},
                            {"state", "receiving"}}));
  // The file is there, sparse, with the declared length and mode 0600.
  struct stat st {};
  ASSERT_EQ(::stat((dir / ("parts/" + std::string(id))).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kPart + 1);
  // st_blocks counts units of 512 bytes, so this shows that the declared length does not take up
  // its room yet.
  EXPECT_LT(st.st_blocks * 512, kPart);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Part 1 starts at offset 16777216 and is min(16777216, 1) = 1 byte long, so a valid part can be
  // sent without 16 MiB of data.
  struct {
    const char* what;
    std::string n;
    std::string body;
    int status;
  } puts[] = {
      {"the last part one byte long sent as two", "1", "ab", 400},
      {"n = parts", "2", "a", 400},
      {"n = -1", "-1", "a", 400},
      {"n = x", "x", "a", 400},
      {"the last part", "1", "Z", 200},
  };
  for (const auto& k : puts) {
    SCOPED_TRACE(k.what);
    MemExchange p = Call("PUT", "/v1/uploads/parts/" + id + "/" + k.n, t, k.body);
    EXPECT_EQ(p.status(), k.status) << p.body();
  }
  // A part of unknown length is refused too.
  http::Headers chunked;
  chunked.Set("Transfer-Encoding", "chunked");
  EXPECT_EQ(Call("PUT", "/v1/uploads/parts/" + id + "/1", t, "Z", chunked).status(), 400);
  EXPECT_EQ(Call("GET", "/v1/uploads/parts/" + id, t).json()["received"], Json::array({1}));
}

TEST_F(UploadsTest, PartsEndInTheIntakeOnce) {
  Config c = UploadConfig();
  // Ten bytes in parts of 4 make parts of 4, 4 and 2 bytes.
  c.upload_part_size = 4;
  StartWith(c);
  auto t = Token(1000, "t1");
  std::string id = Call("POST", "/v1/uploads/parts", t, R"({"size":10})").id();
  // Sent last part first: each goes to its own offset, and received comes back in order all the
  // same.
  EXPECT_EQ(Put(id, 2, "89", t).status(), 200);
  EXPECT_EQ(Put(id, 1, "4567", t).status(), 200);

  // Done with part 0 missing: 409 with the view, which tells what to send.
  MemExchange missing = Call("POST", "/v1/uploads/parts/" + id + "/done", t);
  EXPECT_EQ(missing.status(), 409);
  EXPECT_EQ(missing.json()["received"], Json::array({1, 2}));

  // Someone else, even the same user with another token, finds nothing.
  auto other = Token(1000, "t2");
  // t1 owns it as "1000/t1" and t2 asks as "1000/t2"; each route looks the upload up through Find,
  // which needs the two to be equal.
  EXPECT_EQ(Call("GET", "/v1/uploads/parts/" + id, other).status(), 404);
  EXPECT_EQ(Put(id, 0, "0123", other).status(), 404);
  EXPECT_EQ(Call("POST", "/v1/uploads/parts/" + id + "/done", other).status(), 404);
  EXPECT_EQ(Call("DELETE", "/v1/uploads/parts/" + id, other).status(), 404);

  EXPECT_EQ(Put(id, 0, "xxxx", t).status(), 200);
  EXPECT_EQ(Put(id, 0, "0123", t).status(), 200);  // sent again: overwritten
  // Must be set before done, or the unpack could finish before the checks on the unpacking state.
  intake.hold = true;
  MemExchange done = Call("POST", "/v1/uploads/parts/" + id + "/done", t);
  EXPECT_EQ(done.status(), 202);
  EXPECT_EQ(done.json()["state"], "unpacking");
  intake.WaitInside();
  MemExchange again = Call("POST", "/v1/uploads/parts/" + id + "/done", t);
  EXPECT_EQ(again.status(), 202);
  EXPECT_EQ(again.json()["state"], "unpacking");
  EXPECT_EQ(Call("DELETE", "/v1/uploads/parts/" + id, t).status(), 409);
  // An unpacking upload outlives the idle hour.
  clock += 2 * 3600;
  // The next request sweeps at the new time. The entry survives either way: as unpacking, or with
  // its last use set to that time by Unpack.
  intake.Release();

  Json v = Finished(id, t);
  EXPECT_EQ(v["state"], "ready");
  EXPECT_EQ(v["upload"]["upload_id"], "up1");
  EXPECT_FALSE(v.contains("error"));
  // One body although done was posted twice. The digits 0123 show that the second send of part 0
  // replaced xxxx.
  ASSERT_EQ(intake.got.size(), 1u);
  EXPECT_EQ(intake.got[0].second, "0123456789");
  EXPECT_EQ(intake.got[0].first.uid, 1000);
  // Sure by now, as Unpack removes the file before it sets ready.
  EXPECT_FALSE(std::filesystem::exists(dir / ("parts/" + std::string(id))));
  EXPECT_EQ(Call("POST", "/v1/uploads/parts/" + id + "/done", t).json()["state"], "ready");
  MemExchange del = Call("DELETE", "/v1/uploads/parts/" + id, t);
  EXPECT_EQ(del.status(), 200);
  EXPECT_EQ(del.json(), Json::object());
  EXPECT_EQ(Call("GET", "/v1/uploads/parts/" + id, t).status(), 404);
}

TEST_F(UploadsTest, FailedUnpacksKeepTheirError) {
  Config c = UploadConfig();
  c.upload_part_size = 4;
  StartWith(c);
  auto t = Token(1000, "t1");
  struct {
    const char* what;
    base::Err fail;
    std::string id;
  } cases[] = {
      {"catalogued", base::Err::Make<errors::Error>(*errors::New("QV-BUILD-012")), "QV-BUILD-012"},
      {"plain", base::New("helper crashed"), "QV-MACHINE-004"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    intake.fail = k.fail;
    std::string id = Call("POST", "/v1/uploads/parts", t, R"({"size":2})").id();
    EXPECT_EQ(Put(id, 0, "ab", t).status(), 200);
    EXPECT_EQ(Call("POST", "/v1/uploads/parts/" + id + "/done", t).status(), 202);
    Json v = Finished(id, t);
    EXPECT_EQ(v["state"], "failed");
    EXPECT_EQ(v["error"]["id"], k.id);
    EXPECT_FALSE(v.contains("upload"));
    EXPECT_EQ(Call("DELETE", "/v1/uploads/parts/" + id, t).status(), 200);
  }
  // The view shows only the general error, so the log is where the real cause is kept.
  EXPECT_TRUE(logs.Has("api: upload in parts: helper crashed"));
}

TEST_F(UploadsTest, QuotaDiskAndSweep) {
  Config c = UploadConfig();
  c.upload_max_body = 1000;
  // 80 % of the disk is in use.
  c.disk_size = [](const std::string&) -> R<std::pair<uint64_t, uint64_t>> {
    return std::pair<uint64_t, uint64_t>{10000, 2000};
  };
  StartWith(c);
  // Three callers under one uid: their owners are 1000/t1, 1000/t2 and, as the third has no grant
  // id, 1000/token-name:x.
  auto t1 = Token(1000, "t1"), t2 = Token(1000, "t2"), named = WithGrant(As(1000, "token:x"), Grant{.name = "x"});
  EXPECT_EQ(Call("POST", "/v1/uploads/parts", t1, R"({"size":1001})").id(), "QV-BUILD-005");
  std::string a = Call("POST", "/v1/uploads/parts", t1, R"({"size":300})").id();
  std::string b = Call("POST", "/v1/uploads/parts", t1, R"({"size":100})").id();
  ASSERT_EQ(a.size(), 32u);
  ASSERT_EQ(b.size(), 32u);
  // The quota is checked before the disk: 8401 of 10000 would still fit.
  MemExchange third = Call("POST", "/v1/uploads/parts", t1, R"({"size":1})");
  EXPECT_EQ(third.status(), 429);
  EXPECT_EQ(third.id(), "QV-BUILD-027");
  // Another token of the same user has its own count; the disk check
  // counts the 400 bytes promised to t1: 8000 + 400 + 99 stays under 85 %,
  // 8000 + 400 + 100 does not.
  MemExchange low = Call("POST", "/v1/uploads/parts", t2, R"({"size":100})");
  EXPECT_EQ(low.status(), 422);
  EXPECT_EQ(low.id(), "QV-BUILD-007");
  std::string d = Call("POST", "/v1/uploads/parts", t2, R"({"size":99})").id();
  ASSERT_EQ(d.size(), 32u);
  // A grant without an id is owned by its name.
  EXPECT_EQ(Call("POST", "/v1/uploads/parts", named, R"({"size":1})").id(), "QV-BUILD-007");

  // Within the hour a touch keeps an upload; past it, it is gone with its file.
  clock += 3000;
  // Each Get sets the last use to now, here 3000 seconds in.
  EXPECT_EQ(Call("GET", "/v1/uploads/parts/" + a, t1).status(), 200);
  clock += 1000;
  // a was used 1000 seconds ago. b and d have been idle for 4000 seconds, over the 3600 allowed,
  // and this very request sweeps them.
  EXPECT_EQ(Call("GET", "/v1/uploads/parts/" + a, t1).status(), 200);
  EXPECT_EQ(Call("GET", "/v1/uploads/parts/" + b, t1).status(), 404);
  EXPECT_FALSE(std::filesystem::exists(dir / ("parts/" + std::string(b))));
  EXPECT_TRUE(std::filesystem::exists(dir / ("parts/" + std::string(a))));
  EXPECT_EQ(Call("GET", "/v1/uploads/parts/" + d, t2).status(), 404);
}

TEST_F(UploadsTest, StartEmptiesThePartsFolder) {
  std::filesystem::create_directories(dir / "parts");
  { std::ofstream(dir / "parts/old") << "left"; }
  // The new store has no entry for a file from an earlier run, so neither a request nor the sweep
  // would ever remove it; start has to.
  StartWith(UploadConfig());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "parts"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "parts").c_str(), &st), 0);
  // The folder existed before with the mode create_directories gave it, so start has to set 0700
  // itself.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace qv::api
