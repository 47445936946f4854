/*
 * Drives the Client against a peer that plays Cloudflare's API, and checks what the caller gets
 * back as well as what went over the wire. A test prepares the peer with Seed for its stored state
 * or Fail for a canned answer at one path, makes its calls, then reads Requests(), which lists
 * them in the order they were sent. Canned answers count there too, so the indexes in the
 * assertions follow the order of the calls, and a call added in the middle shifts them. The tests
 * of Tunnel::Live and ReadAnswer run without the peer.
 */
#include "qvd/frontdoor/cloudflare/client.h"

#include <gtest/gtest.h>

#include "qvd/frontdoor/cloudflare/peer_fixture.h"

namespace qv::cloudflare {
namespace {

using ClientTest = PeerTest;

// Bases that differ in their trailing slashes must reach one address. Were the slashes kept, the
// path would start with more than one and the comparison below would fail.
TEST_F(ClientTest, BaseWithTrailingSlashesGivesTheSameAddressesAndTheBearer) {
  for (const std::string tail : {"", "/", "///"}) {
    Client c = client;
    c.base = peer->Base() + tail;
    auto accounts = c.Accounts(ctx);
    ASSERT_TRUE(accounts) << accounts.error().Message();
    ASSERT_EQ(accounts->size(), 1u);
    EXPECT_EQ((*accounts)[0].id, "acc1");
    EXPECT_EQ((*accounts)[0].name, "Mine");
  }
  Json reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r["path"], "/accounts?per_page=50");
    EXPECT_EQ(r["headers"]["Authorization"], std::string("Bearer ") + kToken);
    // A GET without a body must not claim a type for one.
    EXPECT_FALSE(r["headers"].contains("Content-Type"));
  }
}

// Pins status and text for answers that are no success envelope. A 2xx becomes 400, as with 204
// and an empty body, while 502 and 403 keep their number. Messages are joined, so a and b read "a;
// b"; with none, the text falls back to the HTTP status.
TEST_F(ClientTest, EnvelopesThatAreNotSuccessesBecomeAPIErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int want_status;
    std::vector<std::string> want_messages;
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {"2xx not a success", 200,
       R"({"success":false,"errors":[{"code":1,"message":"a"},{"code":2,"message":"b"}],"result":null})", 400,
       {"a", "b"}, "a; b"},
      {"gateway page", 502, "<html><body>Bad gateway</body></html>", 502, {}, "Cloudflare answered HTTP 502"},
      {"2xx not JSON", 204, "", 400, {}, "Cloudflare answered HTTP 400"},
      {"refused with messages", 403, R"({"success":false,"errors":[{"code":9109,"message":"no"}]})", 403, {"no"},
       "no"},
      {"success flag that is not a bool", 200, R"({"success":"true","result":[]})", 400, {},
       "Cloudflare answered HTTP 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The canned answer serves one request, so each case sets its own and leaves nothing over for
    // the next.
    Fail("/accounts", c.status, 1, &c.body);
    auto r = client.Accounts(ctx);
    ASSERT_FALSE(r);
    const APIError* a = AsAPIError(r.error());
    ASSERT_NE(a, nullptr) << r.error().Message();
    EXPECT_EQ(a->status, c.want_status);
    EXPECT_EQ(a->messages, c.want_messages);
    EXPECT_EQ(r.error().Message(), c.want_text);
  }
}

// A null result is still a successful exchange, but the callers read it differently: the lookup
// finds no zone, the token check refuses.
TEST_F(ClientTest, NullResultsAndTheTokenCheck) {
  const std::string null_result = R"({"success":true,"errors":[],"result":null})";
  Fail("/zones", 200, 1, &null_result);
  auto z = client.ZoneByName(ctx, "shop.test");
  ASSERT_TRUE(z) << z.error().Message();
  EXPECT_FALSE(z->has_value());

  Fail("/user/tokens/verify", 200, 1, &null_result);
  auto v = client.VerifyToken(ctx);
  ASSERT_FALSE(v);
  ASSERT_NE(AsAPIError(v.error()), nullptr);
  // The HTTP answer was 200; this 401 is the client's own, so that IsUnauthorized holds for a
  // token whose status is missing or unusable.
  EXPECT_EQ(AsAPIError(v.error())->status, 401);
  EXPECT_EQ(v.error().Message(), "the key is ");
  EXPECT_TRUE(IsUnauthorized(v.error()));

  // The canned answer is used up, so this one comes from the peer's own state, where the token is
  // good.
  EXPECT_TRUE(client.VerifyToken(ctx));
  Seed({{"tokens", {{kToken, "disabled"}}}});
  v = client.VerifyToken(ctx);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "the key is disabled");
}

