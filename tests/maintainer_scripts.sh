#!/bin/sh
# The vardok package's maintainer scripts, run as dpkg runs them into a
# scratch root (DPKG_ROOT), with Debian's own deb-systemd-helper: a new
# installation enables the socket unit, an upgrade keeps what an
# administrator chose, a removal masks nothing, so that installing again
# serves again, a purge leaves no link and no state; and where there is
# no deb-systemd-helper they do nothing and succeed.  systemctl and
# deb-systemd-invoke are stand-ins that note each call: into a root that is
# not the running system nothing may be started, stopped or reloaded.
#   $1  the folder of the scripts   $2  the folder of the configured units
set -eu
scripts=$1
units=$2
if ! command -v deb-systemd-helper >/dev/null 2>&1; then
  echo "no deb-systemd-helper (Debian's init-system-helpers)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "maintainer scripts: $*" >&2
  echo "the root's systemd files:" >&2
  (cd "$root" && find etc var -path '*systemd*' -printf '  %p %l\n' 2>/dev/null) >&2
  exit 1
}
root=$scratch/root
stubs=$scratch/stubs
calls=$scratch/calls
mkdir -p "$root/usr/lib/systemd/system" "$stubs"
: >"$calls"
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$calls" >"$stubs/$tool"
  chmod 0755 "$stubs/$tool"
done
# What dpkg gives each maintainer script; the helper acts only on it.
export DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=vardok PATH="$stubs:$PATH"
# dpkg's call: `run SCRIPT ARGUMENT...`.
run() {
  script=$1
  shift
  DPKG_MAINTSCRIPT_NAME=$script sh "$scripts/$script" "$@"
}
wants=$root/etc/systemd/system/sockets.target.wants/vardok-server.socket
enabled=$root/var/lib/systemd/deb-systemd-helper-enabled

# A unit masked by the scripts (deb-systemd-helper's mask is a link to
# /dev/null in the root's /etc/systemd/system).
masked() {
  for unit in vardok-server.socket vardok-server.service; do
    [ "$(readlink "$root/etc/systemd/system/$unit" 2>/dev/null)" = /dev/null ] && echo "$unit"
  done
  return 0
}
# dpkg: unpack the files, then configure (with the version configured
# before, if any).
dpkg_install() {
  cp "$units/vardok-server.socket" "$units/vardok-server.service" "$root/usr/lib/systemd/system/"
  run postinst configure "$@" || fail "postinst configure $* failed"
}
# dpkg --remove: prerm, the files go, postrm.
dpkg_remove() {
  run prerm remove || fail "prerm remove failed"
  rm "$root/usr/lib/systemd/system/vardok-server.socket" "$root/usr/lib/systemd/system/vardok-server.service"
  run postrm remove || fail "postrm remove failed"
}
# What serving needs: the socket enabled, by a link to its unit, and no
# unit masked.
serves() {
  [ -L "$wants" ] || fail "$1: the socket is not enabled"
  case $(readlink "$wants") in
    /usr/lib/systemd/system/vardok-server.socket | /lib/systemd/system/vardok-server.socket) ;;
    *) fail "$1: the enable link points at $(readlink "$wants")" ;;
  esac
  [ -z "$(masked)" ] || fail "$1: masked: $(masked)"
}

dpkg_install
serves "a new installation"
[ -n "$(ls -A "$enabled" 2>/dev/null)" ] || fail "no state kept of what enabling made"

# An upgrade of an installation whose socket an administrator disabled
# (`systemctl disable` removes the link) keeps it disabled; one enabled
# again (`systemctl enable` makes the link) stays so.
rm "$wants"
dpkg_install 0.1.0
if [ -e "$wants" ] || [ -L "$wants" ]; then fail "an upgrade enabled the socket that was disabled"; fi
[ -z "$(masked)" ] || fail "an upgrade masked $(masked)"
ln -s /usr/lib/systemd/system/vardok-server.socket "$wants"
dpkg_install 0.1.0
serves "an upgrade"

# Removed, then installed again (dpkg names the version configured last):
# it serves as before.  Twice, the second time after the removal's mask
# that vardok 0.1.0 made, which the installation takes away.
dpkg_remove
[ -z "$(masked)" ] || fail "a removal masked $(masked)"
dpkg_install 0.2.0
serves "an installation after a removal"
dpkg_remove
DPKG_MAINTSCRIPT_NAME=postrm deb-systemd-helper mask vardok-server.socket vardok-server.service >/dev/null
dpkg_install 0.1.0
serves "an installation after vardok 0.1.0's removal"

# dpkg --purge: nothing of the units is left.
dpkg_remove
run postrm purge || fail "postrm purge failed"
left=$(cd "$root" && find etc var \( -type l -o -type f \) 2>/dev/null)
[ -z "$left" ] || fail "a purge left $left"

[ ! -s "$calls" ] || { cat "$calls" >&2; fail "the scripts acted on the running system"; }

# Without deb-systemd-helper (no systemd installed) they do nothing.
rm -rf "$root"
mkdir -p "$root/usr/lib/systemd/system"
cp "$units/vardok-server.socket" "$units/vardok-server.service" "$root/usr/lib/systemd/system/"
for step in "postinst configure" "prerm remove" "postrm remove" "postrm purge"; do
  # shellcheck disable=SC2086  # the script and its argument
  set -- $step
  PATH=$stubs DPKG_MAINTSCRIPT_NAME=$1 /bin/sh "$scripts/$1" "$2" || fail "$step failed without deb-systemd-helper"
done
if [ -e "$root/etc" ] || [ -e "$root/var" ]; then fail "the scripts acted without deb-systemd-helper"; fi
echo "maintainer scripts: install, upgrade, remove, install again and purge as debhelper's"
