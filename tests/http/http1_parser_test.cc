// Tests of the request-head parser. Every head a test parses is also fed as
// the connection feeds it (split at every offset, and byte by byte, into one
// growing buffer with the HeadScan carried along) and must come out the same.
#include "http/http1_parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "http/head_oracle.h"
#include "support/split_feed.h"

namespace http {
namespace {

using Status = ParseResult::Status;

// All a parse tells, copied out of the buffer so that parses of different
// buffers compare: the result, and on kDone the request's head fields.
struct Outcome {
  Status status = Status::kNeedMore;
  std::size_t consumed = 0;
  HeadError error = HeadError::kNone;
  std::string reason;
  RequestFraming framing;
  std::string method, target, raw_path, path, query, protocol;
  int version_major = 0;
  int version_minor = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{status " << static_cast<int>(o.status) << ", consumed " << o.consumed << ", error "
      << static_cast<int>(o.error) << ", reason \"" << o.reason << "\", body "
      << static_cast<int>(o.framing.body) << " length " << o.framing.content_length << " close "
      << o.framing.close << " keep_alive " << o.framing.keep_alive << " expect "
      << o.framing.expect_continue << o.framing.expect_failed << " h2 " << o.framing.http2_preface;
  if (o.status != Status::kDone) {
    *os << "}";
    return;
  }
  *os << ", \"" << o.method << " " << o.target << " " << o.protocol << "\" path \"" << o.path
      << "\" raw \"" << o.raw_path << "\" query \"" << o.query << "\", " << o.headers.size()
      << " fields:";
  for (const auto& [name, value] : o.headers) *os << " [" << name << ": " << value << "]";
  *os << "}";
}

bool within(std::string_view view, std::string_view head) {
  return view.empty() ||
         (view.data() >= head.data() && view.data() + view.size() <= head.data() + head.size());
}

// The request line's parts, which a Request and the oracle's Head name alike.
template <class Head>
void copy_request_line(const Head& h, Outcome& o) {
  const std::pair<std::string*, std::string_view> parts[] = {
      {&o.method, h.method}, {&o.target, h.target}, {&o.raw_path, h.raw_path},
      {&o.path, h.path},     {&o.query, h.query},   {&o.protocol, h.protocol}};
  for (const auto& [to, from] : parts) to->assign(from);
  o.version_major = h.version_major;
  o.version_minor = h.version_minor;
}

Outcome outcome_of(const ParseResult& r, const Request& h, std::string_view buf) {
  Outcome o;
  o.status = r.status;
  o.consumed = r.consumed;
  o.error = r.error;
  o.reason = r.reason == nullptr ? "" : r.reason;
  o.framing = r.framing;
  if (r.status != Status::kDone) return o;  // the request may be partly filled
  const auto head = buf.substr(0, r.consumed);
  for (auto view : {h.method, h.target, h.raw_path, h.query, h.protocol}) {
    EXPECT_TRUE(within(view, head)) << "a view outside the head: " << view;
  }
  copy_request_line(h, o);
  for (const auto& f : h.headers.fields()) {
    EXPECT_TRUE(within(f.name, head) && within(f.value, head)) << "a field outside the head";
    o.headers.emplace_back(f.name, f.value);
  }
  return o;
}

// Feeds `text` as the connection does: one buffer grown by appending, the
// same Request and HeadScan kept from call to call, and no more calls once
// the parser has answered. Each call reads a fresh copy of the buffer, so
// that a view kept from an earlier call reads freed memory. `answered_at`:
// the bytes the parser had when it answered.
Outcome feed(std::string_view text, const support::Feed& how, const ParserLimits& limits,
             std::size_t& answered_at) {
  Request h;
  HeadScan scan;
  std::string grown;
  Outcome got;
  for (const std::size_t end : how.ends) {
    grown.append(text.substr(grown.size(), end - grown.size()));
    const auto copy = std::make_unique<std::string>(grown);
    got = outcome_of(parse_request_head(*copy, h, scan, limits), h, *copy);
    answered_at = end;
    if (got.status != Status::kNeedMore) break;
  }
  return got;
}

// Parses `in` whole into `head` (views into `in`) and checks that every other
// way of feeding it gives the same outcome: a refusal never turns into a
// head, and a head is done as soon as its last byte is in, never before.
ParseResult parse(std::string_view in, Request& head, const ParserLimits& limits = {}) {
  Request whole_head;
  HeadScan whole_scan;
  const Outcome whole =
      outcome_of(parse_request_head(in, whole_head, whole_scan, limits), whole_head, in);
  for (const auto& how : support::split_feeds(in.size())) {
    std::size_t at = 0;
    const Outcome got = feed(in, how, limits, at);
    std::size_t want_at = how.ends.back();
    if (whole.status == Status::kDone) {
      for (const std::size_t end : how.ends) {
        if (end >= whole.consumed) {
          want_at = end;
          break;
        }
      }
    }
    if (got != whole || (whole.status == Status::kDone && at != want_at)) {
      SCOPED_TRACE(how.name);
      EXPECT_EQ(got, whole);
      EXPECT_EQ(at, want_at) << "bytes given when the parser answered";
      break;  // the first feeding that differs says enough
    }
  }
  HeadScan scan;
  return parse_request_head(in, head, scan, limits);
}

struct RefusalCase {
  const char* name;
  std::string head;
  HeadError want;
  std::string_view reason;  // the rule that must refuse it
};

const RefusalCase kRefusals[] = {
    {"no_host_11", "GET / HTTP/1.1\r\n\r\n", HeadError::kMissingHost, "missing Host"},
    {"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HeadError::kBadRequest,
     "duplicate Host"},
    {"two_hosts_same_value", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", HeadError::kBadRequest,
     "duplicate Host"},
    {"bad_host_char", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", HeadError::kMalformedHost,
     "bad byte in Host"},
    {"host_slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", HeadError::kMalformedHost,
     "bad byte in Host"},
    {"space_before_colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", HeadError::kInvalidHeaderName,
     "white space before colon"},
    {"tab_before_colon", "GET / HTTP/1.1\r\nHost: a\r\nX\t: 1\r\n\r\n",
     HeadError::kInvalidHeaderName, "white space before colon"},
    {"name_with_nul", std::string("GET / HTTP/1.1\r\nHost: a\r\nX\0Y: 1\r\n\r\n", 35),
     HeadError::kInvalidHeaderName, "bad byte in field name"},
    {"name_high_byte", "GET / HTTP/1.1\r\nHost: a\r\nX\xC3: 1\r\n\r\n",
     HeadError::kInvalidHeaderName, "bad byte in field name"},
    {"name_bare_cr", "GET / HTTP/1.1\r\nHost: a\r\nX\rY: 1\r\n\r\n", HeadError::kInvalidHeaderName,
     "bad byte in field name"},
    {"empty_name", "GET / HTTP/1.1\r\nHost: a\r\n: 1\r\n\r\n", HeadError::kInvalidHeaderName,
     "empty field name"},
    {"value_nul", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 35),
     HeadError::kInvalidHeaderValue, "control byte in field value"},
    {"value_bare_cr", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n",
     HeadError::kInvalidHeaderValue, "bare CR in field value"},
    // Only one CR belongs to the line end.
    {"value_cr_cr_lf", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\r\n\r\n",
     HeadError::kInvalidHeaderValue, "bare CR in field value"},
    {"value_del", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", HeadError::kInvalidHeaderValue,
     "control byte in field value"},
    {"obs_fold", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", HeadError::kBadRequest,
     "obs-fold"},
    {"obs_fold_tab", "GET / HTTP/1.1\r\nHost: a\r\nX: a\n\tb\n\n", HeadError::kBadRequest,
     "obs-fold"},
    {"space_before_first_header", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", HeadError::kBadRequest,
     "obs-fold"},
    {"no_colon", "GET / HTTP/1.1\r\nHost: a\r\nnonsense\r\n\r\n", HeadError::kBadRequest,
     "field line without colon"},
    {"http2_version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", HeadError::kUnsupportedVersion,
     "major version not 1"},
    {"http09_version", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", HeadError::kUnsupportedVersion,
     "major version not 1"},
    {"preface_needs_star", "PRI / HTTP/2.0\r\n\r\n", HeadError::kUnsupportedVersion,
     "major version not 1"},
    {"version_two_digit_minor", "GET / HTTP/1.32\r\nHost: a\r\n\r\n", HeadError::kBadRequest,
     "malformed version"},
    {"version_leading_zero", "GET / HTTP/01.1\r\nHost: a\r\n\r\n", HeadError::kBadRequest,
     "malformed version"},
    {"version_lower_case", "GET / http/1.1\r\nHost: a\r\n\r\n", HeadError::kBadRequest,
     "malformed version"},
    {"missing_version", "GET /\r\nHost: a\r\n\r\n", HeadError::kBadRequest, "no version"},
    {"method_alone", "GET\r\nHost: a\r\n\r\n", HeadError::kBadRequest, "no target"},
    {"double_space", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::kBadRequest, "empty target"},
    {"method_odd_byte", "GE(T / HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::kBadRequest,
     "method not a token"},
    {"target_high_byte", "GET /\xC3\xA9 HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::kBadRequest,
     "bad byte in target"},
    {"target_not_origin", "GET foo HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::kBadRequest,
     "target form not allowed"},
    {"absolute_bad_scheme", "GET h_t://a/ HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::kBadRequest,
     "target form not allowed"},
    // An authority holds no "/", so CONNECT does not take this for one.
    {"connect_scheme_not_a_letter", "CONNECT 1http://x/ HTTP/1.1\r\n\r\n", HeadError::kBadRequest,
     "target form not allowed"},
    {"bad_escape_in_path", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::kBadRequest,
     "bad escape in path"},
    {"cl_sign", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", HeadError::kBadRequest,
     "malformed Content-Length"},
    {"cl_hex", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\n", HeadError::kBadRequest,
     "malformed Content-Length"},
    {"cl_inner_space", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1 2\r\n\r\n",
     HeadError::kBadRequest, "malformed Content-Length"},
    {"cl_two_values",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
     HeadError::kBadRequest, "conflicting Content-Length"},
    {"cl_list_differs", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\n",
     HeadError::kBadRequest, "conflicting Content-Length"},
    // The first fault decides: a conflict found before a malformed member.
    {"cl_conflict_then_junk", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6, x\r\n\r\n",
     HeadError::kBadRequest, "conflicting Content-Length"},
    {"cl_overflow", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n",
     HeadError::kBadRequest, "malformed Content-Length"},
    {"cl_over_int64", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n",
     HeadError::kBadRequest, "malformed Content-Length"},
    {"cl_empty", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", HeadError::kBadRequest,
     "malformed Content-Length"},
    {"te_gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
     HeadError::kUnsupportedTransferEncoding, "transfer coding other than chunked"},
    {"te_list", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     HeadError::kUnsupportedTransferEncoding, "transfer coding other than chunked"},
    {"te_twice",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
     "chunked\r\n\r\n",
     HeadError::kUnsupportedTransferEncoding, "Transfer-Encoding given twice"},
    {"te_chunked_twice_in_list",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
     HeadError::kUnsupportedTransferEncoding, "transfer coding other than chunked"},
    {"te_identity", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n",
     HeadError::kUnsupportedTransferEncoding, "transfer coding other than chunked"},
    // An unusable Transfer-Encoding is answered 501 even beside a malformed length.
    {"te_gzip_with_bad_length",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\nTransfer-Encoding: gzip\r\n\r\n",
     HeadError::kUnsupportedTransferEncoding, "transfer coding other than chunked"},
    {"bare_cr_line_end", "GET / HTTP/1.1\rHost: a\r\n\r\n", HeadError::kBadRequest,
     "bare CR in request line"},
    // Empty lines before the request line are skipped, but a CR among them
    // must still be followed by LF.
    {"bare_cr_before_request_line", "\r\n\rGET / HTTP/1.1\r\nHost: a\r\n\r\n",
     HeadError::kBadRequest, "bare CR before request line"},
};

TEST(Http1Parser, Refusals) {
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    Request head;
    const auto r = parse(c.head, head);
    EXPECT_EQ(r.status, Status::kError);
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(std::string_view(r.reason == nullptr ? "(none)" : r.reason), c.reason);
  }
}

TEST(Http1Parser, ValidHeadFields) {
  Request h;
  const std::string in =
      "\r\nGET /a%20b/c?x=1&y HTTP/1.1\r\nHost: example.com:8080\r\nX-A:  v1 \r\nx-a: "
      "v2\r\n\r\nNEXT";
  const auto r = parse(in, h);
  ASSERT_EQ(r.status, Status::kDone);
  EXPECT_EQ(r.consumed, in.size() - 4);
  EXPECT_EQ(h.method, "GET");
  EXPECT_EQ(h.target, "/a%20b/c?x=1&y");
  EXPECT_EQ(h.raw_path, "/a%20b/c");
  EXPECT_EQ(h.path, "/a b/c");
  EXPECT_EQ(h.query, "x=1&y");
  ASSERT_EQ(h.headers.size(), 3u);
  EXPECT_EQ(h.headers[1].value, "v1");
  EXPECT_EQ(h.headers[2].name, "x-a");
  EXPECT_TRUE(r.framing.keep_alive);
  EXPECT_EQ(r.framing.body, BodyFraming::kNone);
}

struct FramingCase {
  const char* name;
  std::string head;
  BodyFraming framing;
  std::uint64_t length;
  bool keep_alive;
};

const FramingCase kFraming[] = {
    {"http10_default_close", "GET / HTTP/1.0\r\n\r\n", BodyFraming::kNone, 0, false},
    {"http10_keep_alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", BodyFraming::kNone, 0,
     true},
    {"http11_close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", BodyFraming::kNone,
     0, false},
    {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\n", BodyFraming::kLength, 12,
     true},
    {"length_list_same",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 7, 7\r\nContent-Length: 7\r\n\r\n",
     BodyFraming::kLength, 7, true},
    {"length_zero", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", BodyFraming::kNone,
     0, true},
    {"chunked_any_case", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ChUnKeD\r\n\r\n",
     BodyFraming::kChunked, 0, true},
    // chunked wins over a length, and the connection is not reused afterwards.
    {"chunked_with_length",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     BodyFraming::kChunked, 0, false},
    // Transfer-Encoding means nothing on HTTP/1.0; the length frames the body.
    {"http10_te_ignored",
     "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: "
     "3\r\n\r\n",
     BodyFraming::kLength, 3, false},
    {"bare_lf_lines", "GET / HTTP/1.1\nHost: a\n\n", BodyFraming::kNone, 0, true},
    {"connect_without_host", "CONNECT host:443 HTTP/1.1\r\n\r\n", BodyFraming::kNone, 0, true},
    {"length_at_int64_max",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n",
     BodyFraming::kLength, 9223372036854775807u, true},
    // Empty lines before the request line belong to the head.
    {"leading_empty_lines", "\r\n\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", BodyFraming::kNone, 0,
     true},
    {"leading_empty_line_and_fields",
     "\r\nPOST /x?q HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nX: \t y\r\n\r\n",
     BodyFraming::kLength, 3, true},
};

TEST(Http1Parser, Framing) {
  for (const auto& c : kFraming) {
    SCOPED_TRACE(c.name);
    Request h;
    // Bytes after the head (a body, the next request) are not the head's.
    const auto r = parse(c.head + "abc", h);
    ASSERT_EQ(r.status, Status::kDone);
    EXPECT_EQ(r.consumed, c.head.size());
    EXPECT_EQ(r.framing.body, c.framing);
    EXPECT_EQ(r.framing.content_length, c.length);
    EXPECT_EQ(r.framing.keep_alive, c.keep_alive);
  }
}

TEST(Http1Parser, TargetForms) {
  struct Case {
    const char* name;
    const char* target;
    const char* method;
    const char* raw_path;
    const char* query;
  };
  const Case cases[] = {
      {"absolute_with_path", "http://h.example/p/q?z", "GET", "/p/q", "z"},
      {"absolute_no_path", "http://h.example", "GET", "", ""},
      {"absolute_query_only", "http://h.example?z=1", "GET", "", "z=1"},
      {"star", "*", "OPTIONS", "", ""},
      {"authority", "h.example:443", "CONNECT", "", ""},
      {"connect_origin", "//x", "CONNECT", "//x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request h;
    const std::string in = std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(parse(in, h).status, Status::kDone);
    EXPECT_EQ(h.raw_path, c.raw_path);
    EXPECT_EQ(h.query, c.query);
  }
}

TEST(Http1Parser, Http2PrefaceReadsAsRequestForStar) {
  Request h;
  const auto r = parse("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", h);
  ASSERT_EQ(r.status, Status::kDone);
  EXPECT_TRUE(r.framing.http2_preface);
  EXPECT_EQ(h.target, "*");
  EXPECT_FALSE(r.framing.keep_alive);
}

TEST(Http1Parser, Expect) {
  Request h;
  auto r =
      parse("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", h);
  ASSERT_EQ(r.status, Status::kDone);
  EXPECT_TRUE(r.framing.expect_continue);
  r = parse("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", h);
  ASSERT_EQ(r.status, Status::kDone);
  EXPECT_FALSE(r.framing.expect_continue) << "no body, nothing to continue";
  r = parse("GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n", h);
  ASSERT_EQ(r.status, Status::kDone);
  EXPECT_TRUE(r.framing.expect_failed);
}

// The connection may move a parsed head's bytes elsewhere: every view of the
// request follows them, and none reads the old place any more.
TEST(Http1Parser, RequestFollowsItsHeadWhenMoved) {
  std::string first = "\r\nPOST /a%20b?q=1 HTTP/1.0\r\nHost: h\r\nX-Y:  z \r\n\r\n";
  Request req;
  const auto r = parse(first, req);
  ASSERT_EQ(r.status, Status::kDone);
  const std::string moved = first.substr(0, r.consumed);
  req.move_head(first.data(), moved);
  first.assign(first.size(), '#');
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/a%20b?q=1");
  EXPECT_EQ(req.raw_path, "/a%20b");
  EXPECT_EQ(req.query, "q=1");
  EXPECT_EQ(req.protocol, "HTTP/1.0");
  EXPECT_EQ(req.path, "/a b");
  EXPECT_EQ(req.headers.get("x-y"), "z");
  ASSERT_EQ(req.headers.size(), 2u);
  EXPECT_EQ(req.headers[0].name, "Host");
}

// A pooled request is parsed into again and again: each path comes out whole,
// with nothing left of a longer one before it, also after a refused head.
TEST(Http1Parser, RequestParsedIntoAgain) {
  const struct {
    std::string head;
    Status status;
    std::string path;
  } kHeads[] = {
      {"GET /static/a%20much/longer/name.css HTTP/1.1\r\nHost: h\r\n\r\n", Status::kDone,
       "/static/a much/longer/name.css"},
      {"GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", Status::kDone, "/a"},
      {"GET /bad%zz HTTP/1.1\r\nHost: h\r\n\r\n", Status::kError, ""},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", Status::kDone, "/"},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", Status::kDone, ""},
  };
  Request req;
  for (const auto& h : kHeads) {
    SCOPED_TRACE(h.head);
    HeadScan scan;
    EXPECT_EQ(parse_request_head(h.head, req, scan, {}).status, h.status);
    EXPECT_EQ(req.path, h.path);
  }
}

// At the limit a head is served; one byte more is refused, whether or not
// its end has arrived.
TEST(Http1Parser, HeadLimit) {
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
  const std::string end = "\r\n\r\n";
  auto head_of = [&](std::size_t size) {
    return start + std::string(size - start.size() - end.size(), 'a') + end;
  };
  for (const std::size_t limit : {std::size_t{64}, ParserLimits{}.max_head_bytes}) {
    SCOPED_TRACE(limit);
    const ParserLimits limits{limit};
    // Fed in every way only while that stays quick.
    auto parse_at_limit = [&](std::string_view in) {
      Request h;
      if (limit < 4096) return parse(in, h, limits);
      HeadScan scan;
      return parse_request_head(in, h, scan, limits);
    };
    EXPECT_EQ(parse_at_limit(head_of(limit)).status, Status::kDone);
    const std::string over = head_of(limit + 1);
    for (const std::string_view in :
         {std::string_view(over), std::string_view(over).substr(0, limit)}) {
      const auto r = parse_at_limit(in);
      EXPECT_EQ(r.error, HeadError::kTooLarge);
      EXPECT_STREQ(r.reason, "head over the limit");
    }
  }
  // A fault past the limit is not looked at, however the bytes arrive.
  Request h;
  const auto r = parse("\r\n\rGET / HTTP/1.1\r\nHost: a\r\n\r\n", h, ParserLimits{3});
  EXPECT_EQ(r.error, HeadError::kTooLarge);
}

TEST(Http1Parser, EmptyAndAllBlankInputsNeedMore) {
  for (std::string_view in :
       {std::string_view(), std::string_view("\r\n"), std::string_view("\n\n\r\n")}) {
    Request h;
    EXPECT_EQ(parse(in, h).status, Status::kNeedMore);
  }
}

// Every refusal reads as a complete answer a client can take: the status
// line, exactly the two fixed header lines and no length (the connection
// closes), then a body that repeats the status line after "HTTP/1.1 ";
// only the 501 has a body of its own. An error without a reason of its own
// (kNone among them) gets the plain 400.
TEST(Http1Parser, RefusalBytes) {
  struct Case {
    HeadError error;
    std::string status;  // code and status text
    std::string reason;  // after ": ", or empty
  };
  const Case cases[] = {
      {HeadError::kNone, "400 Bad Request", ""},
      {HeadError::kBadRequest, "400 Bad Request", ""},
      {HeadError::kTooLarge, "431 Request Header Fields Too Large", ""},
      {HeadError::kMissingHost, "400 Bad Request", "missing required Host header"},
      {HeadError::kMalformedHost, "400 Bad Request", "malformed Host header"},
      {HeadError::kInvalidHeaderName, "400 Bad Request", "invalid header name"},
      {HeadError::kInvalidHeaderValue, "400 Bad Request", "invalid header value"},
      {HeadError::kUnsupportedVersion, "505 HTTP Version Not Supported",
       "unsupported protocol version"},
      {HeadError::kUnsupportedTransferEncoding, "501 Not Implemented", ""},
  };
  const std::string fixed =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.reason);
    const std::string text = c.reason.empty() ? c.status : c.status + ": " + c.reason;
    const std::string body =
        c.error == HeadError::kUnsupportedTransferEncoding ? "Unsupported transfer encoding" : text;
    EXPECT_EQ(refusal_bytes(c.error), "HTTP/1.1 " + text + fixed + body);
  }
}

