// The status line and header block the writer composes from the fields a
// handler set: fields go out in the order set, as set, except the ones the
// writer decides itself (framing, Connection, a Date of its own).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "http/string_sink.h"

namespace http {
namespace {

struct HeadCase {
  const char* name;
  std::function<void(ResponseHeaders&)> set;
  int status;
  std::string body;
  std::string want;  // "Date: *" stands for the writer's own Date line
};

// The writer's Date line, "Date: " and 29 bytes, shown as "Date: *".
std::string mask_own_date(std::string s) {
  const auto d = s.find("Date: ");
  if (d != std::string::npos && s.compare(d + 6 + 29, 2, "\r\n") == 0) s.replace(d + 6, 29, "*");
  return s;
}

const HeadCase kHeadCases[] = {
    {"fields_in_order_around_the_ones_the_writer_decides",
     [](ResponseHeaders& h) {
       h.set("X-A", "1");
       h.set("Transfer-Encoding", "gzip");
       h.set("Content-Length", " 3");
       h.set("Connection", "close");
       h.add("X-B", "2");
     },
     200, "abc",
     "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length:  3\r\nX-B: 2\r\nDate: *\r\n"
     "Connection: close\r\n\r\nabc"},
    {"a_date_set_by_the_handler_is_the_only_one",
     [](ResponseHeaders& h) {
       h.set("date", "Sun, 06 Nov 1994 08:49:37 GMT");
       h.set("X-A", "1");
     },
     200, "",
     "HTTP/1.1 200 OK\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\nX-A: 1\r\nContent-Length: "
     "0\r\n\r\n"},
    {"length_dropped_on_204", [](ResponseHeaders& h) { h.set("Content-Length", "5"); }, 204, "",
     "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n"},
    {"length_kept_on_304", [](ResponseHeaders& h) { h.set("Content-Length", "5"); }, 304, "",
     "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\nDate: *\r\n\r\n"},
    {"unreadable_length_replaced_by_the_real_one",
     [](ResponseHeaders& h) { h.set("Content-Length", "0x5"); }, 200, "xy",
     "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\n\r\nxy"},
    {"status_without_a_phrase", [](ResponseHeaders&) {}, 299, "",
     "HTTP/1.1 299 status code 299\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
    {"values_replaced_in_place_grow_and_shrink",
     [](ResponseHeaders& h) {
       h.set("A", "a long first value");
       h.set("B", "b");
       h.add("a", "dropped by the next set");
       h.set("C", "c");
       h.set("A", "s");
       h.set("B", "a longer b");
       h.set("connection", "keep-alive");
       h.del("CONNECTION");
     },
     200, "",
     "HTTP/1.1 200 OK\r\nA: s\r\nB: a longer b\r\nC: c\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
    // The value read from the fields themselves survives their growing.
    {"a_value_taken_from_another_field",
     [](ResponseHeaders& h) {
       h.set("A", std::string(300, 'a'));
       h.set("B", *h.get("A"));
       h.set("A", *h.get("B"));
     },
     200, "",
     "HTTP/1.1 200 OK\r\nA: " + std::string(300, 'a') + "\r\nB: " + std::string(300, 'a') +
         "\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
};

TEST(ResponseHead, Composition) {
  for (const auto& c : kHeadCases) {
    SCOPED_TRACE(c.name);
    testing::StringSink sink;
    ResponseWriter w(sink, {});
    testing::run_to_end([&]() -> Task<void> {
      c.set(w.headers());
      w.write_header(c.status);
      if (!c.body.empty()) co_await w.write(c.body);
      co_await w.finish();
    });
    EXPECT_EQ(mask_own_date(sink.out), c.want);
  }
}

}  // namespace
}  // namespace http
