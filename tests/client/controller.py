#!/usr/bin/python3
"""A stand-in controller for tests: the mesh-client HTTPS API on 127.0.0.1.

It speaks the controller side of the client protocol, written independently
of the C++ client: SRP-6a login (4096-bit group, g = 5, SHA-256; u = H(A|B),
M1 = H(A|B|S), M2 = H(A|M1|S), key string hex(S)), device registration, the
AES-256-GCM envelope and the ten API paths, with per-device state.

Start:
    controller.py --dir DIR [--user NAME:PASSWORD[:TOTP]]...
It makes two self-signed certificates in DIR (the second one expired and
issued for another name), binds free ports on 127.0.0.1 and prints one JSON
line on standard output once it serves:
    {"port": ..., "control_port": ..., "cert": ..., "key": ..., "cert2": ...,
     "key2": ..., "fingerprint": ..., "fingerprint2": ...}
It stops on SIGTERM/SIGINT, or by itself when its parent process goes away.

Control interface: plain HTTP on 127.0.0.1:control_port, JSON in and out.
    GET  /requests            every API request: method, path, headers
                              (ordered [name, value] pairs), body (text),
                              body_b64 (raw bytes), device (header value),
                              plaintext (decrypted envelope text or null)
    POST /requests/clear
    GET  /connections         TLS handshakes: ok, version, error, reused
    GET  /streams             streamed replies: op, bytes, sent, complete
    GET  /devices             per-device state (token, maps, revoked, ...)
    GET  /sessions            SRP sessions: sid, username, b_pub, S, key, u,
                              m1 (expected), m2, verified
    POST /users               {"username", "password", "totp"?, "salt"?}
    POST /revoke              {"device_id"}: its calls get 403 device_revoked
    POST /answers             {op: value}: the decrypted answer of a device
                              call (or of devices/register) on op is
                              exactly value
    POST /config              {"exits": [...], "maps_allowed": bool,
                              "connect": {...merged into the connect answer},
                              "next_device": id of the next registration,
                              "device_token": the token the next
                              registrations get (a fresh one when absent)}
    POST /faults              merge fault switches (below); /faults/clear
    POST /seal                {"key", "plaintext"} -> envelope
    POST /open                {"key", "envelope"} -> {"plaintext"} | {"error"}
Fault switches:
    "raw": {op: {"status", "body", "content_type"?}}   op "*" matches all;
           the probe path is "license/info"
    "stream": {op: {"status", "bytes"}}   a reply body of that many bytes
           (one JSON string of "a"s) written in 64 KiB pieces, never held
           whole; /streams tells how far each got before the client left
    "envelope": {op: kind}   kind: not_envelope, missing_tag, long_nonce,
           unpadded_tag, bad_b64_nonce, wrong_key, tampered, empty_plaintext,
           non_utf8, not_json, extra_members
    "srp": kind   bad_m2, upper_m2, m2_other_key, b_leading_zeros, b_zero,
           b_equal_n, b_odd, b_bad_char, salt_upper, omit_sid, omit_salt,
           omit_b, omit_server_proof
    "srp_b": hex             fixed server secret b
    "stall_seconds": n       wait n seconds before every reply
    "unfinished": {op: kind}   a reply that never completes, until the client
           leaves (at most 120 s): "continue" sends "100 Continue" over and
           over, "headers" a "200 OK" status line and one header, no more
    "cert": 1 | 2            certificate for new connections
    "tls_max", "tls_min": "1.2" | "1.3"
"""

import argparse
import base64
import binascii
import datetime
import hashlib
import http.server
import json
import os
import secrets
import select
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509.oid import NameOID

N_HEX = (
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74"
    "020bbea63b139b22514a08798e3404ddef9519b3cd3a431b302b0a6df25f1437"
    "4fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
    "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece45b3dc2007cb8a163bf05"
    "98da48361c55d39a69163fa8fd24cf5f83655d23dca3ad961c62f356208552bb"
    "9ed529077096966d670c354e4abc9804f1746c08ca18217c32905e462e36ce3b"
    "e39e772c180e86039b2783a2ec07a28fb5c55df06f4c52c9de2bcbf695581718"
    "3995497cea956ae515d2261898fa051015728e5a8aaac42dad33170d04507a33"
    "a85521abdf1cba64ecfb850458dbef0a8aea71575d060c7db3970f85a6e1e4c7"
    "abf5ae8cdb0933d71e8c94e04a25619dcee3d2261ad2ee6bf12ffa06d98a0864"
    "d87602733ec86a64521f2b18177b200cbbe117577a615d6c770988c0bad946e2"
    "08e24fa074e5ab3143db5bfce0fd108e4b82d120a92108011a723c12a787e6d7"
    "88719a10bdba5b2699c327186af4e23c1a946834b6150bda2583e9ca2ad44ce8"
    "dbbbc2db04de8ef92e8efc141fbecaa6287c59474e6bc05d99b2964fa090c3a2"
    "233ba186515be7ed1f612970cee2d7afb81bdd762170481cd0069127d5b05aa9"
    "93b4ea988d8fddc186ffb7dc90a6c08f4df435c934063199ffffffffffffffff")
