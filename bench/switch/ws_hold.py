#!/usr/bin/python3
# Opens a WebSocket to the given host:port and path, says when it is open
# (one line "open" on standard output), and holds it until the server side
# closes it or the time limit passes; then prints "closed" or "held".
import base64, os, socket, sys, time

host, port, path, limit = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
s = socket.create_connection((host, port), timeout=10)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
head = b""
while b"\r\n\r\n" not in head:
    b = s.recv(4096)
    if not b:
        print("refused", flush=True)
        sys.exit(1)
    head += b
if not head.startswith(b"HTTP/1.1 101"):
    print("refused", flush=True)
    sys.exit(1)
print("open", flush=True)
s.settimeout(0.5)
until = time.time() + limit
while time.time() < until:
    try:
        if not s.recv(4096):
            print("closed", flush=True)
            sys.exit(0)
    except socket.timeout:
        pass
    except OSError:
        print("closed", flush=True)
        sys.exit(0)
print("held", flush=True)
