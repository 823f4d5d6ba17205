#!/usr/bin/env bash
# Builds the project and runs every test: the whole suite with g++ and with
# clang (warnings are errors), then the sanitizer, fuzzer and memcheck
# stages.  Exits non-zero on the first failure.
#
#   scripts/test.sh            everything (what CI runs)
#   VARDOK_QUICK=1 scripts/test.sh   the g++ suite only
#   VARDOK_FUZZ_SECONDS=600 scripts/test.sh   run each fuzzer longer
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/deps.sh"

stage() { printf '\n==== %s ====\n' "$*"; }

configure_and_build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$root/build/$dir" -G Ninja -DVARDOK_WERROR=ON "$@" >/dev/null
  cmake --build "$root/build/$dir" -j"$jobs"
}

stage "g++: build and all tests"
configure_and_build gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$root/build/gcc" -j"$jobs" --output-on-failure

if [[ "${VARDOK_QUICK:-0}" == 1 ]]; then
  exit 0
fi

stage "clang: build and all tests"
configure_and_build clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$root/build/clang" -j"$jobs" --output-on-failure

# Further stages live in their own scripts: sanitizers, fuzzers, valgrind,
# what a user installs.
for extra in sanitizers fuzz memcheck install_check; do
  if [[ -x "$root/scripts/$extra.sh" ]]; then
    stage "$extra"
    "$root/scripts/$extra.sh"
  fi
done
