#!/usr/bin/env bash
# Checks what a user installs, without installing anything on this machine:
# `cmake --install` into a scratch prefix puts the programs, manual pages
# and the library where the README says, both pages render, every public
# header compiles on its own (and stops an older standard than C++20 with a
# plain reason), the library defines no symbol its headers do not declare,
# and the library's example builds out of the tree against the prefix (once
# through the CMake package, once through pkg-config) and prints what it
# should.  Then the two Debian packages pass lintian, are unpacked into a
# scratch root (dpkg-deb -x, never dpkg -i), their programs run a whole
# exchange from there and the example builds against the -dev package's
# files.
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
for f in bin/server bin/client share/man/man1/server.1 share/man/man1/client.1 \
  lib/libvardok-protocol.a lib/pkgconfig/vardok-protocol.pc \
  lib/cmake/vardok/vardokConfig.cmake lib/cmake/vardok/vardokConfigVersion.cmake \
  include/vardok/protocol/codec.h include/vardok/protocol/stream.h \
  include/vardok/protocol/transcript.h; do
  [[ -e "$prefix/$f" ]] || fail "$f missing under the prefix"
done
for page in server client; do
  man -l "$prefix/share/man/man1/$page.1" | grep -c "^SYNOPSIS" >/dev/null ||
    fail "$page.1 does not render"
done
if "$prefix/bin/client" >/dev/null 2>&1; then
  fail "client without an argument should exit 1"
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
# $3), and runs both builds.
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
    $(PKG_CONFIG_PATH="$1/lib/pkgconfig" pkg-config ${3:-} --cflags --libs --static vardok-protocol)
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

# The packages, unpacked into a scratch root.
rm -f "$build"/vardok*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/vardok_*.deb)
dev=$(ls "$build"/vardok-dev_*.deb)
echo "install: lintian $(lintian --version | sed 's/^Lintian v//')"
lint=$(lintian --fail-on none --tag-display-limit 0 "$deb" "$dev" 2>&1) || fail "lintian did not run"
sed 's/^/  /' <<<"$lint"
# /opt/vardok is the layout of the packages (the programs' names are too
# generic for /usr/bin): that tag is expected, any other error or warning
# fails.
if grep -E '^[EW]: ' <<<"$lint" | grep -vq ' dir-or-file-in-opt '; then
  fail "lintian reports the errors or warnings above"
fi
echo "install: lintian finds nothing but dir-or-file-in-opt"

pkgroot=$scratch/root
for p in "$deb" "$dev"; do dpkg-deb -x "$p" "$pkgroot"; done
for pkg in vardok vardok-dev; do
  [[ -s "$pkgroot/usr/share/doc/$pkg/copyright" ]] || fail "$pkg has no copyright file"
  gzip -t "$pkgroot/usr/share/doc/$pkg/changelog.gz" || fail "$pkg has no changelog.gz"
done
opt=$pkgroot/opt/vardok
for program in server client; do
  file -b "$opt/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
done
man -M "$opt/share/man" client | grep -c "^SYNOPSIS" >/dev/null || fail "client.1 of the package does not render"
if [[ $(id -u) -eq 0 ]]; then
  # A whole exchange with the packaged programs, in a private /tmp so it
  # never meets a server that is already running.
  unshare -m --propagation private bash -c '
    set -euo pipefail
    . "$1/scripts/private_tmp.sh"
    cover_tmp "$1" "$2"
    "$2/bin/server" >/tmp/server.out &
    for _ in $(seq 100); do grep -qx "Waiting for connections..." /tmp/server.out && break; sleep 0.1; done
    out=$("$2/bin/client" new)
    kill %1
    grep -q "Successfully authenticated and attached" <<<"$out"
    grep -q "Secret established" /tmp/server.out
  ' _ "$root" "$opt" || fail "the packaged programs do not run an exchange"
  echo "install: the vardok package's programs run an exchange from the unpacked root"
else
  echo "install: not root, the packaged programs' exchange is left out (it needs a private /tmp)"
fi
check_headers "$opt"
check_symbols "$opt/lib/libvardok-protocol.a" "$opt/include" ||
  fail "the packaged library defines the symbols above that its headers do not declare"
# The package's pkg-config file names /opt/vardok; unpacked elsewhere, it
# is found by --define-prefix.
check_pc_paths "$opt" /opt/vardok
check_example "$opt" "$scratch/example-deb" --define-prefix
echo "install: the example builds against the unpacked vardok-dev package"
