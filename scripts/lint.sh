#!/usr/bin/env bash
# Format and static-analysis checks: every tracked C and C++ source must be
# as .clang-format lays it out, and the library and programs must pass
# .clang-tidy.  `scripts/lint.sh --fix` rewrites the sources in place.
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

echo "== clang-tidy"
# clang-tidy needs only the compile commands of the clang build.
cmake --preset clang >/dev/null
build="$root/build/clang"
mapfile -t checked < <(git ls-files 'protocol/*.cc' 'platform/*.cc' 'server/*.cc' 'client/*.cc')
# clang-tidy counts the warnings it suppressed in system headers; only its
# findings are worth a line.
printf '%s\n' "${checked[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>&1 |
  { grep -v '^[0-9]* warnings\? generated\.$' || true; }
echo "lint: clean"
