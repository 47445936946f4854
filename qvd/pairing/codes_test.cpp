/*
 * Checks the pairing code from the single text rules up to a whole exchange between two machines.
 * Tables of input and expected result cover codes, addresses, names and hellos, with an empty
 * expected text standing for a refusal in the first two. The exchange test uses real identities
 * and sends both hellos through JSON, while the tests of expiry and tries drive the code holder
 * with a hand-set clock or with several threads. Exact error messages are compared in many places,
 * so rewording one breaks tests here.
 */
#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/text.h"
#include "qvd/identity/identity.h"
#include "qvd/pairing/pairing.h"
#include "testing/temp_dir.h"

namespace qv::pairing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

TEST(PairingCodeTest, NewCodesUseOnlyTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    auto c = NewCode();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 8u);
    EXPECT_EQ(c->find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << *c;
    // A fresh code must already be in normal form, or the two machines would derive different keys
    // from it.
    auto again = NormalizeCode(*c);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *c);
    seen.insert(*c);
  }
  // With 40 random bits a repeat among 200 codes is very unlikely; the margin only keeps the test
  // from depending on chance.
  EXPECT_GT(seen.size(), 195u);
}

TEST(PairingCodeTest, TypedCodesReadAsThePersonMeantThem) {
  struct Case {
    std::string typed, want;  // want empty: refused
  };
  // Only spaces and hyphens are skipped, so a tab refuses the code. U has no digit it could stand
  // for, unlike I, L and O. The é upper-cases to É, which is outside ASCII and is refused too.
  std::vector<Case> cases = {
      {"ABCD1234", "ABCD1234"},
      {"abcd-1234", "ABCD1234"},
      {" ab cd - 12 34 ", "ABCD1234"},
      {"--ABCD1234--", "ABCD1234"},
      {"IlOo0000", "11000000"},
      {"\xc4\xb1" "BCD1234", "1BCD1234"},  // dotless i upper-cases to I
      {"ABCD123U", ""},
      {"ABCD123*", ""},
      {"ABCD 123", ""},
      {"ABCD-12345", ""},
      {"ABCD\t1234", ""},
      {"ABCD\xc3\xa9" "1234", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeCode(c.typed);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.typed;
      EXPECT_EQ(got.error(), ErrCodeFormat) << c.typed;
    } else {
      ASSERT_TRUE(got) << c.typed;
      EXPECT_EQ(*got, c.want) << c.typed;
    }
  }
  EXPECT_EQ(ErrCodeFormat.Message(), "pairing: not a pairing code");
  EXPECT_EQ(ShowCode("ABCD1234"), "ABCD-1234");
  // Text that isn't eight characters long is shown as it is, without a hyphen.
  EXPECT_EQ(ShowCode("ABCD123"), "ABCD123");
  EXPECT_EQ(ShowCode("ABCD12345"), "ABCD12345");
}

// The port is part of the address, so the same host on 8443 gives another key. Each call runs the
// full derivation, which makes this test slower than its size suggests.
TEST(PairingCodeTest, KeyDependsOnCodeAndAddressAlike) {
  std::string k = CodeKey("ABCD1234", "https://a.example.com");
  ASSERT_EQ(k.size(), 32u);
  EXPECT_EQ(CodeKey("ABCD1234", "https://a.example.com"), k);
  EXPECT_NE(CodeKey("ABCD1235", "https://a.example.com"), k);
  EXPECT_NE(CodeKey("ABCD1234", "https://b.example.com"), k);
  EXPECT_NE(CodeKey("ABCD1234", "https://a.example.com:8443"), k);
}

