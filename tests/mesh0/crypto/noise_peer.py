#!/usr/bin/env python3
"""An independent mesh0 peer for tests: Noise_IK_25519_ChaChaPoly_BLAKE2s,
the session-key derivation and packet sealing, written from the protocol
description with python3-cryptography and hashlib only.

Usage: noise_peer.py initiator <static-priv-hex> <responder-pub-hex>
       noise_peer.py responder <static-priv-hex>
Line protocol on stdin/stdout (hex payloads, "-" for empty):
  initiator prints "msg1 <hex>", then reads "msg2 <hex>" and prints "ok";
  responder reads "msg1 <hex>", prints "msg2 <hex>" and "rs <hex>".
  Then "remote <index>" gives the receiver index for the packets it seals;
  "open <hex>" -> "plain <code> <hex>" or "fail"; "seal <code> <hex>" ->
  "packet <hex>"; "quit" ends.
"""
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

NAME = b"Noise_IK_25519_ChaChaPoly_BLAKE2s"


def blake2s(data):
    return hashlib.blake2s(data, digest_size=32).digest()


def hkdf2(ck, ikm):
    temp = hmac.new(ck, ikm, hashlib.blake2s).digest()
    out1 = hmac.new(temp, b"\x01", hashlib.blake2s).digest()
    out2 = hmac.new(temp, out1 + b"\x02", hashlib.blake2s).digest()
    return out1, out2


def pub_of(priv):
    return priv.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def dh(priv, pub_bytes):
    return priv.exchange(X25519PublicKey.from_public_bytes(pub_bytes))


class Symmetric:
    def __init__(self, responder_static_pub):
        self.h = blake2s(NAME)
        self.ck = self.h
        self.k = None
        self.n = 0
        self.mix_hash(b"")
        self.mix_hash(responder_static_pub)

    def mix_hash(self, data):
        self.h = blake2s(self.h + data)

    def mix_key(self, ikm):
        self.ck, self.k = hkdf2(self.ck, ikm)
        self.n = 0

    def nonce(self):
        return b"\x00" * 4 + struct.pack("<Q", self.n)

    def encrypt_and_hash(self, plain):
        out = ChaCha20Poly1305(self.k).encrypt(self.nonce(), plain, self.h) if self.k else plain
        if self.k:
            self.n += 1
        self.mix_hash(out)
        return out

    def decrypt_and_hash(self, sealed):
        out = ChaCha20Poly1305(self.k).decrypt(self.nonce(), sealed, self.h) if self.k else sealed
        if self.k:
            self.n += 1
        self.mix_hash(sealed)
        return out


def derive(h, init_payload, resp_payload, is_initiator):
    prk = hmac.new(h, init_payload + resp_payload, hashlib.sha256).digest()
    def expand(info):
        return HKDFExpand(hashes.SHA256(), 32, info).derive(prk)
    i2r = expand(b"qf-mesh/mesh0/v1/initiator-to-responder")
    r2i = expand(b"qf-mesh/mesh0/v1/responder-to-initiator")
    return (i2r, r2i) if is_initiator else (r2i, i2r)


def run_initiator(s_priv, rs):
    sym = Symmetric(rs)
    e = X25519PrivateKey.generate()
    payload = os.urandom(32)
    msg = pub_of(e)
    sym.mix_hash(pub_of(e))
    sym.mix_key(dh(e, rs))
    msg += sym.encrypt_and_hash(pub_of(s_priv))
    sym.mix_key(dh(s_priv, rs))
    msg += sym.encrypt_and_hash(payload)
    print("msg1", msg.hex(), flush=True)
    word, hexmsg = sys.stdin.readline().split()
    assert word == "msg2"
    m2 = bytes.fromhex(hexmsg)
    re = m2[:32]
    sym.mix_hash(re)
    sym.mix_key(dh(e, re))
    sym.mix_key(dh(s_priv, re))
    peer_payload = sym.decrypt_and_hash(m2[32:])
    assert len(peer_payload) == 32
    print("ok", flush=True)
    return derive(sym.h, payload, peer_payload, True)


def run_responder(s_priv):
    sym = Symmetric(pub_of(s_priv))
    word, hexmsg = sys.stdin.readline().split()
    assert word == "msg1"
    m1 = bytes.fromhex(hexmsg)
    re = m1[:32]
    sym.mix_hash(re)
    sym.mix_key(dh(s_priv, re))
    rs = sym.decrypt_and_hash(m1[32:80])
    sym.mix_key(dh(s_priv, rs))
    peer_payload = sym.decrypt_and_hash(m1[80:])
    assert len(peer_payload) == 32
    e = X25519PrivateKey.generate()
    payload = os.urandom(32)
    msg = pub_of(e)
    sym.mix_hash(pub_of(e))
    sym.mix_key(dh(e, re))
    sym.mix_key(dh(e, rs))
    msg += sym.encrypt_and_hash(payload)
    print("msg2", msg.hex(), flush=True)
    print("rs", rs.hex(), flush=True)
    return derive(sym.h, peer_payload, payload, False)


def serve(send_key, recv_key, remote_index):
    counter = 0
    for line in sys.stdin:
        parts = line.split()
        if not parts or parts[0] == "quit":
            return
        if parts[0] == "open":
            pkt = bytes.fromhex(parts[1]) if len(parts) > 1 else b""
            header = pkt[:16]
            ctr = struct.unpack(">Q", header[8:16])[0]
            try:
                plain = ChaCha20Poly1305(recv_key).decrypt(b"\x00" * 4 + struct.pack(">Q", ctr),
                                                           pkt[16:], header)
                print("plain", pkt[1], plain.hex() or "-", flush=True)
            except Exception:
                print("fail", flush=True)
        elif parts[0] == "seal":
            code = int(parts[1])
            body = bytes.fromhex(parts[2]) if len(parts) > 2 and parts[2] != "-" else b""
            header = struct.pack(">BBBBIQ", 1, code, 0, 0, remote_index, counter)
            sealed = ChaCha20Poly1305(send_key).encrypt(b"\x00" * 4 + struct.pack(">Q", counter),
                                                        body, header)
            counter += 1
            print("packet", (header + sealed).hex(), flush=True)


def main():
    role = sys.argv[1]
    s_priv = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
    if role == "initiator":
        send_key, recv_key = run_initiator(s_priv, bytes.fromhex(sys.argv[3]))
    else:
        send_key, recv_key = run_responder(s_priv)
    remote_index = int(sys.stdin.readline().split()[1])  # "remote <index>"
    serve(send_key, recv_key, remote_index)


if __name__ == "__main__":
    main()
