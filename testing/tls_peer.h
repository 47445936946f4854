// A provider's HTTPS host standing in on a loopback port: a TLS listener
// with a certificate made for one name, which answers each request with a
// fixed body (or as the test's answer function writes it) and keeps the
// request heads it read. For tests of what reaches an outside host through
// a tunnel, and of clients that read answers as they arrive.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing {

class TLSPeer {
 public:
  // name is the host name its certificate is for; body what it answers.
  TLSPeer(const std::string& name, std::string body);
  // Each answer is what answer sends, raw bytes of the HTTP answer, head
  // and all, in as many pieces as it likes; the connection closes after.
  using Send = std::function<void(std::string_view bytes)>;
  TLSPeer(const std::string& name, std::function<void(const Send& send)> answer);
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
