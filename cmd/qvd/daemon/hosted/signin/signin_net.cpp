/*
 * Keeps a table of open sign-in servers keyed by app. AuthListen binds both sockets before it
 * builds the two servers, and adds the pair to the table once both are serving. The servers call
 * back into this object to learn the caller's address and check logins, so they must be gone
 * before it is. Those callbacks don't take mu_, which lets a server finish its connections while
 * another thread holds the lock.
 */
#include "cmd/qvd/daemon/hosted/signin/signin_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/sockaddr.h"
#include "qvd/backend/secrets.h"
#include "qvd/signin/gatekeeper.h"
#include "qvd/signin/mail_relay.h"

namespace qv::daemon {

base::Result<base::Fd> BridgeListen(int index, int port) {
  if (index < 0 || index > 252) return base::New(fmt::format("no app network of index {}", index));
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return base::SysErr("socket", errno);
  const int one = 1;
  if (::setsockopt(fd.Get(), IPPROTO_IP, IP_FREEBIND, &one, sizeof one) != 0) {
    return base::SysErr("set IP_FREEBIND", errno);
  }
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  const std::string ip = fmt::format("10.92.{}.1", index);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return base::SysErr(fmt::format("listen tcp {}:{}", ip, port), errno);
  }
  if (::listen(fd.Get(), 64) != 0) return base::SysErr(fmt::format("listen tcp {}:{}", ip, port), errno);
  return fd;
}

// What one app holds while its listeners are open; site stays empty until SetSite is called.
struct SignInNet::Net {
  Addrs addrs;
  std::string site;
  std::unique_ptr<signin::MailRelay> relay;
  std::unique_ptr<signin::Gatekeeper> gate;
};

SignInNet::SignInNet(Uses u) : u_(std::move(u)) {}

SignInNet::~SignInNet() { CloseAuthNets(); }

namespace {

// Asks the socket itself instead of formatting index and port, because u_.listen may bind
// elsewhere and port 0 is settled at bind. Gives "" when the address can't be read.
std::string LocalAddr(const base::Fd& fd) {
  sockaddr_storage ss{};
  return base::SockAddr(fd.Get(), false, &ss) ? base::HostPortText(ss) : "";
}

// Equal lengths and every byte compared whatever the earlier ones gave; an
// empty expected value never matches.
bool SameKey(std::string_view got, std::string_view want) {
  // The length test must come first: CRYPTO_memcmp reads want.size() bytes from both sides.
  return !want.empty() && got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

base::Result<SignInNet::Addrs> SignInNet::AuthListen(const std::string& app, int index) {
  // Held through the binding, so two first calls for one app can't both try to open the ports. A
  // failure stores nothing, and a later call tries again from the start.
  std::lock_guard lk(mu_);
  if (auto it = nets_.find(app); it != nets_.end()) return it->second->addrs;
  auto listen = [&](int port) { return u_.listen ? u_.listen(app, index, port) : BridgeListen(index, port); };
  auto relay_fd = listen(2525);
  if (!relay_fd) return base::Wrap(relay_fd.error(), "the sign-in mail relay");
  auto gate_fd = listen(3129);
  if (!gate_fd) return base::Wrap(gate_fd.error(), "the sign-in gatekeeper");  // the relay's closes with it
  auto net = std::make_unique<Net>();
  net->addrs = {LocalAddr(*relay_fd), LocalAddr(*gate_fd)};
  const base::Context ctx = u_.ctx ? u_.ctx() : base::Context::Background();
  // Looked up at each call and not captured once, so the answer follows the instance tracked at
  // that moment.
  auto caller = [this](const std::string& a) { return u_.service_ip ? u_.service_ip(a, "auth") : ""; };
  auto login = [this](const std::string& a, std::string_view user, std::string_view pw) {
    return AuthLogin(a, user, pw);
  };
  signin::RelayDeps rd;
  rd.signin_ip = caller;
  rd.login_ok = login;
  rd.send = u_.send;
  net->relay = std::make_unique<signin::MailRelay>(app, std::move(rd), ctx);
  signin::GateDeps gd;
  gd.signin_ip = caller;
  gd.login_ok = login;
  gd.providers_on = u_.providers_on;
  gd.net = u_.gate_net;
  gd.dial = u_.gate_dial;
  net->gate = std::make_unique<signin::Gatekeeper>(app, std::move(gd), ctx);
  net->relay->Serve(std::move(*relay_fd));
  net->gate->Serve(std::move(*gate_fd));
  Addrs out = net->addrs;
  nets_[app] = std::move(net);
  return out;
}

void SignInNet::CloseAuthNet(const std::string& app) {
  std::unique_ptr<Net> net;
  {
    std::lock_guard lk(mu_);
    auto it = nets_.find(app);
    if (it == nets_.end()) return;
    net = std::move(it->second);
    nets_.erase(it);
  }
  // The relay first, then the gatekeeper; each waits for its connections,
  // which closing cuts.
  net->relay.reset();
  net->gate.reset();
}

void SignInNet::CloseAuthNets() {
  // The names are copied first because CloseAuthNet takes mu_ itself and erases from the map. An
  // app closed in between is simply not found.
  std::vector<std::string> apps;
  {
    std::lock_guard lk(mu_);
    for (const auto& [app, net] : nets_) apps.push_back(app);
  }
  for (const auto& app : apps) CloseAuthNet(app);
}

bool SignInNet::AuthLogin(const std::string& app, std::string_view user, std::string_view password) {
  keys::Store* store = u_.secrets ? u_.secrets() : nullptr;
  if (store == nullptr) return false;
  auto kept = backend::KeptSecret(*store, app, kRelayPasswordName, false, nullptr);
  if (!kept) return false;
  // The user name is the app id. Both comparisons run before they are joined, so a wrong user
  // doesn't skip the password's.
  const bool user_ok = SameKey(user, app);
  const bool password_ok = SameKey(password, *kept);
  return user_ok && password_ok;
}

void SignInNet::SetSite(const std::string& app, const std::string& site) {
  std::lock_guard lk(mu_);
  // Without listeners the site is dropped, so this has to follow AuthListen.
  if (auto it = nets_.find(app); it != nets_.end()) it->second->site = site;
}

std::map<std::string, std::string> SignInNet::Sites() {
  std::lock_guard lk(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [app, net] : nets_) out[app] = net->site;
  return out;
}

}  // namespace qv::daemon
