#include "http/response_writer.h"

#include <time.h>

#include <charconv>
#include <cstring>

#include "base/strings.h"
#include "http/http_date.h"
#include "http/retention.h"
#include "http/status_lines.h"

namespace http {
namespace {

// The Date header changes once a second; each thread keeps the line of the
// current second instead of formatting it for every answer.
std::string_view current_date_line() {
  thread_local LastHttpDate date;
  return date.line(static_cast<std::int64_t>(::time(nullptr)));
}

// Statuses whose answer never has a body: 1xx, 204 and 304.
bool is_bodiless_status(int s) {
  return (s >= 100 && s < 200) || s == 204 || s == 304;
}

void append_number(std::string& out, std::uint64_t v, int base = 10) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, r.ptr);
}

// "Content-Length: N" and CRLF, in one append.
void append_length_line(std::string& out, std::uint64_t n) {
  constexpr std::string_view kName = "Content-Length: ";
  char buf[kName.size() + 24];
  std::memcpy(buf, kName.data(), kName.size());
  char* end = std::to_chars(buf + kName.size(), buf + sizeof buf - 2, n).ptr;
  *end++ = '\r';
  *end++ = '\n';
  out.append(buf, end);
}

// A Content-Length value a handler set: digits, maybe with SP or HTAB around them.
std::optional<std::uint64_t> parse_length(std::string_view value) {
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  if (!value.empty() && (is_space(value.front()) || is_space(value.back()))) {
    value = base::trim(value);
  }
  return base::parse_u64(value);
}

}  // namespace

void ResponseWriter::reset(ResponseSink& sink, ResponseContext ctx) {
  sink_ = &sink;
  ctx_ = ctx;
  headers_.clear();
  status_ = 0;
  state_ = State::kBuffering;
  close_after_ = false;
  declared_ = sent_ = head_count_ = 0;
  buffer_.clear();
  out_.clear();
}

void ResponseWriter::trim_memory() {
  if (out_.capacity() > kKeptWriterBytes) std::string().swap(out_);
  if (buffer_.capacity() > kKeptWriterBytes) std::string().swap(buffer_);
}

void ResponseWriter::write_header(int status) {
  if (status_ == 0) status_ = status;
}

bool ResponseWriter::body_allowed() const {
  const int s = status();
  if (ctx_.head) return false;
  return !is_bodiless_status(s);
}

