#!/usr/bin/env bash
# Runs the performance comparison: a Release build, the real server against
# the baseline server under the same loads, the server's system calls and
# heap allocations per message, and the client's whole run against a
# minimal C client.  Prints a table at the end.  Not part of the tests.
#
#   scripts/bench.sh                 everything (about four minutes)
#   VARDOK_BENCH_SECONDS=5 scripts/bench.sh    longer load runs
#   VARDOK_BENCH_CROWD_ROUNDS=48 scripts/bench.sh  more rounds (at least 24)
#                                              of the 64-client slices
#   VARDOK_BENCH_SLICE=2 scripts/bench.sh      longer slices of them (1.5 s)
#   VARDOK_BENCH_CODEC=1 scripts/bench.sh      also the codec benchmarks
#   VARDOK_BENCH_PROFILE=0 scripts/bench.sh    without both servers' user-space
#                                              instructions per round trip and
#                                              per exchange (callgrind)
#
# As root it runs in a mount namespace of its own with a fresh tmpfs on
# /tmp, because the server's socket path is fixed; otherwise (not root, a
# chroot) the path must be free, and the socket is removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

if [[ "${VARDOK_BENCH_INSIDE:-0}" != 1 ]]; then
  "$root/scripts/deps.sh"
fi
. "$root/scripts/private_tmp.sh"
if [[ "${VARDOK_BENCH_INSIDE:-0}" != 1 ]] && private_tmp_possible; then
  export VARDOK_BENCH_INSIDE=1
  exec unshare -m --propagation private "$0" "$@"
fi
if [[ "${VARDOK_BENCH_INSIDE:-0}" == 1 ]]; then
  cover_tmp "$root" "${TMPDIR:-}"
elif [[ -e /tmp/vardok-test.sock ]]; then
  echo "bench: /tmp/vardok-test.sock exists and there is no private /tmp here (not root, or a chroot)" >&2
  exit 1
else
  shared_tmp=1
fi

build="$root/build/bench-release"
seconds=${VARDOK_BENCH_SECONDS:-3}
secret=0123456789abcdef0123456789abcdef  # the load generator's secret
sock=/tmp/vardok-test.sock
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  if [[ -n "${shared_tmp:-}" ]]; then rm -f /tmp/vardok-test.sock /tmp/vardok-baseline.sock /tmp/vardok-profile-baseline.sock; fi
}
trap cleanup EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARDOK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

# Ten thousand held connections need that many descriptors on both sides.
if [[ $(ulimit -Hn) -lt 20000 && $(id -u) -eq 0 ]]; then ulimit -Hn 20000; fi
ulimit -n "$(ulimit -Hn)"

# Half of the cores for the server side, half for the load.
cores=$(nproc)
if ((cores >= 2)); then
  server_cpus="0-$((cores / 2 - 1))"
  load_cpus="$((cores / 2))-$((cores - 1))"
else
  server_cpus=0
  load_cpus=0
fi

# The crowd's CPUs: the last eight (all of them on a smaller machine), and
# its rounds of alternating slices.
if ((cores > 8)); then crowd_cpus="$((cores - 8))-$((cores - 1))"; else crowd_cpus="0-$((cores - 1))"; fi
crowd_rounds=${VARDOK_BENCH_CROWD_ROUNDS:-24}
slice=${VARDOK_BENCH_SLICE:-1.5}
if ((crowd_rounds < 24)); then crowd_rounds=24; fi

wait_for_socket() {
  for _ in $(seq 100); do
    [[ -S $sock ]] && return 0
    sleep 0.05
  done
  echo "no server socket at $sock" >&2
  exit 1
}

start_server() {  # start_server [wrapper...]: the server, standard output to /dev/null
  rm -f "$sock"
  taskset -c "$server_cpus" "$@" "$build/server/server" >/dev/null 2>>"$work/server.log" &
  server_pid=$!
  wait_for_socket
}

stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# A load that saw failures says so in its row; the other figures still run.
load() { taskset -c "$load_cpus" "$build/bench/loadgen" "$@" | tee -a "$work/load.txt" || true; }

# The server's system calls for `n` sequential exchanges, one connection
# each, plus the load generator's probe connection.  Per connection the
# console has its "New connection" line; per exchange 12 lines.
syscall_counts() {
  local n=200
  start_server strace -f -qq -c -o "$work/strace.txt"
  taskset -c "$load_cpus" "$build/bench/loadgen" exchange --clients 1 --per-client $n \
    --rounds 1 --seconds 60 >/dev/null
  kill -TERM "$(pgrep -P "$server_pid")"
  wait "$server_pid" || true
  server_pid=""
  awk -v n=$n '
    $NF == "read" { read = $4 } $NF == "write" { write = $4 } $NF == "sendto" { send = $4 }
    $NF == "sendto" && NF == 6 { sendErrors = $5 }
    END {
      conns = n + 1; requests = 5 * n
      printf "| syscalls, %d exchanges | reads per request, sends per reply (failed), writes per message | %.2f, %.2f (%d), %.2f | | | expected 1, 1 (0), 1.2 (the lines of each message, a log line for each secret; and a line per connection) |\n",
        n, (read - conns) / requests, (send - sendErrors) / requests, sendErrors, (write - conns) / requests
    }' "$work/strace.txt"
}

