#!/bin/bash
# Relayed data plane of the mesh engine next to the direct one, and the time
# it takes to fail over to the relay and back.
#
# Three network namespaces, one qf-node in each, each pinned to one core:
#
#     A ---- 192.168.93.0/24 (the direct path) ---- B
#      \                                           /
#       192.168.91.0/24 ---- R ---- 192.168.92.0/24
#
# A and B reach each other directly over their own link, or through R (they
# name R as their relay); A and B have no route to R's other link, so traffic
# between them crosses R only when the engines relay it. "Blocking the direct
# path" drops, on input in A and in B, everything from the other's address on
# the direct link (a drop on output would hand the sender an error instead of
# silence). Tunnel addresses: A 10.77.0.1, R 10.77.0.2, B 10.77.0.3.
#
# Phase 1 (relay_arq off): direct throughput; then, with a ping flow of 20
# packets/s through the tunnel, block the direct path and time the gap until
# replies come back through R (failover); relayed throughput while blocked;
# then lift the block and time until traffic stops crossing R (R's mesh input
# counter) and both status files show the peer direct again (fail-back).
# Phase 2 (relay_arq on, which needs a restart): relayed throughput, once
# the relay legs run the retransmission layer.
#
# Failover follows the 30 s direct-silence detection. Fail-back waits for the
# next direct probe of a relayed peer (one a minute), so it lands anywhere
# from 0 to 60 s after the block is lifted, plus up to 5 s for the status
# files, which are rewritten every 5 s. The machine's other load shows in the
# relayed figures first (R forwards on one core): repeat runs and compare.
#
#   bench/relay_netns_bench.sh [build-dir]     (root; default build dir: build)
#   BENCH_SECS=5            length of each iperf3 run
#   BENCH_FAILBACK_SECS=150 how long to wait for the direct path to come back
#   BENCH_ARQ_RELAY=force   how phase 2 reaches the relay: force (relay_force on
#                           A and B, at once) or block (the direct path blocked,
#                           after the silence failover)
#   BENCH_CPU_A=2 BENCH_CPU_R=1 BENCH_CPU_B=3 BENCH_CPU_GEN=4 BENCH_CPU_SRV=7
#   BENCH_FAILOVER=1        0: phase 1 reaches the relay by relay_force too and
#                           the failover and fail-back times are left out (a
#                           throughput-only run, about a minute shorter)
#   BENCH_PERF_DIR=         when set: perf record -g of R during each relayed
#                           TCP run, reports written there (r-plain.txt, r-arq.txt)
#
# Per relayed run it also prints what the retransmission layer did: frames
# retransmitted by A, R and B (on a timeout or fast), the copies their
# receivers already held (arq_rx_dup: a retransmission whose original had
# arrived, i.e. a spurious one), and the datagrams each namespace's kernel
# dropped at the mesh socket (its drops count, a full receive buffer above
# all: the real losses on these veth links), plus R's CPU share. Last come the targets with
# the figures and ratios of this same run.
#
# Not a test: it prints figures. Needs iperf3, nft, ping, taskset.
set -euo pipefail

BUILD=${1:-build}
QF_NODE=$(realpath "$BUILD/bin/qf-node")
SECS=${BENCH_SECS:-5}
FAILBACK_SECS=${BENCH_FAILBACK_SECS:-150}
ARQ_RELAY=${BENCH_ARQ_RELAY:-force}
CPU_A=${BENCH_CPU_A:-2}
CPU_R=${BENCH_CPU_R:-1}
CPU_B=${BENCH_CPU_B:-3}
CPU_GEN=${BENCH_CPU_GEN:-4}
CPU_SRV=${BENCH_CPU_SRV:-7}
FAILOVER_RUN=${BENCH_FAILOVER:-1}
PERF_DIR=${BENCH_PERF_DIR:-}
TAG=qfr$$
NSA=${TAG}a
NSR=${TAG}r
NSB=${TAG}b
TUN_B=10.77.0.3
WORK=$(mktemp -d /tmp/qf-relay-bench.XXXXXX)
NODE_PIDS=()
PING_PID=

