// The probe's own DNS client. It never reads this computer's resolver
// files: a name that is only known inside the tailnet, or a resolver that
// hands out tailnet addresses, must not make an address look public.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <variant>

#include "qvd/frontdoor/tailscale/probe.h"

namespace qv::tailscale {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kTypeA = 1, kTypeAAAA = 28, kClassIN = 1;

// A failure to reach the server at all: the next server is asked.
struct Unreachable {
  // Ends up in the lookup's error text if no later server answers.
  std::string why;
};

using Answer = DNSAnswer;

// Builds a message with one question and no compression. The name is checked while it is written,
// so a bad one fails before any socket is opened.
base::Result<std::string> Query(uint16_t id, const std::string& host, uint16_t type) {
  std::string q;
  // DNS numbers go high byte first: type 28 becomes 00 1c.
  auto u16 = [&](uint16_t v) {
    q.push_back(char(v >> 8));
    q.push_back(char(v & 0xff));
  };
  u16(id);
  u16(0x0100);  // recursion desired
  u16(1);
  u16(0);
  u16(0);
  u16(0);
  std::string name = host;
  // Drops a single closing dot, so "a.b." and "a.b" ask the same. "a.." still ends in an empty
  // label and is refused below.
  if (!name.empty() && name.back() == '.') name.pop_back();
  // 253 characters plus the first length byte and the closing zero make 255 bytes, the longest
  // name DNS allows.
  if (name.empty() || name.size() > 253) return base::New("lookup " + host + ": bad name");
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // An empty label would write the zero that ends a name too early, and a length above 63 would
    // set the top bits that mark a pointer.
    if (label.empty() || label.size() > 63) return base::New("lookup " + host + ": bad name");
    // "ts.net" is written as 2 t s 3 n e t, then the zero after the loop.
    q.push_back(char(label.size()));
    q += label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  q.push_back('\0');
  u16(type);
  u16(kClassIN);
  return q;
}

// Steps over a possibly compressed name; false when it runs off the end.
bool SkipName(const std::string& m, size_t& at) {
  // The longest legal name has 127 one-letter labels and a closing zero, which takes exactly 128
  // passes.
  for (int hops = 0; hops < 128; hops++) {
    if (at >= m.size()) return false;
    const uint8_t len = uint8_t(m[at]);
    if (len == 0) {
      at++;
      return true;
    }
    // A pointer is two bytes and ends the name. Its target is not followed, since only the
    // position after the name matters, so pointers cannot form a loop here.
    if ((len & 0xc0) == 0xc0) {
      if (at + 2 > m.size()) return false;
      at += 2;
      return true;
    }
    if (len & 0xc0) return false;
    // May step past the end; the size check at the top of the next pass catches that.
    at += 1 + len;
  }
  return false;
}

// The caller must have checked that at + 1 is inside m. The casts keep bytes from 0x80 up from
// turning negative where char is signed.
uint16_t U16(const std::string& m, size_t at) { return uint16_t(uint8_t(m[at]) << 8 | uint8_t(m[at + 1])); }

}  // namespace

// Has three outcomes: nullopt for a message that does not answer this query, an error for a
// malformed answer, and otherwise the answer with its rcode left for the caller to judge.
std::optional<base::Result<DNSAnswer>> ReadDNSAnswer(const std::string& m, uint16_t id, uint16_t type) {
  // The size check comes first because everything read from the header relies on those 12 bytes.
  // Bit 0x80 marks a response.
  if (m.size() < 12 || U16(m, 0) != id || !(uint8_t(m[2]) & 0x80)) return std::nullopt;
  Answer a;
  a.truncated = uint8_t(m[2]) & 0x02;
  a.rcode = uint8_t(m[3]) & 0x0f;
  const int qd = U16(m, 4), an = U16(m, 6);
  size_t at = 12;
  auto bad = [] { return base::Result<Answer>(base::New("malformed DNS answer")); };
  for (int i = 0; i < qd; i++) {
    // Four bytes of type and class follow the name. Running out of bytes is expected when the
    // server marked the answer as truncated, so what was read so far is returned and the caller
    // can ask again over TCP.
    if (!SkipName(m, at) || at + 4 > m.size()) return a.truncated ? base::Result<Answer>(a) : bad();
    at += 4;
  }
  for (int i = 0; i < an; i++) {
    // Ten fixed bytes follow the name: type, class, four of TTL, and the data length at offset 8.
    if (!SkipName(m, at) || at + 10 > m.size()) return a.truncated ? base::Result<Answer>(a) : bad();
    const uint16_t t = U16(m, at), cls = U16(m, at + 2), len = U16(m, at + 8);
    at += 10;
    if (at + len > m.size()) return a.truncated ? base::Result<Answer>(a) : bad();
    // Cleared for each record, so a skipped one, such as an alias, does not add the previous
    // address again.
    char buf[INET6_ADDRSTRLEN] = {};
    // The length must match the family because inet_ntop reads 4 or 16 bytes whatever the record
    // claims.
    if (cls == kClassIN && t == type && type == kTypeA && len == 4)
      ::inet_ntop(AF_INET, m.data() + at, buf, sizeof buf);
    else if (cls == kClassIN && t == type && type == kTypeAAAA && len == 16)
      ::inet_ntop(AF_INET6, m.data() + at, buf, sizeof buf);
    if (buf[0]) a.ips.push_back(buf);
    at += len;
  }
  return base::Result<Answer>(a);
}

