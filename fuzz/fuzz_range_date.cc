// Fuzzes Range parsing, the range answer and HTTP date parsing. The first byte
// picks the file size; the rest is both a Range value and a date text, and its
// first eight bytes also give an instant to format. Every range returned lies
// within the file; the answer agrees with the parse; a multi-range body is as
// long as announced and no longer than the file; a date that parses,
// formatted and parsed again, is the same instant.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "assets/range.h"
#include "fuzz_check.h"
#include "http/http_date.h"

namespace {

using assets::ByteRange;
using assets::RangeAnswer;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t file_size(std::uint8_t b) {
  static constexpr std::int64_t kSizes[] = {0,    1,    2,          10,         100,      999,
                                            1000, 4096, 2147483648, 4294967296, kMax - 1, kMax};
  constexpr std::size_t kCount = sizeof kSizes / sizeof kSizes[0];
  return b < kCount ? kSizes[b] : b - static_cast<std::int64_t>(kCount);
}

void check_ranges(std::string_view value, std::int64_t size) {
  const auto parsed = assets::parse_range(value, size);
  const auto failed_with = [&](base::Errc code) { return !parsed && parsed.error().code == code; };
  if (value.substr(0, 6) != "bytes=") {
    SRV_FUZZ_CHECK(failed_with(base::Errc::kInvalidInput), "only byte ranges parse");
  }
  std::vector<ByteRange> ranges;
  if (parsed) ranges = *parsed;
  std::uint64_t total = 0;
  for (const auto& r : ranges) {
    SRV_FUZZ_CHECK(r.start >= 0 && r.length > 0, "a range starts in the file and is not empty");
    SRV_FUZZ_CHECK(r.start < size && r.length <= size - r.start, "a range lies within the size");
    // Saturating: several ranges of a huge file can add up past 64 bits.
    const auto len = static_cast<std::uint64_t>(r.length);
    total = total > UINT64_MAX - len ? UINT64_MAX : total + len;
  }

  const std::string_view type = "text/plain; charset=utf-8";
  // The multipart body these ranges would make; its length is only asked for
  // when the ranges fit the file, so that it cannot overflow.
  const assets::MultipartByteranges would_send(std::string(assets::kBoundaryLength, 'a'), type,
                                               size, ranges);
  const RangeAnswer a = assets::plan_range_answer(value, size, type);
  const auto unsigned_size = static_cast<std::uint64_t>(size);
  switch (a.kind) {
    case RangeAnswer::Kind::kFull:
      SRV_FUZZ_CHECK(a.status == 200, "the full file is a 200");
      if (value.empty()) break;
      SRV_FUZZ_CHECK(!failed_with(base::Errc::kInvalidInput), "an invalid value is refused");
      SRV_FUZZ_CHECK(!failed_with(base::Errc::kOutOfRange) || size == 0,
                     "no overlap gives the full file only when the file is empty");
      SRV_FUZZ_CHECK(
          ranges.empty() || (ranges.size() >= 2 &&
                             (total > unsigned_size || would_send.length() > unsigned_size)),
          "ranges give the full file only when their multipart body is longer than it");
      break;
    case RangeAnswer::Kind::kSingle:
      SRV_FUZZ_CHECK(a.status == 206 && a.ranges.size() == 1 && a.ranges == ranges,
                     "one range, 206");
      SRV_FUZZ_CHECK(a.content_range == "bytes " + std::to_string(ranges[0].start) + "-" +
                                            std::to_string(ranges[0].start + ranges[0].length - 1) +
                                            "/" + std::to_string(size),
                     "Content-Range names the range's first and last byte");
      break;
    case RangeAnswer::Kind::kMulti: {
      SRV_FUZZ_CHECK(a.status == 206 && a.ranges.size() >= 2 && a.ranges == ranges, "ranges, 206");
      SRV_FUZZ_CHECK(total <= static_cast<std::uint64_t>(size), "parts never add up past the file");
      const assets::MultipartByteranges& body = would_send;
      SRV_FUZZ_CHECK(body.length() <= static_cast<std::uint64_t>(size),
                     "a multipart body is never longer than the file");
      std::uint64_t produced = body.trailer().size();
      for (std::size_t i = 0; i < a.ranges.size(); ++i) {
        produced += body.part_header(i).size() + static_cast<std::uint64_t>(a.ranges[i].length);
      }
      SRV_FUZZ_CHECK(produced == body.length(), "the announced length is the body's length");
      break;
    }
    case RangeAnswer::Kind::kInvalid:
      SRV_FUZZ_CHECK(a.status == 416 && failed_with(base::Errc::kInvalidInput),
                     "invalid exactly when the value does not parse");
      break;
    case RangeAnswer::Kind::kNoOverlap:
      SRV_FUZZ_CHECK(a.status == 416 && size > 0 && failed_with(base::Errc::kOutOfRange),
                     "no overlap exactly when nothing overlaps a non-empty file");
      SRV_FUZZ_CHECK(a.content_range == "bytes */" + std::to_string(size),
                     "Content-Range names the size");
      break;
  }
}

// The instants an IMF-fixdate can write: years 0000 to 9999.
constexpr std::int64_t kFirstInstant = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastInstant = 253402300799;   // 9999-12-31T23:59:59Z

void check_date(std::string_view text, std::int64_t instant) {
  if (const auto t = http::parse_http_date(text)) {
    const std::string formatted = http::format_http_date(*t);
    SRV_FUZZ_CHECK(http::parse_http_date(formatted) == *t, "a parsed date formats and parses back");
  }
  const std::string s = http::format_http_date(instant);
  SRV_FUZZ_CHECK(s.size() == http::kHttpDateLength && s.substr(25) == " GMT", "an IMF-fixdate");
  SRV_FUZZ_CHECK(http::parse_http_date(s) == instant, "every writable instant reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_ranges(text, file_size(data[0]));

  std::uint64_t bits = 0;
  std::memcpy(&bits, text.data(), text.size() < sizeof bits ? text.size() : sizeof bits);
  const auto span = static_cast<std::uint64_t>(kLastInstant - kFirstInstant) + 1;
  check_date(text, kFirstInstant + static_cast<std::int64_t>(bits % span));
  return 0;
}