// Heads of every shape the parser tells apart, for the differential test: the
// request line's and the framing fields' variants, line ends, leading empty
// lines, folds, heads cut short and bytes after the head. Each part is mostly
// of the usual kind, so that most heads get as far as the framing.
std::string random_head(std::mt19937& rng) {
  auto chance = [&rng](unsigned percent) { return rng() % 100 < percent; };
  auto pick = [&](const auto& usual, const auto& odd) {
    if (chance(8)) return std::string(odd[rng() % std::size(odd)]);
    return std::string(usual[rng() % std::size(usual)]);
  };
  static const std::string_view kMethods[] = {"GET", "POST", "HEAD", "CONNECT", "OPTIONS"};
  static const std::string_view kOddMethods[] = {"PRI", "get", "G(T", ""};
  static const std::string_view kTargets[] = {"/",     "/a%20b?x=1", "*",        "http://h/p?q",
                                              "h:443", "/static/",   "//x/./..", "h+t.p://h?q",
                                              "/a?b?c"};
  static const std::string_view kOddTargets[] = {"/%zz",      "/a b",    "HTTP://x", "1http://x/",
                                                 "/\x7f",     "http://", "a://",     "/%2F%41?%",
                                                 "/\xC3\xA9", "?x",      ""};
  static const std::string_view kVersions[] = {"HTTP/1.1", "HTTP/1.1", "HTTP/1.0"};
  static const std::string_view kOddVersions[] = {"HTTP/2.0", "HTTP/1.x", "HTTP/1.10", "http/1.1",
                                                  "HTTP/0.9", "",         "HTTP/1.1 "};
  static const std::string_view kEols[] = {"\r\n", "\r\n", "\n"};
  static const std::string_view kOddEols[] = {"\r", "\r\r\n", "\n\r"};
  static const std::string_view kNames[] = {
      "Host", "host", "Content-Length", "Transfer-Encoding", "Connection", "Expect", "Date", "X-A"};
  static const std::string_view kOddNames[] = {"Bad Name", "", "Host ", "X\x01",
                                               "Content-Length\t"};
  static const std::string_view kValues[] = {"a",
                                             "[::1]:80",
                                             "0",
                                             "5",
                                             "5, 5",
                                             "chunked",
                                             "close",
                                             "keep-alive",
                                             "Keep-Alive, close",
                                             "100-continue",
                                             "100-Continue",
                                             "\t x \t",
                                             "",
                                             "foo"};
  static const std::string_view kOddValues[] = {"a b",
                                                "a%",
                                                "\xC3\xA9",
                                                "5,6",
                                                "-1",
                                                " 7 ",
                                                "1,",
                                                "99999999999999999999",
                                                "gzip",
                                                "Chunked",
                                                "chunked, gzip",
                                                "upgrade",
                                                "a\rb",
                                                "\x80\xff",
                                                "a/b"};
  std::string head;
  while (chance(10)) head += pick(kEols, kOddEols);
  const std::string sp = chance(97) ? " " : (chance(50) ? "  " : "\t");
  head += pick(kMethods, kOddMethods) + sp + pick(kTargets, kOddTargets) + sp +
          pick(kVersions, kOddVersions) + pick(kEols, kOddEols);
  if (chance(80)) head += "Host: h" + pick(kEols, kOddEols);
  const unsigned fields = rng() % 5;
  for (unsigned i = 0; i < fields; ++i) {
    if (chance(3)) head += " folded";
    head += pick(kNames, kOddNames) + (chance(98) ? ":" : "") + (chance(70) ? " " : "") +
            pick(kValues, kOddValues) + pick(kEols, kOddEols);
  }
  if (chance(95)) head += pick(kEols, kOddEols);
  if (chance(10)) head += "GET / HTTP/1.1\r\n";
  return head;
}

