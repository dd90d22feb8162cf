// Incremental decoder of the chunked transfer coding (RFC 9112 7.1). A pure
// state machine: fed whatever bytes are at hand, it hands back body data as
// views into them. Chunk extensions and trailer fields are parsed and dropped;
// a trailer line that is no field line ("name: value" by the rules of request
// head fields) fails the body.
// Chunk lines must end in CRLF; a bare CR or LF in them is refused, since
// intermediaries disagree about such lines (a request smuggling vector).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

struct ChunkedLimits {
  std::size_t max_line_bytes = 4096;      // a chunk-size line with its extensions
  std::size_t max_trailer_bytes = 65536;  // all trailer fields together
};

class ChunkedDecoder {
 public:
  struct Step {
    enum class Kind { kData, kNeedMore, kDone, kError };
    Kind kind = Kind::kNeedMore;
    std::size_t consumed = 0;  // bytes of the input used by this step
    std::string_view data;     // kData: body bytes, a view into the input
  };

  explicit ChunkedDecoder(ChunkedLimits limits = {}) : limits_(limits) {}

  // Decodes from the start of `in`. The caller drops `consumed` bytes and calls
  // again. kNeedMore: consumed bytes (maybe 0) were used up and more input is
  // needed; keep the unconsumed rest and append to it.
  // At most `max_data` body bytes are handed back by one step.
  Step next(std::string_view in, std::size_t max_data = static_cast<std::size_t>(-1));

  bool done() const { return state_ == State::kDone; }
  void reset() { *this = ChunkedDecoder(limits_); }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kError };

  ChunkedLimits limits_;
  State state_ = State::kSize;
  std::uint64_t remaining_ = 0;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace http