# All the system calls of one server (real or baseline) per unit of a load
# under strace -c: the difference between two runs over the units between
# them, so that start-up drops out.  `pingpong` is Tversion round trips
# on one connection (1,000 and 3,000), `exchange` a connection for every
# exchange (100 and 300).
syscalls_per() {  # syscalls_per real|baseline MODE
  local who=$1 mode=$2 n counts=() path runs=(100 300)
  if [[ $mode == pingpong ]]; then runs=(1000 3000); fi
  for n in "${runs[@]}"; do
    if [[ $who == real ]]; then
      path=$sock
      rm -f "$path"
      taskset -c "$server_cpus" strace -f -qq -c -o "$work/sc.$who.$mode.$n" \
        "$build/server/server" >/dev/null 2>&1 &
    else
      path=/tmp/vardok-profile-baseline.sock
      taskset -c "$server_cpus" strace -f -qq -c -o "$work/sc.$who.$mode.$n" \
        "$build/bench/loadgen" baseline --path "$path" >/dev/null 2>&1 &
    fi
    local pid=$!
    for _ in $(seq 200); do [[ -S $path ]] && break; sleep 0.05; done
    taskset -c "$load_cpus" "$build/bench/loadgen" "$mode" --clients 1 --per-client "$n" \
      --rounds 1 --seconds 120 --server "$path" >/dev/null
    kill -TERM "$(pgrep -P "$pid")" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -f "$path"
    counts+=("$(awk '$NF == "total" { print $4 }' "$work/sc.$who.$mode.$n")")
  done
  awk -v a="${counts[0]}" -v b="${counts[1]}" -v n="$((runs[1] - runs[0]))" 'BEGIN { printf "%.2f", (b - a) / n }'
}

syscall_rows() {
  local mode
  for mode in pingpong exchange; do
    local r b
    r=$(syscalls_per real $mode)
    b=$(syscalls_per baseline $mode)
    awk -v r="$r" -v b="$b" -v mode="$mode" 'BEGIN {
      if (mode == "pingpong") { what = "per Tversion round trip (one connection)"; runs = "1,000 and 3,000" }
      else { what = "per exchange (a connection each)"; runs = "100 and 300" }
      printf "| syscalls, all | %s | %.2f | %.2f | %.2f | strace -f -c, the difference of %s |\n", what, r, b, r / b, runs }'
  done
}

# The server's heap allocations per exchange: the difference between runs
# of 100 and 300 exchanges under valgrind, so that start-up drops out.
# `exchange` opens a connection for every exchange; `session` runs them
# all on one connection, the steady state of a connection.
allocations() {
  local mode=$1 n counts=()
  for n in 100 300; do
    start_server valgrind --log-file="$work/valgrind.$mode.$n.txt"
    taskset -c "$load_cpus" "$build/bench/loadgen" "$mode" --clients 1 --per-client $n \
      --rounds 1 --seconds 120 >/dev/null
    stop_server
    counts+=("$(sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$work/valgrind.$mode.$n.txt" | tr -d ,)")
  done
  awk -v a="${counts[0]}" -v b="${counts[1]}" -v mode="$mode" 'BEGIN {
    per = (b - a) / 200
    if (per < 0.05 && per > -0.05) per = 0  # a count or two of start-up noise, not -0.0
    what = mode == "session" ? "all on one connection" : "a connection each"
    printf "| heap allocations, 200 exchanges | per exchange (ten messages, %s) | %.1f | | | |\n", what, per }'
}

# The client's whole run against the running server, and the minimal C
# client's, with the load generator's secret (already established).
client_runs() {
  hyperfine -N --warmup 50 --runs 1000 --export-csv "$work/client.csv" \
    "$build/client/client $secret" "$build/bench/minimal_client $secret" >"$work/hyperfine.txt"
  awk -F, 'NR == 2 { c = $2 } NR == 3 { m = $2 }
    END { printf "| client run, start to exit | mean ms (baseline: minimal C client) | %.3f | %.3f | %.2f | at most 1.5 |\n", c * 1000, m * 1000, c / m }' \
    "$work/client.csv"
}

