#!/usr/bin/env bash
# Benchmark figures of two revisions side by side.
#
#   bench/compare.sh [--clean] REV_A REV_B [cores]
#   bench/compare.sh --clean                 # only remove the worktrees
#
# Builds each revision RelWithDebInfo in a detached worktree of its own,
# ${VELKD_BENCH_DIR:-/tmp/velkd-bench}/compare-<rev>/build-rel (kept, and
# reused while it holds the same commit; a worktree that holds another
# commit is checked out anew and built incrementally), then runs, in each of
# VELKD_COMPARE_ROUNDS rounds (default 3), every benchmark once for A and
# then once for B, so that machine load falls on both alike:
#   - lookup sessions at concurrency 1: each revision's own
#     bench/lookup_bench.sh, velkd sessions/s and its ratio to the baseline
#     server of the same run (VELKD_COMPARE_ENTRIES entries, default 100000;
#     VELKD_COMPARE_SECONDS per run, default 5);
#   - bench/entry_bench, bench/fuzzy_bench (1,000,000 records unless
#     VELKD_BENCH_RECORDS says otherwise), bench/build_bench over
#     VELKD_COMPARE_BUILD_SIZES entries (default 100000).
# Both revisions read the same synthetic database and the same hash file.
# Benchmark runs and builds are pinned to `cores` (taskset list) when given;
# builds run at nice 10 with as many jobs as cores (VELKD_JOBS overrides).
# Prints a table (benchmark, median of A, median of B, B/A, the median and
# range of B/A within each round, every round's figures); a program that a
# revision does not have is shown as missing.
# The raw figures are kept in compare-<rev A>-<rev B>.txt beside the
# worktrees. --clean removes the worktrees afterwards (alone: all of them).
set -euo pipefail

CLEAN=0
ARGS=()
for a in "$@"; do
  case $a in
    --clean) CLEAN=1 ;;
    *) ARGS+=("$a") ;;
  esac
done
REPO=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
TOP=${VELKD_BENCH_DIR:-/tmp/velkd-bench}

# Removes the worktrees named (default: every compare-* worktree under TOP).
clean_worktrees() {
  local d
  for d in "$@"; do
    [ -e "$d/.git" ] || continue
    echo "removing $d"
    git -C "$REPO" worktree remove --force "$d"
  done
  git -C "$REPO" worktree prune
}

