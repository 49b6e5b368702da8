#!/usr/bin/env bash
# Lookup sessions through HAProxy with 1, 2 and 3 velkd mirrors, side by
# side with one velkd reached directly, in one run; then the bootstrap of
# an empty mirror from a master over the protocol (-T, -t, the mirror's -u
# and -f).
#
#   bench/scaling_bench.sh [build dir] [entries] [seconds] [rounds] [concurrencies...]
#   defaults:               build-rel  100000    5         3        16 64
#
# Everything runs on loopback ports of this machine, so the mirrors, the
# balancer and the load generator share its cores: the curve shows what the
# balancer costs and how far more mirror processes help on one machine,
# not what more machines would give. Each figure is the median of the
# rounds; the idle CPU during each run (from /proc/stat) is printed beside
# it, in cores. The mirrors and the balancer use examples/scaling/ with
# their paths and addresses changed (see docs/scaling.md).
# VELKD_BENCH_SKIP_BOOTSTRAP=1 leaves the bootstrap out,
# VELKD_BENCH_SKIP_SESSIONS=1 the sessions.
set -euo pipefail

# As root the whole run goes into a network namespace of its own with only
# a loopback interface: its tens of thousands of closed connections (TIME_WAIT)
# then do not use up the ports of the machine's loopback for other programs.
if [ "$(id -u)" = 0 ] && [ -z "${VELKD_BENCH_NETNS:-}" ] && command -v unshare >/dev/null; then
  VELKD_BENCH_NETNS=1 exec unshare --net -- "$0" "$@"
