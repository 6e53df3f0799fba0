#!/usr/bin/env bash
# The whole block and the chain with every stage on against the nearest open filter chain, measured in
# the same run on one pinned core: engine_bench's runBlock/full/256 and runChain/full/256, then FFmpeg's
# single-threaded filter chain over two-channel 48 kHz pink noise, back to back, in interleaved rounds,
# so that whatever else the machine does weighs on all three alike; each is timed by its own processor
# time, so that other work sharing the core is not counted as its. Each round prints the three real-time
# factors and both ratios (ours over the peer's); the last lines give each figure's median over the
# rounds with its spread: the middle half of the rounds (first to third quartile) and all of them.
# Nine rounds by default: on a machine with other work on its other cores the rounds' ratios scatter by
# 10 % and more, and the median of nine moves by a few percent from run to run, so a change of 10 %
# shows; three rounds could not tell one of 15 % from the scatter.
#
# Usage: backend/bench/chain_vs_peer.sh [--core N] [--rounds N] [--min-time S] [--seconds S] [--bench PATH]
#                                      [--against PATH]
#   --core      the core everything runs on (default: the highest-numbered core of this machine)
#   --rounds    interleaved rounds (default 9, at least 5)
#   --min-time  Google Benchmark's minimum time per case, in seconds (default 2)
#   --seconds   length of the pink noise the peer filters (default 120)
#   --bench     the engine_bench executable (default build/release/backend/bench/engine_bench)
#   --against   another engine_bench (an earlier build, say) measured in the same rounds, its figures and
#               ratios printed beside ours, and ours over its round by round: a before and after that the
#               machine's load weighs on alike
# Without ffmpeg on the path it says so and prints our figures alone.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

core="$(($(nproc --all) - 1))"
rounds=9
min_time=2
seconds=120
bench="$root/build/release/backend/bench/engine_bench"
against=""
while [ $# -gt 0 ]; do
  case "$1" in
    --core) core="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --min-time) min_time="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --bench) bench="$2"; shift 2 ;;
    --against) against="$2"; shift 2 ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
for value in "$core" "$rounds" "$seconds"; do
  case "$value" in ''|*[!0-9]*) echo "--core, --rounds and --seconds take whole numbers" >&2; exit 2 ;; esac
done
[ "$rounds" -ge 5 ] || { echo "--rounds must be at least 5: fewer rounds cannot tell a 10 % change from the scatter" >&2; exit 2; }
[ "$seconds" -ge 1 ] || { echo "--seconds must be at least 1" >&2; exit 2; }
[ -x "$bench" ] || { echo "no engine_bench at $bench (build it: scripts/build release --target engine_bench -DVANTOREL_BENCH=ON)" >&2; exit 1; }
[ -z "$against" ] || [ -x "$against" ] || { echo "no engine_bench at $against" >&2; exit 1; }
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

# One case of an engine_bench; prints its real-time factor (the benchmark's "realtime_x" counter).
measure() {
  taskset -c "$core" "$1" --benchmark_filter="^$2\$" --benchmark_min_time="$min_time" \
    --benchmark_format=json 2>/dev/null |
    awk -F: '/"realtime_x"/ { gsub(/[ ,]/, "", $2); print $2; exit }'
}
ours() { measure "$bench" "$1"; }

# The peer chain once; prints its real-time factor: the noise's length over the processor time FFmpeg
# reports for itself (user and system), as ours is the benchmark thread's processor time. Its real time
# would count the turns other work takes on the core as the peer's.
theirs() {
  taskset -c "$core" ffmpeg -hide_banner -nostdin -benchmark -filter_threads 1 -i "$work/pink.wav" \
    -af "$peer_chain" -f null - 2>&1 |
    awk -v seconds="$seconds" '/bench: utime=/ {
      match($0, /utime=[0-9.]+/); cpu = substr($0, RSTART + 6, RLENGTH - 6)
      match($0, /stime=[0-9.]+/); cpu += substr($0, RSTART + 6, RLENGTH - 6)
      if (cpu > 0) printf "%.2f\n", seconds / cpu; exit }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b <= 0) print "-"; else printf "%.2f", a / b }'; }
