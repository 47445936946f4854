/*
 * Runs the signing and checking of calls with real Ed25519 identities and a clock the tests set by
 * hand. Most cases take a Fixture, sign a call from machine a or b to self, alter one thing and
 * look at which error Verify gives. The verifier keeps its nonces for the life of a Fixture, so
 * calls within one test need different nonces unless a replay is wanted. Refused calls leave no
 * nonce behind, which several cases rely on.
 */
#include "qvd/pairing/calls.h"

#include <atomic>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "qvd/identity/identity.h"
#include "testing/temp_dir.h"

namespace qv::pairing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;
using ::testing::StartsWith;

// A machine identity as the signer of its calls.
class IdentitySigner : public Signer {
 public:
  // Keeps a reference, so the identity has to outlive the signer.
  explicit IdentitySigner(const identity::Identity& id) : id_(id) {}
  std::string Sign(std::string_view m) const override { return id_.Sign(m); }

 private:
  const identity::Identity& id_;
};

// Members are initialised from top to bottom: the identity is loaded from dir, and signer refers
// to id. A copy's signer would still refer to the id of the Machine it was copied from.
struct Machine {
  testing::TempDir dir;
  identity::Identity id = identity::Load(dir / "identity").value();
  IdentitySigner signer{id};
  std::string host = HostID(id.PublicKeys().first);
};

// The second at which the verifier's daemon counts as started. It has ten digits, which the
// replacement of the time in a header below depends on.
constexpr int64_t kStart = 1'800'000'000;

// The order of the members matters here too: v needs self and now, and keys needs a and b. key_of
// captures this, so a Fixture must stay where it was built.
struct Fixture {
  Machine a, b, self;
  // 1000 seconds after the start, so a call signed 300 seconds ago still lies after it and only
  // the clock window is tested. The value is atomic because the verifier may read it from several
  // threads.
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(kStart + 1000);
  Verifier v{self.host, Time(seconds(kStart)), [n = now] { return Time(seconds(n->load())); }};
  std::map<std::string, std::string> keys{{a.host, a.id.PublicKeys().first}, {b.host, b.id.PublicKeys().first}};
  KeyOf key_of = [this](const std::string& h) -> std::optional<std::string> {
    auto it = keys.find(h);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  };

  // Signs the same method, body and address that Check presents, so a failure comes from the
  // sender, time, nonce or target a test chose.
  std::string Sign(const Machine& m, int64_t at, std::string_view nonce, std::string_view target = "/v1/x?y=1") {
    return internal::AuthorizationWith(m.signer, m.host, self.host, "PUT", target, BodySum("body"),
                                       "https://a.example.com", at, nonce);
  }
  base::Result<std::string> Check(const std::string& header, std::string_view target = "/v1/x?y=1") {
    return v.Verify(header, "PUT", target, BodySum("body"), "https://a.example.com", key_of);
  }
};

// The 999 extra milliseconds must vanish: the header is expected to carry the whole second,
// rounded down.
TEST(SignedCallTest, SignedCallRoundTrip) {
  Fixture f;
  auto h = Authorization(f.a.signer, f.a.host, f.self.host, "PUT", "/v1/x?y=1", BodySum("body"),
                         "https://a.example.com", Time(seconds(*f.now)) + std::chrono::milliseconds(999));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_THAT(*h, StartsWith("Quorvane-Machine v1 " + f.a.host + "." + std::to_string(*f.now) + "."));
  auto parsed = internal::Parse(*h);
  ASSERT_TRUE(parsed);
  // 16 random bytes are 128 bits, at 6 bits a character 22 characters without padding.
  EXPECT_EQ(parsed->nonce.size(), 22u);
  // The 64 signature bytes are 512 bits, which take 86 characters.
  EXPECT_EQ(h->size() - h->rfind('.') - 1, 86u);
  EXPECT_TRUE(IsSigned(*h));
  EXPECT_EQ(Sender(*h).value(), f.a.host);

  auto from = f.Check(*h);
  ASSERT_TRUE(from) << from.error().Message();
  EXPECT_EQ(*from, f.a.host);
  // Each call has its own nonce.
  auto h2 = Authorization(f.a.signer, f.a.host, f.self.host, "PUT", "/v1/x?y=1", BodySum("body"),
                          "https://a.example.com", Time(seconds(*f.now)));
  ASSERT_TRUE(h2);
  EXPECT_NE(internal::Parse(*h2)->nonce, parsed->nonce);
  EXPECT_TRUE(f.Check(*h2));
}

