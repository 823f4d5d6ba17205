#!/usr/bin/env python3
"""Writes protocol/graphic_table.h: how the console shows each code point.

A code point is shown as it is when it is a graphic character that a reader
can see: its General Category is a letter, mark, number, punctuation or
symbol (L*, M*, N*, P*, S*) or the space separator Zs, and it is neither a
Default_Ignorable_Code_Point (the combining grapheme joiner, the variation
selectors, the Hangul fillers, ...: graphic by category, but drawn as
nothing) nor U+2800, the blank Braille pattern.  Everything else (controls,
format characters, the line and paragraph separators, surrogates, private
use, non-characters and unassigned code points) is escaped.  Of the shown
ones, the combining marks (M*) and the spaces (Zs) are classes of their
own, since the escape bounds how many of each may stand in a row.

Beside the classes, the characters that read as a part of the form of a
cut, "...(<digits> bytes)": those beyond ASCII whose compatibility
decomposition is made of that form's characters alone (the ellipsis, the
one dot leader, fullwidth and superscript digits, the no-break space, ...),
each with the ASCII it decomposes to, so that a peer's text that only
looks like a cut is escaped as one.

The data is the Unicode Character Database that Debian ships in the package
unicode-data: UnicodeData.txt for the categories and the decompositions, DerivedCoreProperties.txt
for the default-ignorable code points.

  scripts/gen_unicode_table.py            rewrite the header
  scripts/gen_unicode_table.py --check    fail if the header is not what
                                          the installed database gives
"""
import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
UCD = pathlib.Path("/usr/share/unicode")
OUT = ROOT / "protocol" / "graphic_table.h"
FILES = ("UnicodeData.txt", "DerivedCoreProperties.txt", "ReadMe.txt")
GRAPHIC = ("L", "M", "N", "P", "S")
BLANK_BRAILLE = 0x2800
LAST = 0x10FFFF
BLOCK = 256  # code points per block of the second stage
BITS = 2  # bits per code point: its class
PER_WORD = 64 // BITS
WORDS = BLOCK // PER_WORD

# The classes, as the header names them.
ESCAPED, SHOWN, MARK, SPACE = 0, 1, 2, 3
CLASS_NAMES = ("escaped", "shown", "mark", "space")

# Code points whose class the escape depends on, checked against what the
# database gives so that a change of the data or of the rules above is
# seen here rather than on a console.
EXPECTED = {
    0x0041: SHOWN,    # A
    0x0020: SPACE,
    0x00A0: SPACE,    # no-break space
    0x3000: SPACE,    # ideographic space
    0x0301: MARK,     # combining acute accent
    0x0903: MARK,     # Devanagari sign visarga (Mc)
    0x20DD: MARK,     # combining enclosing circle (Me)
    0x034F: ESCAPED,  # combining grapheme joiner
    0xFE0F: ESCAPED,  # variation selector 16
    0xE0100: ESCAPED,  # variation selector 17
    0x115F: ESCAPED,  # Hangul choseong filler
    0x1160: ESCAPED,  # Hangul jungseong filler
    0x3164: ESCAPED,  # Hangul filler
    0xFFA0: ESCAPED,  # halfwidth Hangul filler
    0x2800: ESCAPED,  # blank Braille pattern
    0x2801: SHOWN,    # Braille pattern dots-1
    0x00AD: ESCAPED,  # soft hyphen (Cf)
    0x200B: ESCAPED,  # zero-width space (Cf)
}


def unicode_version(ucd):
    readme = (ucd / "ReadMe.txt").read_text(encoding="utf-8", errors="replace")
    m = re.search(r"Version (\d+\.\d+\.\d+) of the Unicode Standard", readme)
    if not m:
        sys.exit("gen_unicode_table: no version in %s/ReadMe.txt" % ucd)
    return m.group(1)


def categories(ucd):
    """The General Category of every code point, "Cn" where none is given."""
    cat_of = ["Cn"] * (LAST + 1)
    first = None
    for line in (ucd / "UnicodeData.txt").read_text(encoding="utf-8").splitlines():
        fields = line.split(";")
        if len(fields) < 3:
            continue
        cp, name, cat = int(fields[0], 16), fields[1], fields[2]
        # Large ranges (CJK ideographs, Hangul, private use, ...) are
        # given by their first and last code points.
        if name.endswith(", First>"):
            first = cp
            continue
        lo = first if name.endswith(", Last>") else cp
        first = None
        for c in range(lo, cp + 1):
            cat_of[c] = cat
    return cat_of


