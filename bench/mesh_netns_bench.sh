#!/bin/bash
# Data-plane throughput of the mesh engine against wireguard-go, nebula and
# the null tunnel (a bench-only program of ours that moves packets between a
# TUN device and a UDP socket with no crypto: the system's own per-packet
# limit), in the same set-up: two network namespaces joined by a veth pair,
# one tunnel daemon in each, each daemon pinned to one core. Every set-up runs
# with the veth pair's GRO off and on. Prints, per tunnel:
#   - iperf3 TCP, one stream;
#   - UDP at 1400 and 92 bytes from our own sender (several threads, runs of
#     64 datagrams per sendmmsg), counted by our own receiver on the far side:
#     offered and delivered packets per second at full offered load, then
#     what is delivered at the saturating load (what full load delivered)
#     and at twice it (goodput past saturation);
#   - each daemon's CPU share during the full-load UDP run;
# then every target with its figure and ratio, all from this one run.
#
#   bench/mesh_netns_bench.sh [build-dir]     (root; default build dir: build)
#   BENCH_ONLY=qf,wg,nebula,null  BENCH_SECS=5  choose the tunnels and the length of each run
#   BENCH_THREADS=3  sender threads (and receiver threads), on BENCH_CPU_GEN / BENCH_CPU_SRV
#   BENCH_GRO="off on"  the veth GRO settings to run
#   QF_UNDERLAY_EXTRA='quic = "fast"'  lines added to qf-node's [underlay] table
#   QF_TOML_EXTRA=$'[compress]\nenabled = true'  tables appended to qf-node's node.toml
#   IPERF_EXTRA=--repeating-payload  options added to the iperf3 TCP run
#   QF_NODE=path/to/qf-node  another build's engine (its tools/ folder beside it), e.g. for a before/after table
#   QF_BATCH_IO=false  qf-node without batched I/O (adapter offload, segmented sends, coalesced receives)
#   BENCH_TCP_ONLY=1  the TCP figure only (no UDP sweeps)
#
# Not a test: it prints figures. Needs iperf3, wireguard-go, nebula, ethtool,
# taskset. Run it when the machine is quiet: it prints the load average.
set -euo pipefail

BUILD=${1:-build}
QF_NODE=$(realpath "${QF_NODE:-$BUILD/bin/qf-node}")
BLAST=$(realpath "$BUILD/bin/udp_blast_tool")
NULL_TUNNEL=$(realpath "$BUILD/bin/null_tunnel_tool")
SECS=${BENCH_SECS:-5}
CPU_A=${BENCH_CPU_A:-2}
CPU_B=${BENCH_CPU_B:-3}
# Senders and receivers: cores away from the daemons'.
THREADS=${BENCH_THREADS:-3}
CPU_GEN=${BENCH_CPU_GEN:-4,5,6}
CPU_SRV=${BENCH_CPU_SRV:-7,0,1}
GRO_MODES=${BENCH_GRO:-off on}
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
batch_io = ${QF_BATCH_IO:-true}
rx_mmsg = true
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
  rm -rf "$d"  # a fresh CA for every set-up (nebula-cert keeps an old one)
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

# ---- the null tunnel -------------------------------------------------------------
start_null() {
  daemon1 "$WORK/null1.log" taskset -c "$CPU_A" "$NULL_TUNNEL" nul0 1500 51821 192.168.99.2:51821 10.96.0.1
  daemon2 "$WORK/null2.log" taskset -c "$CPU_B" "$NULL_TUNNEL" nul0 1500 51821 192.168.99.1:51821 10.96.0.2
  wait_ping 10.96.0.2
}

# ---- measurements -------------------------------------------------------------
set_gro() {
  in1 ethtool -K v1 gro "$1" >/dev/null
  in2 ethtool -K v2 gro "$1" >/dev/null
}

# CPU time (clock ticks) of each daemon, space-separated.
daemon_ticks() {
  local p out=()
  for p in "${PIDS[@]}"; do out+=("$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)"); done
  echo "${out[*]}"
}

