#include "http/response_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http/plain_error.h"

namespace http {
namespace {

// Records every byte the writer sends.
class RecordingSink : public ResponseSink {
 public:
  std::string out;
  int writes = 0;
  int joined = 0;  // writes whose bytes were handed over together with a file
  bool close_on_settle = false;
  Task<bool> write2(std::string_view a, std::string_view b) override {
    ++writes;
    out.append(a);
    out.append(b);
    co_return true;
  }
  Task<bool> write_then_file(std::string_view head, int, std::uint64_t offset,
                             std::uint64_t length) override {
    if (!head.empty()) {
      ++writes;
      ++joined;
    }
    out.append(head);
    out += "<file " + std::to_string(offset) + "+" + std::to_string(length) + ">";
    co_return true;
  }
  Task<bool> settle_unread_body() override { co_return close_on_settle; }
};

// What went out for one response, the Date line dropped (it changes every second).
struct Wire {
  std::string out;
  bool close = false;  // must_close() after finish
  int writes = 0;
  int joined = 0;
};

// Runs `body` against a writer and then finishes it, as the connection does.
Wire run(ResponseContext ctx, const std::function<Task<void>(ResponseWriter&)>& body,
         bool settle_closes = false) {
  RecordingSink sink;
  sink.close_on_settle = settle_closes;
  ResponseWriter w(sink, ctx);
  http::run_to_completion([&]() -> Task<void> {
    co_await body(w);
    co_await w.finish();
  }());
  Wire wire{sink.out, w.must_close(), sink.writes, sink.joined};
  const auto d = wire.out.find("Date: ");
  if (d != std::string::npos) wire.out.erase(d, wire.out.find("\r\n", d) + 2 - d);
  return wire;
}

// Reads a chunked body strictly: size lines, data, CRLF after each chunk,
// the last chunk and the empty line, and nothing after. nullopt when the
// framing is broken.
std::optional<std::string> dechunk(std::string_view rest) {
  std::string body;
  while (true) {
    const auto eol = rest.find("\r\n");
    if (eol == 0 || eol == std::string_view::npos) return std::nullopt;
    std::size_t n = 0;
    for (char c : rest.substr(0, eol)) {
      const auto digit = std::string_view("0123456789abcdef").find(c);
      if (digit == std::string_view::npos) return std::nullopt;
      n = n * 16 + digit;
    }
    rest.remove_prefix(eol + 2);
    if (n == 0) break;
    if (rest.size() < n + 2 || rest.substr(n, 2) != "\r\n") return std::nullopt;
    body.append(rest.substr(0, n));
    rest.remove_prefix(n + 2);
  }
  if (rest != "\r\n") return std::nullopt;
  return body;
}

// What a handler does, in order; the connection then finishes the answer.
struct Set {
  std::string name, value;
};
struct Status {
  int code;
};
struct Write {
  std::string data;
};
struct File {
  std::uint64_t offset, length;
};
struct Held {  // bytes sent from where they are (send_held)
  std::string data;
};
using Action = std::variant<Set, Status, Write, File, Held>;

Task<void> act(ResponseWriter& w, const std::vector<Action>& actions) {
  for (const auto& a : actions) {
    if (const auto* set = std::get_if<Set>(&a)) w.headers().set(set->name, set->value);
    if (const auto* status = std::get_if<Status>(&a)) w.write_header(status->code);
    if (const auto* write = std::get_if<Write>(&a)) co_await w.write(write->data);
    if (const auto* file = std::get_if<File>(&a))
      co_await w.send_file(3, file->offset, file->length);
    if (const auto* held = std::get_if<Held>(&a)) co_await w.send_held(held->data);
  }
}

ResponseContext request(bool http11, bool keep_alive, bool head = false) {
  ResponseContext ctx;
  ctx.http11 = http11;
  ctx.keep_alive_requested = keep_alive;
  ctx.head = head;
  return ctx;
}
const ResponseContext kGet11 = request(true, true);
const ResponseContext kHead11 = request(true, true, true);
const ResponseContext kGet11Close = request(true, false);
const ResponseContext kGet10KeepAlive = request(false, true);
const ResponseContext kGet10 = request(false, false);

const std::string k2048(ResponseWriter::kBufferSize, 'x');
const std::string k3000(3000, 'z');

struct WriterCase {
  const char* name;
  ResponseContext ctx;
  std::vector<Action> actions;
  std::string head;  // status line and headers, through the empty line
  std::string body;  // as the client reads it: de-chunked when the head says chunked
  bool close;
  bool settle_closes = false;  // the request left a body too large to skip
  int writes = 0;              // system writes, when the row cares (0: not checked)
};

const WriterCase kWriterCases[] = {
    // Header and body of a small answer leave in one write.
    {"small_body_gets_a_length",
     kGet11,
     {Set{"Content-Type", "text/plain"}, Write{"hello "}, Write{"world"}},
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n",
     "hello world",
     false,
     false,
     1},
    {"exactly_the_buffer_still_gets_a_length",
     kGet11,
     {Write{k2048}},
     "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n",
     k2048,
     false},
    {"long_body_is_chunked_on_http11",
     kGet11,
     {Write{k3000.substr(0, 1000)}, Write{k3000.substr(1000)}},
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
     k3000,
     false},
    // Header, chunks and the last chunk gather into one write.
    {"rendered_page_leaves_in_one_write",
     kGet11,
     {Write{std::string(1500, 'a')}, Write{std::string(6000, 'b')}},
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
     std::string(1500, 'a') + std::string(6000, 'b'),
     false,
     false,
     1},
    {"long_body_is_close_delimited_on_http10",
     kGet10KeepAlive,
     {Write{k3000}},
     "HTTP/1.1 200 OK\r\n\r\n",
     k3000,
     true},
    {"http10_keep_alive_is_confirmed",
     kGet10KeepAlive,
     {Write{"x"}},
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\n",
     "x",
     false},
    {"http10_without_keep_alive_closes",
     kGet10,
     {Write{"x"}},
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n",
     "x",
     true},
    {"http11_asking_to_close_is_told_so",
     kGet11Close,
     {Write{"x"}},
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n",
     "x",
     true},
    {"head_drops_the_body_but_keeps_the_length",
     kHead11,
     {Write{"12345"}},
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
     "",
     false},
    // GET's length is not known: the handler may write a body for GET.
    {"head_without_a_body_names_no_length", kHead11, {}, "HTTP/1.1 200 OK\r\n\r\n", "", false},
    {"head_of_a_long_body_has_no_framing",
     kHead11,
     {Write{std::string(5000, 'a')}},
     "HTTP/1.1 200 OK\r\n\r\n",
     "",
     false},
    {"no_body_status_drops_the_body",
     kGet11,
     {Status{304}, Write{"ignored"}},
     "HTTP/1.1 304 Not Modified\r\n\r\n",
     "",
     false},
    {"empty_body_gets_length_zero",
     kGet11,
     {Status{404}},
     "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
     "",
     false},
    {"declared_length_and_file",
     kGet11,
     {Set{"Content-Length", "13"}, Write{"abc"}, File{100, 10}},
     "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n",
     "abc<file 100+10>",
     false},
    // Bytes past a declared length are not sent; the peer reads the length.
    {"body_past_declared_length_is_cut_and_closes",
     kGet11,
     {Set{"Content-Length", "10"}, Write{"abc"}, Write{std::string(3000, 'x')}},
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
     "abc" + std::string(7, 'x'),
     true},
    // The peer would wait for the missing bytes: the connection ends the answer.
    {"body_short_of_declared_length_closes",
     kGet11,
     {Set{"Content-Length", "10"}, Write{"abc"}},
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
     "abc",
     true},
    {"handler_connection_close_is_honoured",
     kGet11,
     {Set{"Connection", "close"}},
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
     "",
     true},
    {"unread_body_forces_close",
     kGet11,
     {},
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
     "",
     true,
     true},
    {"headers_after_the_status_line_have_no_effect",
     kGet11,
     {Write{k3000}, Set{"X-Late", "1"}},
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
     k3000,
     false},
    // Held bytes leave in the header's write, as a file does, and a declared
    // length holds for them too.
    {"held_bytes_right_after_the_header",
     kGet11,
     {Set{"Content-Length", "3000"}, Status{206}, Held{k3000}},
     "HTTP/1.1 206 Partial Content\r\nContent-Length: 3000\r\n\r\n",
     k3000,
     false,
     false,
     1},
    {"held_bytes_past_declared_length_are_cut",
     kGet11,
     {Set{"Content-Length", "10"}, Held{"abc"}, Held{std::string(20, 'x')}},
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
     "abc" + std::string(7, 'x'),
     true},
    {"held_bytes_of_a_head_answer_are_dropped",
     kHead11,
     {Set{"Content-Length", "3000"}, Held{k3000}},
     "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n",
     "",
     false},
    // The header's write is announced as followed by the file, and joins it.
    {"file_right_after_the_header",
     kGet11,
     {Set{"Content-Length", "10"}, File{0, 10}},
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
     "<file 0+10>",
     false,
     false,
     1},
};

TEST(ResponseWriter, Table) {
  for (const auto& c : kWriterCases) {
    SCOPED_TRACE(c.name);
    const Wire wire =
        run(c.ctx, [&](ResponseWriter& w) { return act(w, c.actions); }, c.settle_closes);
    ASSERT_EQ(wire.out.substr(0, c.head.size()), c.head) << wire.out.substr(0, 200);
    const std::string_view rest = std::string_view(wire.out).substr(c.head.size());
    if (c.head.find("Transfer-Encoding: chunked\r\n") != std::string::npos) {
      EXPECT_EQ(dechunk(rest), c.body);
    } else {
      EXPECT_EQ(rest, c.body);
    }
    EXPECT_EQ(wire.close, c.close);
    if (c.writes != 0) {
      EXPECT_EQ(wire.writes, c.writes);
    }
    // Gathered bytes are handed over with a file only where a file follows
    // at once; elsewhere they leave by themselves.
    const bool file_follows = !c.actions.empty() && std::holds_alternative<File>(c.actions.back());
    EXPECT_EQ(wire.joined, file_follows ? 1 : 0);
  }
}

// A handler whose body fails midway: while the status line is unsent the
// buffered bytes are dropped for the plain 500; after it the answer is cut off
// (no last chunk, a short length) and the connection closes.
TEST(ResponseWriter, FailureMidwayTable) {
  const std::string plain_500 =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: 22\r\n\r\n";
  const std::string a3000(3000, 'a');
  ResponseContext http10;
  http10.http11 = false;
  ResponseContext head;
  head.head = true;
  struct Case {
    const char* name;
    ResponseContext ctx;
    std::size_t prefix;    // body bytes written before the failure
    std::size_t declared;  // a Content-Length the handler set, or 0
    std::string want;
    bool close;
  };
  const Case cases[] = {
      {"before_any_output", {}, 0, 0, plain_500 + "Internal Server Error\n", false},
      {"within_the_buffer",
       {},
       ResponseWriter::kBufferSize,
       0,
       plain_500 + "Internal Server Error\n",
       false},
      {"declared_length_is_dropped", {}, 100, 5000, plain_500 + "Internal Server Error\n", false},
      {"head_past_the_buffer", head, 5000, 0, plain_500, false},
      {"after_a_chunked_prefix",
       {},
       3000,
       0,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" +
           a3000 + "\r\n",
       true},
      {"after_a_close_delimited_prefix", http10, 3000, 0,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + a3000, true},
      {"short_of_a_declared_length",
       {},
       3000,
       5000,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\n" + a3000,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Wire wire = run(c.ctx, [&](ResponseWriter& w) -> Task<void> {
      w.headers().set("Content-Type", "text/html");
      if (c.declared != 0) w.headers().set("Content-Length", std::to_string(c.declared));
      if (c.prefix != 0) co_await w.write(std::string(c.prefix, 'a'));
      if (w.discard_unsent()) {
        co_await write_plain_error(w, 500, "Internal Server Error");
        co_return;
      }
      w.abort();
      const bool more = co_await w.write("late");
      EXPECT_FALSE(more);
      EXPECT_FALSE(w.discard_unsent());
    });
    EXPECT_EQ(wire.out, c.want);
    EXPECT_EQ(wire.close, c.close);
  }
}

}  // namespace
}  // namespace http