fi
[ -z "${VELKD_BENCH_NETNS:-}" ] || ip link set lo up

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-build-rel}" && pwd)
ENTRIES=${2:-100000}
SECONDS_EACH=${3:-5}
ROUNDS=${4:-3}
shift $(( $# < 4 ? $# : 4 ))
CONCS=("$@")
[ ${#CONCS[@]} -gt 0 ] || CONCS=(16 64)
VELKD=$BUILD/velkd
GENDB=$BUILD/tools/velk-gendb
LOADGEN=$BUILD/bench/loadgen
HAPROXY=$(command -v haproxy || echo /usr/sbin/haproxy)
. "$(dirname "$0")/common.sh"
require_programs "$VELKD" "$GENDB" "$LOADGEN" "$HAPROXY"
bench_db "$GENDB" "$ENTRIES"

RUN=$(mktemp -d "$TOP/scale.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  # Connection processes end on their own once their clients are gone.
  for _ in $(seq 50); do
    ls "$RUN"/*/var/work/locks/* >/dev/null 2>&1 || break
    sleep 0.1
  done
  rm -rf "$RUN"
}
trap cleanup EXIT

# A site's tree under $RUN/$1 from the example files of role $2 (master or
# mirror), its database at $3.
site() {
  local d=$RUN/$1 f
  mkdir -p "$d/etc" "$d/var/work" "$d/var/post" "$d/var/dup"
  for f in access sites passwd; do
    sed -e "s#/var/lib/velkd/db#$3#; s#/var/lib/velkd#$d/var#; s#/etc/velkd#$d/etc#" \
      "$SRC/examples/scaling/$2/$f" >"$d/etc/$f"
  done
  chmod 600 "$d/etc/passwd"
}
start_velkd() {  # site name, port: the listener's pid on stdout
  "$VELKD" -v -a "$RUN/$1/etc/access" -s "$2" >"$RUN/$1.out" 2>&1
  local p=""
  for _ in $(seq 50); do
    p=$(listener_pid "$2")
    [ -n "$p" ] && break
    sleep 0.1
  done
  [ -n "$p" ] || { echo "velkd $1 did not start" >&2; cat "$RUN/$1.out" >&2; exit 1; }
  echo "$p"
}
idle_ticks() { awk '/^cpu /{print $5+$6, $2+$3+$4+$5+$6+$7+$8+$9}' /proc/stat; }
# CPU seconds of the processes and their reaped children (a velkd listener
# reaps its connection processes at once).
cpu_seconds() {
  local t=0 p
  for p in "$@"; do
    t=$((t + $(awk '{print $14 + $15 + $16 + $17}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  python3 -c "import os, sys; print(int(sys.argv[1]) / os.sysconf('SC_CLK_TCK'))" "$t"
}

# ---- Sessions through HAProxy ----------------------------------------------

MPORTS=()
for i in 1 2 3; do
  site "mirror$i" mirror "$DIR/db"
  sed -i '/^host_perms: c 10\.213\.22\.10 /d' "$RUN/mirror$i/etc/access"  # no master here
  mkdir -p "$RUN/mirror$i/var/work/server"
  if [ ! -f "$DIR/fuzzy_index" ]; then
    echo "building the hash file"
    "$VELKD" -a "$RUN/mirror$i/etc/access" -f
    cp "$RUN/mirror$i/var/work/server/fuzzy_index" "$DIR/fuzzy_index"
  fi
  cp "$DIR/fuzzy_index" "$RUN/mirror$i/var/work/server/fuzzy_index"
  MPORTS+=("$(free_port)")
  PIDS+=("$(start_velkd "mirror$i" "${MPORTS[$((i - 1))]}")")
done
MIRROR_PIDS=("${PIDS[@]}")

HPORT=$(free_port)
HPID=""
# The example's velkp frontend and backend with the first $1 mirrors on
# their loopback ports; the HTTP part is left out.
haproxy_cfg() {
  awk -v n="$1" -v hport="$HPORT" -v sock="$RUN/haproxy.sock" -v ports="${MPORTS[*]}" '
    BEGIN { split(ports, p, " ") }
    /^frontend http/ { exit }
    /stats socket/ { sub(/\/run\/haproxy\/velkd.sock/, sock) }
    /bind :888/ { sub(/:888/, "127.0.0.1:" hport) }
    /^ *server mirror/ { next }
    { print }
    /default-server/ { for (i = 1; i <= n; i++) printf "    server mirror%d 127.0.0.1:%s check\n", i, p[i] }
  ' "$SRC/examples/scaling/haproxy.cfg"
}
up_mirrors() {  # the number of mirrors HAProxy has up, from its stats socket
  python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"show stat\n")
out = b""
while True:
    b = s.recv(65536)
    if not b: break
    out += b
print(sum(1 for l in out.decode().splitlines() if l.startswith("velkp_mirrors,mirror") and ",UP," in l))
' "$RUN/haproxy.sock" 2>/dev/null || echo 0
}
start_haproxy() {  # with the first $1 mirrors; a new port when the last one was taken
  local attempt
  [ -z "$HPID" ] || { kill "$HPID"; wait "$HPID" 2>/dev/null || true; }
  for attempt in 1 2 3 4 5; do
    haproxy_cfg "$1" >"$RUN/haproxy.cfg"
    "$HAPROXY" -db -f "$RUN/haproxy.cfg" >"$RUN/haproxy.out" 2>&1 &
    HPID=$!
    PIDS+=("$HPID")
    for _ in $(seq 50); do
      kill -0 "$HPID" 2>/dev/null || break
      [ "$(up_mirrors)" = "$1" ] && return 0
      sleep 0.2
    done
    kill -0 "$HPID" 2>/dev/null && break
    HPORT=$(free_port)
  done
  echo "haproxy: not all $1 mirrors came up" >&2
  cat "$RUN/haproxy.out" >&2
  exit 1
}

# One run of loadgen at port $1, concurrency $2: "rate p99 idle_cores
# errors velkd_cpu_ms haproxy_cpu_ms", the CPU per session.
one_run() {
  local before after out vb va hb=0 ha=0
  before=$(idle_ticks)
  vb=$(cpu_seconds "${MIRROR_PIDS[@]}")
  [ "$1" != "$HPORT" ] || hb=$(cpu_seconds "$HPID")
  out=$("$LOADGEN" -p "$1" -c "$2" -t "$SECONDS_EACH" -w 10000 "$DIR/exact.txt" "$DIR/near.txt") || true
  va=$(cpu_seconds "${MIRROR_PIDS[@]}")
  [ "$1" != "$HPORT" ] || ha=$(cpu_seconds "$HPID")
  after=$(idle_ticks)
  python3 - "$before" "$after" "$out" "$(nproc)" "$vb" "$va" "$hb" "$ha" <<'EOF'
import re, sys
b, a, out, cores = sys.argv[1].split(), sys.argv[2].split(), sys.argv[3], int(sys.argv[4])
vb, va, hb, ha = (float(x) for x in sys.argv[5:9])
idle = (float(a[0]) - float(b[0])) / max(1.0, float(a[1]) - float(b[1])) * cores
f = dict(re.findall(r"(\w+)=([0-9.]+)", out))
n = max(1.0, float(f.get("sessions", "0")))
print(f.get("rate", "0"), f.get("p99_ms", "0"), "%.1f" % idle, f.get("errors", "?"),
      "%.2f" % ((va - vb) * 1000 / n), "%.2f" % ((ha - hb) * 1000 / n))
for line in out.splitlines():
    if line.startswith("  error "):
        print(line, file=sys.stderr)
EOF
}
median_of() {  # label port concurrency
  local lines=() r
  for _ in $(seq "$ROUNDS"); do lines+=("$(one_run "$2" "$3")"); done
  printf '%s\n' "${lines[@]}" | sort -n | awk -v label="$1" -v c="$3" -v n="$ROUNDS" '
    { rate[NR] = $1; p99[NR] = $2; idle[NR] = $3; err += $4; v[NR] = $5; h[NR] = $6; all = all " " int($1) }
    END { m = int((n + 1) / 2)
          printf "%-22s c=%-3d %6.0f sessions/s  p99 %7.1f ms  idle %4.1f cores  CPU/session velkd %.2f ms haproxy %.2f ms  errors %d  (rounds:%s)\n",
                 label, c, rate[m], p99[m], idle[m], v[m], h[m], err, all }'
}

echo "entries=$ENTRIES seconds=$SECONDS_EACH rounds=$ROUNDS cores=$(nproc) load=$(cut -d' ' -f1-3 /proc/loadavg)"
[ "${VELKD_BENCH_SKIP_SESSIONS:-0}" = 1 ] && CONCS=()
for c in "${CONCS[@]}"; do
  median_of "velkd direct" "${MPORTS[0]}" "$c"
  for n in 1 2 3; do
    start_haproxy "$n"
    median_of "haproxy, $n mirror(s)" "$HPORT" "$c"
  done
done

[ "${VELKD_BENCH_SKIP_BOOTSTRAP:-0}" = 1 ] && exit 0

# ---- Bootstrap of an empty mirror ------------------------------------------

# The master holds a copy of the database (its -T reads modification
# times); the new mirror starts with the category directories only. Names
# are loopback addresses here: the master's site line names the mirror by
# address and port, the mirror's host rule the master's address.
site master master "$RUN/master-db"
site newmirror mirror "$RUN/newmirror-db"
cp -a "$DIR/db" "$RUN/master-db"
mkdir -p "$RUN/newmirror-db"
for c in "$DIR"/db/*/; do mkdir "$RUN/newmirror-db/$(basename "$c")"; done
NPORT=$(free_port)
key=$(sed -n 's/^mirror1: //p' "$RUN/master/etc/passwd")
printf '127.0.0.1 velkp %s - newmirror\n' "$NPORT" >"$RUN/master/etc/sites"
printf 'newmirror: %s\n' "$key" >>"$RUN/master/etc/passwd"
sed -i 's/10\.213\.22\.10 /127.0.0.1 /' "$RUN/newmirror/etc/access"
PIDS+=("$(start_velkd newmirror "$NPORT")")

t0=$(date +%s.%N)
"$VELKD" -a "$RUN/master/etc/access" -T 127.0.0.1 00000001011990
t1=$(date +%s.%N)
before=$(idle_ticks)
/usr/bin/time -f "%U %S" -o "$RUN/xmit.cpu" "$VELKD" -a "$RUN/master/etc/access" -t 127.0.0.1
after=$(idle_ticks)
t2=$(date +%s.%N)
"$VELKD" -a "$RUN/newmirror/etc/access" -u
t3=$(date +%s.%N)
"$VELKD" -a "$RUN/newmirror/etc/access" -f
t4=$(date +%s.%N)
files=$(find "$RUN/newmirror-db" -type f | wc -l)
want=$(find "$DIR/db" -type f | wc -l)
summary=$(grep -o 'Transmitted .*' "$RUN/master/var/work/server/log" | tail -n 1)
python3 - "$t0" "$t1" "$t2" "$t3" "$t4" "$before" "$after" "$(nproc)" "$(cat "$RUN/xmit.cpu")" <<EOF
import sys
t = [float(x) for x in sys.argv[1:6]]
b, a, cores = sys.argv[6].split(), sys.argv[7].split(), int(sys.argv[8])
busy = cores - (float(a[0]) - float(b[0])) / max(1.0, float(a[1]) - float(b[1])) * cores
user, system = (float(x) for x in sys.argv[9].split())
print("bootstrap of $want files: -T %.1f s, -t %.1f s, mirror -u %.1f s, mirror -f %.1f s, total %.1f s; mirror has $files files"
      % (t[1]-t[0], t[2]-t[1], t[3]-t[2], t[4]-t[3], t[4]-t[0]))
print("during -t: %.1f cores busy on the machine; the master's -t used %.1f s user + %.1f s system"
      % (busy, user, system))
print("master: $summary")
EOF
