/*
 * Chooses addresses for a test's network link that nothing on this host uses. WithHostLink takes a
 * lock file, collects the addresses in use with Taken, and searches two ranges from random
 * starting points. It then calls make with the lock still held, so that the next process to get
 * the lock finds the new link among the host's interfaces.
 */
#include "testing/host_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "base/random.h"

namespace qv::testing {
namespace {

// Where this machine's (or a CI runner's) outside traffic goes: a name that
// resolves into 203.0.113.0/24 is an egress proxy there, never ours to take.
constexpr const char* kReachedNames[] = {"registry.npmjs.org", "deb.debian.org", "pypi.org", "files.pythonhosted.org",
                                         "proxy.golang.org", "github.com"};

std::set<std::string> Taken() {
  std::set<std::string> out;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) == 0) {
    for (ifaddrs* a = all; a; a = a->ifa_next) {
      // An interface can be listed without an address, which leaves ifa_addr null.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      out.insert(text);
    }
    ::freeifaddrs(all);
  }
  for (const char* name : kReachedNames) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // A name that does not resolve adds nothing, so a host without DNS still gets its addresses.
    if (::getaddrinfo(name, nullptr, &hints, &res) != 0) continue;
    for (addrinfo* r = res; r; r = r->ai_next) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr, text, sizeof text);
      out.insert(text);
    }
    ::freeaddrinfo(res);
  }
  return out;
}

// Joins two random bytes into 0 to 65535 and takes the remainder: bytes 1 and 44 make 300, which
// for n = 250 gives 50. The casts keep bytes above 127 from counting as negative.
int RandomBelow(int n) {
  const std::string b = base::RandomBytes(2);
  return ((static_cast<unsigned char>(b[0]) << 8) | static_cast<unsigned char>(b[1])) % n;
}

}  // namespace

bool WithHostLink(const std::string& prefix, const std::function<bool(const HostLink&)>& make) {
  // A fixed path: the lock is the machine's, whatever TMPDIR each test has.
  const int fd = ::open("/run/lock/qvt-host-links.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    ADD_FAILURE() << "the host links' lock /run/lock/qvt-host-links.lock: " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  const std::set<std::string> taken = Taken();
  HostLink link;
  // Sixty-four /30s from a random start: the first whose four addresses
  // are all free.
  const int first = RandomBelow(64);
  for (int i = 0; i < 64 && link.net.empty(); ++i) {
    // Steps of four, wrapping round: first = 62 and i = 3 give 65 % 64 = 1, so n is 4 and
    // "10.199." becomes "10.199.4.".
    const int n = (first + i) % 64 * 4;
    const std::string net = prefix + std::to_string(n) + ".";
    bool free = true;
    for (int k = 0; k < 4; ++k) free = free && !taken.contains(net + std::to_string(k));
    if (free) link.net = net;
  }
  const int start = RandomBelow(250);
  for (int i = 0; i < 250 && link.outside.empty(); ++i) {
    // Last numbers run from 2 to 251; start = 249 goes on to 2 at i = 1.
    const std::string a = "203.0.113." + std::to_string((start + i) % 250 + 2);
    if (!taken.contains(a)) link.outside = a;
  }
  bool ok = false;
  if (link.net.empty() || link.outside.empty()) {
    ADD_FAILURE() << "no free /30 under " << prefix << "0.0/16 or address in 203.0.113.0/24 on this host";
  } else {
    link.tag = base::RandomHex(2);
    ok = make(link);
  }
  ::close(fd);
  // Closing fd has released the lock by now, whether make succeeded or not.
  return ok;
}

}  // namespace qv::testing