# User-space instructions of one server under callgrind, per unit of the
# load: the difference between two runs of one client over the units
# between them, so that start-up drops out.  `pingpong` is Tversion round
# trips on one connection (10,000 and 20,000), `exchange` opens a
# connection for every exchange and `session` keeps one (100 and 300).
# The kernel's part is in the syscalls row.
instructions() {  # instructions real|baseline MODE
  local who=$1 mode=$2 n counts=() path runs=(100 300)
  if [[ $mode == pingpong ]]; then runs=(10000 20000); fi
  for n in "${runs[@]}"; do
    if [[ $who == real ]]; then
      path=$sock
      rm -f "$path"
      taskset -c "$server_cpus" valgrind --tool=callgrind --callgrind-out-file="$work/cg.$who.$mode.$n" \
        "$build/server/server" >/dev/null 2>&1 &
    else
      path=/tmp/vardok-profile-baseline.sock
      taskset -c "$server_cpus" valgrind --tool=callgrind --callgrind-out-file="$work/cg.$who.$mode.$n" \
        "$build/bench/loadgen" baseline --path "$path" >/dev/null 2>&1 &
    fi
    local pid=$!
    for _ in $(seq 200); do [[ -S $path ]] && break; sleep 0.05; done
    taskset -c "$load_cpus" "$build/bench/loadgen" "$mode" --clients 1 --per-client "$n" \
      --rounds 1 --seconds 120 --server "$path" >/dev/null
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    rm -f "$path"
    counts+=("$(sed -n 's/^summary: //p' "$work/cg.$who.$mode.$n")")
  done
  echo $(((counts[1] - counts[0]) / (runs[1] - runs[0])))
}

profile() {
  local mode
  for mode in pingpong exchange session; do
    local r b
    r=$(instructions real $mode)
    b=$(instructions baseline $mode)
    awk -v r="$r" -v b="$b" -v mode="$mode" 'BEGIN {
      if (mode == "pingpong") {
        what = "per Tversion round trip (one connection)"; runs = "10,000 and 20,000"; most = "at most 1,850"
      } else {
        what = mode == "session" ? "per exchange (all on one connection)" : "per exchange (a connection each)"
        runs = "100 and 300"; most = mode == "exchange" ? "at most 16,000" : ""
      }
      if (most != "") most = "; " most
      printf "| instructions, user space | %s | %d | %d | %.2f | callgrind, the difference of %s%s |\n", what, r, b, r / b, runs, most }'
  done
}

echo "cores: $cores (server side $server_cpus, load side $load_cpus; the crowd on $crowd_cpus)"
start_server
# The crowd: 64 clients, each exchange on a new connection.  Its rate moves
# with the machine's load from one slice to the next, so it is measured in
# many short alternating slices, each server alone in its own, on eight
# CPUs that the server side and the load share, and the figure is the
# median of the per-round ratios, with the spread of each side beside it.
taskset -a -p -c "$crowd_cpus" "$server_pid" >/dev/null
taskset -c "$crowd_cpus" "$build/bench/loadgen" exchange --clients 64 --seconds "$slice" \
  --rounds "$crowd_rounds" --server-pid "$server_pid" | tee -a "$work/load.txt" || true
taskset -a -p -c "$server_cpus" "$server_pid" >/dev/null
# One client, a new connection for every exchange: thread start, the
# connection line and a connection's first allocations weigh here.
load exchange --clients 1 --seconds "$seconds" --rounds 5 --server-pid "$server_pid"
load pingpong --clients 1 --seconds "$seconds" --rounds 5 --server-pid "$server_pid"
# The same with each side on one core of its own: no thread wanders, so the
# row shows the servers' work with less of the scheduler's placement in it.
# Connection threads take the accepting thread's cores, and so does the
# baseline.
if ((cores >= 2)); then
  taskset -a -p -c 0 "$server_pid" >/dev/null
  taskset -c "$((cores - 1))" "$build/bench/loadgen" pingpong --clients 1 --seconds "$seconds" \
    --rounds 5 --server-pid "$server_pid" | sed 's/^| pingpong, 1 connection(s)/| pingpong, 1 connection, one core each/' \
    | tee -a "$work/load.txt" || true
  # And with both sides on that one core: every round trip is two context
  # switches on one CPU, the case where a system call saved counts most.
  taskset -c 0 "$build/bench/loadgen" pingpong --clients 1 --seconds "$seconds" \
    --rounds 5 --server-pid "$server_pid" | sed 's/^| pingpong, 1 connection(s)/| pingpong, 1 connection, both on one core/' \
    | tee -a "$work/load.txt" || true
  taskset -a -p -c "$server_cpus" "$server_pid" >/dev/null
fi
# A fresh server for the held connections, as the baseline is fresh for
# every load: stacks and heap left cached by the loads before would
# otherwise be counted for none of the connections that reuse them.
stop_server
start_server
load hold --clients 10000 --server-pid "$server_pid"
client_runs | tee -a "$work/rows.txt"
stop_server
syscall_counts | tee -a "$work/rows.txt"
syscall_rows | tee -a "$work/rows.txt"
allocations exchange | tee -a "$work/rows.txt"
allocations session | tee -a "$work/rows.txt"

if [[ "${VARDOK_BENCH_PROFILE:-1}" == 1 ]]; then
  profile | tee -a "$work/rows.txt"
fi
if [[ "${VARDOK_BENCH_CODEC:-0}" == 1 ]]; then
  taskset -c "$load_cpus" "$build/bench/codec_bench"
fi

echo
echo "| load | figure | real | baseline | real/baseline (per round: median, range) | notes |"
echo "| --- | --- | --- | --- | --- | --- |"
grep -h '^| ' "$work/load.txt" "$work/rows.txt"
