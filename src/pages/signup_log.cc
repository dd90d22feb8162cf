#include "pages/signup_log.h"

#include <cstdint>

#include "base/strings.h"

namespace pages {
namespace {

constexpr std::string_view kMessagePrefix = "Waitlist signup: ";

std::uint32_t code_point(std::string_view seq) {
  const auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(seq[i]));
  };
  switch (seq.size()) {
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Characters that are well-formed but would break the line or change how a
// terminal or viewer shows the rest of it.
bool is_hidden_control(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void append_hex(std::string_view bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

// Appends the escaped form of the longest prefix of `s` of at most `limit`
// bytes that ends between two sequences (an ill-formed byte is one of its
// own); returns the length of that prefix.
std::size_t append_escaped(std::string_view s, std::size_t limit, std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::string_view rest = s.substr(i);
    const std::size_t len = base::utf8_sequence_length(rest);
    if (i + (len == 0 ? 1 : len) > limit) break;
    if (len == 0) {
      append_hex(rest.substr(0, 1), out);
      ++i;
      continue;
    }
    const std::string_view seq = rest.substr(0, len);
    i += len;
    if (len > 1) {
      if (is_hidden_control(code_point(seq))) {
        append_hex(seq, out);
      } else {
        out += seq;
      }
      continue;
    }
    const auto c = static_cast<unsigned char>(seq[0]);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_hex(seq, out);
        } else {
          out.push_back(seq[0]);
        }
    }
  }
  return i;
}

}  // namespace

std::string escape_for_log(std::string_view address) {
  std::string out;
  out.reserve(address.size());
  append_escaped(address, address.size(), out);
  return out;
}

std::string make_signup_log_message(std::string_view address) {
  std::string out(kMessagePrefix);
  const std::size_t kept = append_escaped(address, kMaxLoggedAddressBytes, out);
  if (kept < address.size()) {
    out += " \\[... ";
    out += std::to_string(address.size() - kept);
    out += " more bytes]";
  }
  return out;
}

}  // namespace pages
