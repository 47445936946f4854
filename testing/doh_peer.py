#!/usr/bin/env python3
"""A DNS-over-HTTPS endpoint with JSON answers on loopback, for tests.

Usage: doh_peer.py CERT KEY; prints the port. GET /dns-query?name=N&type=T
answers from the table below, and only to a request that asks for
application/dns-json (415 otherwise); /big answers 200 KiB.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler

from https_serve import serve
from urllib.parse import parse_qs, urlsplit

CERT, KEY = sys.argv[1], sys.argv[2]
RECORDS = {("box.tail0test.ts.net", "A"): [{"type": 1, "data": "198.51.100.7"}],
           ("box.tail0test.ts.net", "AAAA"): [{"type": 28, "data": "2001:db8::7"}]}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path == "/big":
            self.answer(200, b"x" * (200 << 10))
            return
        if self.headers.get("Accept") != "application/dns-json":
            self.answer(415, b"")
            return
        q = parse_qs(url.query)
        name, kind = q.get("name", [""])[0], q.get("type", [""])[0]
        found = RECORDS.get((name, kind))
        body = {"Status": 0, "Answer": found} if found else {"Status": 3}
        self.answer(200, json.dumps(body).encode())


serve(Handler, CERT, KEY)
