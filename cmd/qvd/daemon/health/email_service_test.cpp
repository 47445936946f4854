/*
 * Checks the e-mail client in two ways. The fixture's tests send real HTTPS requests to a local
 * peer: a test queues an answer with Next, makes one client call, then checks what the call
 * returned or, through Requests, what the peer received. The tests after them need no peer and
 * call the cleaning, storing and domain-choosing functions directly, so they also run where
 * python3 or curl is absent. Catalogued errors are compared by id through one helper.
 */
#include "cmd/qvd/daemon/health/email_service.h"

#include "cmd/qvd/daemon/health/email.h"

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "testing/resend_peer.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using Json = base::json::Value;

// Gives "" for no error, so a table can write success as an empty id, and a fixed text for an
// error of another type. Otherwise the pointer leads into the error's own id, so the error must
// outlive its use.
const char* Id(const base::Err& e) {
  if (!e) return "";
  const errors::Error* ce = base::As<errors::Error>(e);
  return ce ? ce->id.c_str() : "not catalogued";
}

class ResendClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test meets a null peer.
    if (::access("/usr/bin/python3", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
      GTEST_SKIP() << "needs python3 and curl";
    }
    // The ":send" suffix isn't part of the key: the domain test presents plain "re_sendonly" and
    // expects a 401.
    peer = std::make_unique<testing::ResendPeer>(QV_RESEND_PEER_SCRIPT, dir.path(), "me@example.com",
                                                 std::vector<std::string>{kKey, "re_sendonly:send"});
    ASSERT_NE(peer->Port(), 0) << "the peer didn't start";
  }
  // The next request of any kind gets this answer.
  void Next(int status, const std::string& body, const Json& headers = Json::object()) {
    Json n = {{"status", status}, {"body", body}, {"headers", headers}};
    // A failed assertion here returns from Next alone; the calling test carries on with its next
    // statement.
    ASSERT_FALSE(peer->Control("POST", "next", n.dump()).empty());
  }
  // Covers the test so far, without the control calls themselves, so tests can compare its size
  // with the number of calls they made.
  Json Requests() { return Json::parse(peer->Control("GET", "requests")); }

  static constexpr const char* kKey = "re_good";
  ::qv::testing::TempDir dir{"qv-resend"};
  // Declared after dir, so it is destroyed first and the directory outlives the peer that was
  // given its path.
  std::unique_ptr<testing::ResendPeer> peer;
  base::Context ctx = base::Context::Background();
};

