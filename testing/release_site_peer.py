#!/usr/bin/env python3
"""A release download site on loopback over HTTPS, for tests: serves the
files of a folder by their path below it (404 for anything else) and
counts the requests. Written for the tests.

Usage: release_site_peer.py CERT KEY FOLDER; prints the port.
GET /_peer/count gives the number of file requests so far.
"""
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler

from https_serve import serve

CERT, KEY, ROOT = sys.argv[1], sys.argv[2], os.path.realpath(sys.argv[3])
LOCK = threading.Lock()
COUNT = [0]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        if self.path == "/_peer/count":
            with LOCK:
                body = str(COUNT[0]).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with LOCK:
            COUNT[0] += 1
        path = os.path.realpath(os.path.join(ROOT, self.path.lstrip("/")))
        if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "9")
            self.end_headers()
            self.wfile.write(b"not found")
            return
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                self.wfile.write(chunk)


serve(Handler, CERT, KEY)
