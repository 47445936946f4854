// The Cloudflare API of cloudflare_peer.py on a loopback port over HTTPS
// with a certificate made for the test. Port() is 0 when it could not
// start.
#pragma once

#include <string>

#include "base/files.h"
#include "base/process.h"
#include "testing/cert.h"
#include "testing/python_peer.h"

namespace qv::testing {

class CloudflarePeer {
 public:
  // dir: a folder of the test's for the certificate.
  CloudflarePeer(const std::string& script, const std::string& dir) {
    TestCert c = MakeSelfSigned("127.0.0.1", "IP:127.0.0.1");
    ca_ = dir + "/cf-ca.pem";
    const std::string key = dir + "/cf-key.pem";
    if (!base::WriteFileAtomic(ca_, c.cert_pem, 0644) || !base::WriteFileAtomic(key, c.key_pem, 0600)) return;
    peer_.Start({script, ca_, key});
  }
  CloudflarePeer(const CloudflarePeer&) = delete;
  CloudflarePeer& operator=(const CloudflarePeer&) = delete;

  int Port() const { return peer_.Port(); }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(Port()); }
  const std::string& CA() const { return ca_; }

  // One call of the peer's test controls (under /_peer/); the answer's
  // body, or empty when the call failed.
  std::string Control(const std::string& method, const std::string& path, const std::string& body = "") const {
    base::Command c;
    c.argv = {"curl", "-sS", "--max-time", "10", "--cacert", ca_, "-X", method};
    if (!body.empty()) {
      c.argv.insert(c.argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
      c.in = base::Input::Data(body);
    }
    c.argv.push_back(Base() + "/_peer/" + path);
    c.env = {"PATH=/usr/bin:/bin"};
    c.out = base::Output::Capture(16 << 20);
    c.err = base::Output::Capture(1 << 16);
    auto r = c.Run(base::Context::Background());
    if (!r || r->exit.code != 0) return "";
    return r->out;
  }

 private:
  PythonPeer peer_;
  std::string ca_;
};

}  // namespace qv::testing
