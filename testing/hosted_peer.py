#!/usr/bin/env python3
"""A hosted backend project's HTTPS API on loopback, for tests of the
project import: the bucket list, the object lists in pages, the downloads
and the sign-in settings, with the answers and status codes the daemon's
client is written against. Written for the tests; it keeps everything in
memory.

Usage: hosted_peer.py CERT KEY PROJECT_JSON; prints the port. PROJECT_JSON
holds {"key": "...", "buckets": [{"id", "name", "public", ...}], "files":
[{"bucket", "path", "text", "type"}], "settings": {...}}. A request whose
"apikey" header isn't the key is answered 401.

Test controls (no key needed), under /_peer/:
  GET  /_peer/requests   method, path, body and the key headers of every call
  POST /_peer/fail       {"path": P, "status": N, "count": K}: the next K
                         calls whose path begins with P answer N
"""
import json
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, PROJECT = sys.argv[1], sys.argv[2], sys.argv[3]
with open(PROJECT) as f:
    P = json.load(f)

LOCK = threading.Lock()
REQUESTS = []
FAILS = []  # [path prefix, status, count]


def entries(bucket, prefix):
    """The entries directly under prefix: files with an id, folders without."""
    seen, out = set(), []
    for f in P.get("files", []):
        if f["bucket"] != bucket or not f["path"].startswith(prefix):
            continue
        rest = f["path"][len(prefix):]
        if "/" in rest:
            name = rest.split("/", 1)[0]
            if name not in seen:
                seen.add(name)
                out.append({"name": name, "id": None})
        else:
            out.append({"name": rest, "id": "obj-" + f["path"]})
    return sorted(out, key=lambda e: e["name"])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, status, body=b"", ctype="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        if ctype is not None:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self, method):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        path = self.path.split("?", 1)[0]
        if path.startswith("/_peer/"):
            return self.control(method, path, raw)
        with LOCK:
            REQUESTS.append({"method": method, "path": path, "body": raw.decode("utf-8", "replace"),
                             "apikey": self.headers.get("apikey", ""),
                             "authorization": self.headers.get("Authorization", "")})
            for fail in FAILS:
                if fail[2] > 0 and path.startswith(fail[0]):
                    fail[2] -= 1
                    return self.answer(fail[1], b"nope", "text/plain")
        if self.headers.get("apikey") != P["key"]:
            return self.answer(401, {"message": "Invalid API key"})
        if method == "GET" and path == "/storage/v1/bucket":
            return self.answer(200, P.get("buckets", []))
        if method == "POST" and path.startswith("/storage/v1/object/list/"):
            bucket = urllib.parse.unquote(path[len("/storage/v1/object/list/"):])
            req = json.loads(raw or b"{}")
            all_entries = entries(bucket, req.get("prefix", ""))
            off, lim = int(req.get("offset", 0)), int(req.get("limit", 100))
            return self.answer(200, all_entries[off:off + lim])
        if method == "GET" and path.startswith("/storage/v1/object/authenticated/"):
            rest = path[len("/storage/v1/object/authenticated/"):]
            bucket, _, name = rest.partition("/")
            bucket, name = urllib.parse.unquote(bucket), urllib.parse.unquote(name)
            for f in P.get("files", []):
                if f["bucket"] == bucket and f["path"] == name:
                    return self.answer(200, f["text"].encode(), f.get("type"))
            return self.answer(404, {"message": "not found"})
        if method == "GET" and path == "/auth/v1/settings":
            return self.answer(200, P.get("settings", {}))
        return self.answer(404, {"message": "no such path"})

    def control(self, method, path, raw):
        with LOCK:
            if method == "GET" and path == "/_peer/requests":
                return self.answer(200, REQUESTS)
            if method == "POST" and path == "/_peer/fail":
                req = json.loads(raw)
                FAILS.append([req["path"], int(req["status"]), int(req.get("count", 1))])
                return self.answer(200, {})
        return self.answer(404, {})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