namespace {

// Takes numeric addresses only, so reaching a DNS server never needs a lookup itself. Gives
// nullopt for anything else.
std::optional<sockaddr_storage> Sockaddr(const std::string& server, socklen_t& len) {
  size_t c = server.rfind(':');
  if (c == std::string::npos) return std::nullopt;
  std::string host = server.substr(0, c);
  const int port = std::atoi(server.c_str() + c + 1);
  // "[::1]:53" splits at its last colon into "[::1]" and 53, and the brackets come off here.
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  sockaddr_storage ss{};
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(uint16_t(port));
    len = sizeof *s4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(uint16_t(port));
    len = sizeof *s6;
  } else {
    return std::nullopt;
  }
  return ss;
}

// Waits for fd to be ready for events until end or the context ends; the
// poll is sliced so a cancelled probe does not sit out the whole wait.
bool WaitReady(const base::Context& ctx, int fd, short events, Clock::time_point end) {
  for (;;) {
    if (ctx.Done()) return false;
    // Rounded up, so a remainder below one millisecond still gets a poll instead of counting as
    // timed out.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, int(std::min<long long>(left, 50)));
    // Error events count as ready too; the caller's next socket call reports the cause.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Closes the socket on whichever return is taken. It must not be copied, or the same descriptor
// would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

using Exchange = std::variant<Unreachable, base::Result<Answer>>;

// Unreachable lets the caller try the next server; a Result, even one holding an error, is this
// server's last word.
Exchange OverUDP(const base::Context& ctx, const sockaddr_storage& ss, socklen_t len, const std::string& q,
                 uint16_t id, uint16_t type, Clock::time_point end) {
  Fd s{::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return Unreachable{std::strerror(errno)};
  // Connecting a UDP socket makes the kernel drop datagrams from other addresses and report a
  // refused port as an error, so a dead server need not cost the full wait.
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return Unreachable{std::strerror(errno)};
  if (::send(s.fd, q.data(), q.size(), MSG_NOSIGNAL) < 0) return Unreachable{std::strerror(errno)};
  char buf[4096];
  for (;;) {
    if (!WaitReady(ctx, s.fd, POLLIN, end)) return Unreachable{ctx.Done() ? ctx.Error().Message() : "i/o timeout"};
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Unreachable{std::strerror(errno)};
    }
    // A datagram that does not answer this query is dropped, and the wait goes on towards the same
    // end time.
    if (auto a = ReadDNSAnswer(std::string(buf, size_t(n)), id, type)) return *a;
  }
}

Exchange OverTCP(const base::Context& ctx, const sockaddr_storage& ss, socklen_t len, const std::string& q,
                 uint16_t id, uint16_t type, Clock::time_point end) {
  Fd s{::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return Unreachable{std::strerror(errno)};
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS)
    return Unreachable{std::strerror(errno)};
  int err = 0;
  socklen_t el = sizeof err;
  // A non-blocking connect becomes writable on success and on failure alike; SO_ERROR below tells
  // which it was.
  if (!WaitReady(ctx, s.fd, POLLOUT, end)) return Unreachable{"i/o timeout"};
  if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0)
    return Unreachable{std::strerror(err ? err : errno)};
  std::string framed;
  // Over TCP each message is preceded by its length in two bytes.
  framed.push_back(char(q.size() >> 8));
  framed.push_back(char(q.size() & 0xff));
  framed += q;
  for (size_t off = 0; off < framed.size();) {
    if (!WaitReady(ctx, s.fd, POLLOUT, end)) return Unreachable{"i/o timeout"};
    ssize_t n = ::send(s.fd, framed.data() + off, framed.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Unreachable{std::strerror(errno)};
    // A send may take only part of the message; the loop carries on from off.
    if (n > 0) off += size_t(n);
  }
  std::string in;
  for (;;) {
    // Done once the length and that many bytes are in: a 300-byte answer needs 302.
    if (in.size() >= 2 && in.size() >= 2 + size_t(U16(in, 0))) break;
    if (!WaitReady(ctx, s.fd, POLLIN, end)) return Unreachable{"i/o timeout"};
    char buf[4096];
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n == 0) return Unreachable{"connection closed before the answer"};
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Unreachable{std::strerror(errno)};
    }
    in.append(buf, size_t(n));
  }
  auto a = ReadDNSAnswer(in.substr(2, U16(in, 0)), id, type);
  // Over TCP no further message is waited for, so a mismatch is final here, unlike over UDP.
  if (!a) return base::Result<Answer>(base::New("DNS answer for another query"));
  return *a;
}

