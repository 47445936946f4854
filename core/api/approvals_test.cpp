/*
 * Checks the approval store by itself and then behind the key routes. The store tests use a
 * temporary folder and a clock moved by hand, so expiry is tested to the exact instant, and they
 * read codes from the files the store writes. The route tests put a recording backend behind a
 * running server and compare both the HTTP status and the exact backend calls, which shows how far
 * a request got before it was refused or held back. A held change is then taken out with its code
 * and run to see that it does what was asked.
 */
#include "core/api/approvals.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/api/server_fixture_test.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::api {
namespace {

using testing::MemExchange;

// The returned function captures this object by address, so a Clock must stay in place for as long
// as the store that uses it. Changing t moves the store's time at once.
struct Clock {
  Time t = Time(std::chrono::seconds(1'700'000'000));
  std::function<Time()> Fn() {
    return [this] { return t; };
  }
};

// Gives the whole file, its final newline included, or an empty string when the file cannot be
// opened.
std::string ReadCode(const std::string& dir, const std::string& id) {
  std::ifstream f(dir + "/" + id);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return s;
}

TEST(Approvals, IdsAndCodes) {
  std::string b(18, '\0');
  // The cast keeps the low eight bits, so the sequence wraps: i = 2 gives 0x22 + 0xe0 = 0x102,
  // stored as 0x02.
  for (int i = 0; i < 18; ++i) b[i] = static_cast<char>(i * 17 + 0xe0);
  // The first ten bytes become the id as twenty hex digits, and the last eight give one code
  // character each. Byte 10 is 0x8a, whose low five bits are 10, the letter A; byte 17 is 0x01 and
  // gives the final 1.
  auto [id, code] = NewIDAndCode(b);
  EXPECT_EQ(id, "e0f10213243546576879");
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');
  // The low five bits pick from the alphabet without I, L, O and U.
  EXPECT_EQ(code, "AVCX-EZG1");
}

TEST(Approvals, StartEmptiesTheFolderOfCodes) {
  qv::testing::TempDir dir("qv-approvals");
  std::string d = dir / "approvals";
  // The folder exists beforehand with a wider mode, so Open has to tighten a folder it did not
  // create. Of the two files only the one named like an id may go.
  std::filesystem::create_directories(d);
  ::chmod(d.c_str(), 0755);
  { std::ofstream(d + "/0123456789abcdef0123") << "CODE-CODE\n"; }
  { std::ofstream(d + "/notes") << "kept"; }
  Clock clock;
  auto a = Approvals::Open(d, clock.Fn());
  ASSERT_TRUE(IsOk(a));
  EXPECT_FALSE(std::filesystem::exists(d + "/0123456789abcdef0123"));
  EXPECT_TRUE(std::filesystem::exists(d + "/notes"));
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE((*a)->List().empty());
}

TEST(Approvals, CodesWrongCodesAndExpiry) {
  qv::testing::TempDir dir("qv-approvals");
  std::string d = dir / "approvals";
  Clock clock;
  auto store = std::move(*Approvals::Open(d, clock.Fn()));
  int runs = 0;
  // Counts its runs, so the test can tell handing the work over from running it.
  auto run = [&runs](const base::Context&) {
    ++runs;
    return base::Ok();
  };
  auto p = store->Request("k1", "key_public", "p1", "Make key A public", run);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->expires_at, clock.t + std::chrono::hours(24));
  // The same request key finds the same approval; another files another.
  EXPECT_EQ(*store->Request("k1", "key_public", "p1", "Make key A public", run), *p);
  auto q = store->Request("k2", "key_public", "p1", "Make key B public", run);
  ASSERT_TRUE(q);
  EXPECT_NE(q->id, p->id);
  // One file for each open approval: the repeated request for k1 added no third.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d), {}), 2);

  std::string code = ReadCode(d, p->id);
  // Nine characters of code and the newline.
  ASSERT_EQ(code.size(), 10u);
  EXPECT_EQ(code.back(), '\n');
  code.pop_back();
  struct stat st {};
  ASSERT_EQ(::stat((d + "/" + p->id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without its hyphen the code is wrong; lower case and spaces are fine.
  EXPECT_TRUE(base::Is(store->UseCode(p->id, code.substr(0, 4) + code.substr(5)).error(), ErrWrongCode));
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The wrong try above used up one attempt but did not change the code, so the right one still
  // works.
  auto used = store->UseCode(p->id, "  " + lower + "\n");
  ASSERT_TRUE(IsOk(used));
  EXPECT_EQ(used->project, "p1");
  // UseCode only takes the approval out of the store and returns its work; running it is left to
  // the caller.
  EXPECT_TRUE(used->run(base::Context::Background()));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(std::filesystem::exists(d + "/" + p->id));
  // A used approval is gone even for its right code, so the work cannot be fetched twice.
  EXPECT_TRUE(base::Is(store->UseCode(p->id, code).error(), ErrApprovalGone));

  // Two wrong codes are allowed; the third cancels.
  EXPECT_TRUE(base::Is(store->UseCode(q->id, "AAAA-AAAA").error(), ErrWrongCode));
  EXPECT_TRUE(base::Is(store->UseCode(q->id, "AAAA-AAAA").error(), ErrWrongCode));
  EXPECT_TRUE(base::Is(store->UseCode(q->id, "AAAA-AAAA").error(), ErrApprovalCancelled));
  EXPECT_TRUE(base::Is(store->Peek(q->id).error(), ErrApprovalGone));
  EXPECT_FALSE(std::filesystem::exists(d + "/" + q->id));

  // A polkit check keeps its approval busy, even past its expiry.
  auto r1 = *store->Request("k3", "key_public", "", "first", run);
  // The hour between the two requests gives r1 and r2 different expiries and makes their order in
  // the list certain.
  clock.t += std::chrono::hours(1);
  auto r2 = *store->Request("k4", "key_public", "", "second", run);
  EXPECT_EQ(store->List(), (std::vector<PendingApproval>{r1, r2}));
  ASSERT_TRUE(store->Claim(r1.id));
  // A claim shuts out a second claim as well as the right code until Finish is called.
  EXPECT_TRUE(base::Is(store->Claim(r1.id).error(), ErrApprovalBusy));
  EXPECT_TRUE(base::Is(store->UseCode(r1.id, ReadCode(d, r1.id)).error(), ErrApprovalBusy));
  clock.t += std::chrono::hours(23);  // r1 at and past its expiry, r2 exactly at it minus an hour
  EXPECT_TRUE(store->Peek(r1.id));
  // Finishing without approval would leave an open approval for another try, but this one has
  // reached its 24 hours meanwhile and is dropped.
  store->Finish(r1.id, false);
  EXPECT_TRUE(base::Is(store->Peek(r1.id).error(), ErrApprovalGone));
  EXPECT_TRUE(store->Peek(r2.id));
  // The expiry instant itself no longer counts as valid. r2 was filed one hour after the start of
  // this part and the clock now stands at 25 hours, exactly its 24.
  clock.t += std::chrono::hours(1);  // r2 at exactly its expiry instant
  EXPECT_TRUE(base::Is(store->Peek(r2.id).error(), ErrApprovalGone));
}

// Writes down each key call as one string with its arguments, so a test can compare both what was
// called and in which order. ListKeys answers whatever the test put in keys.
class KeyBackend : public testing::FakeBackend {
 public:
  std::vector<Json> keys;
  R<std::vector<Json>> ListKeys(const Ctx&, const std::string& id) override {
    calls.push_back("ListKeys " + id);
    return keys;
  }
  St SetKey(const Ctx&, const std::string& id, const std::string& name, const std::string& scope,
            const std::string& value) override {
    calls.push_back("SetKey " + id + " " + name + " " + scope + " " + value);
    return base::Ok();
  }
  St DeleteKey(const Ctx&, const std::string& id, const std::string& name) override {
    calls.push_back("DeleteKey " + id + " " + name);
    // Only API_KEY can be removed; another name fails with a catalogue error, which the route has
    // to pass on with its id.
    if (name != "API_KEY") return base::Err::Make<errors::Error>(*errors::New("QV-KEYS-008"));
    return base::Ok();
  }
};

using KeyRoutesTest = testing::ServerTest;

TEST_F(KeyRoutesTest, ChecksInOrder) {
  KeyBackend b;
  // The stored scope decides the outcome: making SECRET public exposes a private value and needs
  // approval, while SHOWN is public already.
  b.keys = {Json{{"name", "SECRET"}, {"scope", "private"}, {"set", true}},
            Json{{"name", "SHOWN"}, {"scope", "public"}, {"set", true}}};
  StartWith(BaseConfig(&b));
  const std::string k128(128, 'K');
  // An empty calls list means the request was refused before it reached the backend. Only a write
  // with public scope looks at the stored keys first, as a private one exposes nothing.
  struct {
    const char* what;
    std::string target;
    std::string body;
    int status;
    std::vector<std::string> calls;
  } cases[] = {
      {"bad body", "/v1/projects/p1/keys/A", "[", 400, {}},
      {"empty value", "/v1/projects/p1/keys/A", R"({"value":"","scope":"private"})", 400, {}},
      {"scope secret", "/v1/projects/p1/keys/A", R"({"value":"v","scope":"secret"})", 400, {}},
      {"129 characters", "/v1/projects/p1/keys/" + k128 + "K", R"({"value":"v","scope":"private"})", 400, {}},
      {"a leading digit", "/v1/projects/p1/keys/1ST_KEY", R"({"value":"v","scope":"private"})", 400, {}},
      {"a dash", "/v1/projects/p1/keys/A-B", R"({"value":"v","scope":"private"})", 400, {}},
      {"128 characters", "/v1/projects/p1/keys/" + k128, R"({"value":"v","scope":"private"})", 200,
       {"SetKey p1 " + k128 + " private v"}},
      {"new public key", "/v1/projects/p1/keys/NEW", R"({"value":"v","scope":"public"})", 200,
       {"ListKeys p1", "SetKey p1 NEW public v"}},
      {"public over public", "/v1/projects/p1/keys/SHOWN", R"({"value":"v","scope":"public"})", 200,
       {"ListKeys p1", "SetKey p1 SHOWN public v"}},
      {"private over public", "/v1/projects/p1/keys/SHOWN", R"({"value":"v","scope":"private"})", 200,
       {"SetKey p1 SHOWN private v"}},
      {"public over private waits", "/v1/projects/p1/keys/SECRET", R"({"value":"v","scope":"public"})", 202,
       {"ListKeys p1"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Calls pile up across requests, so they are cleared for each case to allow an exact
    // comparison.
    b.calls.clear();
    MemExchange w = Call("PUT", k.target, As(1000, "ui:s"), k.body);
    EXPECT_EQ(w.status(), k.status) << w.body();
    EXPECT_EQ(b.calls, k.calls);
  }

  // The value is part of what makes two requests the same: v2 twice finds one approval, v3 files
  // another. Otherwise a user could confirm one value and have a different one stored.
  MemExchange first = Call("PUT", "/v1/projects/p1/keys/SECRET", As(1000), R"({"value":"v2","scope":"public"})");
  MemExchange again = Call("PUT", "/v1/projects/p1/keys/SECRET", As(1000), R"({"value":"v2","scope":"public"})");
  MemExchange other = Call("PUT", "/v1/projects/p1/keys/SECRET", As(1000), R"({"value":"v3","scope":"public"})");
  ASSERT_EQ(first.status(), 202);
  Json pa = first.json()["pending_approval"];
  EXPECT_EQ(pa["action"], "key_public");
  EXPECT_EQ(pa["summary"], "Make key SECRET public (it will be visible in website code)");
  EXPECT_EQ(again.json()["pending_approval"], pa);
  EXPECT_NE(other.json()["pending_approval"]["id"], pa["id"]);
  // Confirming runs the change the route held back.
  auto used = server->approvals().UseCode(pa["id"], ReadCode(dir / "run/approvals", pa["id"]));
  ASSERT_TRUE(used);
  // Each PUT above listed the keys, so the record is cleared to leave only what the approved work
  // does.
  b.calls.clear();
  EXPECT_TRUE(used->run(base::Context::Background()));
  EXPECT_EQ(b.calls, std::vector<std::string>{"SetKey p1 SECRET public v2"});

  EXPECT_EQ(Call("GET", "/v1/projects/p1/keys", As(1000)).json()["keys"].size(), 2u);
  // With no keys the answer must still hold an empty array, not null.
  b.keys.clear();
  EXPECT_EQ(Call("GET", "/v1/projects/p1/keys", As(1000)).json(), (Json{{"keys", Json::array()}}));

  MemExchange missing = Call("DELETE", "/v1/projects/p1/keys/GONE", As(1000));
  EXPECT_EQ(missing.status(), 422);
  EXPECT_EQ(missing.id(), "QV-KEYS-008");
  // The name rule holds for removal too and is checked before the backend, which would have
  // answered 422.
  EXPECT_EQ(Call("DELETE", "/v1/projects/p1/keys/A-B", As(1000)).status(), 400);
  EXPECT_EQ(Call("DELETE", "/v1/projects/p1/keys/API_KEY", As(1000, "machine:box")).status(), 204);

  std::vector<Json> lines;
  for (const Json& l : AuditLines())
    if (l["action"].get<std::string>().starts_with("key_")) lines.push_back(l);
  // The accepted writes are those for the 128-character name, NEW and SHOWN twice. Held-back
  // requests, the work run by hand above and the failed removal add no such line.
  ASSERT_EQ(lines.size(), 5u);  // four stored keys and one removal
  EXPECT_EQ(lines[0]["via"], "dashboard");
  EXPECT_EQ(lines[0]["key"], k128);
  EXPECT_EQ(lines[4]["action"], "key_remove");
  EXPECT_EQ(lines[4]["key"], "API_KEY");
  EXPECT_EQ(lines[4]["via"], "machine");
  // The search includes the quotes because a bare v would also match field names such as via.
  for (const auto& l : lines) EXPECT_EQ(l.dump().find("\"v\""), std::string::npos);
}

TEST_F(KeyRoutesTest, GatedOutcomesFileAnApproval) {
  testing::FakeBackend b;
  StartWith(BaseConfig(&b));
  Gated g;
  g.action = "demo";
  g.summary = "Do it";
  g.run = [](const base::Context&) { return base::Ok(); };
  // Gated travels as an error, yet Result turns it into a 202 with a filed approval instead of a
  // failure.
  base::Err err = base::Err::Make<Gated>(g);
  Answer a1 = server->Result("p1", nullptr, err);
  Answer a2 = server->Result("p1", nullptr, err);
  EXPECT_EQ(a1.status, 202);
  EXPECT_EQ(a1.json()["pending_approval"]["action"], "demo");
  // Without the request there is no key to find it again by.
  EXPECT_NE(a1.json()["pending_approval"]["id"], a2.json()["pending_approval"]["id"]);
  EXPECT_EQ(server->approvals().List().size(), 2u);
}

}  // namespace
}  // namespace qv::api
