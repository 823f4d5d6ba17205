#!/usr/bin/env bash
# Checks what a user installs, without installing anything on this machine:
# `cmake --install` into a scratch prefix puts the programs (vardok-server,
# vardok-client), their compressed manual pages and the library where the
# README says, both pages render without a warning in the C locale, every
# public header compiles on its own (and stops an older standard than C++20
# with a plain reason), the library defines no symbol its headers do not
# declare, and the library's example builds out of the tree against the
# prefix (once through the CMake package, once through pkg-config) and
# prints what it should.
# Then the Debian packages, made three times from trees configured without
# GoogleTest and Google Benchmark in three scratch folders under the umasks
# 022, 077 and 002: the three builds are byte for byte the same, their
# folders are 0755 and their files 0644 or 0755, the programs' package
# carries its maintainer scripts, lintian reports no error and no warning,
# the names, units, copyright and Depends are what Debian expects, the
# programs pass hardening-check, no build path is in any file; unpacked
# into a scratch root (dpkg-deb -x, never dpkg -i), their programs run a
# whole exchange from there and the example builds against the -dev
# package's files.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/release"
cmake --preset release -S "$root" >/dev/null
cmake --build "$build" --target server client platform >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "install: $*" >&2
  exit 1
}

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/vardok-server bin/vardok-client \
  share/man/man1/vardok-server.1.gz share/man/man1/vardok-client.1.gz \
  lib/libvardok-protocol.a lib/pkgconfig/vardok-protocol.pc \
  lib/cmake/vardok/vardokConfig.cmake lib/cmake/vardok/vardokConfigVersion.cmake \
  include/vardok/protocol/codec.h include/vardok/protocol/stream.h \
  include/vardok/protocol/transcript.h share/doc/vardok/README.md.gz share/doc/vardok/NEWS.md.gz \
  share/doc/vardok-dev/library.md.gz share/doc/vardok-dev/examples/protocol_example.cc \
  lib/systemd/system/vardok-server.socket lib/systemd/system/vardok-server.service; do
  [[ -e "$prefix/$f" ]] || fail "$f missing under the prefix"
done
# Both pages render, under their installed names, with no warning in the C
# locale (marks fall back to letters) nor in a UTF-8 one, and mandoc's lint
# finds nothing.
for page in vardok-server vardok-client; do
  for locale in C C.UTF-8; do
    out=$(LC_ALL=$locale man --warnings -l "$prefix/share/man/man1/$page.1.gz" 2>"$scratch/man.err")
    grep -q "^SYNOPSIS" <<<"$out" || fail "$page.1 does not render in $locale"
    [[ ! -s "$scratch/man.err" ]] || { cat "$scratch/man.err" >&2; fail "$page.1 warns in $locale"; }
  done
  grep -qE "^$page +- " <<<"$(LC_ALL=C man -l "$prefix/share/man/man1/$page.1.gz" | sed -n '/^NAME/{n;s/^ *//;p}')" ||
    fail "$page.1 does not name $page"
done
mandoc -T lint -W warning "$root/man/server.1" "$root/man/client.1" || fail "mandoc finds the above in the pages"
if "$prefix/bin/vardok-client" >/dev/null 2>&1; then
  fail "vardok-client without an argument should exit 1"
fi
echo "install: prefix layout and manual pages ok"

# What the example prints when the installed library works.
expected='19 bytes: Tversion tag 65535 msize 8192 version '"'9P2000'"'
read: Rread tag 3 count 6 "hello\n"
hidden: Rread tag 3 count 6
end of stream'
strict=(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror)

# Each public header compiles alone with only the prefix on the include
# path: none leans on one that is not installed or on an include before it.
# With -std=c++17 each fails, and says that C++20 is needed.
check_headers() {
  local h out
  for h in "$1"/include/vardok/protocol/*.h; do
    printf '#include <vardok/protocol/%s>\n' "${h##*/}" |
      c++ -std=c++20 "${strict[@]}" -fsyntax-only -I "$1/include" -x c++ - ||
      fail "${h##*/} does not compile on its own"
    if out=$(printf '#include <vardok/protocol/%s>\n' "${h##*/}" |
      c++ -std=c++17 -fsyntax-only -I "$1/include" -x c++ - 2>&1); then
      fail "${h##*/} compiles as C++17"
    fi
    grep -q "needs C++20" <<<"$out" || { echo "$out" >&2; fail "${h##*/} as C++17 does not say C++20 is needed"; }
  done
}

