#!/usr/bin/env python3
"""A DNS responder with one behaviour, for the leak probe's tests.

dns_responder.py ADDR PORT MODE LOG [OTHER_ADDR]

Listens on ADDR:PORT (UDP), appends every datagram it gets to LOG as one hex
line, and answers each as MODE says:
  pass      the reply: same id, QR and RD/RA, RCODE 0, one A record
  noanswer  RCODE 0 without records
  servfail, nxdomain, refused   RCODE 2, 3, 5 without records
  short     five bytes
  wrongid   the pass reply with another id
  notreply  the pass reply with the QR bit clear
  other     the pass reply, sent from OTHER_ADDR:PORT instead
  silent    nothing
It writes LOG.ready once it listens.
"""
import socket
import struct
import sys

RCODES = {"pass": 0, "noanswer": 0, "servfail": 2, "nxdomain": 3, "refused": 5}


def reply(query: bytes, mode: str) -> bytes:
    qid = struct.unpack("!H", query[:2])[0]
    rcode = RCODES.get(mode, 0)
    answers = 1 if mode in ("pass", "wrongid", "notreply", "other") else 0
    flags = 0x8180 | rcode
    if mode == "wrongid":
        qid ^= 0x5A5A
    if mode == "notreply":
        flags &= 0x7FFF
    head = struct.pack("!HHHHHH", qid, flags, 1, answers, 0, 0)
    body = query[12:]
    if answers:
        body += struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + bytes([198, 51, 100, 9])
    return head + body


def main() -> None:
    addr, port, mode, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((addr, port))
    other = None
    if mode == "other":
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind((sys.argv[5], port))
    with open(log + ".ready", "w") as f:
        f.write("ready\n")
    while True:
        query, peer = sock.recvfrom(4096)
        with open(log, "a") as f:
            f.write(query.hex() + "\n")
        if mode == "silent" or len(query) < 12:
            continue
        if mode == "short":
            sock.sendto(b"\x12\x34\x81\x80\x00", peer)
        elif mode == "other":
            other.sendto(reply(query, "pass"), peer)
        else:
            sock.sendto(reply(query, mode), peer)


if __name__ == "__main__":
    main()
