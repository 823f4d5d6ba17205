#!/usr/bin/env bash
# Makes sure the Debian packages a task needs are present.  As root it
# installs what is missing; otherwise it names the packages, says to
# install them as root, and fails.  Run by the other scripts.
#
#   scripts/deps.sh build     what building and running the two programs and
#                             the library needs (scripts/demo.sh)
#   scripts/deps.sh package   that and what making the Debian packages needs
#   scripts/deps.sh           that and everything the tests, lint,
#                             sanitizers, fuzzers, benchmarks and install
#                             check need
#
# VARDOK_DEPS_LOG=FILE: apt's output goes to FILE, and one line says what
# is being installed and where that log is.
set -euo pipefail

build=(cmake ninja-build g++)
package=(dpkg-dev file)   # dpkg-shlibdeps for the Depends; file, which CPack runs
tests=(clang libclang-rt-14-dev llvm libgtest-dev googletest
       libbenchmark-dev valgrind util-linux procps strace hyperfine
       clang-format clang-tidy man-db mandoc git pkgconf lintian devscripts
       tshark diod   # 9P2000 peers of the interop tests
       uidmap   # newuidmap, for a user's subordinate uids in a user namespace
       fiu-utils libfiu-dev   # fault injection of the faults tests
       unicode-data python3   # the escape's table: its check and its test against every code point
       systemd)  # systemd-analyze and systemd-socket-activate of the service tests

case "${1:-all}" in
  build) packages=("${build[@]}") ;;
  package) packages=("${build[@]}" "${package[@]}") ;;
  all) packages=("${build[@]}" "${package[@]}" "${tests[@]}") ;;
  *) echo "usage: scripts/deps.sh [build|package]" >&2; exit 2 ;;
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
  echo "install them as root: apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if [[ -n "${VARDOK_DEPS_LOG:-}" ]]; then
  echo "installing ${missing[*]} (log: $VARDOK_DEPS_LOG)"
  if ! { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; } \
    >"$VARDOK_DEPS_LOG" 2>&1; then
    tail -n 20 "$VARDOK_DEPS_LOG" >&2
    echo "deps: installing failed; the whole log is $VARDOK_DEPS_LOG" >&2
    exit 1
  fi
  exit 0
fi
echo "installing: ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
