#!/usr/bin/env python3
"""The relay service's HTTPS interface on loopback, for tests: device-code
sign-in, device registration and rebinding, one project per app with a test
host name, own domains with their proof and checks, and sign-out. Every call
is a POST of JSON under /v1/; errors are answered as catalogued error records
({"id": ..., "sentence": ...}). Written for the tests; everything stays in
memory.

Usage: relay_api_peer.py CERT KEY [CLIENT_CA]; prints the port. TLS 1.3 only.
With CLIENT_CA a client certificate is asked for and, when it chains to
CLIENT_CA, its common name is kept with the request.

Test controls, under /_peer/ (any method):
  seed      {"test_domain": d, "edge_ips": [...], "device": {start answer
            fields}, "polls": [poll answers given before the session]}
  approve   {"user_code": c}: the user confirmed; the next poll of its device
            code answers a new session
  expire    {"device_code": c}: its polls answer QV-ACCOUNT-001
  route     {"name": n, "route_state": s}: what the next check of n answers
  forget    {"device_id": d}: a rebind of that device answers QV-ACCOUNT-003
  fail      {"path": P, "status": N, "count": K, "body": raw}: the next K
            calls whose path begins with P answer N with that raw body
  state     the whole state; requests: every call with its headers and body
"""
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

CERT, KEY = sys.argv[1], sys.argv[2]
CLIENT_CA = sys.argv[3] if len(sys.argv) > 3 else ""
LOCK = threading.Lock()
STATE = {"test_domain": "edge.test", "edge_ips": ["192.0.2.10", "2001:db8::10"], "device": {}, "polls": [],
         "logins": {}, "sessions": {}, "devices": {}, "forgotten": [], "projects": {}, "domains": {},
         "routes": {}, "logouts": 0}
REQUESTS = []
FAILS = []
COUNT = [0]


def next_id(prefix):
    COUNT[0] += 1
    return "%s%04d" % (prefix, COUNT[0])


def cat(status, id_, sentence):
    return status, {"id": id_, "category": id_.split("-")[1].lower(), "sentence": sentence}