void ResponseWriter::compose_header(bool complete) {
  const int s = status();
  if (const auto line = status_line(s); !line.empty()) {
    out_.append(line);
  } else {
    out_.append("HTTP/1.1 ");
    append_number(out_, static_cast<std::uint64_t>(s));
    out_.append(" status code ");
    append_number(out_, static_cast<std::uint64_t>(s));
    out_.append("\r\n");
  }

  const bool no_body_status = is_bodiless_status(s);
  bool has_date = false;
  bool has_length = false;
  // Fields go out as set, in runs between the ones the writer decides itself.
  const std::string_view lines = headers_.lines();
  std::size_t run = 0;  // where the run not yet appended starts
  auto skip = [&](std::size_t i) {
    const std::string_view line = headers_.line(i);
    const auto at = static_cast<std::size_t>(line.data() - lines.data());
    out_.append(lines.substr(run, at - run));
    run = at + line.size();
  };
  for (std::size_t i = 0; headers_.has_special() && i < headers_.fields().size(); ++i) {
    switch (headers_.kind(i)) {
      case KnownField::kOther:
      case KnownField::kHost:
      case KnownField::kExpect:
        break;
      case KnownField::kDate:
        has_date = true;
        break;
      case KnownField::kTransferEncoding:
        skip(i);  // framing is ours to decide
        break;
      case KnownField::kContentLength: {
        if (no_body_status && s != 304) {
          skip(i);
          break;
        }
        const auto n = parse_length(headers_[i].second);
        if (!n) {
          skip(i);  // never send a length we cannot honour
          break;
        }
        has_length = true;
        declared_ = *n;
        break;
      }
      case KnownField::kConnection:
        if (base::has_token(headers_[i].second, "close")) close_after_ = true;
        skip(i);  // written below, from the decision
        break;
    }
  }
  out_.append(lines.substr(run));
  if (!has_date) out_.append(current_date_line());

  if (has_length) {
    state_ = State::kLength;
  } else if (no_body_status) {
    state_ = State::kNoBody;
  } else if (complete && (!ctx_.head || (head_count_ > 0 && head_count_ <= kBufferSize))) {
    state_ = State::kLength;
    declared_ = ctx_.head ? head_count_ : buffer_.size();
    append_length_line(out_, declared_);
  } else if (ctx_.head) {
    // No length is named where GET's is not known: GET would send a long
    // body chunked, and of a handler that wrote nothing for HEAD there is no
    // telling what it writes for GET. No body follows anyway.
    state_ = State::kNoBody;
  } else if (ctx_.http11) {
    state_ = State::kChunked;
    out_.append("Transfer-Encoding: chunked\r\n");
  } else {
    state_ = State::kToClose;
    close_after_ = true;
  }

  if (!ctx_.keep_alive_requested) close_after_ = true;
  if (close_after_) {
    out_.append(ctx_.http11 ? std::string_view("Connection: close\r\n\r\n") : "\r\n");
  } else {
    out_.append(ctx_.http11 ? std::string_view("\r\n") : "Connection: keep-alive\r\n\r\n");
  }
}

Task<void> ResponseWriter::commit_header(bool complete) {
  {
    const bool must_close = co_await sink_->settle_unread_body();
    if (must_close) close_after_ = true;
  }
  commit_settled_header(complete);
}

bool ResponseWriter::commit_header_now(bool complete) {
  if (!sink_->body_settled()) return false;
  commit_settled_header(complete);
  return true;
}

void ResponseWriter::commit_settled_header(bool complete) {
  compose_header(complete);
  if (!buffer_.empty() && body_allowed()) append_body(buffer_);
  buffer_.clear();
}

std::uint64_t ResponseWriter::clamp_to_length(std::uint64_t n) {
  if (state_ != State::kLength) return n;
  const std::uint64_t left = declared_ - sent_;
  if (n > left) {
    // More body than the declared length: the extra bytes cannot be sent
    // without breaking the framing, so they are dropped and the connection closes.
    close_after_ = true;
    n = left;
  }
  sent_ += n;
  return n;
}

void ResponseWriter::append_body(std::string_view data) {
  switch (state_) {
    case State::kChunked:
      append_number(out_, data.size(), 16);
      out_.append("\r\n");
      out_.append(data);
      out_.append("\r\n");
      break;
    case State::kLength:
      out_.append(data.substr(0, clamp_to_length(data.size())));
      break;
    case State::kToClose:
      out_.append(data);
      break;
    case State::kBuffering:
    case State::kNoBody:
    case State::kAborted:
    case State::kFailed:
      break;
  }
}

Task<bool> ResponseWriter::push(std::string_view extra) {
  if (state_ == State::kFailed) co_return false;
  if (out_.empty() && extra.empty()) co_return true;
  const bool ok = co_await sink_->write2(out_, extra);
  out_.clear();
  if (!ok) state_ = State::kFailed;
  co_return ok;
}

bool ResponseWriter::discard_unsent() {
  if (state_ != State::kBuffering) return false;
  status_ = 0;
  head_count_ = 0;
  buffer_.clear();
  return true;
}

void ResponseWriter::abort() {
  if (state_ != State::kFailed) state_ = State::kAborted;
  close_after_ = true;
}

