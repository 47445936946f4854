#!/usr/bin/env python3
"""The Cloudflare API v4 on loopback over HTTPS, for tests: tokens, accounts,
zones, named tunnels with their ingress configuration, DNS records, Workers
scripts and key-value namespaces, each answered in the success/errors
envelope the client reads. Written for the tests; everything stays in
memory. Lists honour per_page and give the first page only.

Usage: cloudflare_peer.py CERT KEY; prints the port.

Test controls (no token needed), under /_peer/:
  POST /_peer/seed      {"tokens": {token: status}, "accounts": [...],
                        "zones": [...], "tunnels": [...], "records": {zone id:
                        [...]}, "namespaces": {account: [...]}}: replaces those
                        parts of the state that the body names
  GET  /_peer/state     the whole state
  GET  /_peer/requests  method, path, headers and body of every request
  POST /_peer/fail      {"method": M, "path": P, "status": N, "count": K,
                        "body": raw or absent}: the next K requests whose
                        method is M (any when absent) and whose path (without
                        the query) begins with P answer N with that body (an
                        error envelope when absent)
  DELETE /_peer/fail    forgets every failure still to come
"""
import json
import sys
import threading
import uuid
from http.server import BaseHTTPRequestHandler

from https_serve import serve
from urllib.parse import parse_qs, unquote, urlsplit

CERT, KEY = sys.argv[1], sys.argv[2]
LOCK = threading.Lock()
STATE = {"tokens": {}, "accounts": [], "zones": [], "tunnels": [], "records": {}, "namespaces": {},
         "scripts": {}, "configs": {}}
REQUESTS = []
FAILS = []


def new_id():
    return uuid.uuid4().hex


def ok(result, status=200):
    return status, {"success": True, "errors": [], "messages": [], "result": result}


def err(status, code, message):
    return status, {"success": False, "errors": [{"code": code, "message": message}], "messages": [],
                    "result": None}