def signed_out():
    return cat(401, "QV-ACCOUNT-003", "Sign in to Quorvane to get a test link, connect a domain or go public. "
               "Preview works without an account.")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body, ctype="application/json"):
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def do_GET(self):
        self.any("GET")

    def do_POST(self):
        self.any("POST")

    def any(self, method):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        path = urlsplit(self.path).path
        if path.startswith("/_peer/"):
            return self.control(path[len("/_peer/"):], raw)
        cn = ""
        peer = self.connection.getpeercert() if CLIENT_CA else None
        if peer:
            for rdn in peer.get("subject", ()):
                for k, v in rdn:
                    if k == "commonName":
                        cn = v
        with LOCK:
            REQUESTS.append({"method": method, "path": path, "host": self.headers.get("Host", ""),
                             "headers": dict(self.headers.items()), "body": raw.decode("utf-8", "replace"),
                             "client_cn": cn})
            for f in FAILS:
                if f["count"] > 0 and path.startswith(f["path"]):
                    f["count"] -= 1
                    return self.reply(f["status"], f.get("body", "").encode(), f.get("type", "text/html"))
            if method != "POST" or not path.startswith("/v1/"):
                return self.reply(405, b"<html>no</html>", "text/html")
            try:
                body = json.loads(raw) if raw else None
            except ValueError:
                return self.reply(*cat(400, "QV-MACHINE-003", "bad JSON"))
            auth = self.headers.get("Authorization", "")
            token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
            parts = [unquote(p) for p in path[len("/v1/"):].split("/")]
            self.reply(*self.api(parts, body or {}, token))

    def api(self, p, body, token):
        if p == ["device-code", "start"]:
            code = next_id("dc-")
            ans = {"device_code": code, "user_code": "WXYZ-%04d" % COUNT[0],
                   "verification_uri": "https://edge.test/activate", "expires_in": 30, "interval": 0}
            ans.update(STATE["device"])
            ans["device_code"] = code
            STATE["logins"][code] = {"user_code": ans["user_code"], "approved": False, "expired": False,
                                     "polls": list(STATE["polls"])}
            return 200, ans
        if p == ["device-code", "poll"]:
            login = STATE["logins"].get(body.get("device_code"))
            if login is None or login["expired"]:
                return cat(400, "QV-ACCOUNT-001", "This request expired. Ask again.")
            if login["polls"]:
                return 200, login["polls"].pop(0)
            if not login["approved"]:
                return 200, {"status": "authorization_pending"}
            login["expired"] = True  # a device code gives one session
            session = next_id("sess-")
            STATE["sessions"][session] = {"account": "acct-1", "live": True}
            return 200, {"session": session, "status": "ok"}
        s = STATE["sessions"].get(token or "")
        if s is None or not s["live"]:
            return signed_out()
        if p == ["logout"]:
            s["live"] = False
            STATE["logouts"] += 1
            return 200, {}
        if p == ["devices"]:
            for k in ("name", "ed25519_pub", "x25519_pub"):
                if not isinstance(body.get(k), str):
                    return cat(400, "QV-MACHINE-003", "missing " + k)
            dev = next_id("dev-")
            STATE["devices"][dev] = {"account": s["account"], "name": body["name"],
                                     "ed25519_pub": body["ed25519_pub"], "x25519_pub": body["x25519_pub"]}
            return 200, {"device_id": dev}
        if p == ["devices", "rebind"]:
            mine = [d for d, v in STATE["devices"].items()
                    if v["account"] == s["account"] and d not in STATE["forgotten"]]
            if not mine:
                return cat(404, "QV-ACCOUNT-003", "no such device")
            return 200, {"device_id": mine[-1]}
        if p == ["projects"]:
            pid = next_id("prj-")
            slug = "".join(c for c in body.get("name", "app").lower() if c.isalnum()) or "app"
            host = ("%s-%s.%s" % (slug, pid[-4:], STATE["test_domain"])).upper()  # the daemon lower-cases it
            STATE["projects"][pid] = {"name": body.get("name"), "test_hostname": host}
            return 200, {"project_id": pid, "slug": slug, "test_hostname": host}
        if len(p) >= 3 and p[0] == "projects" and p[2] == "domains":
            if p[1] not in STATE["projects"]:
                return cat(404, "QV-MACHINE-003", "no such project")
            if len(p) == 3:
                name = body.get("name", "")
                bare = name[4:] if name.startswith("www.") else name
                d = STATE["domains"].setdefault(name, {"project": p[1], "route_state": "pending-proof"})
                return 200, self.domain(name, bare, d)
            if len(p) == 5 and p[4] == "check":
                name = p[3]
                d = STATE["domains"].get(name)
                if d is None or d["project"] != p[1]:
                    return cat(404, "QV-MACHINE-003", "no such domain")
                if name in STATE["routes"]:
                    d["route_state"] = STATE["routes"].pop(name)
                bare = name[4:] if name.startswith("www.") else name
                return 200, self.domain(name, bare, d)
        return cat(404, "QV-MACHINE-003", "no such call")

    def domain(self, name, bare, d):
        return {"name": name, "registered_domain": bare, "txt_name": "_quorvane-verify." + bare,
                "txt_value": "quorvane-verify=" + d["project"], "edge_ips": STATE["edge_ips"],
                "route_state": d["route_state"]}

    def control(self, what, raw):
        body = json.loads(raw) if raw else {}
        with LOCK:
            if what == "seed":
                STATE.update(body)
            elif what == "approve":
                for login in STATE["logins"].values():
                    if login["user_code"] == body["user_code"]:
                        login["approved"] = True
            elif what == "expire":
                STATE["logins"][body["device_code"]]["expired"] = True
            elif what == "route":
                STATE["routes"][body["name"]] = body["route_state"]
            elif what == "forget":
                STATE["forgotten"].append(body["device_id"])
            elif what == "fail":
                FAILS.append(body)
            elif what == "state":
                return self.reply(200, STATE)
            elif what == "requests":
                return self.reply(200, REQUESTS)
            else:
                return self.reply(404, {"error": "no such control"})
            return self.reply(200, {"ok": True})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
ctx.load_cert_chain(CERT, KEY)
if CLIENT_CA:
    ctx.verify_mode = ssl.CERT_OPTIONAL
    ctx.load_verify_locations(CLIENT_CA)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_port, flush=True)
server.serve_forever()
