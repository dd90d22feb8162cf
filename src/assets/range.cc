// Range parsing and the choice of range answer. Every number from the client
// is checked for overflow; positions and lengths stay within the file's size.
#include "assets/range.h"

#include <errno.h>
#include <sys/random.h>

#include <charconv>
#include <optional>

#include "base/strings.h"

namespace assets {
namespace {

constexpr std::string_view kRangeSpace = " \t\r\n";

// A decimal number with an optional leading "+" that fits a signed 64-bit integer.
std::optional<std::int64_t> parse_position(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const auto v = base::parse_u64(s);
  if (!v || *v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kDashes = "--";
constexpr std::string_view kUnitPrefix = "bytes ";
constexpr std::string_view kRangeField = "Content-Range: ";
constexpr std::string_view kTypeField = "Content-Type: ";

std::uint64_t decimal_length(std::int64_t v) {
  std::uint64_t n = 1;
  for (; v >= 10; v /= 10) ++n;
  return n;
}

// The bytes of a multipart/byteranges body as MultipartByteranges lays it
// out, counted without writing it. Counting stops once the total passes
// `cap`, which keeps it from overflowing on huge lists: only a result up to
// `cap` is exact. A part is added only while the total stays within `cap`
// (at most the file's size, below 2^63), so two parts of a file near the
// largest size cannot wrap the count around to a small number.
std::uint64_t multipart_length(std::size_t boundary_size, std::size_t type_size, std::int64_t size,
                               const std::vector<ByteRange>& ranges, std::uint64_t cap) {
  // Delimiter line and header block of one part, less the CRLF that opens
  // every delimiter but the first.
  const std::uint64_t fixed = kDashes.size() + boundary_size + kCrlf.size() + kRangeField.size() +
                              kUnitPrefix.size() + 2 + decimal_length(size) + kCrlf.size() +
                              kTypeField.size() + type_size + 2 * kCrlf.size();
  std::uint64_t n = kCrlf.size() + kDashes.size() + boundary_size + kDashes.size() + kCrlf.size();
  for (std::size_t i = 0; i < ranges.size() && n <= cap; ++i) {
    const auto r = ranges[i];
    const std::uint64_t part = (i > 0 ? kCrlf.size() : 0) + fixed + decimal_length(r.start) +
                               decimal_length(r.start + r.length - 1) +
                               static_cast<std::uint64_t>(r.length);
    if (part > cap - n) return cap + 1;
    n += part;
  }
  return n;
}

}  // namespace

base::Result<std::vector<ByteRange>> parse_range(std::string_view value, std::int64_t size) {
  const auto invalid = [] { return base::make_error(base::Errc::kInvalidInput, "range.invalid"); };
  constexpr std::string_view kUnit = "bytes=";
  if (value.substr(0, kUnit.size()) != kUnit) return invalid();
  value.remove_prefix(kUnit.size());

  std::vector<ByteRange> ranges;
  bool set_aside = false;
  while (true) {
    const auto comma = value.find(',');
    const auto member = base::trim(value.substr(0, comma), kRangeSpace);
    if (!member.empty()) {
      const auto dash = member.find('-');
      if (dash == std::string_view::npos) return invalid();
      const auto first = base::trim(member.substr(0, dash), kRangeSpace);
      const auto last = base::trim(member.substr(dash + 1), kRangeSpace);
      if (first.empty()) {
        // A suffix: the last N bytes.
        if (last.empty() || last[0] == '-') return invalid();
        auto n = parse_position(last);
        if (!n) return invalid();
        if (*n > size) n = size;
        if (*n == 0) {
          set_aside = true;  // zero bytes long: unsatisfiable (RFC 9110 section 14.1.1)
        } else {
          ranges.push_back({size - *n, *n});
        }
      } else {
        const auto f = parse_position(first);
        if (!f) return invalid();
        if (*f >= size) {
          set_aside = true;  // starts past the end; its second part is not looked at
        } else if (last.empty()) {
          ranges.push_back({*f, size - *f});
        } else {
          auto l = parse_position(last);
          if (!l || *l < *f) return invalid();
          if (*l >= size) l = size - 1;
          ranges.push_back({*f, *l - *f + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (ranges.empty() && set_aside) {
    return base::make_error(base::Errc::kOutOfRange, "range.no_overlap");
  }
  return ranges;
}

std::string content_range_value(ByteRange r, std::int64_t size) {
  return std::string(kUnitPrefix) + std::to_string(r.start) + "-" +
         std::to_string(r.start + r.length - 1) + "/" + std::to_string(size);
}

RangeAnswer plan_range_answer(std::string_view range_value, std::int64_t size,
                              std::string_view part_type) {
  RangeAnswer answer;
  if (range_value.empty()) return answer;
  auto parsed = parse_range(range_value, size);
  if (!parsed) {
    if (parsed.error().code != base::Errc::kOutOfRange) {
      answer.kind = RangeAnswer::Kind::kInvalid;
      answer.status = 416;
      answer.error_message = "invalid range";
      return answer;
    }
    // Nothing of an empty file can be asked for, so it is simply sent.
    if (size == 0) return answer;
    answer.kind = RangeAnswer::Kind::kNoOverlap;
    answer.status = 416;
    answer.content_range = "bytes */" + std::to_string(size);
    answer.error_message = "invalid range: failed to overlap";
    return answer;
  }
  auto& ranges = *parsed;
  if (ranges.empty()) return answer;
  answer.status = 206;
  if (ranges.size() == 1) {
    // One range lies within the file, so it never costs more than the file.
    answer.kind = RangeAnswer::Kind::kSingle;
    answer.content_range = content_range_value(ranges[0], size);
    answer.ranges = std::move(ranges);
    return answer;
  }
  // An answer that costs more than the file itself is how range amplification
  // attacks look: the file is sent once, with 200, instead. What counts is the
  // whole multipart body, each part's delimiter and header lines included, and
  // not just the ranges' lengths: overlapping one-byte ranges ("bytes=0-0,0-0,
  // ...") add up to little, but each costs a hundred bytes of part headers, and
  // a 300 KB file gave a 37 MB answer. This turns away some modest requests as
  // well, such as two ranges that together cover the file, which the rule on
  // lengths alone would have answered with 206. So is a list of more ranges
  // than kMaxRanges, whatever their lengths: each part may cost a disk read.
  const auto limit = static_cast<std::uint64_t>(size);
  if (ranges.size() > kMaxRanges ||
      multipart_length(kBoundaryLength, part_type.size(), size, ranges, limit) > limit) {
    return RangeAnswer{};
  }
  answer.kind = RangeAnswer::Kind::kMulti;
  answer.ranges = std::move(ranges);
  return answer;
}

MultipartByteranges::MultipartByteranges(std::string boundary, std::string_view part_type,
                                         std::int64_t size, std::vector<ByteRange> ranges)
    : boundary_(std::move(boundary)),
      part_type_(part_type),
      size_(size),
      ranges_(std::move(ranges)) {}

std::string MultipartByteranges::content_type() const {
  return "multipart/byteranges; boundary=" + boundary_;
}

std::string MultipartByteranges::part_header(std::size_t i) const {
  std::string h;
  append_part_header(i, h);
  return h;
}

void MultipartByteranges::append_part_header(std::size_t i, std::string& out) const {
  // Written with to_chars into `out`: an answer may have tens of thousands of
  // parts, and a temporary string per number shows in its cost.
  const auto number = [&out](std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  };
  if (i > 0) out += kCrlf;
  out += kDashes;
  out += boundary_;
  out += kCrlf;
  out += kRangeField;
  out += kUnitPrefix;
  number(ranges_[i].start);
  out.push_back('-');
  number(ranges_[i].start + ranges_[i].length - 1);
  out.push_back('/');
  number(size_);
  out += kCrlf;
  out += kTypeField;
  out += part_type_;
  out += kCrlf;
  out += kCrlf;
}

std::string MultipartByteranges::trailer() const {
  std::string t(kCrlf);
  t += kDashes;
  t += boundary_;
  t += kDashes;
  t += kCrlf;
  return t;
}

std::uint64_t MultipartByteranges::length() const {
  return multipart_length(boundary_.size(), part_type_.size(), size_, ranges_, UINT64_MAX);
}

base::Result<std::string> make_boundary() {
  unsigned char bytes[kBoundaryLength / 2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::make_error(base::Errc::kIo, "assets.random", "random source failed");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * sizeof bytes, '0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace assets
