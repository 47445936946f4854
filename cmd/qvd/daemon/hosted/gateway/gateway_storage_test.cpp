// File storage through the Backend gateway: what an upload costs the app's
// disk, the answers while storage is off, asleep, moving or full, the two
// habits of the storage service the gateway smooths, and public files
// answered from memory.
#include <future>
#include <thread>

#include "cmd/qvd/daemon/testing/gateway_fixture_test.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway_storage.h"

namespace qv::daemon::gwtest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Fields = std::vector<http::Headers::Field>;

constexpr int64_t kMiB = 1 << 20;

// An answer of the stand-in with a status, lines and a body.
StandIn::Answer Reply(int status, std::vector<http::Headers::Field> lines, std::string body) {
  // Everything is captured by value, because the handler runs after Reply has returned.
  return [=](const http::Request&, const std::string&, http::Exchange& x) {
    http::Headers h;
    for (const auto& f : lines) h.Add(f.name, f.value);
    h.Set("Content-Length", std::to_string(body.size()));
    if (x.WriteHeader(status, h)) (void)x.Write(body);
  };
}

class GatewayStorageTest : public GatewayFixture {
 protected:
  // The 1 is the app's disk limit in MB; Room repeats it as kMiB, so the two must change together.
  GatewayStorageTest() { AddApp("small", true, 1); }
  std::string Head(const std::string& method, const std::string& target, const std::string& app = "small") {
    // Ends after a header line, without the blank line, so that each test can add its own length
    // lines and then close the head itself.
    return method + " " + target + " HTTP/1.1\r\nHost: small.example.net\r\nX-Quorvane-Backend-App: " + app +
           "\r\napikey: " + Secret() + "\r\nConnection: close\r\n";
  }
  int64_t Used(const std::string& app = "small") { return disk_->DiskUseNow(app).value(); }
  // The room left under the app's limit, reservations counted.
  int64_t Room(const std::string& app = "small") { return disk_->ReserveDisk(app, kMiB, 0).room; }
};

TEST_F(GatewayStorageTest, UploadsCountAgainstTheAppsDisk) {
  Start();
  // Later figures are compared with this one, since the app's disk may not start at zero.
  const int64_t before = Used();
  // A stored upload adds its bytes and the fixed cost of a new file.
  svc_.Answers(Reply(200, {{"Content-Type", "application/json"}}, R"({"Key":"b/f"})"));
  auto a = Call("PUT", "/storage/v1/object/b/f", {{"apikey", Secret()}}, std::string(1000, 'x'), "small");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(svc_.Last().body.size(), 1000u);
  // The use is settled apart from the answer, so the caller can have its 200 before the figures
  // are final; hence the wait.
  EXPECT_TRUE(Settled([&] { return Used() == before + 1000 + 12288; })) << Used();
  // One the service refuses leaves nothing behind; a listing only its few
  // bytes.
  svc_.Answers(Reply(403, {{"Content-Type", "application/json"}}, R"({"error":"no"})"));
  a = Call("PUT", "/storage/v1/object/b/g", {{"apikey", Secret()}}, std::string(2000, 'x'), "small");
  EXPECT_EQ(a.status, 403);
  svc_.Answers(Reply(200, {{"Content-Type", "application/json"}}, "[]"));
  a = Call("POST", "/storage/v1/object/list/b", {{"apikey", Secret()}}, "{}", "small");
  EXPECT_EQ(a.status, 200);
  // The 2 is the "{}" sent with the listing. A POST to object/list isn't one that creates, so no
  // 12288 is added, and the refused 2000 bytes are gone again.
  EXPECT_TRUE(Settled([&] { return Used() == before + 1000 + 12288 + 2; })) << Used();
  EXPECT_TRUE(Settled([&] { return Room() == kMiB - Used(); })) << "a reservation was left behind";

  // An upload larger than the room never reaches the service.
  svc_.Clear();
  // The declared 2000000 is more than the whole limit of 1048576, and no body is sent: the refusal
  // has to come from the head alone. What is left is under one MB, so the text says "0 MB".
  std::string text = Raw(gw_->Port(), Head("PUT", "/storage/v1/object/b/big") + "Content-Length: 2000000\r\n\r\n", 0, false);
  EXPECT_THAT(text, StartsWith("HTTP/1.1 413 "));
  EXPECT_THAT(text, HasSubstr("Connection: close"));
  EXPECT_THAT(text, HasSubstr("The file is too large: this app has 0 MB of disk left."));
  EXPECT_EQ(svc_.Count(), 0u);

  // So is one whose length no disk holds, though it is past what a signed
  // size can say.
  text = Raw(gw_->Port(), Head("PUT", "/storage/v1/object/b/huge") + "Content-Length: 18446744073709551615\r\n\r\n",
             0, false);
  EXPECT_THAT(text, StartsWith("HTTP/1.1 413 "));
  EXPECT_EQ(svc_.Count(), 0u);

  // Without a length, an upload runs until the room is spent.
  text = Raw(gw_->Port(), Head("PUT", "/storage/v1/object/b/stream") + "Transfer-Encoding: chunked\r\n\r\n", kMiB,
             true);
  EXPECT_THAT(text, StartsWith("HTTP/1.1 413 "));
  EXPECT_THAT(text, HasSubstr("The file is too large: this app has 0 MB of disk left."));
  // The pieces let through before the cut were counted as they came, and must be taken off again
  // since nothing was stored.
  EXPECT_EQ(Used(), before + 1000 + 12288 + 2) << "the cut upload was counted";
  EXPECT_EQ(Room(), kMiB - Used());
}

