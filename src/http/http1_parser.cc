#include "http/http1_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strings.h"
#include "http/field_syntax.h"
#include "http/status_lines.h"

namespace http {
namespace {

constexpr std::array<bool, 256> make_host_table() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=:[]%")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kHostChar = make_host_table();

// Every byte of `host` is a Host byte; four are looked at per step.
bool is_host(std::string_view host) {
  auto ok = [&host](std::size_t i) { return kHostChar[static_cast<unsigned char>(host[i])]; };
  std::size_t i = 0;
  for (; i + 4 <= host.size(); i += 4) {
    if (!(ok(i) & ok(i + 1) & ok(i + 2) & ok(i + 3))) return false;
  }
  for (; i < host.size(); ++i) {
    if (!ok(i)) return false;
  }
  return true;
}

bool is_target_byte(unsigned char c) {
  return c >= 0x21 && c <= 0x7E;
}

// Byte tables for the one pass over a head of the usual shape.
constexpr std::array<bool, 256> make_table(bool (*keep)(unsigned char)) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<std::size_t>(c)] = keep(static_cast<unsigned char>(c));
  return t;
}
constexpr auto kTargetByte = make_table([](unsigned char c) { return c >= 0x21 && c <= 0x7E; });
constexpr auto kValueByte = make_table([](unsigned char c) { return is_field_value_byte(c); });

const char* skip_tchars(const char* p) {
  while (is_tchar(*p)) ++p;
  return p;
}

// The first byte at or after `p` outside `table`; `end` lies behind such a
// byte (the LF that ends the head), so the scan stops before it. While
// sixteen bytes lie before `end` they are looked at at once: `ok16` marks
// the bytes of `table` among them.
template <class Ok16>
const char* skip_bytes(const char* p, const char* end, const std::array<bool, 256>& table,
                       [[maybe_unused]] Ok16 ok16) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i ok = ok16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const auto stop = static_cast<unsigned>(~_mm_movemask_epi8(ok)) & 0xFFFFu;
    if (stop != 0) return p + __builtin_ctz(stop);
    p += 16;
  }
#endif
  (void)end;
  while (table[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Target bytes: 0x21-0x7E.
const char* skip_target_bytes(const char* p, const char* end) {
  return skip_bytes(p, end, kTargetByte, [](auto x) {
#if defined(__SSE2__)
    // As signed bytes, 0x80-0xFF are below 0x20.
    return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x20)),
                         _mm_cmplt_epi8(x, _mm_set1_epi8(0x7F)));
#else
    return x;
#endif
  });
}

// Field value bytes: HTAB, SP to 0x7E, 0x80-0xFF.
const char* skip_value_bytes(const char* p, const char* end) {
  return skip_bytes(p, end, kValueByte, [](auto x) {
#if defined(__SSE2__)
    const __m128i visible = _mm_andnot_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)),
                                             _mm_cmpgt_epi8(x, _mm_set1_epi8(0x1F)));
    const __m128i obs_text = _mm_cmplt_epi8(x, _mm_setzero_si128());
    return _mm_or_si128(_mm_or_si128(visible, obs_text), _mm_cmpeq_epi8(x, _mm_set1_epi8('\t')));
#else
    return x;
#endif
  });
}

// The request line in one pass when it has the usual shape: a token method,
// SP, visible target bytes, SP, "HTTP/1.d", CRLF or LF. Fills the request
// line's views and version and moves `rest` behind the line; false, changing
// neither, for any other line, which the rules are then applied to one by one
// (each refusal has its own reason). `rest` ends in an LF.
bool scan_request_line(std::string_view& rest, Request& out) {
  const char* const begin = rest.data();
  const char* const end = begin + rest.size();
  // Most requests are GETs.
  const char* p =
      end - begin > 4 && std::memcmp(begin, "GET ", 4) == 0 ? begin + 3 : skip_tchars(begin);
  if (p == begin || *p != ' ') return false;
  const char* const target = ++p;
  p = skip_target_bytes(p, end);
  if (p == target || *p != ' ') return false;
  const char* const version = ++p;
  if (end - version < 9 || std::memcmp(version, "HTTP/1.", 7) != 0 || !base::is_digit(version[7]))
    return false;
  std::size_t eol = 8;
  if (version[8] == '\r') ++eol;
  if (version[eol] != '\n') return false;
  out.method = std::string_view(begin, static_cast<std::size_t>(target - 1 - begin));
  out.target = std::string_view(target, static_cast<std::size_t>(version - 1 - target));
  out.protocol = std::string_view(version, 8);
  out.version_major = 1;
  out.version_minor = version[7] - '0';
  rest.remove_prefix(static_cast<std::size_t>(version + eol + 1 - begin));
  return true;
}