// Changes a few bytes of `text` for bytes the parser cares about.
void mutate(std::string& text, std::mt19937& rng) {
  static const char kBytes[] = {'\r', '\n', ' ', '\t', ':',  ',',    '%',    '/',
                                '?',  '*',  'a', '0',  '\0', '\x7f', '\x80', '\xff'};
  const unsigned changes = rng() % 2 == 0 ? 0 : 1 + rng() % 3;
  for (unsigned i = 0; i < changes; ++i) {
    const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
    const char b = kBytes[rng() % sizeof kBytes];
    switch (rng() % 3) {
      case 0:
        text.insert(at, 1, b);
        break;
      case 1:
        if (at < text.size()) text.erase(at, 1);
        break;
      default:
        if (at < text.size()) text[at] = b;
        break;
    }
  }
}

// What the oracle says, as an Outcome.
Outcome outcome_of(const head_oracle::Head& h) {
  Outcome o;
  o.status = h.status;
  o.consumed = h.consumed;
  o.error = h.error;
  o.reason = h.reason;
  o.framing = h.framing;
  if (h.status != Status::kDone) return o;
  copy_request_line(h, o);
  for (const auto& [name, value] : h.fields) o.headers.emplace_back(name, value);
  return o;
}

// The parser fed `in` whole and then in two pieces, cut at `cut`, with the
// scan carried over: the whole gives the oracle's answer, and the first piece
// kNeedMore or already that answer. The Request is kept from one input to the
// next, as a pooled request is parsed into again.
struct AgainstTheOracle {
  Request mine;

