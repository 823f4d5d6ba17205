#!/usr/bin/env bash
# Runs the g++ suite (VARDOK_QUICK=1 scripts/test.sh) as an ordinary user
# of its own, so that a test that fails for want of root (another uid, a
# cgroup, another process's /proc) fails here as it fails for that user.
# As root: a new account with a fresh uid owns a copy of the tree (the
# checkout may lie where no other user can read, such as /root); both go
# again on every way out.  CI runs it after scripts/test.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if [[ $(id -u) -ne 0 ]]; then
  echo "user_suite.sh: needs root to make a user; as $(id -un) run VARDOK_QUICK=1 scripts/test.sh" >&2
  exit 2
fi
"$root/scripts/deps.sh"

user="vardok-suite-$$"
copy=""
made_user=""
cleanup() {
  local status=$?
  if [[ -n $copy ]]; then rm -rf "$copy"; fi
  # --force: processes of an interrupted run may still be ending.
  if [[ -n $made_user ]]; then userdel --force "$user" 2>/dev/null || true; fi
  return "$status"
}
trap cleanup EXIT
useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --user-group "$user"
made_user=1
copy=$(mktemp -d /var/tmp/vardok-suite.XXXXXX)
chmod 0755 "$copy"
# The tree as it is, without its builds.
tar -C "$root" --exclude=./build -c . | tar -C "$copy" -x
chown -R "$user:" "$copy"
echo "user_suite.sh: as $user (uid $(id -u "$user")) in $copy"
# Its own environment, as a login would give it: nothing of root's
# (TMPDIR, HOME) reaches the run.  Signals reach it as they reach this
# script, whose status is the suite's: 130 when interrupted by SIGINT.
setpriv --reuid="$user" --regid="$user" --init-groups \
  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$copy" USER="$user" LOGNAME="$user" \
  LANG="${LANG:-C.UTF-8}" CI="${CI:-}" VARDOK_QUICK=1 \
  bash -c 'cd "$1" && exec scripts/test.sh' _ "$copy"
