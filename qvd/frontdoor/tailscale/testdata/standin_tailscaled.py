#!/usr/bin/env python3
"""A stand-in tailscaled for the tests: the flags, the LocalAPI over its Unix
socket (status, prefs, start, login-interactive, the IPN bus, cert,
serve-config with its ETag, logout, query-feature), state kept in the state
folder across restarts, and a tailnet of its own.

The tailnet side is a control socket beside the state, <statedir>/control.sock,
one command per connection:
  approve                      the owner finishes the sign-in
  dial <port> <ip> <srcport>   a tailnet device connects to the node's port
  funnel <port> <ip> <srcport> a Funnel visitor does
  ping <port>                  whether a Funnel visitor would get through
The answer is "ok\\n" and then the connection's bytes, or "refused\\n".
A port with a raw serve rule goes to its target (with a PROXY v2 header when
the rule asks); any other port goes to 127.0.0.1:<port> of the namespace the
stand-in runs in, as userspace networking does. Funnel needs the rule and
AllowFunnel.
"""
import hashlib
import http.server
import ipaddress
import json
import os
import secrets
import socket
import socketserver
import struct
import subprocess
import sys
import threading

# The tailnet's own certificate authority, a PEM key and then its
# certificate, which a release of the tests writes in here: every node's
# certificate is then issued by it, as a tailnet's come from one authority.
# Empty: each node's certificate signs itself.
TAILNET_CA = ""

SUFFIX = "tail0test.ts.net"
NODE_IP = "100.101.102.103"
CAPS = {"https": None, "funnel": None, "https://tailscale.com/cap/funnel-ports?ports=443,8443,10000": None}
STATE_NUM = {"NoState": 0, "NeedsLogin": 2, "Stopped": 4, "Starting": 5, "Running": 6}

args = {}
for a in sys.argv[1:]:
    if a.startswith("--") and "=" in a:
        k, v = a[2:].split("=", 1)
        args[k] = v
    else:
        args[a.lstrip("-")] = True
if args.get("tun") != "userspace-networking" or "statedir" not in args or "socket" not in args:
    sys.stderr.write("standin: wants --tun=userspace-networking --statedir --socket\n")
    sys.exit(2)
STATEDIR = args["statedir"]
STATEFILE = os.path.join(STATEDIR, "tailscaled.state")
os.makedirs(STATEDIR, exist_ok=True)

lock = threading.Condition()
st = {"prefs": {"Hostname": "", "WantRunning": False, "LoggedOut": True}, "logged_in": False, "serve": None}
if os.path.exists(STATEFILE):
    with open(STATEFILE) as f:
        st.update(json.load(f))
auth_url = ""
bus = []  # one list of pending notifications per watcher


def save():
    tmp = STATEFILE + ".tmp"
    with open(tmp, "w") as f:
        json.dump(st, f)
    os.replace(tmp, STATEFILE)


def backend():
    if st["logged_in"] and st["prefs"].get("WantRunning"):
        return "Running"
    if st["logged_in"]:
        return "Stopped"
    # Once it has been started, a node without a key waits for a sign-in,
    # after a log-out too.
    return "NeedsLogin" if st["prefs"].get("Hostname") else "NoState"


def dnsname():
    return st["prefs"].get("Hostname", "") + "." + SUFFIX


def notify(n):
    for q in bus:
        q.append(n)
    lock.notify_all()


def status():
    running = backend() == "Running"
    s = {"Version": "standin", "TUN": False, "BackendState": backend(), "HaveNodeKey": st["logged_in"],
         "AuthURL": auth_url if not st["logged_in"] else "",
         "TailscaleIPs": [NODE_IP] if running else [],
         "Self": {"ID": "n1", "HostName": st["prefs"].get("Hostname", ""), "DNSName": dnsname() + "." if running else "",
                  "TailscaleIPs": [NODE_IP] if running else [], "Online": running,
                  "KeyExpiry": "2027-06-01T00:00:00Z"},
         "CurrentTailnet": {"Name": "owner@example.com", "MagicDNSSuffix": SUFFIX, "MagicDNSEnabled": True},
         "CertDomains": [dnsname()] if running else []}
    if running:
        s["Self"]["CapMap"] = CAPS
    return s


def serve_body():
    return json.dumps(st["serve"]).encode()


def etag():
    return hashlib.sha256(serve_body()).hexdigest()


