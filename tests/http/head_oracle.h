// A second reader of request heads, for the differential test of the parser:
// slow and plain, written from the rules of a request head rather than from the
// parser, and of another shape. It finds the end of the head first, splits the
// head into lines and each line with finds, keeps every field, and only then
// asks of the fields what the request says about its host, body and
// connection. It carries nothing from one call to the next and depends on no
// helper of the server but the types of its answer.
//
// When a head breaks several rules, the first broken in this order decides:
//   1. the empty lines before the request line (a CR among them needs its LF);
//   2. the size: the head must end within the limit, and no byte past the
//      limit is looked at, so that a fault there is never the reason;
//   3. the request line, from left to right;
//   4. the field lines, one after another, each from left to right;
//   5. the target's form, then the escapes of its path;
//   6. Host: at most one, present on HTTP/1.1, well-formed;
//   7. the body: Transfer-Encoding on HTTP/1.1, else Content-Length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http1_parser.h"

namespace http::head_oracle {

// What a head says, in the terms of the parser's answer. Views point into the
// buffer read.
struct Head {
  ParseResult::Status status = ParseResult::Status::kNeedMore;
  std::size_t consumed = 0;
  HeadError error = HeadError::kNone;
  std::string_view reason;
  RequestFraming framing;
  std::string_view method, target, raw_path, query, protocol;
  std::string path;
  int version_major = 0;
  int version_minor = 0;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

namespace detail {

inline bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

inline bool one_of(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}

inline char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool same_any_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A token: one or more of letters, digits and ! # $ % & ' * + - . ^ _ ` | ~.
inline bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_letter(c) && !is_digit(c) && !one_of(c, "!#$%&'*+-.^_`|~")) return false;
  }
  return true;
}

// Bytes a field value may hold: HTAB, SP, the visible bytes and 0x80 to 0xFF.
inline bool is_value_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || b == ' ' || (b >= 0x21 && b <= 0x7E) || b >= 0x80;
}

inline std::string_view without_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The members of a comma-separated list, without their blanks, empty ones kept.
inline std::vector<std::string_view> members(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = list.find(',', from);
    out.push_back(without_blanks(list.substr(from, comma - from)));
    if (comma == std::string_view::npos) return out;
    from = comma + 1;
  }
}

