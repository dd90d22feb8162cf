// Path escaping: what escape_path writes, which encoded paths are accepted as
// sent, and when a request's raw path says more than its decoded one.
#include "http/request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/percent.h"

namespace http {
namespace {

TEST(EscapePath, EveryByteRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    const std::string decoded = "/x" + std::string(1, static_cast<char>(b));
    const std::string escaped = escape_path(decoded);
    ASSERT_TRUE(is_valid_encoded_path(escaped)) << "byte " << b;
    ASSERT_EQ(base::percent_decode_path(escaped), decoded) << "byte " << b;
  }
}

struct PathCase {
  const char* name;
  std::string_view raw;      // as sent
  std::string_view decoded;  // what the head parser made of it
  bool valid;                // is_valid_encoded_path(raw)
  std::string_view nonstandard;
};

const PathCase kPathCases[] = {
    {"plain", "/a/b.css", "/a/b.css", true, ""},
    {"standard_escape", "/a%20b", "/a b", true, ""},
    {"lower_case_hex", "/a%2f", "/a/", true, "/a%2f"},
    {"escaped_unreserved", "/%41", "/A", true, "/%41"},
    {"sub_delims_as_sent", "/a!'()*", "/a!'()*", true, "/a!'()*"},
    {"kept_punctuation", "/$&+,:;=@", "/$&+,:;=@", true, ""},
    {"brackets", "/[x]", "/[x]", true, "/[x]"},
    {"raw_space", "/a b", "/a b", false, ""},
    {"raw_quote", "/a\"", "/a\"", false, ""},
    {"malformed_escape", "/a%2", "/a%2", false, ""},
};

TEST(EncodedPath, Table) {
  for (const auto& c : kPathCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_encoded_path(c.raw), c.valid);
    Request req;
    req.raw_path = c.raw;
    req.path = std::string(c.decoded);
    EXPECT_EQ(req.nonstandard_raw_path(), c.nonstandard);
  }
}

}  // namespace
}  // namespace http
