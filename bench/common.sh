# Shared by the benchmark scripts (sourced): the synthetic database made
# once per size, and loopback ports and their listeners.

# Fails when a program the script needs is missing.
require_programs() {
  local b
  for b in "$@"; do
    [ -x "$b" ] || { echo "missing $b (build first)" >&2; exit 1; }
  done
}

# Sets TOP and DIR: ${VELKD_BENCH_DIR:-/tmp/velkd-bench}/db-<entries>, with
# the database in DIR/db and the session scripts DIR/exact.txt and
# DIR/near.txt, made once with velk-gendb ($1: the program, $2: entries).
bench_db() {
  TOP=${VELKD_BENCH_DIR:-/tmp/velkd-bench}
  DIR=$TOP/db-$2
  mkdir -p "$DIR"
  if [ ! -f "$DIR/.complete" ]; then
    rm -rf "$DIR/db"
    echo "generating $2 entries in $DIR/db"
    "$1" -s 1 -q 20000 -e "$DIR/exact.txt" -x "$DIR/near.txt" "$2" "$DIR/db"
    touch "$DIR/.complete"
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

listener_pid() {  # the pid of the process listening on port $1
  ss -Hltnp "sport = :$1" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1
}
