#!/usr/bin/env bash
# The packaged service as an administrator meets it, in a booted Debian 12
# container: the vardok package is installed with dpkg, which enables and
# starts both units; a client's exchange is served; root's own
# `vardok-server` leaves the running one alone; an upgrade restarts the
# server; removal stops both units and masks nothing, so that installing
# again serves again; and a purge leaves no link, no state and no
# process.  Needs root,
# systemd-nspawn (Debian: systemd-container) and a Debian 12 root with
# systemd in it, which it copies and leaves as it was:
#
#   debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm ROOT
#   scripts/service_check.sh ROOT [PACKAGE.deb|"" [EARLIER.deb]]
#
# Without a package (or with "") it makes one in a scratch tree (the
# package preset's configuration).  With the package of an earlier
# release it also installs that, removes it and installs this one, and
# upgrades from it.  Where no container can be booted it says why and runs
# the same steps in a chroot, where systemd is not running: the scripts
# then enable and purge the links and start nothing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
base=${1:?usage: scripts/service_check.sh ROOT [PACKAGE.deb|"" [EARLIER.deb]]}
[[ $(id -u) -eq 0 ]] || { echo "service_check: needs root" >&2; exit 1; }
[[ -x $base/lib/systemd/systemd ]] || { echo "service_check: $base has no systemd" >&2; exit 1; }
scratch=$(mktemp -d /var/tmp/vardok-service-XXXXXX)
mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

deb=${2:-}
earlier=${3:-}
if [[ -z $deb ]]; then
  cmake -S "$root" -B "$scratch/pkg" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DVARDOK_TESTS=OFF -DVARDOK_BENCH=OFF >/dev/null
  cmake --build "$scratch/pkg" >/dev/null
  (cd "$scratch/pkg" && cpack -G DEB >/dev/null)
  deb=$(ls "$scratch"/pkg/vardok_*.deb)
fi
machine=$scratch/root
cp -a "$base" "$machine"
cp "$deb" "$machine/root/vardok.deb"
[[ -z $earlier ]] || cp "$earlier" "$machine/root/earlier.deb"

