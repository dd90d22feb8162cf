#include "net/connection.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/socket.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "http/http1_parser.h"
#include "logging/log.h"
#include "net/input.h"
#include "net/linger.h"
#include "net/request_body.h"

namespace net {
namespace {

using http::HeadError;
using http::HeadScan;
using http::ParseResult;
using http::ParserLimits;
using http::Task;

constexpr std::size_t kMaxStackTrace = 65536;
constexpr ParserLimits kParserLimits;
// A head may fill the buffer up to its limit; one byte more tells it is too large.
constexpr std::size_t kMaxHeadRead = kParserLimits.max_head_bytes + 1;

std::string make_stack_trace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  if (symbols == nullptr) return out;
  for (int i = 0; i < n && out.size() < kMaxStackTrace; ++i) {
    out.append(symbols[i]);
    out.push_back('\n');
  }
  std::free(symbols);  // NOLINT: allocated by backtrace_symbols
  if (out.size() > kMaxStackTrace) out.resize(kMaxStackTrace);
  return out;
}

// The type of the exception being handled, as the source names it.
std::string current_fault_type() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type->name();
  std::free(name);  // NOLINT: allocated by __cxa_demangle
  return out;
}

// What follows the fault's text in a panic's line: the exception's type, then
// the stack of the code that caught it (the thrower's frames are gone by then).
std::string make_fault_details() {
  return "fault type: " + current_fault_type() + "\nstack where it was caught:\n" +
         make_stack_trace();
}

