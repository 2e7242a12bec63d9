#!/bin/bash
# Data-plane throughput of the mesh engine against wireguard-go and nebula,
# in the same set-up: two network namespaces joined by a veth pair, one tunnel
# daemon in each, each daemon pinned to one core. Prints iperf3 TCP (one
# stream) and UDP packet rates at 1400 and 92 bytes, and our ratio to each.
#
#   bench/mesh_netns_bench.sh [build-dir]     (root; default build dir: build)
#   BENCH_ONLY=qf,wg,nebula  BENCH_SECS=5  choose the daemons and the length of each run
#   BENCH_STREAMS=1  iperf3 client processes in each UDP run (one core each; up to 3)
#   QF_UNDERLAY_EXTRA='quic = "fast"'  lines added to qf-node's [underlay] table
#   QF_TOML_EXTRA=$'[compress]\nenabled = true'  tables appended to qf-node's node.toml
#   IPERF_EXTRA=--repeating-payload  options added to every iperf3 client run
#
# Not a test: it prints figures. Needs iperf3, wireguard-go, nebula, taskset.
set -euo pipefail

BUILD=${1:-build}
QF_NODE=$(realpath "$BUILD/bin/qf-node")
SECS=${BENCH_SECS:-5}
CPU_A=${BENCH_CPU_A:-2}
CPU_B=${BENCH_CPU_B:-3}
# iperf3 clients and servers: one core each, away from the daemons'.
STREAMS=${BENCH_STREAMS:-1}
read -r -a CPU_GEN <<<"${BENCH_CPU_GEN:-4 5 6}"
read -r -a CPU_SRV <<<"${BENCH_CPU_SRV:-7 0 1}"
TAG=qfb$$
NS1=${TAG}a
NS2=${TAG}b
# wireguard-go names its control socket after the interface, in a folder
# that every namespace shares: the two interfaces need different names.
WG1=wq$$a
WG2=wq$$b
WORK=$(mktemp -d /tmp/qf-bench.XXXXXX)
PIDS=()