// A length: decimal digits only, at most 2^63 - 1.
inline std::optional<std::uint64_t> length_of(std::string_view s) {
  constexpr std::uint64_t kMost = 9223372036854775807u;
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (kMost - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

inline int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each "%" and the two hex digits after it become one byte; "+" stays "+".
// False when a "%" lacks its two digits.
inline bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const int high = hex_digit(s[i + 1]);
    const int low = hex_digit(s[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// A scheme: a letter, then letters, digits, "+", "-" and ".".
inline bool is_scheme(std::string_view s) {
  if (s.empty() || !is_letter(s[0])) return false;
  for (char c : s) {
    if (!is_letter(c) && !is_digit(c) && !one_of(c, "+-.")) return false;
  }
  return true;
}

// Host: letters, digits and - . _ ~ ! $ & ' ( ) * + , ; = : [ ] %, or nothing.
inline bool is_host(std::string_view s) {
  for (char c : s) {
    if (!is_letter(c) && !is_digit(c) && !one_of(c, "-._~!$&'()*+,;=:[]%")) return false;
  }
  return true;
}

inline Head refuse(HeadError error, std::string_view reason) {
  Head h;
  h.status = ParseResult::Status::kError;
  h.error = error;
  h.reason = reason;
  return h;
}

}  // namespace detail

// Reads the request head at the start of `buf`, whose size with the empty
// lines before it may be at most `max_head_bytes` (and below 4 GiB).
inline Head read_head(std::string_view buf, std::size_t max_head_bytes) {
  using namespace detail;
  constexpr auto npos = std::string_view::npos;
  const std::size_t limit = std::min<std::size_t>(max_head_bytes, 0xFFFFFFFFu);

  // Bytes past the limit are never looked at: a head that has not ended
  // before them is too large, whatever they hold.
  const std::string_view seen = buf.substr(0, limit);

  // 1. Empty lines before the request line.
  std::size_t start = 0;
  while (start < seen.size()) {
    if (seen[start] == '\n') {
      start += 1;
    } else if (seen[start] == '\r' && start + 1 < seen.size()) {
      if (seen[start + 1] != '\n') {
        return refuse(HeadError::kBadRequest, "bare CR before request line");
      }
      start += 2;
    } else {
      break;  // the request line, or a CR whose next byte is not in sight
    }
  }

  // 2. The head ends at its first empty line, LF LF or LF CR LF.
  const std::size_t lf_lf = seen.find("\n\n", start);
  const std::size_t lf_cr_lf = seen.find("\n\r\n", start);
  std::size_t end = npos;
  if (lf_lf != npos && (lf_cr_lf == npos || lf_lf < lf_cr_lf)) {
    end = lf_lf + 2;
  } else if (lf_cr_lf != npos) {
    end = lf_cr_lf + 3;
  }
  if (end == npos) {
    if (buf.size() >= limit) return refuse(HeadError::kTooLarge, "head over the limit");
    return Head{};
  }

  std::vector<std::string_view> lines;
  for (std::string_view rest = buf.substr(start, end - start); !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(lf + 1);
  }
  lines.pop_back();  // the empty line

  Head h;
  h.status = ParseResult::Status::kDone;
  h.consumed = end;

  // 3. The request line: method SP target SP version.
  const std::string_view line = lines[0];
  if (line.find('\r') != npos) return refuse(HeadError::kBadRequest, "bare CR in request line");
  const std::size_t sp1 = line.find(' ');
  if (sp1 == npos) return refuse(HeadError::kBadRequest, "no target");
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == npos) return refuse(HeadError::kBadRequest, "no version");
  h.method = line.substr(0, sp1);
  h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  h.protocol = line.substr(sp2 + 1);
  if (!is_token(h.method)) return refuse(HeadError::kBadRequest, "method not a token");
  if (h.target.empty()) return refuse(HeadError::kBadRequest, "empty target");
  for (char c : h.target) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return refuse(HeadError::kBadRequest, "bad byte in target");
  }
  const std::string_view v = h.protocol;
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !is_digit(v[5]) || v[6] != '.' ||
      !is_digit(v[7])) {
    return refuse(HeadError::kBadRequest, "malformed version");
  }
  h.version_major = v[5] - '0';
  h.version_minor = v[7] - '0';
  const bool preface = h.method == "PRI" && h.target == "*" && v == "HTTP/2.0";
  if (h.version_major != 1 && !preface) {
    return refuse(HeadError::kUnsupportedVersion, "major version not 1");
  }
  const bool http11 = h.version_major > 1 || h.version_minor >= 1;

  // 4. Field lines: name ":" value.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view field = lines[i];
    if (field[0] == ' ' || field[0] == '\t') return refuse(HeadError::kBadRequest, "obs-fold");
    const std::size_t colon = field.find(':');
    if (colon == npos) return refuse(HeadError::kBadRequest, "field line without colon");
    const std::string_view name = field.substr(0, colon);
    if (name.empty()) return refuse(HeadError::kInvalidHeaderName, "empty field name");
    if (name.back() == ' ' || name.back() == '\t') {
      return refuse(HeadError::kInvalidHeaderName, "white space before colon");
    }
    if (!is_token(name)) return refuse(HeadError::kInvalidHeaderName, "bad byte in field name");
    const std::string_view value = without_blanks(field.substr(colon + 1));
    for (char c : value) {
      if (c == '\r') return refuse(HeadError::kInvalidHeaderValue, "bare CR in field value");
      if (!is_value_byte(c)) {
        return refuse(HeadError::kInvalidHeaderValue, "control byte in field value");
      }
    }
    h.fields.emplace_back(name, value);
  }

  // 5. The target: "*", a path, "scheme://authority" and maybe a path, or for
  // CONNECT alone an authority, which has no path. An authority holds no "/",
  // so a target with "://" in it must be the URI, with a scheme before it.
  std::string_view path_and_query;
  const std::size_t scheme_end = h.target.find("://");
  if (h.target == "*") {
    // no path
  } else if (h.target[0] == '/') {
    path_and_query = h.target;
  } else if (scheme_end != npos) {
    if (!is_scheme(h.target.substr(0, scheme_end))) {
      return refuse(HeadError::kBadRequest, "target form not allowed");
    }
    const std::string_view after = h.target.substr(scheme_end + 3);
    const std::size_t path_at = after.find_first_of("/?");
    if (path_at != npos) path_and_query = after.substr(path_at);
  } else if (h.method != "CONNECT") {
    return refuse(HeadError::kBadRequest, "target form not allowed");
  }
  const std::size_t question = path_and_query.find('?');
  h.raw_path = path_and_query.substr(0, question);
  if (question != npos) h.query = path_and_query.substr(question + 1);
  if (!unescape(h.raw_path, h.path)) return refuse(HeadError::kBadRequest, "bad escape in path");

  auto values_of = [&h](std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& [n, value] : h.fields) {
      if (same_any_case(n, name)) out.push_back(value);
    }
    return out;
  };
  auto lists_hold = [&values_of](std::string_view name, std::string_view token) {
    for (const std::string_view value : values_of(name)) {
      for (const std::string_view m : members(value)) {
        if (same_any_case(m, token)) return true;
      }
    }
    return false;
  };

  // 6. Host.
  const auto hosts = values_of("Host");
  if (hosts.size() > 1) return refuse(HeadError::kBadRequest, "duplicate Host");
  if (hosts.empty() && http11 && h.method != "CONNECT" && !preface) {
    return refuse(HeadError::kMissingHost, "missing Host");
  }
  if (!hosts.empty() && !is_host(hosts[0])) {
    return refuse(HeadError::kMalformedHost, "bad byte in Host");
  }

  // 7. The body, then the connection.
  RequestFraming& f = h.framing;
  const auto codings = values_of("Transfer-Encoding");
  const auto lengths = values_of("Content-Length");
  if (http11 && !codings.empty()) {
    if (codings.size() > 1) {
      return refuse(HeadError::kUnsupportedTransferEncoding, "Transfer-Encoding given twice");
    }
    if (!same_any_case(codings[0], "chunked")) {
      return refuse(HeadError::kUnsupportedTransferEncoding, "transfer coding other than chunked");
    }
    f.body = BodyFraming::kChunked;
    // A length beside the coding may have framed the message for someone else.
    f.close = !lengths.empty();
  } else {
    std::optional<std::uint64_t> length;
    for (const std::string_view value : lengths) {
      for (const std::string_view m : members(value)) {
        const auto n = length_of(m);
        if (!n) return refuse(HeadError::kBadRequest, "malformed Content-Length");
        if (length && *length != *n) {
          return refuse(HeadError::kBadRequest, "conflicting Content-Length");
        }
        length = n;
      }
    }
    f.content_length = length.value_or(0);
    f.body = f.content_length > 0 ? BodyFraming::kLength : BodyFraming::kNone;
    // A coding that HTTP/1.0 does not know may have framed it for someone else.
    f.close = !codings.empty();
  }
  f.http2_preface = preface;
  if (preface || lists_hold("Connection", "close")) f.close = true;
  f.keep_alive = !f.close && (http11 || lists_hold("Connection", "keep-alive"));
  for (const std::string_view value : values_of("Expect")) {
    if (same_any_case(value, "100-continue")) {
      f.expect_continue = http11 && f.body != BodyFraming::kNone;
    } else if (!value.empty()) {
      f.expect_failed = true;
    }
  }
  return h;
}

}  // namespace http::head_oracle
