// The type of a file by extension, looked up again and again on one thread
// as the static route does: each answer is the one its own extension and its
// own table give, whatever was looked up just before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "assets/media_types.h"
#include "support/server_process.h"

namespace {

// The type of a file named `name` whose content is empty (/dev/null), so that
// an extension no table knows is sniffed as text.
std::string type_of(const std::string& name, const assets::MediaTypeTable& table) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const auto type = assets::media_type_of_file(name, fd, table);
  ::close(fd);
  return type ? std::string(*type) : "error: " + type.error().message;
}

TEST(MediaTypeOfFile, EachLookupAnswersForItsOwnExtension) {
  const auto& system = assets::system_media_types();
  ASSERT_EQ(type_of("a.css", system), "text/css; charset=utf-8");
  // Same lengths one after the other, the same one twice, a spelling that
  // differs only in case, and extensions the host may or may not know: each
  // answer is the table's own.
  const char* const sequence[] = {"b.css",  "b.svg",  "c.svg", "c.CSS", "d.cs",  "d.css",
                                  "e.zzqx", "e.zzqx", "f.css", "f.js",  "g.jpg", "g.css"};
  for (const char* name : sequence) {
    SCOPED_TRACE(name);
    const auto own = system.lookup(assets::extension_of(name));
    EXPECT_EQ(type_of(name, system), own.value_or("text/plain; charset=utf-8"));
  }
}

TEST(MediaTypeOfFile, AnotherTableIsAskedItself) {
  testing_support::TempDir dir;
  dir.write("mime.types", "application/x-zzqx zzqx\n");
  const auto table = assets::MediaTypeTable::build({}, {dir.path() + "/mime.types"});
  EXPECT_EQ(type_of("a.zzqx", assets::system_media_types()), "text/plain; charset=utf-8");
  EXPECT_EQ(type_of("a.zzqx", table), "application/x-zzqx");
  EXPECT_EQ(type_of("b.zzqx", assets::system_media_types()), "text/plain; charset=utf-8");
}

}  // namespace
