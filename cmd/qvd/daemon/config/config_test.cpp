/*
 * Tests the daemon's configuration from JSON text to checked values. A text is written to a
 * temporary file and decoded by LoadConfig, then Defaults fills the gaps and refuses bad settings.
 * Defaults takes the group lookup and the memory-info path as arguments, so neither the host's
 * groups nor its memory decides the result. The two steps fail differently: text that can't be
 * decoded gives a "json: " message, and a decoded but unacceptable setting a "config: " one. The
 * last tests cover the client's command line and the lookup in the real group database.
 */
#include "cmd/qvd/daemon/config/config.h"

#include <grp.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "testing/status.h"

namespace qv::daemon {
namespace {

using ::testing::StartsWith;

// Owns a temporary file for as long as the object lives. Keep one object per file: a copy would
// carry the same path, and whichever went first would remove the file under the other.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& content) {
    // mkstemp writes the chosen name over the six X's, so this has to be a writable array and
    // can't be a pointer to a literal.
    char tmpl[] = "/tmp/qvd-config-XXXXXX";
    int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    ::close(fd);
    // The descriptor only served to create the file; the text goes in through a second open. The
    // unnamed stream ends with this statement, which flushes and closes it, so the content is
    // complete before anyone reads path().
    std::ofstream(path_) << content;
  }
  ~ConfigFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A machine with 8000 MB of memory and a group "quorvane" of id 990. Made
// on first use: the test program is also started as the daemon's helpers,
// which end without running static destructors and would leave it behind.
const std::string& Meminfo() {
  // 8192000 kB / 1024 = 8000 MB, the figure that the dev_reserve_mb cases of 8000 and 8001 sit on
  // either side of. The static object is built once, so later calls return the same path.
  static const ConfigFile file("MemTotal:        8192000 kB\nMemFree:         1000 kB\n");
  return file.path();
}

// Knows one group and fails for other names with the same wording LookupGroupID uses, so the tests
// don't need the group to exist on the host.
base::Result<std::int64_t> FakeGroup(std::string_view name) {
  if (name == "quorvane") return std::int64_t{990};
  return base::New("group: unknown group " + std::string(name));
}

// The file is removed as this returns. LoadConfig has finished with it by then, so callers work on
// the decoded Config alone.
base::Result<Config> Load(const std::string& text) {
  ConfigFile f(text);
  return LoadConfig(f.path());
}

// What Start checks: defaults, then the two harness refusals.
base::Status Check(Config& cfg) {
  // Fills cfg in place and comes first. QV_TRY returns the first failure, so a text with both a
  // bad setting and a harness-only key would report the setting.
  QV_TRY(cfg.Defaults(FakeGroup, Meminfo()));
  QV_TRY(CheckHarnessUpstreams(cfg.harness_upstreams));
  return CheckTailscaleFake(cfg.frontdoor);
}

// Takes each text through Load and Check and compares the whole message, so rewording an error
// means changing its case here too. The texts must all decode; those that don't belong in the
// decoding test below.
TEST(ConfigTest, Refusals) {
  struct Case {
    const char* json;
    const char* want;  // "" when the configuration passes
  };
  // Limits are tried from both sides: dev_reserve_mb passes at 0 and 8000 and fails at -1 and
  // 8001, max_apps_per_user passes at 1 and 500 and fails at 0 and 501. A null counts as absent:
  // "fake": null passes where "fake": {} is refused, and a null front_uid gets the message of a
  // missing one. The digest is accepted in capitals with spaces around it, but not when short or
  // with a letter beyond f.
  const Case cases[] = {
      {"{}", ""},
      {R"({"front": "local", "front_state": "state"})", ""},
      {R"({"front": "socket", "front_uid": 999})", ""},
      {R"({"front": "Socket"})", R"(config: front is "Socket", not "local" or "socket")"},
      {R"({"front": "remote\n"})", R"(config: front is "remote\n", not "local" or "socket")"},
      {R"({"FRONT": "socket"})", "config: front \"socket\" needs front_uid"},
      {R"({"front": "socket", "front_uid": null})", "config: front \"socket\" needs front_uid"},
      {R"({"front": "socket", "front_uid": 0})", "config: front_uid 0 is root; the front runs as its own user"},
      {R"({"front": "socket", "front_uid": 9, "edges": [{"name": "e"}]})",
       "config: the shelved Edge front door needs front \"local\""},
      {R"({"front": "socket", "front_uid": 9, "edges": []})", ""},
      {R"({"front": "socket", "front_uid": 9, "front_state": "state"})", "config: front_state must be an absolute path"},
      {R"({"front_fallback": true, "front_state": "rel"})", "config: front_state must be an absolute path"},
      {R"({"sandbox": {"dev_reserve_mb": 0}})", ""},
      {R"({"sandbox": {"dev_reserve_mb": 8000}})", ""},
      {R"({"sandbox": {"dev_reserve_mb": -1}})", "config: sandbox.dev_reserve_mb is -1; it can't be below 0"},
      {R"({"sandbox": {"dev_reserve_mb": 8001}})",
       "config: sandbox.dev_reserve_mb is 8001, more than this computer's 8000 MB of memory"},
      {R"({"sandbox": {"containerd_namespace": "qvt-4711-a1b2c3"}})", ""},
      {R"({"sandbox": {"containerd_namespace": "../quorvane"}})",
       R"(config: sandbox.containerd_namespace "../quorvane" is not a containerd namespace)"},
      // The memory check comes before the front checks.
      {R"({"front": "x", "sandbox": {"dev_reserve_mb": -2}})",
       "config: sandbox.dev_reserve_mb is -2; it can't be below 0"},
      {R"({"max_apps_per_user": 1})", ""},
      {R"({"max_apps_per_user": 500})", ""},
      {R"({"max_apps_per_user": 0})", "config: max_apps_per_user is 0; it must be between 1 and 500, half the preview ports"},
      {R"({"max_apps_per_user": 501})",
       "config: max_apps_per_user is 501; it must be between 1 and 500, half the preview ports"},
      {R"({"harness_upstreams": {}})", ""},
      {R"({"harness_upstreams": {"a": "b"}})",
       "config: harness_upstreams is only accepted by a harness build (tag qvharness)"},
      {R"({"frontdoor": {"tailscale": {"fake": {"relay": "r", "ca": "c"}}}})",
       "config: frontdoor.tailscale.fake is only accepted by a harness build (tag qvharness)"},
      {R"({"frontdoor": {"tailscale": {"fake": {}}}})",
       "config: frontdoor.tailscale.fake is only accepted by a harness build (tag qvharness)"},
      {R"({"frontdoor": {"tailscale": {"fake": null}}})", ""},
      {R"({"frontdoor": {"tailscale": {"release": {"base": "https://127.0.0.1:8443/ts", "sha256": " E56693FF74A64F2591B7E819C280635A100AAE1DDFB0EF058FCD052B7CD8D16C ", "ca": "/etc/ca.pem"}}}})", ""},
      {R"({"frontdoor": {"tailscale": {"release": {"sha256": "e56693ff"}}}})",
       "config: frontdoor.tailscale.release.sha256 is not a SHA-256 digest (64 hexadecimal digits)"},
      {R"({"frontdoor": {"tailscale": {"release": {"sha256": "g56693ff74a64f2591b7e819c280635a100aae1ddfb0ef058fcd052b7cd8d16c"}}}})",
       "config: frontdoor.tailscale.release.sha256 is not a SHA-256 digest (64 hexadecimal digits)"},
      {R"({"frontdoor": {"tailscale": {"release": {"base": "http://mirror.example/ts"}}}})",
       R"(config: frontdoor.tailscale.release.base "http://mirror.example/ts" is not an https:// address)"},
      {R"({"frontdoor": {"tailscale": {"release": {"ca": "ca.pem"}}}})",
       "config: frontdoor.tailscale.release.ca must be an absolute path"},
      {R"({"frontdoor": {"tailscale": {"probe": {"dns": ["127.0.0.1:5353", "[::1]:53"], "doh": ["https://127.0.0.1:8443/dns-query"], "ca": "/etc/roots.pem"}, "sign_in_host": "login.standin.test"}}})", ""},
      {R"({"frontdoor": {"tailscale": {"probe": {"dns": ["127.0.0.1"]}}}})",
       R"(config: frontdoor.tailscale.probe.dns "127.0.0.1" is not an IP address and port)"},
      {R"({"frontdoor": {"tailscale": {"probe": {"dns": ["dns.example:53"]}}}})",
       R"(config: frontdoor.tailscale.probe.dns "dns.example:53" is not an IP address and port)"},
      {R"({"frontdoor": {"tailscale": {"probe": {"dns": ["127.0.0.1:0"]}}}})",
       R"(config: frontdoor.tailscale.probe.dns "127.0.0.1:0" is not an IP address and port)"},
      {R"({"frontdoor": {"tailscale": {"probe": {"doh": ["http://127.0.0.1/dns-query"]}}}})",
       R"(config: frontdoor.tailscale.probe.doh "http://127.0.0.1/dns-query" is not an https:// address without a query)"},
      {R"({"frontdoor": {"tailscale": {"probe": {"doh": ["https://dns.example/q?name=x"]}}}})",
       R"(config: frontdoor.tailscale.probe.doh "https://dns.example/q?name=x" is not an https:// address without a query)"},
      {R"({"frontdoor": {"tailscale": {"probe": {"ca": "roots.pem"}}}})",
       "config: frontdoor.tailscale.probe.ca must be an absolute path"},
      {R"({"frontdoor": {"tailscale": {"sign_in_host": "https://login.standin.test/"}}})",
       R"(config: frontdoor.tailscale.sign_in_host "https://login.standin.test/" is not a host name)"},
      // A bad pin is only refused when the relay is used.
      {R"({"edges": [{"name": "e", "pins": ["abcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabca"]}]})", ""},
  };
  for (const Case& c : cases) {
    // The cases share the assertions below, so a failure needs the JSON text to tell which one it
    // was.
    SCOPED_TRACE(c.json);
    auto cfg = Load(c.json);
    // A text that doesn't decode is a mistake in the table, not a refusal. The assertion leaves
    // the whole test, so the cases after it don't run.
    ASSERT_TRUE(IsOk(cfg));
    base::Status st = Check(*cfg);
    if (*c.want == '\0') {
      EXPECT_TRUE(IsOk(st));
    } else {
      // Leaves the test if the status is a success, so error() is only read from a status that
      // holds one.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

// Shows what Defaults fills, what it leaves as given and what it refuses. A setting counts as
// given when it is present, even if its value is 0 or false.
TEST(ConfigTest, DefaultsFillWhatIsMissing) {
  Config none;  // no file at all
  ASSERT_TRUE(none.Defaults(FakeGroup, Meminfo()));
  auto empty = Load("{}");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->Defaults(FakeGroup, Meminfo()));
  // A Config made in code and one decoded from an empty object must come out the same, so both are
  // held to one list.
  for (const Config* c : {&none, &*empty}) {
    EXPECT_EQ(c->data_root, "/var/lib/quorvane");
    EXPECT_EQ(c->run_dir, "/run/quorvane");
    // Comes from FakeGroup: with no group_gid given, Defaults looks the group up by name.
    EXPECT_EQ(c->group_gid, 990);
    EXPECT_EQ(c->keep_awake, true);
    EXPECT_EQ(c->site_file, "/etc/quorvane/site");
    EXPECT_EQ(c->acme_directory, "https://acme-v02.api.letsencrypt.org/directory");
    EXPECT_EQ(c->release_key, "");
    EXPECT_EQ(c->front_state, "");  // neither filled nor checked without a separate front
    // Stays unset after Defaults, so a later reader can still tell a setting nobody gave from an
    // explicit false.
    EXPECT_FALSE(c->sandbox.require_selftest.has_value());
    EXPECT_EQ(c->max_apps_per_user, 100);
  }

  // Gives values that a plain test for zero or emptiness would take for missing, such as group_gid
  // 0 and keep_awake false. The release key has a space before it and a newline after it, which
  // must be gone afterwards. front_state is left out on purpose, while front_fallback asks for a
  // separate front.
  auto set = Load(R"({"data_root": "d", "run_dir": "r", "group_gid": 0, "keep_awake": false,
                      "site_file": "s", "front_fallback": true, "acme_directory": "https://127.0.0.1:14000/dir",
                      "release_key": " T4wjRkQmOZpQWbhG71njGGeJN4Rjh/dnM05rTqJeOA0=\n"})");
  ASSERT_TRUE(set);
  // This lookup fails whenever it is called, so success here proves that a given group_gid of 0
  // keeps Defaults from asking for the group.
  ASSERT_TRUE(set->Defaults([](std::string_view) -> base::Result<std::int64_t> { return base::New("not asked"); },
                            Meminfo()));
  EXPECT_EQ(set->data_root, "d");  // used unchanged, not checked
  EXPECT_EQ(set->run_dir, "r");
  EXPECT_EQ(set->group_gid, 0);
  EXPECT_EQ(set->keep_awake, false);
  EXPECT_EQ(set->site_file, "s");
  EXPECT_EQ(set->acme_directory, "https://127.0.0.1:14000/dir");
  EXPECT_EQ(set->release_key, "T4wjRkQmOZpQWbhG71njGGeJN4Rjh/dnM05rTqJeOA0=");
  // front_fallback alone is enough to have this filled, though front itself was not set to
  // "socket".
  EXPECT_EQ(set->front_state, "/var/lib/quorvane-front");
  auto few = Load(R"({"Max_Apps_Per_User": 7})");
  // The && keeps Defaults from being called on a result that holds no Config.
  ASSERT_TRUE(few && few->Defaults(FakeGroup, Meminfo()));
  EXPECT_EQ(few->max_apps_per_user, 7);

  Config missing_group;
  base::Status st = missing_group.Defaults(
      [](std::string_view) -> base::Result<std::int64_t> { return base::New("group: unknown group quorvane"); },
      Meminfo());
  ASSERT_FALSE(st);
  // The lookup's own message comes through unchanged, with no "config: " put before it.
  EXPECT_EQ(st.error().Message(), "group: unknown group quorvane");

  // A release key that can't be one stops the start: every release would
  // be refused.
  for (const char* key : {"T4wjRkQmOZpQWbhG71njGGeJN4Rjh/dnM05rTqJeOA==", "not base64!", "AAAA"}) {
    // The key must be valid base64 and also have the right length: "AAAA" decodes, but four
    // characters carry only 3 bytes, not 32.
    Config c;
    c.release_key = key;
    base::Status bad = c.Defaults(FakeGroup, Meminfo());
    ASSERT_FALSE(bad) << key;
    EXPECT_EQ(bad.error().Message(), "config: release_key is not an Ed25519 public key (32 bytes in standard base64)");
  }

  // Without a readable memory total there is no upper bound.
  auto big = Load(R"({"sandbox": {"dev_reserve_mb": 99999999}})");
  ASSERT_TRUE(big);
  // Against Meminfo() the same value would be refused, as 99999999 is above 8000. A memory file
  // that can't be read is not an error in itself.
  EXPECT_TRUE(big->Defaults(FakeGroup, "/nonexistent/meminfo"));
}

// Looks at LoadConfig alone. Defaults is not called, so a setting missing from the text must still
// be unset afterwards. Known names match in any case, nested ones too, and unknown names are
// skipped whatever they hold.
TEST(ConfigTest, DecodingIsLenientAboutKeysAndStrictAboutValues) {
  auto cfg = Load(R"({"Data_Root": "/d", "SANDBOX": {"Disabled": true, "require_selftest": false,
      "hosted_memory_mb": 512, "image_pins": "/var/cache/i/pins.json", "Image_CA": "/var/cache/i/ca.pem",
      "egress_ca": "/usr/local/share/ca-certificates/proxy.crt", "host_root": "/var/tmp/demo/root"}, "edges": [{"NAME": "e1", "addr": "e1.example:443", "tunnel": "t",
      "pins": ["aa"], "extra": 1}], "unknown": {"deep": [1, 2]}, "harness_upstreams": {"Key": "v"},
      "group_gid": null, "front_gid": 5, "prev_api_user_uid": 3, "api_user_uid": 3,
      "acme_directory": "https://acme.test/dir", "acme_insecure": true, "test_domain": "t.example"})");
  ASSERT_TRUE(IsOk(cfg));
  EXPECT_EQ(cfg->data_root, "/d");
  EXPECT_TRUE(cfg->sandbox.disabled);
  EXPECT_EQ(cfg->sandbox.require_selftest, false);
  EXPECT_EQ(cfg->sandbox.hosted_memory_mb, 512);
  EXPECT_EQ(cfg->sandbox.image_pins, "/var/cache/i/pins.json");
  EXPECT_EQ(cfg->sandbox.image_ca, "/var/cache/i/ca.pem");
  EXPECT_EQ(cfg->sandbox.egress_ca, "/usr/local/share/ca-certificates/proxy.crt");
  EXPECT_EQ(cfg->sandbox.host_root, "/var/tmp/demo/root");
  ASSERT_EQ(cfg->edges.size(), 1u);
  EXPECT_EQ(cfg->edges[0].name, "e1");
  EXPECT_EQ(cfg->edges[0].addr, "e1.example:443");
  EXPECT_EQ(cfg->edges[0].tunnel, "t");
  EXPECT_EQ(cfg->edges[0].pins, std::vector<std::string>{"aa"});
  // The names inside this object are data, not settings, so "Key" must keep its capital.
  EXPECT_EQ(cfg->harness_upstreams, (std::map<std::string, std::string>{{"Key", "v"}}));
  EXPECT_FALSE(cfg->group_gid.has_value());  // null is absent, not 0
  EXPECT_EQ(cfg->front_gid, 5);
  EXPECT_FALSE(cfg->front_uid.has_value());
  EXPECT_EQ(cfg->api_user_uid, 3);
  EXPECT_EQ(cfg->prev_api_user_uid, 3);
  EXPECT_EQ(cfg->acme_directory, "https://acme.test/dir");
  EXPECT_TRUE(cfg->acme_insecure);
  EXPECT_EQ(cfg->test_domain, "t.example");

  auto zero = Load(R"({"group_gid": 0, "keep_awake": false})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->group_gid, 0);  // present and zero is not absent
  EXPECT_EQ(zero->keep_awake, false);

  // Also refused are empty or unfinished text, a top level that is not an object, and anything
  // after the closing brace. Numbers are not bent to fit: 1.5 is not cut to 1, and
  // 99999999999999999999, too large for 64 bits, must fail and not wrap round.
  for (const char* bad : {"", "{", "[]", "\"x\"", "{} {}", "{}x", R"({"data_root": 5})",
                          R"({"group_gid": "990"})", R"({"group_gid": 1.5})", R"({"keep_awake": "yes"})",
                          R"({"edges": {}})", R"({"edges": [{"pins": "aa"}]})", R"({"sandbox": []})",
                          R"({"harness_upstreams": {"a": 1}})", R"({"front_uid": 99999999999999999999})"}) {
    SCOPED_TRACE(bad);
    auto r = Load(bad);
    ASSERT_FALSE(r);
    // Only the prefix is fixed here, so the detail after it may be reworded freely.
    EXPECT_THAT(r.error().Message(), StartsWith("json: "));
  }
}

// An empty path means there is no configuration file and succeeds. A path that was given but can't
// be opened is an error, so a mistyped name is not taken for an absent configuration.
TEST(ConfigTest, LoadConfigPaths) {
  auto none = LoadConfig("");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->data_root, "");  // nothing filled by loading
  auto missing = LoadConfig("/nonexistent/qvd.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "files: open /nonexistent/qvd.json: no such file or directory");
}

// The client an AI tool is told to run: the install root's, with the
// socket named only where the client would not find it by itself.
TEST(ConfigTest, ClientCommandReachesThisDaemon) {
  // The socket is left out when run_dir is empty or /run/quorvane, even under another host_root.
  // The other two run_dir values put env and QV_SOCKET, the run_dir plus /daemon.sock, in front. A
  // slash at the end of host_root is not doubled, so "/" gives the same path as "".
  struct Case {
    // want is a line for a shell, so a word with a space or a quote in it is put in single quotes.
    // A quote inside closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    std::string host_root, run_dir, want;
  } cases[] = {
      {"", "", "/usr/local/bin/quorvane"},
      {"", "/run/quorvane", "/usr/local/bin/quorvane"},
      {"/", "/run/quorvane", "/usr/local/bin/quorvane"},
      {"/var/tmp/qvc/root", "/var/tmp/qvc/root/run/quorvane",
       "env QV_SOCKET=/var/tmp/qvc/root/run/quorvane/daemon.sock /var/tmp/qvc/root/usr/local/bin/quorvane"},
      {"/srv/my root/", "/run/quorvane", "'/srv/my root/usr/local/bin/quorvane'"},
      {"", "/tmp/it's", "env 'QV_SOCKET=/tmp/it'\\''s/daemon.sock' /usr/local/bin/quorvane"},
  };
  for (const Case& c : cases) {
    // Defaults is not run on this Config, so an empty run_dir reaches ClientCommand as it is.
    Config cfg;
    cfg.sandbox.host_root = c.host_root;
    cfg.run_dir = c.run_dir;
    EXPECT_EQ(ClientCommand(cfg), c.want) << c.host_root << " " << c.run_dir;
  }
}

TEST(ConfigTest, GroupLookupUsesTheSystemDatabase) {
  // The name of group 0 differs between systems, so it is asked for here and not assumed to be
  // "root".
  struct group* root = ::getgrgid(0);
  ASSERT_NE(root, nullptr);
  auto gid = LookupGroupID(root->gr_name);
  ASSERT_TRUE(gid);
  EXPECT_EQ(*gid, 0);
  auto missing = LookupGroupID("qv-no-such-group");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "group: unknown group qv-no-such-group");
}

}  // namespace
}  // namespace qv::daemon
