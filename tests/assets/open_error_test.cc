// How open(2) failures map to answers.
#include "assets/open_error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "support/server_process.h"

namespace {

using assets::detail::ErrorAnswer;

TEST(ClassifyOpenError, Table) {
  testing_support::TempDir d;
  d.write("static/file.txt", "x");
  d.mkdir("static/dir");
  // The tree on disk is real but the errno values are passed in, so rows such as EMFILE need no
  // exhausted process.
  const std::string root = d.path() + "/static";
  struct Case {
    const char* name;
    int err;
    const char* file_name;
    ErrorAnswer want;
  };
  // The ENOTDIR rows show that the errno alone does not decide. In "file.txt/x" a regular file
  // stands on the way, which gives 404. "dir" has no file on the way, and in "dir/missing/x" the
  // component "missing" cannot be examined, so both stay 500.
  const Case cases[] = {
      {"not_found", ENOENT, "missing", {404, "404 page not found"}},
      {"denied", EACCES, "file.txt", {403, "403 Forbidden"}},
      {"file_on_the_way", ENOTDIR, "file.txt/x", {404, "404 page not found"}},
      {"not_a_directory_but_none_on_the_way", ENOTDIR, "dir", {500, "500 Internal Server Error"}},
      {"component_cannot_be_examined",
       ENOTDIR,
       "dir/missing/x",
       {500, "500 Internal Server Error"}},
      // Failures that say nothing about the name give 500 even for a file that exists.
      {"no_descriptor_left", EMFILE, "file.txt", {500, "500 Internal Server Error"}},
      {"no_descriptor_left_in_system", ENFILE, "file.txt", {500, "500 Internal Server Error"}},
      {"not_openable", ENXIO, "file.txt", {500, "500 Internal Server Error"}},
      {"name_too_long_after_a_file",
       ENAMETOOLONG,
       "file.txt/x",
       {500, "500 Internal Server Error"}},
      {"loop", ELOOP, "dir", {500, "500 Internal Server Error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assets::detail::classify_open_error(c.err, root, c.file_name), c.want);
  }
  // With an empty name the root is all there is to examine, and a root that is a regular file
  // counts as a file on the way.
  EXPECT_EQ(assets::detail::classify_open_error(ENOTDIR, d.path() + "/static/file.txt", ""),
            (ErrorAnswer{404, "404 page not found"}))
      << "the root itself is a file";
}

}  // namespace
