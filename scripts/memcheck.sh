#!/usr/bin/env bash
# valgrind memcheck of a full exchange of both programs: a server under
# memcheck, `client new` and `client SECRET` under memcheck against it (the
# second run verifies), then the server is stopped.  Any invalid access,
# use of an uninitialised value, or definite or indirect leak, in any of
# the three processes, fails the run.  As root it runs in a mount namespace
# of its own with a private /tmp, so it never meets a running server; where
# there is none (not root, a chroot) it runs while nothing is at the path.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/memcheck"

if [[ "${VARDOK_MEMCHECK_INSIDE:-}" != 1 ]]; then
  "$root/scripts/deps.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVARDOK_TESTS=OFF -DVARDOK_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target server client
  . "$root/scripts/private_tmp.sh"
  if private_tmp_possible; then
    exec env VARDOK_MEMCHECK_INSIDE=1 unshare -m --propagation private "$0"
  fi
  if [[ -e /tmp/vardok-test.sock ]]; then
    echo "memcheck: skipped: /tmp/vardok-test.sock exists and there is no private /tmp here (not root, or a chroot)" >&2
    exit 0
  fi
  echo "memcheck: no private /tmp here (not root, or a chroot): on the real /tmp"
  shared_tmp=1
  lock_left=$(new_lock_file)
else
  . "$root/scripts/private_tmp.sh"
  cover_tmp "$root" "$build" "${TMPDIR:-}"
fi

logs=$(mktemp -d "$build/memcheck-logs.XXXXXX")
vg=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
    --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect
    --track-origins=yes --num-callers=30)
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  # On the real /tmp the server's socket and lock file stay behind it.
  if [[ -n "${shared_tmp:-}" ]]; then rm -f /tmp/vardok-test.sock ${lock_left:+"$lock_left"}; fi
}
trap cleanup EXIT

"${vg[@]}" --log-file="$logs/server.vg" "$build/server/server" >"$logs/server.out" 2>"$logs/server.err" &
server_pid=$!
for _ in $(seq 300); do
  grep -qx 'Waiting for connections...' "$logs/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
grep -qx 'Waiting for connections...' "$logs/server.out" || { cat "$logs"/server.*; echo "memcheck: the server did not start" >&2; exit 1; }

status=0
"${vg[@]}" --log-file="$logs/client-new.vg" "$build/client/client" new >"$logs/client-new.out" 2>&1 || status=1
secret=$(sed -n 's/^Generated secret: //p' "$logs/client-new.out")
if [[ -z "$secret" ]]; then status=1; cat "$logs/client-new.out"; fi
"${vg[@]}" --log-file="$logs/client-again.vg" "$build/client/client" "$secret" >"$logs/client-again.out" 2>&1 || status=1
grep -q '✓ Secret verified (reconnection)' "$logs/server.out" || { echo "memcheck: the second run did not verify" >&2; status=1; }

# SIGTERM stops the server with status 0, and memcheck writes its report
# (the leak check included) as the process ends.
kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || { echo "memcheck: the server did not stop with status 0" >&2; status=1; }
server_pid=

for log in "$logs"/*.vg; do
  summary=$(grep -h 'ERROR SUMMARY' "$log" | tail -n 1)
  echo "$(basename "$log" .vg): ${summary#*== }"
  if [[ "$summary" != *"ERROR SUMMARY: 0 errors"* ]]; then
    status=1
    cat "$log"
  fi
done
if ((status != 0)); then
  echo "memcheck: failed; logs in $logs" >&2
else
  grep -h -A2 "LEAK SUMMARY" "$logs"/server.vg | sed "s/^==[0-9]*== /   server /" | head -n 3
  rm -rf "$logs"
fi
exit "$status"
