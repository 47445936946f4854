#!/usr/bin/env python3
"""The e-mail service's HTTP API on loopback over HTTPS, for tests: sending
one mail and the domains API, with the answers, status codes and error
shapes the daemon's client is written against. Written for the tests; it
keeps everything in memory.

Usage: resend_peer.py CERT KEY ACCOUNT_ADDRESS KEY[:send] ...; prints the
port. A key with ":send" may only send (domain calls: 401
restricted_api_key). Mail from the shared test sender is delivered only to
ACCOUNT_ADDRESS (else 403 validation_error).

Test controls (no key needed), under /_peer/:
  GET  /_peer/mails            every mail accepted, with its headers
  GET  /_peer/requests         method, path and headers of every request
  POST /_peer/fail             {"status": N, "count": K, "name": "..."}:
                               the next K sends answer N with that name
  POST /_peer/next             {"status": N, "body": "...", "headers": {}}:
                               the next request of any kind answers this
  POST /_peer/publish/<name>   the domain's DNS records are in place, so its
                               next verify makes it verified
"""
import json
import ssl
import sys
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, ACCOUNT = sys.argv[1], sys.argv[2], sys.argv[3]
KEYS = {}
for k in sys.argv[4:]:
    name, _, kind = k.partition(":")
    KEYS[name] = kind or "full"
TEST_SENDER = "onboarding@resend.dev"

LOCK = threading.Lock()
MAILS = []
REQUESTS = []
IDEMPOTENT = set()
FAILS = []  # (status, name) of the next sends
NEXT = []  # raw answers of the next requests
DOMAINS = {}  # id -> {"name", "status", "records", "published"}


def error(status, name, message):
    return status, {"statusCode": status, "name": name, "message": message}


def records_of(name):
    return [
        {"record": "SPF", "name": "send", "type": "MX", "ttl": "Auto", "status": "not_started",
         "value": "feedback.mail.test", "priority": 10},
        {"record": "SPF", "name": "send", "type": "TXT", "ttl": "Auto", "status": "not_started",
         "value": "v=spf1 include:mail.test ~all"},
        {"record": "DKIM", "name": "peer._domainkey", "type": "TXT", "ttl": "Auto", "status": "not_started",
         "value": "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC" + name.replace(".", "")},
    ]


def domain_view(did):
    d = DOMAINS[did]
    return {"object": "domain", "id": did, "name": d["name"], "status": d["status"], "records": d["records"],
            "region": "us-east-1"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, status, body, headers=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # a client that read only as much as it wanted

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def control(self, raw):
        path = self.path
        if self.command == "GET" and path == "/_peer/mails":
            with LOCK:
                return self.answer(200, MAILS)
        if self.command == "GET" and path == "/_peer/requests":
            with LOCK:
                return self.answer(200, REQUESTS)
        req = json.loads(raw or b"{}")
        with LOCK:
            if path == "/_peer/fail":
                FAILS.extend([(req["status"], req.get("name", "application_error"))] * req.get("count", 1))
            elif path == "/_peer/next":
                NEXT.append(req)
            elif path.startswith("/_peer/publish/"):
                for d in DOMAINS.values():
                    if d["name"] == path[len("/_peer/publish/"):]:
                        d["published"] = True
            else:
                return self.answer(404, {})
        return self.answer(200, {})

    def handle_any(self):
        raw = self.body()
        if self.path.startswith("/_peer/"):
            return self.control(raw)
        with LOCK:
            REQUESTS.append({"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                             "body": raw.decode("utf-8", "replace")})
            if NEXT:
                n = NEXT.pop(0)
                return self.answer(n["status"], n.get("body", "").encode(), n.get("headers"))
        auth = self.headers.get("Authorization", "")
        key = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        if not key:
            status, body = error(401, "missing_api_key", "Missing API key in the authorization header.")
        elif key not in KEYS:
            status, body = error(403, "invalid_api_key", "API key is invalid.")
        elif self.path == "/emails" and self.command == "POST":
            status, body = self.send_mail(raw)
        elif self.path.startswith("/domains"):
            if KEYS[key] != "full":
                status, body = error(401, "restricted_api_key", "This API key is restricted to only send emails.")
            else:
                status, body = self.domains(raw)
        else:
            status, body = error(404, "not_found", "The requested endpoint does not exist.")
        self.answer(status, body)

    def send_mail(self, raw):
        try:
            m = json.loads(raw)
        except ValueError:
            return error(422, "validation_error", "The body is not JSON.")
        if not isinstance(m, dict) or not m.get("from") or not isinstance(m.get("to"), list) or "subject" not in m:
            return error(422, "validation_error", "from, to and subject are required.")
        with LOCK:
            if FAILS:
                status, name = FAILS.pop(0)
                return error(status, name, "Failed as asked.")
            idem = self.headers.get("Idempotency-Key", "")
            if idem and idem in IDEMPOTENT:
                return error(409, "invalid_idempotent_request", "This key was used with another request.")
            if TEST_SENDER in m["from"] and m["to"] != [ACCOUNT]:
                return error(403, "validation_error",
                             "You can only send testing emails to your own email address (%s)." % ACCOUNT)
            if idem:
                IDEMPOTENT.add(idem)
            mid = str(uuid.uuid4())
            MAILS.append({"id": mid, "mail": m, "idempotency_key": idem,
                          "user_agent": self.headers.get("User-Agent", "")})
        return 200, {"id": mid}

    def domains(self, raw):
        parts = self.path.split("/")[2:]  # after /domains
        with LOCK:
            if self.command == "POST" and not parts:
                try:
                    name = json.loads(raw)["name"]
                except (ValueError, KeyError, TypeError):
                    return error(422, "validation_error", "name is required.")
                if any(d["name"] == name for d in DOMAINS.values()):
                    return error(403, "validation_error", "The domain %s has been registered already." % name)
                did = str(uuid.uuid4())
                DOMAINS[did] = {"name": name, "status": "not_started", "records": records_of(name),
                                "published": False}
                return 200, domain_view(did)
            if not parts or parts[0] not in DOMAINS:
                return error(404, "not_found", "Domain not found.")
            did = parts[0]
            if self.command == "POST" and parts[1:] == ["verify"]:
                d = DOMAINS[did]
                d["status"] = "verified" if d["published"] else "pending"
                for r in d["records"]:
                    r["status"] = "verified" if d["published"] else "pending"
                return 200, {"object": "domain", "id": did}
            if self.command == "GET" and len(parts) == 1:
                return 200, domain_view(did)
            if self.command == "DELETE" and len(parts) == 1:
                del DOMAINS[did]
                return 200, {"object": "domain", "id": did, "deleted": True}
        return error(405, "method_not_allowed", "Method not allowed.")

    do_GET = do_POST = do_DELETE = do_PUT = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.minimum_version = ssl.TLSVersion.TLSv1_2
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_port, flush=True)
server.serve_forever()