def default_ignorable(ucd):
    ignorable = bytearray(LAST + 1)
    text = (ucd / "DerivedCoreProperties.txt").read_text(encoding="utf-8")
    for line in text.splitlines():
        data = line.split("#", 1)[0].split(";")
        if len(data) != 2 or data[1].strip() != "Default_Ignorable_Code_Point":
            continue
        bounds = data[0].strip().split("..")
        lo = int(bounds[0], 16)
        hi = int(bounds[-1], 16)
        for c in range(lo, hi + 1):
            ignorable[c] = 1
    if sum(ignorable) == 0:
        sys.exit("gen_unicode_table: no Default_Ignorable_Code_Point in %s" % ucd)
    return ignorable


# The characters of the form of a cut.
CUT_FORM = set(map(ord, ".()0123456789 bytes"))


def cut_lookalikes(ucd):
    """The code points beyond ASCII that decompose, with every compatibility
    decomposition applied again and again, into characters of the cut's
    form alone, with what they decompose to."""
    decomposition = {}
    for line in (ucd / "UnicodeData.txt").read_text(encoding="utf-8").splitlines():
        fields = line.split(";")
        if len(fields) < 6 or not fields[5]:
            continue
        parts = fields[5].split()
        if parts[0].startswith("<"):
            parts = parts[1:]
        decomposition[int(fields[0], 16)] = [int(x, 16) for x in parts]

    def full(c):
        if c not in decomposition:
            return [c]
        return [d for part in decomposition[c] for d in full(part)]

    found = []
    for c in sorted(decomposition):
        ascii_form = full(c)
        if c >= 0x80 and all(d in CUT_FORM for d in ascii_form):
            found.append((c, "".join(map(chr, ascii_form))))
    # What the escape's rules name.
    wanted = {0x2026: "...", 0x2024: ".", 0xFF15: "5", 0x00A0: " ", 0xFF09: ")"}
    got = dict(found)
    wrong = ["U+%04X" % c for c, text in wanted.items() if got.get(c) != text]
    if wrong:
        sys.exit("gen_unicode_table: not a cut's lookalike as expected: " + ", ".join(wrong))
    if max(len(text) for _, text in found) > 4:
        sys.exit("gen_unicode_table: a cut's lookalike reads as more than four characters")
    return found


def classes(ucd):
    cat_of = categories(ucd)
    ignorable = default_ignorable(ucd)
    cls = bytearray(LAST + 1)
    for c in range(LAST + 1):
        cat = cat_of[c]
        if ignorable[c] or c == BLANK_BRAILLE:
            continue
        if cat == "Zs":
            cls[c] = SPACE
        elif cat.startswith("M"):
            cls[c] = MARK
        elif cat.startswith(GRAPHIC):
            cls[c] = SHOWN
    return cls


def check_classes(cls):
    """The classes that the escape's rules name, as the database gives them."""
    wrong = ["U+%04X is %s, not %s" % (c, CLASS_NAMES[cls[c]], CLASS_NAMES[want])
             for c, want in sorted(EXPECTED.items()) if cls[c] != want]
    if wrong:
        sys.exit("gen_unicode_table: " + "; ".join(wrong))
    # A run of ASCII is passed over by byte rules of its own: of ASCII only
    # the graphic characters and the space may be shown, and only the space
    # counts in a run.
    for c in range(0x80):
        want = SPACE if c == 0x20 else SHOWN if 0x20 < c < 0x7F else ESCAPED
        if cls[c] != want:
            sys.exit("gen_unicode_table: U+%04X is %s" % (c, CLASS_NAMES[cls[c]]))