# One UDP run of $SECS s at `rate` datagrams/s (0: as fast as the sender
# goes) of `len` bytes to the tunnel address; prints "offered delivered cpuA
# cpuB" (packets per second; CPU shares in per cent).
udp_run() {
  local dst=$1 len=$2 rate=$3
  in2 taskset -c "$CPU_SRV" "$BLAST" recv 6000 $((SECS + 2)) "$THREADS" >"$WORK/recv.out" &
  local rpid=$!
  sleep 0.5
  local t0 t1 offered delivered
  t0=$(daemon_ticks)
  offered=$(in1 taskset -c "$CPU_GEN" "$BLAST" send "$dst" 6000 "$len" "$SECS" "$THREADS" "$rate" | awk '{print $2}')
  t1=$(daemon_ticks)
  wait "$rpid"
  delivered=$(awk '{print $2}' "$WORK/recv.out")
  python3 - "$offered" "$delivered" "$SECS" "$t0" "$t1" "$(getconf CLK_TCK)" <<'PY'
import sys
offered, delivered, secs = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
t0, t1, hz = sys.argv[4].split(), sys.argv[5].split(), float(sys.argv[6])
shares = [(float(b) - float(a)) / hz / secs * 100 for a, b in zip(t0, t1)] + [0, 0]
print(f"{offered:.0f} {delivered / secs:.0f} {shares[0]:.0f} {shares[1]:.0f}")
PY
}

# Full load, then the saturating load (what full load delivered) and twice
# it: prints "offered delivered cpuA cpuB delivered_at_sat delivered_at_2sat".
udp_sweep() {
  local dst=$1 len=$2 full sat two d
  full=$(udp_run "$dst" "$len" 0)
  d=$(echo "$full" | awk '{print $2}')
  sat=$(udp_run "$dst" "$len" "$d" | awk '{print $2}')
  two=$(udp_run "$dst" "$len" $((d * 2)) | awk '{print $2}')
  echo "$full $sat $two"
}

# Each daemon's CPU share in per cent between two daemon_ticks readings
# taken `secs` apart: "cpuA cpuB".
cpu_shares() {
  python3 - "$1" "$2" "$3" "$(getconf CLK_TCK)" <<'PY'
import sys
t0, t1, secs, hz = sys.argv[1].split(), sys.argv[2].split(), float(sys.argv[3]), float(sys.argv[4])
shares = [(float(b) - float(a)) / hz / secs * 100 for a, b in zip(t0, t1)] + [0, 0]
print(f"{shares[0]:.0f} {shares[1]:.0f}")
PY
}

# One line of figures for the tunnel address $1 with the current GRO
# setting: tcp_mbps and each daemon's CPU share during it, then the sweep of
# 1400 B, then the sweep of 92 B.
measure() {
  local dst=$1
  in2 taskset -c "${CPU_SRV%%,*}" iperf3 -s -p 5201 -D -I "$WORK/iperf.pid" >/dev/null
  sleep 0.5
  local tcp u1 u2 t0 t1
  t0=$(daemon_ticks)
  tcp=$(in1 taskset -c "${CPU_GEN%%,*}" iperf3 -c "$dst" -t "$SECS" -P 1 -J ${IPERF_EXTRA:-} |
    python3 -c 'import json,sys; print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6,1))')
  t1=$(daemon_ticks)
  tcp="$tcp $(cpu_shares "$t0" "$t1" "$SECS")"
  in2 kill "$(cat "$WORK/iperf.pid")" 2>/dev/null || true
  if [ -n "${BENCH_TCP_ONLY:-}" ]; then
    echo "$tcp $(echo 0 0 0 0 0 0 0 0 0 0 0 0)"
    return
  fi
  u1=$(udp_sweep "$dst" 1400)
  u2=$(udp_sweep "$dst" 92)
  echo "$tcp $u1 $u2"
}

# The batched I/O each qf-node reports in effect, and its counters (to
# standard error, beside the figures of the run).
qf_offloads() {
  local i
  for i in 1 2; do
    python3 - "$WORK/q$i/mesh0.json" "$i" "$1" <<'PY' >&2
import json, sys
try:
    st = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    sys.exit(print(f"qf-node {sys.argv[2]} (GRO {sys.argv[3]}): no status file"))
keys = ("tun_vnet_effective", "udp_gso_effective", "udp_gro_effective", "gso_sends", "gso_segments",
        "gro_receives", "gro_segments", "tun_frames_written", "tun_coalesced_frames", "tun_read_avg_len")
print(f"qf-node {sys.argv[2]} (GRO {sys.argv[3]}): " + " ".join(f"{k}={st.get(k)}" for k in keys))
PY
  done
}