def cert_pair(domain):
    d = os.path.join(STATEDIR, "certs")
    os.makedirs(d, mode=0o700, exist_ok=True)
    crt, key = os.path.join(d, domain + ".crt"), os.path.join(d, domain + ".key")
    if not os.path.exists(crt):
        exts = ["-addext", "subjectAltName=DNS:" + domain]
        if TAILNET_CA:
            # A leaf of the authority's: extensions of its own, not the
            # authority ones a self-signed certificate gets.
            ca, cnf = os.path.join(d, "tailnet-ca.pem"), os.path.join(d, "leaf.cnf")
            with open(ca, "w") as f:
                f.write(TAILNET_CA)
            with open(cnf, "w") as f:
                f.write("[req]\ndistinguished_name = dn\n[dn]\n[leaf]\nbasicConstraints = critical,CA:FALSE\n"
                        "subjectAltName = DNS:%s\n" % domain)
            exts = ["-config", cnf, "-extensions", "leaf", "-CA", ca, "-CAkey", ca]
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", crt, "-days", "30", "-subj", "/CN=" + domain] + exts,
                       check=True, capture_output=True)
    with open(key) as k, open(crt) as c:
        return k.read() + c.read()


class API(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, code, body=b"", ctype="application/json", headers=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def route(self):
        host = self.headers.get("Host", "")
        if host not in ("", "local-tailscaled.sock") or self.headers.get("Referer") or self.headers.get("Origin"):
            return self.answer(403, "forbidden\n", "text/plain")
        if not self.path.startswith("/localapi/v0/"):
            return self.answer(404, "not found\n", "text/plain")
        name, _, query = self.path[len("/localapi/v0/"):].partition("?")
        return name, dict(p.split("=", 1) for p in query.split("&") if "=" in p)

    def do_GET(self):
        r = self.route()
        if not isinstance(r, tuple):
            return
        name, q = r
        if name == "status":
            with lock:
                return self.answer(200, json.dumps(status()))
        if name == "prefs":
            with lock:
                return self.answer(200, json.dumps(st["prefs"]))
        if name == "serve-config":
            with lock:
                return self.answer(200, serve_body(), headers={"Etag": etag()})
        if name.startswith("cert/"):
            domain = name[5:]
            with lock:
                ok = domain in status()["CertDomains"]
            if not ok:
                return self.answer(500, "invalid domain %r\n" % domain, "text/plain")
            return self.answer(200, cert_pair(domain), "text/plain")
        if name == "watch-ipn-bus":
            return self.watch(int(q.get("mask", "0")))
        self.answer(404, "no such endpoint\n", "text/plain")

    def watch(self, mask):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        mine = []
        with lock:
            if mask & 2:
                first = {"Version": "standin", "State": STATE_NUM.get(backend(), 0)}
                if auth_url and not st["logged_in"]:
                    first["BrowseToURL"] = auth_url
                mine.append(first)
            bus.append(mine)
        try:
            while True:
                with lock:
                    while not mine:
                        lock.wait(1.0)
                        if not mine:
                            mine.append(None)  # a keep-alive that is no message
                    items, mine[:] = list(mine), []
                for n in items:
                    line = b"\n" if n is None else (json.dumps(n) + "\n").encode()
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
                    self.wfile.flush()
        except OSError:
            pass
        finally:
            with lock:
                bus.remove(mine)

    def do_POST(self):
        global auth_url
        r = self.route()
        if not isinstance(r, tuple):
            return
        name, q = r
        body = self.body()
        with lock:
            if name == "start":
                opts = json.loads(body or b"{}")
                prefs = dict(opts.get("UpdatePrefs") or st["prefs"])
                key = opts.get("AuthKey", "")
                if key and not key.startswith("tskey-"):
                    return self.answer(500, "invalid key: unable to validate API key\n", "text/plain")
                st["prefs"] = prefs
                if key:
                    st["logged_in"] = True
                st["prefs"]["LoggedOut"] = not st["logged_in"]
                save()
                notify({"State": STATE_NUM.get(backend(), 0)})
                return self.answer(204)
            if name == "login-interactive":
                auth_url = "https://login.standin.test/a/" + secrets.token_hex(6)
                notify({"BrowseToURL": auth_url})
                return self.answer(204)
            if name == "logout":
                st["logged_in"] = False
                st["prefs"]["WantRunning"] = False
                st["prefs"]["LoggedOut"] = True
                st["serve"] = None
                auth_url = ""
                save()
                notify({"State": STATE_NUM.get(backend(), 0)})
                return self.answer(204)
            if name == "serve-config":
                if backend() != "Running":
                    return self.answer(500, json.dumps({"error": "no netmap yet"}))
                want = self.headers.get("If-Match")
                if want is not None and want != etag():
                    return self.answer(412, json.dumps({"error": "etag mismatch"}))
                st["serve"] = json.loads(body or b"null")
                save()
                return self.answer(200, "{}")
            if name == "query-feature":
                f = q.get("feature", "")
                done = backend() == "Running" and (("https" if f == "serve" else f) in CAPS)
                return self.answer(200, json.dumps({"Complete": done, "URL": "" if done else
                                                    "https://login.standin.test/f/" + f}))
        self.answer(404, "no such endpoint\n", "text/plain")

    def do_PATCH(self):
        r = self.route()
        if not isinstance(r, tuple):
            return
        name, _ = r
        body = json.loads(self.body() or b"{}")
        if name != "prefs":
            return self.answer(404, "no such endpoint\n", "text/plain")
        with lock:
            for k, v in body.items():
                if not k.endswith("Set") and body.get(k + "Set"):
                    st["prefs"][k] = v
            save()
            return self.answer(200, json.dumps(st["prefs"]))


def proxy_v2(src, sport, dst, dport):
    sig = b"\r\n\r\n\x00\r\nQUIT\n"
    a = ipaddress.ip_address(src)
    if a.version == 4:
        addrs = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!HH", sport, dport)
        fam = 0x11
    else:
        addrs = (socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, "::ffff:" + dst) +
                 struct.pack("!HH", sport, dport))
        fam = 0x21
    return sig + bytes([0x21, fam]) + struct.pack("!H", len(addrs)) + addrs