// A field line in one pass when it has the usual shape: a token name, the
// colon, value bytes, CRLF or LF. Sets its name and value (trimmed) and moves
// `rest` behind the line; false, changing neither, for any other line.
bool scan_field_line(std::string_view& rest, std::string_view& name, std::string_view& value) {
  const char* const begin = rest.data();
  const char* const end = begin + rest.size();
  const char* p = skip_tchars(begin);
  if (p == begin || *p != ':') return false;
  const char* first = p + 1;
  while (*first == ' ' || *first == '\t') ++first;
  const char* last = skip_value_bytes(first, end);
  const char* next = last + 1;
  if (*last == '\r') {
    if (*next != '\n') return false;
    ++next;
  } else if (*last != '\n') {
    return false;
  }
  while (last > first && (last[-1] == ' ' || last[-1] == '\t')) --last;
  name = std::string_view(begin, static_cast<std::size_t>(p - begin));
  value = std::string_view(first, static_cast<std::size_t>(last - first));
  rest.remove_prefix(static_cast<std::size_t>(next - begin));
  return true;
}

// Finds the end of the head: the empty line after the request line and fields.
// Returns the offset just past it, or npos. Resumes at `scanned`.
std::size_t find_head_end(std::string_view buf, std::size_t start, std::size_t& scanned) {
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
// CR of a CRLF; a CR anywhere else stays in the line for the caller to refuse.
std::string_view next_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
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
bool split_target(std::string_view method, std::string_view target, Request& out) {
  out.raw_path = {};
  out.query = {};
  if (target == "*") return true;
  std::string_view rest = target;
  if (target.front() != '/') {
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) {
      // Authority form ("host:443") belongs to CONNECT alone; it has no path.
      return method == "CONNECT";
    }
    // An authority holds no "/": this is absolute form, whose scheme begins
    // with a letter.
    if (!base::is_alpha(target[0])) return false;
    for (std::size_t i = 1; i < scheme_end; ++i) {
      const char c = target[i];
      if (!(base::is_alnum(c) || c == '+' || c == '-' || c == '.')) {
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

// Adds one Content-Length field to what earlier ones said: every field and
// every member of a list must hold the same decimal number. Returns why the
// framing is invalid, or nullptr.
const char* add_content_length(std::string_view list, std::optional<std::uint64_t>& value) {
  while (true) {
    const auto comma = list.find(',');
    const auto item = base::trim(list.substr(0, comma));
    const auto n = base::parse_u64(item);
    if (!n || *n > static_cast<std::uint64_t>(INT64_MAX)) return "malformed Content-Length";
    if (value && *value != *n) return "conflicting Content-Length";
    value = n;
    if (comma == std::string_view::npos) return nullptr;
    list.remove_prefix(comma + 1);
  }
}

// Why a step refused the head; error kNone when it did not.
struct Refusal {
  HeadError error = HeadError::kNone;
  const char* reason = nullptr;
  bool refused() const { return error != HeadError::kNone; }
};

ParseResult fail(HeadError e, const char* reason) {
  return ParseResult{ParseResult::Status::kError, 0, e, {}, reason};
}

ParseResult fail(Refusal r) {
  return fail(r.error, r.reason);
}

// Why a field name is not a token; only the reason differs, not the answer.
const char* bad_name_reason(std::string_view name) {
  if (name.empty()) return "empty field name";
  if (name.back() == ' ' || name.back() == '\t') return "white space before colon";
  return "bad byte in field name";
}

// Where the head lies in `buf`: [start, end), `end` just past its empty line.
// kDone (consumed = end) once the whole head is in, kNeedMore before, or the
// refusal of a bare CR before the request line or of a head over the limit.
ParseResult locate_head(std::string_view buf, HeadScan& scan, const ParserLimits& limits,
                        std::size_t& start) {
  // Field offsets are 32-bit: no head of 4 GiB or more, whatever the limit.
  const std::size_t max_head = std::min<std::size_t>(limits.max_head_bytes, UINT32_MAX);

  // RFC 9112 2.2: empty lines before the request line are ignored. They are
  // skipped once, not again on every call while the head arrives.
  // A bare CR past the limit is not refused: such a head is too large, and
  // is answered so however its bytes arrive.
  start = scan.start;
  while (start < buf.size() && (buf[start] == '\n' || buf[start] == '\r')) {
    if (buf[start] == '\r' && start + 1 < buf.size() && buf[start + 1] != '\n' &&
        start + 1 < max_head)
      return fail(HeadError::kBadRequest, "bare CR before request line");
    ++start;
  }
  // A CR that ends the buffer is looked at again once the byte after it is in.
  scan.start = start > 0 && start == buf.size() && buf[start - 1] == '\r' ? start - 1 : start;
  const std::size_t end = find_head_end(buf, start, scan.scanned);
  if (end == std::string_view::npos) {
    if (buf.size() >= max_head) return fail(HeadError::kTooLarge, "head over the limit");
    return ParseResult{};
  }
  if (end > max_head) return fail(HeadError::kTooLarge, "head over the limit");
  return ParseResult{ParseResult::Status::kDone, end, HeadError::kNone, {}};
}

// A request line of another shape than scan_request_line reads, checked rule
// by rule so that each refusal has its own reason. Sets `http2_preface` for
// the HTTP/2 connection preface, the one line of another major version taken.
Refusal check_request_line(std::string_view& rest, Request& out, bool& http2_preface) {
  const auto request_line = next_line(rest);
  if (request_line.find('\r') != std::string_view::npos) {
    return {HeadError::kBadRequest, "bare CR in request line"};
  }
  const auto sp1 = request_line.find(' ');
  if (sp1 == std::string_view::npos) return {HeadError::kBadRequest, "no target"};
  const auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return {HeadError::kBadRequest, "no version"};
  out.method = request_line.substr(0, sp1);
  out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.protocol = request_line.substr(sp2 + 1);
  if (!is_token(out.method)) return {HeadError::kBadRequest, "method not a token"};
  if (out.target.empty()) return {HeadError::kBadRequest, "empty target"};
  for (char c : out.target) {
    if (!is_target_byte(static_cast<unsigned char>(c))) {
      return {HeadError::kBadRequest, "bad byte in target"};
    }
  }
  if (!parse_version(out.protocol, out.version_major, out.version_minor))
    return {HeadError::kBadRequest, "malformed version"};
  if (out.version_major != 1) {
    // The HTTP/2 connection preface reads as a request for "*"; the route table refuses it.
    if (out.method != "PRI" || out.target != "*" || out.protocol != "HTTP/2.0") {
      return {HeadError::kUnsupportedVersion, "major version not 1"};
    }
    http2_preface = true;
  }
  return {};
}

// Request line: method SP target SP version. The usual line is read in one
// pass; any other is checked rule by rule.
Refusal read_request_line(std::string_view& rest, Request& out, bool& http2_preface) {
  if (scan_request_line(rest, out)) return {};
  return check_request_line(rest, out, http2_preface);
}

// What the header fields say about the host, the body and the connection,
// gathered as each field is read, so no field is compared with earlier ones.
struct FieldFacts {
  std::size_t hosts = 0;
  std::string_view host;  // the last Host value
  std::size_t te_fields = 0;
  std::string_view te_value;  // the last Transfer-Encoding value
  bool cl_present = false;
  const char* cl_error = nullptr;  // why the Content-Length fields cannot be read
  std::optional<std::uint64_t> cl;
  bool close = false;             // Connection: close
  bool asked_keep_alive = false;  // Connection: keep-alive
  bool expect_continue = false;   // Expect: 100-continue
  bool expect_other = false;      // any other non-empty Expect value
};

// A field line of another shape than scan_field_line reads, checked rule by rule.
Refusal check_field_line(std::string_view& rest, std::string_view& name, std::string_view& value) {
  const auto line = next_line(rest);
  if (line[0] == ' ' || line[0] == '\t') return {HeadError::kBadRequest, "obs-fold"};
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {HeadError::kBadRequest, "field line without colon"};
  name = line.substr(0, colon);
  if (!is_token(name)) return {HeadError::kInvalidHeaderName, bad_name_reason(name)};
  value = base::trim(line.substr(colon + 1), " \t");
  for (char c : value) {
    if (!is_field_value_byte(static_cast<unsigned char>(c))) {
      return {HeadError::kInvalidHeaderValue,
              c == '\r' ? "bare CR in field value" : "control byte in field value"};
    }
  }
  return {};
}

// Adds what one field says to `facts`.
void note_field(std::string_view name, std::string_view value, FieldFacts& facts) {
  switch (known_field(name)) {
    case KnownField::kHost:
      ++facts.hosts;
      facts.host = value;
      break;
    case KnownField::kContentLength:
      facts.cl_present = true;
      if (facts.cl_error == nullptr) facts.cl_error = add_content_length(value, facts.cl);
      break;
    case KnownField::kTransferEncoding:
      ++facts.te_fields;
      facts.te_value = value;
      break;
    case KnownField::kConnection:
      if (base::has_token(value, "close")) facts.close = true;
      if (base::has_token(value, "keep-alive")) facts.asked_keep_alive = true;
      break;
    case KnownField::kExpect:
      if (base::iequals(value, "100-continue")) {
        facts.expect_continue = true;
      } else if (!value.empty()) {
        facts.expect_other = true;
      }
      break;
    case KnownField::kDate:
    case KnownField::kOther:
      break;
  }
}

// Header fields, up to the head's empty line: each is added to the request's
// field list (offsets from buf[0]) and to `facts`.
Refusal read_fields(std::string_view& rest, std::string_view buf, Request& out, FieldFacts& facts) {
  while (true) {
    // The head ends in its empty line, so `rest` is never empty here.
    if (rest[0] == '\n' || (rest[0] == '\r' && rest[1] == '\n')) return {};
    std::string_view name;
    std::string_view value;
    if (!scan_field_line(rest, name, value)) {
      if (const Refusal r = check_field_line(rest, name, value); r.refused()) return r;
    }
    out.headers.add_parsed(static_cast<std::size_t>(name.data() - buf.data()), name.size());
    note_field(name, value, facts);
  }
}

// The target's path and query, and the path decoded into the request's own
// string (a pooled request keeps its room from one request to the next).
Refusal read_target(Request& out) {
  if (!split_target(out.method, out.target, out)) {
    return {HeadError::kBadRequest, "target form not allowed"};
  }
  if (out.raw_path.find('%') == std::string_view::npos) {
    out.path.assign(out.raw_path);
  } else if (!base::percent_decode_into(out.raw_path, false, out.path)) {
    out.path.clear();
    return {HeadError::kBadRequest, "bad escape in path"};
  }
  return {};
}

// Host: required on HTTP/1.1 (CONNECT and the HTTP/2 preface aside), at most
// one, well-formed.
Refusal check_host(const FieldFacts& facts, const Request& out, bool http11, bool http2_preface) {
  if (facts.hosts > 1) return {HeadError::kBadRequest, "duplicate Host"};
  if (facts.hosts == 0 && http11 && out.method != "CONNECT" && !http2_preface) {
    return {HeadError::kMissingHost, "missing Host"};
  }
  if (!is_host(facts.host)) return {HeadError::kMalformedHost, "bad byte in Host"};
  return {};
}

// The body's framing (RFC 9112 6.3) and the connection's fate, from what the
// request line and the fields said.
Refusal decide_framing(const FieldFacts& facts, bool http11, bool http2_preface,
                       RequestFraming& framing) {
  framing.http2_preface = http2_preface;
  // The preface's connection closes after the answer.
  framing.close = facts.close || http2_preface;
  framing.expect_continue = facts.expect_continue && http11;
  framing.expect_failed = facts.expect_other;
  // HTTP/1.0 keeps the connection only when it asks for keep-alive.
  framing.keep_alive = (http11 || facts.asked_keep_alive) && !framing.close;

  const bool transfer_encoding = facts.te_fields > 0;
  if (transfer_encoding && http11) {
    if (facts.te_fields != 1) {
      return {HeadError::kUnsupportedTransferEncoding, "Transfer-Encoding given twice"};
    }
    if (!base::iequals(facts.te_value, "chunked")) {
      return {HeadError::kUnsupportedTransferEncoding, "transfer coding other than chunked"};
    }
    framing.body = BodyFraming::kChunked;
    // A length beside chunked coding is ignored, and the connection is not
    // reused: an intermediary may have framed this message the other way.
    if (facts.cl_present) framing.close = true;
  } else {
    if (facts.cl_error != nullptr) return {HeadError::kBadRequest, facts.cl_error};
    framing.content_length = facts.cl.value_or(0);
    framing.body = framing.content_length > 0 ? BodyFraming::kLength : BodyFraming::kNone;
    // Transfer-Encoding means nothing on HTTP/1.0, but such a message may be
    // framed differently by whoever sent it on: do not reuse the connection.
    if (transfer_encoding) framing.close = true;
  }
  if (framing.close) framing.keep_alive = false;
  if (framing.body == BodyFraming::kNone) framing.expect_continue = false;
  return {};
}

}  // namespace

ParseResult parse_request_head(std::string_view buf, Request& out, HeadScan& scan,
                               const ParserLimits& limits) {
  std::size_t start = 0;
  ParseResult result = locate_head(buf, scan, limits, start);
  if (result.status != ParseResult::Status::kDone) return result;
  std::string_view rest = buf.substr(start, result.consumed - start);

  bool http2_preface = false;
  if (const Refusal r = read_request_line(rest, out, http2_preface); r.refused()) return fail(r);
  const bool http11 = out.is_http11_or_later();

  out.headers.start(buf.substr(0, result.consumed));
  FieldFacts facts;
  if (const Refusal r = read_fields(rest, buf, out, facts); r.refused()) return fail(r);
  if (const Refusal r = read_target(out); r.refused()) return fail(r);
  if (const Refusal r = check_host(facts, out, http11, http2_preface); r.refused()) return fail(r);
  if (const Refusal r = decide_framing(facts, http11, http2_preface, result.framing); r.refused())
    return fail(r);
  return result;
}

namespace {

using RefusalText = FixedText<256>;

// A refusal: the status line of `status`, with ": " and `reason` after its
// reason phrase when one is given, the two fixed fields, and as the body the
// status line again after "HTTP/1.1 ", or `body` when one is given.
constexpr RefusalText make_refusal(int status, std::string_view reason = {},
                                   std::string_view body = {}) {
  // "431 Request Header Fields Too Large": the status line between
  // "HTTP/1.1 " and its CRLF (a status without a line does not compile).
  const std::string_view line = status_line(status);
  RefusalText head;
  head.append(line.substr(9, line.size() - 11));
  if (!reason.empty()) head.append(": ").append(reason);
  RefusalText t;
  t.append("HTTP/1.1 ").append(head.view());
  t.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  t.append(body.empty() ? head.view() : body);
  return t;
}

constexpr RefusalText kTooLarge = make_refusal(431);
constexpr RefusalText kBadRequest = make_refusal(400);
constexpr RefusalText kMissingHost = make_refusal(400, "missing required Host header");
constexpr RefusalText kMalformedHost = make_refusal(400, "malformed Host header");
constexpr RefusalText kInvalidHeaderName = make_refusal(400, "invalid header name");
constexpr RefusalText kInvalidHeaderValue = make_refusal(400, "invalid header value");
constexpr RefusalText kUnsupportedVersion = make_refusal(505, "unsupported protocol version");
constexpr RefusalText kUnsupportedTransferEncoding =
    make_refusal(501, {}, "Unsupported transfer encoding");

}  // namespace

std::string_view refusal_bytes(HeadError e) {
  switch (e) {
    case HeadError::kTooLarge:
      return kTooLarge.view();
    case HeadError::kMissingHost:
      return kMissingHost.view();
    case HeadError::kMalformedHost:
      return kMalformedHost.view();
    case HeadError::kInvalidHeaderName:
      return kInvalidHeaderName.view();
    case HeadError::kInvalidHeaderValue:
      return kInvalidHeaderValue.view();
    case HeadError::kUnsupportedVersion:
      return kUnsupportedVersion.view();
    case HeadError::kUnsupportedTransferEncoding:
      return kUnsupportedTransferEncoding.view();
    case HeadError::kNone:
    case HeadError::kBadRequest:
      break;
  }
  return kBadRequest.view();
}

}  // namespace http
