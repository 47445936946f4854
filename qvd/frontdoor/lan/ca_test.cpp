/*
 * Tests the authority against the openssl program as an independent judge, then the host name
 * rules and the checks on an owner's certificate. Certificates are written to a temporary
 * directory, and openssl verifies them there, signs ones that break the constraints and prints the
 * fingerprint to compare. The openssl command must therefore be on the path.
 */
#include "qvd/frontdoor/lan/ca.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/cert.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::lan {
namespace {

using namespace std::chrono_literals;

// The openssl program's verdict on leaf under ca, with its output.
std::pair<int, std::string> Verify(const testing::TempDir& dir, const std::string& ca, const std::string& leaf) {
  // Each call overwrites ca.pem, leaf.pem and out. The first test relies on the ca.pem left behind
  // when it signs and prints fingerprints by file name.
  dir.Write("ca.pem", ca);
  dir.Write("leaf.pem", leaf);
  std::string cmd = "openssl verify -CAfile " + (dir / "ca.pem") + " " + (dir / "leaf.pem") + " > " +
                    (dir / "out") + " 2>&1";
  int rc = std::system(cmd.c_str());
  return {rc, dir.Read("out")};
}

TEST(LanCA, LeavesVerifyInsideTheConstraintsAndNotOutside) {
  testing::TempDir dir("qv-lanca");
  const Time now = Clock::now();
  auto made = NewCA(now, "twin.lab.example");
  ASSERT_TRUE(IsOk(made));
  CA& ca = made->first;
  EXPECT_EQ(ca.Domain(), "twin.lab.example");

  auto leaf = ca.Leaf("192.168.1.20", "twin.lab.example", now);
  ASSERT_TRUE(IsOk(leaf));
  auto [rc, out] = Verify(dir, ca.PEM(), leaf->cert_pem);
  EXPECT_EQ(rc, 0) << out;
  // 90 days are 2160 hours. The end is cut to whole seconds and the difference to whole hours, so
  // 2159 is a normal result and the tolerance of 1 is needed.
  EXPECT_NEAR(double(std::chrono::duration_cast<std::chrono::hours>(leaf->end - now).count()), 90 * 24, 1);

  // A leaf for a name the authority was not made for: refused here, and a
  // leaf made with the authority's key anyway fails the constraints.
  auto other = ca.Leaf("192.168.1.20", "evil.example", now);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "lan: the local CA doesn't cover evil.example");
  dir.Write("ca.key", made->second);
  // One name and one address outside the permitted subtrees. Signing by hand with the authority's
  // key goes round the checks in Leaf, so a refusal can come just from the constraints in the
  // certificate.
  for (const char* san : {"DNS:evil.example", "IP:8.8.8.8"}) {
    std::string cmd = "cd " + dir.path() +
                      " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /O=x"
                      " -addext subjectAltName=" + san + " -keyout k.pem -out r.csr >/dev/null 2>&1"
                      " && openssl x509 -req -in r.csr -CA ca.pem -CAkey ca.key -copy_extensions copy -days 1"
                      " -out bad.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << san;
    auto [bad_rc, bad_out] = Verify(dir, ca.PEM(), dir.Read("bad.pem"));
    EXPECT_NE(bad_rc, 0) << san;
    // A nonzero exit could have other causes, such as a bad signature, so the reason is checked
    // too.
    EXPECT_NE(bad_out.find("permitted subtree violation"), std::string::npos) << bad_out;
  }

  // The files give the same authority back, and its fingerprint is the
  // one openssl prints.
  auto again = ParseCA(ca.PEM(), made->second);
  ASSERT_TRUE(IsOk(again));
  EXPECT_EQ(again->Domain(), "twin.lab.example");
  std::string fp = Fingerprint(ca.PEM());
  EXPECT_EQ(fp.size(), 95u);
  std::system(("openssl x509 -noout -fingerprint -sha256 -in " + (dir / "ca.pem") + " > " + (dir / "fp")).c_str());
  // openssl prints a label before the digits, hence the search instead of a comparison.
  EXPECT_NE(dir.Read("fp").find(fp), std::string::npos) << dir.Read("fp") << " vs " << fp;
  EXPECT_EQ(Fingerprint("no pem here"), "");
  EXPECT_EQ(ParseCA("x", made->second).error(), ErrCertPEM);
}