TEST(SignedCallTest, AnyChangeToWhatWasSignedBreaksTheSignature) {
  Fixture f;
  std::string body = BodySum("body");
  std::string addr = "https://a.example.com";
  struct Case {
    std::string name, method, target, sum, address;
  };
  std::vector<Case> cases = {
      {"method", "POST", "/v1/x?y=1", body, addr},
      {"target", "PUT", "/v1/x?y=2", body, addr},
      {"target without query", "PUT", "/v1/x", body, addr},
      {"body sum", "PUT", "/v1/x?y=1", BodySum("bodY"), addr},
      {"streamed instead", "PUT", "/v1/x?y=1", LengthSum(4), addr},
      {"address", "PUT", "/v1/x?y=1", body, "https://b.example.com"},
      {"no address", "PUT", "/v1/x?y=1", body, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // 18 characters, above the minimum of 16, and different for each case, since every untouched
    // call is accepted at the end of its round.
    std::string nonce = "nonce-for-case-" + std::to_string(n++) + "xx";
    std::string h = f.Sign(f.a, *f.now, nonce);
    // The header stays as signed and the request around it differs, as if it had been altered on
    // the way.
    auto r = f.v.Verify(h, c.method, c.target, c.sum, c.address, f.key_of);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), ErrBadSig) << c.name;
    // The refusal did not spend the nonce: the untouched call still passes.
    EXPECT_TRUE(f.Check(h)) << c.name;
  }

  // Signed for another machine, or with another sender's key, or with a
  // changed time or nonce in the header.
  std::string for_b = internal::AuthorizationWith(f.a.signer, f.a.host, f.b.host, "PUT", "/v1/x?y=1", body, addr,
                                                  *f.now, "0123456789abcdefghij");
  // The signed text names b, but the verifier puts in its own id, so the texts differ.
  EXPECT_EQ(f.Check(for_b).error(), ErrBadSig);
  // The header claims b while a's key signed it. The lookup returns b's key, and the signature
  // does not fit.
  std::string as_b = internal::AuthorizationWith(f.a.signer, f.b.host, f.self.host, "PUT", "/v1/x?y=1", body,
                                                 addr, *f.now, "0123456789abcdefghij");
  EXPECT_EQ(f.Check(as_b).error(), ErrBadSig);
  std::string h = f.Sign(f.a, *f.now, "0123456789abcdefghij");
  std::string later = h;
  // One second later is well inside the window, so it is the signature and not the clock that
  // refuses it.
  later.replace(later.find(std::to_string(*f.now)), 10, std::to_string(*f.now + 1));
  EXPECT_EQ(f.Check(later).error(), ErrBadSig);
  std::string other_nonce = h;
  other_nonce.replace(other_nonce.find("0123456789abcdefghij"), 20, "0123456789abcdefghiJ");
  EXPECT_EQ(f.Check(other_nonce).error(), ErrBadSig);
  std::string flipped = h;
  // The last of the 86 characters carries just 2 bits of the signature (85 times 6 is 510), so a
  // change there could fall on unused bits. The fifth from the end is signature throughout.
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(f.Check(flipped).error(), ErrBadSig);
  EXPECT_EQ(ErrBadSig.Message(), "pairing: bad signature");
}

