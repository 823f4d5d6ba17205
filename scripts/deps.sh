#!/usr/bin/env bash
# Makes sure the Debian packages a task needs are present.  As root it
# installs what is missing; otherwise it names the packages and fails.
# Run by the other scripts.
#
#   scripts/deps.sh build   what building and running the two programs needs
#                           (scripts/demo.sh)
#   scripts/deps.sh         that and everything the tests, lint, sanitizers,
#                           fuzzers, benchmarks and install check need
set -euo pipefail

build=(cmake ninja-build g++)
tests=(clang libclang-rt-14-dev llvm libgtest-dev googletest
       libbenchmark-dev valgrind util-linux procps strace hyperfine
       clang-format clang-tidy man-db git pkgconf file lintian
       tshark diod   # 9P2000 peers of the interop tests
       fiu-utils libfiu-dev   # fault injection of the faults tests
       unicode-data python3   # the escape's table: its check and its test against every code point
       systemd)  # systemd-analyze and systemd-socket-activate of the service tests

case "${1:-all}" in
  build) packages=("${build[@]}") ;;
  all) packages=("${build[@]}" "${tests[@]}") ;;
  *) echo "usage: scripts/deps.sh [build]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
