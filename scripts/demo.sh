#!/usr/bin/env bash
# The whole demonstration: builds both programs, starts a server in the
# background, runs `client new`, runs the client again with the secret it
# printed (same token, verified), and stops the server at the end.  After
# each client run the server's console lines for it follow, marked "[server]",
# and its log lines (the cap at start, the stop) are marked "[server log]";
# the last line names the programs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/demo"
# Only what building and running the programs needs; the tests' tools are
# scripts/test.sh's.  What apt prints goes to a log: one line says what is
# being installed and where that log is.
mkdir -p "$build"
VARDOK_DEPS_LOG="$build/deps.log" "$root/scripts/deps.sh" build
log="$build/build.log"
echo "demo: building the server and the client (log: $log)"
if ! { cmake -S "$root" -B "$build" -G Ninja -DVARDOK_TESTS=OFF -DVARDOK_BENCH=OFF &&
  cmake --build "$build" --target server client; } >"$log" 2>&1; then
  # From the first failed step (the compiler's message), else the end.
  first=$(grep -n -m 1 '^FAILED: ' "$log" | cut -d: -f1 || true)
  echo "demo: the build failed:" >&2
  if [[ -n $first ]]; then sed -n "$first,\$p" "$log" | head -n 40 >&2; else tail -n 40 "$log" >&2; fi
  echo "demo: the whole build log is $log" >&2
  exit 1
fi

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/server/server" >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  grep -qx 'Waiting for connections...' "$work/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { echo "demo: the server did not start" >&2; exit 1; }
  sleep 0.1
done
grep -qx 'Waiting for connections...' "$work/server.out" || { echo "demo: the server is not ready" >&2; exit 1; }

shown=0
logged=0
# Prints the server's new log lines.
show_log() {
  tail -n +"$((logged + 1))" "$work/server.log" | sed 's/^/[server log] /'
  logged=$(wc -l <"$work/server.log")
}
# Prints the server's new lines once it has answered `$1` attaches in all.
show_server() {
  for _ in $(seq 100); do
    (( $(grep -c '^→ Rattach' "$work/server.out") >= $1 )) && break
    sleep 0.1
  done
  tail -n +"$((shown + 1))" "$work/server.out" | sed 's/^/[server] /'
  shown=$(wc -l <"$work/server.out")
}
show_log
show_server 0

echo "\$ client new"
"$build/client/client" new | tee "$work/first.out"
secret=$(sed -n 's/^Generated secret: //p' "$work/first.out")
show_server 1

echo
echo "\$ client $secret"
"$build/client/client" "$secret"
show_server 2

echo
kill "$server_pid"
wait "$server_pid" || true
server_pid=
show_log
echo "demo: the programs are $build/server/server and $build/client/client"
