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
  [[ -f $report ]] || continue
  awk -v build="$build" '
    function plain(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
      gsub(/&amp;/, "\\&", s)
      return s
    }
    /<testcase name="/ { name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
                         skipped = 0; inskip = 0; why = ""; next }
    /<skipped/ { skipped = 1 }
    skipped && /: Skipped$/ { inskip = 1; why = ""; next }
    inskip && /^\[  SKIPPED \]/ { printf "skipped in %s: %s: %s\n", build, plain(name), (why == "" ? "no reason given" : plain(why)); inskip = 0; next }
    inskip { why = (why == "" ? $0 : why " " $0) }
  ' "$report"
done