case $ARQ_RELAY in force | block) ;; *)
  echo "BENCH_ARQ_RELAY must be force or block" >&2
  exit 2
  ;;
esac

kill_wait() {
  for p in "$@"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  for p in "$@"; do [ -n "$p" ] && wait "$p" 2>/dev/null || true; done
}

cleanup() {
  kill_wait "$PING_PID" "${NODE_PIDS[@]:-}"
  [ -f "$WORK/iperf.pid" ] && kill "$(cat "$WORK/iperf.pid")" 2>/dev/null || true
  for ns in "$NSA" "$NSR" "$NSB"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

in_a() { ip netns exec "$NSA" "$@"; }
in_r() { ip netns exec "$NSR" "$@"; }
in_b() { ip netns exec "$NSB" "$@"; }
now() { date +%s.%N; }
since() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}')" "$1" "$(now)"; }

# ---- namespaces, links and filters -------------------------------------------
link() {  # ns1 if1 addr1 ns2 if2 addr2
  ip link add name "$2" netns "$1" type veth peer name "$5" netns "$4"
  ip netns exec "$1" ip addr add "$3/24" dev "$2"
  ip netns exec "$4" ip addr add "$6/24" dev "$5"
  # Jumbo links, so that a 1500-byte tunnel packet crosses every leg whole,
  # relay and retransmission headers included.
  ip netns exec "$1" ip link set dev "$2" mtu 9000 up
  ip netns exec "$4" ip link set dev "$5" mtu 9000 up
}

setup_netns() {
  for ns in "$NSA" "$NSR" "$NSB"; do
    ip netns add "$ns"
    ip netns exec "$ns" ip link set lo up
    # default socket buffers as an operator of a busy node would set them:
    # 8 MiB, or the most the kernel allows (rmem_max and wmem_max are the
    # machine's, not the namespace's, on newer kernels)
    local rmax wmax
    rmax=$(ip netns exec "$ns" cat /proc/sys/net/core/rmem_max)
    wmax=$(ip netns exec "$ns" cat /proc/sys/net/core/wmem_max)
    ip netns exec "$ns" sysctl -qw net.core.rmem_default=$((rmax < 8388608 ? rmax : 8388608)) \
      net.core.wmem_default=$((wmax < 8388608 ? wmax : 8388608))
  done
  link "$NSA" v-ar 192.168.91.1 "$NSR" v-ra 192.168.91.2
  link "$NSR" v-rb 192.168.92.2 "$NSB" v-br 192.168.92.3
  link "$NSA" v-ab 192.168.93.1 "$NSB" v-ba 192.168.93.3
  # The block lives in its own chain in A and B, empty until it is set.
  for ns in "$NSA" "$NSB"; do
    ip netns exec "$ns" nft add table inet qfblock
    ip netns exec "$ns" nft add chain inet qfblock in '{ type filter hook input priority 0; }'
  done
  # Every mesh packet R receives, counted: relayed traffic shows here.
  in_r nft add table inet qfcount
  in_r nft add counter inet qfcount mesh
  in_r nft add chain inet qfcount in '{ type filter hook input priority 0; }'
  in_r nft add rule inet qfcount in udp dport 51820 counter name mesh
}

block_direct() {
  in_a nft add rule inet qfblock in ip saddr 192.168.93.3 drop
  in_b nft add rule inet qfblock in ip saddr 192.168.93.1 drop
}

lift_block() {
  in_a nft flush chain inet qfblock in
  in_b nft flush chain inet qfblock in
}

r_mesh_packets() { in_r nft list counter inet qfcount mesh | awk '$1 == "packets" {print $2}'; }