  void compare(std::string_view in, const ParserLimits& limits, std::size_t cut) {
    const Outcome want = outcome_of(head_oracle::read_head(in, limits.max_head_bytes));
    HeadScan whole;
    ASSERT_EQ(outcome_of(parse_request_head(in, mine, whole, limits), mine, in), want) << "whole";
    HeadScan scan;
    for (const std::size_t end : {cut, in.size()}) {
      const auto copy = std::make_unique<std::string>(in.substr(0, end));
      const Outcome got = outcome_of(parse_request_head(*copy, mine, scan, limits), mine, *copy);
      if (end < in.size() && got.status == Status::kNeedMore) continue;
      ASSERT_EQ(got, want) << "in two pieces, after " << end << " bytes";
      return;
    }
  }
};

// The parser against the oracle on every input, from the seeds of the fuzz
// corpus and the refusal table and from random heads, changed a few bytes at
// a time: the same result and the same request.
TEST(Http1Parser, SameAsTheOracle) {
  std::vector<std::string> seeds;
  for (const auto& c : kRefusals) seeds.push_back(c.head);
  const std::filesystem::path corpus =
      std::filesystem::path(VELMORA_SOURCE_DIR) / "fuzz" / "corpus" / "http1_parser";
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!bytes.empty()) seeds.push_back(bytes.substr(1));  // the fuzz target's control byte
  }
  ASSERT_GT(seeds.size(), std::size(kRefusals) + 10);

  std::mt19937 rng(20240611);
  AgainstTheOracle oracle;
  for (int i = 0; i < 100000; ++i) {
    std::string in = i < static_cast<int>(seeds.size()) ? seeds[static_cast<std::size_t>(i)]
                     : rng() % 4 == 0                   ? seeds[rng() % seeds.size()]
                                                        : random_head(rng);
    if (i >= static_cast<int>(seeds.size())) mutate(in, rng);
    ParserLimits limits;
    if (rng() % 8 == 0) limits.max_head_bytes = rng() % (in.size() + 2);
    const std::size_t cut = in.empty() ? 0 : rng() % in.size();
    SCOPED_TRACE(testing::PrintToString(in));
    oracle.compare(in, limits, cut);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace http
