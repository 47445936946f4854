/*
 * Asks name servers for TXT and address records through the C library's resolver and returns them
 * as strings. A look-up goes through Ask, which sends one question and returns the raw message,
 * then through TXTOfAnswer or AddressesOfAnswer, which pick the records with Records and check
 * their lengths. A name without records is an empty list there, not an error. NSResolver puts its
 * questions to a fixed set of servers, one per call in turn, and does treat an empty list as an
 * error.
 */
#include "base/dns/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace qv::dns {

namespace {

using namespace std::chrono_literals;

// The whole time a look-up may take: the limit, or less when the context
// ends sooner; at least a second, the resolver's own unit.
int Seconds(const base::Context& ctx, std::chrono::milliseconds limit) {
  auto left = limit;
  if (auto d = ctx.Deadline()) {
    auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Clock::now());
    left = std::min(left, until);
  }
  // Rounds up, so 1500 ms is 2 seconds; a deadline already past makes left negative and still
  // gives 1.
  return int(std::max<int64_t>(1, (left.count() + 999) / 1000));
}

// One question of type to the configured (or the given) servers: the raw
// answer, or nullopt for a name without such records.
base::Result<std::optional<std::vector<unsigned char>>> Ask(const base::Context& ctx, const std::string& name, int type,
                                                            const Options& o) {
  if (ctx.Done()) return ctx.Error();
  struct __res_state st;
  std::memset(&st, 0, sizeof st);
  if (res_ninit(&st) != 0) return base::New("dns: the resolver couldn't be set up");
  struct Close {
    res_state s;
    ~Close() { res_nclose(s); }
  } close{&st};
  // Given servers replace those res_ninit read from the system's configuration; those past MAXNS
  // are ignored, as nsaddr_list has no more slots.
  if (!o.servers.empty()) {
    const int n = int(std::min<size_t>(o.servers.size(), MAXNS));
    for (int i = 0; i < n; i++) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(o.servers[i].port);
      if (inet_pton(AF_INET, o.servers[i].ip.c_str(), &a.sin_addr) != 1)
        return base::New("dns: " + o.servers[i].ip + " isn't an IPv4 address");
      st.nsaddr_list[i] = a;
      // An IPv6 server read from the system's file would take this slot.
      if (st._u._ext.nsaddrs[i] != nullptr) {
        std::free(st._u._ext.nsaddrs[i]);
        st._u._ext.nsaddrs[i] = nullptr;
      }
    }
    st.nscount = n;
  }
  // One try per server, within the time left.
  st.retry = 1;
  // The time is shared out: 10 seconds over 3 servers makes 3 for each. It stays at least 1 when
  // there are more servers than seconds.
  st.retrans = std::max(1, Seconds(ctx, o.timeout) / std::max(1, st.nscount));
  // No search list: the name is asked as given.
  st.options &= ~(RES_DNSRCH | RES_DEFNAMES);
  // A DNS message is at most 65535 bytes, so an answer fits whole and the resize below only
  // shrinks the buffer.
  std::vector<unsigned char> buf(65536);
  const int got = res_nquery(&st, name.c_str(), ns_c_in, type, buf.data(), int(buf.size()));
  if (got < 0) {
    // An unknown name and a name without this type are both answers, given as an empty optional;
    // only the other cases are failures.
    switch (st.res_h_errno) {
      case HOST_NOT_FOUND:
      case NO_DATA:
        return std::optional<std::vector<unsigned char>>();
      case TRY_AGAIN:
        return base::New("dns: no answer for " + name + " from the name servers");
      default:
        return base::New("dns: the name servers refused the question for " + name);
    }
  }
  buf.resize(size_t(got));
  return std::optional<std::vector<unsigned char>>(std::move(buf));
}