# Builds examples/ against the library under prefix $1, in folder $2, by
# the CMake package and by pkg-config (with the further pkg-config options
# $3, and the library folder $4 under the prefix, lib by default), and runs
# both builds.
check_example() {
  local out
  cmake -S "$root/examples" -B "$2/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$1" \
    -DCMAKE_CXX_FLAGS="${strict[*]}" >/dev/null
  cmake --build "$2/cmake" >/dev/null
  out=$("$2/cmake/protocol_example")
  [[ $out == "$expected" ]] || { echo "$out" >&2; fail "the example by find_package printed the above"; }
  mkdir -p "$2/pc"
  # shellcheck disable=SC2046,SC2086  # the flags are meant to split
  c++ -std=c++20 "${strict[@]}" -o "$2/pc/protocol_example" "$root/examples/protocol_example.cc" \
    $(PKG_CONFIG_PATH="$1/${4:-lib}/pkgconfig" pkg-config ${3:-} --cflags --libs --static vardok-protocol)
  out=$("$2/pc/protocol_example")
  [[ $out == "$expected" ]] || { echo "$out" >&2; fail "the example by pkg-config printed the above"; }
}

# The pkg-config file under prefix $1 gives exactly the flags of prefix $2:
# normalised paths, no `..`.
check_pc_paths() {
  local got
  got=$(PKG_CONFIG_PATH="$1/lib/pkgconfig" pkg-config --cflags --libs vardok-protocol)
  [[ $got == "-I$2/include -L$2/lib -lvardok-protocol " || $got == "-I$2/include -L$2/lib -lvardok-protocol" ]] ||
    fail "pkg-config gives '$got' for prefix $2"
}