cleanup() {
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  sleep 0.3
  ip netns del "$NS1" 2>/dev/null || true
  ip netns del "$NS2" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

in1() { ip netns exec "$NS1" "$@"; }
in2() { ip netns exec "$NS2" "$@"; }
# Daemons start straight from this shell (not through a function in the
# background, whose pid would be a subshell's), so that $! is the daemon.
daemon1() { local log=$1; shift; ip netns exec "$NS1" "$@" >"$log" 2>&1 & PIDS+=($!); }
daemon2() { local log=$1; shift; ip netns exec "$NS2" "$@" >"$log" 2>&1 & PIDS+=($!); }

setup_netns() {
  ip netns add "$NS1"
  ip netns add "$NS2"
  in1 ip link set lo up
  in2 ip link set lo up
  ip link add v1 netns "$NS1" type veth peer name v2 netns "$NS2"
  in1 ip addr add 192.168.99.1/24 dev v1
  in2 ip addr add 192.168.99.2/24 dev v2
  # A jumbo underlay, so that every tunnel can use a 1500-byte MTU and a
  # 1400-byte UDP datagram crosses each of them unfragmented.
  in1 ip link set v1 mtu 9000 up
  in2 ip link set v2 mtu 9000 up
  # The daemons keep their sockets at the system's default buffer sizes:
  # raise those defaults here, as an operator would for a busy node.
  for n in in1 in2; do $n sysctl -qw net.core.rmem_default=8388608 net.core.wmem_default=8388608; done
}

stop_daemons() {
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null || true; done
  PIDS=()
  ip netns del "$NS1" 2>/dev/null || true
  ip netns del "$NS2" 2>/dev/null || true
  sleep 0.5
}

wait_ping() {
  for _ in $(seq 1 100); do
    in1 ping -c 1 -W 1 "$1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "tunnel to $1 never came up" >&2
  return 1
}

# ---- the mesh engine -------------------------------------------------------
start_qf() {
  local pub1 priv1 pub2 priv2
  read -r pub1 priv1 < <("$QF_NODE" --keypair)
  read -r pub2 priv2 < <("$QF_NODE" --keypair)
  mkdir -p "$WORK/q1" "$WORK/q2"
  echo "$priv1" >"$WORK/q1/wg.key"
  echo "$priv2" >"$WORK/q2/wg.key"
  for i in 1 2; do
    local peer=$((3 - i)) ppub
    [ $i = 1 ] && ppub=$pub2 || ppub=$pub1
    cat >"$WORK/q$i/node.toml" <<EOF
node_id = $i
role = "client"
[underlay]
kind = "mesh0"
interface = "qfb0"
listen_port = 51820
mtu = 1500
assumed_path_mtu = 9000
vtep_ip = "10.99.0.$i"
private_key_file = "$WORK/q$i/wg.key"
batch_io = true
${QF_UNDERLAY_EXTRA:-}
[[underlay.peers]]
node_id = $peer
public_key = "$ppub"
endpoint = "192.168.99.$peer:51820"
vtep_ip = "10.99.0.$peer"
${QF_TOML_EXTRA:-}
EOF
  done
  daemon1 "$WORK/q1.log" taskset -c "$CPU_A" "$QF_NODE" "$WORK/q1/node.toml"
  daemon2 "$WORK/q2.log" taskset -c "$CPU_B" "$QF_NODE" "$WORK/q2/node.toml"
  wait_ping 10.99.0.2
}

# ---- wireguard-go, configured through its control socket -------------------
wg_hex() { base64 -d | od -An -tx1 | tr -d ' \n'; }

wg_set() {  # ns iface config-text
  printf 'set=1\n%s\n\n' "$3" | ip netns exec "$1" nc -U -N "/var/run/wireguard/$2.sock" >/dev/null
}

start_wg() {
  local k1 k2 p1 p2
  k1=$(head -c 32 /dev/urandom | base64)
  k2=$(head -c 32 /dev/urandom | base64)
  p1=$(python3 -c "import base64,sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey as K
from cryptography.hazmat.primitives import serialization as s
k=K.from_private_bytes(base64.b64decode(sys.argv[1]))
print(k.public_key().public_bytes(s.Encoding.Raw,s.PublicFormat.Raw).hex())" "$k1")
  p2=$(python3 -c "import base64,sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey as K
from cryptography.hazmat.primitives import serialization as s
k=K.from_private_bytes(base64.b64decode(sys.argv[1]))
print(k.public_key().public_bytes(s.Encoding.Raw,s.PublicFormat.Raw).hex())" "$k2")
  daemon1 "$WORK/wg1.log" env WG_PROCESS_FOREGROUND=1 taskset -c "$CPU_A" wireguard-go -f "$WG1"
  daemon2 "$WORK/wg2.log" env WG_PROCESS_FOREGROUND=1 taskset -c "$CPU_B" wireguard-go -f "$WG2"
  for _ in $(seq 1 50); do
    test -S "/var/run/wireguard/$WG1.sock" && test -S "/var/run/wireguard/$WG2.sock" && break
    sleep 0.1
  done
  wg_set "$NS1" "$WG1" "private_key=$(echo "$k1" | wg_hex)
listen_port=51820
public_key=$p2
endpoint=192.168.99.2:51820
allowed_ip=10.98.0.2/32"
  wg_set "$NS2" "$WG2" "private_key=$(echo "$k2" | wg_hex)
listen_port=51820
public_key=$p1
endpoint=192.168.99.1:51820
allowed_ip=10.98.0.1/32"
  in1 ip addr add 10.98.0.1/24 dev "$WG1"
  in2 ip addr add 10.98.0.2/24 dev "$WG2"
  in1 ip link set "$WG1" mtu 1500 up
  in2 ip link set "$WG2" mtu 1500 up
  wait_ping 10.98.0.2
}

# ---- nebula -----------------------------------------------------------------
start_nebula() {
  local d=$WORK/neb
  mkdir -p "$d"
  (cd "$d" && nebula-cert ca -name bench >/dev/null &&
    nebula-cert sign -name n1 -ip 10.97.0.1/24 >/dev/null &&
    nebula-cert sign -name n2 -ip 10.97.0.2/24 >/dev/null)
  for i in 1 2; do
    local peer=$((3 - i))
    cat >"$d/n$i.yml" <<EOF
pki:
  ca: $d/ca.crt
  cert: $d/n$i.crt
  key: $d/n$i.key
static_host_map:
  "10.97.0.$peer": ["192.168.99.$peer:4242"]
lighthouse:
  am_lighthouse: false
  hosts: []
listen:
  host: 0.0.0.0
  port: 4242
punchy:
  punch: false
tun:
  dev: nebb0
  mtu: 1500
logging:
  level: warning
firewall:
  outbound:
    - port: any
      proto: any
      host: any
  inbound:
    - port: any
      proto: any
      host: any
EOF
  done
  daemon1 "$WORK/neb1.log" taskset -c "$CPU_A" nebula -config "$d/n1.yml"
  daemon2 "$WORK/neb2.log" taskset -c "$CPU_B" nebula -config "$d/n2.yml"
  wait_ping 10.97.0.2
}

# ---- measurements -------------------------------------------------------------
# Prints "tcp_mbps udp1400_kpps udp92_kpps" for the tunnel address $1.
# One UDP run: STREAMS iperf3 clients at once, each on its own core and
# against its own server, so that the tunnel rather than one iperf3 process
# (a single sender saturates its core near 110 kpps) sets the rate. Prints
# the packets received per second, in thousands, summed over the streams.
udp_rate() {
  local dst=$1 len=$2 i out=()
  for ((i = 0; i < STREAMS; i++)); do
    in1 taskset -c "${CPU_GEN[i]}" iperf3 -c "$dst" -p $((5201 + i)) -u -b 0 -l "$len" \
      -t "$SECS" -J ${IPERF_EXTRA:-} >"$WORK/udp$i.json" &
    out+=($!)
  done
  wait "${out[@]}"
  python3 - "$WORK" "$STREAMS" <<'PY'
import json, sys
total = 0.0
for i in range(int(sys.argv[2])):
    r = json.load(open(f"{sys.argv[1]}/udp{i}.json"))
    if "error" in r:
        sys.exit(f"iperf3 stream {i}: {r['error']}")
    s = r["end"]["sum"]
    total += (s["packets"] - s["lost_packets"]) / s["seconds"]
print(round(total / 1e3, 1))
PY
}

measure() {
  local dst=$1 i
  for ((i = 0; i < STREAMS; i++)); do
    in2 taskset -c "${CPU_SRV[i]}" iperf3 -s -p $((5201 + i)) -D -I "$WORK/iperf$i.pid" >/dev/null
  done
  sleep 0.5
  local tcp u1 u2
  tcp=$(in1 taskset -c "${CPU_GEN[0]}" iperf3 -c "$dst" -t "$SECS" -P 1 -J ${IPERF_EXTRA:-} |
    python3 -c 'import json,sys; print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6,1))')
  u1=$(udp_rate "$dst" 1400)
  u2=$(udp_rate "$dst" 92)
  for ((i = 0; i < STREAMS; i++)); do
    in2 kill "$(cat "$WORK/iperf$i.pid")" 2>/dev/null || true
  done
  echo "$tcp $u1 $u2"
}

run_one() {  # name start-function tunnel-address
  setup_netns
  "$2"
  local r
  r=$(measure "$3")
  stop_daemons
  echo "$r"
}

ONLY=${BENCH_ONLY:-qf,wg,nebula}
QF="0 0 0"; WG="0 0 0"; NEB="0 0 0"
[[ ,$ONLY, == *,qf,* ]] && QF=$(run_one qf-node start_qf 10.99.0.2)
[[ ,$ONLY, == *,wg,* ]] && WG=$(run_one wireguard-go start_wg 10.98.0.2)
[[ ,$ONLY, == *,nebula,* ]] && NEB=$(run_one nebula start_nebula 10.97.0.2)

python3 - "$QF" "$WG" "$NEB" <<'EOF'
import sys
names = ["qf-node", "wireguard-go", "nebula"]
rows = [list(map(float, a.split())) for a in sys.argv[1:4]]
cols = ["TCP 1 stream (Mbit/s)", "UDP 1400 B (kpps)", "UDP 92 B (kpps)"]
print(f"{'':14}" + "".join(f"{c:>24}" for c in cols))
for n, r in zip(names, rows):
    print(f"{n:14}" + "".join(f"{v:>24}" for v in r))
for i, n in ((1, "wireguard-go"), (2, "nebula")):
    ratios = [rows[0][k] / rows[i][k] if rows[i][k] else float("nan") for k in range(3)]
    print(f"{'qf / ' + n:14}" + "".join(f"{v:>24.2f}" for v in ratios))
EOF
