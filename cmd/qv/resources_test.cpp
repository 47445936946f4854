// The resources command against a daemon that answers the way the real one
// does, and the size and copies readers it uses.
#include <gtest/gtest.h>

#include "cmd/qv/commands.h"
#include "cmd/qv/fake_daemon_test.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::RunArgs;
namespace json = base::json;

TEST(ResourcesWords, SizesAndCopies) {
  struct MB {
    std::string in;
    int64_t mb;  // -1: refused
  } mbs[] = {{"512", 512}, {"512m", 512}, {"512mb", 512}, {"1g", 1024}, {"1.5gb", 1536}, {" 2G ", 2048},
             {"0.5", 0},   {"12x", -1},  {"-1g", -1},    {"0", -1},    {"g", -1}};
  for (const auto& k : mbs) {
    auto got = ParseMB(k.in);
    if (k.mb < 0) {
      ASSERT_FALSE(got) << k.in;
      EXPECT_EQ(got.error().Message(), "\"" + k.in + "\" isn't a size");
    } else {
      ASSERT_TRUE(got) << k.in;
      EXPECT_EQ(*got, k.mb) << k.in;
    }
  }
  struct Copies {
    std::string in;
    bool ok;
    int64_t least, most;
  } copies[] = {{"1", true, 1, 0},    {"4", true, 4, 0},    {"1-4", true, 1, 4}, {"2-2", true, 2, 0},
                {"+3", true, 3, 0},   {"0", false, 0, 0},   {"5", false, 0, 0},  {"3-2", false, 0, 0},
                {"1-5", false, 0, 0}, {"-2", false, 0, 0},  {"2-", false, 0, 0}, {"1-2-3", false, 0, 0},
                {" 2", false, 0, 0}};
  for (const auto& k : copies) {
    int64_t least = -1, most = -1;
    ASSERT_EQ(ParseCopies(k.in, &least, &most), k.ok) << k.in;
    if (k.ok) {
      EXPECT_EQ(std::make_pair(least, most), std::make_pair(k.least, k.most)) << k.in;
    }
  }
  for (auto [mb, text] : std::vector<std::pair<int64_t, std::string>>{
           {512, "512 MB"}, {1536, "1.5 GB"}, {2048, "2 GB"}, {10240, "10 GB"}, {2047, "2 GB"}}) {
    EXPECT_EQ(MBText(mb), text);
  }
}

class ResourcesTest : public testfake::Test {
 protected:
  // An app with a size of its own and three copies, an app without one and a
  // static website.
  testfake::Daemon Start() {
    json::Value apps = {{"projects", json::Value::array({
                                         {{"id", "p1"},
                                          {"name", "Shop"},
                                          {"kind", "node"},
                                          {"path", tmp / "shop"},
                                          {"revalidate_s", 60},
                                          {"resources", {{"cpus", 1.25}, {"ram_mb", 1024}, {"disk_mb", 8192}, {"copies", 3}}}},
                                         {{"id", "p2"}, {"name", "Api"}, {"kind", "image"}, {"path", tmp / "api"}},
                                         {{"id", "p3"}, {"name", "Site\x1b"}, {"kind", "static"}, {"path", tmp / "site"}},
                                     })}};
    return testfake::Daemon(sock, [apps](const std::string& key, const http::Request& r) -> std::optional<http::Response> {
      if (key == "GET /v1/projects") return Answer(200, json::Marshal(apps));
      if (key == "GET /v1/status") {
        return Answer(200, R"({"version":"1","host":{"default":{"cpus":0.5,"ram_mb":512,"disk_mb":2048}}})");
      }
      if (key == "PUT /v1/resources/default") return Answer(200, r.body);
      if (r.method == "PUT" && key.ends_with("/resources")) {
        std::string id = key.substr(std::string("PUT /v1/projects/").size());
        id.resize(id.size() - std::string("/resources").size());
        for (auto a : apps["projects"]) {
          if (a["id"] != id) continue;
          json::Value sent = *json::ParseStrict(r.body);
          // The daemon keeps the copies when none are sent.
          if (!sent.contains("copies") && a.contains("resources") && a["resources"].contains("copies")) {
            sent["copies"] = a["resources"]["copies"];
          }
          a["resources"] = sent;
          return Answer(200, json::Marshal(a));
        }
      }
      return std::nullopt;
    });
  }
};