N = int(N_HEX, 16)
G = 5
API_PREFIX = "/api/mesh-client/v1/"
PROBE_PATH = "/api/license/info"


# ---------------------------------------------------------------- helpers

def to_bytes(v):
    """Minimal big-endian bytes; zero gives b"\\x00"."""
    return v.to_bytes(max(1, (v.bit_length() + 7) // 8), "big")


def h(*parts):
    d = hashlib.sha256()
    for p in parts:
        d.update(p)
    return d.digest()


def h_int(*parts):
    return int.from_bytes(h(*parts), "big")


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def b64(data):
    return base64.b64encode(data).decode()


def b64_strict(text):
    return base64.b64decode(text.encode(), validate=True)


def seal(key_string, plaintext):
    key = hashlib.sha256(key_string.encode()).digest()
    nonce = secrets.token_bytes(12)
    out = AESGCM(key).encrypt(nonce, plaintext, None)
    return {"ciphertext": b64(out[:-16]), "nonce": b64(nonce), "tag": b64(out[-16:])}


def open_envelope(key_string, env):
    key = hashlib.sha256(key_string.encode()).digest()
    nonce = b64_strict(env["nonce"])
    data = b64_strict(env["ciphertext"]) + b64_strict(env["tag"])
    return AESGCM(key).decrypt(nonce, data, None)


def srp_k():
    n = to_bytes(N)
    return h_int(n, G.to_bytes(len(n), "big"))


def srp_x(salt, user, password):
    return h_int(salt, h(user.encode() + b":" + password.encode()))


def make_cert(directory, name, common_name, expired):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = (now - datetime.timedelta(days=30), now - datetime.timedelta(days=1)) if expired else \
        (now - datetime.timedelta(days=1), now + datetime.timedelta(days=30))
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(end)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(common_name)]), critical=False)
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(directory, name + ".pem")
    key_path = os.path.join(directory, name + ".key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    fingerprint = hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).hexdigest()
    return cert_path, key_path, fingerprint


class ApiFailure(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


# ---------------------------------------------------------------- state

class Controller:
    def __init__(self, certs):
        self.lock = threading.Lock()
        self.certs = certs  # {1: (cert, key), 2: (cert, key)}
        self.users = {}
        self.sessions = {}
        self.devices = {}
        self.next_device = 1
        self.requests = []
        self.connections = []
        self.streams = []
        self.faults = {}
        self.answers = {}
        self.config = {"maps_allowed": True, "connect": {}, "exits": [
            {"member_id": 7, "node_id": 70, "node_name": "gw-seven", "network_name": "office",
             "vni": 4097, "subnet": "10.77.0.0/24", "endpoint": "127.0.0.1:51820",
             "endpoint_v6": "", "is_egress": False, "online": True},
            {"member_id": 8, "node_id": 80, "node_name": "gw-eight", "network_name": "lab",
             "vni": 4098, "subnet": "10.78.0.0/24", "endpoint": "127.0.0.1:51821",
             "endpoint_v6": "[::1]:51821", "is_egress": True, "online": False}]}

    # -- TLS
    def tls_context(self):
        with self.lock:
            which = int(self.faults.get("cert", 1))
            tls_max, tls_min = self.faults.get("tls_max"), self.faults.get("tls_min")
        versions = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = versions.get(tls_min, ssl.TLSVersion.TLSv1_2)
        ctx.maximum_version = versions.get(tls_max, ssl.TLSVersion.TLSv1_3)
        ctx.load_cert_chain(*self.certs[which])
        return ctx

    # -- SRP
    def login_start(self, body):
        user = self.users.get(body.get("username"))
        if user is None:
            raise ApiFailure(401, "bad_credentials", "用户名或密码错误")
        a_pub = int(body["a_pub"], 16)
        if a_pub % N == 0:
            raise ApiFailure(400, "bad_a", "A 非法")
        fault = self.faults.get("srp")
        b = int(self.faults["srp_b"], 16) if "srp_b" in self.faults else int.from_bytes(secrets.token_bytes(32), "big")
        v = pow(G, srp_x(user["salt"], user["username"], user["password"]), N)
        b_pub = (srp_k() * v + pow(G, b, N)) % N
        sid = secrets.token_hex(16)
        self.sessions[sid] = {"sid": sid, "username": user["username"], "a_pub": a_pub, "b": b,
                              "b_pub": b_pub, "v": v, "verified": False}
        b_hex = to_bytes(b_pub).hex()
        b_hex = {"b_leading_zeros": "0000" + b_hex, "b_zero": "", "b_equal_n": to_bytes(N).hex(),
                 "b_odd": "abc", "b_bad_char": "zz" + b_hex}.get(fault, b_hex)
        salt_hex = user["salt"].hex().upper() if fault == "salt_upper" else user["salt"].hex()
        reply = {"sid": sid, "salt": salt_hex, "b_pub": b_hex}
        for name, key in (("omit_sid", "sid"), ("omit_salt", "salt"), ("omit_b", "b_pub")):
            if fault == name:
                del reply[key]
        return reply

    def session_values(self, s):
        a_pub, b_pub = s["a_pub"], s["b_pub"]
        u = h_int(to_bytes(a_pub), to_bytes(b_pub))
        secret = pow(a_pub * pow(s["v"], u, N), s["b"], N)
        m1 = h(to_bytes(a_pub), to_bytes(b_pub), to_bytes(secret))
        m2 = h(to_bytes(a_pub), m1, to_bytes(secret))
        return {"u": u, "S": secret, "m1": m1, "m2": m2, "key": to_bytes(secret).hex()}

    def login_verify(self, body):
        s = self.sessions.get(body.get("sid"))
        if s is None:
            raise ApiFailure(401, "bad_session", "会话不存在或已过期")
        values = self.session_values(s)
        if body.get("client_proof") != values["m1"].hex():
            raise ApiFailure(401, "bad_credentials", "用户名或密码错误")
        user = self.users[s["username"]]
        if user.get("totp"):
            if "totp" not in body:
                raise ApiFailure(401, "need_2fa", "需要一次性密码")
            if body["totp"] != user["totp"]:
                raise ApiFailure(401, "bad_totp", "一次性密码不对")
        s["verified"] = True
        fault = self.faults.get("srp")
        proof = values["m2"].hex()
        if fault == "bad_m2":
            proof = h(b"not the proof").hex()
        elif fault == "upper_m2":
            proof = proof.upper()
        elif fault == "m2_other_key":
            proof = h(to_bytes(s["a_pub"]), values["m1"], h(to_bytes(values["S"]))).hex()
        return {} if fault == "omit_server_proof" else {"server_proof": proof}

    # -- devices
    def register(self, body):
        s = self.sessions.get(body.get("sid"))
        if s is None or not s["verified"]:
            raise ApiFailure(401, "bad_session", "会话未通过验证")
        key = self.session_values(s)["key"]
        inner = self.open_or_fail(key, body.get("body"))
        for name in ("name", "platform", "public_key"):
            if not isinstance(inner.get(name), str):
                raise ApiFailure(400, "bad_request", "缺少 " + name)
        dev_id = self.next_device
        self.next_device += 1
        token = self.config.get("device_token", secrets.token_hex(24))
        device = {"device_id": dev_id, "device_token": token, "username": s["username"],
                  "name": inner["name"], "platform": inner["platform"], "public_key": inner["public_key"],
                  "wire_node_id": 5000 + dev_id, "tunnel_ip": "10.77.0.%d" % (10 + dev_id),
                  "revoked": False, "member_id": 0, "maps": [], "next_map": 1}
        self.devices[dev_id] = device
        answer = {k: device[k] for k in ("device_token", "username", "device_id", "wire_node_id", "tunnel_ip")}
        return key, answer, compact(inner)

    def open_or_fail(self, key, env):
        try:
            return json.loads(open_envelope(key, env).decode("utf-8"))
        except Exception as e:  # any fault of the envelope
            raise ApiFailure(400, "bad_envelope", "信封打不开:%s" % type(e).__name__)

    def device_for(self, header):
        try:
            device = self.devices.get(int(header))
        except (TypeError, ValueError):
            device = None
        if device is None:
            raise ApiFailure(401, "device_unknown", "设备未注册")
        if device["revoked"]:
            raise ApiFailure(403, "device_revoked", "设备已被管理员吊销")
        return device

    def device_answer(self, op, device, body):
        if op == "connect":
            return self.connect_answer(device, body)
        if op == "disconnect":
            device["member_id"] = 0
            return {"ok": True}
        if op == "exits":
            return {"exits": self.config["exits"], "current_member_id": device["member_id"]}
        if op == "logout":
            del self.devices[device["device_id"]]
            return {"ok": True}
        if op == "maps/list":
            return {"allowed": self.config["maps_allowed"], "maps": device["maps"]}
        if op == "maps/add":
            return {"map": self.add_map(device, body)}
        if op == "maps/del":
            before = len(device["maps"])
            device["maps"] = [m for m in device["maps"] if m["id"] != body.get("id")]
            if len(device["maps"]) == before:
                raise ApiFailure(404, "map_not_found", "映射不存在")
            return {"ok": True}
        raise ApiFailure(404, "not_found", "没有这个接口")

    def connect_answer(self, device, body):
        member = body.get("member_id")
        exit_info = next((e for e in self.config["exits"] if e["member_id"] == member), None)
        if exit_info is None:
            raise ApiFailure(404, "exit_not_found", "出口不存在")
        device["member_id"] = member
        answer = {"device_id": device["device_id"], "wire_node_id": device["wire_node_id"],
                  "tunnel_ip": device["tunnel_ip"], "vtep_prefix_len": 24, "mtu": 1380, "obfs": "",
                  "quic": "", "keepalive": 25,
                  "gateway": {"member_id": member, "node_id": exit_info["node_id"],
                              "node_name": exit_info["node_name"], "wire_node_id": 1000 + member,
                              "public_key": b64(hashlib.sha256(b"gw%d" % member).digest()),
                              "endpoint": exit_info["endpoint"], "endpoint_v6": exit_info["endpoint_v6"],
                              "vtep_ip": "10.77.0.1"},
                  "routes": [exit_info["subnet"]], "dns": [], "full_tunnel": False,
                  "gateway_ready_hint_secs": 0, "maps": device["maps"], "dial_family": "",
                  "compress": False, "batch_io": False, "ext": None}
        answer.update(self.config["connect"])
        return answer

    def add_map(self, device, body):
        if not self.config["maps_allowed"]:
            raise ApiFailure(403, "maps_not_allowed", "该账号不能建临时映射")
        prefix = body.get("prefix_len")
        if not isinstance(prefix, int) or not 1 <= prefix <= 32:
            raise ApiFailure(400, "bad_prefix", "掩码非法")
        ttl = body.get("ttl_secs", 0)
        entry = {"id": device["next_map"], "mesh_addr": body.get("mesh_addr"), "lan_addr": body.get("lan_addr"),
                 "prefix_len": prefix, "addr_count": 2 ** (32 - prefix), "note": body.get("note", ""),
                 "expires_at": (datetime.datetime.now(datetime.timezone.utc)
                                + datetime.timedelta(seconds=ttl)).strftime("%Y-%m-%dT%H:%M:%SZ"),
                 "remaining_secs": ttl}
        device["next_map"] += 1
        device["maps"].append(entry)
        return entry


def faulty_envelope(kind, key, answer_text):
    """The reply envelope of a device call, altered by an envelope fault."""
    plaintext = {"empty_plaintext": b"", "non_utf8": b"\"\xff\xfe\"", "not_json": b"{not json"}.get(
        kind, answer_text.encode())
    env = seal("some other key" if kind == "wrong_key" else key, plaintext)
    if kind == "not_envelope":
        return {"ok": True}
    if kind == "missing_tag":
        del env["tag"]
    elif kind == "long_nonce":
        env["nonce"] = b64(secrets.token_bytes(16))
    elif kind == "unpadded_tag":
        env["tag"] = env["tag"].rstrip("=")
    elif kind == "bad_b64_nonce":
        env["nonce"] = "*" + env["nonce"][1:]
    elif kind == "tampered":
        raw = bytearray(b64_strict(env["tag"]))
        raw[0] ^= 1
        env["tag"] = b64(bytes(raw))
    elif kind == "extra_members":
        env["success"] = True
        env["note"] = "ignored"
    return env


# ---------------------------------------------------------------- API server

class ApiHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "qf-test-controller"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_request("GET")

    def do_POST(self):
        self.handle_request("POST")

    def send_bytes(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def send_stream(self, ctl, op, status, size):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        piece = b"a" * 65536
        sent, complete = 0, False
        try:
            while sent < size:
                chunk = piece[:min(len(piece), size - sent)]
                if sent == 0:
                    chunk = b'"' + chunk[1:]
                if sent + len(chunk) == size:
                    chunk = chunk[:-1] + b'"'
                self.wfile.write(chunk)
                sent += len(chunk)
            self.wfile.flush()
            complete = True
        except OSError:  # the client closed the connection
            pass
        with ctl.lock:
            ctl.streams.append({"op": op, "bytes": size, "sent": sent, "complete": complete})

    def send_unfinished(self, kind):
        self.close_connection = True
        try:
            if kind == "headers":
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")
                self.wfile.flush()
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                if kind == "continue":
                    self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                    self.wfile.flush()
                # The client going away makes the socket readable (end of file).
                if select.select([self.connection], [], [], 0.2)[0] and not self.connection.recv(1):
                    return
        except OSError:  # the client closed the connection
            pass

    def send_json(self, status, value):
        self.send_bytes(status, compact(value).encode())

    def handle_request(self, method):
        ctl = self.server.controller
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        record = {"method": method, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                  "body": raw.decode("utf-8", "replace"), "body_b64": b64(raw),
                  "device": self.headers.get("x-qf-device"), "plaintext": None}
        with ctl.lock:
            ctl.requests.append(record)
            stall = float(ctl.faults.get("stall_seconds", 0))
        if stall:
            time.sleep(stall)
        with ctl.lock:
            unfinished = ctl.faults.get("unfinished", {})
            never = unfinished.get(self.path[len(API_PREFIX):]) or unfinished.get("*")
        if never:
            return self.send_unfinished(never)
        if self.path == PROBE_PATH:
            op = "license/info"
        elif self.path.startswith(API_PREFIX) and method == "POST":
            op = self.path[len(API_PREFIX):]
        else:
            return self.send_json(404, {"message": "not found"})
        with ctl.lock:
            raw_fault = ctl.faults.get("raw", {})
            forced = raw_fault.get(op) or raw_fault.get("*")
        if forced:
            return self.send_bytes(int(forced.get("status", 200)), forced.get("body", "").encode(),
                                   forced.get("content_type", "application/json"))
        with ctl.lock:
            streamed = ctl.faults.get("stream", {}).get(op)
        if streamed:
            return self.send_stream(ctl, op, int(streamed.get("status", 200)), int(streamed["bytes"]))
        if op == "license/info":
            return self.send_json(404, {"message": "no license here"})
        try:
            body = json.loads(raw.decode("utf-8"))
            with ctl.lock:
                status, reply = self.dispatch(ctl, op, body, record)
        except ApiFailure as e:
            status, reply = e.status, {"success": False, "error": {"code": e.code, "message": e.message}}
        except (ValueError, KeyError, TypeError, AttributeError) as e:
            status, reply = 400, {"success": False, "error": {"code": "bad_request", "message": str(e)}}
        self.send_json(status, reply)

    def dispatch(self, ctl, op, body, record):
        if op == "login/start":
            return 200, ctl.login_start(body)
        if op == "login/verify":
            return 200, ctl.login_verify(body)
        if op == "devices/register":
            key, answer, inner_text = ctl.register(body)
            record["plaintext"] = inner_text
            return 200, self.reply_envelope(ctl, op, key, ctl.answers.get(op, answer))
        device = ctl.device_for(self.headers.get("x-qf-device"))
        key = device["device_token"]
        inner = ctl.open_or_fail(key, body)
        record["plaintext"] = open_envelope(key, body).decode("utf-8")
        answer = ctl.answers[op] if op in ctl.answers else ctl.device_answer(op, device, inner)
        return 200, self.reply_envelope(ctl, op, key, answer)

    def reply_envelope(self, ctl, op, key, answer):
        kinds = ctl.faults.get("envelope", {})
        kind = kinds.get(op) or kinds.get("*")
        return faulty_envelope(kind, key, compact(answer))


class TlsServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        tls = self.controller.tls_context().wrap_socket(request, server_side=True, do_handshake_on_connect=False)
        tls.settimeout(30)
        try:
            tls.do_handshake()
        except (ssl.SSLError, OSError) as e:
            with self.controller.lock:
                self.controller.connections.append({"ok": False, "version": None, "error": str(e)})
            tls.close()
            return
        with self.controller.lock:
            self.controller.connections.append({"ok": True, "version": tls.version(), "error": None,
                                                "reused": tls.session_reused})
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


# ---------------------------------------------------------------- control server

class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, value, status=200):
        body = compact(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        ctl = self.server.controller
        with ctl.lock:
            if self.path == "/requests":
                return self.reply(ctl.requests)
            if self.path == "/connections":
                return self.reply(ctl.connections)
            if self.path == "/streams":
                return self.reply(ctl.streams)
            if self.path == "/devices":
                return self.reply(list(ctl.devices.values()))
            if self.path == "/sessions":
                out = []
                for s in ctl.sessions.values():
                    v = ctl.session_values(s)
                    out.append({"sid": s["sid"], "username": s["username"], "b_pub": to_bytes(s["b_pub"]).hex(),
                                "a_pub": to_bytes(s["a_pub"]).hex(), "S": to_bytes(v["S"]).hex(),
                                "u": to_bytes(v["u"]).hex(), "m1": v["m1"].hex(), "m2": v["m2"].hex(),
                                "key": v["key"], "verified": s["verified"]})
                return self.reply(out)
        self.reply({"error": "unknown"}, 404)

    def do_POST(self):
        ctl = self.server.controller
        arg = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)) or b"{}")
        with ctl.lock:
            result = self.run_command(ctl, arg)
        if result is None:
            return self.reply({"error": "unknown"}, 404)
        self.reply(result)

    def run_command(self, ctl, arg):
        if self.path == "/requests/clear":
            ctl.requests.clear()
            ctl.connections.clear()
        elif self.path == "/users":
            salt = bytes.fromhex(arg["salt"]) if "salt" in arg else secrets.token_bytes(16)
            ctl.users[arg["username"]] = {"username": arg["username"], "password": arg["password"],
                                         "totp": arg.get("totp"), "salt": salt}
        elif self.path == "/revoke":
            ctl.devices[int(arg["device_id"])]["revoked"] = True
        elif self.path == "/answers":
            ctl.answers.update(arg)
        elif self.path == "/config":
            for key in ("exits", "maps_allowed", "device_token"):
                if key in arg:
                    ctl.config[key] = arg[key]
            ctl.config["connect"].update(arg.get("connect", {}))
            if "next_device" in arg:
                ctl.next_device = int(arg["next_device"])
        elif self.path == "/faults":
            ctl.faults.update(arg)
        elif self.path == "/faults/clear":
            ctl.faults.clear()
        elif self.path == "/seal":
            return seal(arg["key"], arg["plaintext"].encode())
        elif self.path == "/open":
            try:
                return {"plaintext": open_envelope(arg["key"], arg["envelope"]).decode("utf-8")}
            except Exception as e:
                return {"error": type(e).__name__}
        else:
            return None
        return {"ok": True}


class ControlServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


# ---------------------------------------------------------------- main

def watch_parent(parent):
    while True:
        time.sleep(0.5)
        if os.getppid() != parent:
            os._exit(0)


def main():
    parser = argparse.ArgumentParser(description="stand-in controller for tests")
    parser.add_argument("--dir", required=True, help="folder for the certificates")
    parser.add_argument("--user", action="append", default=[], help="NAME:PASSWORD[:TOTP]")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    args = parser.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    cert1, key1, fp1 = make_cert(args.dir, "controller", "qf-controller.test", expired=False)
    cert2, key2, fp2 = make_cert(args.dir, "controller2", "other-name.test", expired=True)
    ctl = Controller({1: (cert1, key1), 2: (cert2, key2)})
    for spec in args.user:
        name, password, *totp = spec.split(":", 2)
        ctl.users[name] = {"username": name, "password": password, "totp": totp[0] if totp else None,
                           "salt": secrets.token_bytes(16)}

    api = TlsServer(("127.0.0.1", args.port), ApiHandler)
    api.controller = ctl
    control = ControlServer(("127.0.0.1", args.control_port), ControlHandler)
    control.controller = ctl
    for server in (api, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()

    print(json.dumps({"port": api.server_address[1], "control_port": control.server_address[1],
                      "cert": cert1, "key": key1, "cert2": cert2, "key2": key2,
                      "fingerprint": fp1, "fingerprint2": fp2}), flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    stop.wait()


if __name__ == "__main__":
    main()