def pump(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    try:
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class Control(socketserver.StreamRequestHandler):
    def handle(self):
        words = self.rfile.readline().decode().split()
        if words == ["approve"]:
            with lock:
                st["logged_in"] = True
                st["prefs"]["LoggedOut"] = False
                save()
                notify({"LoginFinished": {}, "State": STATE_NUM.get(backend(), 0)})
            self.wfile.write(b"ok\n")
            return
        if len(words) == 2 and words[0] == "ping":
            with lock:
                sc = st["serve"] or {}
                rule = (sc.get("TCP") or {}).get(words[1])
                allowed = (sc.get("AllowFunnel") or {}).get("%s:%s" % (dnsname(), words[1]), False)
                up = backend() == "Running" and rule and allowed
            self.wfile.write(b"ok\n" if up else b"refused\n")
            return
        if len(words) != 4 or words[0] not in ("dial", "funnel"):
            self.wfile.write(b"refused\n")
            return
        kind, port, vip, vport = words[0], int(words[1]), words[2], int(words[3])
        with lock:
            running = backend() == "Running"
            sc = st["serve"] or {}
            rule = (sc.get("TCP") or {}).get(str(port))
            allowed = (sc.get("AllowFunnel") or {}).get("%s:%d" % (dnsname(), port), False)
        if not running or (kind == "funnel" and not (rule and allowed)):
            self.wfile.write(b"refused\n")
            return
        target, header = ("127.0.0.1", port), b""
        if rule and rule.get("TCPForward"):
            h, _, p = rule["TCPForward"].rpartition(":")
            target = (h, int(p))
            if rule.get("ProxyProtocol") == 2:
                header = proxy_v2(vip, vport, NODE_IP, target[1])
        try:
            back = socket.create_connection(target, timeout=10)
        except OSError:
            self.wfile.write(b"refused\n")
            return
        back.settimeout(None)
        self.wfile.write(b"ok\n")
        self.wfile.flush()
        if header:
            back.sendall(header)
        t = threading.Thread(target=pump, args=(back, self.connection), daemon=True)
        t.start()
        pump(self.connection, back)
        t.join()
        back.close()


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def unix_server(path, handler):
    if os.path.exists(path):
        os.unlink(path)
    s = UnixServer(path, handler)
    os.chmod(path, 0o666)
    return s


try:
    with open("/etc/resolv.conf") as f:
        RESOLV = f.read()
except OSError as e:
    RESOLV = "unreadable: %s" % e
with open(os.path.join(STATEDIR, "standin.json"), "w") as f:
    json.dump({"pid": os.getpid(), "env": sorted(os.environ.keys()), "argv": sys.argv[1:], "resolv": RESOLV}, f)
ctl = unix_server(os.path.join(STATEDIR, "control.sock"), Control)
threading.Thread(target=ctl.serve_forever, daemon=True).start()
api = unix_server(args["socket"], API)
api.serve_forever()
