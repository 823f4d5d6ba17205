#!/usr/bin/env bash
# Format and static-analysis checks: every tracked C and C++ source must be
# as .clang-format lays it out, and the library, the programs, the tests,
# the benchmarks and the fuzzers must pass .clang-tidy.  `scripts/lint.sh --fix` rewrites the sources in place.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/deps.sh"

mapfile -t sources < <(git ls-files '*.cc' '*.h' '*.c')
if [[ "${1:-}" == --fix ]]; then
  clang-format -i "${sources[@]}"
  exit 0
fi

echo "== clang-format"
clang-format --dry-run --Werror "${sources[@]}"

echo "== graphic table"
# The escape's table is what the installed Unicode Character Database gives.
scripts/gen_unicode_table.py --check

echo "== clang-tidy"
# clang-tidy needs only compile commands: those of the clang build for the
# library, the programs, the tests and the benchmarks, and those of the
# fuzz build (configured, not built) for the fuzzers.
cmake --preset clang >/dev/null
cmake --preset fuzz >/dev/null
mapfile -t checked < <(git ls-files 'protocol/*.cc' 'platform/*.cc' 'server/*.cc' 'client/*.cc' \
  'tests/*.cc' 'bench/*.cc')
mapfile -t fuzzers < <(git ls-files 'fuzz/*.cc')
# clang-tidy counts the warnings it suppressed in system headers; only its
# findings are worth a line.  The longest files go first, so that the last
# ones to finish are short.
{
  for f in "${checked[@]}"; do printf '%s %s %s\n' "$(wc -l <"$f")" build/clang "$f"; done
  for f in "${fuzzers[@]}"; do printf '%s %s %s\n' "$(wc -l <"$f")" build/fuzz "$f"; done
} | sort -rn | cut -d' ' -f2- |
  xargs -P "$(nproc)" -n 2 sh -c 'clang-tidy -p "$0" --quiet "$1"' 2>&1 |
  { grep -v '^[0-9]* warnings\? generated\.$' || true; }
echo "lint: clean"