# The steps inside, each line of the log "ok: ..." or "FAIL: ...".
cat >"$machine/root/service-steps.sh" <<'STEPS'
#!/bin/bash
exec >/root/service-steps.log 2>&1
booted=no
[[ -d /run/systemd/system ]] && booted=yes
ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*"; }
check() { local what=$1; shift; if "$@"; then ok "$what"; else bad "$what"; fi; }
not() { ! "$@"; }
# Whether a process of that name runs (minbase has no pgrep).
running() {
  local comm
  for comm in /proc/[0-9]*/comm; do
    [[ $(cat "$comm" 2>/dev/null) == "$1" ]] && return 0
  done
  return 1
}
echo "booted: $booted"
dpkg -i /root/vardok.deb || bad "dpkg -i"
check "the socket is enabled" test -L /etc/systemd/system/sockets.target.wants/vardok-server.socket
if [[ $booted == yes ]]; then
  check "the socket is active" systemctl -q is-active vardok-server.socket
  out=$(vardok-client new 2>&1) && ok "an exchange through the socket" || bad "an exchange: $out"
  check "the server runs" systemctl -q is-active vardok-server.service
  secret=$(sed -n 's/^Generated secret: //p' <<<"$out")
  # Root's own server by hand leaves the service's socket alone.
  hand=$(timeout 5 vardok-server 2>&1); status=$?
  check "root's vardok-server exits 1" test "$status" = 1
  check "and says why" grep -q "another server is listening at the path" <<<"$hand"
  out=$(vardok-client "$secret" 2>&1) && ok "the service still serves, with the secret it holds" ||
    bad "after root's server: $out"
  check "both units still active" systemctl -q is-active vardok-server.socket vardok-server.service
  # An upgrade (here the same version again) restarts the running server
  # on the new program, which holds no secret then.
  before=$(systemctl show -P MainPID vardok-server.service)
  dpkg -i /root/vardok.deb >/dev/null || bad "dpkg -i again"
  check "an upgrade keeps the socket active" systemctl -q is-active vardok-server.socket
  check "an upgrade restarts the server" test "$(systemctl show -P MainPID vardok-server.service)" != "$before"
  out=$(vardok-client new 2>&1) && ok "after an upgrade the first secret is trusted again" ||
    bad "after the upgrade: $out"
  # The secret given as a credential: established at every start, so that
  # another user's client in a loop across restarts and an upgrade never
  # sets its own.
  useradd -M rival
  install -d -m 0700 /etc/vardok
  head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >/etc/vardok/secret
  chmod 0600 /etc/vardok/secret
  mkdir -p /etc/systemd/system/vardok-server.service.d
  printf '[Service]\nLoadCredential=vardok-secret:/etc/vardok/secret\n' \
    >/etc/systemd/system/vardok-server.service.d/secret.conf
  systemctl daemon-reload
  # The journal is read from here on: a second after the last line before.
  sleep 1
  since=$(date '+%Y-%m-%d %H:%M:%S')
  systemctl restart vardok-server.service || bad "a restart with the credential"
  out=$(vardok-client - </etc/vardok/secret 2>&1) && ok "the credential's secret is verified" ||
    bad "with the credential: $out"
  check "the journal says where the secret came from" bash -c \
    "journalctl -q -u vardok-server.service --since '$since' | grep -q 'secret established from credential vardok-secret'"
  out=$(vardok-client new 2>&1) && bad "another secret was accepted: $out" ||
    ok "another secret is refused"
  runuser -u rival -- bash -c 'while :; do vardok-client new; done' >/tmp/rival.log 2>&1 &
  rival=$!
  # Each restart forgets the failed starts before it: the rival's
  # connections while the server is down start it as well, and systemd
  # refuses a unit that starts more than five times in ten seconds.
  for _ in 1 2 3 4 5; do
    systemctl reset-failed vardok-server.service vardok-server.socket
    systemctl restart vardok-server.service && vardok-client - </etc/vardok/secret >/dev/null 2>&1 ||
      bad "root's restart and client"
  done
  systemctl reset-failed vardok-server.service vardok-server.socket
  dpkg -i /root/vardok.deb >/dev/null || bad "an upgrade with the credential"
  out=$(vardok-client - </etc/vardok/secret 2>&1) && ok "after an upgrade the credential's secret holds" ||
    bad "after an upgrade with the credential: $out"
  kill "$rival"; wait "$rival" 2>/dev/null
  tries=$(grep -c "^Generated secret:" /tmp/rival.log); true
  check "the rival's loop ran ($tries tries)" test "$tries" -gt 10
  check "none of the rival's secrets was accepted" not grep -q "Successfully authenticated" /tmp/rival.log
  check "the journal names root's client" bash -c \
    "journalctl -q -u vardok-server.service --since '$since' | grep -Eq 'uid 0 pid [0-9]+: secret verified'"
  check "the journal names the rival's refused clients" bash -c \
    "journalctl -q -u vardok-server.service --since '$since' | grep -Eq 'uid $(id -u rival) pid [0-9]+: secret refused'"
  established=$(journalctl -q -u vardok-server.service --since "$since" | grep 'Secret established')
  check "no secret was established by a client" test -z "$established"
  [[ -z $established ]] || echo "$established"
  # The same secret encrypted with the machine's key, as the unit's
  # comment shows.
  if systemd-creds encrypt --name=vardok-secret --pretty /etc/vardok/secret - \
    >/root/encrypted.conf 2>/root/encrypt.err; then
    { echo '[Service]'; cat /root/encrypted.conf; } \
      >/etc/systemd/system/vardok-server.service.d/secret.conf
    systemctl daemon-reload
    systemctl reset-failed vardok-server.service vardok-server.socket
    systemctl restart vardok-server.service || bad "a restart with the encrypted credential"
    out=$(vardok-client - </etc/vardok/secret 2>&1) && ok "the encrypted credential's secret is verified" ||
      bad "with the encrypted credential: $out"
    out=$(vardok-client new 2>&1) && bad "another secret was accepted: $out" ||
      ok "with the encrypted credential another secret is refused"
    printf '[Service]\nLoadCredential=vardok-secret:/etc/vardok/secret\n' \
      >/etc/systemd/system/vardok-server.service.d/secret.conf
    systemctl daemon-reload
  else
    echo "info: no encrypted credential here: $(cat /root/encrypt.err)"
  fi
  # A credential that gives no secret stops the start with its reason.
  : >/etc/vardok/secret
  systemctl restart vardok-server.service && bad "a start with an empty credential"
  check "the journal names the empty credential" bash -c \
    "journalctl -q -u vardok-server.service --since '$since' | grep -q 'credential vardok-secret: .*no secret on its first line'"
  rm -r /etc/systemd/system/vardok-server.service.d /etc/vardok
  systemctl daemon-reload
  systemctl reset-failed vardok-server.service
  systemctl restart vardok-server.socket
  out=$(vardok-client new 2>&1) && ok "without the credential the first secret is trusted again" ||
    bad "without the credential: $out"
  # A stopped socket leaves no file behind, and starts again.
  systemctl stop vardok-server.socket vardok-server.service
  check "a stopped socket leaves no file at the path" not test -e /tmp/vardok-test.sock
  systemctl start vardok-server.socket
  out=$(vardok-client new 2>&1) && ok "the socket started again serves" || bad "after a start: $out"