// The connection's state is its socket, its input and output, and the
// exchange of the request in progress (none while idle). It is the sink of
// the response writer and the body reader of the request, and passes both
// on: output to `out_`, body reads to the exchange's RequestBody.
class Connection final : public http::ResponseSink,
                         public http::BodyReader,
                         public http::HeldAnswers {
 public:
  Connection(Loop& loop, int fd, std::string peer, const http::Handler& handler, LoopPools& pools)
      : socket_(loop, fd),
        peer_(std::move(peer)),
        handler_(handler),
        out_(socket_, pools),
        in_(out_) {
    socket_.set_owner(this);
  }
  ~Connection() override { release_exchange(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the connection ends (false) or waits idle for the
  // next request with nothing buffered (true): the caller then parks it.
  Task<bool> run();
  Socket& socket() { return socket_; }
  Output& output() { return out_; }

  // ResponseSink
  Task<bool> write2(std::string_view a, std::string_view b) override { return out_.write2(a, b); }
  Task<bool> write_then_file(std::string_view head, int fd, std::uint64_t offset,
                             std::uint64_t length) override {
    return out_.write_then_file(head, fd, offset, length);
  }
  Task<bool> settle_unread_body() override { return ex_->body.settle_unread(); }
  bool body_settled() const override { return ex_->body.done(); }

  // BodyReader
  Task<base::Result<std::size_t>> read_some(std::span<char> out) override {
    return ex_->body.read(out.data(), out.size());
  }
  std::optional<std::uint64_t> declared_length() const override {
    return ex_->body.declared_length();
  }
  Task<bool> drop(std::uint64_t limit) override {
    co_await ex_->body.discard(limit);
    co_return ex_->body.done();
  }

  // HeldAnswers: a handler is about to wait for something other than this
  // connection (a sign-up for its log line); the answers to the requests
  // pipelined ahead of it leave now.
  Task<void> send_held() override { co_await out_.send_held(); }

 private:
  // Reads until a whole head is buffered (kDone), the head is refused
  // (kError), or the connection goes idle or ends (kNeedMore, `idle` telling which).
  Task<ParseResult> read_head(bool& idle);
  // read_head as far as it goes without a wait: false when it must wait
  // (wait_for_head goes on from there), else true with `pr` set.
  bool head_step(HeadScan& scan, ParseResult& pr, bool& idle);
  Task<ParseResult> wait_for_head(HeadScan scan, bool& idle);
  // After a read: true when bytes came, else false with `pr` (and `idle`) set.
  static bool went_on(ReadStatus st, ParseResult& pr, bool& idle);
  // Readies the exchange, the body and the writer for the parsed head.
  http::ResponseWriter& begin_request(const ParseResult& pr);
  // Writes the fixed answer for a refused head, then ends the connection.
  Task<void> refuse(HeadError e);
  // Ends a connection after its answer, lingering when bytes of the peer may
  // be left unread (net/linger.h).
  Task<void> close_after_answer(LingerLimits limits);
  // The loop's pools, which out_ was made with: the connection keeps no
  // reference of its own (an idle connection's size counts).
  LoopPools& pools() const { return static_cast<LoopPools&>(out_.pools()); }
  void acquire_exchange() {
    if (!ex_)
      ex_ = pools().exchanges.take(
          [this] { return std::make_unique<Exchange>(*this, pools().blocks); });
  }
  void release_exchange() {
    if (!ex_) return;
    ex_->trim_memory();
    pools().exchanges.give(std::move(ex_));
  }

  Socket socket_;
  std::string peer_;
  const http::Handler& handler_;
  Output out_;
  Input in_;
  std::unique_ptr<Exchange> ex_;  // held while a request is in progress
};

Task<void> Connection::refuse(HeadError e) {
  const bool written = co_await out_.write2(http::refusal_bytes(e), {});
  if (!written) co_return;
  // The refused head is still buffered, and its body may follow.
  co_await close_after_answer(e == HeadError::kTooLarge ? kTooLargeHeadClose : kLingeringClose);
}

Task<void> Connection::close_after_answer(LingerLimits limits) {
  const bool flushed = co_await out_.flush();
  if (!flushed) co_return;
  const bool body_left = ex_ && (!ex_->body.done() || ex_->body.failed());
  if (!body_left && !in_.may_have_unread_bytes()) co_return;
  out_.uncork();
  socket_.shutdown_write();
  // Nothing of the request is needed any more.
  in_.buffer().clear();
  in_.buffer().trim();
  release_exchange();
  co_await drain_until_peer_closes(socket_, limits, pools().batches);
}

bool Connection::went_on(ReadStatus st, ParseResult& pr, bool& idle) {
  if (st == ReadStatus::kOk) return true;
  if (st == ReadStatus::kIdle) idle = true;
  pr = st == ReadStatus::kFull
           ? ParseResult{ParseResult::Status::kError, 0, HeadError::kTooLarge, {}}
           : ParseResult{};  // idle, or the peer has gone
  return false;
}

bool Connection::head_step(HeadScan& scan, ParseResult& pr, bool& idle) {
  ReadBuffer& buf = in_.buffer();
  while (true) {
    if (!buf.empty()) {
      acquire_exchange();
      pr = http::parse_request_head(buf.view(), ex_->req, scan, kParserLimits);
      if (pr.status != ParseResult::Status::kNeedMore) return true;
    } else {
      release_exchange();  // idle between requests
    }
    const ReadStatus st = in_.read_now(kMaxHeadRead, scan.scanned == 0);
    if (st == ReadStatus::kWait) return false;
    if (!went_on(st, pr, idle)) return true;
  }
}

Task<ParseResult> Connection::wait_for_head(HeadScan scan, bool& idle) {
  ParseResult pr;
  while (true) {
    const ReadStatus st = co_await in_.read_more(kMaxHeadRead, scan.scanned == 0);
    if (!went_on(st, pr, idle)) co_return pr;
    if (head_step(scan, pr, idle)) co_return pr;
  }
}

Task<ParseResult> Connection::read_head(bool& idle) {
  idle = false;
  HeadScan scan;
  ParseResult pr;
  if (head_step(scan, pr, idle)) return Task<ParseResult>::ready(pr);
  return wait_for_head(scan, idle);
}

http::ResponseWriter& Connection::begin_request(const ParseResult& pr) {
  // The request's views point into the head's bytes, which stay where they
  // are for the request's life; the read buffer goes on with the rest.
  ReadBuffer& buf = in_.buffer();
  http::Request& req = ex_->req;
  const char* parsed_at = buf.view().data();
  if (buf.split_head(pr.consumed, ex_->head_bytes))
    req.move_head(parsed_at, ex_->head_bytes.view());
  ex_->framing = pr.framing;
  RequestBody& body = ex_->body;
  body.start(ex_->framing, in_, out_);
  req.body = this;
  req.peer = peer_;
  req.expectation_failed = ex_->framing.expect_failed;

  http::ResponseContext ctx;
  ctx.head = req.method == "HEAD";
  ctx.http11 = req.is_http11_or_later();
  ctx.keep_alive_requested = ex_->framing.keep_alive;
  // Bytes of a next request are already buffered: the client pipelines.
  // Whether they make a whole head does not matter: the output is uncorked
  // before any wait, so a batch that stops short holds nothing back.
  out_.set_pipelined(body.done() && !buf.empty());
  http::ResponseWriter& w = ex_->writer;
  w.reset(*this, ctx);
  if (ex_->framing.close) w.set_close_after();
  return w;
}

Task<bool> Connection::run() {
  while (true) {
    bool idle = false;
    const ParseResult pr = co_await read_head(idle);
    if (pr.status == ParseResult::Status::kNeedMore) co_return idle;
    if (pr.status == ParseResult::Status::kError) {
      co_await refuse(pr.error);
      co_return false;
    }
    http::ResponseWriter& w = begin_request(pr);
    bool ok = false;
    try {
      co_await handler_(ex_->req, w);
      ok = true;
    } catch (const std::exception& ex) {
      logging::log("http: panic serving " + peer_ + ": " + ex.what() + "\n" + make_fault_details());
    } catch (...) {
      logging::log("http: panic serving " + peer_ + ": unknown fault\n" + make_fault_details());
    }
    if (ok) ok = co_await w.finish();
    out_.set_pipelined(false);
    RequestBody& body = ex_->body;
    if (!ok || w.must_close() || w.failed() || body.failed()) {
      co_await close_after_answer(kLingeringClose);
      co_return false;
    }
    if (!body.done()) {
      const bool drained = co_await body.discard(kMaxUnreadBody);
      if (!drained) {
        co_await close_after_answer(kLingeringClose);
        co_return false;
      }
    }
    // A client that keeps requests buffered would be served for ever: after
    // its turn's share it lets the loop's other connections go first.
    if (socket_.spend(0, 1)) {
      const bool sent = co_await out_.give_way();
      if (!sent) co_return false;
    }
  }
}

void start(std::unique_ptr<Connection> c);

void wake(void* parked) {
  start(std::unique_ptr<Connection>(static_cast<Connection*>(parked)));
}

// An idle connection is parked: its coroutines end and only the connection
// object waits, reached from its socket when bytes come. Thousands of idle
// connections then cost little more than their sockets.
void park(std::unique_ptr<Connection> c) {
  c->output().uncork();
  Socket& socket = c->socket();
  socket.park(&wake, c.release());
}

http::Detached drive(std::unique_ptr<Connection> c) {
  bool idle = false;
  try {
    idle = co_await c->run();
  } catch (const std::exception& ex) {
    logging::log(std::string("http: panic serving connection: ") + ex.what());
  } catch (...) {
    // Whatever escapes is this connection's alone: the connection closes,
    // and the loop goes on with the others.
    logging::log("http: panic serving connection: unknown fault");
  }
  if (idle) park(std::move(c));
}

void start(std::unique_ptr<Connection> c) {
  const http::ResumingFor resuming(c.get());
  drive(std::move(c));
}

}  // namespace

void serve_connection(Loop& loop, int fd, std::string peer, const http::Handler& handler) {
  LoopPools& pools = loop.memory().part<LoopPools>();
  start(std::make_unique<Connection>(loop, fd, std::move(peer), handler, pools));
}

}  // namespace net