TEST_F(ResourcesTest, WhatIsSentAndSaid) {
  auto d = Start();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::string sent;  // body of the one PUT, "" for none
  } cases[] = {
      {{"resources", "p2", "large", "--cpus", "6"}, 0, "Api now has 6 CPU, 4 GB memory, 10 GB disk.\n", "",
       R"({"cpus":6,"ram_mb":4096,"disk_mb":10240})"},
      {{"resources", "p2", "--cpus", "6", "LARGE"}, 0, "Api now has 4 CPU, 4 GB memory, 10 GB disk.\n", "",
       R"({"cpus":4,"ram_mb":4096,"disk_mb":10240})"},
      {{"resources", "p1", "--memory", "1.5g"}, 0,
       "Shop now has 1.25 CPU, 1.5 GB memory, 8 GB disk, 3 copies.\nEach copy keeps its own cache: a page refreshed by "
       "revalidate can differ between copies for up to 60 s.\n",
       "", R"({"cpus":1.25,"ram_mb":1536,"disk_mb":8192})"},
      {{"resources", "p2", "large", "--copies", "2-2"}, 0, "Api now has 4 CPU, 4 GB memory, 10 GB disk, 2 copies.\n",
       "", R"({"cpus":4,"ram_mb":4096,"disk_mb":10240,"copies":2})"},
      {{"resources", "p2", "--copies", "1-3", "--memory", "0.5"}, 0,
       "Api now has 2 CPU, 2 GB memory, 4 GB disk.\nAutomatic copies: 1\u2013" "3.\n", "",
       R"({"cpus":2,"ram_mb":2048,"disk_mb":4096,"copies":1,"copies_max":3})"},
      {{"resources", "p3"}, 0,
       "Site has 2 CPU, 2 GB memory, 4 GB disk.\nIt's a website (plain files): only its disk applies.\n", "", ""},
      {{"--json", "resources", "p3"}, 0, "null\n", "", ""},
      {{"--json", "resources", "p1"}, 0, "{\"cpus\":1.25,\"ram_mb\":1024,\"disk_mb\":8192,\"copies\":3}\n", "", ""},
      {{"resources"}, 0,
       "Shop has 1.25 CPU, 1 GB memory, 8 GB disk, 3 copies.\nApi has 2 CPU, 2 GB memory, 4 GB disk.\nSite has 2 CPU, "
       "2 GB memory, 4 GB disk.\n",
       "", ""},
      {{"resources", "default"}, 0, "New apps get 0.5 CPU, 512 MB memory, 2 GB disk.\n", "", ""},
      {{"--json", "resources", "default", "small", "--disk", "8g"}, 0,
       "{\"cpus\":0.5,\"ram_mb\":512,\"disk_mb\":8192}\n", "", ""},
  };
  for (const auto& k : cases) {
    size_t before = d.Requests().size();
    auto r = RunArgs(k.args);
    std::string what = json::Marshal(json::Value(k.args));
    EXPECT_EQ(r.status, k.status) << what << r.err;
    EXPECT_EQ(r.out, k.out) << what;
    EXPECT_EQ(r.err, k.err) << what;
    auto seen = d.Requests();
    std::string put;
    for (size_t i = before; i < seen.size(); ++i)
      if (seen[i].method == "PUT" && seen[i].target != "/v1/resources/default") put = seen[i].body;
    EXPECT_EQ(put, k.sent) << what;
  }
}

TEST_F(ResourcesTest, RefusedBeforeAnythingIsSent) {
  auto d = Start();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_err_line;
  } cases[] = {
      {{"resources", "p1", "--cpus"}, 2, "quorvane resources: --cpus needs a value (e.g. --cpus 1.5, --memory 1g, --disk 8g, --copies 2)"},
      {{"resources", "p1", "--memory", "0"}, 2, "quorvane resources: \"0\" isn't a size (use --cpus 1.5, --memory 1g, --disk 8g, --copies 2)"},
      {{"resources", "p1", "--ram", "1g"}, 2, "quorvane resources: unknown option --ram (use --cpus 1.5, --memory 1g, --disk 8g, --copies 2)"},
      {{"resources", "p1", "p2"}, 2, "quorvane resources: the words after it don't fit any of its forms"},
      {{"resources", "default", "p1"}, 2, "quorvane resources: the words after it don't fit any of its forms"},
      {{"resources", "default", "--copies", "2"}, 2, "quorvane resources: new apps always start as 1 copy; set --copies for each app"},
      {{"resources", "p1", "--copies", "5"}, 1, "Copies must be between 1 and 4 on this computer."},
      {{"resources", "p1", "--copies", "3-2"}, 1, "Copies must be between 1 and 4 on this computer."},
      {{"resources", "p1", "--copies", "0"}, 1, "Copies must be between 1 and 4 on this computer."},
  };
  for (const auto& k : cases) {
    auto r = RunArgs(k.args);
    std::string what = json::Marshal(json::Value(k.args));
    EXPECT_EQ(r.status, k.status) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_NE(r.err.find(k.first_err_line), std::string::npos) << what << "\n" << r.err;
  }
  for (const auto& s : d.Requests()) EXPECT_NE(s.method, "PUT") << s.target;
}

}  // namespace
}  // namespace qv::client
