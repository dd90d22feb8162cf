// The HTTP/1 request-head parser: a pure function over a byte buffer. It finds
// the end of the head, checks the request line and every header field, and
// settles the body framing, so that no request can be framed two ways.
//
// Byte rules (RFC 9110/9112):
//   method        1*tchar
//   target        1*(0x21-0x7E): origin form "/...", absolute form "scheme://...",
//                 "*", or (CONNECT only) authority form; the path's escapes must be valid
//   version       "HTTP/" DIGIT "." DIGIT, exactly
//   line ends     CRLF, or a bare LF; a CR anywhere else is refused
//   field name    1*tchar, the colon right after it (no white space before it)
//   field value   HTAB, SP, 0x21-0x7E, 0x80-0xFF; surrounding SP/HTAB dropped
//   obs-fold      refused (a line that begins with SP or HTAB)
//   Host          letters, digits and - . _ ~ ! $ & ' ( ) * + , ; = : [ ] %
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/headers.h"

namespace server {

struct ParserLimits {
  // Request line and header fields, plus the read-ahead allowance.
  std::size_t max_head_bytes = 1048576 + 4096;
};

// Why a head was refused. Each has a fixed answer on the wire (refusal_bytes).
enum class HeadError {
  kNone,
  kTooLarge,                     // 431
  kBadRequest,                   // 400, no reason
  kMissingHost,                  // 400 "missing required Host header"
  kMalformedHost,                // 400 "malformed Host header"
  kInvalidHeaderName,            // 400 "invalid header name"
  kInvalidHeaderValue,           // 400 "invalid header value"
  kUnsupportedVersion,           // 505 "unsupported protocol version"
  kUnsupportedTransferEncoding,  // 501
};

enum class BodyFraming { kNone, kLength, kChunked };

// A parsed head. Views point into the buffer given to parse_request_head.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::string_view protocol;
  int major = 1;
  int minor = 1;
  std::string_view raw_path;  // path as sent ("" for "*" and authority form)
  std::string_view query;
  std::string path;           // percent-decoded raw_path
  std::vector<HeaderField> headers;

  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t content_length = 0;
  bool close = false;            // the connection closes after this request's answer
  bool keep_alive = true;        // the request allows the connection to stay open
  bool expect_continue = false;  // "Expect: 100-continue" on HTTP/1.1
  bool expect_failed = false;    // any other Expect value: answered 417
  bool http2_preface = false;    // "PRI * HTTP/2.0"

  void clear();
};

struct ParseResult {
  enum class Status { kNeedMore, kDone, kError };
  Status status = Status::kNeedMore;
  std::size_t consumed = 0;  // kDone: bytes of the head, leading empty lines included
  HeadError error = HeadError::kNone;
};

// Parses one request head at the start of `buf`. `scanned` carries how far an
// earlier call on the same (grown) buffer looked for the end of the head, so
// that a head arriving in many pieces is scanned once; start it at 0.
ParseResult parse_request_head(std::string_view buf, RequestHead& out, std::size_t& scanned,
                               const ParserLimits& limits = {});

// The exact bytes written for a refusal before routing.
std::string_view refusal_bytes(HeadError e);

}  // namespace server
