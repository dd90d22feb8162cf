// The ways the tests hand a text to an incremental reader besides whole: cut
// in two at every offset, and byte by byte. A reader's faults hide at the
// edges of what it has been given so far, which a whole-text run never shows.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace support {

// One way to feed a text: the reader is called with the first `ends[0]` bytes,
// then the first `ends[1]`, ..., the last end being the text's size.
struct Feed {
  std::string name;  // "split at 3", "byte by byte"
  std::vector<std::size_t> ends;
};

// Two pieces cut at each offset 1 .. size-1, then one byte at a time.
// Empty for a text of fewer than two bytes (whole is all there is).
inline std::vector<Feed> split_feeds(std::size_t size) {
  std::vector<Feed> feeds;
  if (size < 2) return feeds;
  for (std::size_t cut = 1; cut < size; ++cut) {
    feeds.push_back({"split at " + std::to_string(cut), {cut, size}});
  }
  Feed bytes{"byte by byte", {}};
  for (std::size_t n = 1; n <= size; ++n) bytes.ends.push_back(n);
  feeds.push_back(std::move(bytes));
  return feeds;
}

// Pieces of `piece` bytes (the last may be shorter).
inline Feed in_pieces(std::size_t size, std::size_t piece) {
  Feed feed{"pieces of " + std::to_string(piece), {}};
  for (std::size_t end = piece; end < size; end += piece) feed.ends.push_back(end);
  feed.ends.push_back(size);
  return feed;
}

}  // namespace support
