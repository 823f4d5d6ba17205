#!/usr/bin/env bash
# Checks what a user installs: `cmake --install` into a scratch prefix puts
# the programs, manual pages and the library where the README says, both
# pages render, every public header compiles on its own, and the library's
# example builds out of the tree against the prefix (once through the CMake
# package, once through pkg-config) and prints what it should.  Then the two
# Debian packages install with dpkg, the programs run a whole exchange and
# the example builds against the -dev package.  The packages are removed
# again afterwards.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/release"
cmake --preset release -S "$root" >/dev/null
cmake --build "$build" --target server client >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/server bin/client share/man/man1/server.1 share/man/man1/client.1 \
  lib/libvardok-protocol.a lib/pkgconfig/vardok-protocol.pc \
  lib/cmake/vardok/vardokConfig.cmake lib/cmake/vardok/vardokConfigVersion.cmake \
  include/vardok/protocol/codec.h include/vardok/protocol/stream.h \
  include/vardok/protocol/transcript.h; do
  [[ -e "$prefix/$f" ]] || { echo "install: $f missing under the prefix" >&2; exit 1; }
done
for page in server client; do
  man -l "$prefix/share/man/man1/$page.1" | grep -c "^SYNOPSIS" >/dev/null ||
    { echo "install: $page.1 does not render" >&2; exit 1; }
done
if "$prefix/bin/client" >/dev/null 2>&1; then
  echo "install: client without an argument should exit 1" >&2
  exit 1
fi
echo "install: prefix layout and manual pages ok"

# What the example prints when the installed library works.
expected='19 bytes: Tversion tag 65535 msize 8192 version '"'9P2000'"'
read: Rread tag 3 count 6 "hello\n"
hidden: Rread tag 3 count 6
end of stream'
strict=(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror)

# Each public header compiles alone with only the prefix on the include
# path: none leans on one that is not installed or on an include before it.
check_headers() {
  local h
  for h in "$1"/include/vardok/protocol/*.h; do
    printf '#include <vardok/protocol/%s>\n' "${h##*/}" |
      c++ -std=c++20 "${strict[@]}" -fsyntax-only -I "$1/include" -x c++ - ||
      { echo "install: ${h##*/} does not compile on its own" >&2; exit 1; }
  done
}

# Builds examples/ against the library under prefix $1, in folder $2, by
# the CMake package and by pkg-config, and runs both builds.
check_example() {
  local out
  cmake -S "$root/examples" -B "$2/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$1" \
    -DCMAKE_CXX_FLAGS="${strict[*]}" >/dev/null
  cmake --build "$2/cmake" >/dev/null
  out=$("$2/cmake/protocol_example")
  [[ $out == "$expected" ]] || { echo "install: example by find_package printed:" >&2; echo "$out" >&2; exit 1; }
  mkdir -p "$2/pc"
  # shellcheck disable=SC2046  # the flags are meant to split
  c++ -std=c++20 "${strict[@]}" -o "$2/pc/protocol_example" "$root/examples/protocol_example.cc" \
    $(PKG_CONFIG_PATH="$1/lib/pkgconfig" pkg-config --cflags --libs --static vardok-protocol)
  out=$("$2/pc/protocol_example")
  [[ $out == "$expected" ]] || { echo "install: example by pkg-config printed:" >&2; echo "$out" >&2; exit 1; }
}

check_headers "$prefix"
check_example "$prefix" "$scratch/example"
echo "install: library headers, CMake package and pkg-config file ok"

if [[ $(id -u) -ne 0 ]]; then
  echo "install: not root, the Debian package is built but not installed"
  (cd "$build" && cpack -G DEB >/dev/null)
  exit 0
fi
rm -f "$build"/vardok*_amd64.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/vardok_*_amd64.deb | head -n 1)
dev=$(ls "$build"/vardok-dev_*_amd64.deb | head -n 1)
dpkg -i "$deb" "$dev" >/dev/null
trap 'dpkg -r vardok vardok-dev >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
# A whole exchange with the installed programs, in a private /tmp so it
# never meets a server that is already running.
unshare -m --propagation private bash -c '
  set -euo pipefail
  . "$1/scripts/private_tmp.sh"
  cover_tmp "$1"
  /opt/vardok/bin/server >/tmp/server.out &
  for _ in $(seq 100); do grep -qx "Waiting for connections..." /tmp/server.out && break; sleep 0.1; done
  out=$(/opt/vardok/bin/client new)
  kill %1
  grep -q "Successfully authenticated and attached" <<<"$out"
  grep -q "Secret established" /tmp/server.out
' _ "$root"
man -M /opt/vardok/share/man client | grep -c "^SYNOPSIS" >/dev/null
echo "install: the Debian package installs and its programs run"
check_headers /opt/vardok
check_example /opt/vardok "$scratch/example-deb"
echo "install: the -dev package installs and the example builds against it"