TEST(SignedCallTest, ClockWindowAndDaemonStart) {
  Fixture f;
  struct Case {
    int64_t offset;
    bool ok;
  };
  // 300 seconds either way is still accepted, 301 is not.
  std::vector<Case> cases = {{0, true}, {300, true}, {-300, true}, {301, false}, {-301, false}, {100000, false}};
  for (const auto& c : cases) {
    // A nonce of its own for each offset; a shared one would make the second accepted call a
    // replay.
    std::string h = f.Sign(f.a, *f.now + c.offset, "clock-nonce-" + std::to_string(c.offset + 1000000));
    auto r = f.Check(h);
    if (c.ok) {
      EXPECT_TRUE(r) << c.offset << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.offset;
      EXPECT_EQ(r.error().Message(), "pairing: the time is off by more than 5 minutes") << c.offset;
    }
  }
  // Times at the ends of the integer range are refused, not overflowed.
  for (int64_t t : {INT64_MAX, INT64_MIN}) EXPECT_EQ(f.Check(f.Sign(f.a, t, "extreme-time-nonce")).error(), ErrClock);

  // Just after the start: a call signed in the start's second passes, one
  // a second earlier does not, although both are inside the window.
  *f.now = kStart + 10;
  // With the clock at kStart + 10 the window reaches back to kStart - 290, so only the start check
  // can refuse the next call.
  EXPECT_TRUE(f.Check(f.Sign(f.a, kStart, "start-second-nonce")));
  auto before = f.Check(f.Sign(f.a, kStart - 1, "before-start-nonce"));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "pairing: the call was signed before this machine's daemon started");
}

TEST(SignedCallTest, StartWithinASecondCountsWholeSeconds) {
  Machine a, self;
  // The daemon starts 0.9 seconds into the second in which the call is signed. The header has
  // whole seconds only, so without rounding the start down the call would look 0.9 seconds too
  // early.
  Time since = Time(seconds(kStart)) + std::chrono::milliseconds(900);
  Verifier v(self.host, since, [] { return Time(seconds(kStart + 1)); });
  KeyOf key_of = [&](const std::string&) { return std::optional<std::string>(a.id.PublicKeys().first); };
  std::string h = internal::AuthorizationWith(a.signer, a.host, self.host, "GET", "/", BodySum(""), "", kStart,
                                              "sub-second-nonce");
  EXPECT_TRUE(v.Verify(h, "GET", "/", BodySum(""), "", key_of));
}

TEST(SignedCallTest, ReplaysAreRefusedPerSenderUntilForgotten) {
  Fixture f;
  std::string nonce = "the-same-nonce-16";
  std::string h = f.Sign(f.a, *f.now, nonce);
  ASSERT_TRUE(f.Check(h));
  auto again = f.Check(h);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "pairing: the nonce was seen before");
  // Another sender may use the same nonce.
  EXPECT_TRUE(f.Check(f.Sign(f.b, *f.now, nonce)));

  // Within ten minutes the nonce stays remembered even under a new time;
  // after more than ten it is forgotten, when the old call is long outside
  // the window.
  *f.now += 9 * 60;
  // 540 seconds after the first call the nonce is still held, although the time in this header is
  // new.
  EXPECT_EQ(f.Check(f.Sign(f.a, *f.now, nonce)).error(), ErrReplay);
  // The old header is 540 seconds out of date, and the clock is checked before the nonce, so the
  // error is ErrClock and not ErrReplay.
  EXPECT_EQ(f.Check(h).error(), ErrClock);
  *f.now += 2 * 60;
  // 660 seconds after the nonce was stored. The refused replay at nine minutes did not renew its
  // time, or it would still be held now.
  EXPECT_TRUE(f.Check(f.Sign(f.a, *f.now, nonce)));
}