fi
# Removed, then installed again: it serves again, nothing masked.
dpkg -r vardok || bad "dpkg -r"
check "removal masked nothing" bash -c '[[ -z $(find /etc/systemd/system -maxdepth 1 -name "vardok*" -lname /dev/null) ]]'
dpkg -i /root/vardok.deb || bad "dpkg -i after dpkg -r"
check "the reinstalled socket is enabled" test -L /etc/systemd/system/sockets.target.wants/vardok-server.socket
if [[ $booted == yes ]]; then
  check "the reinstalled service is not masked" \
    test "$(systemctl is-enabled vardok-server.service 2>&1)" != masked
  check "the reinstalled socket is active" systemctl -q is-active vardok-server.socket
  out=$(vardok-client new 2>&1) && ok "the reinstalled service serves" || bad "after reinstalling: $out"
fi
dpkg -r vardok || bad "dpkg -r"
if [[ $booted == yes ]]; then
  check "removal stopped the socket" not systemctl -q is-active vardok-server.socket
  check "removal stopped the server" not systemctl -q is-active vardok-server.service
fi
check "no vardok-server runs" not running vardok-server
dpkg --purge vardok || bad "dpkg --purge"
left=$(find /etc/systemd -lname "*vardok*" -o -name "*vardok*")
check "no link to a unit of vardok is left" test -z "$left"
[[ -z $left ]] || echo "$left"
check "no state of deb-systemd-helper is left" bash -c \
  '[[ -z $(find /var/lib/systemd -name "*vardok*") ]]'
check "no dangling link under /etc/systemd" bash -c '[[ -z $(find /etc/systemd -xtype l) ]]'
if [[ $booted == yes ]]; then
  systemctl daemon-reload
  left=$(systemctl list-units --all --no-legend "vardok*")
  check "systemd knows no vardok unit" test -z "$left"
  [[ -z $left ]] || echo "$left"
  out=$(vardok-client new 2>&1); true
