#!/usr/bin/env bash
# Lists the tests that the last ctest run in each build folder skipped,
# each with the reason it gave:
#
#   scripts/skipped.sh build/release [build/clang ...]
#   skipped in build/release: ConsoleE2E.ClientSendsNothingToAServerOfAnotherUser: needs root ...
set -euo pipefail

for build in "$@"; do
  log=$build/Testing/Temporary/LastTest.log
  [[ -f $log ]] || continue
  awk -v build="$build" '
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); why = ""; inskip = 0; next }
    /: Skipped$/ { inskip = 1; next }
    inskip && /^\[  SKIPPED \]/ { printf "skipped in %s: %s: %s\n", build, name, (why == "" ? "no reason given" : why); inskip = 0; next }
    inskip { why = (why == "" ? $0 : why " " $0) }
  ' "$log"
done
