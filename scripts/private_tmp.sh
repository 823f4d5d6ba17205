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
