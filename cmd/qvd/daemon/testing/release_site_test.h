// The release site the update tests talk to, and the releases they put on
// it: a Python HTTPS server on loopback, tarballs written entry by entry,
// and signatures by a key of the test's own.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/base64.h"
#include "core/update/update.h"
#include "testing/cert.h"
#include "testing/python_peer.h"
#include "testing/temp_dir.h"
#include "testing/test_signer.h"

namespace qv::daemon::release_site {

// A release site on loopback over HTTPS with a certificate of its own.
// Below /r/<n>/ an answer redirects n times first; /plain/ redirects to
// http; /nolen/ answers without a length; /slow/ sends its body a byte a
// second; /late/ waits 3 s before its headers.
inline constexpr const char* kSite = R"PY(
import http.server, ssl, sys, os, time
root, cert, key = sys.argv[1:4]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def log_message(self, *a):
        pass
    def body(self, rest):
        try:
            return open(os.path.join(root, rest), 'rb').read()
        except OSError:
            return None
    def do_GET(self):
        p = self.path
        if p.startswith('/r/'):
            _, _, n, rest = p.split('/', 3)
            n = int(n)
            self.send_response(302)
            self.send_header('Location', '/r/%d/%s' % (n - 1, rest) if n > 1 else '/' + rest)
            self.end_headers()
            return
        if p.startswith('/plain/'):
            self.send_response(302)
            self.send_header('Location', 'http://127.0.0.1:%d/%s' % (self.server.server_port, p[7:]))
            self.end_headers()
            return
        if p.startswith('/late/'):
            time.sleep(3)
            p = p[5:]
        for kind in ('/nolen/', '/slow/'):
            if p.startswith(kind):
                b = self.body(p[len(kind):])
                self.send_response(200)
                self.end_headers()
                if kind == '/nolen/':
                    self.wfile.write(b)
                else:
                    for i in range(len(b)):
                        self.wfile.write(b[i:i + 1]); self.wfile.flush(); time.sleep(1)
                return
        self.path = p
        return super().do_GET()
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
s.daemon_threads = True
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain(cert, key)
s.socket = c.wrap_socket(s.socket, server_side=True)
print(s.server_port, flush=True)
s.serve_forever()
)PY";

inline std::string Sha256Hex(const std::string& data) {
  unsigned char sum[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha256(), nullptr);
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", sum[i]);
    s += b;
  }
  return s;
}

// The release's signature file as the site serves it: the raw signature in
// base64.
class Signer : public qv::testing::TestSigner {
 public:
  std::string Sign(const std::string& msg) const { return base::Base64(TestSigner::Sign(msg), false, true); }
};

// One tar entry written by hand, so that names and sizes no archiver
// would write can be tried.
struct Entry {
  std::string name{};
  char type = '0';
  std::string data{};
  unsigned mode = 0644;
  std::string link = "";
  // The size the header claims, when it is not the data's.
  int64_t claimed = -1;
};

inline std::string Tar(const std::vector<Entry>& entries, bool end = true) {
  std::string out;
  for (const auto& e : entries) {
    std::string h(512, '\0');
    auto put = [&](size_t at, size_t width, const std::string& v) { h.replace(at, std::min(v.size(), width), v.substr(0, width)); };
    auto octal = [&](size_t at, size_t width, uint64_t v) {
      char b[32];
      std::snprintf(b, sizeof b, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
      put(at, width, b);
    };
    put(0, 100, e.name);
    octal(100, 8, e.mode);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, static_cast<uint64_t>(e.claimed >= 0 ? e.claimed : static_cast<int64_t>(e.data.size())));
    octal(136, 12, 0);
    h[156] = e.type;
    put(157, 100, e.link);
    put(257, 6, "ustar");
    put(263, 2, "00");
    h.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char b[8];
    std::snprintf(b, sizeof b, "%06o", sum);
    h.replace(148, 7, std::string(b) + '\0');
    out += h + e.data + std::string((512 - e.data.size() % 512) % 512, '\0');
  }
  if (end) out += std::string(1024, '\0');
  return out;
}

inline std::string Gzip(const std::string& raw) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  std::string out(raw.size() + (1 << 20), '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_write_data(a, raw.data(), raw.size());
  archive_write_close(a);
  archive_entry_free(e);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// The site served from dir/www with a certificate for 127.0.0.1, whose
// file is dir/tls.crt. Port 0 when it didn't start.
class LoopbackSite {
 public:
  explicit LoopbackSite(const qv::testing::TempDir& dir) : dir_(dir) {
    auto cert = qv::testing::MakeSelfSigned("127.0.0.1", "IP:127.0.0.1");
    dir.Write("tls.crt", cert.cert_pem);
    dir.Write("tls.key", cert.key_pem, 0600);
    dir.Write("site.py", kSite);
    dir.Write("www/.keep", "");
    peer_.Start({dir / "site.py", dir / "www", dir / "tls.crt", dir / "tls.key"});
  }
  int Port() const { return peer_.Port(); }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(Port()); }
  std::string CA() const { return dir_ / "tls.crt"; }

  // Puts a release below path (which begins with "/"): its tarball, the
  // signature by `by` and release.json, which lists listed_sha when given
  // and is padded with blanks to pad bytes. The tarball's checksum.
  std::string Publish(const std::string& path, const std::string& version, const std::string& tarball,
                      const Signer& by, const std::string& listed_sha = "", size_t pad = 0) const {
    const std::string name = update::TarballName(version);
    const std::string sha = Sha256Hex(tarball);
    dir_.Write("www" + path + "/download/" + name, tarball);
    dir_.Write("www" + path + "/download/" + name + ".sig", by.Sign(update::Message(name, version, sha)) + "\n");
    std::string listed = R"({"version":")" + version + R"(","linux_amd64":{"name":")" + name + R"(","sha256":")" +
                         (listed_sha.empty() ? sha : listed_sha) + R"("}})";
    if (listed.size() < pad) listed.append(pad - listed.size(), ' ');
    dir_.Write("www" + path + "/download/release.json", listed);
    return sha;
  }

 private:
  const qv::testing::TempDir& dir_;
  qv::testing::PythonPeer peer_;
};

}  // namespace qv::daemon::release_site
