#!/usr/bin/env bash
# The control surface's server against the one built before it, in the same run (control_surface_bench):
# 10,000 idle connections of strangers from a network namespace, what they cost the service in memory and
# the 99th percentile of the machine itself's and an operator's requests meanwhile; then "GET /api/me"
# from loopback over 16 kept-alive connections (wrk), the median of 5 rounds alternating between the two
# builds. The services run on the service cores, wrk on the client cores. Needs root (the namespace) and wrk.
#
# Usage: backend/bench/control_surface_vs_before.sh --before PATH [--service-cores LIST] [--client-cores LIST]
#                                                   [--idle N] [--bench PATH]
#   --before         the service executable built from the commit before (build only its service in a
#                    worktree of its own: git worktree add ../before <commit>; scripts/build release
#                    --target vantorel there)
#   --service-cores  taskset list for the services (default 0,1)
#   --client-cores   taskset list for wrk (default 2,3)
#   --idle           idle connections of the strangers (default 10000)
#   --bench          the control_surface_bench executable (default build/release/backend/bench/control_surface_bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

before=""
service_cores="0,1"
client_cores="2,3"
idle=10000
bench="$root/build/release/backend/bench/control_surface_bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --before) before="$2"; shift 2 ;;
    --service-cores) service_cores="$2"; shift 2 ;;
    --client-cores) client_cores="$2"; shift 2 ;;
    --idle) idle="$2"; shift 2 ;;
    --bench) bench="$2"; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$idle" in ''|*[!0-9]*) echo "--idle takes a whole number" >&2; exit 2 ;; esac
[ -x "$bench" ] || { echo "no control_surface_bench at $bench (build it: scripts/build release --target control_surface_bench -DVANTOREL_BENCH=ON)" >&2; exit 1; }
[ -z "$before" ] || [ -x "$before" ] || { echo "no executable at $before" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is needed (Debian's wrk)" >&2; exit 1; }
command -v taskset >/dev/null || { echo "taskset (util-linux) is needed to pin the runs" >&2; exit 1; }
for cores in "$service_cores" "$client_cores"; do
  taskset -c "$cores" true 2>/dev/null || { echo "cores $cores are not available here" >&2; exit 1; }
done
[ -n "$before" ] || echo "no --before: this build is measured alone"

VANTOREL_CONTROL_SURFACE_BEFORE="$before" VANTOREL_SERVICE_CORES="$service_cores" \
  VANTOREL_CLIENT_CORES="$client_cores" VANTOREL_IDLE_CONNECTIONS="$idle" \
  taskset -c "$client_cores" "$bench" --benchmark_counters_tabular=true
