// Fuzzes the chunked transfer-coding decoder. The first byte picks a split
// point and a cap on the data handed back per step; the rest is the body. The
// decoder must never claim bytes it was not given, must hand back data only as
// views into its input, and must decode the same body whether fed in one
// piece, in two, byte by byte or a few data bytes at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/chunked.h"

namespace {

using http::ChunkedDecoder;
using Kind = ChunkedDecoder::Step::Kind;

struct Decoded {
  Kind end = Kind::kNeedMore;  // kDone, kError, or kNeedMore when the input ran out
  std::size_t consumed = 0;    // input bytes used, up to the end of the body
  std::string body;

  bool operator==(const Decoded&) const = default;
};

// Keeps calling next() on `in` until it needs more, ends or fails, adding the
// data and the bytes consumed to `out`; returns the last step's kind.
Kind drain(ChunkedDecoder& d, std::string_view in, std::size_t max_data, Decoded& out) {
  while (true) {
    const auto step = d.next(in, max_data);
    SRV_FUZZ_CHECK(step.consumed <= in.size(), "consumed is never past the input");
    out.consumed += step.consumed;
    if (step.kind == Kind::kData) {
      SRV_FUZZ_CHECK(!step.data.empty() && step.data.size() <= max_data,
                     "a data step holds 1 to max_data bytes");
      SRV_FUZZ_CHECK(step.data.data() + step.data.size() == in.data() + step.consumed,
                     "data is a view that ends where the step's consumption ends");
      out.body.append(step.data);
      in.remove_prefix(step.consumed);
      continue;
    }
    SRV_FUZZ_CHECK(step.data.empty(), "only data steps carry data");
    SRV_FUZZ_CHECK((step.kind == Kind::kDone) == d.done(), "done() agrees with the last step");
    return step.kind;
  }
}

// Decodes `body` fed in pieces that end at `cuts` (increasing offsets), the
// way a connection does: unconsumed bytes are kept and the next read appended.
Decoded decode(std::string_view body, const std::vector<std::size_t>& cuts, std::size_t max_data) {
  ChunkedDecoder d;
  Decoded out;
  std::size_t fed = 0;
  std::size_t used = 0;  // bytes of `body` the decoder has consumed
  for (std::size_t cut : cuts) {
    fed = cut;
    // An exact copy of what is at hand, so ASan sees any read past it.
    const std::vector<char> held(body.begin() + static_cast<std::ptrdiff_t>(used),
                                 body.begin() + static_cast<std::ptrdiff_t>(fed));
    const std::size_t before = out.consumed;
    out.end = drain(d, std::string_view(held.data(), held.size()), max_data, out);
    used += out.consumed - before;
    if (out.end != Kind::kNeedMore) return out;
  }
  SRV_FUZZ_CHECK(fed == body.size(), "every byte was offered");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t n = body.size();
  const std::size_t unlimited = static_cast<std::size_t>(-1);

  const Decoded one = decode(body, {n}, unlimited);
  SRV_FUZZ_CHECK(one.end != Kind::kData, "decoding ends done, failed or short of input");
  SRV_FUZZ_CHECK(one.body.size() < one.consumed || one.consumed == 0,
                 "framing costs bytes: the body is shorter than what it was decoded from");

  const std::size_t split = n * data[0] / 255;
  SRV_FUZZ_CHECK(decode(body, {split, n}, unlimited) == one, "two pieces decode as one");

  const std::size_t cap = 1 + (data[0] & 7);
  SRV_FUZZ_CHECK(decode(body, {n}, cap) == one, "a cap on data per step changes nothing");

  if (n <= 1024) {
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i <= n; ++i) bytes.push_back(i);
    if (bytes.empty()) bytes.push_back(0);
    SRV_FUZZ_CHECK(decode(body, bytes, unlimited) == one, "byte by byte decodes as one piece");
  }

  // After the end, the decoder stays put: done or failed, consuming nothing.
  if (one.end != Kind::kNeedMore) {
    ChunkedDecoder d;
    Decoded again;
    const Kind first = drain(d, body, unlimited, again);
    const auto after = d.next(body.substr(again.consumed));
    SRV_FUZZ_CHECK(after.kind == first && after.consumed == 0, "a finished decoder stays finished");
  }
  return 0;
}