def page(items, query, default=20):
    n = int(query.get("per_page", [str(default)])[0])
    return items[:n]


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

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def do_GET(self):
        self.any("GET")

    def do_POST(self):
        self.any("POST")

    def do_PUT(self):
        self.any("PUT")

    def do_DELETE(self):
        self.any("DELETE")

    def any(self, method):
        raw = self.read_body()
        u = urlsplit(self.path)
        if u.path.startswith("/_peer/"):
            return self.control(method, u.path[len("/_peer/"):], raw)
        with LOCK:
            REQUESTS.append({"method": method, "path": self.path, "headers": dict(self.headers.items()),
                             "body": raw.decode("utf-8", "replace")})
            for f in FAILS:
                if f["count"] > 0 and u.path.startswith(f["path"]) and f.get("method", method) == method:
                    f["count"] -= 1
                    if "body" in f:
                        return self.reply(f["status"], f["body"].encode(), f.get("type", "text/html"))
                    return self.reply(*err(f["status"], 10000 + f["status"], "peer: failed on purpose"))
            auth = self.headers.get("Authorization", "")
            token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
            if token is None or token not in STATE["tokens"]:
                return self.reply(*err(401, 10000, "Authentication error"))
            if STATE["tokens"][token] != "active" and u.path != "/user/tokens/verify":
                return self.reply(*err(401, 1000, "Invalid API Token"))
            parts = [unquote(p) for p in u.path.split("/")[1:]]
            q = parse_qs(u.query)
            try:
                self.reply(*self.api(method, parts, q, raw, token, self.headers.get("Content-Type", "")))
            except (ValueError, KeyError) as e:
                self.reply(*err(400, 7003, "bad request: %s" % e))

    def control(self, method, what, raw):
        with LOCK:
            if what == "seed" and method == "POST":
                body = json.loads(raw)
                for k, v in body.items():
                    STATE[k] = v
                return self.reply(200, {"ok": True})
            if what == "state":
                return self.reply(200, STATE)
            if what == "requests":
                return self.reply(200, REQUESTS)
            if what == "fail" and method == "POST":
                FAILS.append(json.loads(raw))
                return self.reply(200, {"ok": True})
            if what == "fail" and method == "DELETE":
                FAILS.clear()
                return self.reply(200, {"ok": True})
        self.reply(404, {"error": "no such control"})

    def api(self, method, p, q, raw, token, ctype):
        if p == ["user", "tokens", "verify"] and method == "GET":
            return ok({"id": "tok", "status": STATE["tokens"][token]})
        if p == ["accounts"] and method == "GET":
            return ok(page(STATE["accounts"], q))
        if p[0] == "zones":
            return self.zones(method, p[1:], q, raw)
        if p[0] == "accounts" and len(p) >= 3:
            acct = p[1]
            if not any(a["id"] == acct for a in STATE["accounts"]):
                return err(403, 9109, "Unauthorized to access requested resource")
            if p[2] == "cfd_tunnel":
                return self.tunnels(method, acct, p[3:], q, raw)
            if p[2:5] == ["storage", "kv", "namespaces"]:
                return self.kv(method, acct, p[5:], q, raw)
            if p[2:4] == ["workers", "scripts"] and len(p) >= 5:
                return self.workers(method, acct, p[4], p[5:], raw, ctype)
        return err(404, 7003, "Could not route to %s" % "/".join(p))

    def zones(self, method, p, q, raw):
        zs = STATE["zones"]
        if not p and method == "GET":
            out = zs
            if "name" in q:
                out = [z for z in out if z["name"] == q["name"][0]]
            if "account.id" in q:
                out = [z for z in out if z.get("account", {}).get("id") == q["account.id"][0]]
            return ok(page(out, q))
        if not p and method == "POST":
            body = json.loads(raw)
            if any(z["name"] == body["name"] for z in zs):
                return err(400, 1061, "%s already exists" % body["name"])
            acct = body["account"]["id"]
            name = next((a["name"] for a in STATE["accounts"] if a["id"] == acct), "")
            z = {"id": new_id(), "name": body["name"], "status": "pending", "type": body.get("type"),
                 "name_servers": ["ada.ns.peer.test", "bob.ns.peer.test"], "original_registrar": None,
                 "original_name_servers": None, "account": {"id": acct, "name": name}, "activation_checks": 0}
            zs.append(z)
            return ok(z)
        zone = next((z for z in zs if z["id"] == p[0]), None)
        if zone is None:
            return err(404, 1001, "Invalid zone identifier")
        if len(p) == 1 and method == "GET":
            return ok(zone)
        if p[1:] == ["activation_check"] and method == "PUT":
            zone["activation_checks"] = zone.get("activation_checks", 0) + 1
            return ok({"id": zone["id"]})
        if p[1] == "dns_records":
            recs = STATE["records"].setdefault(zone["id"], [])
            if len(p) == 2 and method == "GET":
                out = recs
                if "name" in q:
                    out = [r for r in out if r["name"] == q["name"][0]]
                return ok(page(out, q))
            if len(p) == 2 and method == "POST":
                body = json.loads(raw)
                if "id" in body:
                    return err(400, 9000, "id is not allowed")
                r = dict(body)
                r["id"] = new_id()
                recs.append(r)
                return ok(r)
            if len(p) == 3 and method == "DELETE":
                for i, r in enumerate(recs):
                    if r["id"] == p[2]:
                        del recs[i]
                        return ok({"id": p[2]})
                return err(404, 81044, "Record does not exist.")
        return err(404, 7003, "No route")

    def tunnels(self, method, acct, p, q, raw):
        ts = [t for t in STATE["tunnels"] if t.get("account") == acct]
        if not p and method == "GET":
            out = ts
            if q.get("is_deleted", [""])[0] == "false":
                out = [t for t in out if not t.get("deleted")]
            if "name" in q:
                out = [t for t in out if t["name"] == q["name"][0]]
            return ok(page(out, q))
        if not p and method == "POST":
            body = json.loads(raw)
            if any(t["name"] == body["name"] and not t.get("deleted") for t in ts):
                return err(409, 1013, "You already have a tunnel with this name")
            t = {"id": str(uuid.uuid4()), "name": body["name"], "status": "inactive", "connections": [],
                 "account": acct, "config_src": body.get("config_src"), "secret": new_id()}
            STATE["tunnels"].append(t)
            return ok(t)
        t = next((t for t in ts if t["id"] == p[0]), None)
        if t is None:
            try:
                uuid.UUID(p[0])
            except ValueError:
                return err(400, 1003, "tunnel id is not a UUID")
            return err(404, 1002, "Tunnel not found")
        if len(p) == 1 and method == "GET":
            return ok(t)
        if len(p) == 1 and method == "DELETE":
            t["deleted"] = True
            return ok(t)
        if p[1:] == ["token"] and method == "GET":
            return ok("tunnel-token-" + t["secret"])
        if p[1:] == ["configurations"] and method == "PUT":
            body = json.loads(raw)
            STATE["configs"][t["id"]] = body["config"]
            return ok({"tunnel_id": t["id"], "config": body["config"]})
        return err(404, 7003, "No route")

    def kv(self, method, acct, p, q, raw):
        ns = STATE["namespaces"].setdefault(acct, [])
        if not p and method == "GET":
            return ok(page(ns, q))
        if not p and method == "POST":
            n = {"id": new_id(), "title": json.loads(raw)["title"]}
            ns.append(n)
            return ok(n)
        if len(p) == 1 and method == "DELETE":
            for i, n in enumerate(ns):
                if n["id"] == p[0]:
                    del ns[i]
                    return ok(None)
            return err(404, 10013, "namespace not found")
        return err(404, 7003, "No route")

    def workers(self, method, acct, name, p, raw, ctype):
        key = acct + "/" + name
        scripts = STATE["scripts"]
        if not p and method == "PUT":
            scripts[key] = {"content_type": ctype, "body": raw.decode("utf-8", "replace"), "secrets": {},
                            "schedules": None}
            return ok({"id": name})
        if not p and method == "DELETE":
            if scripts.pop(key, None) is None:
                return err(404, 10007, "script not found")
            return ok(None)
        s = scripts.get(key)
        if s is None:
            return err(404, 10007, "script not found")
        if p == ["secrets"] and method == "PUT":
            body = json.loads(raw)
            s["secrets"][body["name"]] = {"text": body["text"], "type": body["type"]}
            return ok({"name": body["name"], "type": body["type"]})
        if p == ["schedules"] and method == "PUT":
            s["schedules"] = json.loads(raw)
            return ok({"schedules": s["schedules"]})
        return err(404, 7003, "No route")


serve(Handler, CERT, KEY)
