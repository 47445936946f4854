/*
 * Runs the LAN door and bot shield routes against one fake backend that implements both interfaces
 * and logs most calls with their arguments. The table checks status, error id and the logged call
 * for each request. Two direct calls then compare whole answers, to show that lists the backend
 * left null or missing arrive as empty arrays.
 */
#include <gtest/gtest.h>

#include "core/api/server_fixture_test.h"

namespace qv::api {
namespace {

using testing::MemExchange;

class LANShieldBackend : public testing::FakeBackend, public LANBackend, public ShieldBackend {
 public:
  // "apps" is null and "mounts" is absent on purpose: these are the two shapes that the route must
  // turn into arrays.
  Json status = Json{{"on", true}, {"apps", nullptr}};
  R<Json> LANCA(const Ctx&) override { return Json{{"pem", "P"}, {"sha256", "S"}}; }
  R<Json> LANMount(const Ctx&, const Json& in) override {
    calls.push_back("LANMount " + base::json::Marshal(in));
    return status;
  }
  R<Json> LANOff(const Ctx&) override { return status; }
  R<Json> LANOn(const Ctx&, const Json& in) override {
    calls.push_back("LANOn " + base::json::Marshal(in));
    return status;
  }
  R<Json> LANStatus(const Ctx&) override {
    calls.push_back("LANStatus");
    return status;
  }
  // Fails whatever it is given, so the unmount row tests how a catalogued error is answered (422
  // with its id) and which JSON was passed on.
  R<Json> LANUnmount(const Ctx&, const Json& in) override {
    calls.push_back("LANUnmount " + base::json::Marshal(in));
    return base::Err::Make<errors::Error>(*errors::New("QV-FRONTDOOR-033"));
  }
  // Leaves out "blocked", so the array in the final check can only come from the route.
  R<Json> ShieldState(const Ctx&, const std::string& id) override {
    calls.push_back("ShieldState " + id);
    return Json{{"on", true}};
  }
  R<Json> SwitchShield(const Ctx&, const std::string& id, bool on) override {
    calls.push_back("SwitchShield " + id + (on ? " on" : " off"));
    return Json{{"on", on}, {"blocked", Json::array()}};
  }
  R<Json> UnblockVisitor(const Ctx&, const std::string& id, const std::string& address) override {
    calls.push_back("UnblockVisitor " + id + " " + address);
    if (address == "word") return base::Wrap(ErrShieldAddress, "daemon");
    if (address == "10.9.9.9") return ErrNotBlocked;
    return Json{{"on", true}, {"blocked", Json::array()}};
  }
};

using LANRoutesTest = testing::ServerTest;

TEST_F(LANRoutesTest, ChecksInOrder) {
  LANShieldBackend b;
  StartWith(BaseConfig(&b));
  // Bodies that can't be decoded, such as "yes" for the flag no_domain, must give 400 with no
  // backend call. The range row has a slash inside the address, and "2001:db8:1:2::/64" must still
  // reach the backend whole.
  const testing::RouteCase cases[] = {
      {"status", "GET", "/v1/lan", As(1000), "", 200, "", "LANStatus"},
      {"on with nothing set", "PUT", "/v1/lan", As(1000), "{}", 200, "", "LANOn {}"},
      {"on: not JSON", "PUT", "/v1/lan", As(1000), "on", 400, "QV-MACHINE-003", ""},
      {"on: a flag of the wrong type", "PUT", "/v1/lan", As(1000), R"({"no_domain":"yes"})", 400, "QV-MACHINE-003", ""},
      {"mount", "POST", "/v1/lan/mount", As(1000), R"({"app":"p1","path":"/docs","strip":true})", 200, "",
       R"(LANMount {"app":"p1","path":"/docs","strip":true})"},
      {"unmount of no mount", "POST", "/v1/lan/unmount", As(1000), R"({"app":"p1","path":"/x"})", 422,
       "QV-FRONTDOOR-033", R"(LANUnmount {"app":"p1","path":"/x"})"},
      {"shield: on missing", "PUT", "/v1/projects/p1/shield", As(1000), "{}", 400, "QV-MACHINE-003", ""},
      {"shield: on null", "PUT", "/v1/projects/p1/shield", As(1000), R"({"on":null})", 400, "QV-MACHINE-003", ""},
      {"shield off", "PUT", "/v1/projects/p1/shield", As(1000), R"({"on":false})", 200, "", "SwitchShield p1 off"},
      {"unblock a range", "DELETE", "/v1/projects/p1/blocked/2001:db8:1:2::/64", As(1000), "", 200, "",
       "UnblockVisitor p1 2001:db8:1:2::/64"},
      {"unblock a word", "DELETE", "/v1/projects/p1/blocked/word", As(1000), "", 400, "QV-SHIELD-001",
       "UnblockVisitor p1 word"},
      {"unblock what was never blocked", "DELETE", "/v1/projects/p1/blocked/10.9.9.9", As(1000), "", 404,
       "QV-SHIELD-002", "UnblockVisitor p1 10.9.9.9"},
  };
  CheckRoutes(b.calls, cases);
  // Compares the complete JSON: the null "apps" and the absent "mounts" both have to come out as
  // [].
  EXPECT_EQ(Call("GET", "/v1/lan", As(1000)).json(),
            (Json{{"on", true}, {"apps", Json::array()}, {"mounts", Json::array()}}));
  EXPECT_EQ(Call("GET", "/v1/projects/p1/blocked", As(1000)).json(), (Json{{"on", true}, {"blocked", Json::array()}}));
}

}  // namespace
}  // namespace qv::api
