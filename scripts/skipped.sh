#!/usr/bin/env bash
# Lists the tests that the last ctest run of a test preset in each build
# folder skipped, each with the reason it gave (from the run's junit.xml,
# which holds every test's output):
#
#   scripts/skipped.sh build/release [build/clang ...]
#   skipped in build/release: Exhaustion.ThreadsThatCannotStartKeepTheirPeersWaiting: needs root ...
set -euo pipefail

for build in "$@"; do
  report=$build/junit.xml
  if [[ ! -f $report ]]; then
    echo "skipped.sh: no $report: its tests were not run through a test preset" >&2
    continue
  fi
  awk -v build="$build" '
    function plain(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
      gsub(/&amp;/, "\\&", s)
      return s
    }
    /<testcase name="/ { name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
                         skipped = 0; inskip = 0; why = ""; told = 0; said = ""; next }
    /<skipped/ { skipped = 1 }
    skipped && /: Skipped$/ { inskip = 1; why = ""; next }
    inskip && /^\[  SKIPPED \]/ { printf "skipped in %s: %s: %s\n", build, plain(name), (why == "" ? "no reason given" : plain(why)); inskip = 0; told = 1; next }
    inskip { why = (why == "" ? $0 : why " " $0) }
    # A test that is no GoogleTest one (a script that exits 77): the first
    # line it printed is its reason.
    /<system-out>/ { line = $0; sub(/.*<system-out>/, "", line); sub(/<\/system-out>.*/, "", line)
                     if (said == "" && line != "") said = line; insys = ($0 !~ /<\/system-out>/); next }
    insys && said == "" && $0 != "" { said = $0 }
    /<\/system-out>/ { insys = 0 }
    /<\/testcase>/ { if (skipped && !told) printf "skipped in %s: %s: %s\n", build, plain(name), (said == "" ? "no reason given" : plain(said)) }
  ' "$report"
done
