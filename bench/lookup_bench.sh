#!/usr/bin/env bash
# Lookup sessions through a standalone velkd against the baseline server,
# side by side in one run.
#
#   bench/lookup_bench.sh [build dir] [entries] [seconds] [concurrencies...]
#   defaults:              build      100000    5         1 4 16
#
# Makes (once) a synthetic database of `entries` entries with velk-gendb under
# ${VELKD_BENCH_DIR:-/tmp/velkd-bench}/db-<entries>, its session scripts and
# its hash file (velkd -f), starts velkd -s and baseline_server on free
# loopback ports, runs loadgen for `seconds` at each concurrency against the
# baseline and then velkd, prints both lines and the ratio, and stops both
# servers by their pids. VELKD_BENCH_SESSIONS=exact|near|both picks the
# scripts used for velkd (default exact; the baseline always plays exact).
# VELKD_BENCH_SETTINGS adds access-file lines, separated by ";" (for example
# "lock_time: 5" to retry a lock behind a foreign lock file after 5 ms).
# VELKD_BENCH_BACKLOG sets the listen backlog of both servers (velkd's
# listen_backlog; default 128, velkd's default). VELKD_BENCH_TMPFS=1 mounts
# a tmpfs on velkd's lock directory for the run (root only; unmounted at
# the end).
set -euo pipefail

BUILD=${1:-build}
ENTRIES=${2:-100000}
SECONDS_EACH=${3:-5}
shift $(( $# < 3 ? $# : 3 ))
CONCS=("$@")
[ ${#CONCS[@]} -gt 0 ] || CONCS=(1 4 16)
BUILD=$(cd "$BUILD" && pwd)
VELKD=$BUILD/velkd
GENDB=$BUILD/tools/velk-gendb
LOADGEN=$BUILD/bench/loadgen
BASELINE=$BUILD/bench/baseline_server
. "$(dirname "$0")/common.sh"
require_programs "$VELKD" "$GENDB" "$LOADGEN" "$BASELINE"
bench_db "$GENDB" "$ENTRIES"

RUN=$(mktemp -d "$TOP/run.XXXXXX")
MOUNTED=""
VPID=""
BPID=""
cleanup() {
  [ -n "$VPID" ] && kill "$VPID" 2>/dev/null || true
  [ -n "$BPID" ] && kill "$BPID" 2>/dev/null || true
  [ -n "$MOUNTED" ] && umount -l "$MOUNTED" 2>/dev/null || true
  rm -rf "$RUN"
}
trap cleanup EXIT
mkdir -p "$RUN/work" "$RUN/post" "$RUN/dup"
cat >"$RUN/access" <<EOF
workdir: $RUN/work
velkdir: $DIR/db
postdir: $RUN/post
dupdir: $RUN/dup
delay_time: 0
host_perms: - default noconnect nopost noupdate noget noput nopasswd
host_perms: - localhost connect post noupdate noget noput nopasswd
host_perms: - 127.0.0.1 connect post noupdate noget noput nopasswd
EOF
BACKLOG=${VELKD_BENCH_BACKLOG:-128}
echo "listen_backlog: $BACKLOG" >>"$RUN/access"
tr ';' '\n' <<<"${VELKD_BENCH_SETTINGS:-}" | sed 's/^ *//' >>"$RUN/access"
if [ "${VELKD_BENCH_TMPFS:-0}" = 1 ]; then
  mkdir -p "$RUN/work/locks"
  mount -t tmpfs -o size=16m,mode=0755 tmpfs "$RUN/work/locks"
  MOUNTED=$RUN/work/locks
fi
if [ ! -f "$DIR/fuzzy_index" ]; then
  echo "building the hash file"
  "$VELKD" -a "$RUN/access" -f
  cp "$RUN/work/server/fuzzy_index" "$DIR/fuzzy_index"
else
  mkdir -p "$RUN/work/server"
  cp "$DIR/fuzzy_index" "$RUN/work/server/fuzzy_index"
fi


VPORT=$(free_port)
BPORT=$(free_port)

"$BASELINE" -p "$BPORT" -b "$BACKLOG" >"$RUN/baseline.out" 2>&1 &
BPID=$!
"$VELKD" -v -a "$RUN/access" -s "$VPORT" >"$RUN/velkd.out" 2>&1
for _ in $(seq 50); do
  VPID=$(listener_pid "$VPORT")
  [ -n "$VPID" ] && [ -n "$(listener_pid "$BPORT")" ] && break
  sleep 0.1
done
[ -n "$VPID" ] || { echo "velkd did not start" >&2; cat "$RUN/velkd.out" >&2; exit 1; }

case ${VELKD_BENCH_SESSIONS:-exact} in
  exact) SCRIPTS=("$DIR/exact.txt") ;;
  near) SCRIPTS=("$DIR/near.txt") ;;
  both) SCRIPTS=("$DIR/exact.txt" "$DIR/near.txt") ;;
esac

echo "entries=$ENTRIES seconds=$SECONDS_EACH backlog=$BACKLOG locks_tmpfs=${VELKD_BENCH_TMPFS:-0} velkd_pid=$VPID baseline_pid=$BPID"
for c in "${CONCS[@]}"; do
  b=$("$LOADGEN" -p "$BPORT" -c "$c" -t "$SECONDS_EACH" "$DIR/exact.txt") || true
  echo "baseline $b"
  v=$("$LOADGEN" -p "$VPORT" -c "$c" -t "$SECONDS_EACH" "${SCRIPTS[@]}") || true
  echo "velkd    $v"
  br=$(sed -n 's/.* rate=\([0-9.]*\).*/\1/p' <<<"$b" | head -n 1)
  vr=$(sed -n 's/.* rate=\([0-9.]*\).*/\1/p' <<<"$v" | head -n 1)
  python3 -c "import sys; b,v=float(sys.argv[2]),float(sys.argv[3]); print('concurrency %s: baseline %.0f/s velkd %.0f/s ratio %.2f' % (sys.argv[1], b, v, v/b if b else 0))" "$c" "$br" "$vr"
done
