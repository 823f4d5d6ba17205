#!/bin/sh
# The exhaustive check of the accept path: spin explores every interleaving
# of the model in server/accept_path.pml, which must hold, and of each of
# its planted faults, each of which must be caught.  First the model is tied
# to the code: every operation it names is declared in admission.h or
# acceptor.h, and the code's bounds are the ones it states.
#   $1  the source folder
# VARDOK_MODEL_CONNECTIONS=4 checks a configuration of four connections
# (some 15 million states and 0.8 GB) in place of three.
set -eu
src=$1
model=$src/server/accept_path.pml
headers="$src/server/admission.h $src/server/acceptor.h"
if ! command -v spin >/dev/null 2>&1; then
  msg="no spin (scripts/deps.sh installs it)"
  if [ "${CI:-}" = true ]; then echo "$msg" >&2; exit 1; fi
  echo "$msg"
  exit 77
fi

# The names: each inline but the invariants stands for a C++ function.
for name in $(sed -n 's/^inline \([A-Za-z]*\)(.*/\1/p' "$model"); do
  [ "$name" = invariants ] && continue
  # shellcheck disable=SC2086
  if ! grep -q "[ &*:]$name(" $headers; then
    echo "the model's $name is not declared in admission.h or acceptor.h" >&2
    exit 1
  fi
done
# The constants: the model's figures for the code's bounds.
stated() { sed -n "s/^#define $1 \([0-9]*\).*/\1/p" "$model"; }
code_waiting=$(sed -n 's/.*defaultMaxWaiting = \([0-9]*\);.*/\1/p' "$src/server/acceptor.h")
code_wait=$(sed -n 's/.*defaultWaitTime{\([0-9]*\)};.*/\1/p' "$src/server/acceptor.h")
if [ "$(stated CODE_MAX_WAITING)" != "$code_waiting" ] || [ "$(stated CODE_WAIT_SECONDS)" != "$code_wait" ]; then
  echo "the model states $(stated CODE_MAX_WAITING) waiting and $(stated CODE_WAIT_SECONDS) s;" \
    "acceptor.h has $code_waiting and $code_wait s" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
# Runs the check with FAULT=$1; prints pan's verdict line.
check() {
  spin -DFAULT="$1" ${VARDOK_MODEL_CONNECTIONS:+-DCONNECTIONS=$VARDOK_MODEL_CONNECTIONS} \
    -a "$model" >spin.out 2>&1 || { cat spin.out >&2; exit 1; }
  cc -w -O2 -DSAFETY -DCOLLAPSE -o pan pan.c
  ./pan -m200000 >pan.out 2>&1 || true
  if grep -q "Search not completed\|max search depth too small" pan.out && [ "$1" = 0 ]; then
    cat pan.out >&2
    exit 1
  fi
  grep -o "errors: [0-9]*" pan.out
}
verdict=$(check 0)
if [ "$verdict" != "errors: 0" ]; then
  echo "the accept path fails its check:" >&2
  cat pan.out >&2
  spin -t -p "$model" 2>/dev/null | tail -40 >&2 || true
  exit 1
fi
grep "states, stored" pan.out
for fault in 1 2 3 4 5; do
  verdict=$(check "$fault")
  if [ "$verdict" = "errors: 0" ]; then
    echo "planted fault $fault is not caught" >&2
    exit 1
  fi
  echo "fault $fault caught: $(grep -m1 'assertion violated\|invalid end state' pan.out)"
done