if [ ${#ARGS[@]} -eq 0 ] && [ "$CLEAN" = 1 ]; then
  clean_worktrees "$TOP"/compare-*/
  exit 0
fi
[ ${#ARGS[@]} -ge 2 ] || { sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
REV_A=${ARGS[0]}
REV_B=${ARGS[1]}
CORES=${ARGS[2]:-}
ROUNDS=${VELKD_COMPARE_ROUNDS:-3}
ENTRIES=${VELKD_COMPARE_ENTRIES:-100000}
SECONDS_EACH=${VELKD_COMPARE_SECONDS:-5}
BUILD_SIZES=${VELKD_COMPARE_BUILD_SIZES:-100000}
PIN=()
[ -n "$CORES" ] && PIN=(taskset -c "$CORES")
JOBS=${VELKD_JOBS:-$("${PIN[@]}" nproc)}
mkdir -p "$TOP"

# The one program running at a time, in a process group of its own (led by
# its pid), so that a build's compilers stop with it if the script is stopped.
CHILD=""
stop_child() {
  [ -n "$CHILD" ] && kill -- "-$CHILD" 2>/dev/null || true
  CHILD=""
}
trap stop_child EXIT
trap 'stop_child; exit 130' INT TERM
run() {
  setsid "$@" &
  CHILD=$!
  local rc=0
  wait "$CHILD" || rc=$?
  CHILD=""
  return $rc
}

# Sets WT to the worktree of revision $1, built at the commit it names.
prepare() {
  local rev=$1 hash
  hash=$(git -C "$REPO" rev-parse --verify "$rev^{commit}")
  WT=$TOP/compare-$(tr -c 'A-Za-z0-9._\n-' '_' <<<"$rev")
  if [ ! -e "$WT/.git" ]; then
    [ ! -e "$WT" ] || { echo "$WT exists and is not a worktree" >&2; exit 1; }
    git -C "$REPO" worktree add --detach -q "$WT" "$hash"
  fi
  if [ "$(cat "$WT/build-rel/.compare-hash" 2>/dev/null)" = "$hash" ]; then
    echo "$rev: build of ${hash:0:12} reused ($WT)"
    return
  fi
  git -C "$WT" checkout --detach -q "$hash"
  echo "$rev: building ${hash:0:12} in $WT/build-rel"
  local log=$WT/build-rel.log
  run "${PIN[@]}" nice -n 10 cmake -S "$WT" -B "$WT/build-rel" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
  local t all targets=()
  all=$(ninja -C "$WT/build-rel" -t targets all)
  for t in velkd velk-gendb loadgen baseline_server entry_bench fuzzy_bench build_bench; do
    grep -q "^$t:" <<<"$all" && targets+=("$t")
  done
  run "${PIN[@]}" nice -n 10 cmake --build "$WT/build-rel" -j "$JOBS" --target "${targets[@]}" \
    >>"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
  echo "$hash" >"$WT/build-rel/.compare-hash"
}

prepare "$REV_A"
WT_A=$WT
HASH_A=$(cat "$WT_A/build-rel/.compare-hash")
prepare "$REV_B"
WT_B=$WT
HASH_B=$(cat "$WT_B/build-rel/.compare-hash")

RESULTS=$TOP/compare-$(tr -c 'A-Za-z0-9._\n-' '_' <<<"$REV_A-$REV_B").txt
: >"$RESULTS"
# record NAME SIDE ROUND VALUE: one figure, or "missing" for a program absent.
record() { echo "$*" >>"$RESULTS"; }

# Google Benchmark program $2 of worktree $1 (side $3, round $4) with the
# arguments after; records the time per iteration of each benchmark.
gbench() {
  local wt=$1 prog=$2 side=$3 round=$4
  shift 4
  local exe=$wt/build-rel/bench/$prog out
  if [ ! -x "$exe" ]; then
    record "$prog" "$side" "$round" missing
    return
  fi
  out=$(mktemp)
  if run "${PIN[@]}" "$exe" --benchmark_format=json "$@" >"$out" 2>/dev/null; then
    python3 - "$out" "$prog" "$side" "$round" >>"$RESULTS" <<'EOF'
import json, sys
path, prog, side, rnd = sys.argv[1:]
for b in json.load(open(path))["benchmarks"]:
    # CPU time where the program measures it (preemption by other work on
    # the same cores does not count), wall time where it asks for that.
    t = b["real_time"] if "real_time" in b["name"] else b["cpu_time"]
    value = "failed" if b.get("error_occurred") else "%.6g" % t
    print("%s:%s(%s) %s %s %s" % (prog, b["name"], b["time_unit"], side, rnd, value))
EOF
  else
    record "$prog" "$side" "$round" failed
  fi
  rm -f "$out"
}

lookup() {
  local wt=$1 side=$2 round=$3 out line
  if [ ! -x "$wt/bench/lookup_bench.sh" ] || [ ! -x "$wt/build-rel/bench/loadgen" ]; then
    record lookup_c1 "$side" "$round" missing
    return
  fi
  out=$(mktemp)
  run "${PIN[@]}" "$wt/bench/lookup_bench.sh" "$wt/build-rel" "$ENTRIES" "$SECONDS_EACH" 1 >"$out" 2>&1 || true
  line=$(grep '^concurrency 1:' "$out" || true)
  if [ -z "$line" ]; then
    record lookup_c1 "$side" "$round" failed
    cat "$out" >&2
  else
    read -r b v < <(sed -n 's/.*baseline \([0-9.]*\)\/s velkd \([0-9.]*\)\/s.*/\1 \2/p' <<<"$line")
    record "lookup_c1:velkd(sessions/s)" "$side" "$round" "$v"
    record "lookup_c1:baseline(sessions/s)" "$side" "$round" "$b"
    record "lookup_c1:velkd/baseline" "$side" "$round" "$(python3 -c "import sys; print('%.3f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$v" "$b")"
    grep -h 'error ' "$out" | sed "s/^/  $side round $round: /" >&2 || true
  fi
  rm -f "$out"
}

echo "A $REV_A ${HASH_A:0:12}, B $REV_B ${HASH_B:0:12}; rounds $ROUNDS; cores ${CORES:-any}; $(uptime)"
for r in $(seq "$ROUNDS"); do
  for side in A B; do
    wt=$WT_A
    [ "$side" = B ] && wt=$WT_B
    echo "round $r: $side lookup"
    lookup "$wt" "$side" "$r"
    echo "round $r: $side entry_bench"
    gbench "$wt" entry_bench "$side" "$r"
    echo "round $r: $side fuzzy_bench"
    gbench "$wt" fuzzy_bench "$side" "$r"
    echo "round $r: $side build_bench"
    VELKD_BENCH_SIZES=$BUILD_SIZES gbench "$wt" build_bench "$side" "$r" \
      --benchmark_filter='BM_VelkdBuild|BM_PlainWalkRelative'
  done
done
echo "done; $(uptime)"
echo

python3 - "$RESULTS" "$REV_A" "$REV_B" "$ROUNDS" <<'EOF'
import statistics, sys
path, rev_a, rev_b, rounds = sys.argv[1:]
rounds = [str(r) for r in range(1, int(rounds) + 1)]
rows, figs = [], {}
for line in open(path):
    name, side, rnd, value = line.split()
    if name not in figs:
        rows.append(name)
        figs[name] = {"A": {}, "B": {}}
    figs[name][side][rnd] = value

# A program missing or failed in a round is recorded under its program name
# alone; its figures take that word in that round, and its rows keep the
# place of the program.
first = {}
for name in rows:
    first.setdefault(name.split(":")[0], len(first))
rows.sort(key=lambda n: first[n.split(":")[0]])
def cells(name, side):
    whole = figs.get(name.split(":")[0], {}).get(side, {})
    return [figs[name][side].get(r, whole.get(r, "missing")) for r in rounds]

def numbers(vals):
    return [float(v) for v in vals if v not in ("missing", "failed")]

def median(vals):
    nums = numbers(vals)
    if not nums:
        return None, vals[0]
    return statistics.median(nums), "%.4g" % statistics.median(nums)

# B/A within each round, where load hit both alike: their median and range.
def paired(a, b):
    rs = [y[0] / x[0] for x, y in ((numbers([x]), numbers([y])) for x, y in zip(a, b)) if x and y and x[0]]
    if not rs:
        return "-"
    return "%.3f (%.2f-%.2f)" % (statistics.median(rs), min(rs), max(rs))

table = [("benchmark", "A " + rev_a, "B " + rev_b, "B/A", "B/A per round", "rounds A", "rounds B")]
for name in rows:
    if ":" not in name and any(n.startswith(name + ":") for n in rows):
        continue
    a, b = cells(name, "A"), cells(name, "B")
    (ma, ta), (mb, tb) = median(a), median(b)
    ratio = "%.3f" % (mb / ma) if ma and mb is not None else "-"
    table.append((name, ta, tb, ratio, paired(a, b), " ".join(a), " ".join(b)))
widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]
for r in table:
    print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
print("\ntimes per iteration, CPU time (wall time where the name says real_time): lower is better;"
      "\nsessions/s and velkd/baseline: higher is better")
EOF

if [ "$CLEAN" = 1 ]; then
  clean_worktrees "$WT_A" "$WT_B"
fi
