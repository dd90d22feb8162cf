#include "net/request_body.h"

#include <cstring>

#include "http/status_lines.h"

namespace net {

using http::BodyFraming;
using http::ChunkedDecoder;
using http::Task;

namespace {
// A body read asks for room up to this much in the read buffer.
constexpr std::size_t kBodyReadRoom = 64 * 1024;
}  // namespace

void RequestBody::start(const http::RequestFraming& framing, Input& in, Output& out) {
  in_ = &in;
  out_ = &out;
  framing_ = framing.body;
  done_ = framing.body == BodyFraming::kNone;
  failed_ = false;
  declared_ = left_ = framing.content_length;
  chunked_.reset();
  continue_pending_ = framing.expect_continue && !done_;
}

std::optional<std::uint64_t> RequestBody::declared_length() const {
  if (framing_ == BodyFraming::kLength) return declared_;
  if (framing_ == BodyFraming::kNone) return 0;
  return std::nullopt;
}

base::Error RequestBody::fail(ReadStatus st) {
  failed_ = true;
  if (st == ReadStatus::kEof) return base::make_error("http1.unexpected_eof");
  if (st == ReadStatus::kFull) return base::make_error("http1.body_buffer_full");
  return base::make_system_error(in_->read_errno(), "http1.read_failed");
}

Task<base::Result<std::size_t>> RequestBody::read(char* out, std::size_t max) {
  if (done_ || max == 0) co_return std::size_t{0};
  if (failed_) co_return base::make_error("http1.body_failed");
  if (continue_pending_) {
    continue_pending_ = false;
    const bool sent = co_await out_->write2(http::kContinueAnswer.view(), {});
    if (!sent) {
      failed_ = true;
      co_return base::make_error("http1.write_failed");
    }
  }
  ReadBuffer& buf = in_->buffer();
  if (framing_ == BodyFraming::kLength) {
    if (buf.empty()) {
      const ReadStatus st = co_await in_->read_more(kBodyReadRoom);
      if (st != ReadStatus::kOk) co_return fail(st);
    }
    std::size_t n = buf.size();
    if (n > max) n = max;
    if (n > left_) n = static_cast<std::size_t>(left_);
    if (out != nullptr) std::memcpy(out, buf.view().data(), n);
    buf.consume(n);
    left_ -= n;
    if (left_ == 0) done_ = true;
    co_return n;
  }
  while (true) {
    const auto step = chunked_.next(buf.view(), max);
    using Kind = ChunkedDecoder::Step::Kind;
    if (step.kind == Kind::kData) {
      if (out != nullptr) std::memcpy(out, step.data.data(), step.data.size());
      buf.consume(step.consumed);
      co_return step.data.size();
    }
    buf.consume(step.consumed);
    if (step.kind == Kind::kDone) {
      done_ = true;
      co_return std::size_t{0};
    }
    if (step.kind == Kind::kError) {
      failed_ = true;
      co_return base::make_error("http1.bad_chunked");
    }
    const ReadStatus st = co_await in_->read_more(kBodyReadRoom);
    if (st != ReadStatus::kOk) co_return fail(st);
  }
}

Task<bool> RequestBody::discard(std::uint64_t limit) {
  // Dropped where they lie in the read buffer: no room is held for them.
  constexpr std::size_t kStep = 65536;
  std::uint64_t dropped = 0;
  continue_pending_ = false;
  while (!done_) {
    if (failed_) co_return false;
    if (dropped > limit) co_return false;
    const auto r = co_await read(nullptr, kStep);
    if (!r) co_return false;
    dropped += *r;
  }
  co_return dropped <= limit;
}

Task<bool> RequestBody::settle_unread() {
  if (done_) co_return false;
  if (continue_pending_) {
    // The client waits for "100 Continue" before sending its body, or sends it
    // anyway after a while: there is no telling, so the connection is not reused.
    continue_pending_ = false;
    co_return true;
  }
  if (framing_ == BodyFraming::kLength) co_return left_ >= kMaxUnreadBody;
  // A chunked body has no declared length: read ahead to see whether it ends soon.
  const bool ended = co_await discard(kMaxUnreadBody);
  co_return !ended;
}

}  // namespace net
