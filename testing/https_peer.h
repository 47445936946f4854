// A test's Python peer (python_peer.h) on a loopback port over HTTPS, with a
// certificate for 127.0.0.1 made for the test, and its test controls
// under /_peer/. Port() is 0 when it could not start.
#pragma once

#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "testing/cert.h"
#include "testing/python_peer.h"

namespace qv::testing {

class HTTPSPeer {
 public:
  // Runs python3 <script> <ca> <key> <args...>; the certificate and its key
  // go into dir as <name>-ca.pem and <name>-key.pem.
  HTTPSPeer(const std::string& script, const std::string& dir, const std::string& name,
            const std::vector<std::string>& args = {}) {
    TestCert c = MakeSelfSigned("127.0.0.1", "IP:127.0.0.1");
    ca_ = dir + "/" + name + "-ca.pem";
    const std::string key = dir + "/" + name + "-key.pem";
    if (!base::WriteFileAtomic(ca_, c.cert_pem, 0644) || !base::WriteFileAtomic(key, c.key_pem, 0600)) return;
    std::vector<std::string> argv = {script, ca_, key};
    argv.insert(argv.end(), args.begin(), args.end());
    peer_.Start(std::move(argv));
  }
  HTTPSPeer(const HTTPSPeer&) = delete;
  HTTPSPeer& operator=(const HTTPSPeer&) = delete;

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