# The median of the figures given, with its spread: "M (Q1-Q3, min-max)", quartiles by linear interpolation.
median() { printf '%s\n' "$@" | grep -v '^-*$' | sort -g | awk '
  function at(p,   h, i) { h = (NR - 1) * p + 1; i = int(h); return i >= NR ? v[NR] : v[i] + (h - i) * (v[i + 1] - v[i]) }
  { v[NR] = $1 }
  END { if (NR == 0) print "-"; else printf "%.2f (%.2f-%.2f, %.2f-%.2f)", at(0.5), at(0.25), at(0.75), v[1], v[NR] }'; }

echo "core $core, $rounds rounds, real-time factors (x real time, higher is faster)"
blocks=() chains=() peers=() block_ratios=() chain_ratios=()
old_blocks=() old_chains=() old_block_ratios=() old_chain_ratios=() block_gains=() chain_gains=()
for round in $(seq 1 "$rounds"); do
  # With an earlier build beside ours, every other round measures it first: a change of the machine's
  # load within a round then falls on either side as often.
  if [ -n "$against" ] && [ $((round % 2)) = 0 ]; then
    old_block="$(measure "$against" runBlock/full/256)"
    old_chain="$(measure "$against" runChain/full/256)"
  fi
  block="$(ours runBlock/full/256)"
  chain="$(ours runChain/full/256)"
  [ -n "$block" ] && [ -n "$chain" ] || { echo "engine_bench gave no figure (round $round)" >&2; exit 1; }
  blocks+=("$block")
  chains+=("$chain")
  if [ -n "$against" ]; then
    if [ $((round % 2)) = 1 ]; then
      old_block="$(measure "$against" runBlock/full/256)"
      old_chain="$(measure "$against" runChain/full/256)"
    fi
    [ -n "$old_block" ] && [ -n "$old_chain" ] || { echo "$against gave no figure (round $round)" >&2; exit 1; }
    old_blocks+=("$old_block")
    old_chains+=("$old_chain")
    block_gains+=("$(ratio "$block" "$old_block")")
    chain_gains+=("$(ratio "$chain" "$old_chain")")
  fi
  if [ "$peer" = 1 ]; then
    them="$(theirs)"
    [ -n "$them" ] || { echo "ffmpeg reported no rtime (round $round)" >&2; exit 1; }
    peers+=("$them")
    block_ratios+=("$(ratio "$block" "$them")")
    chain_ratios+=("$(ratio "$chain" "$them")")
    printf 'round %d: runBlock/full/256 %.2fx  runChain/full/256 %.2fx  peer chain %.2fx  block/peer %s  chain/peer %s\n' \
      "$round" "$block" "$chain" "$them" "${block_ratios[-1]}" "${chain_ratios[-1]}"
    if [ -n "$against" ]; then
      old_block_ratios+=("$(ratio "$old_block" "$them")")
      old_chain_ratios+=("$(ratio "$old_chain" "$them")")
      printf '  against: runBlock/full/256 %.2fx  runChain/full/256 %.2fx  block/peer %s  chain/peer %s\n' \
        "$old_block" "$old_chain" "${old_block_ratios[-1]}" "${old_chain_ratios[-1]}"
    fi
  else
    printf 'round %d: runBlock/full/256 %.2fx  runChain/full/256 %.2fx\n' "$round" "$block" "$chain"
    [ -z "$against" ] || printf '  against: runBlock/full/256 %.2fx  runChain/full/256 %.2fx\n' "$old_block" "$old_chain"
  fi
done

echo "medians over $rounds rounds, with the middle half's and all rounds' spread:"
printf 'median runBlock/full/256 %sx\n' "$(median "${blocks[@]}")"
printf 'median runChain/full/256 %sx\n' "$(median "${chains[@]}")"
if [ "$peer" = 1 ]; then
  printf 'median peer chain %sx\n' "$(median "${peers[@]}")"
  printf 'median block/peer %s\n' "$(median "${block_ratios[@]}")"
  printf 'median chain/peer %s\n' "$(median "${chain_ratios[@]}")"
fi
if [ -n "$against" ]; then
  echo "against $against:"
  printf 'median runBlock/full/256 %sx\n' "$(median "${old_blocks[@]}")"
  printf 'median runChain/full/256 %sx\n' "$(median "${old_chains[@]}")"
  if [ "$peer" = 1 ]; then
    printf 'median block/peer %s\n' "$(median "${old_block_ratios[@]}")"
    printf 'median chain/peer %s\n' "$(median "${old_chain_ratios[@]}")"
  fi
  echo "ours over it, round by round:"
  printf 'median runBlock/full/256 %s\n' "$(median "${block_gains[@]}")"
  printf 'median runChain/full/256 %s\n' "$(median "${chain_gains[@]}")"
fi
