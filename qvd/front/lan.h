// The LAN door as the front sees it: the configuration the daemon pushes
// (listeners it opened itself, the LAN certificate, path mounts) and the
// loop that serves one listener.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qvd/front/listener.h"
#include "qvd/frontdoor/frontdoor.h"
#include "qvd/proxy/paths.h"

namespace qv::front {

// One path mount of an app on the LAN.
using Mount = proxy::Mount;

struct LANApp {
  std::string project{};
  std::string hostname{};
  std::shared_ptr<Listener> listener{};  // never serialised
};

struct LAN {
  std::string cert{};  // PEM chain; empty: none
  std::string key{};   // PEM key
  std::vector<LANApp> apps{};
  std::map<std::string, std::vector<Mount>> mounts{};
};

// Accepts on l until it is closed, waiting 50 ms after any other accept
// failure, and delivers each connection from the accepting thread as a Conn
// for project with TLS "host", the certificate source and Via "lan".
void ServeLAN(Listener& l, const std::string& project, const std::string& hostname,
              const frontdoor::GetCertificateFunc& cert, const std::function<void(frontdoor::Conn)>& deliver);

// Whether chain and key are a PEM certificate chain and its matching key.
base::Status ParseCertificate(const std::string& chain, const std::string& key);

}  // namespace qv::front
