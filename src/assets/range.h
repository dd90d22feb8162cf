// Byte ranges (RFC 9110 section 14): parsing a Range value against a file's
// size and choosing the answer: the full file, one range, a multipart body of
// several, or a 416. Pure apart from the random boundary; no file I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace assets {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// Parses a Range value for a file of `size` bytes: the ranges in the order
// written (not sorted, merged or de-duplicated), possibly none. Numbers are
// decimal, may carry a "+", and must fit a signed 64-bit integer. A member that
// starts at or past the end does not overlap, and neither does a suffix whose
// length comes out as zero ("-0", or any suffix of an empty file).
// Errors: kInvalidInput ("range.invalid") when the value does not parse;
// kOutOfRange ("range.no_overlap") when it parses but no member overlaps.
base::Result<std::vector<ByteRange>> parse_range(std::string_view value, std::int64_t size);

// "bytes FIRST-LAST/SIZE".
std::string content_range_value(ByteRange r, std::int64_t size);

struct RangeAnswer {
  enum class Kind { kFull, kSingle, kMulti, kInvalid, kNoOverlap };
  Kind kind = Kind::kFull;
  int status = 200;                // 200, 206 or 416
  std::vector<ByteRange> ranges;   // kSingle: one; kMulti: all, in order
  std::string content_range;       // kSingle; and "bytes */SIZE" for kNoOverlap
  std::string_view error_message;  // kInvalid and kNoOverlap
};

// The most ranges a multipart answer is made of. Every part may be a read of
// its own from the disk, on the loop that serves the connection: tens of
// thousands of one-byte parts over a file that is not in the page cache held
// that loop for seconds. More ranges than this get the full file.
inline constexpr std::size_t kMaxRanges = 200;

// The length of the boundary that make_boundary gives.
inline constexpr std::size_t kBoundaryLength = 60;

// The answer for the Range value left standing after the preconditions (empty:
// the full file), for a file of `size` bytes whose type is `part_type` (what
// each part of a multipart answer names). Several ranges whose multipart body,
// part headers included, would be longer than the file, more than kMaxRanges
// ranges, a list with no ranges, and no overlap on an empty file all give the
// full file.
RangeAnswer plan_range_answer(std::string_view range_value, std::int64_t size,
                              std::string_view part_type);

// The layout of a multipart/byteranges body (RFC 9110 section 14.6): its exact
// length is known before the first byte is produced, and the parts' headers
// are made one at a time while the body streams from the file.
class MultipartByteranges {
 public:
  // `boundary` must not occur in the body (a random one practically never does).
  MultipartByteranges(std::string boundary, std::string_view part_type, std::int64_t size,
                      std::vector<ByteRange> ranges);

  // "multipart/byteranges; boundary=B".
  std::string content_type() const;
  // The delimiter and header block that precede part `i`'s bytes.
  std::string part_header(std::size_t i) const;
  // The same, appended to `out`.
  void append_part_header(std::size_t i, std::string& out) const;
  // What follows the last part.
  std::string trailer() const;
  // The exact length of the whole body.
  std::uint64_t length() const;

  const std::vector<ByteRange>& ranges() const { return ranges_; }

 private:
  std::string boundary_;
  std::string part_type_;
  std::int64_t size_;
  std::vector<ByteRange> ranges_;
};

// kBoundaryLength lower-case hex digits from half as many bytes of getrandom(2). An error only when
// the kernel's random source fails.
base::Result<std::string> make_boundary();

}  // namespace assets