# The library defines, for other objects, only what its installed headers
# declare.  nm lists each defined external symbol, demangled:
# - a strong one (T, D, B, R: code and data the library itself provides,
#   the kind a program's own function of the same name clashes with or is
#   replaced by) must lie in namespace vardok, and every name in its
#   qualified name (namespace, class, function) must be a word of the
#   installed headers' code, comments left out;
# - a weak one (W, V, u: inline functions, template instantiations, vtables
#   and type data, emitted as copies the linker merges with the program's
#   own) must lie in namespace std, or be the C++ runtime's personality
#   reference, or meet the rule of a strong one: an inline function of a
#   header that is not installed is a definition no user can see either.
# And every symbol of namespace vardok that the library uses is one it
# defines.  Prints each offending symbol; fails if there is one.
check_symbols() {
  local words type name qualified stripped part bad=0
  words=$(sed 's://.*$::' "$2"/vardok/protocol/*.h | grep -ow '[A-Za-z_][A-Za-z0-9_]*' | sort -u)
  while IFS=$'\t' read -r type name; do
    name=${name#typeinfo name for }
    name=${name#typeinfo for }
    name=${name#vtable for }
    name=${name#guard variable for }
    case $type in
      W | V | u | w | v)
        [[ $name == std::* || $name == DW.ref.__gxx_personality_v0 ]] && continue ;;
    esac
    if [[ $name != vardok::* ]]; then
      echo "  outside namespace vardok: $name" >&2
      bad=1
      continue
    fi
    qualified=${name%%(*}
    qualified=${qualified//\[abi:cxx11\]/}
    # An operator's name may hold a lone < (operator<<, operator<=>): it
    # is the word "operator" before the template arguments are taken out.
    qualified=$(sed -E 's/operator[^:]*$/operator/' <<<"$qualified")
    while [[ $qualified == *"<"* ]]; do
      stripped=$(sed 's/<[^<>]*>//g' <<<"$qualified")
      [[ $stripped == "$qualified" ]] && break  # what is left has no pair
      qualified=$stripped
    done
    for part in ${qualified//::/ }; do
      part=${part#\~}
      [[ $part == operator* ]] && part=operator
      grep -qx -- "$part" <<<"$words" || { echo "  '$part' not in the headers: $name" >&2; bad=1; }
    done
  done < <(nm -C -g --defined-only "$1" | sed -nE 's/^[0-9a-f]+ ([A-Za-z]) (.*)$/\1\t\2/p')
  # Nor does it lean on code of ours that it does not hold.
  while read -r name; do
    echo "  used, not defined: $name" >&2
    bad=1
  done < <(comm -23 <(nm -C -u "$1" | sed -nE 's/^ +U (vardok::.*)$/\1/p' | sort -u) \
    <(nm -C -g --defined-only "$1" | sed -nE 's/^[0-9a-f]+ [A-Za-z] (vardok::.*)$/\1/p' | sort -u))
  return "$bad"
}

# A program with functions of the names of the programs' own helpers, in
# the global namespace and in vardok, links against the library under
# prefix $1 (in folder $2) and its own are the ones that run.
check_own_helpers() {
  local out
  cat >"$2/own_helpers.cc" <<'EOF'
#include <vardok/protocol/codec.h>
#include <vardok/protocol/transcript.h>

#include <cstdio>
#include <string_view>

void logLine(std::string_view message) { std::printf("own logLine %.*s\n", int(message.size()), message.data()); }
void consoleWrite(std::string_view line) noexcept { std::printf("own consoleWrite %.*s\n", int(line.size()), line.data()); }
namespace vardok {
void logLine(std::string_view message) { std::printf("own vardok::logLine %.*s\n", int(message.size()), message.data()); }
void consoleWrite(std::string_view line) noexcept { std::printf("own vardok::consoleWrite %.*s\n", int(line.size()), line.data()); }
void errorWrite(std::string_view line) noexcept { std::printf("own vardok::errorWrite %.*s", int(line.size()), line.data()); }
}  // namespace vardok

int main() {
  const vardok::Bytes bad{9, 0, 0, 0, 106, 0, 0, 0, 0};  // a Terror: refused
  if (vardok::decodeMessage(bad).ok()) return 1;
  vardok::setDiagnosticSink(vardok::errorWrite);
  if (vardok::decodeMessage(bad).ok()) return 1;
  vardok::Message m;
  m.type = vardok::Rclunk;
  logLine(vardok::messageText(m));
  consoleWrite("a");
  vardok::logLine("b");
  vardok::consoleWrite("c");
}
EOF
  # shellcheck disable=SC2046  # the flags are meant to split
  c++ -std=c++20 -Wall -Werror -o "$2/own_helpers" "$2/own_helpers.cc" \
    $(PKG_CONFIG_PATH="$1/lib/pkgconfig" pkg-config --define-prefix --cflags --libs --static vardok-protocol) ||
    fail "a program with its own logLine and consoleWrite does not link"
  out=$("$2/own_helpers" 2>"$2/own_helpers.err")
  [[ $out == "own vardok::errorWrite bad fcall at  [2/2]0x"*"
own logLine Rclunk tag 0
own consoleWrite a
own vardok::logLine b
own vardok::consoleWrite c" ]] || { echo "$out" >&2; fail "a program with its own helpers printed the above"; }
  grep -q '^bad fcall at  \[2/2\]0x[0-9a-f]*$' "$2/own_helpers.err" ||
    fail "the default diagnostic line is not on standard error"
}

check_headers "$prefix"
check_pc_paths "$prefix" "$prefix"
check_example "$prefix" "$scratch/example"
echo "install: library headers, CMake package and pkg-config file ok"
echo "install: symbols the installed library defines:"
nm -C -g --defined-only "$prefix/lib/libvardok-protocol.a" | sed -nE 's/^[0-9a-f]+ ([A-Za-z]) /  \1 /p' | sort -u
check_symbols "$prefix/lib/libvardok-protocol.a" "$prefix/include" ||
  fail "the installed library defines the symbols above that its headers do not declare"
# The check itself finds helpers: the programs' own library fails it.
if check_symbols "$build/platform/libplatform.a" "$prefix/include" 2>/dev/null; then
  fail "the symbol check passes the programs' helpers"
fi
mkdir -p "$scratch/own"
check_own_helpers "$prefix" "$scratch/own"
echo "install: the library defines only what its headers declare; a program's own helpers link"

# The packages, made three times from trees configured without the tests'
# and the benchmarks' frameworks, each under another umask (022, 077, 002):
# each configure says so in one line, and the programs and the library
# still build and package.
hardening=(-fstack-protector-strong -fstack-clash-protection -fcf-protection -D_FORTIFY_SOURCE=2)
declare -A umasks=([a]=022 [b]=077 [c]=002)
for tree in a b c; do
  umask "${umasks[$tree]}"
  cmake -S "$root" -B "$scratch/pkg-$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARDOK_WERROR=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$scratch/pkg-$tree.configure" ||
    { cat "$scratch/pkg-$tree.configure" >&2; fail "a tree without GoogleTest and Google Benchmark does not configure"; }
  for left in "GoogleTest not found, the tests are left out" \
    "Google Benchmark not found, the benchmarks are left out"; do
    [[ $(grep -c "$left" "$scratch/pkg-$tree.configure") == 1 ]] || fail "the configure does not say once: $left"
  done
  cmake --build "$scratch/pkg-$tree" >/dev/null || fail "the programs do not build without the test frameworks"
  (cd "$scratch/pkg-$tree" && cpack -G DEB >/dev/null) || fail "cpack failed in $scratch/pkg-$tree"
done
umask 022
for flag in "${hardening[@]}" -Wl,-z,relro -Wl,-z,now; do
  grep -q -- "$flag" "$scratch/pkg-a/build.ninja" || fail "the release build has no $flag"
done
deb=$(ls "$scratch"/pkg-a/vardok_*.deb)
dev=$(ls "$scratch"/pkg-a/vardok-dev_*.deb)
for p in "$deb" "$dev"; do
  for tree in b c; do
    cmp "$p" "$scratch/pkg-$tree/${p##*/}" ||
      fail "${p##*/} differs between builds of the same tree under umask 022 and ${umasks[$tree]}"
  done
  # Every folder 0755, every file 0644 or 0755: a user can read what is
  # installed, whatever the umask of whoever built the package.
  modes=$(dpkg-deb -c "$p" | awk '$1 !~ /^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x|lrwxrwxrwx)$/ { print "  " $1, $6 }')
  [[ -z $modes ]] || { echo "$modes" >&2; fail "${p##*/} holds the modes above"; }
  modes=$(dpkg-deb --ctrl-tarfile "$p" | tar -tv | awk '$1 !~ /^(-rw-r--r--|-rwxr-xr-x)$/ { print "  " $1, $6 }')
  [[ -z $modes ]] || { echo "$modes" >&2; fail "${p##*/}'s control files have the modes above"; }
done
echo "install: three builds of the packages, in three folders under umask 022, 077 and 002, are byte for byte the same; folders 0755, files 0644 or 0755"
# The programs' package manages its service's units as debhelper would.
for script in postinst prerm postrm; do
  [[ $(dpkg-deb --ctrl-tarfile "$deb" | tar -tv "./$script" | cut -c1-10) == -rwxr-xr-x ]] ||
    fail "vardok has no executable $script"
  cmp <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$script") "$root/cmake/debian/$script" ||
    fail "vardok's $script is not cmake/debian/$script"
done
if dpkg-deb --ctrl-tarfile "$dev" | tar -t | grep -qE '(postinst|prerm|postrm)$'; then
  fail "vardok-dev has maintainer scripts"
fi

echo "install: lintian $(lintian --version | sed 's/^Lintian v//')"
# lintian leaves files in its temporary folder: the scratch one.
lint=$(TMPDIR=$scratch lintian --fail-on none --tag-display-limit 0 "$deb" "$dev" 2>&1) ||
  fail "lintian did not run"
sed 's/^/  /' <<<"$lint"
if grep -qE '^[EW]: ' <<<"$lint"; then
  fail "lintian reports the errors or warnings above"
fi
echo "install: lintian reports no error and no warning"

pkgroot=$scratch/root
for p in "$deb" "$dev"; do dpkg-deb -x "$p" "$pkgroot"; done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$multiarch
expect=(usr/bin/vardok-server usr/bin/vardok-client
  usr/share/man/man1/vardok-server.1.gz usr/share/man/man1/vardok-client.1.gz
  usr/share/doc/vardok/README.md.gz usr/share/doc/vardok/NEWS.md.gz
  usr/share/doc/vardok-dev/library.md.gz
  usr/include/vardok/protocol/codec.h "$libdir/libvardok-protocol.a"
  "$libdir/pkgconfig/vardok-protocol.pc" "$libdir/cmake/vardok/vardokConfig.cmake")
# The service's systemd units, where the tree has them.
if [[ -d "$root/systemd" ]]; then
  expect+=(usr/lib/systemd/system/vardok-server.socket usr/lib/systemd/system/vardok-server.service)
fi
for f in "${expect[@]}"; do
  [[ -e "$pkgroot/$f" ]] || fail "$f is not in the packages"
done
if [[ -d "$root/systemd" ]]; then
  grep -qx 'ExecStart=/usr/bin/vardok-server' "$pkgroot/usr/lib/systemd/system/vardok-server.service" ||
    fail "the service does not start /usr/bin/vardok-server"
fi
# Nothing outside /usr: no folder that no package owns.
[[ $(ls "$pkgroot") == usr ]] || fail "the packages install outside /usr: $(ls "$pkgroot")"
for pkg in vardok vardok-dev; do
  copyright=$pkgroot/usr/share/doc/$pkg/copyright
  [[ $(head -n 1 "$copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
    fail "$pkg: the copyright file is not in the machine-readable format"
  for field in '^Upstream-Name: vardok$' '^Files: \*$' '^License: Expat$' '^ Permission is hereby granted'; do
    grep -q "$field" "$copyright" || fail "$pkg: the copyright file has no line $field"
  done
  gzip -t "$pkgroot/usr/share/doc/$pkg/changelog.gz" || fail "$pkg has no changelog.gz"
done
grep -q 'libc6' <<<"$(dpkg-deb -f "$deb" Depends)" || fail "vardok depends on no libc6"
grep -q 'libstdc++' <<<"$(dpkg-deb -f "$dev" Depends)" || fail "vardok-dev depends on no C++ standard library"
for program in vardok-server vardok-client; do
  file -b "$pkgroot/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
done
# The start files of Debian 12's C library carry no control-flow marks, so
# no program linked on it can have them: hardening-check passes everything
# else, and each object of ours carries both marks.
hardening-check --nocfprotection "$pkgroot"/usr/bin/vardok-{server,client} || fail "hardening-check fails"
while read -r object; do
  readelf -n "$object" | grep -q 'x86 feature: IBT, SHSTK' || fail "${object#"$scratch/pkg-a/"} lacks the control-flow marks"
done < <(find "$scratch/pkg-a" -name '*.o')
if grep -rlF -e "$scratch" -e "$root" "$pkgroot"; then
  fail "the files above hold a path of the build"
fi
echo "install: names, units, copyright, Depends, hardening ok; no build path in the packages"

man -l "$pkgroot/usr/share/man/man1/vardok-client.1.gz" | grep -q "^SYNOPSIS" ||
  fail "vardok-client.1 of the package does not render"
# A whole exchange with the packaged programs: in a private /tmp where one
# can be made, so it never meets a server that is already running; else
# on the real /tmp while nothing is at the path, removing its socket after.
. "$root/scripts/private_tmp.sh"
exchange='
  set -euo pipefail
  "$2/usr/bin/vardok-server" >"$3/server.out" &
  # Stopped on every way out, a failed check too.
  trap "kill $! 2>/dev/null || true; wait $! 2>/dev/null || true" EXIT
  for _ in $(seq 100); do grep -qx "Waiting for connections..." "$3/server.out" && break; sleep 0.1; done
  grep -qx "Waiting for connections..." "$3/server.out" || { echo "the packaged server did not start" >&2; exit 1; }
  out=$("$2/usr/bin/vardok-client" new)
  grep -q "Successfully authenticated and attached" <<<"$out"
  grep -q "Secret established" "$3/server.out"
'
if private_tmp_possible; then
  unshare -m --propagation private bash -c '
    . "$1/scripts/private_tmp.sh"
    cover_tmp "$1" "$2" "$3"
    '"$exchange" _ "$root" "$pkgroot" "$scratch" || fail "the packaged programs do not run an exchange"
  echo "install: the vardok package's programs run an exchange from the unpacked root"
elif [[ ! -e /tmp/vardok-test.sock ]]; then
  status=0
  lock_left=$(new_lock_file)
  bash -c "$exchange" _ "$root" "$pkgroot" "$scratch" || status=$?
  rm -f /tmp/vardok-test.sock ${lock_left:+"$lock_left"}
  ((status == 0)) || fail "the packaged programs do not run an exchange"
  echo "install: the vardok package's programs run an exchange from the unpacked root (on the real /tmp)"
else
  echo "install: skipped the packaged programs' exchange: /tmp/vardok-test.sock exists and there is no private /tmp here"
fi
check_headers "$pkgroot/usr"
check_symbols "$pkgroot/$libdir/libvardok-protocol.a" "$pkgroot/usr/include" ||
  fail "the packaged library defines the symbols above that its headers do not declare"
# The package's pkg-config file names /usr; unpacked elsewhere, it is
# found through the root it is unpacked in.
export PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
got=$(PKG_CONFIG_LIBDIR="$pkgroot/$libdir/pkgconfig" pkg-config --cflags --libs vardok-protocol)
[[ $got == "-I/usr/include -L/$libdir -lvardok-protocol"* ]] ||
  fail "the package's pkg-config gives '$got'"
(
  export PKG_CONFIG_SYSROOT_DIR=$pkgroot
  check_example "$pkgroot/usr" "$scratch/example-deb" "" "lib/$multiarch"
) || exit 1
echo "install: the example builds against the unpacked vardok-dev package (CMake package, pkg-config)"
