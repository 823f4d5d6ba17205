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
cd "$root"

# Every temporary file of the run, the tests' and the tools' (lintian,
# compilers), lies in a scratch folder of its own, removed at the end.
# Others may pass through it but not list it, as through the tests' own
# scratch folders inside it: a test runs programs there as another user.
run_tmp=$(mktemp -d)
chmod 0711 "$run_tmp"
export TMPDIR=$run_tmp
# A failure names the stage it ends; the skips of each suite are listed
# with their reasons.
current="dependencies"
finish() {
  local status=$?
  rm -rf "$run_tmp"
  if ((status != 0)); then echo "test.sh: stage \"$current\" failed (exit status $status)" >&2; fi
  return "$status"
}
trap finish EXIT
stage() {
  current=$*
  printf '\n==== %s ====\n' "$*"
}
"$root/scripts/deps.sh"

# The g++ and clang suites are the workflow presets of the same names
# (configure, build, test in build/<preset>; warnings are errors).
stage "g++: build and all tests"
cmake --workflow --preset release
scripts/skipped.sh build/release

if [[ "${VARDOK_QUICK:-0}" == 1 ]]; then
  exit 0
fi

stage "clang: build and all tests"
cmake --workflow --preset clang
scripts/skipped.sh build/clang

# Further stages live in their own scripts: format and clang-tidy checks,
# sanitizers, fuzzers, valgrind, what a user installs.
for extra in lint sanitizers fuzz memcheck install_check; do
  if [[ -x "$root/scripts/$extra.sh" ]]; then
    stage "$extra"
    "$root/scripts/$extra.sh"
  fi
done
