#!/bin/sh
# The vardok package's maintainer scripts, run as dpkg runs them into a
# scratch root (DPKG_ROOT), with Debian's own deb-systemd-helper: a new
# installation enables the socket unit, an upgrade keeps what an
# administrator chose, a removal masks nothing, so that installing again
# serves again, a purge leaves no link and no state; and where there is
# no deb-systemd-helper they do nothing and succeed.  systemctl and
# deb-systemd-invoke are stand-ins that note each call: into a root that is
# not the running system nothing may be started, stopped or reloaded.  On
# the running system (no DPKG_ROOT), with stand-ins for all three, an
# installation starts the socket, an upgrade restarts the server, and only
# a removal stops them.
#   $1  the folder of the scripts   $2  the folder of the configured units
set -eu
scripts=$1
units=$2
if ! command -v deb-systemd-helper >/dev/null 2>&1; then
  echo "no deb-systemd-helper (Debian's init-system-helpers)"
  exit 77
fi
# The scripts act on systemd only where it is the running init, which they
# tell by /run/systemd/system.  As root the test makes it so in a mount
# namespace of its own, with an empty /run, whatever init this machine has.
if [ -z "${VARDOK_BOOTED_VIEW:-}" ] && [ ! -d /run/systemd/system ] && [ "$(id -u)" = 0 ] &&
  unshare --mount --propagation private true 2>/dev/null; then
  # shellcheck disable=SC2016  # expanded by the inner shell
  exec env VARDOK_BOOTED_VIEW=1 unshare --mount --propagation private sh -c \
    'mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/systemd/system && exec sh "$0" "$@"' \
    "$0" "$@"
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

# On the running system, with stand-ins for every tool the scripts call.
if [ -d /run/systemd/system ]; then
  live=$scratch/live
  mkdir "$live"
  for tool in systemctl deb-systemd-invoke deb-systemd-helper; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$live/calls" >"$live/$tool"
    chmod 0755 "$live/$tool"
  done
  # `onLive SCRIPT ARGUMENT...`: the invoke calls that it made.
  onLive() {
    : >"$live/calls"
    script=$1
    shift
    env -u DPKG_ROOT PATH="$live:$PATH" DPKG_MAINTSCRIPT_NAME="$script" sh "$scripts/$script" "$@" ||
      fail "$script $* failed on the running system"
    grep '^deb-systemd-invoke ' "$live/calls" || true
  }
  onLive postinst configure | grep -q '^deb-systemd-invoke start .*vardok-server\.socket' ||
    fail "an installation did not start the socket"
  onLive postinst configure 0.1.0 | grep -q '^deb-systemd-invoke restart .*vardok-server\.service' ||
    fail "an upgrade did not restart the server"
  for step in "upgrade 0.2.0" "failed-upgrade 0.2.0" "deconfigure in-favour other 1.0"; do
    # shellcheck disable=SC2086  # the arguments dpkg gives
    if onLive prerm $step | grep -q '^deb-systemd-invoke stop'; then
      fail "prerm $step stopped the server"
    fi
  done
  stopped=$(onLive prerm remove)
  case $stopped in
    *"deb-systemd-invoke stop "*vardok-server.socket*) ;;
    *) fail "prerm remove did not stop the socket: ${stopped:-no call}" ;;
  esac
else
  echo "maintainer scripts: their calls on a running system not checked (needs root)"
fi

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
