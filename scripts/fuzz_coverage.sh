#!/usr/bin/env bash
# Line and branch coverage of the code under test reached by each fuzzer's
# corpus: builds the fuzzers once more with clang's source coverage
# (build/fuzz-coverage), runs each over CORPUS/<fuzzer> without fuzzing, and
# prints llvm-cov's report of protocol/, server/ and platform/ per fuzzer.
#
#   VARDOK_FUZZ_CORPUS=~/corpus scripts/fuzz.sh   # grow the corpora first
#   scripts/fuzz_coverage.sh ~/corpus
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${1:?usage: scripts/fuzz_coverage.sh CORPUS_DIR}
build="$root/build/fuzz-coverage"
"$root/scripts/deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DVARDOK_FUZZ=ON -DVARDOK_TESTS=OFF -DVARDOK_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
cmake --build "$build" >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
while read -r fuzzer; do
  [[ -n "$fuzzer" && -d "$corpus/$fuzzer" ]] || continue
  bin="$build/fuzz/$fuzzer"
  if ! LLVM_PROFILE_FILE="$scratch/$fuzzer.profraw" \
    "$bin" -runs=0 -close_fd_mask=3 -max_len=1048586 "$corpus/$fuzzer" >/dev/null 2>&1; then
    echo "== $fuzzer: an input of the corpus fails; run the fuzzer on it alone" >&2
    continue
  fi
  llvm-profdata merge -sparse "$scratch/$fuzzer.profraw" -o "$scratch/$fuzzer.profdata"
  echo "== $fuzzer ($(find "$corpus/$fuzzer" -type f | wc -l) inputs)"
  llvm-cov report "$bin" -instr-profile="$scratch/$fuzzer.profdata" \
    "$root/protocol" "$root/server" "$root/platform" | sed 's|'"$root"'/||'
done <"$build/fuzz/fuzzers.txt"