run_one() {  # start-function tunnel-address; one line per GRO setting
  local gro
  for gro in $GRO_MODES; do
    setup_netns
    set_gro "$gro"
    "$1"
    echo "$gro $(measure "$2")"
    # The status file is rewritten every 5 s: wait for one from after the run.
    if [ "$1" = start_qf ]; then sleep 5; qf_offloads "$gro"; fi
    stop_daemons
  done
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
ONLY=${BENCH_ONLY:-qf,wg,nebula,null}
: >"$WORK/results"
for t in qf:start_qf:10.99.0.2 wg:start_wg:10.98.0.2 nebula:start_nebula:10.97.0.2 null:start_null:10.96.0.2; do
  IFS=: read -r name fn addr <<<"$t"
  [[ ,$ONLY, == *,$name,* ]] || continue
  run_one "$fn" "$addr" | sed "s/^/$name /" >>"$WORK/results"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$WORK/results" <<'EOF'
import sys
names = {"qf": "qf-node", "wg": "wireguard-go", "nebula": "nebula", "null": "null tunnel"}
res = {}
for line in open(sys.argv[1]):
    f = line.split()
    v = list(map(float, f[2:]))
    # tcp cpuA cpuB, then per size: offered delivered cpuA cpuB at_sat at_2sat
    res[(f[0], f[1])] = {"tcp": v[0], "tcp_cpu": max(v[1], v[2]), 1400: v[3:9], 92: v[9:15]}
hdr = f"{'':14}{'GRO':>4}{'TCP Mbit/s':>12}{'busier cpu %':>13}"
for s in (1400, 92):
    hdr += f"{str(s) + ' B offered':>14}{'delivered':>11}{'at sat':>9}{'at 2x':>9}{'flat':>6}{'cpu a/b %':>11}"
print(hdr)
for (n, gro), r in res.items():
    row = f"{names[n]:14}{gro:>4}{r['tcp']:>12.0f}{r['tcp_cpu']:>13.0f}"
    for s in (1400, 92):
        o, d, ca, cb, a1, a2 = r[s]
        flat = a2 / a1 if a1 else float("nan")
        row += f"{o / 1e3:>14.1f}{d / 1e3:>11.1f}{a1 / 1e3:>9.1f}{a2 / 1e3:>9.1f}{flat:>6.2f}{f'{ca:.0f}/{cb:.0f}':>11}"
    print(row)
print("(packet rates in thousands a second; flat: delivered at twice the saturating load / at the saturating load)")

print(f"\n{'target':62}{'figure':>10}{'target':>10}{'ratio':>8}  met")


def line(what, fig, tgt, ok):
    print(f"{what:62}{fig:>10.2f}{tgt:>10.2f}{fig / tgt if tgt else float('nan'):>8.2f}  {'yes' if ok else 'NO'}")


for gro in ("off", "on"):
    q = res.get(("qf", gro))
    if not q:
        continue
    line(f"TCP one stream, Gbit/s (GRO {gro})", q["tcp"] / 1e3, 5.0, q["tcp"] >= 5000)
    # On a busy machine a daemon may not get its whole core: the figure per
    # second of CPU the busier daemon actually had.
    if q["tcp_cpu"]:
        per_core = q["tcp"] / 1e3 / (q["tcp_cpu"] / 100)
        line(f"  TCP per CPU-second of the busier daemon, Gbit (GRO {gro})", per_core, 5.0, per_core >= 5.0)
    for other in ("nebula", "wg"):
        o = res.get((other, gro))
        if o and o["tcp"]:
            print(f"{'  TCP qf / ' + names[other]:62}{q['tcp'] / o['tcp']:>10.2f}")
    for s in (1400, 92):
        for other, want in (("nebula", 1.0), ("wg", 2.0), ("null", 0.85)):
            o = res.get((other, gro))
            if o and o[s][1]:
                # the worst over the offered loads: full, saturating, twice saturating
                worst = min(q[s][k] / o[s][k] if o[s][k] else float("inf") for k in (1, 4, 5))
                line(f"UDP {s} B delivered qf / {names[other]}, worst load (GRO {gro})", worst, want, worst >= want)
        a1, a2 = q[s][4], q[s][5]
        if a1:
            line(f"UDP {s} B goodput at 2x / at saturation (GRO {gro})", a2 / a1, 0.9, a2 / a1 >= 0.9)
EOF
