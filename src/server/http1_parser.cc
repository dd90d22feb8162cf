/*
 * Turns the bytes at the front of a buffer into a RequestHead, or into a HeadError that
 * refusal_bytes maps to a ready-made reply. parse_request_head skips leading empty lines, has
 * find_head_end look for the end of the head, and only then clears and fills the output: request
 * line, fields, target, Host, connection reuse, body framing. The first check that fails decides
 * the error. After kNeedMore the caller calls again with the grown buffer and the same scanned
 * value. The string_view members of the result point into the buffer, so its bytes must stay put
 * while they are used.
 */
#include "server/http1_parser.h"

#include <array>
#include <cstring>
#include <optional>

#include "base/strings.h"

namespace server {
namespace {

constexpr std::array<bool, 256> make_tchar_table() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kTchar = make_tchar_table();

constexpr std::array<bool, 256> make_host_table() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  // Colon and brackets let a port and an IPv6 literal through, as in "[::1]:8080"; the table
  // checks single bytes, not their arrangement.
  for (char c : std::string_view("-._~!$&'()*+,;=:[]%")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kHostChar = make_host_table();

// The cast matters where char is signed: byte 0xE9 would otherwise become index -23 instead of
// 233.
bool is_tchar(char c) { return kTchar[static_cast<unsigned char>(c)]; }

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// Takes unsigned char because bytes from 0x80 up are allowed; as signed values they would fail the
// comparison with 0x20.
bool is_field_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

bool is_target_byte(unsigned char c) { return c >= 0x21 && c <= 0x7E; }

// Finds the end of the head: the empty line after the request line and fields.
// Returns the offset just past it, or npos. Resumes at `scanned`.
std::size_t find_head_end(std::string_view buf, std::size_t start, std::size_t& scanned) {
  // The start is worked out afresh in each call and may now lie beyond the old scanned value, so
  // the search never begins before it. Otherwise it steps back two bytes, which keeps a "\n\r" at
  // the old end in view.
  std::size_t pos = scanned > start + 2 ? scanned - 2 : start;
  while (true) {
    if (pos >= buf.size()) {
      scanned = buf.size();
      return std::string_view::npos;
    }
    const void* hit = std::memchr(buf.data() + pos, '\n', buf.size() - pos);
    if (hit == nullptr) {
      scanned = buf.size();
      return std::string_view::npos;
    }
    const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
    // An empty line is "\n\n" or "\n\r\n".
    if (nl + 1 < buf.size() && buf[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < buf.size() && buf[nl + 1] == '\r' && buf[nl + 2] == '\n') return nl + 3;
    if (nl + 2 >= buf.size()) {
      // Not enough bytes yet to know whether an empty line follows.
      scanned = nl;
      return std::string_view::npos;
    }
    pos = nl + 1;
  }
}

// Splits the next line off `rest` (which ends in an empty line). Strips the
// CR of a CRLF; a CR anywhere else makes the line invalid (nullopt).
std::optional<std::string_view> next_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  // There must be a line feed left in rest: with none, nl + 1 wraps to 0 and nothing is removed.
  // The head's closing empty line provides this, as the field loop stops once rest is empty.
  rest.remove_prefix(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool parse_version(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// Splits the target into path and query. False when its form is not allowed.
bool split_target(std::string_view method, std::string_view target, RequestHead& out) {
  out.raw_path = {};
  out.query = {};
  if (target == "*") return true;
  std::string_view rest = target;
  if (target.front() != '/') {
    const auto scheme_end = target.find("://");
    const bool absolute = scheme_end != std::string_view::npos && scheme_end > 0 &&
                          base::ascii_lower(target[0]) >= 'a' && base::ascii_lower(target[0]) <= 'z';
    if (!absolute) {
      // Authority form ("host:443") belongs to CONNECT alone; it has no path.
      return method == "CONNECT";
    }
    for (std::size_t i = 1; i < scheme_end; ++i) {
      const char c = base::ascii_lower(target[i]);
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
        return false;
      }
    }
    rest = target.substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos) return true;
    rest.remove_prefix(path_start);
  }
  const auto q = rest.find('?');
  out.raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) out.query = rest.substr(q + 1);
  return true;
}

// Reads Content-Length fields: every field and every member of a list must
// hold the same decimal number. nullopt means the framing is invalid.
std::optional<std::uint64_t> read_content_length(const std::vector<HeaderField>& fields, bool& present) {
  present = false;
  std::optional<std::uint64_t> value;
  for (const auto& f : fields) {
    if (!base::iequals(f.name, "Content-Length")) continue;
    present = true;
    std::string_view list = f.value;
    while (true) {
      const auto comma = list.find(',');
      const auto item = base::trim(list.substr(0, comma));
      const auto n = base::parse_u64(item);
      if (!n || *n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      // "5, 5" is accepted as 5, while "5, 6" fails, and so does a second field that disagrees,
      // since value carries over between fields.
      if (value && *value != *n) return std::nullopt;
      value = n;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  // With no such field the result is 0, not nullopt, and present tells that apart from an explicit
  // "0".
  return present ? value : std::optional<std::uint64_t>(0);
}

ParseResult fail(HeadError e) { return ParseResult{ParseResult::Status::kError, 0, e}; }

}  // namespace

void RequestHead::clear() {
  method = target = protocol = raw_path = query = {};
  path.clear();
  headers.clear();
  major = minor = 1;
  framing = BodyFraming::kNone;
  content_length = 0;
  close = false;
  keep_alive = true;
  expect_continue = expect_failed = http2_preface = false;
}

ParseResult parse_request_head(std::string_view buf, RequestHead& out, std::size_t& scanned,
                               const ParserLimits& limits) {
  // RFC 9112 2.2: empty lines before the request line are ignored.
  std::size_t start = 0;
  // A CR as the last byte is skipped for now, because its LF may still be on the way. The next
  // call starts again at 0 and can then check the byte after it.
  while (start < buf.size() && (buf[start] == '\n' || buf[start] == '\r')) {
    if (buf[start] == '\r' && start + 1 < buf.size() && buf[start + 1] != '\n') return fail(HeadError::kBadRequest);
    ++start;
  }
  const std::size_t end = find_head_end(buf, start, scanned);
  if (end == std::string_view::npos) {
    // A head of exactly max_head_bytes is accepted. If the buffer already holds that many bytes
    // without an end, the head must be longer, so waiting for more is pointless. Skipped empty
    // lines count too, as end is measured from the start of buf.
    if (buf.size() >= limits.max_head_bytes) return fail(HeadError::kTooLarge);
    return ParseResult{};
  }
  if (end > limits.max_head_bytes) return fail(HeadError::kTooLarge);

  // Until a whole head is there, out is left untouched; after this line, a refusal leaves it
  // partly filled.
  out.clear();
  std::string_view rest = buf.substr(start, end - start);

  // Request line: method SP target SP version.
  const auto request_line = *next_line(rest);
  if (request_line.find('\r') != std::string_view::npos) return fail(HeadError::kBadRequest);
  // Two single spaces split the line. A doubled first one gives an empty target, and a third ends
  // up in the protocol, where the exact version match fails.
  const auto sp1 = request_line.find(' ');
  if (sp1 == std::string_view::npos) return fail(HeadError::kBadRequest);
  const auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return fail(HeadError::kBadRequest);
  out.method = request_line.substr(0, sp1);
  out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.protocol = request_line.substr(sp2 + 1);
  if (!is_token(out.method) || out.target.empty()) return fail(HeadError::kBadRequest);
  for (char c : out.target) {
    if (!is_target_byte(static_cast<unsigned char>(c))) return fail(HeadError::kBadRequest);
  }
  if (!parse_version(out.protocol, out.major, out.minor)) return fail(HeadError::kBadRequest);
  if (out.major != 1) {
    // The HTTP/2 connection preface reads as a request for "*"; the route table refuses it.
    if (out.method == "PRI" && out.target == "*" && out.protocol == "HTTP/2.0") {
      out.http2_preface = true;
      out.close = true;
    } else {
      return fail(HeadError::kUnsupportedVersion);
    }
  }
  // Major can be above 1 here only for the HTTP/2 preface; HTTP/1.2 to 1.9 are handled as
  // HTTP/1.1.
  const bool http11 = out.major > 1 || out.minor >= 1;

  // Header fields.
  while (!rest.empty()) {
    const auto line = *next_line(rest);
    if (line.empty()) break;  // the empty line that ends the head
    if (line[0] == ' ' || line[0] == '\t') return fail(HeadError::kBadRequest);  // obs-fold
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail(HeadError::kBadRequest);
    const auto name = line.substr(0, colon);
    if (!is_token(name)) return fail(HeadError::kInvalidHeaderName);
    const auto value = base::trim(line.substr(colon + 1), " \t");
    // next_line strips a single CR before the LF, so a CR elsewhere in the value is still there
    // and is refused by this test.
    for (char c : value) {
      if (!is_field_value_byte(static_cast<unsigned char>(c))) return fail(HeadError::kInvalidHeaderValue);
    }
    out.headers.push_back(HeaderField{name, value});
  }

  if (!split_target(out.method, out.target, out)) return fail(HeadError::kBadRequest);
  auto decoded = base::percent_decode_path(out.raw_path);
  if (!decoded) return fail(HeadError::kBadRequest);
  out.path = std::move(*decoded);

  // Host: required on HTTP/1.1 (CONNECT aside), at most one, well-formed.
  std::size_t hosts = 0;
  std::string_view host;
  bool transfer_encoding = false;
  std::string_view te_value;
  std::size_t te_fields = 0;
  // This pass gathers flags and counts; the verdicts follow it, because the fields may come in any
  // order. A "close" in one Connection field is not undone by a "keep-alive" in another.
  for (const auto& f : out.headers) {
    if (base::iequals(f.name, "Host")) {
      ++hosts;
      host = f.value;
    } else if (base::iequals(f.name, "Transfer-Encoding")) {
      transfer_encoding = true;
      te_value = f.value;
      ++te_fields;
    } else if (base::iequals(f.name, "Connection")) {
      if (base::has_token(f.value, "close")) out.close = true;
      if (base::has_token(f.value, "keep-alive")) out.keep_alive = true;
    } else if (base::iequals(f.name, "Expect")) {
      if (base::iequals(f.value, "100-continue")) {
        out.expect_continue = http11;
      } else if (!f.value.empty()) {
        out.expect_failed = true;
      }
    }
  }
  if (hosts > 1) return fail(HeadError::kBadRequest);
  if (hosts == 0 && http11 && out.method != "CONNECT" && !out.http2_preface) {
    return fail(HeadError::kMissingHost);
  }
  // A missing Host on HTTP/1.0 and an empty one on any version pass, since the loop then has
  // nothing to check.
  for (char c : host) {
    if (!kHostChar[static_cast<unsigned char>(c)]) return fail(HeadError::kMalformedHost);
  }

  if (!http11) {
    // HTTP/1.0 keeps the connection only when it asks for keep-alive.
    bool asked = false;
    for (const auto& f : out.headers) {
      if (base::iequals(f.name, "Connection") && base::has_token(f.value, "keep-alive")) asked = true;
    }
    out.keep_alive = asked && !out.close;
  } else {
    out.keep_alive = !out.close;
  }

  // Body framing (RFC 9112 6.3).
  bool cl_present = false;
  // Read even for chunked messages, where only cl_present counts; a malformed length leads to a
  // refusal just in the other branch.
  const auto cl = read_content_length(out.headers, cl_present);
  if (transfer_encoding && http11) {
    // A single field holding exactly "chunked" is required, so "gzip, chunked" or a second field
    // gives 501.
    if (te_fields != 1 || !base::iequals(base::trim(te_value, " \t"), "chunked")) {
      return fail(HeadError::kUnsupportedTransferEncoding);
    }
    out.framing = BodyFraming::kChunked;
    // A length beside chunked coding is ignored, and the connection is not
    // reused: an intermediary may have framed this message the other way.
    if (cl_present) out.close = true;
  } else {
    if (!cl) return fail(HeadError::kBadRequest);
    out.content_length = *cl;
    out.framing = *cl > 0 ? BodyFraming::kLength : BodyFraming::kNone;
    // Transfer-Encoding means nothing on HTTP/1.0, but such a message may be
    // framed differently by whoever sent it on: do not reuse the connection.
    if (transfer_encoding) out.close = true;
  }
  // The framing step may have set close after keep_alive was computed: an HTTP/1.1 request with
  // chunked coding and a Content-Length can have keep_alive true until here.
  if (out.close) out.keep_alive = false;
  // Without a body there is nothing the client could be waiting to send.
  if (out.framing == BodyFraming::kNone) out.expect_continue = false;

  return ParseResult{ParseResult::Status::kDone, end, HeadError::kNone};
}

std::string_view refusal_bytes(HeadError e) {
// Adjacent literals are joined at compile time, so each returned view refers to static storage and
// never expires. There is no Content-Length: the closing of the connection marks the end of the
// body.
#define SRV_REFUSAL(status_line, body)                                                        \
  status_line "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" body
  switch (e) {
    case HeadError::kTooLarge:
      return SRV_REFUSAL("HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
    case HeadError::kMissingHost:
      return SRV_REFUSAL("HTTP/1.1 400 Bad Request: missing required Host header",
                         "400 Bad Request: missing required Host header");
    case HeadError::kMalformedHost:
      return SRV_REFUSAL("HTTP/1.1 400 Bad Request: malformed Host header",
                         "400 Bad Request: malformed Host header");
    case HeadError::kInvalidHeaderName:
      return SRV_REFUSAL("HTTP/1.1 400 Bad Request: invalid header name", "400 Bad Request: invalid header name");
    case HeadError::kInvalidHeaderValue:
      return SRV_REFUSAL("HTTP/1.1 400 Bad Request: invalid header value",
                         "400 Bad Request: invalid header value");
    case HeadError::kUnsupportedVersion:
      return SRV_REFUSAL("HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version",
                         "505 HTTP Version Not Supported: unsupported protocol version");
    case HeadError::kUnsupportedTransferEncoding:
      return SRV_REFUSAL("HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding");
    case HeadError::kNone:
    case HeadError::kBadRequest:
      break;
  }
  return SRV_REFUSAL("HTTP/1.1 400 Bad Request", "400 Bad Request");
#undef SRV_REFUSAL
}

}  // namespace server
