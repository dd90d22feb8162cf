// The bytes of the small parts of a multipart/byteranges answer, read from
// the open file so that they can leave beside their part headers in a few
// large writes instead of a system call or two per part. Plain file I/O; no
// HTTP here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assets/range.h"
#include "http/task.h"

namespace assets {

class PartReader {
 public:
  // Parts up to this long are read; longer ones are for sendfile(2).
  static constexpr std::int64_t kMaxPart = 16 * 1024;
  // The most one read takes in, for a part and the parts close behind it.
  static constexpr std::int64_t kMaxWindow = 64 * 1024;
  // A read goes on past a part only while it spends at most this much per
  // part it serves, so that parts spread thinly over a file cost no more
  // than their own bytes.
  static constexpr std::int64_t kWindowPerPart = 1024;

  // Reads the open file `fd` for `ranges`, which must outlive the reader.
  // `kept`, when not empty, is the whole file in memory: parts come from it.
  PartReader(int fd, const std::vector<ByteRange>& ranges, std::string_view kept = {})
      : fd_(fd), ranges_(&ranges), kept_(kept) {}

  // Appends the bytes of part `i` (at most kMaxPart long) to `out`. Parts that
  // follow it in the order asked and lie close to it in the file are read
  // with it and come from memory. False when the file cannot be read or ends
  // inside the part; what was there is appended all the same. Ready at once
  // when the bytes are in memory; bytes that are not are read off the loop
  // (http/file_reads.h), and `out` must stay as it is until the task ends.
  http::Task<bool> append(std::size_t i, std::string& out);

 private:
  // Reads the window for part `i` that starts at `lo` and ends at `hi`.
  http::Task<bool> read_window(std::size_t i, std::int64_t lo, std::int64_t hi, std::string& out);
  // Appends part `i` from the window to `out`.
  bool append_from_window(std::size_t i, std::string& out) const;

  int fd_;
  const std::vector<ByteRange>* ranges_;
  std::string_view kept_;
  std::string window_;
  std::int64_t window_start_ = 0;  // the file offset of window_[0]
};

}  // namespace assets
