// Path escaping: what escape_path writes, and which encoded paths are
// accepted as sent.
#include "http/request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/percent.h"

namespace http {
namespace {

TEST(EscapePath, EveryByteRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    // The count constructor keeps byte 0 as a one-character string, where a C string would end
    // before it.
    const std::string decoded = "/x" + std::string(1, static_cast<char>(b));
    const std::string escaped = escape_path(decoded);
    // The escaped form has to pass the validator before it is decoded, so the writer and the
    // checker are held to the same byte set for all 256 values.
    ASSERT_TRUE(is_valid_encoded_path(escaped)) << "byte " << b;
    ASSERT_EQ(base::percent_decode_path(escaped), decoded) << "byte " << b;
  }
}

struct PathCase {
  const char* name;
  std::string_view raw;  // as sent
  bool valid;            // is_valid_encoded_path(raw)
};

// Validity is judged on the raw text: "/a%20b" passes while "/a b" fails, and "/a%2" fails because
// only one hex digit follows the percent sign.
const PathCase kPathCases[] = {
    {"plain", "/a/b.css", true},
    {"standard_escape", "/a%20b", true},
    {"lower_case_hex", "/a%2f", true},
    {"escaped_unreserved", "/%41", true},
    {"sub_delims_as_sent", "/a!'()*", true},
    {"kept_punctuation", "/$&+,:;=@", true},
    {"brackets", "/[x]", true},
    {"raw_space", "/a b", false},
    {"raw_quote", "/a\"", false},
    {"malformed_escape", "/a%2", false},
};

TEST(EncodedPath, Table) {
  for (const auto& c : kPathCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_encoded_path(c.raw), c.valid);
  }
}

}  // namespace
}  // namespace http
