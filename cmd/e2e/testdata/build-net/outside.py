"""What a build's network reaches beyond the computer, for the build-network walk.

Serves on every address it is given (host:port arguments): a package index
("/simple/qvt-greeting/" with one wheel made at start) and, for CONNECT, a web
proxy to port 443 of any host, which npm fetches its registry through. Every
other request gets 404. Runs until it is stopped.
"""
import base64
import hashlib
import http.server
import io
import select
import socket
import socketserver
import sys
import threading
import zipfile

NAME, VERSION = "qvt_greeting", "1.0"
WHEEL = f"{NAME}-{VERSION}-py3-none-any.whl"


def make_wheel():
    files = {
        f"{NAME}.py": 'GREETING = "hello from the test\'s index"\n',
        f"{NAME}-{VERSION}.dist-info/METADATA": f"Metadata-Version: 2.1\nName: qvt-greeting\nVersion: {VERSION}\n",
        f"{NAME}-{VERSION}.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: qvt\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for path, text in files.items():
            data = text.encode()
            z.writestr(path, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            record.append(f"{path},sha256={digest},{len(data)}")
        rec = f"{NAME}-{VERSION}.dist-info/RECORD"
        record.append(f"{rec},,")
        z.writestr(rec, "\n".join(record) + "\n")
    return buf.getvalue()


WHEEL_DATA = make_wheel()
WHEEL_SHA = hashlib.sha256(WHEEL_DATA).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, status, body, kind="text/html"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.rstrip("/") == "/simple/qvt-greeting":
            page = f'<html><body><a href="/files/{WHEEL}#sha256={WHEEL_SHA}">{WHEEL}</a></body></html>'
            self.send(200, page.encode())
        elif self.path == f"/files/{WHEEL}":
            self.send(200, WHEEL_DATA, "application/octet-stream")
        else:
            self.send(404, b"not here\n", "text/plain")

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        if port != "443" or not host:
            self.send(403, b"port 443 only\n", "text/plain")
            return
        try:
            up = socket.create_connection((host, 443), timeout=30)
        except OSError as e:
            self.send(502, str(e).encode(), "text/plain")
            return
        self.send_response(200)
        self.end_headers()
        conns = [self.connection, up]
        try:
            while True:
                ready, _, _ = select.select(conns, [], [], 60)
                if not ready:
                    return
                for c in ready:
                    data = c.recv(65536)
                    if not data:
                        return
                    (up if c is self.connection else self.connection).sendall(data)
        finally:
            up.close()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    servers = []
    for arg in sys.argv[1:]:
        host, _, port = arg.rpartition(":")
        servers.append(Server((host, int(port)), Handler))
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("listening", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