bool ResponseWriter::write_buffered(std::string_view a, std::string_view b) {
  if (state_ == State::kAborted || state_ == State::kFailed) return true;
  if (state_ != State::kBuffering) return a.empty() && b.empty();
  if (status_ == 0) status_ = 200;
  if (!body_allowed()) {
    head_count_ += a.size() + b.size();
    return true;
  }
  if (buffer_.size() + a.size() + b.size() > kBufferSize) return false;
  buffer_.append(a).append(b);
  return true;
}

Task<bool> ResponseWriter::write(std::string_view data) {
  if (state_ == State::kAborted || state_ == State::kFailed) co_return false;
  if (data.empty()) co_return true;
  if (state_ == State::kBuffering) {
    if (write_buffered(data)) co_return true;
    // The body outgrew the buffer: its framing is settled now (chunked, or
    // close-delimited), and the status line and headers are fixed.
    if (!commit_header_now(false)) co_await commit_header(false);
  }
  if (!body_allowed() || state_ == State::kNoBody) co_return true;
  if (data.size() < kWriteThreshold) {
    // Small pieces gather with the header into one write, made when enough
    // has gathered or when the handler is done.
    append_body(data);
    if (out_.size() < kWriteThreshold) co_return true;
    const bool ok = co_await push({});
    co_return ok;
  }
  // A large piece goes out as it is, behind what has gathered.
  if (state_ == State::kChunked) {
    append_number(out_, data.size(), 16);
    out_.append("\r\n");
    const bool ok = co_await push(data);
    out_.append("\r\n");
    co_return ok;
  }
  const std::size_t n = clamp_to_length(data.size());
  const bool ok = co_await push(data.substr(0, n));
  co_return ok;
}

Task<bool> ResponseWriter::send_file(int fd, std::uint64_t offset, std::uint64_t length) {
  return send_body({}, fd, offset, length);
}

Task<bool> ResponseWriter::send_held(std::string_view bytes) {
  return send_body(bytes, -1, 0, bytes.size());
}

Task<bool> ResponseWriter::send_body(std::string_view bytes, int fd, std::uint64_t offset,
                                     std::uint64_t length) {
  if (state_ == State::kAborted || state_ == State::kFailed) co_return false;
  if (state_ == State::kBuffering) {
    if (status_ == 0) status_ = 200;
    if (!body_allowed()) co_return true;
    if (!commit_header_now(false)) co_await commit_header(false);
  }
  if (!body_allowed() || state_ == State::kNoBody || length == 0) co_return true;
  if (state_ == State::kChunked) {
    append_number(out_, length, 16);
    out_.append("\r\n");
  } else {
    length = clamp_to_length(length);
  }
  // What has gathered (the header at least) leaves with the body's first
  // bytes in one segment.
  bool sent = false;
  if (fd >= 0) {
    sent = co_await sink_->write_then_file(out_, fd, offset, length);
  } else {
    sent = co_await sink_->write2(out_, bytes.substr(0, length));
  }
  out_.clear();
  if (!sent) {
    state_ = State::kFailed;
    co_return false;
  }
  if (state_ == State::kChunked) out_.append("\r\n");
  co_return true;
}

Task<bool> ResponseWriter::finish() {
  if (state_ == State::kFailed) co_return false;
  if (state_ == State::kAborted) {
    // What has gathered is sent as it is: on a chunked body without the last
    // chunk, on a declared or close-delimited length short; then the close.
    // Nothing has gathered when the header was never composed.
    const bool ok = co_await push({});
    co_return ok;
  }
  if (state_ == State::kBuffering) {
    if (!commit_header_now(true)) co_await commit_header(true);
  }
  if (state_ == State::kChunked) {
    out_.append("0\r\n\r\n");
  } else if (state_ == State::kLength && body_allowed() && sent_ < declared_) {
    // The handler sent less than it announced; the peer would wait forever.
    close_after_ = true;
  }
  if (out_.empty()) co_return true;
  const bool ok = co_await push({});
  co_return ok;
}

}  // namespace http
