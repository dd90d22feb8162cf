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
#include <string_view>

#include "http/request.h"

namespace http {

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

// What the head says about the body and the connection, beside the request.
struct RequestFraming {
  BodyFraming body = BodyFraming::kNone;
  std::uint64_t content_length = 0;
  bool close = false;            // the connection closes after this request's answer
  bool keep_alive = true;        // the request allows the connection to stay open
  bool expect_continue = false;  // "Expect: 100-continue" on HTTP/1.1
  bool expect_failed = false;    // any other Expect value: answered 417
  bool http2_preface = false;    // "PRI * HTTP/2.0"

  bool operator==(const RequestFraming&) const = default;
};

// Not a base::Result: "need more bytes" is the parser waiting for input, not a failure.
struct ParseResult {
  enum class Status { kNeedMore, kDone, kError };
  Status status = Status::kNeedMore;
  std::size_t consumed = 0;  // kDone: bytes of the head, leading empty lines included
  HeadError error = HeadError::kNone;
  RequestFraming framing;  // kDone only
  // kError: which rule refused the head ("obs-fold", "duplicate Host", ...),
  // a static string for logs and tests; never sent. Several rules share one
  // HeadError, and so one answer on the wire.
  const char* reason = nullptr;
};

// How far earlier calls on the same (grown) buffer got, so that a head
// arriving in many pieces is looked at once. Start each head with {}.
struct HeadScan {
  std::size_t start = 0;    // the empty lines before the request line end here
  std::size_t scanned = 0;  // the end of the head was looked for up to here
};

// Parses one request head at the start of `buf` into the head fields of `out`
// (method, target, path, query, protocol, version, headers); body, peer and
// form are left alone. On kDone every view in `out` points into
// buf[0, consumed), header fields counted from buf[0]; on kNeedMore and
// kError `out` may be partly filled. Heads of 4 GiB or more are too large.
ParseResult parse_request_head(std::string_view buf, Request& out, HeadScan& scan,
                               const ParserLimits& limits = {});

// The exact bytes written for a refusal before routing.
std::string_view refusal_bytes(HeadError e);

}  // namespace http
