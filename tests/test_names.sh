#!/bin/sh
# The test list stays readable: no name over 160 characters, and none that
# carries GoogleTest's byte dump of a parameter (give its type a PrintTo).
# $1 is ctest, run in the build folder.
"$1" -N | awk '
  /^ *Test +#[0-9]+: / {
    sub(/^ *Test +#[0-9]+: /, "")
    if (length($0) > 160 || $0 ~ /-byte object </) { print "unreadable test name: " $0; bad = 1 }
  }
  END { exit bad }'
