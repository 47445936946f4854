#!/usr/bin/env python3
# A git server for tests: git http-backend behind a TLS listener on
# 127.0.0.1 (or the address given). Paths under /private/ need HTTP Basic authentication with the
# given user and password; paths under /redirect/ answer 301; paths under
# /slow/ never answer. It prints its port on the first line of standard
# output, then one line per request ("<method> <path> auth=<yes|no>"), and
# ends when its standard input closes.
import argparse
import base64
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--addr", default="127.0.0.1")
    a = ap.parse_args()
    want = "Basic " + base64.b64encode(f"{a.user}:{a.password}".encode()).decode()
    lock = threading.Lock()

    def say(line):
        with lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                out = b""
                while True:
                    size = int(self.rfile.readline().strip().split(b";")[0], 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return out
                    out += self.rfile.read(size)
                    self.rfile.readline()
            n = int(self.headers.get("Content-Length", "0") or 0)
            return self.rfile.read(n) if n else b""

        def answer(self, code, headers, data=b""):
            self.send_response(code)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def serve(self):
            path, _, query = self.path.partition("?")
            auth = self.headers.get("Authorization")
            say(f"{self.command} {path} auth={'yes' if auth else 'no'}")
            data = self.body()
            if path.startswith("/slow/"):
                time.sleep(3600)
                return
            if path.startswith("/redirect/"):
                self.answer(301, [("Location", "https://elsewhere.example.com" + path)])
                return
            if path.startswith("/private/") and auth != want:
                self.answer(401, [("WWW-Authenticate", 'Basic realm="git"')], b"no\n")
                return
            env = {
                "GIT_PROJECT_ROOT": a.root,
                "GIT_HTTP_EXPORT_ALL": "1",
                "PATH_INFO": path,
                "QUERY_STRING": query,
                "REQUEST_METHOD": self.command,
                "CONTENT_TYPE": self.headers.get("Content-Type", ""),
                "CONTENT_LENGTH": str(len(data)),
                "REMOTE_ADDR": "127.0.0.1",
                "PATH": "/usr/bin:/bin",
            }
            if self.headers.get("Content-Encoding"):
                env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
            if self.headers.get("Git-Protocol"):
                env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
            p = subprocess.run(["git", "http-backend"], input=data, env=env, capture_output=True)
            head, _, rest = p.stdout.partition(b"\r\n\r\n")
            code, headers = 200, []
            for line in head.decode("latin-1").split("\r\n"):
                k, _, v = line.partition(":")
                if k.lower() == "status":
                    code = int(v.strip().split()[0])
                elif k:
                    headers.append((k, v.strip()))
            self.answer(code, headers, rest)

        do_GET = serve
        do_POST = serve

    srv = http.server.ThreadingHTTPServer((a.addr, 0), Handler)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    say(str(srv.server_address[1]))
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    sys.stdin.read()
    os._exit(0)


main()
