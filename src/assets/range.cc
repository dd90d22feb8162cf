// Range parsing and the choice of range answer. Every number from the client
// is checked for overflow; positions and lengths stay within the file's size.
#include "assets/range.h"

#include <errno.h>
#include <sys/random.h>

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

}  // namespace

RangeParse parse_range(std::string_view value, std::int64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (value.substr(0, kUnit.size()) != kUnit) return RangeInvalid{};
  value.remove_prefix(kUnit.size());

  std::vector<ByteRange> ranges;
  bool set_aside = false;
  while (true) {
    const auto comma = value.find(',');
    const auto member = base::trim(value.substr(0, comma), kRangeSpace);
    if (!member.empty()) {
      const auto dash = member.find('-');
      if (dash == std::string_view::npos) return RangeInvalid{};
      const auto first = base::trim(member.substr(0, dash), kRangeSpace);
      const auto last = base::trim(member.substr(dash + 1), kRangeSpace);
      if (first.empty()) {
        // A suffix: the last N bytes.
        if (last.empty() || last[0] == '-') return RangeInvalid{};
        auto n = parse_position(last);
        if (!n) return RangeInvalid{};
        if (*n > size) n = size;
        if (*n == 0) {
          set_aside = true;  // zero bytes long: unsatisfiable (RFC 9110 section 14.1.1)
        } else {
          ranges.push_back({size - *n, *n});
        }
      } else {
        const auto f = parse_position(first);
        if (!f) return RangeInvalid{};
        if (*f >= size) {
          set_aside = true;  // starts past the end; its second part is not looked at
        } else if (last.empty()) {
          ranges.push_back({*f, size - *f});
        } else {
          auto l = parse_position(last);
          if (!l || *l < *f) return RangeInvalid{};
          if (*l >= size) l = size - 1;
          ranges.push_back({*f, *l - *f + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (ranges.empty() && set_aside) return RangeNoOverlap{};
  return ranges;
}

std::string content_range_value(ByteRange r, std::int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

RangeAnswer plan_range_answer(std::string_view range_value, std::int64_t size) {
  RangeAnswer answer;
  if (range_value.empty()) return answer;
  auto parsed = parse_range(range_value, size);
  if (std::holds_alternative<RangeInvalid>(parsed)) {
    answer.kind = RangeAnswer::Kind::kInvalid;
    answer.status = 416;
    answer.error_message = "invalid range";
    return answer;
  }
  if (std::holds_alternative<RangeNoOverlap>(parsed)) {
    // Nothing of an empty file can be asked for, so it is simply sent.
    if (size == 0) return answer;
    answer.kind = RangeAnswer::Kind::kNoOverlap;
    answer.status = 416;
    answer.content_range = "bytes */" + std::to_string(size);
    answer.error_message = "invalid range: failed to overlap";
    return answer;
  }
  auto& ranges = std::get<std::vector<ByteRange>>(parsed);
  if (ranges.empty()) return answer;
  // Ranges that together exceed the file cost more than the file itself (and
  // are how range amplification attacks look): send the file once instead.
  std::uint64_t total = 0;
  for (const auto& r : ranges) {
    total += static_cast<std::uint64_t>(r.length);
    if (total > static_cast<std::uint64_t>(size)) return answer;
  }
  answer.status = 206;
  if (ranges.size() == 1) {
    answer.kind = RangeAnswer::Kind::kSingle;
    answer.content_range = content_range_value(ranges[0], size);
  } else {
    answer.kind = RangeAnswer::Kind::kMulti;
  }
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
  h.reserve(boundary_.size() + part_type_.size() + 80);
  if (i > 0) h += "\r\n";
  h += "--";
  h += boundary_;
  h += "\r\nContent-Range: ";
  h += content_range_value(ranges_[i], size_);
  h += "\r\nContent-Type: ";
  h += part_type_;
  h += "\r\n\r\n";
  return h;
}

std::string MultipartByteranges::trailer() const {
  return "\r\n--" + boundary_ + "--\r\n";
}

std::uint64_t MultipartByteranges::length() const {
  std::uint64_t n = trailer().size();
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    n += part_header(i).size() + static_cast<std::uint64_t>(ranges_[i].length);
  }
  return n;
}

base::Result<std::string> make_boundary() {
  unsigned char bytes[30];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::make_error("assets.random", "random source failed");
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
