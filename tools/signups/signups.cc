#include "signups/signups.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>
#include <utility>

#include "base/strings.h"

namespace signups {
namespace {

// Shape of the log's time stamp and the space after it: 'd' is a digit, every
// other character stands for itself.
constexpr std::string_view kStampShape = "dddd/dd/dd dd:dd:dd ";

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

base::Error malformed() {
  return base::make_error(base::Errc::kInvalidInput, "signups.malformed_escape",
                          "malformed escape");
}

bool has_stamp(std::string_view line) {
  if (line.size() < kStampShape.size()) return false;
  for (std::size_t i = 0; i < kStampShape.size(); ++i) {
    const char want = kStampShape[i];
    const char got = line[i];
    if (want == 'd' ? (got < '0' || got > '9') : got != want) return false;
  }
  return true;
}

// Splits the cut marker off the end of an escaped address: the address before
// it and the number of bytes it says were left out. nullopt when the text does
// not end in a well-formed marker (a decimal number from 1, no leading zero).
// The marker's space is never part of an escape, so a backslash after it
// always starts one, and the server's escaping never writes "\[".
std::optional<std::pair<std::string_view, std::uint64_t>> split_cut_marker(
    std::string_view escaped) {
  if (!escaped.ends_with(kCutMarkerClose)) return std::nullopt;
  std::string_view rest = escaped.substr(0, escaped.size() - kCutMarkerClose.size());
  std::size_t start = rest.size();
  while (start > 0 && base::is_digit(rest[start - 1])) --start;
  const std::string_view number = rest.substr(start);
  if (number.empty() || number[0] == '0') return std::nullopt;
  const auto omitted = base::parse_u64(number);
  rest.remove_suffix(number.size());
  if (!omitted || !rest.ends_with(kCutMarkerOpen)) return std::nullopt;
  rest.remove_suffix(kCutMarkerOpen.size());
  return std::pair{rest, *omitted};
}

bool put(std::FILE* out, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

base::Error stream_error(const char* token, const char* what, int err) {
  return base::make_error(base::Errc::kIo, token, std::string(what) + ": " + std::strerror(err));
}

}  // namespace

base::Result<std::string> parse_escaped(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char ch = escaped[i];
    if (is_control(static_cast<unsigned char>(ch))) return malformed();
    if (ch != '\\') {
      out.push_back(ch);
      continue;
    }
    if (++i == escaped.size()) return malformed();
    switch (escaped[i]) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'x': {
        if (escaped.size() - i < 3) return malformed();
        const int hi = base::hex_value(escaped[i + 1]);
        const int lo = base::hex_value(escaped[i + 2]);
        if (hi < 0 || lo < 0) return malformed();
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        return malformed();
    }
  }
  return out;
}

base::Result<std::optional<Signup>> parse_line(std::string_view line) {
  if (!has_stamp(line)) return std::optional<Signup>{};
  const std::string_view message = line.substr(kStampShape.size());
  if (!message.starts_with(kMessagePrefix)) return std::optional<Signup>{};
  std::string_view escaped = message.substr(kMessagePrefix.size());
  std::uint64_t omitted = 0;
  if (const auto cut = split_cut_marker(escaped)) std::tie(escaped, omitted) = *cut;
  auto email = parse_escaped(escaped);
  if (!email) return email.error();
  // The time stamp without the space that separates it from the message.
  return std::optional<Signup>{
      Signup{std::string(line.substr(0, kStampShape.size() - 1)), std::move(*email), omitted}};
}

std::string csv_field(std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char ch : value) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

std::string spreadsheet_text(std::string_view value) {
  // The leading characters that make a cell a formula (or, for TAB and CR, are
  // dropped by some importers so that the next one does).
  if (value.empty() || std::string_view("=+-@\t\r").find(value[0]) == std::string_view::npos)
    return std::string(value);
  std::string out;
  out.reserve(value.size() + 1);
  out.push_back('\'');
  out.append(value);
  return out;
}

base::Result<Options> parse_options(std::span<const std::string_view> args) {
  Options options;
  for (std::string_view arg : args) {
    if (arg == "--unique") {
      options.unique = true;
    } else if (arg == "--spreadsheet") {
      options.spreadsheet = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else {
      return base::make_error(base::Errc::kInvalidInput, "signups.bad_option",
                              "unknown option '" + std::string(arg) + "'");
    }
  }
  return options;
}

std::string_view usage() {
  return "usage: velmora-signups [--unique] [--spreadsheet] < log > signups.csv\n"
         "Reads the server's log on standard input and writes its waitlist sign-ups\n"
         "as CSV (time,email,omitted_bytes) to standard output; omitted_bytes is\n"
         "empty unless the log kept only the start of a very long address.\n"
         "  --unique       keep only the first entry of each address\n"
         "  --spreadsheet  put a ' before an address that starts with = + - @, TAB\n"
         "                 or CR, so a spreadsheet reads it as text, not a formula\n";
}

base::Result<void> export_csv(std::FILE* in, std::FILE* out, std::FILE* diag,
                              const Options& options) {
  if (!put(out, kCsvHeader)) return stream_error("signups.write_failed", "write error", errno);
  // Addresses already written, for --unique, with the bytes the log left out of
  // them: two cut addresses that begin alike need not be the same. Sign-up
  // lists are small next to the memory of the machine that reads them, so
  // every address is kept.
  std::set<std::pair<std::string, std::uint64_t>> seen;
  char* buf = nullptr;
  std::size_t cap = 0;
  std::size_t line_no = 0;
  base::Result<void> result;
  for (;;) {
    errno = 0;
    const ssize_t n = ::getline(&buf, &cap, in);
    if (n < 0) {
      if (std::ferror(in)) result = stream_error("signups.read_failed", "read error", errno);
      break;
    }
    ++line_no;
    std::string_view line(buf, static_cast<std::size_t>(n));
    if (line.ends_with('\n')) line.remove_suffix(1);
    auto entry = parse_line(line);
    if (!entry) {
      std::fprintf(diag, "velmora-signups: line %zu: %s\n", line_no, entry.error().text().c_str());
      continue;
    }
    if (!entry->has_value()) continue;
    Signup& s = **entry;
    if (s.omitted != 0) {
      std::fprintf(diag,
                   "velmora-signups: line %zu: address cut short in the log, %llu bytes left out\n",
                   line_no, static_cast<unsigned long long>(s.omitted));
    }
    if (options.unique && !seen.emplace(s.email, s.omitted).second) continue;
    const std::string email = options.spreadsheet ? spreadsheet_text(s.email) : std::move(s.email);
    const std::string omitted = s.omitted == 0 ? "" : std::to_string(s.omitted);
    const std::string row = s.time + ',' + csv_field(email) + ',' + omitted + "\r\n";
    if (!put(out, row)) {
      result = stream_error("signups.write_failed", "write error", errno);
      break;
    }
  }
  std::free(buf);
  if (!result) return result;
  if (std::fflush(out) != 0 || std::ferror(out))
    return stream_error("signups.write_failed", "write error", errno);
  return result;
}

}  // namespace signups