fi
check "no vardok-server runs after the purge" not running vardok-server
check "no file at the path after the purge" not test -e /tmp/vardok-test.sock
# From the release before: its removal masked both units, which installing
# this one takes away; and an upgrade from it is an upgrade.
if [[ -e /root/earlier.deb ]]; then
  earlier=$(dpkg-deb -f /root/earlier.deb Version)
  this=$(dpkg-deb -f /root/vardok.deb Version)
  check "$this is an upgrade from $earlier" dpkg --compare-versions "$this" gt "$earlier"
  dpkg -i /root/earlier.deb >/dev/null || bad "dpkg -i $earlier"
  dpkg -r vardok >/dev/null || bad "dpkg -r $earlier"
  dpkg -i /root/vardok.deb >/dev/null || bad "dpkg -i $this after $earlier was removed"
  if [[ $booted == yes ]]; then
    check "after $earlier's removal no unit is masked" \
      test "$(systemctl is-enabled vardok-server.service vardok-server.socket 2>&1 | grep -c masked)" = 0
    out=$(vardok-client new 2>&1) && ok "after $earlier's removal $this serves" || bad "after $earlier's removal: $out"
  fi
  dpkg --purge vardok >/dev/null || bad "dpkg --purge"
  dpkg -i /root/earlier.deb >/dev/null || bad "dpkg -i $earlier"
  if [[ $booted == yes ]]; then
    out=$(vardok-client new 2>&1) && ok "$earlier serves" || bad "$earlier: $out"
    before=$(systemctl show -P MainPID vardok-server.service)
  fi
  dpkg -i /root/vardok.deb >/dev/null || bad "dpkg -i $this over $earlier"
  check "the installed version is $this" test "$(dpkg-query -W -f '${Version}' vardok)" = "$this"
  check "the upgrade says its version" bash -c "vardok-server --version | grep -qx 'server (vardok) $this'"
  if [[ $booted == yes ]]; then
    check "the upgrade restarted the server" \
      test "$(systemctl show -P MainPID vardok-server.service)" != "$before"
    out=$(vardok-client new 2>&1) && ok "the upgraded service serves" || bad "after the upgrade from $earlier: $out"
  fi
  dpkg --purge vardok >/dev/null || bad "dpkg --purge"
  check "no file at the path after the purge" not test -e /tmp/vardok-test.sock
fi
echo "done"
STEPS
chmod 0755 "$machine/root/service-steps.sh"

log=$machine/root/service-steps.log
booted=no
if command -v systemd-nspawn >/dev/null; then
  # A unit that runs the steps once the container is up, then powers it off.
  cat >"$machine/etc/systemd/system/service-steps.service" <<'UNIT'
[Unit]
Description=the packaged service's steps
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/root/service-steps.sh
ExecStopPost=/bin/systemctl --no-block poweroff
UNIT
  mkdir -p "$machine/etc/systemd/system/multi-user.target.wants"
  ln -s ../service-steps.service "$machine/etc/systemd/system/multi-user.target.wants/"
  echo "service_check: booting $machine"
  if timeout 300 systemd-nspawn -q -b -D "$machine" --register=no --keep-unit \
    >"$scratch/console.log" 2>&1 && grep -q '^booted: yes' "$log" 2>/dev/null; then
    booted=yes
  else
    echo "service_check: no container could be booted here:" >&2
    tail -n 5 "$scratch/console.log" | sed 's/^/  /' >&2
  fi
fi
if [[ $booted == no ]]; then
  echo "service_check: running the steps in a chroot instead, with no systemd running"
  rm -f "$machine/etc/systemd/system/multi-user.target.wants/service-steps.service"
  for m in proc sys dev; do
    mount --bind "/$m" "$machine/$m"
    mounted=("$machine/$m" "${mounted[@]}")
  done
  chroot "$machine" /root/service-steps.sh
fi
sed 's/^/  /' "$log"
grep -q '^done$' "$log" || { echo "service_check: the steps did not finish" >&2; exit 1; }
if grep -q '^FAIL' "$log"; then
  echo "service_check: failed" >&2
  exit 1
fi
echo "service_check: the packaged service passed in a $([[ $booted == yes ]] && echo "booted container" || echo chroot)"