# ---- qf-node -------------------------------------------------------------------
declare -A PUB PRIV
make_keys() {
  local i
  for i in 1 2 3; do read -r "PUB[$i]" "PRIV[$i]" < <("$QF_NODE" --keypair); done
}

peer_block() {  # node-id endpoint [extra lines]
  printf '[[underlay.peers]]\nnode_id = %s\npublic_key = "%s"\nendpoint = "%s:51820"\nvtep_ip = "10.77.0.%s"\n%s\n' \
    "$1" "${PUB[$1]}" "$2" "$1" "${3:-}"
}

write_node() {  # node-id relay_arq peer-blocks
  local d=$WORK/n$1
  mkdir -p "$d"
  echo "${PRIV[$1]}" >"$d/wg.key"
  cat >"$d/node.toml" <<EOF
node_id = $1
role = "client"
[underlay]
kind = "mesh0"
interface = "qfr0"
listen_port = 51820
mtu = 1500
assumed_path_mtu = 9000
vtep_ip = "10.77.0.$1"
private_key_file = "$d/wg.key"
batch_io = true
relay_arq = $2
$3
EOF
}

write_configs() {  # relay_arq relay_force
  local arq=$1 extra="relay_via = 2"
  [ "$2" = true ] && extra=$'relay_via = 2\nrelay_force = true'
  write_node 1 "$arq" "$(peer_block 2 192.168.91.2)"$'\n'"$(peer_block 3 192.168.93.3 "$extra")"
  write_node 2 "$arq" "$(peer_block 1 192.168.91.1)"$'\n'"$(peer_block 3 192.168.92.3)"
  write_node 3 "$arq" "$(peer_block 2 192.168.92.2)"$'\n'"$(peer_block 1 192.168.93.1 "$extra")"
}

# The daemons start straight from this shell, so that $! is the daemon itself.
start_nodes() {
  ip netns exec "$NSR" taskset -c "$CPU_R" "$QF_NODE" "$WORK/n2/node.toml" >>"$WORK/r.log" 2>&1 &
  NODE_PIDS+=($!)
  ip netns exec "$NSA" taskset -c "$CPU_A" "$QF_NODE" "$WORK/n1/node.toml" >>"$WORK/a.log" 2>&1 &
  NODE_PIDS+=($!)
  ip netns exec "$NSB" taskset -c "$CPU_B" "$QF_NODE" "$WORK/n3/node.toml" >>"$WORK/b.log" 2>&1 &
  NODE_PIDS+=($!)
  local _ p
  for _ in $(seq 1 300); do
    in_a ping -c 1 -W 1 "$TUN_B" >/dev/null 2>&1 && return 0
    for p in "${NODE_PIDS[@]}"; do kill -0 "$p" 2>/dev/null || break 2; done
    sleep 0.1
  done
  echo "tunnel A -> B never came up; node logs in $WORK are removed on exit:" >&2
  tail -n 20 "$WORK/a.log" "$WORK/r.log" "$WORK/b.log" >&2
  return 1
}

stop_nodes() {
  kill_wait "${NODE_PIDS[@]:-}"
  NODE_PIDS=()
  rm -f "$WORK"/n*/mesh0.json
}

start_ping() {
  ip netns exec "$NSA" ping -D -n -i 0.05 "$TUN_B" >"$WORK/ping.log" 2>&1 &
  PING_PID=$!
  sleep 1
}

stop_ping() {
  kill_wait "$PING_PID"
  PING_PID=
}

# Prints one field of node $2's entry in the status file of node $1 (1, 2 or 3).
peer_field() {  # status-node peer-node key
  python3 - "$WORK/n$1/mesh0.json" "$2" "$3" <<'PY' 2>/dev/null || true
import json, sys
st = json.load(open(sys.argv[1]))
for p in st["peers"]:
    if p["node_id"] == int(sys.argv[2]):
        print(json.dumps(p[sys.argv[3]]).strip('"'))
PY
}

