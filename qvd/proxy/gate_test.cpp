#include "qvd/proxy/gate.h"

#include <optional>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "testing/status.h"

namespace qv::proxy {
namespace {

using namespace std::chrono_literals;

struct Clock {
  Time t = Time(std::chrono::seconds(1'800'000'000));
  Gate::Clock fn() {
    return [this] { return t; };
  }
};

Fields WithCookie(const std::string& name, const std::string& value) {
  Fields f;
  f.insert(boost::beast::http::field::cookie, "other=1; " + name + "=" + value + "; last=2");
  return f;
}

std::vector<uint8_t> Key(uint8_t b = 7) { return std::vector<uint8_t>(32, b); }

TEST(GateCookie, OpensOnlyItsAppUntilItsExpiry) {
  Clock c;
  Gate g(Key(), c.fn());
  std::string a = g.Cookie("appa");
  EXPECT_EQ(CookieName("appa").rfind("__Host-quorvane-gate-", 0), 0u);
  EXPECT_EQ(CookieName("appa").size(), 20u + 1 + 8);
  EXPECT_NE(CookieName("appa"), CookieName("appb"));
  EXPECT_TRUE(g.ValidCookie(WithCookie(CookieName("appa"), a), "appa"));
  // B looks for its own name; A's value under B's name still names A.
  EXPECT_FALSE(g.ValidCookie(WithCookie(CookieName("appa"), a), "appb"));
  EXPECT_FALSE(g.ValidCookie(WithCookie(CookieName("appb"), a), "appb"));
  // Another key: every cookie of the old one is void.
  Gate other(Key(8), c.fn());
  EXPECT_FALSE(other.ValidCookie(WithCookie(CookieName("appa"), a), "appa"));

  c.t += std::chrono::seconds(Gate::kCookieLife - 1);
  EXPECT_TRUE(g.ValidCookie(WithCookie(CookieName("appa"), a), "appa"));
  c.t += 1s;
  EXPECT_FALSE(g.ValidCookie(WithCookie(CookieName("appa"), a), "appa")) << "the expiry second itself is out";
}

TEST(GateCookie, DamagedValuesAreRefused) {
  Clock c;
  Gate g(Key(), c.fn());
  const std::string name = CookieName("app");
  std::string raw = *FromBase64URL(g.Cookie("app"));
  ASSERT_EQ(raw.size(), 3u + 41);
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string bad = raw;
    bad[i] = char(bad[i] ^ 1);
    EXPECT_FALSE(g.ValidCookie(WithCookie(name, Base64URL(bad)), "app")) << "byte " << i;
  }
  for (std::string bad : {Base64URL(raw + "x"), Base64URL(raw.substr(0, raw.size() - 1)), std::string("!!notbase64"),
                          Base64URL(raw + std::string(300, 'x')),
                          std::string(""), Base64URL(raw) + "="})
    EXPECT_FALSE(g.ValidCookie(WithCookie(name, bad), "app")) << bad;
}

TEST(GateCookie, AnOpenedCookieIsRememberedOnlyForItsOwnBytesKeyAndLife) {
  // A valid cookie checked first, so that its verdict is kept; every
  // check after it must still answer as the first would.
  Clock c;
  std::optional<Gate> g(std::in_place, Key(), c.fn());
  const std::string name = CookieName("app");
  std::string good = g->Cookie("app");
  ASSERT_TRUE(g->ValidCookie(WithCookie(name, good), "app"));
  std::string raw = *FromBase64URL(good);
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string bad = raw;
    bad[i] = char(bad[i] ^ 1);
    EXPECT_FALSE(g->ValidCookie(WithCookie(name, Base64URL(bad)), "app")) << "byte " << i;
  }
  EXPECT_TRUE(g->ValidCookie(WithCookie(name, "\"" + good + "\""), "app")) << "quoted, the same bytes";
  // A new gate with another key, even one that lands where the old one
  // was, has never checked the cookie.
  g.reset();
  g.emplace(Key(9), c.fn());
  EXPECT_FALSE(g->ValidCookie(WithCookie(name, good), "app"));
  g.reset();
  g.emplace(Key(), c.fn());
  EXPECT_TRUE(g->ValidCookie(WithCookie(name, good), "app"));
  c.t += std::chrono::seconds(Gate::kCookieLife);
  EXPECT_FALSE(g->ValidCookie(WithCookie(name, good), "app")) << "kept no longer than the cookie lasts";
  c.t -= 1s;
  EXPECT_TRUE(g->ValidCookie(WithCookie(name, good), "app")) << "the clock set back: checked anew";
}

// Cookies and tokens made by earlier builds, or by another front holding
// the same key, must keep passing: the tags are HMAC-SHA-256 over the
// parts, each framed by its 2-byte length.
TEST(GateCookie, TagsAreHMACOfTheFramedParts) {
  auto framed = [](std::initializer_list<std::string_view> parts) {
    std::string m;
    for (auto p : parts) {
      m += char(p.size() >> 8);
      m += char(p.size() & 0xff);
      m += p;
    }
    return m;
  };
  auto be64 = [](uint64_t v) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) out[size_t(i)] = char(v & 0xff);
    return out;
  };
  Clock c;
  // A key of one block and one longer than a block (hashed first).
  for (auto key : {Key(), std::vector<uint8_t>(100, 3)}) {
    auto hmac = [&](const std::string& m) {
      unsigned char out[32];
      unsigned n = 0;
      HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(m.data()), m.size(),
           out, &n);
      return std::string(reinterpret_cast<char*>(out), n);
    };
    Gate g(key, c.fn());
    std::string raw = *FromBase64URL(g.Cookie("app"));
    ASSERT_EQ(raw.size(), 3u + 41);
    EXPECT_EQ(raw.substr(0, 4), std::string("\x03") + "app");
    EXPECT_EQ(raw.substr(4, 8), be64(uint64_t(g.Seconds() + Gate::kCookieLife)));
    EXPECT_EQ(raw.substr(12), hmac(framed({"gate", "app", raw.substr(4, 8)})));
    int64_t hour = g.Seconds() / 3600;
    EXPECT_EQ(*FromBase64URL(g.CSRF("app", hour)), hmac(framed({"form", "app", be64(uint64_t(hour))})));
  }
}

