// The answers about the server rather than a path: 417 for an Expect that
// cannot be met, "OPTIONS *", and how much of a body "OPTIONS *" drops
// before it gives up on keeping the connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "router/recording_sink.h"
#include "router/route_table.h"

namespace router {
namespace {

// A body of `left` bytes that arrive in reads of at most 1000.
class CountedBody : public http::BodyReader {
 public:
  explicit CountedBody(std::uint64_t left) : left_(left) {}
  http::Task<base::Result<std::size_t>> read_some(std::span<char> out) override {
    // Takes the least of what is left, the room in `out` and 1000. The bytes themselves are not
    // written, as only their number matters. A body of 4000, given room enough, comes as four
    // reads of 1000 and then a 0, which marks its end.
    std::size_t n = std::min<std::uint64_t>({left_, out.size(), 1000});
    left_ -= n;
    co_return n;
  }
  // No length is declared, so the size of the body shows only by reading it.
  std::optional<std::uint64_t> declared_length() const override { return std::nullopt; }

 private:
  std::uint64_t left_;
};

TEST(ServerAnswers, DecidedBeforeAnyPath) {
  struct Case {
    const char* name;
    std::string_view method, target;
    bool expectation_failed;
    Decision::Kind want;
  };
  using K = Decision::Kind;
  // A failed expectation wins over both the path and the asterisk. The method is compared with its
  // case: "options" with "*" is a bad request.
  const Case cases[] = {
      {"options_asterisk", "OPTIONS", "*", false, K::kServerOptions},
      {"get_asterisk", "GET", "*", false, K::kBadRequest},
      {"lower_case_options_asterisk", "options", "*", false, K::kBadRequest},
      {"expect_on_a_path", "GET", "/a", true, K::kExpectationFailed},
      {"expect_on_asterisk", "OPTIONS", "*", true, K::kExpectationFailed},
      {"options_on_a_path", "OPTIONS", "/a", false, K::kHandler},
  };
  RouteTable table;
  table.handle("/", [](http::Request&, http::ResponseWriter&) -> http::Task<void> { co_return; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = c.method;
    req.target = c.target;
    if (c.target != "*") req.path = req.raw_path = c.target;
    req.expectation_failed = c.expectation_failed;
    EXPECT_EQ(table.decide(req).kind, c.want);
  }
}

TEST(ServerAnswers, OptionsAsteriskDropsAShortBodyAndClosesAfterALongOne) {
  struct Case {
    const char* name;
    std::uint64_t body;
    bool want_close;
  };
  // The short and the long body lie on either side of the limit for dropping one; the exact limit
  // is not pinned here.
  const Case cases[] = {{"none", 0, false}, {"short", 4000, false}, {"long", 100000, true}};
  // No route is registered, as the table answers "*" itself.
  RouteTable table;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = "OPTIONS";
    req.target = "*";
    CountedBody body(c.body);
    req.body = &body;
    RecordingSink sink;
    http::ResponseWriter w(sink, {});
    // The lambda's captures live in a temporary that lasts to the end of this statement, so the
    // coroutine must run to its end inside it.
    http::run_to_completion([&]() -> http::Task<void> {
      co_await table.dispatch(req, w);
      co_await w.finish();
    }());
    EXPECT_TRUE(sink.bytes.starts_with("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n")) << sink.bytes;
    EXPECT_EQ(w.must_close(), c.want_close);
  }
}

}  // namespace
}  // namespace router
