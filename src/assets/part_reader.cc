// One pread(2) for a run of parts that lie close together: ranges in
// ascending, descending or clustered order share a read; scattered ones are
// read one by one, each exactly its own length.
#include "assets/part_reader.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>

namespace assets {

bool PartReader::append(std::size_t i, std::string& out) {
  const std::vector<ByteRange>& ranges = *ranges_;
  const ByteRange r = ranges[i];
  assert(r.length <= kMaxPart);
  const std::int64_t window_end = window_start_ + static_cast<std::int64_t>(window_.size());
  if (r.start < window_start_ || r.start + r.length > window_end) {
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
    std::size_t got = 0;
    while (got < window_.size()) {
      const ssize_t n = ::pread(fd_, window_.data() + got, window_.size() - got,
                                static_cast<off_t>(window_start_) + static_cast<off_t>(got));
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // the file ended early or cannot be read
    }
    window_.resize(got);
  }
  const auto from = static_cast<std::size_t>(r.start - window_start_);
  const std::size_t have = window_.size() > from ? window_.size() - from : 0;
  const auto want = static_cast<std::size_t>(r.length);
  out.append(window_, std::min(from, window_.size()), std::min(want, have));
  return have >= want;
}

}  // namespace assets
