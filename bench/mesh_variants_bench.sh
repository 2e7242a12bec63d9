#!/bin/bash
# qf-node throughput in its transport and compression variants, side by side:
# plain UDP, QUIC legs in fast and reliable mode, and compression on with
# compressible (repeating) and random payloads next to compression off.
# Same two-namespace set-up as mesh_netns_bench.sh, whose qf-node row it reuses.
#
#   bench/mesh_variants_bench.sh [build-dir]     (root; BENCH_SECS=5 per run)
#
# Not a test: it prints figures.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-build}

row() {  # label, then environment assignments for mesh_netns_bench.sh
  local label=$1
  shift
  local out
  out=$(env "$@" BENCH_ONLY=qf "$here/mesh_netns_bench.sh" "$BUILD" | awk '$1 == "qf-node" {print $2, $3, $4}')
  printf '%-34s %14s %14s %14s\n' "$label" $out
}

printf '%-34s %14s %14s %14s\n' "" "TCP Mbit/s" "UDP1400 kpps" "UDP92 kpps"
row "udp, compression off" QF_TOML_EXTRA=$'[compress]\nenabled = false'
row "quic fast" QF_UNDERLAY_EXTRA='quic = "fast"'
row "quic reliable" QF_UNDERLAY_EXTRA='quic = "reliable"'
row "compression on, random payload" QF_TOML_EXTRA=$'[compress]\nenabled = true'
row "compression on, repeating payload" QF_TOML_EXTRA=$'[compress]\nenabled = true' IPERF_EXTRA=--repeating-payload
row "compression off, repeating payload" QF_TOML_EXTRA=$'[compress]\nenabled = false' IPERF_EXTRA=--repeating-payload
