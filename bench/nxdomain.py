#!/usr/bin/env python3
"""A name server that knows no names: every query over UDP on port 53 of the
addresses it is given gets its question back with the answer "no such name" (NXDOMAIN), at once.

The benchmarks' sandboxes have no way out, so the resolvers their
containers are given answer nothing and every lookup an app makes waits
for the resolver's time-out (10 s with glibc's defaults). On a host the
resolver answers; this stands in for it. Runs until it is killed."""
import select
import socket
import struct
import sys

IP_FREEBIND = 15  # bound before the addresses are given to this namespace


def answer(sock):
    query, peer = sock.recvfrom(4096)
    if len(query) < 12:
        return
    ident, flags, qdcount = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or qdcount != 1:
        return  # an answer, or not one question: nothing to say
    # The question runs from byte 12 to the end of its name and 4 bytes.
    end = 12
    while end < len(query) and query[end] != 0:
        end += query[end] + 1
    end += 5
    if end > len(query):
        return
    # QR set; the opcode and RD kept; RA set; RCODE 3.
    flags = 0x8000 | (flags & 0x7900) | 0x0080 | 3
    sock.sendto(struct.pack("!HHHHHH", ident, flags, 1, 0, 0, 0) + query[12:end], peer)


# One socket per address, so that each answer leaves from the address its
# query was sent to (a resolver drops an answer from any other).
socks = []
for address in sys.argv[1:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, IP_FREEBIND, 1)
    s.bind((address, 53))
    socks.append(s)
while True:
    ready, _, _ = select.select(socks, [], [])
    for sock in ready:
        answer(sock)
