// The transcript: the one-line text of a message, for the console.
//
//   consoleWrite("← " + messageText(request) + "\n");
//
// Every function here is pure: it never fails, never changes its input and
// keeps no state, so any thread may call it without a lock.  The text carries
// no line end; callers add their own mark or label and newline.
#pragma once

#include "cxx20.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "message.h"
#include "message_view.h"

namespace vardok {

// The most of a peer's string that a line shows, in bytes; the rest is
// shown by its length ("...(<length> bytes)").
inline constexpr std::size_t transcriptCut = 256;
// The most that one byte of a peer's string takes in a line: "\xHH".
inline constexpr std::size_t widestEscape = 4;

// Whether the data text of a Twrite or Rread line is shown.  Hidden leaves
// off the data text and the blank in front of it, so that the line ends
// with "count" and the number of bytes: for lines that would carry a secret
// or a token.
enum class DataText { shown, hidden };

// The line of `m` by its type, such as "Tversion tag 65535 msize 8192
// version '9P2000'" or "Rread tag 3 count 33 \"...\"": the type's name and
// its fields in wire order, numbers in decimal, strings through
// appendEscaped, qids, permissions and a decodable stat in the forms below.
// So that a line splits into its fields only where they are put, a name
// (uname, aname, a file or walk name) also shows every space of any kind
// and every bracket as "\xHH", and a quoted string (the version, a
// directory entry's strings) its quote; an error text, the last field of
// its line, keeps its spaces.
// A Twrite or Rread shows data.size() after "count", never `count`.  A type
// code without a line (Terror, or outside 100..127) reads "unknown type
// <code>".
//
// A string longer than 256 bytes (a version, uname, aname, ename, name, a
// walk name or a string of a directory entry) shows its first 256 bytes,
// escaped as a text of their own, then "...(<length> bytes)" with its
// whole length: a character cut at the 256th byte shows its bytes as
// "\xHH", and no escape is ever split.  (Only a real cut ends so: a
// string that ends in that form itself shows it escaped.)  Shorter
// strings, every file name among them, are shown whole.  Once a line has
// 2 KiB, each further string that is not empty shows "...(<length>
// bytes)" alone.  So the line of any decoded message is bounded, at a few
// KiB (a Twalk of 16 names chosen for it being the longest), and a peer
// cannot make a line that costs its writer more, nor one that holds a
// slow console for long.
std::string messageText(const Message& m, DataText data = DataText::shown);
// Appends the same text to `out`, for callers that build a whole line
// (mark, text, newline) in one buffer.
void appendMessageText(std::string& out, const Message& m, DataText data = DataText::shown);
std::string messageText(const Message* m);  // "<nil>" for no message

// The whole console line of `m` in `line`: `mark`, the text above and a
// newline, the returned view of `line`'s first bytes.  For a caller that
// writes line after line from one string: the line is written in place in
// one pass, and the string stays at its capacity (the bytes past the view
// are left over), so that a line that fits costs no copy, no growth and
// no fill of its room.
std::string_view messageLine(std::string& line, std::string_view mark, const Message& m,
                             DataText data = DataText::shown);
// The same after the first `at` bytes of `line`, which stay as they are:
// for the lines of one message built one after another in one string and
// written out together.  The view covers those bytes and the new line.
std::string_view messageLine(std::string& line, std::size_t at, std::string_view mark,
                             const Message& m, DataText data = DataText::shown);
// The same two of a message read in place.
std::string_view messageLine(std::string& line, std::string_view mark, const MessageView& m,
                             DataText data = DataText::shown);
std::string_view messageLine(std::string& line, std::size_t at, std::string_view mark,
                             const MessageView& m, DataText data = DataText::shown);

// Peer text made safe for a terminal and for a reader.  A well-formed
// UTF-8 sequence of a graphic character is copied as it is: a letter,
// mark, number, punctuation, symbol or space (Unicode General Category
// L*, M*, N*, P*, S* or Zs, by the Unicode version named in
// graphic_table.h), such as accents, CJK, emoji and the no-break space.
// Every other byte is shown as "\xHH" in lower-case hexadecimal, one per
// byte: the C0 controls, DEL and the backslash; the bytes of every other
// code point (the C1 controls, format characters such as U+200B and the
// bidirectional controls, U+2028 and U+2029, private use, non-characters
// and unassigned code points), and of the graphic ones that are drawn as
// nothing (every Default_Ignorable_Code_Point, such as U+034F, the
// variation selectors and the Hangul fillers, and U+2800, the blank
// Braille pattern); and every byte that starts no well-formed sequence (a
// lone continuation byte, c0, c1, f5-ff, a cut sequence, an overlong form,
// an encoded surrogate, a code point past U+10FFFF).  Where too many of a
// kind stand in a row to be counted, the rest of the row is escaped too:
// the combining marks after the fourth in a row, which would stack on one
// letter, and the spaces of any kind after the eighth, which would push
// what follows to a row of its own where a terminal wraps the line.  A
// text that ends in the form of a cut, "...(<digits> bytes)", also where
// it only reads so by compatibility characters (an ellipsis, fullwidth
// digits, a no-break space), perhaps with spaces, marks or characters
// beyond ASCII that may be drawn as nothing after it, shows that end
// escaped, so that only a real cut of a line reads as one.
// So the result is valid UTF-8, nothing a peer sends can end a console
// line early, forge another one (not as a wrapped row of blanks either),
// reorder it on the screen, hide a character in it or reach the terminal
// as a control sequence, and every "\x" in it stands for one byte.  Every
// string of a message goes through it in the transcript, and so does
// every other peer text that the programs show.
void appendEscaped(std::string& out, std::string_view text);
std::string escapedText(std::string_view text);

// "(<path, 16 hex digits> <vers> <letters>)": d, a, l and A for QTDIR,
// QTAPPEND, QTEXCL and QTAUTH, e.g. "(0000000000000001 0 A)".
std::string qidText(const Qid& q);
// At least eleven letters: the kind (d, a, A, D, S, P, or "-"), exclusive
// use or symbolic link (l, L, or "-"), then r, w and x, or "-" for each
// bit not set, for owner, group and others, e.g. "d-rwxr-xr-x".
std::string permText(FileMode perm);
// "'<name>' '<uid>' '<gid>' '<muid>' q <qid> m <mode in octal> at <atime>
// mt <mtime> l <length> t <type> d <dev>", the strings through
// appendEscaped and cut as in a message line.
std::string dirText(const DirEntry& d);
// The first 64 bytes of `data` at most: in double quotes (with \", \\, \t,
// \n, \x00 and \x7f) when every one of them is printable ASCII, tab,
// newline, NUL or DEL, otherwise as lower-case hexadecimal.
std::string dataText(std::span<const std::uint8_t> data);

}  // namespace vardok
