#!/usr/bin/env bash
# The whole block and the chain with every stage on against the nearest open filter chain, measured in
# the same run on one pinned core: engine_bench's runBlock/full/256 and runChain/full/256, then FFmpeg's
# single-threaded filter chain over two-channel 48 kHz pink noise, back to back, in interleaved rounds,
# so that whatever else the machine does weighs on all three alike. Each round prints the three real-time
# factors and both ratios (ours over the peer's); the last lines give the medians.
#
# Usage: backend/bench/chain_vs_peer.sh [--core N] [--rounds N] [--min-time S] [--seconds S] [--bench PATH]
#   --core      the core everything runs on (default: the highest-numbered core of this machine)
#   --rounds    interleaved rounds (default 3)
#   --min-time  Google Benchmark's minimum time per case, in seconds (default 2)
#   --seconds   length of the pink noise the peer filters (default 120)
#   --bench     the engine_bench executable (default build/release/backend/bench/engine_bench)
# Without ffmpeg on the path it says so and prints our figures alone.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

core="$(($(nproc --all) - 1))"
rounds=3
min_time=2
seconds=120
bench="$root/build/release/backend/bench/engine_bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --core) core="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --min-time) min_time="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --bench) bench="$2"; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
for value in "$core" "$rounds" "$seconds"; do
  case "$value" in ''|*[!0-9]*) echo "--core, --rounds and --seconds take whole numbers" >&2; exit 2 ;; esac
done
[ "$rounds" -ge 1 ] && [ "$seconds" -ge 1 ] || { echo "--rounds and --seconds must be at least 1" >&2; exit 2; }
[ -x "$bench" ] || { echo "no engine_bench at $bench (build it: scripts/build release --target engine_bench)" >&2; exit 1; }
command -v taskset >/dev/null || { echo "taskset (util-linux) is needed to pin the runs" >&2; exit 1; }
taskset -c "$core" true 2>/dev/null || { echo "core $core is not available here" >&2; exit 1; }

# The peer chain: one filter for every kind of stage we have that FFmpeg also has.
peer_chain="highpass=f=20,afftdn,agate,deesser,adynamicequalizer,acompressor,mcompand"
peer_chain+=",equalizer=f=60:g=2:t=q:w=1,equalizer=f=250:g=-1:t=q:w=1,equalizer=f=1000:g=1:t=q:w=1"
peer_chain+=",equalizer=f=4000:g=1:t=q:w=1,equalizer=f=10000:g=2:t=q:w=1,extrastereo=m=1.2,aexciter"
peer_chain+=",asoftclip=type=tanh:oversample=4,alimiter=limit=0.89:level=false"

peer=1
if ! command -v ffmpeg >/dev/null; then
  peer=0
  echo "ffmpeg is not installed: the peer chain is not measured, our figures are printed alone"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if [ "$peer" = 1 ]; then
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "anoisesrc=c=pink:a=0.3:d=$seconds:r=48000" \
    -ac 2 -c:a pcm_f32le "$work/pink.wav"
fi

# One engine_bench case; prints its real-time factor (the benchmark's "realtime_x" counter).
ours() {
  taskset -c "$core" "$bench" --benchmark_filter="^$1\$" --benchmark_min_time="$min_time" \
    --benchmark_format=json 2>/dev/null |
    awk -F: '/"realtime_x"/ { gsub(/[ ,]/, "", $2); print $2; exit }'
}

# The peer chain once; prints its real-time factor, the noise's length over FFmpeg's reported rtime.
theirs() {
  taskset -c "$core" ffmpeg -hide_banner -nostdin -benchmark -filter_threads 1 -i "$work/pink.wav" \
    -af "$peer_chain" -f null - 2>&1 |
    awk -v seconds="$seconds" 'match($0, /rtime=[0-9.]+/) {
      rtime = substr($0, RSTART + 6, RLENGTH - 6); if (rtime > 0) printf "%.2f\n", seconds / rtime; exit }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b <= 0) print "-"; else printf "%.2f", a / b }'; }
median() { printf '%s\n' "$@" | grep -v '^-*$' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-";
  else if (NR % 2) printf "%.2f", v[(NR + 1) / 2]; else printf "%.2f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "core $core, $rounds rounds, real-time factors (x real time, higher is faster)"
blocks=() chains=() peers=() block_ratios=() chain_ratios=()
for round in $(seq 1 "$rounds"); do
  block="$(ours runBlock/full/256)"
  chain="$(ours runChain/full/256)"
  [ -n "$block" ] && [ -n "$chain" ] || { echo "engine_bench gave no figure (round $round)" >&2; exit 1; }
  blocks+=("$block")
  chains+=("$chain")
  if [ "$peer" = 1 ]; then
    them="$(theirs)"
    [ -n "$them" ] || { echo "ffmpeg reported no rtime (round $round)" >&2; exit 1; }
    peers+=("$them")
    block_ratios+=("$(ratio "$block" "$them")")
    chain_ratios+=("$(ratio "$chain" "$them")")
    printf 'round %d: runBlock/full/256 %.2fx  runChain/full/256 %.2fx  peer chain %.2fx  block/peer %s  chain/peer %s\n' \
      "$round" "$block" "$chain" "$them" "${block_ratios[-1]}" "${chain_ratios[-1]}"
  else
    printf 'round %d: runBlock/full/256 %.2fx  runChain/full/256 %.2fx\n' "$round" "$block" "$chain"
  fi
done

if [ "$peer" = 1 ]; then
  printf 'median: runBlock/full/256 %sx  runChain/full/256 %sx  peer chain %sx  block/peer %s  chain/peer %s\n' \
    "$(median "${blocks[@]}")" "$(median "${chains[@]}")" "$(median "${peers[@]}")" \
    "$(median "${block_ratios[@]}")" "$(median "${chain_ratios[@]}")"
else
  printf 'median: runBlock/full/256 %sx  runChain/full/256 %sx\n' "$(median "${blocks[@]}")" "$(median "${chains[@]}")"
fi