TEST_F(ResendClientTest, SendAnswersAreMappedAndCleaned) {
  const Resend c(peer->Base(), peer->CA());
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool idem;
    const char* want_id;
    std::string want_detail;
  };
  // 70000 letters exceed the 65536 bytes kept for a send, so the cut falls inside the string and
  // the JSON doesn't parse. The status alone still makes it a success, only without an id in the
  // detail.
  const std::string big = R"({"id": ")" + std::string(70000, 'a') + R"("})";
  // Only 200 and 201 count as sent, plus a 409 for a reused key when the mail carried one. In the
  // echoed-key case the name is "bad_re_good_thing"; taking out "re_good" joins the rest into
  // "bad__thing".
  const std::vector<Case> cases = {
      {"a 201 keeps only the id's letters", 201, R"({"id": "ab.c/d-1"})", false, "", "Resend answered 201 id abcd-1"},
      {"409 under a key was sent before", 409, R"({"name": "invalid_idempotent_request"})", true, "",
       "Resend answered 409 invalid_idempotent_request (sent before under this key)"},
      {"409 without a key is no success", 409, R"({"name": "invalid_idempotent_request"})", false, "QV-EMAIL-003",
       "Resend answered 409 invalid_idempotent_request"},
      {"403 validation is the test sender's", 403, R"({"name": "validation_error"})", false, "QV-EMAIL-002",
       "Resend answered 403 validation_error"},
      {"a restricted key refused on a send", 401, R"({"name": "restricted_api_key"})", false, "QV-EMAIL-001",
       "Resend answered 401 restricted_api_key"},
      {"the sending limit", 429, R"({"name": "rate_limit_exceeded"})", false, "QV-EMAIL-004",
       "Resend answered 429 rate_limit_exceeded"},
      {"another 2xx", 202, R"({"id": "x"})", false, "QV-EMAIL-003", "Resend answered 202"},
      {"an echoed key never reaches the detail", 500, std::string(R"({"name": "bad_)") + kKey + R"(_thing"})", false,
       "QV-EMAIL-003", "Resend answered 500 bad__thing"},
      {"an answer past 64 KiB is cut and doesn't decode", 200, big, false, "", "Resend answered 200"},
  };
  for (const auto& k : cases) {
    Next(k.status, k.body);
    Mail m{"Quorvane <a@example.com>", "me@example.com", "s", "t", "", k.idem ? "alert-1/new" : ""};
    auto [detail, err] = c.Send(ctx, kKey, m);
    EXPECT_STREQ(Id(err), k.want_id) << k.what;
    EXPECT_EQ(detail, k.want_detail) << k.what;
  }
  // A redirect is the answer, not followed.
  Next(302, "", Json{{"Location", peer->Base() + "/emails"}});
  auto [detail, err] = c.Send(ctx, kKey, Mail{"a <a@example.com>", "me@example.com", "s", "t", "", ""});
  EXPECT_STREQ(Id(err), "QV-EMAIL-003");
  EXPECT_EQ(detail, "Resend answered 302");
  // The redirect points back at the same peer, so following it would show up here as one request
  // more.
  EXPECT_EQ(Requests().size(), cases.size() + 1) << "the redirect was followed";
}

TEST_F(ResendClientTest, WhatASendCarries) {
  // Slashes at the end of the base are dropped.
  const Resend c(peer->Base() + "//", peer->CA());
  // With HTML and no text, the "text" member is left out; with both empty, as in the next mail, it
  // goes as an empty string.
  auto [d1, e1] = c.Send(ctx, kKey, Mail{"Q <a@x.com>", "me@example.com", "html only", "", "<p>hi</p>", "k-1/new"});
  ASSERT_FALSE(e1) << d1;
  auto [d2, e2] = c.Send(ctx, kKey, Mail{"Q <a@x.com>", "me@example.com", "empty", "", "", ""});
  ASSERT_FALSE(e2) << d2;
  // rfind with position 0 looks only at the start, making this a prefix check; the id after it is
  // the peer's own.
  EXPECT_EQ(d2.rfind("Resend answered 200 id ", 0), 0u) << d2;
  Json reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/emails");
  Json b1 = Json::parse(reqs[0]["body"].get<std::string>());
  // Comparing the whole object also proves that no "text" member was sent. The inner braces around
  // one string build a one-element array.
  EXPECT_EQ(b1, (Json{{"from", "Q <a@x.com>"}, {"to", {"me@example.com"}}, {"subject", "html only"},
                      {"html", "<p>hi</p>"}}));
  Json b2 = Json::parse(reqs[1]["body"].get<std::string>());
  EXPECT_EQ(b2, (Json{{"from", "Q <a@x.com>"}, {"to", {"me@example.com"}}, {"subject", "empty"}, {"text", ""}}));
  const Json& h = reqs[0]["headers"];
  EXPECT_EQ(h["Authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(h["User-Agent"], "quorvane");
  EXPECT_EQ(h["Content-Type"], "application/json");
  EXPECT_EQ(h["Idempotency-Key"], "k-1/new");
  EXPECT_FALSE(reqs[1]["headers"].contains("Idempotency-Key"));
}

TEST_F(ResendClientTest, NoAnswerAndAnUntrustedService) {
  Mail m{"Q <a@x.com>", "me@example.com", "s", "t", "", ""};
  // The peer's certificate without its roots: no exchange happens.
  auto [d1, e1] = Resend(peer->Base(), "").Send(ctx, kKey, m);
  EXPECT_STREQ(Id(e1), "QV-EMAIL-003");
  EXPECT_EQ(d1, "no answer");
  // The certificate is refused before the HTTP request goes out, so the Authorization header with
  // the key isn't sent either.
  EXPECT_TRUE(Requests().empty());
  // Plain http is refused outright.
  auto [d2, e2] = Resend("http://127.0.0.1:" + std::to_string(peer->Port()), "").Send(ctx, kKey, m);
  EXPECT_STREQ(Id(e2), "QV-EMAIL-003");
  // A domain call reports the same failure as status 0 with an error set, and DomainErr maps that
  // 0 to QV-EMAIL-013.
  DomainAnswer a = Resend(peer->Base(), "").DomainCall(ctx, kKey, "GET", "/domains/x", nullptr, nullptr);
  EXPECT_EQ(a.status, 0);
  EXPECT_TRUE(a.name.empty());
  EXPECT_TRUE(a.err);
}

TEST_F(ResendClientTest, DomainCallsAndTheirRefusals) {
  const Resend c(peer->Base(), peer->CA());
  const Json req = {{"name", "example.com"}};
  ResendDomain d;
  // The calls below build on this one: d.id names the domain to read, delete and verify, and the
  // second add is refused because the first one stands.
  DomainAnswer a = c.DomainCall(ctx, kKey, "POST", "/domains", &req, &d);
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(d.id.empty());
  EXPECT_EQ(d.status, "not_started");
  ASSERT_EQ(d.records.size(), 3u);
  EXPECT_EQ(d.records[0].type, "MX");
  EXPECT_EQ(d.records[0].priority, 10);
  // The same name again: refused as taken.
  a = c.DomainCall(ctx, kKey, "POST", "/domains", &req, nullptr);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.name, "validation_error");
  EXPECT_EQ(DomainErr(a.status, a.name, "example.com", true).id, "QV-EMAIL-008");
  // A key that may only send.
  a = c.DomainCall(ctx, "re_sendonly", "GET", "/domains/" + d.id, nullptr, nullptr);
  EXPECT_EQ(a.status, 401);
  // This also pins the name: a 401 gives QV-EMAIL-012 only with "restricted_api_key", any other
  // name gives QV-EMAIL-001.
  EXPECT_EQ(DomainErr(a.status, a.name, "example.com", false).id, "QV-EMAIL-012");
  a = c.DomainCall(ctx, kKey, "DELETE", "/domains/" + d.id, nullptr, nullptr);
  EXPECT_EQ(a.status, 200);
  // Must follow the delete, which is what makes it a 404. With no request value, the POST goes out
  // with an empty body and no content type.
  a = c.DomainCall(ctx, kKey, "POST", "/domains/" + d.id + "/verify", nullptr, nullptr);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(DomainErr(a.status, a.name, "example.com", false).id, "QV-EMAIL-014");
  // A redirect reaches the caller as its code; a body past 256 KiB is cut.
  Next(302, "", Json{{"Location", "/domains"}});
  EXPECT_EQ(c.DomainCall(ctx, kKey, "GET", "/domains/x", nullptr, nullptr).status, 302);
  // 300000 letters pass the 262144-byte limit, so the body ends inside the id. The status stays
  // 200, since a cut answer still counts as one, but decoding is skipped; had it run, it would
  // have overwritten "kept".
  Next(200, R"({"id": ")" + std::string(300000, 'z') + R"(", "status": "verified"})");
  ResendDomain big;
  big.id = "kept";
  a = c.DomainCall(ctx, kKey, "GET", "/domains/x", nullptr, &big);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(big.id, "kept") << "a body that doesn't decode leaves the answer as it was";

  struct Map {
    int status;
    const char* name;
    bool adding;
    const char* want;
  };
  // The rows pin the order of the checks: a restricted key comes first even when adding, a 403
  // validation error means a taken name only when adding, and a 404 means a missing domain only
  // when not adding.
  for (const Map& m : std::vector<Map>{{401, "restricted_api_key", true, "QV-EMAIL-012"},
                                       {403, "validation_error", true, "QV-EMAIL-008"},
                                       {403, "validation_error", false, "QV-EMAIL-001"},
                                       {401, "invalid_api_key", false, "QV-EMAIL-001"},
                                       {404, "not_found", true, "QV-EMAIL-013"},
                                       {0, "", false, "QV-EMAIL-013"},
                                       {500, "x", false, "QV-EMAIL-013"},
                                       {404, "not_found", false, "QV-EMAIL-014"}}) {
    EXPECT_EQ(DomainErr(m.status, m.name, "example.com", m.adding).id, m.want) << m.status << " " << m.name;
  }
}

TEST(ResendWords, CleanWord) {
  EXPECT_EQ(CleanWord("a.b/c_d-e f", ""), "abc_d-ef");
  EXPECT_EQ(CleanWord("xre_keyyre_key", "re_key"), "xy");
  EXPECT_EQ(CleanWord(std::string(100, 'q'), "k"), std::string(64, 'q'));
  EXPECT_EQ(CleanWord("\xc3\xa9t\xc3\xa9", ""), "t");
  // Taking the key out, or the characters around it, must not join it
  // back together.
  EXPECT_EQ(CleanWord("aabb", "ab"), "");
  // The first removal finds nothing; dropping the dot then forms "re_key", which the second
  // removal takes out.
  EXPECT_EQ(CleanWord("re_k.ey", "re_key"), "");
  // Taking out the inner "re_key" joins "re_" and "key" into another, which goes too, leaving "x"
  // and "y".
  EXPECT_EQ(CleanWord("xre_re_keykeyy", "re_key"), "xy");
  // Removed whole in the first pass. The second is skipped for such a key, because cutting it to
  // word characters would change it.
  EXPECT_EQ(CleanWord("a.b", "a.b"), "");
}

TEST(SendingDomainWords, WhatTheServiceSaysIsStoredCleaned) {
  EXPECT_EQ(DomainStatus("verified"), "verified");
  EXPECT_EQ(DomainStatus("partially_verified"), "verified");
  EXPECT_EQ(DomainStatus("failed"), "failed");
  EXPECT_EQ(DomainStatus("temporary_failure"), "waiting");
  EXPECT_EQ(DomainStatus(""), "waiting");
  ResendDomain d;
  for (int i = 0; i < 25; ++i) d.records.push_back({"TXT", "n" + std::to_string(i), "v", "pending", 0});
  d.records[0] = {"T\x1bXT", "se\nnd", std::string(3000, 'v'), "verified", 10};
  // The literal is split before "b" because b is a hex digit and would be read into the \x85
  // escape. The bytes C2 85 are one C1 control character, while FF can't occur in UTF-8.
  d.records[1].value = std::string("a\xc2\x85") + "b\x7f" + "\xff";
  auto got = StoredRecords(d);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[0].type, "TXT");
  EXPECT_EQ(got[0].name, "send");
  EXPECT_EQ(got[0].value, std::string(2048, 'v'));
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].priority, 10);
  EXPECT_EQ(got[1].value, "ab\xEF\xBF\xBD") << "C1 and DEL dropped, a stray byte replaced";
  EXPECT_FALSE(got[1].ok);
  // The id stays out of the view, and an empty record list is written as [] rather than dropped.
  EXPECT_EQ(DomainView(StoredDomain{"x.com", "id", "waiting", {}, {}}).dump(),
            R"({"name":"x.com","status":"waiting","records":[]})");
}

