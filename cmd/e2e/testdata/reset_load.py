"""Visitors who go away in the middle of a download, many at once.

Each visitor asks for a large file (over http or https), reads the head
and the first part of the body, and resets the connection (SO_LINGER 0),
so the server is in the middle of sending the rest. Half of them ask for
Connection: close. Prints one line per address: how many visitors saw the
answer begin before they reset.

usage: reset_load.py <visitors per address> <at once> <url>...
"""
import concurrent.futures
import socket
import ssl
import struct
import sys
import urllib.parse

TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
TLS.check_hostname = False
TLS.verify_mode = ssl.CERT_NONE


def visit(url, i):
    u = urllib.parse.urlsplit(url)
    port = u.port or (443 if u.scheme == "https" else 80)
    try:
        s = socket.create_connection((u.hostname, port), timeout=10)
    except OSError:
        return False  # nobody listens there any more
    try:
        if u.scheme == "https":
            # The TLS socket takes the descriptor over: it is the one to
            # reset and close.
            s = TLS.wrap_socket(s, server_hostname=u.hostname)
        ask = f"GET {u.path or '/'} HTTP/1.1\r\nHost: {u.netloc}\r\n"
        if i % 2:
            ask += "Connection: close\r\n"
        s.sendall((ask + "\r\n").encode())
        got = b""
        while b"\r\n\r\n" not in got or len(got) < 32768:
            b = s.recv(16384)
            if not b:
                break
            got += b
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return got.startswith(b"HTTP/1.1 200")
    except OSError:
        return False
    finally:
        s.close()


def main():
    n, at_once, urls = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
        for url in urls:
            began = sum(pool.map(lambda i: visit(url, i), range(n)))
            print(f"{url} {began}", flush=True)


main()