TEST(LanCA, WithoutHostNameOnlyAddressesAndLeafEndsWithTheAuthority) {
  // The authority lasts 3650 days, so 3650 - 3630 leaves 20, fewer than the 90 a leaf would get.
  const Time made_at = Clock::now() - 3630 * 24h;  // 20 days before its end
  auto made = NewCA(made_at, "");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->first.Domain(), "");
  const Time now = Clock::now();
  auto leaf = made->first.Leaf("10.1.2.3", "", now);
  ASSERT_TRUE(IsOk(leaf));
  // Compared in whole seconds, the precision certificate times have.
  EXPECT_EQ(Clock::to_time_t(leaf->end), Clock::to_time_t(made->first.NotAfter()));
  EXPECT_LT(leaf->end, now + 21 * 24h);
  // With no host name of its own, the authority refuses any name, even for an address it accepts.
  EXPECT_FALSE(made->first.Leaf("10.1.2.3", "twin.lab.example", now));
  testing::TempDir dir("qv-lanca");
  auto [rc, out] = Verify(dir, made->first.PEM(), leaf->cert_pem);
  EXPECT_EQ(rc, 0) << out;
}

TEST(LanCA, ValidDomain) {
  for (const char* ok : {"twin.lab.example", "a.b", "x-1.lab"}) EXPECT_TRUE(ValidDomain(ok)) << ok;
  std::string long_name(250, 'a');
  // 250 + 4 gives 254 characters, one over the limit of 253; the first label is also longer than
  // 63.
  long_name += ".abc";
  // In order: no dot, an IP address, a capital letter, an empty label, a leading hyphen, an
  // underscore, too long, a trailing hyphen.
  for (const std::string& bad :
       {std::string("localhost"), std::string("10.0.0.5"), std::string("Twin.lab"), std::string("a..b"),
        std::string("-a.lab"), std::string("a_b.lab"), long_name, std::string("a.lab-")})
    EXPECT_FALSE(ValidDomain(bad)) << bad;
}

TEST(LanCA, CheckOwn) {
  auto pair = testing::MakeSelfSigned("twin.lab.example", "DNS:twin.lab.example, DNS:*.lab.example");
  auto other = testing::MakeSelfSigned("other.example", "DNS:other.example");
  const Time now = Clock::now();
  OwnCheck good = CheckOwn(pair.cert_pem, pair.key_pem, "twin.lab.example", now);
  EXPECT_FALSE(good.err) << good.err.Message();
  EXPECT_GT(good.end, now);
  EXPECT_FALSE(CheckOwn(pair.cert_pem, pair.key_pem, "www.lab.example", now).err);  // the wildcard
  // Both halves parse, so this gets past the PEM check and fails on the key not matching.
  EXPECT_EQ(CheckOwn(pair.cert_pem, other.key_pem, "twin.lab.example", now).err, ErrKeyMismatch);
  EXPECT_EQ(CheckOwn("nope", pair.key_pem, "twin.lab.example", now).err, ErrCertPEM);
  // A time before the certificate starts gives the same error as one after its end, and the end is
  // still reported.
  OwnCheck early = CheckOwn(pair.cert_pem, pair.key_pem, "twin.lab.example", now - 24h);
  EXPECT_EQ(early.err, ErrCertExpired);
  EXPECT_EQ(early.end, good.end);
  // The certificate is fine here, but without a domain there is nothing it could cover.
  OwnCheck nodomain = CheckOwn(pair.cert_pem, pair.key_pem, "", now);
  EXPECT_EQ(nodomain.err, ErrCertDomain);
  EXPECT_EQ(CheckOwn(pair.cert_pem, pair.key_pem, "elsewhere.example", now).err, ErrCertDomain);
}

}  // namespace
}  // namespace qv::lan
