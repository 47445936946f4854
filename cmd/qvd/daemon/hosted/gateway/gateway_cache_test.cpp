// The bounds of the gateway's memory of public files: what it never keeps,
// its byte budget and the order it forgets in, and copies that never came
// whole.
#include "cmd/qvd/daemon/hosted/gateway/gateway_cache.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/http/server.h"

namespace qv::daemon {
namespace {

http::Request PublicGet(const std::string& name) {
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/storage/v1/object/public/b/" + name;
  return r;
}

// Only declares the length; tests pass the body to the Tee themselves and can make it shorter or
// longer.
http::Response Answer(size_t length, std::vector<http::Headers::Field> lines = {}) {
  http::Response a;
  a.headers.Set("Content-Type", "image/png");
  a.headers.Set("Content-Length", std::to_string(length));
  for (auto& f : lines) a.headers.Add(f.name, f.value);
  return a;
}

class GwCacheTest : public ::testing::Test {
 protected:
  // Runs on the real clock, so what a test keeps has to be looked up within kGwCacheLife.
  explicit GwCacheTest(int64_t budget = kGwCacheBudget) : cache_(budget, [] { return std::chrono::system_clock::now(); }) {}
  // Offers an answer of n bytes and copies it whole; whether it was kept.
  bool Kept(const std::string& app, const std::string& name, size_t n, std::vector<http::Headers::Field> lines = {}) {
    // The generation is read right before the offer, so a refusal here comes from the answer or
    // the budget, not from an earlier write.
    auto tee = cache_.Keep(PublicGet(name), Answer(n, std::move(lines)), app, cache_.Gen(app).gen);
    if (!tee) return false;
    // For n above 0 this piece already completes the copy, and End finds nothing left to do.
    tee->Add(std::string(n, 'x'));
    tee->End();
    return cache_.Holds(app, PublicGet(name).path);
  }
  GwCache cache_;
};

// Each case's name becomes its path, so one that is kept can't make a later one look kept. The two
// sizes sit on either side of kGwCacheLargest: 1 << 20 is allowed, one more is not.
TEST_F(GwCacheTest, WhatIsNeverKept) {
  struct Case {
    std::string name;
    std::vector<http::Headers::Field> lines;
    size_t length;
    bool kept;
  } cases[] = {
      {"plain", {}, 10, true},
      {"exactly one mebibyte", {}, 1 << 20, true},
      {"one byte more", {}, (1 << 20) + 1, false},
      {"no-store in any case", {{"Cache-Control", "public, No-Store"}}, 10, false},
      {"private", {{"Cache-Control", "PRIVATE, max-age=60"}}, 10, false},
      {"a cookie", {{"Set-Cookie", "a=b"}}, 10, false},
      {"encoded", {{"Content-Encoding", "gzip"}}, 10, false},
  };
  for (const Case& k : cases) EXPECT_EQ(Kept("a", k.name, k.length, k.lines), k.kept) << k.name;

  // Not a 200, no length, or not a GET: offered, passed uncached.
  http::Response partial = Answer(10);
  partial.status = 206;
  EXPECT_EQ(cache_.Keep(PublicGet("p"), partial, "a", cache_.Gen("a").gen), nullptr);
  http::Response unsized = Answer(10);
  unsized.headers.Del("Content-Length");
  EXPECT_EQ(cache_.Keep(PublicGet("u"), unsized, "a", cache_.Gen("a").gen), nullptr);
  http::Request head = PublicGet("h");
  // A HEAD may be answered from the cache, but its own answer has no body to copy.
  head.method = "HEAD";
  EXPECT_EQ(cache_.Keep(head, Answer(10), "a", cache_.Gen("a").gen), nullptr);

  // Which requests it may answer at all.
  http::Request q = PublicGet("q");
  EXPECT_TRUE(GwCacheable(q));
  q.target += "?v=1";
  q.query = "v=1";
  EXPECT_FALSE(GwCacheable(q));
  http::Request keyed = PublicGet("k");
  keyed.headers.Set("Authorization", "Bearer x");
  EXPECT_FALSE(GwCacheable(keyed));
  http::Request private_path = PublicGet("k");
  private_path.path = private_path.target = "/storage/v1/object/b/k";
  EXPECT_FALSE(GwCacheable(private_path));
}

TEST_F(GwCacheTest, ACopyThatNeverCameWholeKeepsNothing) {
  {
    auto tee = cache_.Keep(PublicGet("half"), Answer(100), "a", cache_.Gen("a").gen);
    ASSERT_NE(tee, nullptr);
    // The whole declared length is reserved by Keep, before the first piece comes.
    EXPECT_EQ(cache_.InFlight(), 100);
    tee->Add(std::string(50, 'x'));
  }  // the caller went away halfway
  // The Tee went out of scope with 50 of 100 bytes, and its destructor gave all 100 back.
  EXPECT_EQ(cache_.InFlight(), 0);
  EXPECT_EQ(cache_.Entries(), 0u);
  auto longer = cache_.Keep(PublicGet("long"), Answer(100), "a", cache_.Gen("a").gen);
  // 101 is past the declared 100, so Add gives up at once and the End after it does nothing.
  longer->Add(std::string(101, 'x'));
  longer->End();
  auto shorter = cache_.Keep(PublicGet("short"), Answer(100), "a", cache_.Gen("a").gen);
  shorter->Add(std::string(99, 'x'));
  // 99 bytes are within the length, so it is End that finds the copy short.
  shorter->End();
  EXPECT_EQ(cache_.Entries(), 0u);
  EXPECT_EQ(cache_.InFlight(), 0);
}

TEST_F(GwCacheTest, AnAnswerOlderThanAWriteIsNotKept) {
  // Taken before the write begins, as for a request already on its way to the service.
  const uint64_t gen = cache_.Gen("a").gen;
  auto tee = cache_.Keep(PublicGet("f"), Answer(10), "a", gen);
  auto end = cache_.Write("a");
  EXPECT_FALSE(cache_.Gen("a").quiet);
  tee->Add(std::string(10, 'x'));
  // The copy is whole, but Write has moved the generation from 0 to 1 and counts one write, so Put
  // refuses it.
  tee->End();
  EXPECT_EQ(cache_.Entries(), 0u);
  end();
  end();  // once only
  // Had the second end() counted, writes would be -1 and the app would not be quiet.
  EXPECT_TRUE(cache_.Gen("a").quiet);
  // The same file is kept now because Kept reads the new generation.
  EXPECT_TRUE(Kept("a", "f", 10));
  // A write of another app leaves this one's files.
  auto other = cache_.Write("b");
  other();
  EXPECT_EQ(cache_.Entries(), 1u);
  cache_.Drop("a");
  EXPECT_EQ(cache_.Entries(), 0u);
  EXPECT_EQ(cache_.Bytes(), 0);
}

class SmallCacheTest : public GwCacheTest {
 protected:
  // Room for exactly three entries of 100 bytes.
  SmallCacheTest() : GwCacheTest(300) {}
};

TEST_F(SmallCacheTest, TheBudgetForgetsTheLeastRecentlyUsedFirst) {
  ASSERT_TRUE(Kept("a", "1", 100));
  ASSERT_TRUE(Kept("a", "2", 100));
  // The sum is now 300, equal to the budget, and nothing is dropped: only going over it evicts.
  ASSERT_TRUE(Kept("b", "3", 100));
  // Touch the first: the second is now the oldest.
  struct Sink final : http::Exchange {
    // An exchange that records the status and body it is given.
    base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
    base::Status WriteHeader(int s, const http::Headers&) override {
      status = s;
      return base::Ok();
    }
    base::Status Write(std::string_view d) override {
      body += d;
      return base::Ok();
    }
    base::Result<http::Hijacked> Hijack() override { return base::New("no"); }
    int status = 0;
    std::string body;
  } sink;
  // Serving moves "1" to the front, so the order from newest is 1, 3, 2.
  ASSERT_TRUE(cache_.Serve(PublicGet("1"), sink, {}, "a"));
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.body, std::string(100, 'x'));
  // Reserving 100 more would make 400, so "2" goes from the tail and the total is 300 again.
  ASSERT_TRUE(Kept("b", "4", 100));
  EXPECT_EQ(cache_.Bytes(), 300);
  Sink miss;
  // A miss writes nothing to the exchange, so the same sink can take the next answer.
  EXPECT_FALSE(cache_.Serve(PublicGet("2"), miss, {}, "a"));
  EXPECT_TRUE(cache_.Serve(PublicGet("1"), miss, {}, "a"));

  // With the whole budget held by copies under way, an answer passes.
  auto a = cache_.Keep(PublicGet("5"), Answer(150), "a", cache_.Gen("a").gen);
  auto b = cache_.Keep(PublicGet("6"), Answer(150), "a", cache_.Gen("a").gen);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(cache_.Entries(), 0u) << "stored entries made room for the copies";
  // Even one byte makes 301 with no entry left to drop, so Reserve fails.
  EXPECT_EQ(cache_.Keep(PublicGet("7"), Answer(1), "a", cache_.Gen("a").gen), nullptr);
}

}  // namespace
}  // namespace qv::daemon
