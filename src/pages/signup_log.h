// The sign-up log line, the only record of a sign-up: "Waitlist signup: " and
// the address in a form that stays one line and one journal record whatever
// was sent, and that velmora-signups turns back into the bytes received.
// Plain functions of strings; no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pages {

// The most bytes of an address that a log line carries. Escaped at worst four
// bytes for one, 8 KiB keeps the entry far below journald's default LineMax
// (48 KiB), past which journald would cut the line into records of their own
// and the text after the cut could pass for a sign-up entry.
inline constexpr std::size_t kMaxLoggedAddressBytes = 8192;

// The address as the log line writes it. Escaped, every other byte written as
// received:
//  - \n, \r, \t and the backslash as \n, \r, \t, \\;
//  - as \xNN for each byte (lower-case hex): the other C0 controls and DEL,
//    the C1 controls (U+0080 to U+009F), the line and paragraph separators
//    (U+2028, U+2029), the bidirectional controls (U+202A to U+202E, U+2066 to
//    U+2069), and every byte that is not part of well-formed UTF-8.
// So the text never holds a line break, a control, or a character that
// reorders or hides what follows it, and a backslash always starts an escape.
std::string escape_for_log(std::string_view address);

// The message of the sign-up entry. An address of up to kMaxLoggedAddressBytes
// is written whole: "Waitlist signup: " + escape_for_log(address). A longer one
// is written as its longest prefix of at most that many bytes that does not
// split a UTF-8 sequence, escaped, then the marker " \[... N more bytes]", N
// the number of bytes left out in decimal. The escaping never writes "\[", so
// the marker cannot be read as address text.
std::string make_signup_log_message(std::string_view address);

}  // namespace pages
