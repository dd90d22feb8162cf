// Tests of the request-level form decoder: which sources count and in what
// order, and when the body is read and how far.
// The body comes from a fake reader that serves its bytes in small pieces.
#include "forms/form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace forms {
namespace {

// Runs form_value on requests whose body lives in memory, and checks both the value found and how
// many body bytes were consumed to find it. A RequestSpec describes one request; Exchange takes it
// over, builds a FakeBody from its body text and points an http::Request at both, and value()
// drives the decoder to its end. FakeBody counts the bytes it hands out, so a test can tell a body
// that was ignored from one that was read without effect, and see where reading stopped. That
// count only moves forward, so every lookup here gets an Exchange of its own.
class FakeBody : public http::BodyReader {
 public:
  FakeBody(std::string data, std::size_t piece, bool declare_length,
           std::optional<std::size_t> fail_at)
      : data_(std::move(data)), piece_(piece), declare_(declare_length), fail_at_(fail_at) {}

  // Serves the least of the piece size, the room in `out` and what is left, so an exhausted body
  // yields 0. With fail_at_ set, the bytes before that offset arrive normally and the next read
  // fails: for 9 and pieces of 5, reads give 5, then 4, then the error.
  http::Task<base::Result<std::size_t>> read_some(std::span<char> out) override {
    std::size_t end = data_.size();
    if (fail_at_) {
      // Tested before the size is computed; otherwise a read at the failure offset would return 0
      // and look like a normal end of body.
      if (served_ >= *fail_at_) co_return base::make_error("test.read_failed");
      end = *fail_at_;
    }
    const std::size_t n = std::min({piece_, out.size(), end - served_});
    std::memcpy(out.data(), data_.data() + served_, n);
    served_ += n;
    co_return n;
  }

  // With nullopt the decoder can learn the body's size only by reading it, which the limit test
  // relies on.
  std::optional<std::uint64_t> declared_length() const override {
    if (!declare_) return std::nullopt;
    return data_.size();
  }

  std::size_t served() const { return served_; }
  std::size_t size() const { return data_.size(); }

 private:
  std::string data_;
  std::size_t piece_;
  bool declare_;
  std::optional<std::size_t> fail_at_;
  std::size_t served_ = 0;
};

struct RequestSpec {
  RequestSpec(std::string m, std::optional<std::string> ct, std::string q, std::string b)
      : method(std::move(m)),
        content_type(std::move(ct)),
        query(std::move(q)),
        body(std::move(b)) {}

  std::string method;
  std::optional<std::string> content_type;
  std::string query;
  std::string body;
  std::size_t piece = 5;  // most bytes served per read
  bool declare_length = true;
  // Offset at which reads begin to fail. It must not exceed the body's size, because read_some
  // copies up to it.
  std::optional<std::size_t> fail_at;
};

// A request over a fake body; owns every byte the request's views point into.
class Exchange {
 public:
  // body_ is built from setup_, so setup_ must stay declared before it.
  explicit Exchange(RequestSpec s)
      : setup_(std::move(s)),
        body_(setup_.body, setup_.piece, setup_.declare_length, setup_.fail_at) {
    req.method = setup_.method;
    req.query = setup_.query;
    if (setup_.content_type) {
      req.headers.add("Content-Type", *setup_.content_type);
    }
    req.body = &body_;
  }
  // A copy's req would still point into the source object's setup_ and body_.
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  std::string value(std::string_view name) { return run(form_value(req, name)); }

  template <class T>
  static T run(http::Task<T> task) {
    return http::run_to_completion(std::move(task));
  }

  const FakeBody& body() const { return body_; }

  http::Request req;

 private:
  RequestSpec setup_;
  FakeBody body_;
};

constexpr const char* kUrlencoded = "application/x-www-form-urlencoded";
constexpr const char* kMultipart = "multipart/form-data; boundary=b";

// The delimiter has to match the boundary in kMultipart. Names and values go in unescaped, so they
// must not contain quotes or delimiter lines.
std::string multipart(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--b\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
    body += std::string(value) + "\r\n";
  }
  return body + "--b--\r\n";
}

struct SourceCase {
  const char* name;
  RequestSpec setup;
  std::string want;  // the value of "email"
  // Whether at least one byte was served, not whether the whole body was.
  bool reads_body;
};