TEST(AppMailWords, SenderNameAndDomain) {
  EXPECT_EQ(MailName("Shop: Main"), "Shop Main");
  // Nothing usable is left of this name, so the default stands in.
  EXPECT_EQ(MailName(" <[(\x01)]>\x7f "), "Quorvane");
  EXPECT_EQ(MailName("Caf\xc3\xa9 \"A\"@b"), "Caf\xc3\xa9 Ab");
  MailDomains m;
  m.domains = {{"a.com", "1", "verified", {}, {}}, {"b.com", "2", "failed", {}, {}}};
  EXPECT_EQ(AppDomain(m, "app"), "a.com") << "the only verified one";
  m.app_from["app"] = "b.com";
  EXPECT_EQ(AppDomain(m, "app"), "a.com") << "a chosen domain that failed isn't used";
  // The choice made above was kept while its domain had failed, and takes effect once that is
  // verified.
  m.domains[1].status = "verified";
  EXPECT_EQ(AppDomain(m, "app"), "b.com");
  m.app_from.clear();
  EXPECT_EQ(AppDomain(m, "app"), "") << "two verified and no choice";
  // The file keeps what it holds.
  m.app_given["app"] = "b.com";
  m.app_sent["app"] = {"2026-01-02", 7};
  m.host_sent = {"2026-01-02", 3};
  auto again = DecodeMailDomains(EncodeMailDomains(m));
  ASSERT_TRUE(again);
  // Comparing the two encodings covers each field the format writes, without needing an equality
  // operator on the type.
  EXPECT_EQ(EncodeMailDomains(*again), EncodeMailDomains(m));
  EXPECT_EQ(again->app_sent["app"].n, 7);
  EXPECT_FALSE(DecodeMailDomains("{not json"));
}

}  // namespace
}  // namespace qv::daemon
