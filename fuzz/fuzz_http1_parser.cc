// Fuzzes the HTTP/1 request-head parser. The first byte picks a split point;
// the rest is the head. A head must parse the same in one piece, in two pieces
// and byte by byte; the parser never claims bytes it was not given; and a head
// that parses, written back out in canonical form, parses to the same head.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "http/http1_parser.h"

namespace {

using http::BodyFraming;
using http::HeadError;
using http::HeadScan;
using http::ParseResult;
using http::ParserLimits;
using http::Request;
using Status = ParseResult::Status;

// What a parse gave, with the head copied out of the buffer it points into,
// so results over different buffers compare by content.
struct Snapshot {
  Status status = Status::kNeedMore;
  std::size_t consumed = 0;
  HeadError error = HeadError::kNone;
  std::string method, target, protocol, raw_path, query, path;
  int major = 0, minor = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  http::RequestFraming framing;

  bool operator==(const Snapshot&) const = default;
};

bool within(std::string_view part, std::string_view buf, std::size_t consumed) {
  if (part.empty()) return true;
  return part.data() >= buf.data() && part.data() + part.size() <= buf.data() + consumed;
}

Snapshot snapshot(const ParseResult& r, const Request& h, std::string_view buf) {
  SRV_FUZZ_CHECK(r.consumed <= buf.size(), "consumed is never past the input");
  Snapshot s;
  s.status = r.status;
  s.consumed = r.consumed;
  s.error = r.error;
  if (r.status != Status::kDone) {
    SRV_FUZZ_CHECK(r.consumed == 0, "only a complete head consumes bytes");
    SRV_FUZZ_CHECK((r.status == Status::kError) == (r.error != HeadError::kNone),
                   "an error comes with its reason, and only an error does");
    return s;
  }
  SRV_FUZZ_CHECK(r.error == HeadError::kNone, "a complete head has no error");
  SRV_FUZZ_CHECK(r.consumed > 0 && buf[r.consumed - 1] == '\n', "a head ends with its empty line");
  for (std::string_view v : {h.method, h.target, h.protocol, h.raw_path, h.query}) {
    SRV_FUZZ_CHECK(within(v, buf, r.consumed), "the request line's views lie in the head");
  }
  SRV_FUZZ_CHECK(!h.method.empty() && !h.target.empty(), "a parsed head has a method and a target");
  const auto& framing = r.framing;
  SRV_FUZZ_CHECK(h.version_major == 1 || framing.http2_preface, "only HTTP/1 is spoken");
  SRV_FUZZ_CHECK(!(framing.close && framing.keep_alive),
                 "a closing request does not keep the connection");
  SRV_FUZZ_CHECK(framing.body != BodyFraming::kLength || framing.content_length > 0,
                 "length framing has a length");
  s.method = h.method;
  s.target = h.target;
  s.protocol = h.protocol;
  s.raw_path = h.raw_path;
  s.query = h.query;
  s.path = h.path;
  s.major = h.version_major;
  s.minor = h.version_minor;
  for (const auto& f : h.headers) {
    SRV_FUZZ_CHECK(within(f.name, buf, r.consumed) && within(f.value, buf, r.consumed),
                   "header views lie in the head");
    SRV_FUZZ_CHECK(!f.name.empty(), "a field has a name");
    s.headers.emplace_back(f.name, f.value);
  }
  s.framing = framing;
  return s;
}

Snapshot parse(std::string_view buf, HeadScan& scan, const ParserLimits& limits = {}) {
  Request head;
  const ParseResult r = http::parse_request_head(buf, head, scan, limits);
  SRV_FUZZ_CHECK(scan.start <= buf.size() && scan.scanned <= buf.size(),
                 "the scan position stays inside the buffer");
  return snapshot(r, head, buf);
}

Snapshot parse(std::string_view buf, const ParserLimits& limits = {}) {
  HeadScan scan;
  return parse(buf, scan, limits);
}

// The head in canonical form: single spaces, CRLF line ends, "name: value".
std::string serialise(const Snapshot& s) {
  std::string out = s.method + " " + s.target + " " + s.protocol + "\r\n";
  for (const auto& [name, value] : s.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n = size - 1;
  // Buffers of exactly the bytes given: ASan catches a read past the end.
  const std::vector<char> whole(data + 1, data + size);
  const std::string_view buf(whole.data(), n);
  const Snapshot one = parse(buf);

  // Two pieces: the first alone, then the whole with the scan carried over,
  // as the connection does when a head arrives in two reads.
  const std::size_t split = n * data[0] / 255;
  const std::vector<char> first(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(split));
  HeadScan scanned;
  const Snapshot early = parse(std::string_view(first.data(), split), scanned);
  if (early.status == Status::kNeedMore) {
    SRV_FUZZ_CHECK(parse(buf, scanned) == one, "a head in two pieces parses as in one");
  } else {
    SRV_FUZZ_CHECK(early == one, "a head complete (or refused) in its first piece is that head");
  }

  // Byte by byte, resuming every time.
  scanned = {};
  for (std::size_t i = 0; i <= n; ++i) {
    const Snapshot step = parse(buf.substr(0, i), scanned);
    if (step.status == Status::kNeedMore) {
      SRV_FUZZ_CHECK(i < n || one.status == Status::kNeedMore,
                     "the last byte settles it as in one piece");
      continue;
    }
    SRV_FUZZ_CHECK(step == one, "a head read byte by byte parses as in one piece");
    break;
  }

  // The size limit cuts exactly at the head's length.
  if (one.status == Status::kDone) {
    SRV_FUZZ_CHECK(parse(buf, ParserLimits{one.consumed}) == one,
                   "a head of exactly the limit parses");
    SRV_FUZZ_CHECK(parse(buf, ParserLimits{one.consumed - 1}).error == HeadError::kTooLarge,
                   "a head one byte over the limit is too large");
  } else if (one.status == Status::kNeedMore) {
    SRV_FUZZ_CHECK(parse(buf, ParserLimits{n}).error == HeadError::kTooLarge,
                   "an unfinished head that fills the limit is too large");
  }

  // Written back out, the head parses to itself.
  if (one.status == Status::kDone) {
    const std::string text = serialise(one);
    const std::vector<char> again(text.begin(), text.end());
    Snapshot re = parse(std::string_view(again.data(), again.size()));
    SRV_FUZZ_CHECK(re.status == Status::kDone && re.consumed == text.size(),
                   "a serialised head parses whole");
    re.consumed = one.consumed;
    SRV_FUZZ_CHECK(re == one, "a serialised head parses to the same head");
  }
  return 0;
}