TEST(GateForm, TokenLastsThisHourAndTheOneBefore) {
  Clock c;
  Gate g(Key(), c.fn());
  int64_t hour = g.Seconds() / 3600;
  EXPECT_EQ(g.CSRF("app", hour).size(), 43u);
  EXPECT_TRUE(g.ValidCSRF("app", g.CSRF("app", hour)));
  EXPECT_TRUE(g.ValidCSRF("app", g.CSRF("app", hour - 1)));
  EXPECT_FALSE(g.ValidCSRF("app", g.CSRF("app", hour - 2)));
  EXPECT_FALSE(g.ValidCSRF("other", g.CSRF("app", hour)));
  EXPECT_FALSE(g.ValidCSRF("app", ""));
  // A cookie's tag is no form token and the other way round.
  EXPECT_NE(g.CSRF("app", hour), g.Cookie("app"));
  std::string page = g.Page("app", true);
  EXPECT_NE(page.find(g.CSRF("app", hour)), std::string::npos);
  EXPECT_NE(page.find("That password is wrong."), std::string::npos);
  EXPECT_EQ(g.Page("app", false).find("That password is wrong."), std::string::npos);
}

TEST(GateLockout, TenFailuresInTenMinutesLockForFifteen) {
  Clock c;
  Gate g(Key(), c.fn());
  for (int i = 0; i < 9; ++i) {
    g.Fail("ip:a");
    c.t += 30s;
  }
  EXPECT_FALSE(g.Locked("ip:a"));
  g.Fail("ip:a");
  EXPECT_TRUE(g.Locked("ip:a"));
  EXPECT_FALSE(g.Locked("ip:b"));
  c.t += 15min - 1s;
  EXPECT_TRUE(g.Locked("ip:a"));
  c.t += 1s;
  EXPECT_FALSE(g.Locked("ip:a"));
  // The old failures aged out: one more is the first of a new count.
  g.Fail("ip:a");
  EXPECT_FALSE(g.Locked("ip:a"));

  // Spaced eleven minutes apart they never lock.
  for (int i = 0; i < 12; ++i) {
    g.Fail("ip:slow");
    c.t += 11min;
  }
  EXPECT_FALSE(g.Locked("ip:slow"));
}

TEST(GatePassword, BcryptAtCostTenAndNothingForAnEmptyHash) {
  auto h = HashPassword("able-acid-aged-also");
  ASSERT_TRUE(IsOk(h));
  EXPECT_EQ(h->rfind("$2b$10$", 0), 0u);
  EXPECT_TRUE(RightPassword(*h, "able-acid-aged-also"));
  EXPECT_FALSE(RightPassword(*h, "able-acid-aged-alsO"));
  EXPECT_FALSE(RightPassword(*h, std::string("able-acid-aged-also\0x", 21)));
  EXPECT_FALSE(RightPassword("", ""));
  EXPECT_FALSE(RightPassword("", "able-acid-aged-also"));
}

TEST(GateForm, ParsesURLEncodedFields) {
  auto f = ParseForm("csrf=a%2Bb&password=one+two%21&csrf=second");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["csrf"], "a+b");
  EXPECT_EQ((*f)["password"], "one two!");
  EXPECT_FALSE(ParseForm("password=%zz"));
  EXPECT_FALSE(ParseForm("password=%4"));
}

}  // namespace
}  // namespace qv::proxy