// The answer records of type in msg.
base::Result<std::vector<ns_rr>> Records(const std::vector<unsigned char>& msg, int type, ns_msg& h) {
  // The records returned point into msg for their data, so msg must outlive them.
  if (ns_initparse(msg.data(), int(msg.size()), &h) != 0) return base::New("dns: an answer that can't be read");
  std::vector<ns_rr> out;
  const int n = ns_msg_count(h, ns_s_an);
  for (int i = 0; i < n; i++) {
    ns_rr rr;
    if (ns_parserr(&h, ns_s_an, i, &rr) != 0) return base::New("dns: an answer that can't be read");
    // An answer can hold other types too, such as the CNAME records that lead from an alias to its
    // addresses.
    if (ns_rr_type(rr) == type && ns_rr_class(rr) == ns_c_in) out.push_back(rr);
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> TXTOfAnswer(const std::vector<unsigned char>& msg) {
  std::vector<std::string> out;
  ns_msg h;
  QV_ASSIGN(auto rrs, Records(msg, ns_t_txt, h));
  for (const ns_rr& rr : rrs) {
    const unsigned char* p = ns_rr_rdata(rr);
    const unsigned char* end = p + ns_rr_rdlen(rr);
    // The strings of one record are joined with nothing between them, since one holds at most 255
    // bytes: 3 "abc" 2 "de" gives "abcde". Separate records stay separate entries.
    std::string text;
    // Character strings, each a length byte and that many bytes.
    while (p < end) {
      const size_t len = *p++;
      // Checked before the append, which would otherwise read past the record: a length of 5 with
      // 3 bytes left is refused.
      if (size_t(end - p) < len) return base::New("dns: a TXT record that can't be read");
      text.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
    out.push_back(std::move(text));
  }
  return out;
}

base::Result<std::vector<std::string>> AddressesOfAnswer(const std::vector<unsigned char>& msg, bool v6) {
  std::vector<std::string> out;
  const int type = v6 ? ns_t_aaaa : ns_t_a;
  ns_msg h;
  QV_ASSIGN(auto rrs, Records(msg, type, h));
  for (const ns_rr& rr : rrs) {
    char text[INET6_ADDRSTRLEN] = {0};
    const int family = v6 ? AF_INET6 : AF_INET;
    const size_t want = v6 ? 16 : 4;
    // inet_ntop reads 4 or 16 bytes by family alone, so the record's own length has to be checked
    // first.
    if (ns_rr_rdlen(rr) != want || inet_ntop(family, ns_rr_rdata(rr), text, sizeof text) == nullptr)
      return base::New("dns: an address record that can't be read");
    out.emplace_back(text);
  }
  return out;
}

base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx, const std::string& name, const Options& o) {
  QV_ASSIGN(auto msg, Ask(ctx, name, ns_t_txt, o));
  if (!msg) return std::vector<std::string>();
  return TXTOfAnswer(*msg);
}

base::Result<std::vector<std::string>> LookupIP(const base::Context& ctx, const std::string& host, const Options& o) {
  std::vector<std::string> out;
  // IPv4 addresses come first in the list. Each question gets the timeout afresh, so both together
  // can take twice o.timeout unless the context ends sooner.
  for (bool v6 : {false, true}) {
    QV_ASSIGN(auto msg, Ask(ctx, host, v6 ? ns_t_aaaa : ns_t_a, o));
    if (!msg) continue;
    QV_ASSIGN(auto addrs, AddressesOfAnswer(*msg, v6));
    out.insert(out.end(), addrs.begin(), addrs.end());
  }
  return out;
}

// Names are resolved here once, by the system's resolver and with no context to cut the wait
// short. A name that doesn't resolve is left out, and one with several addresses gives only its
// first.
std::shared_ptr<NSResolver> NSResolver::For(const std::vector<std::string>& name_servers) {
  std::vector<Server> servers;
  for (const std::string& n : name_servers) {
    in_addr a{};
    if (inet_pton(AF_INET, n.c_str(), &a) == 1) {
      servers.push_back({n});
      continue;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(n.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {0};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) servers.push_back({text});
    freeaddrinfo(res);
  }
  // An NSResolver made here has at least one server, which the modulo in its LookupIP relies on.
  if (servers.empty()) return nullptr;
  return std::make_shared<NSResolver>(std::move(servers));
}

base::Result<std::vector<std::string>> NSResolver::LookupIP(const base::Context& ctx, const std::string& host) {
  // Calls take the servers in turn: with three, the fourth call is back at the server of the
  // first. A call doesn't go on to another server when its own fails.
  const Server& s = servers_[next_.fetch_add(1) % servers_.size()];
  Options o;
  o.servers = {s};
  o.timeout = 10s;
  // Qualified, because the member of the same name hides the free function here.
  QV_ASSIGN(auto ips, dns::LookupIP(ctx, host, o));
  if (ips.empty()) return base::New("no address for " + host + " at its nameservers");
  return ips;
}

}  // namespace qv::dns
