// Listings: the page's order and links, and reading what is no directory.
#include "assets/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/server_process.h"

namespace {

TEST(RenderListing, SortsBytewiseHighBytesLast) {
  // Byte values give the order 0x42 for "B", 0x62 for "b" and 0xC3 for the accented name, which
  // signed char comparison would put first. The href is percent-encoded while the link text keeps
  // the raw bytes.
  const auto page =
      assets::detail::render_listing({{"\xC3\xA9", false}, {"b", true}, {"B", false}});
  EXPECT_NE(
      page.find("<a href=\"B\">B</a>\n<a href=\"b/\">b/</a>\n<a href=\"%C3%A9\">\xC3\xA9</a>\n"),
      std::string::npos)
      << page;
}

TEST(ReadDirectory, NotADirectoryIsAnError) {
  testing_support::TempDir d;
  d.write("f", "x");
  const int fd = ::open((d.path() + "/f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Opening a regular file read-only succeeds, so the error has to come from reading entries.
  const auto entries = assets::detail::read_directory(fd);
  ::close(fd);
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().message, "Not a directory");
}

}  // namespace
