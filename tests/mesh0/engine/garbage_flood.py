#!/usr/bin/env python3
"""Garbage for a running node, used by the garbage-traffic namespace test.

capture IFACE SRC_IP OUT COUNT SECONDS
    Keeps the UDP payloads of up to COUNT real packets that SRC_IP sends to
    port 51820 on IFACE (hex, one per line in OUT). OUT.ready appears once
    it listens.
flood BIND_IP DEST_IP DEST_PORT CAPTURES COUNT SEED [UNTIL]
    Sends COUNT datagrams from BIND_IP: a third random bytes of random
    length 0..1600, a third truncations of captured packets, a third
    captured packets with 1..8 bits flipped. With UNTIL, goes on after
    COUNT until the file UNTIL exists (two minutes at most). Prints
    "sent=N empty=E".
"""
import os
import random
import socket
import struct
import sys
import time


def capture(iface, src_ip, out, count, seconds):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    s.bind((iface, 0))
    s.settimeout(0.5)
    open(out + ".ready", "w").close()
    src = socket.inet_aton(src_ip)
    kept = []
    end = time.monotonic() + seconds
    while len(kept) < count and time.monotonic() < end:
        try:
            pkt = s.recv(65535)
        except socket.timeout:
            continue
        ihl = (pkt[0] & 0x0F) * 4
        if len(pkt) < ihl + 8 or pkt[9] != 17 or pkt[12:16] != src:
            continue
        dport = struct.unpack(">H", pkt[ihl + 2:ihl + 4])[0]
        if dport == 51820:
            kept.append(pkt[ihl + 8:])
    with open(out, "w") as f:
        for p in kept:
            f.write(p.hex() + "\n")
    return 0 if kept else 1


def flood(bind_ip, dest_ip, dest_port, captures, count, seed, until=None):
    rng = random.Random(seed)
    caps = [bytes.fromhex(line) for line in open(captures) if line.strip()]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
    s.bind((bind_ip, 0))
    dest = (dest_ip, dest_port)
    empty = 0
    give_up = time.monotonic() + 120

    def going_on(i):
        if i < count:
            return True
        if not until or time.monotonic() > give_up:
            return False
        return i % 500 != 0 or not os.path.exists(until)  # the file is looked for every 500

    i = 0
    while going_on(i):
        kind = i % 3
        if kind == 0:
            d = rng.randbytes(rng.randrange(0, 1601))
        elif kind == 1:
            p = rng.choice(caps)
            d = p[:rng.randrange(0, len(p))]
        else:
            b = bytearray(rng.choice(caps))
            for _ in range(rng.randrange(1, 9)):
                bit = rng.randrange(len(b) * 8)
                b[bit // 8] ^= 1 << (bit % 8)
            d = bytes(b)
        empty += len(d) == 0
        while True:
            try:
                s.sendto(d, dest)
                break
            except BlockingIOError:
                time.sleep(0.001)
        if i % 500 == 499:
            time.sleep(0.005)  # at most about 100,000 a second
        i += 1
    print(f"sent={i} empty={empty}")
    return 0


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "capture":
        sys.exit(capture(args[0], args[1], args[2], int(args[3]), float(args[4])))
    sys.exit(flood(args[0], args[1], int(args[2]), args[3], int(args[4]), int(args[5]), *args[6:7]))
