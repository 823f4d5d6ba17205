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
# with their reasons, also when the suite fails.
#
# SIGINT or SIGTERM ends the run with 130 or 143 and names the stage,
# whatever the interrupted command returns: cmake's workflow, like many a
# program that catches SIGINT, exits 0 when its tests are interrupted, and
# a shell that waits for such a command in the foreground takes that for
# success and never runs its own trap.  So each command runs in the
# background, with SIGINT and SIGTERM at their default (a background
# command's SIGINT is otherwise ignored), and the shell waits for it, a
# wait that a signal ends at once; the command is then told to stop with
# SIGTERM and waited for.
current="dependencies"
interrupted=""
child=""
finish() {
  local status=$?
  rm -rf "$run_tmp"
  if [[ -n $interrupted ]]; then
    echo "test.sh: interrupted by $interrupted in stage \"$current\" (exit status $status)" >&2
  elif ((status != 0)); then
    echo "test.sh: stage \"$current\" failed (exit status $status)" >&2
  fi
  return "$status"
}
stopped() {
  interrupted=$1
  if [[ -n $child ]]; then
    kill -s TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  exit "$2"
}
trap finish EXIT
trap 'stopped SIGINT 130' INT
trap 'stopped SIGTERM 143' TERM
run() {
  local status=0
  env --default-signal=INT,TERM "$@" <&0 &
  child=$!
  wait "$child" || status=$?
  child=""
  return "$status"
}
stage() {
  current=$*
  printf '\n==== %s ====\n' "$*"
}
# A workflow preset's suite (configure, build, test in build/<preset>;
# warnings are errors), then its skips: those of this run, as a build that
# fails leaves no report of its own.
suite() {
  local status=0
  rm -f "build/$1/junit.xml"
  run cmake --workflow --preset "$1" || status=$?
  run scripts/skipped.sh "build/$1"
  return "$status"
}
run "$root/scripts/deps.sh"
. "$root/scripts/private_tmp.sh"
held=$(held_path_note)
if [[ -n $held ]]; then echo "test.sh: $held"; fi

stage "g++: build and all tests"
suite release

if [[ "${VARDOK_QUICK:-0}" == 1 ]]; then
  exit 0
fi

stage "clang: build and all tests"
suite clang

# Further stages live in their own scripts: format and clang-tidy checks,
# sanitizers, fuzzers, valgrind, what a user installs.
for extra in lint sanitizers fuzz memcheck install_check; do
  if [[ -x "$root/scripts/$extra.sh" ]]; then
    stage "$extra"
    run "$root/scripts/$extra.sh"
  fi
done
