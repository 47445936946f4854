"""Serves a test peer's handler over HTTPS on a loopback port of the kernel's
choice, printing the port first, as the tests that start the peers read it."""
import ssl
from http.server import ThreadingHTTPServer


def serve(handler, cert, key):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_port, flush=True)
    server.serve_forever()