top_field() {  # status-node key
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$WORK/n$1/mesh0.json" "$2" 2>/dev/null || echo 0
}

# Waits (up to $1 s) until every "node peer key value" condition holds in the
# status files (written every 5 s). Prints the seconds waited, or "none".
wait_status() {
  local limit=$1 t0 ok c node peer key value
  shift
  t0=$(now)
  while :; do
    ok=1
    for c in "$@"; do
      read -r node peer key value <<<"$c"
      [ "$(peer_field "$node" "$peer" "$key")" = "$value" ] || ok=0
    done
    [ $ok = 1 ] && since "$t0" && return 0
    python3 -c "import sys; sys.exit(0 if $(since "$t0") < $limit else 1)" || { echo none; return 0; }
    sleep 0.5
  done
}

# Datagrams the kernel of namespace $1 dropped at the mesh socket (port
# 51820, IPv4 and IPv6 tables: it is dual-stack), for a full receive buffer
# above all: the drops column of /proc/net/udp and /proc/net/udp6. (The
# namespace's RcvbufErrors would also count iperf3's own socket.)
rcvbuf_errors() {
  ip netns exec "$1" cat /proc/net/udp /proc/net/udp6 | awk '
    $2 ~ /:CA6C$/ { n += $NF }
    END { print n + 0 }'
}

# CPU time (clock ticks, user + system) used so far by process $1.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# One line of the retransmission layer's and the kernels' counters, summed
# over A, R and B: "retx_timeout retx_fast dup given_up overtaken
# replay_dropped rcvbuf_drops" (overtaken: held frames a plain Relay packet
# overtook, handed on past their gaps; replay_dropped: packets the receiving
# end refused as replayed or older than its 2048-packet window, which is
# where frames held too long behind newer packets end).
arq_snapshot() {
  local n k=0 f
  f=$(python3 - "$WORK"/n1/mesh0.json "$WORK"/n2/mesh0.json "$WORK"/n3/mesh0.json <<'PY'
import json, sys
keys = ("arq_retx_timeout", "arq_retx_fast", "arq_rx_dup", "arq_given_up", "arq_rx_overtaken", "replay_dropped")
sums = [0] * len(keys)
for path in sys.argv[1:]:
    try:
        st = json.load(open(path))
    except (OSError, ValueError):
        continue
    for i, k in enumerate(keys):
        sums[i] += int(st.get(k, 0))
print(*sums)
PY
)
  for n in "$NSA" "$NSR" "$NSB"; do k=$((k + $(rcvbuf_errors "$n"))); done
  echo "$f $k"
}