// Asks for IPv4 and then IPv6 addresses and joins the results. One family failing does not discard
// addresses found for the other.
class Public final : public IPResolver {
 public:
  Public(std::vector<std::string> servers, std::chrono::milliseconds timeout)
      : servers_(std::move(servers)), timeout_(timeout) {}

  base::Result<std::vector<std::string>> LookupNetIP(const base::Context& ctx, const std::string& host) override {
    in6_addr a6{};
    in_addr a4{};
    // An address literal is returned as it is, with no question sent.
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1)
      return std::vector<std::string>{host};
    std::vector<std::string> out;
    base::Err last, last_nx;
    bool found = false, nx = false;
    for (uint16_t type : {kTypeA, kTypeAAAA}) {
      auto got = Ask(ctx, host, type);
      if (!got) {
        if (IsNotFound(got.error())) {
          nx = true;
          last_nx = got.error();
        }
        last = got.error();
        continue;
      }
      found = true;
      out.insert(out.end(), got->begin(), got->end());
    }
    if (!out.empty()) return out;
    // "No such name" outranks another failure: if A gets that answer and AAAA times out, the
    // result is not found.
    if (nx) return last_nx;
    // The name exists but has no address: to a visitor that is the same as
    // no such name.
    if (found && !last) return NotFoundErr(host, servers_.empty() ? "" : servers_.front());
    // Also reached when one family was empty and the other failed, since the failed one might have
    // had an address.
    return last;
  }

 private:
  static base::Err NotFoundErr(const std::string& host, const std::string& server) {
    auto e = std::make_shared<NotFoundError>();
    e->name = host;
    e->server = server;
    return base::Err(e);
  }

  // One question, to the first server that can be reached.
  base::Result<std::vector<std::string>> Ask(const base::Context& ctx, const std::string& host, uint16_t type) {
    // One generator per thread, so concurrent lookups need no lock. The id drawn here serves every
    // server tried for this question.
    static thread_local std::mt19937 rng{std::random_device{}()};
    const uint16_t id = uint16_t(rng());
    QV_ASSIGN(std::string q, Query(id, host, type));
    std::string why = "no DNS server to ask";
    for (const std::string& server : servers_) {
      socklen_t len = 0;
      auto ss = Sockaddr(server, len);
      if (!ss) {
        why = "bad DNS server address " + server;
        continue;
      }
      // Each server gets a fresh timeout, shared by UDP and a TCP retry. Two silent servers at
      // 300ms cost 600ms per question and 1.2s for both families.
      const auto end = Clock::now() + timeout_;
      Exchange ex = OverUDP(ctx, *ss, len, q, id, type, end);
      // An answer cut short is asked for again in full over TCP.
      if (auto* r = std::get_if<base::Result<Answer>>(&ex); r && *r && (*r)->truncated)
        ex = OverTCP(ctx, *ss, len, q, id, type, end);
      if (auto* u = std::get_if<Unreachable>(&ex)) {
        // Overwritten by each failing server, so the error returned at the end names the last one
        // tried.
        why = "lookup " + host + " on " + server + ": " + u->why;
        if (ctx.Done()) break;
        continue;
      }
      auto& r = std::get<base::Result<Answer>>(ex);
      if (!r) return base::New("lookup " + host + " on " + server + ": " + r.error().Message());
      // This rcode means the name does not exist. The server is believed and no other is asked.
      if (r->rcode == 3) return NotFoundErr(host, server);
      // Other failure codes end the question too: a server that answers at all counts as reached.
      if (r->rcode != 0)
        return base::New("lookup " + host + " on " + server + ": DNS rcode " + std::to_string(r->rcode));
      // May be empty: the name exists but has no address of this type.
      return r->ips;
    }
    return base::New(why);
  }

  std::vector<std::string> servers_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

const std::vector<std::string>& PublicDNSServers() {
  static const std::vector<std::string> s = {"1.1.1.1:53", "9.9.9.9:53"};
  return s;
}

// Servers are tried in the order given; the timeout applies to each server and each question, not
// to the whole lookup.
std::shared_ptr<IPResolver> PublicResolver(std::vector<std::string> servers, std::chrono::milliseconds timeout) {
  return std::make_shared<Public>(std::move(servers), timeout);
}

std::vector<std::shared_ptr<IPResolver>> DefaultResolvers() {
  return {SystemResolver(), PublicResolver(), DoHResolver(DoHEndpoints(), HTTPSDoHGet())};
}

}  // namespace qv::tailscale