TEST_F(GatewayStorageTest, ASignedUploadInChunksReservesItsDecodedLength) {
  Start();
  const int64_t used = Used();
  // The room has to be read inside the service's handler, because the reservation exists only
  // while the upload is under way.
  std::promise<int64_t> room_seen;
  svc_.Answers([&](const http::Request&, const std::string&, http::Exchange& x) {
    room_seen.set_value(Room());
    (void)x.WriteHeader(403, http::Headers{});
  });
  std::string text = Raw(gw_->Port(),
                         Head("PUT", "/storage/v1/s3/b/k") +
                             "Transfer-Encoding: chunked\r\nX-Amz-Decoded-Content-Length: 6400\r\n\r\n",
                         6400, true);
  EXPECT_THAT(text, StartsWith("HTTP/1.1 403 "));
  // StorageWireSize reserves n + n/64 + 4096, and 6400/64 is 100.
  EXPECT_EQ(room_seen.get_future().get(), kMiB - used - (6400 + 100 + 4096));
  // The 403 stored nothing, so both the reservation and the bytes that came are given back.
  EXPECT_EQ(Room(), kMiB - used);
  // 3 << 29 bytes is one and a half times 2^30. In the next line the 5 odd bytes are dropped by
  // rounding down to whole MB.
  EXPECT_EQ(LeftText(int64_t{3} << 29), "1.5 GB");
  EXPECT_EQ(LeftText(700 * kMiB + 5), "700 MB");
}

TEST_F(GatewayStorageTest, AFullImageIsToldAsNoRoom) {
  // The hook answers only when it sees exactly 3000 bytes sent, so the test fails if the gateway
  // passes a wrong count. Hooks are set before Start here.
  storage_full = [](const std::string& app, const http::Request& r, int status, int64_t sent) -> std::optional<int64_t> {
    if (app != "small" || r.method != "PUT" || status < 500 || sent != 3000) return std::nullopt;
    return 5 * kMiB;
  };
  storage_imaged = [](const std::string&) { return true; };
  Start();
  const int64_t before = Used();
  svc_.Answers(Reply(500, {{"Content-Type", "application/json"}}, R"({"error":"ENOSPC"})"));
  auto a = Call("PUT", "/storage/v1/object/b/f", {{"apikey", Secret()}}, std::string(3000, 'x'), "small");
  // The service said 500, but the room the hook returned turns it into a 413. The 5 MB in the
  // message can only be the hook's, as this app's own limit is 1 MB.
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(Message(a), "The file is too large: this app has 5 MB of disk left.");
  EXPECT_TRUE(Settled([&] { return Used() == before; })) << Used();
  // A file made on an image of its own costs less.
  svc_.Answers(Reply(200, {}, ""));
  a = Call("POST", "/storage/v1/object/b/g", {{"apikey", Secret()}}, "x", "small");
  EXPECT_EQ(a.status, 200);
  // One byte of body plus the 1024 a new file costs when storage_imaged says yes, in place of
  // 12288.
  EXPECT_TRUE(Settled([&] { return Used() == before + 1 + 1024; })) << Used();
}

