# Sourced by scripts that run the programs on the fixed socket path.
#
# cover_tmp PATH...: inside a private mount namespace (unshare -m), covers
# /tmp with a fresh tmpfs, so the run never meets a server that is already
# listening, while the top-level /tmp entries that hold PATH (the sources or
# the build tree, when they live under /tmp) stay visible.
cover_tmp() {
  local keep=() fds=() p c fd i
  for p in "$@"; do
    [[ $p == /tmp/* ]] || continue
    c=${p#/tmp/}
    keep+=("/tmp/${c%%/*}")
  done
  for i in "${!keep[@]}"; do
    exec {fd}<"${keep[$i]}"
    fds+=("$fd")
  done
  mount -t tmpfs -o mode=1777,size=256m tmpfs /tmp
  for i in "${!keep[@]}"; do
    mkdir -p "${keep[$i]}"
    # No canonicalising: the fd is the only way left to the covered folder.
    mount --no-canonicalize --rbind "/proc/self/fd/${fds[$i]}" "${keep[$i]}"
  done
}

# private_tmp_possible: whether this run can have a private /tmp: root, and
# a mount namespace whose mounts stay private, which needs / to be a mount
# point (it is not in a plain chroot).  Where it cannot, the scripts run on
# the real /tmp, as the tests do: only while nothing is at the fixed path,
# and they remove the socket their server leaves there.
private_tmp_possible() {
  [[ $(id -u) -eq 0 ]] && unshare -m --propagation private true 2>/dev/null
}

# held_path_note: where this run has no private /tmp and the fixed path
# holds a file of another user (root's server, the socket a stopped socket
# unit leaves), which a server of this user can neither reach nor remove
# from the sticky /tmp, one line that names it and its owner: the tests
# and stages that need the path skip.
held_path_note() {
  local path=/tmp/vardok-test.sock
  private_tmp_possible && return 0
  [[ -e $path || -L $path ]] || return 0
  [[ $(stat -c %u "$path") == "$(id -u)" ]] && return 0
  # Removable where /tmp is not sticky or is this user's.
  if [[ -w /tmp && ( ! -k /tmp || $(stat -c %u /tmp) == "$(id -u)" ) ]]; then return 0; fi
  echo "$path is a $(stat -c %F "$path") of uid $(stat -c '%u (%U)' "$path")," \
    "which this user cannot remove, and there is no private /tmp here: the tests that need" \
    "the path are skipped"
}

# new_lock_file: the lock file that a server of this user keeps beside the
# fixed path ("/tmp/vardok-test.sock.UID.lock"), when there is none yet:
# a run on the real /tmp removes it with the socket once its server ends.
new_lock_file() {
  local lock
  lock=/tmp/vardok-test.sock.$(id -u).lock
  [[ -e $lock ]] || echo "$lock"
}
