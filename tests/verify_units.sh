#!/bin/sh
# The service's unit files pass `systemd-analyze verify`.  Verify checks
# that ExecStart names a program that exists, and the units name the
# installed one, so a copy of them in a scratch folder points at the built
# server instead; nothing else in them is changed.
#   $1  the folder of the configured unit files   $2  the built server
set -eu
units=$1
server=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "no systemd-analyze (scripts/deps.sh installs systemd)"
  exit 77
fi
grep -qx 'ExecStart=/.*/bin/vardok-server' "$units/vardok-server.service" || {
  echo "vardok-server.service does not start an installed vardok-server" >&2
  exit 1
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$units/vardok-server.socket" "$units/vardok-server.service" "$scratch/"
# The path goes in through the environment: no character of it is taken
# for part of a command or an escape.
SERVER=$server awk '/^ExecStart=/ { print "ExecStart=" ENVIRON["SERVER"]; next } { print }' \
  "$units/vardok-server.service" >"$scratch/vardok-server.service"
# The manual pages are installed with the package, not looked for here.
# Verify reports unknown keys and bad values without failing, so its
# output must be empty as well.
out=$(systemd-analyze verify --man=no "$scratch/vardok-server.socket" \
  "$scratch/vardok-server.service" 2>&1) || { echo "$out" >&2; exit 1; }
if [ -n "$out" ]; then
  echo "$out" >&2
  exit 1
fi
echo "units verified"