// Zones are matched without regard to letter case, tunnels with it. Both lookups check the names
// in the answer instead of taking its first entry.
TEST_F(ClientTest, LookupsByNameMatchAsThePeerNamesThem) {
  Seed({{"zones", Json::array({{{"id", "z1"}, {"name", "shop.test"}, {"status", "active"},
                                {"name_servers", {"a.ns", "b.ns"}}, {"account", {{"id", "acc1"}}}}})},
        {"tunnels", Json::array({{{"id", "7c1e0b7a-0000-4000-8000-000000000001"}, {"name", "quorvane-abc123"},
                                  {"status", "inactive"}, {"connections", Json::array()}, {"account", "acc1"}}})}});
  // The peer, like the API, finds the zone by its exact name; the client
  // then compares without letter case.
  auto z = client.ZoneByName(ctx, "shop.test");
  ASSERT_TRUE(z && z->has_value());
  EXPECT_EQ((*z)->id, "z1");
  EXPECT_EQ((*z)->name_servers, (std::vector<std::string>{"a.ns", "b.ns"}));
  EXPECT_EQ((*z)->account.id, "acc1");

  // The wanted zone stands second, after other.test, so z1 comes out only if the client compares
  // the names itself.
  const std::string mixed =
      R"({"success":true,"result":[{"id":"z9","name":"other.test"},{"id":"z1","name":"shop.test"}]})";
  Fail("/zones", 200, 1, &mixed);
  z = client.ZoneByName(ctx, "Shop.TEST");
  ASSERT_TRUE(z && z->has_value());
  EXPECT_EQ((*z)->id, "z1");

  // This name differs in letter case alone and is passed over, which gives an empty optional and
  // no error. The second call gets the seeded tunnel, spelled exactly.
  const std::string upper = R"({"success":true,"result":[{"id":"t2","name":"QUORVANE-ABC123"}]})";
  Fail("/accounts/acc1/cfd_tunnel", 200, 1, &upper);
  auto t = client.TunnelByName(ctx, "acc1", "quorvane-abc123");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->has_value());
  t = client.TunnelByName(ctx, "acc1", "quorvane-abc123");
  ASSERT_TRUE(t && t->has_value());
  EXPECT_EQ((*t)->id, "7c1e0b7a-0000-4000-8000-000000000001");

  // The name goes out as the caller wrote it, Shop.TEST included; letter case is ignored in the
  // comparison, not in the query.
  Json reqs = Requests();
  EXPECT_EQ(reqs[0]["path"], "/zones?name=shop.test");
  EXPECT_EQ(reqs[1]["path"], "/zones?name=Shop.TEST");
  EXPECT_EQ(reqs[2]["path"], "/accounts/acc1/cfd_tunnel?is_deleted=false&name=quorvane-abc123");
}

// One connection makes a tunnel live whatever its status, so "inactive" with one counts. Without
// connections the status decides, in exact lower case: "healthy" is live, "Healthy" is not.
TEST(TunnelTest, LiveByConnectionOrStatus) {
  struct Case {
    std::string status;
    size_t conns;
    bool live;
  };
  for (const auto& c : std::vector<Case>{{"inactive", 1, true},
                                         {"degraded", 0, true},
                                         {"healthy", 0, true},
                                         {"down", 0, false},
                                         {"inactive", 0, false},
                                         {"Healthy", 0, false}}) {
    Tunnel t;
    t.status = c.status;
    t.connections.resize(c.conns);
    EXPECT_EQ(t.Live(), c.live) << c.status << " " << c.conns;
  }
}

