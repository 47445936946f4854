// What a paired machine sends: a signed call's Authorization and body
// digest, a hello while pairing (its signing key in its one spelling), and
// the error a peer answers with as the owner is shown it.
//
// A call signed with the sender's key verifies, once; with another key, or
// with any one byte of what it covers changed, it is refused (only a
// change of the header that reads back as the same header may pass). A
// hello that passes its checks writes out and reads back the same. Every
// text of a peer's error shown is printable.
//
// Input: a first byte choosing the reader, then
//   0: method, NUL, target, NUL, the body digest header, NUL, the address,
//      NUL, the declared length, NUL, which byte to change (decimal), NUL,
//      what to change it by (its first byte);
//   1: a hello's JSON (also read as a sign key's text);
//   2: the peer's status (decimal), NUL, its answer's body.
#include <charconv>

#include "base/json.h"
#include "base/json_value.h"
#include "cmd/qvd/daemon/updates/peer_answers.h"
#include "core/errors/errors.h"
#include "fuzz/ed25519.h"
#include "fuzz/fuzz.h"
#include "qvd/pairing/calls.h"
#include "qvd/pairing/pairing.h"

namespace {

namespace pg = qv::pairing;
using Clock = std::chrono::system_clock;

constexpr int64_t kNow = 1800000000;
constexpr std::string_view kNonce = "AAAAAAAAAAAAAAAAAAAAAA";

class Key : public pg::Signer {
 public:
  explicit Key(unsigned char seed) : k_(seed) {}
  std::string Sign(std::string_view m) const override { return k_.Sign(m); }
  const std::string& pub() const { return k_.pub; }

 private:
  qv::fuzz::Ed25519 k_;
};

const Key& Sender() {
  static const Key k(7);
  return k;
}
const Key& Other() {
  static const Key k(9);
  return k;
}

int64_t Number(std::string_view s) {
  int64_t v = -1;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

struct Call {
  std::string header, method, target, sum, address;
};

qv::base::Result<std::string> Verify(const Call& c, const std::string& key, const std::string& from) {
  pg::Verifier v("self", Clock::time_point(std::chrono::seconds(kNow - 3600)),
                 [] { return Clock::time_point(std::chrono::seconds(kNow)); });
  return v.Verify(c.header, c.method, c.target, c.sum, c.address,
                  [&](const std::string& h) -> std::optional<std::string> {
                    if (h == from) return key;
                    return std::nullopt;
                  });
}

void SignedCall(qv::fuzz::Fields& f) {
  Call c;
  c.method = f.Next();
  c.target = f.Next();
  std::string body_header(f.Next());
  c.address = f.Next();
  const int64_t length = Number(f.Next());
  const int64_t at = Number(f.Next());
  std::string_view by = f.Next();

  // The digest a call is verified against.
  for (bool stream_ok : {false, true}) {
    auto sum = pg::SignedSum(body_header, length, stream_ok);
    if (!sum) continue;
    if (sum->streamed) {
      if (!stream_ok || length < 0 || body_header != pg::kUnsignedPayload || sum->sum != pg::LengthSum(length))
        std::abort();
    } else if (sum->sum != body_header || sum->sum.size() != 64 ||
               sum->sum.find_first_not_of("0123456789abcdef") != std::string::npos) {
      std::abort();
    }
  }
  auto sum = pg::SignedSum(body_header, length, true);
  c.sum = sum ? sum->sum : pg::BodySum(body_header);

  const std::string from = pg::HostID(Sender().pub());
  c.header = pg::internal::AuthorizationWith(Sender(), from, "self", c.method, c.target, c.sum, c.address, kNow, kNonce);
  auto ok = Verify(c, Sender().pub(), from);
  if (!ok || *ok != from) std::abort();
  if (Verify(c, Other().pub(), from)) std::abort();  // another key

  // Once only.
  pg::Verifier once("self", Clock::time_point(std::chrono::seconds(kNow - 3600)),
                    [] { return Clock::time_point(std::chrono::seconds(kNow)); });
  auto key_of = [&](const std::string&) -> std::optional<std::string> { return Sender().pub(); };
  if (!once.Verify(c.header, c.method, c.target, c.sum, c.address, key_of)) std::abort();
  if (once.Verify(c.header, c.method, c.target, c.sum, c.address, key_of)) std::abort();

  // One byte changed.
  if (at < 0) return;
  Call m = c;
  std::string* parts[] = {&m.header, &m.method, &m.target, &m.sum, &m.address};
  size_t i = size_t(at);
  for (std::string* p : parts) {
    if (i < p->size()) {
      (*p)[i] = char((*p)[i] ^ (by.empty() || by[0] == 0 ? 1 : by[0]));
      if (!Verify(m, Sender().pub(), from)) return;
      // Only a header that says the same may still pass.
      auto was = pg::internal::Parse(c.header), now = pg::internal::Parse(m.header);
      if (p != &m.header || !now || now->from != was->from || now->s != was->s || now->nonce != was->nonce ||
          now->sig != was->sig)
        std::abort();
      return;
    }
    i -= p->size();
  }
}

void Hello(std::string_view text) {
  if (auto raw = pg::DecodeSignKey(text)) {
    if (raw->size() != 32 || pg::EncodeSignKey(*raw) != text) std::abort();
  }
  auto h = pg::UnmarshalHello(text);
  if (!h || !h->Check()) return;
  auto back = pg::UnmarshalHello(pg::MarshalHello(*h));
  if (!back || !(*back == *h)) std::abort();
  auto key = h->Key();
  if (!key || pg::HostID(*key) != h->host_id) std::abort();
  // The proofs' text: five lines, one per field.
  const std::string canon = h->Canonical();
  if (std::count(canon.begin(), canon.end(), '\n') != 5) std::abort();
}

bool PrintableText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

void AllPrintable(const nlohmann::ordered_json& j) {
  if (j.is_string()) {
    if (!PrintableText(j.get_ref<const std::string&>())) std::abort();
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!PrintableText(it.key())) std::abort();
      AllPrintable(it.value());
    }
  } else if (j.is_array()) {
    for (const auto& v : j) AllPrintable(v);
  }
}

void PeerAnswer(qv::fuzz::Fields& f) {
  const int status = int(qv::fuzz::Status(f.Next()));
  const std::string body(f.Rest());
  qv::errors::Error e = qv::daemon::PeerAnswer("peer", status, body);
  AllPrintable(qv::errors::ToJSON(e));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qv::fuzz::Fields f(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      SignedCall(f);
      break;
    case 1:
      Hello(f.Rest());
      break;
    default:
      PeerAnswer(f);
      break;
  }
  return 0;
}