// Together the rows fix the precedence: a urlencoded body of POST, PUT or PATCH, then the query,
// then multipart. Names match by exact case, and an empty value still counts as found. A multipart
// body is read even when the query already supplies the name.
const SourceCase kSourceCases[] = {
    {"urlencoded_body", {"POST", kUrlencoded, "", "email=a%40b.c+d"}, "a@b.c d", true},
    {"body_wins_over_query", {"POST", kUrlencoded, "email=q", "email=b"}, "b", true},
    {"query_when_the_body_lacks_it", {"POST", kUrlencoded, "email=q", "x=1&Email=b"}, "q", true},
    {"empty_body_value_wins", {"POST", kUrlencoded, "email=q", "email=&email=b"}, "", true},
    {"query_wins_over_multipart",
     {"POST", kMultipart, "email=q", multipart({{"email", "m"}})},
     "q",
     true},
    {"multipart_alone", {"POST", kMultipart, "", multipart({{"email", "m"}})}, "m", true},
    {"first_in_multipart",
     {"POST", kMultipart, "", multipart({{"x", "1"}, {"email", "m1"}, {"email", "m2"}})},
     "m1",
     true},
    {"multipart_whatever_the_method",
     {"GET", kMultipart, "", multipart({{"email", "m"}})},
     "m",
     true},
    {"first_in_body", {"POST", kUrlencoded, "", "email=1&email=2"}, "1", true},
    {"capitalised_name", {"POST", kUrlencoded, "", "Email=x"}, "", true},
    {"put", {"PUT", kUrlencoded, "", "email=b"}, "b", true},
    {"patch", {"PATCH", kUrlencoded, "", "email=b"}, "b", true},
    {"media_type_case_and_charset",
     {"POST", "Application/X-WWW-Form-URLEncoded ; charset=UTF-8", "", "email=b"},
     "b",
     true},
    {"get_ignores_urlencoded_body", {"GET", kUrlencoded, "email=q", "email=b"}, "q", false},
    {"lowercase_post_ignores_body", {"post", kUrlencoded, "", "email=b"}, "", false},
    {"json_body", {"POST", "application/json", "email=q", R"({"email":"j"})"}, "q", false},
    {"no_content_type", {"POST", std::nullopt, "", "email=b"}, "", false},
    {"multipart_without_boundary",
     {"POST", "multipart/form-data", "email=q", multipart({{"email", "m"}})},
     "q",
     false},
    {"malformed_multipart",
     {"POST", kMultipart, "", "--b\r\nContent-Disposition: form-data; name=email\r\n\r\nm"},
     "",
     true},
    {"unusable_query_piece", {"GET", std::nullopt, "email=%zz&x=1", ""}, "", false},
};

TEST(FormValue, Sources) {
  for (const auto& c : kSourceCases) {
    SCOPED_TRACE(c.name);
    Exchange ex(c.setup);
    EXPECT_EQ(ex.value("email"), c.want);
    EXPECT_EQ(ex.body().served() > 0, c.reads_body);
  }
}

// The limit is inclusive. The query holds "q" and the body "a", so the result shows which source
// was used: an oversized body gives nothing, even though its email field comes first.
TEST(FormValue, UrlencodedBodyLimit) {
  constexpr std::size_t kLimit = 10485760;
  // The prefix is 10 bytes long, so a smaller size would cut into it.
  auto body = [](std::size_t size) {
    std::string b = "email=a&x=";
    b.resize(size, 'p');
    return b;
  };
  struct Case {
    const char* name;
    std::size_t size;
    bool declared;
    std::string want;
    std::size_t served;  // bytes of body read
  };
  const Case cases[] = {
      {"at_limit", kLimit, true, "a", kLimit},
      {"at_limit_without_length", kLimit, false, "a", kLimit},
      // A declared length over the limit is refused before any read.
      {"one_byte_over", kLimit + 1, true, "q", 0},
      // Without a declared length one byte past the limit tells; the rest stays unread.
      {"over_without_length", kLimit + 100000, false, "q", kLimit + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestSpec s{"POST", kUrlencoded, "email=q", body(c.size)};
    // Pieces this large reach the limit in as few as 160 reads, where the default of 5 would need
    // over two million.
    s.piece = 65536;
    s.declare_length = c.declared;
    Exchange ex(std::move(s));
    EXPECT_EQ(ex.value("email"), c.want);
    EXPECT_EQ(ex.body().served(), c.served);
  }
}

TEST(FormValue, ReadErrorDropsWhatTheBodyWouldHaveGiven) {
  RequestSpec urlencoded{"POST", kUrlencoded, "email=q", "email=b&x=1"};
  // The first 9 bytes are "email=b&x", so the email pair has fully arrived before the error, yet
  // the query's value is returned.
  urlencoded.fail_at = 9;
  EXPECT_EQ(Exchange(std::move(urlencoded)).value("email"), "q");

  // Cut in its closing delimiter, after the field was complete.
  const std::string body = multipart({{"x", "1"}, {"email", "m"}});
  RequestSpec multi{"POST", kMultipart, "", body};
  // Leaves the final delimiter as "--b-", without its last dash and line break.
  multi.fail_at = body.size() - 3;
  EXPECT_EQ(Exchange(std::move(multi)).value("email"), "");
}

TEST(FormValue, MultipartReadingStopsAtTheClosingDelimiter) {
  const std::string fields = multipart({{"email", "m"}});
  Exchange ex({"POST", kMultipart, "", fields + std::string(1 << 20, 'e')});
  EXPECT_EQ(ex.value("email"), "m");
  // Pieces are at most 5 bytes, so the read that delivers the last byte of `fields` can run at
  // most 4 bytes into the megabyte of filler.
  EXPECT_LT(ex.body().served(), fields.size() + 5);
}

}  // namespace
}  // namespace forms
