// The byte checks of encoded paths look at long paths sixteen bytes at a
// time: every byte value, at every place of such a block and after it, must
// be judged as the byte sets of base/percent.h judge it.
#include <gtest/gtest.h>

#include <string>

#include "base/percent.h"
#include "http/request.h"

namespace http {
namespace {

TEST(PathBytes, EveryByteAtEveryPlaceOfALongPath) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    for (std::size_t at = 0; at < 40; ++at) {
      std::string path(40, 'a');
      path[0] = '/';
      path[at] = c;
      SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at);
      // A lone "%" is never a valid escape here ("%aa" would be).
      const bool valid = c != '%' ? base::is_encoded_path_byte(c) : at + 2 < path.size();
      EXPECT_EQ(is_valid_encoded_path(path), valid);
    }
  }
}

}  // namespace
}  // namespace http
