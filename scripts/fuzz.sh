#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, build/fuzz) and runs
# each one for VARDOK_FUZZ_SECONDS (by default 240 s shared out evenly among
# the targets, so that more targets do not lengthen CI) on a scratch corpus
# that starts from the generated seeds (valid messages of every type).  The kept
# regression inputs in fuzz/regressions/ are replayed first.  Fails on any
# crash, leak, sanitizer report or broken invariant; the failing input is
# left in VARDOK_FUZZ_ARTIFACTS (default build/fuzz/artifacts).
#
#   scripts/fuzz.sh                          about four minutes in all
#   VARDOK_FUZZ_SECONDS=3600 scripts/fuzz.sh an hour each
#   VARDOK_FUZZ_CORPUS=~/corpus scripts/fuzz.sh   keep the corpus between runs
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
artifacts=${VARDOK_FUZZ_ARTIFACTS:-$build/artifacts}
"$root/scripts/deps.sh"

cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
corpus=${VARDOK_FUZZ_CORPUS:-$scratch/corpus}
"$build/fuzz/fuzz_seeds" "$scratch/seeds"
mkdir -p "$artifacts"
count=$(grep -c . "$build/fuzz/fuzzers.txt")
seconds=${VARDOK_FUZZ_SECONDS:-$((240 / count))}

status=0
while read -r fuzzer; do
  [[ -n "$fuzzer" ]] || continue
  bin="$build/fuzz/$fuzzer"
  mkdir -p "$corpus/$fuzzer" "$scratch/seeds/$fuzzer"
  args=(-timeout=20 -rss_limit_mb=2048 -print_final_stats=1 "-artifact_prefix=$artifacts/$fuzzer-")
  # Streams and connections up to 1 MiB, past the reader's growth steps.
  [[ "$fuzzer" == fuzz_read_stream || "$fuzzer" == fuzz_connection ]] && args+=(-max_len=1048586)

  regressions=("$root"/fuzz/regressions/"${fuzzer#fuzz_}"-*)
  if [[ -e "${regressions[0]}" ]]; then
    echo "== $fuzzer: ${#regressions[@]} regression input(s)"
    "$bin" "${args[@]}" "${regressions[@]}" >"$scratch/$fuzzer.replay.log" 2>&1 ||
      { tail -n 40 "$scratch/$fuzzer.replay.log"; status=1; continue; }
  fi

  echo "== $fuzzer: ${seconds}s"
  # -close_fd_mask=2 silences the target's own stderr (the codec's
  # diagnostic line, the server's log); libFuzzer and the sanitizers keep
  # theirs.  A crash is replayed below with stderr open to show its reason.
  if "$bin" "${args[@]}" -max_total_time="$seconds" -close_fd_mask=3 \
      "$corpus/$fuzzer" "$scratch/seeds/$fuzzer" >"$scratch/$fuzzer.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$fuzzer.log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$scratch/$fuzzer.log")
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$scratch/$fuzzer.log" | tail -n 1)
    echo "   ok: $runs executions ($speed/s), $cov"
  else
    status=1
    tail -n 40 "$scratch/$fuzzer.log"
    for crash in "$artifacts/$fuzzer"-*; do
      [[ -f "$crash" ]] || continue
      echo "-- replaying $crash"
      "$bin" "$crash" 2>&1 | grep -v '^INFO:' | head -n 20 || true
    done
  fi
done <"$build/fuzz/fuzzers.txt"

if ((status != 0)); then
  echo "fuzz: a fuzzer failed; inputs are in $artifacts" >&2
fi
exit "$status"
