#!/usr/bin/env bash
# The sanitizer stages: the whole test suite built with clang under ASan +
# UBSan (build/asan), then the concurrency tests (CTest label
# "concurrency") built under TSan (build/tsan).  The programs the end-to-end
# tests start are built with the same sanitizers.  Any report fails the run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/deps.sh"
cd "$root"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== ASan + UBSan: all tests"
cmake --preset asan >/dev/null
cmake --build --preset asan
# Each suite's skips are listed also when it fails.
status=0
rm -f build/asan/junit.xml
ctest --preset asan -j"$jobs" || status=$?
scripts/skipped.sh build/asan
if ((status != 0)); then exit "$status"; fi

echo "== TSan: concurrency tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
# setarch -R: TSan of clang 14 needs the address layout it knows.  The tsan
# test preset selects the tests labelled "concurrency".
rm -f build/tsan/junit.xml
setarch "$(uname -m)" -R ctest --preset tsan -j"$jobs" || status=$?
scripts/skipped.sh build/tsan
exit "$status"