# ---- throughput ------------------------------------------------------------------
# Prints "tcp_mbps udp1400_kpps" for A -> B through the tunnel.
measure() {
  in_b taskset -c "$CPU_SRV" iperf3 -s -p 5201 -D -I "$WORK/iperf.pid" >/dev/null
  sleep 0.5
  local tcp udp perf_pid=
  if [ -n "$PERF_DIR" ] && [ -n "${1:-}" ]; then
    perf record -q -g -o "$WORK/perf.data" -p "${NODE_PIDS[0]}" -- sleep "$SECS" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  # A client that never hears the end of its run (its control connection
  # starved) is cut off and its run counted as 0.
  tcp=$(in_a timeout $((SECS + 30)) taskset -c "$CPU_GEN" iperf3 -c "$TUN_B" -t "$SECS" -P 1 -J |
    python3 -c 'import json,sys
try:
    r = json.load(sys.stdin)
    print(round(r["end"]["sum_received"]["bits_per_second"] / 1e6, 1) if "error" not in r else 0)
except Exception:
    print(0)')
  if [ -n "$perf_pid" ]; then
    wait "$perf_pid" || true
    mkdir -p "$PERF_DIR"
    perf report -i "$WORK/perf.data" --no-children --percent-limit 0.5 --stdio >"$PERF_DIR/r-$1.txt" 2>/dev/null || true
  fi
  udp=$(in_a timeout $((SECS + 30)) taskset -c "$CPU_GEN" iperf3 -c "$TUN_B" -u -b 0 -l 1400 -t "$SECS" -J |
    python3 -c 'import json,sys
try:
    r = json.load(sys.stdin)
    s = r.get("end", {}).get("sum")
    print(round((s["packets"] - s["lost_packets"]) / s["seconds"] / 1e3, 1) if s and "error" not in r else 0)
except Exception:
    print(0)')
  in_b kill "$(cat "$WORK/iperf.pid")" 2>/dev/null || true
  rm -f "$WORK/iperf.pid"
  sleep 0.3
  echo "$tcp $udp"
}

# measure, plus the relay packets R forwarded meanwhile (from its status file,
# refreshed every 5 s: the figure covers the run give or take 5 s), R's CPU
# share over the two iperf3 runs (percent of one core), and the counters of
# arq_snapshot taken across the run ("-" for a run without them). $1 names
# the perf report of the run, when one is wanted.
measure_counted() {
  local before after r c0 c1 t0 t1 s0 s1 a0 a1 b0 b1
  before=$(top_field 2 relay_tx)
  s0=$(arq_snapshot)
  c0=$(cpu_ticks "${NODE_PIDS[0]}")
  a0=$(cpu_ticks "${NODE_PIDS[1]}")
  b0=$(cpu_ticks "${NODE_PIDS[2]}")
  t0=$(now)
  r=$(measure "${1:-}")
  c1=$(cpu_ticks "${NODE_PIDS[0]}")
  a1=$(cpu_ticks "${NODE_PIDS[1]}")
  b1=$(cpu_ticks "${NODE_PIDS[2]}")
  t1=$(now)
  sleep 5
  after=$(top_field 2 relay_tx)
  s1=$(arq_snapshot)
  local cpu
  cpu=$(python3 -c "import os,sys; print(round(($c1 - $c0) / os.sysconf('SC_CLK_TCK') / ($t1 - $t0) * 100))")
  local d
  d=$(python3 -c "import sys; a, b = sys.argv[1].split(), sys.argv[2].split(); print(' '.join(str(int(y) - int(x)) for x, y in zip(a, b)))" "$s0" "$s1")
  # R's CPU time per datagram it forwarded, in microseconds: on a busy
  # machine, where R does not get its whole core, the figure to compare.
  local per
  per=$(python3 -c "import os; n = $((after - before)); print(round(($c1 - $c0) / os.sysconf('SC_CLK_TCK') * 1e6 / n, 2) if n else '-')")
  local cpu_ab
  cpu_ab=$(python3 -c "import os; s = os.sysconf('SC_CLK_TCK') * ($t1 - $t0) / 100; print(round(($a1 - $a0) / s), round(($b1 - $b0) / s))")
  echo "$r $((after - before)) $cpu $d $per $cpu_ab"
}

# ---- failover and fail-back ---------------------------------------------------------
# With the ping flow running: block, then the seconds until the first reply
# after the block (through R), or "none" after 90 s.
failover() {
  local t0 lines
  lines=$(wc -l <"$WORK/ping.log")
  t0=$(now)
  block_direct
  python3 - "$WORK/ping.log" "$t0" "$lines" <<'PY'
import re, sys, time
log, t0, skip = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
stamp = re.compile(r"^\[(\d+\.\d+)\] \d+ bytes from")
deadline = time.time() + 90
while time.time() < deadline:
    with open(log) as f:
        for line in f.readlines()[skip:]:
            m = stamp.match(line)
            # Replies already on their way when the block was set arrive
            # within a millisecond; the next ones came through the relay.
            if m and float(m.group(1)) > t0 + 0.5:
                print(f"{float(m.group(1)) - t0:.1f}")
                sys.exit(0)
    time.sleep(0.2)
print("none")
PY
}

# With the ping flow running: lift the block, then report when R stops seeing
# the flow (its mesh input below 10 packets in a second, twice in a row; the
# flow alone brings 40) and when both status files show the peer direct.
# Prints "r_quiet_secs status_secs", each "none" on timeout.
failback() {
  local t0 last cur quiet=0 r_secs=none s_secs=none el
  t0=$(now)
  lift_block
  last=$(r_mesh_packets)
  while :; do
    sleep 1
    el=$(since "$t0")
    cur=$(r_mesh_packets)
    if [ "$r_secs" = none ]; then
      if [ $((cur - last)) -lt 10 ]; then quiet=$((quiet + 1)); else quiet=0; fi
      [ $quiet -ge 2 ] && r_secs=$(python3 -c "print(f'{float(\"$el\") - 1:.1f}')")
    fi
    last=$cur
    if [ "$s_secs" = none ] && [ "$(peer_field 1 3 path)" = direct ] && [ "$(peer_field 3 1 path)" = direct ]; then
      s_secs=$el
    fi
    [ "$r_secs" != none ] && [ "$s_secs" != none ] && break
    python3 -c "import sys; sys.exit(0 if $el < $FAILBACK_SECS else 1)" || break
  done
  echo "$r_secs $s_secs"
}

# ---- the run -----------------------------------------------------------------------
note() { echo "# $*" >&2; }

setup_netns
make_keys

note "phase 1: relay_arq off; direct path open"
write_configs false false
start_nodes
DIRECT=$(measure_counted)
note "direct: $DIRECT (tcp Mbit/s, udp kpps, relay_tx at R, R cpu %)"

if [ "$FAILOVER_RUN" = 1 ]; then
  start_ping
  note "blocking the direct path"
  FAILOVER=$(failover)
  note "failover: $FAILOVER s; path on A: $(wait_status 8 "1 3 path relay" >/dev/null; peer_field 1 3 path)"
  RELAY_PLAIN=$(measure_counted plain)
  note "relayed, relay_arq off: $RELAY_PLAIN"
  note "lifting the block; waiting up to $FAILBACK_SECS s for the direct path"
  FAILBACK=$(failback)
  note "fail-back: $FAILBACK (R quiet, status direct)"
  stop_ping
else
  stop_nodes
  write_configs false true
  start_nodes
  FAILOVER=-
  FAILBACK="- -"
  note "relayed by relay_force; path on A: $(wait_status 8 "1 3 path relay" >/dev/null; peer_field 1 3 path)"
  RELAY_PLAIN=$(measure_counted plain)
  note "relayed, relay_arq off: $RELAY_PLAIN"
fi
stop_nodes

note "phase 2: relay_arq on, relayed by $ARQ_RELAY"
if [ "$ARQ_RELAY" = force ]; then
  write_configs true true
  start_nodes
  FAILOVER_ARQ=-
else
  lift_block
  write_configs true false
  start_nodes
  start_ping
  FAILOVER_ARQ=$(failover)
  note "failover: $FAILOVER_ARQ s"
  stop_ping
fi
# Relayed Data uses the retransmission layer once the legs have greeted each
# other (the first hello goes out about 25 s after start).
ARQ_WAIT=$(wait_status 60 "1 2 arq true" "2 1 arq true" "2 3 arq true" "3 2 arq true")
note "relay legs speak ARQ after $ARQ_WAIT s more; path on A: $(peer_field 1 3 path)"
WRAP0=$(($(top_field 1 arq_tx_wrapped) + $(top_field 2 arq_tx_wrapped) + $(top_field 3 arq_tx_wrapped)))
RELAY_ARQ=$(measure_counted arq)
WRAP1=$(($(top_field 1 arq_tx_wrapped) + $(top_field 2 arq_tx_wrapped) + $(top_field 3 arq_tx_wrapped)))
note "relayed, relay_arq on: $RELAY_ARQ; A, R and B wrapped $((WRAP1 - WRAP0)) frames"
stop_nodes

python3 - "$DIRECT" "$RELAY_PLAIN" "$RELAY_ARQ" "$FAILOVER" "$FAILOVER_ARQ" "$FAILBACK" "$FAILBACK_SECS" "$ARQ_RELAY" "$SECS" "$((WRAP1 - WRAP0))" <<'PY'
import sys
direct, plain, arq = (a.split() for a in sys.argv[1:4])
fo, fo_arq, fb, limit, how, secs, wrapped = sys.argv[4:11]
r_quiet, st_direct = fb.split()
arq_how = ("relay_force on A and B" if how == "force"
           else "direct path blocked")
plain_how = "direct path blocked" if fo != "-" else "relay_force on A and B"
rows = [
    ("direct (A-B link open)", direct),
    (f"relayed via R, relay_arq off ({plain_how})", plain),
    (f"relayed via R, relay_arq on ({arq_how})", arq),
]
print(f"qf-node A -> B through R, iperf3 {secs} s per run")
print(f"{'':54}{'TCP 1 stream Mbit/s':>20}{'UDP 1400 B kpps':>18}{'relay_tx at R':>16}{'R cpu %':>9}"
      f"{'R cpu us/pkt':>14}{'A cpu %':>9}{'B cpu %':>9}")
for name, r in rows:
    print(f"{name:54}{r[0]:>20}{r[1]:>18}{r[2]:>16}{r[3]:>9}{r[11]:>14}{r[12]:>9}{r[13]:>9}")
def ratio(a, b):
    return float(a) / float(b) if float(b) else float("nan")
for name, r in rows[1:]:
    print(f"{name + ' / direct':54}{ratio(r[0], direct[0]):>20.2f}{ratio(r[1], direct[1]):>18.2f}")
# retx_timeout retx_fast dup given_up overtaken replay rcvbuf_drops, summed over A, R and B
to, fa, dup, gu, over, replay, drops = (int(x) for x in arq[4:11])
print(f"relay_arq on, A+R+B over both runs: {wrapped} frames wrapped, {to + fa} retransmitted "
      f"({to} on a timeout, {fa} fast), {gu} given up")
print(f"  spurious (the receiver already held the frame, arq_rx_dup): {dup}; "
      f"real losses (kernel drops at the mesh sockets of A, R, B): {drops}")
print(f"  held frames overtaken by plain Relay and handed on past their gaps: {over} times; "
      f"end-to-end packets refused as replayed or too old: {replay}")
pdrops = int(plain[10])
print(f"relay_arq off: kernel drops at the mesh sockets of A, R, B: {pdrops}; direct: {direct[10]}")

print(f"\n{'target':62}{'figure':>10}{'target':>10}{'ratio':>8}  met")
def line(what, fig, tgt):
    ok = fig >= tgt
    print(f"{what:62}{fig:>10.2f}{tgt:>10.2f}{fig / tgt if tgt else float('nan'):>8.2f}  {'yes' if ok else 'NO'}")
line("relayed TCP / direct TCP, relay_arq off", ratio(plain[0], direct[0]), 0.80)
line("relayed TCP / direct TCP, relay_arq on", ratio(arq[0], direct[0]), 0.60)

def secs_or(v, what):
    return f"{v} s" if v not in ("none", "-") else what
if fo != "-":
    print()
    print(f"failover, relay_arq off (block to first reply via R):     {secs_or(fo, 'no reply within 90 s')}")
    if fo_arq != "-":
        print(f"failover, relay_arq on:                                  {secs_or(fo_arq, 'no reply within 90 s')}")
    print(f"fail-back (block lifted to flow leaving R):               {secs_or(r_quiet, f'did not come back within {limit} s')}")
    print(f"fail-back (block lifted to both status files direct):     {secs_or(st_direct, f'did not come back within {limit} s')}")
print(f"load average at end: {open('/proc/loadavg').read().split()[0:3]}")
PY