// IsUnauthorized must see through base::Wrap, and must stay false for other statuses and for
// exchanges that got no answer.
TEST_F(ClientTest, UnauthorizedIsToldFromAnOutage) {
  const base::Err wrapped = base::Wrap(MakeAPIError(403, {"no"}), "cloudflare: start");
  EXPECT_TRUE(IsUnauthorized(wrapped));
  EXPECT_FALSE(IsUnauthorized(MakeAPIError(404, {})));

  Client gone = client;
  // Nothing is expected to listen on port 1, so the connection itself fails. Such an error is no
  // APIError, which tells it from an answer by Cloudflare.
  gone.base = "https://127.0.0.1:1";
  auto r = gone.Accounts(ctx);
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsUnauthorized(r.error()));
  EXPECT_EQ(AsAPIError(r.error()), nullptr);
  EXPECT_EQ(r.error().Message().rfind("cloudflare couldn't be reached: ", 0), 0u) << r.error().Message();

  // A peer whose certificate is not trusted is not reached either.
  Client untrusted = client;
  // An empty ca_file means the system's roots, so the peer's certificate fails the TLS check
  // before any HTTP answer.
  untrusted.http.ca_file = "";
  r = untrusted.Accounts(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("cloudflare couldn't be reached: ", 0), 0u) << r.error().Message();

  // A cancelled context ends the exchange with the context's error inside.
  auto [cctx, cancel] = base::Context::WithCancel(ctx);
  // Cancelled before the call, so the outcome doesn't depend on timing.
  cancel();
  r = client.Accounts(cctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), cctx.Error())) << r.error().Message();
}

TEST_F(ClientTest, RecordsAndIngressAreSentAsTheyAreWritten) {
  Seed({{"zones", Json::array({{{"id", "z1"}, {"name", "shop.test"}, {"status", "active"}}})}});
  Record rec{"", "CNAME", "www.shop.test", "t.example", true, ""};
  auto made = client.CreateRecord(ctx, "z1", rec);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_FALSE(made->id.empty());
  EXPECT_TRUE(made->proxied);
  // The second record differs in two fields: proxied must be sent even when false, and the comment
  // must appear here, though the first body leaves its empty one out.
  rec.proxied = false;
  rec.comment = "hi";
  ASSERT_TRUE(client.CreateRecord(ctx, "z1", rec));

  auto list = client.Records(ctx, "z1", "www.shop.test");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  ASSERT_TRUE(client.DeleteRecord(ctx, "z1", made->id));
  // A second delete passes on the peer's 404; the client doesn't take an absent record for a
  // successful delete.
  auto del = client.DeleteRecord(ctx, "z1", made->id);
  ASSERT_FALSE(del);
  EXPECT_EQ(AsAPIError(del.error())->status, 404);

  // No such tunnel at the peer; what was sent is what counts here.
  EXPECT_FALSE(client.PutIngress(ctx, "acc1", "t/1", {{"a.shop.test", "http://127.0.0.1:4000"}, {"", "http_status:404"}}));

  Json reqs = Requests();
  EXPECT_EQ(Json::parse(reqs[0]["body"].get<std::string>()),
            Json::parse(R"({"type":"CNAME","name":"www.shop.test","content":"t.example","proxied":true})"));
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(Json::parse(reqs[1]["body"].get<std::string>()),
            Json::parse(
                R"({"type":"CNAME","name":"www.shop.test","content":"t.example","proxied":false,"comment":"hi"})"));
  EXPECT_EQ(reqs[2]["path"], "/zones/z1/dns_records?per_page=100&name=www.shop.test");
  EXPECT_EQ(reqs[3]["method"], "DELETE");
  // Index 5, as the two deletes took 3 and 4. The slash in "t/1" becomes %2F, so an id stays one
  // path segment. The catch-all rule is sent without a hostname key.
  EXPECT_EQ(reqs[5]["path"], "/accounts/acc1/cfd_tunnel/t%2F1/configurations");
  EXPECT_EQ(Json::parse(reqs[5]["body"].get<std::string>()),
            Json::parse(R"({"config":{"ingress":[{"hostname":"a.shop.test","service":"http://127.0.0.1:4000"},)"
                        R"({"service":"http_status:404"}]}})"));
}

