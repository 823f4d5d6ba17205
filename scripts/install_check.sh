#!/usr/bin/env bash
# Checks what a user installs: `cmake --install` into a scratch prefix puts
# the programs and manual pages where the README says, both pages render,
# and the Debian package installs with dpkg and its programs run a whole
# exchange.  The package is removed again afterwards.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/release"
cmake --preset release -S "$root" >/dev/null
cmake --build "$build" --target server client >/dev/null

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/server bin/client share/man/man1/server.1 share/man/man1/client.1; do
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

if [[ $(id -u) -ne 0 ]]; then
  echo "install: not root, the Debian package is built but not installed"
  (cd "$build" && cpack -G DEB >/dev/null)
  exit 0
fi
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/vardok_*_amd64.deb | head -n 1)
dpkg -i "$deb" >/dev/null
trap 'dpkg -r vardok >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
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
