// load_files on files that have not changed hands back the set it holds
// without a heap allocation: the home page looks its templates up this way on
// every request.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/allocation_count.h"
#include "support/server_process.h"
#include "templating/template_set.h"

namespace templating {
namespace {

using testing_support::TempDir;

// Both ways an unchanged file is told apart: by its settled identity (no
// read), and, when it was written too recently for that, by reading its bytes
// and finding them equal. Two lists of different lengths take turns, so the
// scratch space of the longer one serves the shorter one too.
TEST(LoadFilesAllocations, UnchangedFilesCostNoAllocation) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds settle;
  };
  const Case cases[] = {
      {"settled_identity", std::chrono::nanoseconds(0)},
      {"bytes_read_and_compared", kSettleTime},
  };
  TempDir dir;
  dir.write("base.html", "<p>{{template \"body\" .}}</p>");
  dir.write("index.html", "{{define \"body\"}}hello{{end}}");
  dir.write("footer.html", "{{define \"footer\"}}bye{{end}}");
  const std::vector<std::string> short_list = {dir.path() + "/base.html"};
  const std::vector<std::string> long_list = {dir.path() + "/base.html", dir.path() + "/index.html",
                                              dir.path() + "/footer.html"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first calls parse and keep; the counted ones must find them.
    const auto short_set = load_files(short_list, {}, c.settle);
    const auto long_set = load_files(long_list, {}, c.settle);
    ASSERT_TRUE(short_set) << short_set.error().message;
    ASSERT_TRUE(long_set) << long_set.error().message;
    for (int round = 0; round < 3; ++round) {
      const long before = testing_support::allocations_counted();
      testing_support::count_allocations(true);
      const auto again_long = load_files(long_list, {}, c.settle);
      const auto again_short = load_files(short_list, {}, c.settle);
      testing_support::count_allocations(false);
      EXPECT_EQ(testing_support::allocations_counted() - before, 0) << "round " << round;
      ASSERT_TRUE(again_long && again_short);
      EXPECT_EQ(*again_long, *long_set);
      EXPECT_EQ(*again_short, *short_set);
    }
  }
}

}  // namespace
}  // namespace templating
