// A provider's HTTPS host standing in on a loopback port: a TLS listener
// with a certificate made for one name, which answers each request with a
// fixed body and keeps the request heads it read. For tests of what reaches
// an outside host through a tunnel.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qv::testing {

class TLSPeer {
 public:
  // name is the host name its certificate is for; body what it answers.
  TLSPeer(const std::string& name, std::string body);
  ~TLSPeer();
  TLSPeer(const TLSPeer&) = delete;
  TLSPeer& operator=(const TLSPeer&) = delete;

  int Port() const;
  // The certificate, which is also its own root.
  const std::string& CertPEM() const;
  // The request heads read so far.
  std::vector<std::string> Heads() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace qv::testing
