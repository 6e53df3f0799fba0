#!/usr/bin/env bash
# Each stage body's floor: engine_bench's cases at 256 frames (stereo, 48 kHz, pink noise or the case's
# own programme), measured in interleaved rounds on one pinned core, against the real-time factor each
# stage was built to reach. Every round runs every case once, so whatever else the machine does weighs
# on all of them alike; the median of the rounds is compared with the floor, and the lowest round is
# shown beside it. Exits 1 when a median is below its floor.
#
# Usage: backend/bench/stage_floors.sh [--core N] [--rounds N] [--min-time S] [--bench PATH]
#   --core      the core everything runs on (default: the highest-numbered core of this machine)
#   --rounds    interleaved rounds (default 7, at least 5)
#   --min-time  Google Benchmark's minimum time per case, in seconds (default 0.5)
#   --bench     the engine_bench executable (default build/release/backend/bench/engine_bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

core="$(($(nproc --all) - 1))"
rounds=7
min_time=0.5
bench="$root/build/release/backend/bench/engine_bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --core) core="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --min-time) min_time="$2"; shift 2 ;;
    --bench) bench="$2"; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
for value in "$core" "$rounds"; do
  case "$value" in ''|*[!0-9]*) echo "--core and --rounds take whole numbers" >&2; exit 2 ;; esac
done
[ "$rounds" -ge 5 ] || { echo "--rounds must be at least 5" >&2; exit 2; }
[ -x "$bench" ] || { echo "no engine_bench at $bench (build it: scripts/build release --target engine_bench -DVANTOREL_BENCH=ON)" >&2; exit 1; }
command -v taskset >/dev/null || { echo "taskset (util-linux) is needed to pin the runs" >&2; exit 1; }
taskset -c "$core" true 2>/dev/null || { echo "core $core is not available here" >&2; exit 1; }

# Case (engine_bench's name at 256 frames) and its floor in times real time. Each floor is the target its
# stage was built to: set to beat the nearest open peer (FFmpeg's filter of the same kind, single-threaded)
# where there is one.
floors=(
  "runChain/all_off/256 400"
  "runChain/full/256 30"
  "runRestoration/head_sections_lp_3_harmonics/256 800"
  "runRestoration/declip_hot_programme/256 1000"
  "runRestoration/dehiss_all_bands_expanding/256 200"
  "runRestorer/phase_4_sections/256 2000"
  "runRestorer/delos_fixed_11k/256 600"
  "runRestorer/natdyn_drums/256 1000"
  "runDynamics/expander_closing/256 1000"
  "runDynamics/desser_defaults/256 1000"
  "runDynamics/desser_prog/256 400"
  "runDynamics/dyneq_all_bands/256 400"
  "runDynamics/eq_all_bands/256 700"
  "runNineBand/mbagc_all_bands/256 400"
  "runNineBand/autoeq_all_bands/256 400"
  "stageTruebass/256 600"
  "stageBassmax/256 900"
  "runHarmonics/bassdrive_drive8_both/256 700"
  "runHarmonics/exciter_drive3_both/256 1000"
  "runCompressor/mbc_defaults/256 100"
  "runCompressor/mbc_worst/256 100"
  "runCompressor/msc_defaults/256 400"
  "runCompressor/msc_worst/256 400"
  "runCompressor/glue_defaults/256 400"
  "runCompressor/glue_worst/256 400"
  "stageBrickwall/true_peak_20ms/256 150"
  "tailChain/256 100"
  "stageStereoBassMono/256 5000"
)
names=()
for entry in "${floors[@]}"; do names+=("${entry% *}"); done
filter="^($(IFS='|'; echo "${names[*]}"))\$"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "core $core, $rounds rounds of ${#names[@]} cases"
for round in $(seq 1 "$rounds"); do
  taskset -c "$core" "$bench" --benchmark_filter="$filter" --benchmark_min_time="$min_time" \
    --benchmark_format=json 2>/dev/null |
    awk -F'"' '/"name":/ { name = $4 } /"realtime_x":/ { split($0, v, ":"); gsub(/[ ,]/, "", v[2]); print name, v[2] }' \
      >> "$work/figures"
  echo "round $round done"
done

below=0
printf '%-52s %10s %10s %8s\n' case median lowest floor
for entry in "${floors[@]}"; do
  name="${entry% *}"
  floor="${entry##* }"
  line="$(awk -v n="$name" '$1 == n { print $2 }' "$work/figures" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "- -"; else printf "%.0f %.0f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1] }')"
  median="${line% *}"
  lowest="${line#* }"
  verdict=""
  if [ "$median" = "-" ]; then
    verdict="  (no figure)"
    below=1
  elif awk -v m="$median" -v f="$floor" 'BEGIN { exit !(m < f) }'; then
    verdict="  BELOW"
    below=1
  fi
  printf '%-52s %9sx %9sx %7sx%s\n' "$name" "$median" "$lowest" "$floor" "$verdict"
done
exit "$below"
