// The e-mail service of resend_peer.py on a loopback port over HTTPS with a
// certificate made for the test, for one test. Port() is 0 when it could
// not start.
#pragma once

#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "testing/cert.h"
#include "testing/python_peer.h"

namespace qv::testing {

class ResendPeer {
 public:
  // dir: a folder of the test's for the certificate; keys: the keys the
  // service knows ("KEY" or "KEY:send" for one that may only send).
  ResendPeer(const std::string& script, const std::string& dir, const std::string& account,
             const std::vector<std::string>& keys) {
    TestCert c = MakeSelfSigned("127.0.0.1", "IP:127.0.0.1");
    ca_ = dir + "/resend-ca.pem";
    const std::string key = dir + "/resend-key.pem";
    if (!base::WriteFileAtomic(ca_, c.cert_pem, 0644) || !base::WriteFileAtomic(key, c.key_pem, 0600)) return;
    std::vector<std::string> args = {script, ca_, key, account};
    args.insert(args.end(), keys.begin(), keys.end());
    peer_.Start(std::move(args));
  }
  ResendPeer(const ResendPeer&) = delete;
  ResendPeer& operator=(const ResendPeer&) = delete;

  int Port() const { return peer_.Port(); }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(Port()); }
  // The roots that the peer's certificate chains to.
  const std::string& CA() const { return ca_; }

  // One call of the peer's test controls (under /_peer/), through curl;
  // the answer's body, or empty when the call failed.
  std::string Control(const std::string& method, const std::string& path, const std::string& body = "") const {
    base::Command c;
    c.argv = {"curl", "-sS", "--max-time", "10", "--cacert", ca_, "-X", method};
    // The body through standard input: an argument holds at most 128 KiB.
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