def render(version, cls, lookalikes):
    blocks = []
    index = {}
    stage1 = []
    for start in range(0, LAST + 1, BLOCK):
        words = []
        for w in range(WORDS):
            v = 0
            for k in range(PER_WORD):
                v |= cls[start + w * PER_WORD + k] << (BITS * k)
            words.append(v)
        key = tuple(words)
        if key not in index:
            index[key] = len(blocks)
            blocks.append(key)
        stage1.append(index[key])
    if len(blocks) > 256:
        sys.exit("gen_unicode_table: %d blocks do not fit an 8-bit index" % len(blocks))

    out = []
    out.append("// Generated by scripts/gen_unicode_table.py from the Unicode Character")
    out.append("// Database, Unicode %s.  Do not edit; run the script again." % version)
    out.append("//")
    out.append("// How each code point is shown on the console.  Shown as it is: a graphic")
    out.append("// character, General Category L*, M*, N*, P*, S* or Zs, that is neither")
    out.append("// a Default_Ignorable_Code_Point nor U+2800 (blank Braille pattern); of")
    out.append("// these the combining marks (M*) and the spaces (Zs) are classes of their")
    out.append("// own.  Every other code point (Cc, Cf, Cs, Co, Cn, Zl, Zp, and the")
    out.append("// invisible ones above) is escaped.  Two stages: the block of 256 code")
    out.append("// points that holds c, then the two bits of c in that block.")
    out.append("#pragma once")
    out.append("")
    out.append("#include <array>")
    out.append("#include <cstddef>")
    out.append("#include <cstdint>")
    out.append("")
    out.append("namespace vardok::graphic_table {")
    out.append("")
    out.append("enum class CharClass : std::uint8_t { escaped = %d, shown = %d, mark = %d, space = %d };"
               % (ESCAPED, SHOWN, MARK, SPACE))
    out.append("")
    out.append("// clang-format off")
    out.append('inline constexpr char unicodeVersion[] = "%s";' % version)
    out.append("")
    out.append("// The block of each 256 code points, U+0000 to U+10FFFF.")
    out.append("constexpr std::array<std::uint8_t, %d> blockOf{{" % len(stage1))
    for i in range(0, len(stage1), 24):
        out.append("    " + ", ".join(str(b) for b in stage1[i:i + 24]) + ",")
    out.append("}};")
    out.append("")
    out.append("// The blocks: bits 2 * (c %% 32) and the next of word (c / 32 %% %d) hold the class of c." %
               WORDS)
    out.append("constexpr std::array<std::array<std::uint64_t, %d>, %d> blocks{{" %
               (WORDS, len(blocks)))
    for words in blocks:
        out.append("    {{" + ", ".join("0x%016x" % w for w in words) + "}},")
    out.append("}};")
    out.append("// clang-format on")
    out.append("")
    out.append("// The characters beyond ASCII that read as a part of the form of a cut,")
    out.append("// \"...(<digits> bytes)\", by their compatibility decomposition, each with")
    out.append("// the ASCII it decomposes to; ordered by code point.")
    out.append("struct CutLookalike {")
    out.append("  char32_t c;")
    out.append("  char ascii[5];")
    out.append("};")
    out.append("")
    out.append("// clang-format off")
    out.append("constexpr std::array<CutLookalike, %d> cutLookalikes{{" % len(lookalikes))
    for c, text in lookalikes:
        out.append('    {0x%04X, "%s"},' % (c, text))
    out.append("}};")
    out.append("// clang-format on")
    out.append("")
    out.append("// The ASCII that c reads as in the form of a cut, or null when it is none")
    out.append("// of those characters.")
    out.append("constexpr const char* cutLookalike(char32_t c) {")
    out.append("  std::size_t lo = 0, hi = cutLookalikes.size();")
    out.append("  while (lo < hi) {")
    out.append("    const std::size_t mid = (lo + hi) / 2;")
    out.append("    if (cutLookalikes[mid].c < c) {")
    out.append("      lo = mid + 1;")
    out.append("    } else {")
    out.append("      hi = mid;")
    out.append("    }")
    out.append("  }")
    out.append("  return lo < cutLookalikes.size() && cutLookalikes[lo].c == c ? cutLookalikes[lo].ascii : nullptr;")
    out.append("}")
    out.append("")
    out.append("// The class of code point c (at most U+10FFFF).")
    out.append("constexpr CharClass classOf(char32_t c) {")
    out.append("  return static_cast<CharClass>((blocks[blockOf[c >> 8]][(c >> 5) & %d] >> "
               "(2 * (c & 31))) & 3);" % (WORDS - 1))
    out.append("}")
    out.append("")
    out.append("}  // namespace vardok::graphic_table")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="compare with the checked-in header instead of writing it")
    parser.add_argument("--ucd", type=pathlib.Path, default=UCD,
                        help="folder of the database's files (default %(default)s)")
    args = parser.parse_args()
    for name in FILES:
        if not (args.ucd / name).is_file():
            sys.exit("gen_unicode_table: no %s in %s (Debian's package unicode-data has it; "
                     "install it as root)" % (name, args.ucd))
    cls = classes(args.ucd)
    check_classes(cls)
    text = render(unicode_version(args.ucd), cls, cut_lookalikes(args.ucd))
    if args.check:
        if OUT.read_text(encoding="utf-8") != text:
            sys.exit("gen_unicode_table: %s is not what %s gives; run the script" %
                     (OUT.relative_to(ROOT), args.ucd))
        return
    OUT.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