TEST(SignedCallTest, OneCallSentManyTimesAtOncePassesOnce) {
  Fixture f;
  std::string h = f.Sign(f.a, *f.now, "raced-nonce-0001");
  std::atomic<int> passed = 0, replayed = 0;
  std::vector<std::thread> ts;
  // Eight threads with eight tries each make 64 checks of one header: one may pass and the other
  // 63 must be replays. Any other error would be counted by neither and break the sum.
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      for (int j = 0; j < 8; j++) {
        auto r = f.Check(h);
        if (r) passed++;
        else if (r.error() == ErrReplay) replayed++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(replayed, 63);
}

TEST(SignedCallTest, TooManyRecentNoncesOfOneSender) {
  Fixture f;
  std::string body = BodySum("body");
  // Fills the sender's set exactly to kMaxNonces. The clock stands still, so none of the nonces
  // grows old meanwhile.
  for (int i = 0; i < 20000; i++) {
    std::string h = f.Sign(f.a, *f.now, fmt::format("busy-nonce-{:08d}", i));
    ASSERT_TRUE(f.Check(h)) << i;
  }
  auto r = f.Check(f.Sign(f.a, *f.now, "one-too-many-nonce"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "pairing: too many recent calls to remember");
  // The limit is per sender: b gets through with the very nonce that a was just refused.
  EXPECT_TRUE(f.Check(f.Sign(f.b, *f.now, "one-too-many-nonce")));
  // Once they are old enough, the sender's own sweep makes room.
  *f.now += 5 * 60;
  // At 300 seconds nothing is older than ten minutes, so clearing out old nonces frees no room.
  EXPECT_EQ(f.Check(f.Sign(f.a, *f.now, "still-too-many-nonce")).error(), ErrBusy);
  *f.now += 5 * 60 + 1;
  // Now 601 seconds have passed since the nonces were stored and since the last sweep, so the
  // sweep over all senders empties the set before its size is looked at.
  EXPECT_TRUE(f.Check(f.Sign(f.a, *f.now, "room-again-nonce")));
}

TEST(SignedCallTest, MalformedHeadersAndUnknownSenders) {
  Fixture f;
  // 16 characters, the shortest nonce allowed.
  std::string good = f.Sign(f.a, *f.now, "0123456789abcdef");
  size_t dot = good.rfind('.');
  std::string sig = good.substr(dot + 1);
  std::string head = good.substr(0, dot);
  // Dropping one byte and encoding again leaves valid base64url, so only the check for 64 bytes
  // can refuse it.
  auto sig63 = base::Base64URL(base::FromBase64URL(sig)->substr(1));
  struct Case {
    std::string name, header;
  };
  // The offsets follow the header's layout: the scheme takes 16 characters, 19 with " v1" and 20
  // with the space after it. The 64-digit host id follows, with its dot at 84, so a search for "."
  // from 85 finds the end of the time, and what comes after is the nonce and signature.
  std::vector<Case> cases = {
      {"scheme case", "quorvane-machine" + good.substr(16)},
      {"version", "Quorvane-Machine v2" + good.substr(19)},
      {"two spaces", "Quorvane-Machine  v1" + good.substr(19)},
      {"five parts", good + ".x"},
      {"three parts", head},
      {"short nonce", f.Sign(f.a, *f.now, "0123456789abcde")},
      {"nonce with dot", f.Sign(f.a, *f.now, "0123456789ab.def")},
      {"63-byte signature", head + "." + sig63},
      {"padded signature", good + "=="},
      {"upper-case host id", "Quorvane-Machine v1 " + std::string(64, 'A') + good.substr(20 + 64)},
      {"time not a number", "Quorvane-Machine v1 " + f.a.host + ".12x." + good.substr(good.find('.', 85) + 1)},
      {"time out of range", "Quorvane-Machine v1 " + f.a.host + ".9223372036854775808." +
                                good.substr(good.find('.', 85) + 1)},
      {"empty", ""},
      {"bearer", "Bearer abc"},
  };
  // Sender uses the same Parse, so it must refuse each of these as well.
  for (const auto& c : cases) {
    auto r = f.Check(c.header);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "pairing: not a signed call") << c.name;
    EXPECT_EQ(Sender(c.header).error(), ErrNotSigned) << c.name;
  }
  // The scheme is compared with its exact case, and the version is not looked at.
  EXPECT_FALSE(IsSigned("quorvane-machine v1 x"));
  EXPECT_TRUE(IsSigned("Quorvane-Machine v2 x"));

  // A 64-character nonce and a time with a sign are of the right form.
  std::string n64(64, 'n');
  // 64 characters, the longest nonce allowed.
  EXPECT_TRUE(f.Check(f.Sign(f.a, *f.now, n64)));
  std::string plus = f.Sign(f.a, *f.now, "plus-sign-nonce-1");
  // "+" changes the header's time text but not the time that was signed.
  plus.insert(plus.find('.') + 1, "+");
  EXPECT_TRUE(f.Check(plus));

  // An unknown sender is refused before any signature work: even a
  // header whose signature is nonsense says so.
  int asked = 0;
  KeyOf none = [&](const std::string&) {
    asked++;
    return std::optional<std::string>();
  };
  Machine stranger;
  std::string h = internal::AuthorizationWith(stranger.signer, stranger.host, f.self.host, "PUT", "/v1/x?y=1",
                                              BodySum("body"), "https://a.example.com", *f.now, "stranger-nonce-1");
  // This call is correctly signed; the fixture just has no key for its sender.
  EXPECT_EQ(f.Check(h).error().Message(), "pairing: unknown sender");
  // 86 characters decode to 64 bytes, so this passes the form check and gets as far as the key
  // lookup.
  std::string junk = head.substr(0, head.rfind('.') + 1) + "stranger-nonce-2." + std::string(86, 'A');
  EXPECT_EQ(f.v.Verify(junk, "PUT", "/", "", "", none).error(), ErrUnknown);
  // The lookup ran once for the junk header, which shows that Parse had accepted it and that the
  // refusal came from the missing key.
  EXPECT_EQ(asked, 1);
}

TEST(SignedCallTest, SumToVerify) {
  std::string digest = BodySum("");
  // The SHA-256 of empty input, which also fixes the lower-case form the digest must have.
  EXPECT_EQ(digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(LengthSum(1234), "length:1234");
  struct Case {
    std::string header;
    int64_t length;
    bool stream_ok;
    std::optional<std::string> sum;
    bool streamed;
  };
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // A digest is taken whatever the length or the route. The mark works only with streaming allowed
  // and a length of zero or more, and case matters for both.
  std::vector<Case> cases = {
      {digest, -1, false, digest, false},
      {digest, 10, true, digest, false},
      {"unsigned-payload", 10, true, "length:10", true},
      {"unsigned-payload", 0, true, "length:0", true},
      {"unsigned-payload", 10, false, std::nullopt, false},
      {"unsigned-payload", -1, true, std::nullopt, false},
      {"UNSIGNED-PAYLOAD", 10, true, std::nullopt, false},
      {upper, 10, true, std::nullopt, false},
      {digest.substr(1), 10, true, std::nullopt, false},
      {"", 0, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = SignedSum(c.header, c.length, c.stream_ok);
    ASSERT_EQ(got.has_value(), c.sum.has_value()) << c.header << " " << c.length;
    if (got) {
      EXPECT_EQ(got->sum, *c.sum);
      EXPECT_EQ(got->streamed, c.streamed);
    }
  }
}

TEST(SignedCallTest, TextToSignIsExactlyTheFieldsInOrder) {
  // The target is signed as it stands: "%20" is not decoded and the query stays in.
  EXPECT_EQ(StringToSign("PUT", "/v1/a%20b?x=1", "to", 42, "nonce", "length:5", "https://a.example.com"),
            "quorvane machine call v1\nPUT\n/v1/a%20b?x=1\nto\n42\nnonce\nlength:5\nhttps://a.example.com");
  // An empty address still has its place, so the text ends with a newline. The time is written as
  // a plain signed number.
  EXPECT_EQ(StringToSign("GET", "/", "to", -1, "n", "s", ""), "quorvane machine call v1\nGET\n/\nto\n-1\nn\ns\n");
}

}  // namespace
}  // namespace qv::pairing