TEST_F(GatewayStorageTest, AnswersWhileStorageDoesntRun) {
  std::vector<std::pair<std::string, bool>> woken;
  bool starting = false;
  // The hook reads starting by reference, so the test can change its answer between calls without
  // a new gateway.
  storage_wake = [&](const std::string& app, bool keyed) {
    woken.emplace_back(app, keyed);
    return starting;
  };
  Start();
  Running("imgproxy", false);  // storage counts as down without its image resizing
  const std::string pub = "/storage/v1/object/public/b/x.png";
  auto a = Call("GET", pub, {});
  EXPECT_EQ(a.status, 404) << "a public file of an app that never used storage";
  EXPECT_EQ(Message(a), "Not found");
  ASSERT_EQ(woken.size(), 1u);
  // No key came with the call, so the hook is told it isn't keyed; the same path with a key below
  // gives true.
  EXPECT_FALSE(woken[0].second);
  starting = true;
  a = Call("GET", pub, {{"apikey", Publishable()}});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.headers.Get("Retry-After"), "5");
  EXPECT_EQ(Message(a), "File storage is starting. Try again in a few seconds.");
  EXPECT_TRUE(woken.back().second);
  starting = false;
  // Once the app has storage, the same call without a key gets a 503 instead of the 404.
  Change([](DatabaseConf& db) { db.storage = true; });
  a = Call("GET", pub, {});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.headers.Get("Retry-After"), "30");
  EXPECT_EQ(Message(a), "File storage isn't running right now. Try again in a moment.");
  // The off switch wins even though storage is also down and db.storage is still true.
  Change([](DatabaseConf& db) { db.storage_off = true; });
  a = Call("GET", pub, {});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(Message(a), "File storage is off for this app.");
  EXPECT_EQ(svc_.Count(), 0u);
}

TEST_F(GatewayStorageTest, WritesWaitWhileStorageMoves) {
  std::atomic<bool> moving{true};
  std::atomic<int> begun{0}, ended{0};
  storage_writes = [](const http::Request& r) { return r.method != "GET" && r.method != "HEAD"; };
  // Returning nullopt makes the write wait; otherwise the returned function has to be called once
  // the write is over, which ended counts.
  storage_write_begin = [&](const std::string&) -> std::optional<std::function<void()>> {
    if (moving) return std::nullopt;
    ++begun;
    return [&] { ++ended; };
  };
  Start();
  auto a = Call("PUT", "/storage/v1/object/b/f", {{"apikey", Secret()}}, "x");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.headers.Get("Retry-After"), "5");
  EXPECT_EQ(Message(a),
            "File storage is moving to its own disk image: changes wait a few seconds. Try again in a few seconds.");
  EXPECT_EQ(svc_.Count(), 0u);
  a = Call("GET", "/storage/v1/object/b/f", {{"apikey", Secret()}});
  EXPECT_EQ(a.status, 200) << "reads go on during a move";
  moving = false;
  a = Call("PUT", "/storage/v1/object/b/f", {{"apikey", Secret()}}, "x");
  EXPECT_EQ(a.status, 200);
  // The write refused during the move must not have been begun, so only the second one counts.
  EXPECT_EQ(begun.load(), 1);
  EXPECT_TRUE(Settled([&] { return ended.load() == 1; })) << "the write was never ended";
}

TEST_F(GatewayStorageTest, TheStoragesHabitsAreSmoothed) {
  Start();
  // A missing thing told as 400 with a body that says 404.
  struct Case {
    // The third case is the control: a body that says 400 must leave the status alone.
    std::string body;
    int status;
  } cases[] = {{R"({"statusCode":"404","error":"not_found"})", 404},
               {R"({"statusCode":404})", 404},
               {R"({"statusCode":"400","error":"bad"})", 400}};
  for (const Case& k : cases) {
    // The charset after the type checks that the gateway matches only the start of Content-Type.
    svc_.Answers(Reply(400, {{"Content-Type", "application/json; charset=utf-8"}}, k.body));
    auto a = Call("GET", "/storage/v1/object/b/nothing", {{"apikey", Secret()}});
    EXPECT_EQ(a.status, k.status) << k.body;
    EXPECT_EQ(a.body, k.body);
  }
  // An S3 delete of many objects sent without a type gets the one it needs.
  svc_.Answers(Reply(200, {}, ""));
  auto a = Call("POST", "/storage/v1/s3/bucket?delete", {{"apikey", Secret()}}, "<Delete/>");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(svc_.Last().headers.Get("Content-Type"), "application/xml");
  // The ";" between the names is sent as %3B. ParseQuery drops pairs holding a raw ";" but decodes
  // this one, so content-type is found among the signed names and no type is added.
  a = Call("POST", "/storage/v1/s3/bucket?delete&X-Amz-SignedHeaders=content-type%3Bhost", {{"apikey", Secret()}},
           "<Delete/>");
  EXPECT_FALSE(svc_.Last().headers.Has("Content-Type"));
}

