#!/usr/bin/env bash
# The sanitizer stages: the whole test suite built with clang under ASan +
# UBSan (build/asan), then the concurrency tests (CTest label
# "concurrency") built under TSan (build/tsan).  The programs the end-to-end
# tests start are built with the same sanitizers.  Any report fails the run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/deps.sh"

build() {
  local dir=$1 sanitize=$2
  cmake -S "$root" -B "$root/build/$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDOK_WERROR=ON -DVARDOK_BENCH=OFF \
    -DVARDOK_SANITIZE="$sanitize" >/dev/null
  cmake --build "$root/build/$dir" -j"$jobs"
}

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== ASan + UBSan: all tests"
build asan address,undefined
ctest --test-dir "$root/build/asan" -j"$jobs" --output-on-failure

echo "== TSan: concurrency tests"
build tsan thread
# setarch -R: TSan of clang 14 needs the address layout it knows.
setarch "$(uname -m)" -R ctest --test-dir "$root/build/tsan" -L concurrency -j"$jobs" --output-on-failure