TEST(PairingAddressTest, NormalFormAndRefusals) {
  struct Case {
    std::string in, want;  // want empty: refused
  };
  std::string label63(63, 'a');
  // Three labels of 63, one of 60, one of 1 and four dots make 189 + 60 + 1 + 4 = 254 characters,
  // one over the limit.
  std::string long254 = label63 + "." + label63 + "." + label63 + "." + std::string(60, 'b') + ".c";
  // Dropping one leading "a" leaves the labels valid in both texts, so only the total length
  // decides between them.
  std::string long253 = long254.substr(1);
  ASSERT_EQ(long254.size(), 254u);
  std::vector<Case> cases = {
      {"https://a.example.com", "https://a.example.com"},
      {"https://a.example.com:443", "https://a.example.com"},
      {"https://a.example.com/", "https://a.example.com"},
      {"  HTTPS://A.Example.COM:8443/ \n", "https://a.example.com:8443"},
      {"https://a.example.com:1", "https://a.example.com:1"},
      {"https://a.example.com:65535", "https://a.example.com:65535"},
      {"https://x-1.b2", "https://x-1.b2"},
      {"https://" + long253, "https://" + long253},
      {"https://" + long254, ""},
      {"https://a.example.com:0", ""},
      {"https://a.example.com:65536", ""},
      {"https://a.example.com:0443", ""},
      {"https://a.example.com:08443", ""},
      {"https://a.example.com:", ""},
      {"https://a.example.com:x", ""},
      {"http://a.example.com", ""},
      {"a.example.com", ""},
      {"https:a.example.com", ""},
      {"https://a.example.com/x", ""},
      {"https://a.example.com//", ""},
      {"https://a.example.com?x=1", ""},
      {"https://a.example.com?", ""},
      {"https://a.example.com#top", ""},
      {"https://me@a.example.com", ""},
      {"https://example", ""},
      {"https://10.0.0.1", ""},
      {"https://10.0.0.1:8443", ""},
      {"https://[::1]", ""},
      {"https://[2001:db8::1]:443", ""},
      {"https://localhost", ""},
      {"https://app.localhost", ""},
      {"https://-a.example.com", ""},
      {"https://a-.example.com", ""},
      {"https://a..example.com", ""},
      {"https://a.example.com.", ""},
      {"https://a_b.example.com", ""},
      {"https://" + std::string(64, 'a') + ".com", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = CheckAddress(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      // The message quotes the input as it was given, before trimming and lower-casing.
      EXPECT_EQ(got.error().Message(), "pairing: not an online address: " + base::Quote(c.in));
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(PairingNamesTest, HostIDsNamesAndCleanNames) {
  // Pins the spelling of the id: other machines compare this exact text, so a change of hash or
  // letter case would make every known id differ.
  EXPECT_EQ(HostID(std::string(32, '\0')), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  EXPECT_TRUE(HostIDOK("66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925"));
  EXPECT_FALSE(HostIDOK("66687AADF862BD776C8FC18B8E9F8E20089714856EE233B3902A591D0D5F2925"));
  // One digit short, 63 instead of 64.
  EXPECT_FALSE(HostIDOK("66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f292"));
  EXPECT_TRUE(NameOK("Office-PC_2.local"));
  EXPECT_TRUE(NameOK(std::string(40, 'a')));
  EXPECT_FALSE(NameOK(std::string(41, 'a')));
  EXPECT_FALSE(NameOK(""));
  EXPECT_FALSE(NameOK("a b"));
  EXPECT_FALSE(NameOK("caf\xc3\xa9"));
  // No request path can carry these two as a segment.
  EXPECT_FALSE(NameOK("."));
  EXPECT_FALSE(NameOK(".."));
  // Three dots are an ordinary name; only the two special ones are excluded.
  EXPECT_TRUE(NameOK("..."));

  struct Case {
    std::string host, want;
  };
  // The space and "!" go as well as the é, so "café box!" gives "cafbox". ".example.com" has
  // nothing before its first dot and falls back to "machine", and 50 letters are cut to the 40
  // that NameOK allows.
  std::vector<Case> cases = {
      {"office-pc.lan", "office-pc"},
      {"Office_PC", "Office_PC"},
      {"caf\xc3\xa9 box!.example", "cafbox"},
      {"\xc3\xa9\xc3\xa9.example", "machine"},
      {"***", "machine"},
      {"", "machine"},
      {".example.com", "machine"},
      {std::string(50, 'x') + ".example", std::string(40, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanName(c.host), c.want) << c.host;
}

// A real identity's hello, as a machine would send it.
struct Side {
  // Must stay declared before id: members are initialised in the order of declaration, and id is
  // loaded from a path under dir.
  testing::TempDir dir;
  identity::Identity id;
  Hello hello;

  // Leaves proof empty, since it depends on a key that exists only once a code is open.
  Side(const std::string& name, const std::string& address)
      : id(identity::Load(dir / "identity").value()) {
    std::string pub = id.PublicKeys().first;
    hello = Hello{1, HostID(pub), name, EncodeSignKey(pub), address, ""};
  }
};

TEST(PairingHelloTest, GoodHelloPassesAndEachRuleFailsInOrder) {
  Side s("office", "https://office.example.com");
  ASSERT_TRUE(s.hello.Check()) << s.hello.Check().error().Message();
  EXPECT_EQ(s.hello.Key().value(), s.id.PublicKeys().first);

  std::string key = s.id.PublicKeys().first;
  // A well-formed id, so the pattern accepts it and only the comparison with the key's own id can
  // refuse it.
  std::string other_host = HostID(std::string(32, 'x'));
  struct Case {
    std::string name;
    std::function<void(Hello&)> change;
    std::string want;
  };
  // Rows with two faults fix the order of the checks: version before key, and name before address.
  // 31 bytes encode to 44 characters ending in "==" and 33 bytes to 44 without padding, so length
  // alone would accept both. Bytes of 0xfb produce the two characters in which the base64
  // alphabets differ.
  std::vector<Case> cases = {
      {"version 2 and bad key", [](Hello& h) { h.v = 2; h.sign_key = "x"; }, "pairing: unknown version"},
      {"version 0", [](Hello& h) { h.v = 0; }, "pairing: unknown version"},
      {"no padding", [](Hello& h) { h.sign_key.pop_back(); }, "pairing: bad sign key"},
      {"white space", [](Hello& h) { h.sign_key += "\n"; }, "pairing: bad sign key"},
      {"url alphabet", [&](Hello& h) { h.sign_key = base::Base64(std::string(32, '\xfb'), true, true); },
       "pairing: bad sign key"},
      {"31 bytes", [&](Hello& h) { h.sign_key = EncodeSignKey(key.substr(1)); }, "pairing: bad sign key"},
      {"33 bytes", [&](Hello& h) { h.sign_key = EncodeSignKey(key + "x"); }, "pairing: bad sign key"},
      {"stray bits", [&](Hello& h) {
         // The last character before "=" carries two unused bits; set one.
         std::string k = EncodeSignKey(std::string(32, '\0'));
         // Length and padding still look right, so the refusal has to come from the decoding or
         // the comparison with the canonical spelling.
         k[42] = 'B';
         h.sign_key = k;
       },
       "pairing: bad sign key"},
      {"upper-case host id",
       [](Hello& h) {
         for (char& c : h.host_id) c = static_cast<char>(std::toupper(c));
       },
       "pairing: the host id isn't the key's"},
      {"another host id", [&](Hello& h) { h.host_id = other_host; }, "pairing: the host id isn't the key's"},
      {"bad name", [](Hello& h) { h.name = "my pc"; }, "pairing: bad name"},
      {"long name", [](Hello& h) { h.name = std::string(41, 'a'); }, "pairing: bad name"},
      {"address with 443", [](Hello& h) { h.address += ":443"; }, "pairing: bad address"},
      {"upper-case address", [](Hello& h) { h.address = "https://Office.example.com"; }, "pairing: bad address"},
      {"no address", [](Hello& h) { h.address = ""; }, "pairing: bad address"},
      {"name and address bad", [](Hello& h) { h.name = ""; h.address = ""; }, "pairing: bad name"},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy, so no fault carries over to the next.
    Hello h = s.hello;
    c.change(h);
    auto st = h.Check();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
}

TEST(PairingHelloTest, JSONKeepsItsOrderAndReadsLeniently) {
  // This hello would fail Check, which shows that the JSON functions don't validate.
  Hello h{1, std::string(64, 'a'), "office", "S0VZ", "https://o.example.com", "ff"};
  EXPECT_EQ(MarshalHello(h),
            R"({"v":1,"host_id":")" + std::string(64, 'a') +
                R"(","name":"office","sign_key":"S0VZ","address":"https://o.example.com","proof":"ff"})");
  auto back = UnmarshalHello(MarshalHello(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  // Key names match whatever their case, unknown keys are skipped and missing ones are no error. A
  // value of the wrong type, as in the last parse below, still fails.
  auto odd = UnmarshalHello(R"({"V":1,"Name":"x","PROOF":"ab","extra":{"a":[1]}})");
  ASSERT_TRUE(odd) << odd.error().Message();
  EXPECT_EQ(odd->v, 1);
  EXPECT_EQ(odd->name, "x");
  EXPECT_EQ(odd->proof, "ab");
  EXPECT_FALSE(UnmarshalHello(R"({"v":"one"})"));
  // The proof "ff" must not appear here, or a proof would depend on itself.
  EXPECT_EQ(h.Canonical(), "v=1\nhost_id=" + std::string(64, 'a') +
                               "\nname=office\nsign_key=S0VZ\naddress=https://o.example.com\n");
}

TEST(PairingProofTest, FullExchangeBindsAnswerToRequest) {
  Side answering("home", "https://home.example.com");
  Side joining("laptop", "https://laptop.example.net:8443");
  Codes codes;
  auto opened = codes.Open(std::string("owner-uid-1000"), "HTTPS://Home.Example.com:443/");
  ASSERT_TRUE(opened) << opened.error().Message();

  // The joining side: typed code and typed address, each in its own way.
  std::string typed = base::Lower(ShowCode(opened->code));
  std::string code = NormalizeCode(typed).value();
  std::string addr = CheckAddress(" https://home.example.com/ ").value();
  std::string key = CodeKey(code, addr);
  Hello req = joining.hello;
  // Computed from req while its proof is still empty, which has no effect because the MAC input
  // leaves that field out.
  req.proof = RequestProof(key, req);
  // An HMAC-SHA256 of 32 bytes is 64 hex digits.
  ASSERT_EQ(req.proof.size(), 64u);

  // Over the wire and back.
  Hello got = UnmarshalHello(MarshalHello(req)).value();
  ASSERT_TRUE(got.Check());
  std::string kept;
  auto owner = codes.Check([&](std::string_view k) {
    // Copied because the view's bytes are wiped when the right proof closes the code, and the
    // answer still needs the key.
    kept = std::string(k);
    return ProofOK(got.proof, RequestProof(k, got));
  });
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(std::any_cast<std::string>(*owner), "owner-uid-1000");
  EXPECT_EQ(kept, key);
  Hello ans = answering.hello;
  // Uses the proof as received, so the joining side can check with the text it sent.
  ans.proof = AnswerProof(kept, ans, got.proof);

  // The joining side accepts the answer to its own request only.
  Hello back = UnmarshalHello(MarshalHello(ans)).value();
  EXPECT_TRUE(back.Check());
  // A valid answer proof covers whatever address the answer names, so the joining side compares it
  // with the typed one, and checks below that the answer isn't from its own host id.
  EXPECT_EQ(back.address, addr);
  EXPECT_NE(back.host_id, req.host_id);
  EXPECT_TRUE(ProofOK(back.proof, AnswerProof(key, back, req.proof)));
  // A request that differs only in its name has another proof, and the same answer no longer fits
  // it.
  Hello other_req = req;
  other_req.name = "laptop2";
  EXPECT_FALSE(ProofOK(back.proof, AnswerProof(key, back, RequestProof(key, other_req))));
  Hello forged = back;
  // The address is inside the MAC, so changing it after the proof was made breaks the proof.
  forged.address = "https://evil.example.com";
  EXPECT_FALSE(ProofOK(forged.proof, AnswerProof(key, forged, req.proof)));

  // The code is used up: the same right proof again is refused.
  auto again = codes.Check([&](std::string_view k) { return ProofOK(got.proof, RequestProof(k, got)); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrWrongCode);
  EXPECT_FALSE(codes.Expires());
}

TEST(PairingProofTest, ProofComparison) {
  // Proofs take the fields as they are, so this hello needn't be a valid one.
  std::string p = RequestProof(std::string(32, 'k'), Hello{1, "h", "n", "s", "a", ""});
  std::string upper = p;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(ProofOK(p, p));
  // Both texts are decoded before comparing, so the case of the hex digits doesn't matter.
  EXPECT_TRUE(ProofOK(upper, p));
  std::string bad = p;
  // Not a hex digit, so decoding fails and nothing is compared.
  bad[10] = 'g';
  EXPECT_FALSE(ProofOK(bad, p));
  std::string flipped = p;
  // Picks a digit that surely differs from the old one, changing only the last byte.
  flipped[63] = flipped[63] == '0' ? '1' : '0';
  EXPECT_FALSE(ProofOK(flipped, p));
  // Even-length hex that decodes to 31 bytes here and 33 in the next line, so the size test
  // refuses both.
  EXPECT_FALSE(ProofOK(p.substr(0, 62), p));
  EXPECT_FALSE(ProofOK(p + "00", p));
  EXPECT_FALSE(ProofOK("", p));
  // The answer proof is not the request proof under the same key.
  Hello h{1, "h", "n", "s", "a", ""};
  EXPECT_NE(AnswerProof(std::string(32, 'k'), h, p), RequestProof(std::string(32, 'k'), h));
}

// A clock that moves only when told to, so ten minutes pass at once. The shared counter lets a
// clock function already handed out see later advances.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> secs = std::make_shared<std::atomic<int64_t>>(1'800'000'000);
  Clock fn() const {
    // The function captures its own pointer rather than this, so it doesn't depend on the
    // FakeClock staying alive.
    auto s = secs;
    return [s] { return Time(seconds(s->load())); };
  }
  void Advance(seconds d) { *secs += d.count(); }
};

TEST(PairingCodesTest, WrongTriesExpiryAndVoid) {
  FakeClock clock;
  Codes codes(clock.fn());
  // Counts callback runs, to show that proofs aren't even looked at when no code is open.
  std::atomic<int> calls = 0;
  auto wrong = [&](std::string_view) { calls++; return false; };
  auto right = [&](std::string_view) { calls++; return true; };

  auto none = codes.Check(right);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrWrongCode);
  EXPECT_EQ(calls, 0);

  ASSERT_TRUE(codes.Open(1, "https://h.example.com"));
  EXPECT_EQ(*codes.Expires(), Time(seconds(*clock.secs)) + minutes(10));
  // Four wrong tries leave one, and the right proof below uses it.
  for (int i = 0; i < 4; i++) {
    auto r = codes.Check(wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrWrongCode);
  }
  auto ok = codes.Check(right);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::any_cast<int>(*ok), 1);

  // A new code starts with no wrong tries; the fifth voids it.
  ASSERT_TRUE(codes.Open(2, "https://h.example.com"));
  for (int i = 0; i < 4; i++) ASSERT_EQ(codes.Check(wrong).error(), ErrWrongCode);
  auto fifth = codes.Check(wrong);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(), ErrTooManyTries);
  EXPECT_EQ(fifth.error().Message(), "pairing: the code was tried wrong too often and is void");
  EXPECT_FALSE(codes.Expires());
  // Cleared so that the zero counts below, through the expiry part, show that no closed or expired
  // code reaches the callback.
  calls = 0;
  EXPECT_EQ(codes.Check(right).error(), ErrWrongCode);
  EXPECT_EQ(calls, 0);

  // Expiry: valid until just before ten minutes have passed.
  ASSERT_TRUE(codes.Open(3, "https://h.example.com"));
  clock.Advance(minutes(10) - seconds(1));
  EXPECT_TRUE(codes.Expires());
  // Now exactly at the expiry time, which already counts as expired.
  clock.Advance(seconds(1));
  EXPECT_FALSE(codes.Expires());
  EXPECT_EQ(codes.Check(right).error(), ErrWrongCode);
  EXPECT_EQ(calls, 0);

  ASSERT_TRUE(codes.Open(4, "https://h.example.com"));
  codes.Void();
  EXPECT_FALSE(codes.Expires());
  EXPECT_EQ(codes.Check(right).error(), ErrWrongCode);
}

// Open checks the address before it voids anything, so the first code, its key and its owner
// outlive the refused call.
TEST(PairingCodesTest, OpenWithBadAddressKeepsTheOpenCode) {
  Codes codes;
  auto first = codes.Open(std::string("a"), "https://h.example.com");
  ASSERT_TRUE(first);
  auto bad = codes.Open(std::string("b"), "https://localhost");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "pairing: not an online address: \"https://localhost\"");
  ASSERT_TRUE(codes.Expires());
  // Derived again from the returned code, which shows that the stored key is still the first one.
  std::string want = CodeKey(first->code, "https://h.example.com");
  auto owner = codes.Check([&](std::string_view k) { return k == want; });
  ASSERT_TRUE(owner);
  EXPECT_EQ(std::any_cast<std::string>(*owner), "a");
}

// Eight threads make 32 tries. Five reach the callback: four get ErrWrongCode and the fifth
// ErrTooManyTries. The other 27 find no open code and get ErrWrongCode too, so 4 + 27 = 31.
TEST(PairingCodesTest, ConcurrentTriesAreCountedExactly) {
  Codes codes;
  ASSERT_TRUE(codes.Open(0, "https://h.example.com"));
  std::atomic<int> wrong = 0, void_ = 0, checked = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      for (int j = 0; j < 4; j++) {
        auto r = codes.Check([&](std::string_view) { checked++; return false; });
        // The callback never accepts, so r holds an error each time and can be read without a
        // test.
        if (r.error() == ErrTooManyTries) void_++;
        else wrong++;
      }
    });
  // The totals are final only after all threads have ended.
  for (auto& t : ts) t.join();
  EXPECT_EQ(checked, 5);
  EXPECT_EQ(void_, 1);
  EXPECT_EQ(wrong, 31);
}

}  // namespace
}  // namespace qv::pairing
