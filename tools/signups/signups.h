// velmora-signups: turns the server's log into a CSV list of waitlist sign-ups.
// Pure parsing of log lines and CSV quoting, plus one stdio loop that the tool
// and the tests share. Depends on base only, never on the server.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace signups {

// The message the server logs for a sign-up, before the escaped address.
inline constexpr std::string_view kMessagePrefix = "Waitlist signup: ";

// The CSV header row, with the CRLF line end of RFC 4180.
inline constexpr std::string_view kCsvHeader = "time,email,omitted_bytes\r\n";

// The server logs at most the first 8 KiB of an address and then says how much
// it left out: " \[... N more bytes]" ends the line, N in decimal from 1. Its
// escaping never writes "\[", so the marker cannot be address text.
inline constexpr std::string_view kCutMarkerOpen = " \\[... ";
inline constexpr std::string_view kCutMarkerClose = " more bytes]";

struct Signup {
  std::string time;           // "YYYY/MM/DD HH:MM:SS", as the log entry carries it
  std::string email;          // the address (or the part the log kept), byte for byte as received
  std::uint64_t omitted = 0;  // bytes of the address the log left out; 0 when it is whole
  bool operator==(const Signup&) const = default;
};

// Undoes the log line's escaping: \n, \r, \t, \\ and \xHH (either case of hex
// digit) become their bytes, every other byte stands for itself. Fails with
// "signups.malformed_escape" on a backslash followed by anything else (or by
// nothing), and on a raw control byte (0x00-0x1F, 0x7F), which the server never
// writes unescaped. Raw bytes that the server escapes today but did not always
// (C1 controls, separators, bidirectional controls, ill-formed UTF-8) are read
// as themselves, so older logs still export.
base::Result<std::string> parse_escaped(std::string_view escaped);

// One log line, without its line feed. nullopt when the line is not a sign-up
// entry: it must start with "YYYY/MM/DD HH:MM:SS " (digits where the letters
// are) followed by kMessagePrefix exactly. The address runs to the end of the
// line or to the cut marker, which must then end the line; `omitted` is the
// marker's N. A sign-up entry whose address does not unescape (a "\[" that is
// not a well-formed marker at the end included) fails as parse_escaped does.
base::Result<std::optional<Signup>> parse_line(std::string_view line);

// One CSV field under RFC 4180: quoted when it holds a comma, a double quote,
// CR or LF, with inner double quotes doubled; otherwise unchanged.
std::string csv_field(std::string_view value);

// The guard against formula injection: a value that starts with = + - @, TAB
// or CR, which a spreadsheet would run as a formula, gets a single quote in
// front so that it is read as text. Every other value is unchanged.
std::string spreadsheet_text(std::string_view value);

struct Options {
  bool unique = false;       // keep only the first entry of each address (bytes compared exactly)
  bool spreadsheet = false;  // addresses through spreadsheet_text before quoting
  bool help = false;         // print the usage text instead of exporting
};

// The command line after the program name. Fails with "signups.bad_option"
// (message naming the argument) on anything but --unique, --spreadsheet,
// --help and -h.
base::Result<Options> parse_options(std::span<const std::string_view> args);

// The usage text, ending in a line feed.
std::string_view usage();

// Reads log text from `in` to its end and writes the CSV (header, then one row
// per sign-up entry: time, address, and the bytes the log left out of it, empty
// when none) to `out`. A sign-up line with a malformed escape is skipped and
// reported on `diag` as "velmora-signups: line N: malformed escape" (N from 1);
// a cut address is exported as far as the log has it, and reported as
// "velmora-signups: line N: address cut short in the log, M bytes left out".
// A last line without a line feed is read too. Fails with
// "signups.read_failed" or "signups.write_failed" when the stream reports an
// error; what was written before stays written.
base::Result<void> export_csv(std::FILE* in, std::FILE* out, std::FILE* diag,
                              const Options& options);

}  // namespace signups