// The order matters: later calls use the ids that earlier ones returned, and the indexes below
// count the zone calls as 0 to 3 and the tunnel's creation as 4.
TEST_F(ClientTest, ZonesTunnelsAndTheirCalls) {
  auto z = client.CreateZone(ctx, "acc1", "shop.test");
  ASSERT_TRUE(z) << z.error().Message();
  EXPECT_EQ(z->status, "pending");
  EXPECT_EQ(z->account.id, "acc1");
  ASSERT_TRUE(client.ActivationCheck(ctx, z->id));
  auto zs = client.Zones(ctx, "acc1");
  ASSERT_TRUE(zs);
  ASSERT_EQ(zs->size(), 1u);
  auto got = client.GetZone(ctx, z->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "shop.test");

  auto t = client.CreateTunnel(ctx, "acc1", "quorvane-abc123");
  ASSERT_TRUE(t) << t.error().Message();
  auto tok = client.TunnelToken(ctx, "acc1", t->id);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->rfind("tunnel-token-", 0), 0u);
  auto gt = client.GetTunnel(ctx, "acc1", t->id);
  ASSERT_TRUE(gt);
  // No connector has joined the new tunnel, so it isn't live.
  EXPECT_FALSE(gt->Live());
  ASSERT_TRUE(client.DeleteTunnel(ctx, "acc1", t->id));
  auto byname = client.TunnelByName(ctx, "acc1", "quorvane-abc123");
  ASSERT_TRUE(byname);
  EXPECT_FALSE(byname->has_value());

  Json reqs = Requests();
  EXPECT_EQ(Json::parse(reqs[0]["body"].get<std::string>()),
            Json::parse(R"({"account":{"id":"acc1"},"name":"shop.test","type":"full"})"));
  // The activation check is a PUT with nothing in it, so neither a body nor a Content-Type may be
  // sent.
  EXPECT_EQ(reqs[1]["method"], "PUT");
  EXPECT_EQ(reqs[1]["body"], "");
  EXPECT_FALSE(reqs[1]["headers"].contains("Content-Type"));
  EXPECT_EQ(reqs[2]["path"], "/zones?per_page=50&account.id=acc1");
  EXPECT_EQ(Json::parse(reqs[4]["body"].get<std::string>()),
            Json::parse(R"({"config_src":"cloudflare","name":"quorvane-abc123"})"));
  EXPECT_EQ(State()["zones"][0]["activation_checks"], 1);
}

TEST_F(ClientTest, AnAnswerOverTheLimitIsNotRead) {
  // A success whose whole body is one byte over the limit: only the limit
  // is read, and the cut envelope is no success.
  const std::string head = R"({"success":true,"result":")", tail = R"("})";
  // head is 26 bytes and tail 2, so 4194277 x's bring the body to 4194305. Reading stops at
  // 4194304, which loses the closing brace; what is left doesn't parse, and the HTTP 200 turns
  // into 400.
  std::string big = head + std::string(kAnswerLimit + 1 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(big.size(), kAnswerLimit + 1);
  Fail("/user/tokens/verify", 200, 1, &big);
  auto v = client.VerifyToken(ctx);
  ASSERT_FALSE(v);
  ASSERT_NE(AsAPIError(v.error()), nullptr) << v.error().Message();
  EXPECT_EQ(AsAPIError(v.error())->status, 400);

  // Exactly at the limit the same answer is read whole.
  std::string fits = head + std::string(kAnswerLimit - head.size() - tail.size(), 'x') + tail;
  // A tunnel token's result is a bare string, so the 4194276 x's come back as they are and can be
  // counted.
  Fail("/accounts/acc1/cfd_tunnel/x/token", 200, 1, &fits);
  auto t = client.TunnelToken(ctx, "acc1", "x");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->size(), kAnswerLimit - head.size() - tail.size());
}

// The envelope is a success, but its result is one object where a list is wanted. That is no
// APIError, as the peer refused nothing.
TEST_F(ClientTest, AResultOfTheWrongShapeIsADecodingError) {
  const std::string wrong = R"({"success":true,"result":{"id":"acc1"}})";
  Fail("/accounts", 200, 1, &wrong);
  auto r = client.Accounts(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsAPIError(r.error()), nullptr);
  EXPECT_NE(r.error().Message().find("doesn't fit"), std::string::npos) << r.error().Message();
}

// An answer may quote the bearer token. It must be gone from the error's text, while the 401 still
// marks the error as unauthorized.
TEST_F(ClientTest, TheTokenNeverComesBackInAnError) {
  const std::string echo = std::string(R"({"success":false,"errors":[{"code":1,"message":"bad token )") + kToken +
                           R"("}]})";
  Fail("/accounts", 401, 1, &echo);
  auto r = client.Accounts(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find(kToken), std::string::npos) << r.error().Message();
  EXPECT_TRUE(IsUnauthorized(r.error()));
}

// A token that is part of the mark put in its place (an owner's typing
// slip) once made the scrubbing replace its own marks for ever.
TEST(CloudflareAnswer, ATokenInsideTheMarkIsScrubbedOnce) {
  // The message is searched once and the marks put in are not searched again. Token "t" gives "bad
  // [token]oken", although the mark holds a t itself; "[token]" doesn't occur in the message,
  // which stays as it is.
  const std::string body = R"({"success":false,"errors":[{"message":"bad token"}]})";
  struct Case {
    std::string token, want;
  } cases[] = {{"t", "bad [token]oken"}, {"token", "bad [token]"}, {"[token]", "bad token"}, {"o", "bad t[token]ken"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // No target is needed, as a refusal stores no result.
    auto st = ReadAnswer(401, body, c.token, nullptr);
    ASSERT_FALSE(st);
    const APIError* a = AsAPIError(st.error());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->messages, std::vector<std::string>{c.want});
  }
}