TEST_F(GatewayStorageTest, PublicFilesAreAnsweredFromMemory) {
  Start();
  const std::string body(1000, 'p');
  svc_.Answers(Reply(200,
                     {{"Content-Type", "image/png"},
                      {"Etag", "\"v1\""},
                      {"Cache-Control", "max-age=3600"},
                      {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                      {"X-Served-By", "storage"}},
                     body));
  const std::string pub = "/storage/v1/object/public/b/x.png";
  auto first = Call("GET", pub, {});
  ASSERT_EQ(first.status, 200);
  auto again = Call("GET", pub, {});
  EXPECT_EQ(svc_.Count(), 1u) << "asked again within a minute";
  EXPECT_EQ(again.body, body);
  for (const char* h : {"Content-Type", "Etag", "Cache-Control", "Last-Modified"})
    EXPECT_EQ(again.headers.Get(h), first.headers.Get(h)) << h;
  EXPECT_FALSE(again.headers.Has("X-Served-By")) << "only the kept lines";
  // The HEAD is answered from the copy the GET left, so it gives that body's length without a
  // body.
  auto head = Call("HEAD", pub, {});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "1000");
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(Call("GET", pub, {{"If-None-Match", "\"v1\""}}).status, 304);
  EXPECT_EQ(Call("GET", pub, {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}).status, 304);
  // Still the first GET alone: the HEAD and both 304 answers came from memory.
  EXPECT_EQ(svc_.Count(), 1u);

  // Never from memory, nor kept: a query, a range, a signed caller.
  for (const Fields& h : {Fields{{"Range", "bytes=0-9"}}, Fields{{"If-Range", "\"v1\""}},
                          Fields{{"Authorization", "Bearer x"}}}) {
    // Cleared for each header, so a count of 1 shows that this very call reached the service
    // although a kept copy exists.
    svc_.Clear();
    (void)Call("GET", pub, h);
    EXPECT_EQ(svc_.Count(), 1u) << h[0].name;
  }
  svc_.Clear();
  (void)Call("GET", "/storage/v1/object/public/b/y.png?v=2", {});
  (void)Call("GET", "/storage/v1/object/public/b/y.png?v=2", {});
  // Two equal calls with a query both reach the service, so the first answer wasn't kept.
  EXPECT_EQ(svc_.Count(), 2u);

  // A minute later the service is asked again.
  svc_.Clear();
  // One second past the minute for which the copy is used.
  Advance(61s);
  (void)Call("GET", pub, {});
  EXPECT_EQ(svc_.Count(), 1u);

  // The storage service starting or stopping forgets the app's files, and
  // no other app's.
  AddApp("other", true);
  (void)Call("GET", pub, {}, "", "other");
  svc_.Clear();
  gw_->cache().Drop(kApp);
  (void)Call("GET", pub, {});
  (void)Call("GET", pub, {}, "", "other");
  // Both apps had a copy before the Drop. Only one call gets through, so the other app's copy
  // survived.
  EXPECT_EQ(svc_.Count(), 1u);
  EXPECT_EQ(svc_.Last().headers.Get("Host"), Host("storage"));
}

TEST_F(GatewayStorageTest, AFileFetchedWhileItIsWrittenIsNotKept) {
  Start();
  std::promise<void> release;
  auto go_on = release.get_future().share();
  std::atomic<int> gets{0};
  svc_.Answers([&, go_on](const http::Request& r, const std::string&, http::Exchange& x) {
    // Only the first GET waits, and gets goes up just for GETs, so the PUT passes at once. The
    // count also tells the test that the slow GET has reached the service. The 10 s limit keeps a
    // failed test from hanging.
    if (r.method == "GET" && gets++ == 0) go_on.wait_for(10s);
    http::Headers h;
    h.Set("Content-Type", "text/plain");
    h.Set("Content-Length", "3");
    if (x.WriteHeader(200, h)) (void)x.Write(r.method == "GET" ? "old" : "new");
  });
  const std::string pub = "/storage/v1/object/public/b/f.txt";
  std::thread slow([&] { (void)Call("GET", pub, {}); });
  while (gets.load() == 0) std::this_thread::sleep_for(5ms);
  // The write has to fall between the slow GET's arrival and its release: the GET then brings back
  // "old" after "new" was stored.
  auto put = Call("PUT", "/storage/v1/object/b/f.txt", {{"apikey", Secret()}}, "new");
  EXPECT_EQ(put.status, 200);
  release.set_value();
  // Joined before Clear, so the slow GET can't be mistaken for the one counted below.
  slow.join();
  svc_.Clear();
  (void)Call("GET", pub, {});
  EXPECT_EQ(svc_.Count(), 1u) << "the slow answer was kept over the write";
}

}  // namespace
}  // namespace qv::daemon::gwtest
