// One read for a run of parts that lie close together: ranges in ascending,
// descending or clustered order share a read; scattered ones are read one by
// one, each exactly its own length.
#include "assets/part_reader.h"

#include <algorithm>
#include <cassert>

#include "http/file_reads.h"

namespace assets {

http::Task<bool> PartReader::append(std::size_t i, std::string& out) {
  const std::vector<ByteRange>& ranges = *ranges_;
  const ByteRange r = ranges[i];
  assert(r.length <= kMaxPart);
  if (!kept_.empty()) {
    // A range is never past the end of the file it was planned on.
    out.append(kept_.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length)));
    return http::Task<bool>::ready(true);
  }
  const std::int64_t window_end = window_start_ + static_cast<std::int64_t>(window_.size());
  if (r.start >= window_start_ && r.start + r.length <= window_end) {
    return http::Task<bool>::ready(append_from_window(i, out));
  }
  // Read this part together with the small parts after it, in either
  // direction, while they stay within one window and the read stays dense.
  std::int64_t lo = r.start;
  std::int64_t hi = r.start + r.length;
  std::int64_t served = 1;
  for (std::size_t j = i + 1; j < ranges.size(); ++j) {
    const ByteRange n = ranges[j];
    if (n.length > kMaxPart) continue;  // sent by sendfile, not from here
    const std::int64_t new_lo = std::min(lo, n.start);
    const std::int64_t new_hi = std::max(hi, n.start + n.length);
    const std::int64_t span = new_hi - new_lo;
    if (span > kMaxWindow || span > (served + 1) * kWindowPerPart + r.length) break;
    lo = new_lo;
    hi = new_hi;
    ++served;
  }
  window_.resize(static_cast<std::size_t>(hi - lo));
  window_start_ = lo;
  const http::NowRead now =
      http::read_now(fd_, static_cast<std::uint64_t>(lo), window_.size(), window_.data());
  if (!now.done) return read_window(i, lo + static_cast<std::int64_t>(now.got), hi, out);
  window_.resize(now.got);  // the file ended early or cannot be read
  return http::Task<bool>::ready(append_from_window(i, out));
}

http::Task<bool> PartReader::read_window(std::size_t i, std::int64_t lo, std::int64_t hi,
                                         std::string& out) {
  const auto from = static_cast<std::size_t>(lo - window_start_);
  const std::size_t got =
      co_await http::read_elsewhere(fd_, static_cast<std::uint64_t>(lo),
                                    static_cast<std::size_t>(hi - lo), window_.data() + from);
  window_.resize(from + got);
  co_return append_from_window(i, out);
}

bool PartReader::append_from_window(std::size_t i, std::string& out) const {
  const ByteRange r = (*ranges_)[i];
  const auto from = static_cast<std::size_t>(r.start - window_start_);
  const std::size_t have = window_.size() > from ? window_.size() - from : 0;
  const auto want = static_cast<std::size_t>(r.length);
  out.append(window_, std::min(from, window_.size()), std::min(want, have));
  return have >= want;
}

}  // namespace assets