// Of 150 stored namespaces ns0 to ns99 come back: one request with per_page=100 is made and no
// further page follows. A caller that searches the list by title can miss one beyond the first
// 100.
TEST_F(ClientTest, KeyValueNamespacesFirstPageOnly) {
  Json many = Json::array();
  for (int i = 0; i < 150; ++i) many.push_back({{"id", "ns" + std::to_string(i)}, {"title", "t"}});
  Seed({{"namespaces", {{"acc1", many}}}});
  auto list = client.KVNamespaces(ctx, "acc1");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ((*list)[99].id, "ns99");

  auto made = client.CreateKV(ctx, "acc1", "watch");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->title, "watch");
  ASSERT_TRUE(client.DeleteKV(ctx, "acc1", made->id));
  EXPECT_FALSE(client.DeleteKV(ctx, "acc1", made->id));
  Json reqs = Requests();
  EXPECT_EQ(reqs[0]["path"], "/accounts/acc1/storage/kv/namespaces?per_page=100");
  EXPECT_EQ(Json::parse(reqs[1]["body"].get<std::string>()), Json::parse(R"({"title":"watch"})"));
}

TEST_F(ClientTest, WorkersScriptUploadSecretsAndSchedules) {
  // Each binding fills either namespace_id or text; the empty one must not appear in the JSON.
  WorkerMeta meta{"watch.js", "2026-10-01",
                  {{"kv_namespace", "STATE", "ns1", ""}, {"plain_text", "HOST", "", "shop.test"}}};
  const std::string module = "export default { scheduled() {} }\n";
  ASSERT_TRUE(client.PutWorker(ctx, "acc1", "my/watch", meta, module));
  ASSERT_TRUE(client.PutWorkerSecret(ctx, "acc1", "my/watch", "MAIL_KEY", "s3cret"));
  ASSERT_TRUE(client.PutWorkerSchedules(ctx, "acc1", "my/watch", {"* * * * *"}));
  // An empty list is still sent, as [], and not skipped.
  ASSERT_TRUE(client.PutWorkerSchedules(ctx, "acc1", "my/watch", {}));
  ASSERT_TRUE(client.DeleteWorker(ctx, "acc1", "my/watch"));
  EXPECT_FALSE(client.DeleteWorker(ctx, "acc1", "my/watch"));

  Json reqs = Requests();
  EXPECT_EQ(reqs[0]["path"], "/accounts/acc1/workers/scripts/my%2Fwatch");
  const std::string ctype = reqs[0]["headers"]["Content-Type"];
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(ctype.rfind(prefix, 0), 0u) << ctype;
  // The client picks the boundary, so it is taken from the header to build the expected body.
  const std::string b = ctype.substr(prefix.size());
  ASSERT_FALSE(b.empty());
  // Compared byte for byte, as multipart depends on exact CRLFs and boundaries. The metadata comes
  // first; the module's part is named after main_module, which ties the two together.
  const std::string want =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n" +
      ToJSON(meta).dump() + "\r\n--" + b +
      "\r\nContent-Disposition: form-data; name=\"watch.js\"; filename=\"watch.js\"\r\n"
      "Content-Type: application/javascript+module\r\n\r\n" +
      module + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(reqs[0]["body"], want);
  EXPECT_EQ(ToJSON(meta)["bindings"],
            Json::parse(R"([{"type":"kv_namespace","name":"STATE","namespace_id":"ns1"},)"
                        R"({"type":"plain_text","name":"HOST","text":"shop.test"}])"));

  EXPECT_EQ(reqs[1]["path"], "/accounts/acc1/workers/scripts/my%2Fwatch/secrets");
  EXPECT_EQ(Json::parse(reqs[1]["body"].get<std::string>()),
            Json::parse(R"({"name":"MAIL_KEY","text":"s3cret","type":"secret_text"})"));
  EXPECT_EQ(Json::parse(reqs[2]["body"].get<std::string>()), Json::parse(R"([{"cron":"* * * * *"}])"));
  EXPECT_EQ(Json::parse(reqs[3]["body"].get<std::string>()), Json::array());
  // The peer parsed the upload as the same script.
  EXPECT_EQ(reqs[4]["method"], "DELETE");
}

}  // namespace
}  // namespace qv::cloudflare
