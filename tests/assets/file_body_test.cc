// How the static route hands a file's bytes to the transport, seen from a
// sink of its own in this process: a long body leaves only in windows that
// are in memory when sendfile would take them (so the loop never waits for a
// disk), and a small file left alone long enough is answered from bytes kept
// with its descriptor, while a rewrite still shows at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "assets/static_route.h"
#include "http/file_reads.h"
#include "http/http1_parser.h"
#include "http/response_writer.h"
#include "support/page_cache.h"
#include "support/server_process.h"

namespace {

using http::Task;

// The wire bytes of an answer, and how the file's bytes reached it.
class RecordingSink final : public http::ResponseSink {
 public:
  std::string wire;
  int file_writes = 0;        // bodies handed over as a file
  bool all_in_memory = true;  // every file range sendfile would take was in memory

  Task<bool> write2(std::string_view a, std::string_view b) override {
    wire.append(a).append(b);
    return Task<bool>::ready(true);
  }
  Task<bool> write_then_file(std::string_view head, int fd, std::uint64_t offset,
                             std::uint64_t length) override {
    ++file_writes;
    wire.append(head);
    // The transport reads up to 4 KiB itself, by reads that do not wait.
    if (length > 4096 && !http::in_memory(fd, offset, length)) all_in_memory = false;
    std::string bytes(length, '\0');
    const auto got = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
    if (got != static_cast<ssize_t>(length)) return Task<bool>::ready(false);
    wire.append(bytes);
    return Task<bool>::ready(true);
  }
  Task<bool> settle_unread_body() override { return Task<bool>::ready(false); }
  bool body_settled() const override { return true; }
};

class FileBody : public ::testing::Test {
 protected:
  void SetUp() override { dir_.mkdir("static"); }

  std::string path(const std::string& name) const { return dir_.path() + "/static/" + name; }

  // GET /static/`name` through the route on this thread, whose descriptor
  // cache it uses: the whole answer as written.
  RecordingSink get(const std::string& name, const std::string& headers = "") {
    const std::string head = "GET /static/" + name + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
    http::Request req;
    http::HeadScan scan;
    EXPECT_EQ(http::parse_request_head(head, req, scan).status, http::ParseResult::Status::kDone);
    req.path_form = http::PathForm::kCanonical;
    RecordingSink sink;
    http::ResponseWriter w(sink, {});
    auto serve = [&]() -> Task<void> {
      co_await route_(req, w);
      co_await w.finish();
    };
    http::run_to_completion(serve());
    return sink;
  }

  static std::string body_of(const RecordingSink& s) {
    return s.wire.substr(s.wire.find("\r\n\r\n") + 4);
  }

  testing_support::TempDir dir_;
  http::Handler route_ = assets::make_static_route(dir_.path() + "/static");
};

std::string patterned(std::size_t size, int seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 13 + seed + i / 4096) % 251);
  return s;
}

// A file that has left memory: whole, and as a long range, every window the
// transport's sendfile takes is in memory by then.
TEST_F(FileBody, LongBodiesReachSendfileOnlyFromMemory) {
  const std::string bytes = patterned(9 * 1024 * 1024 + 123, 1);
  dir_.write("static/big.bin", bytes);
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
  };
  const Case cases[] = {
      {"whole", "", bytes},
      {"range", "Range: bytes=1000000-8000000\r\n", bytes.substr(1000000, 7000001)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!testing_support::evict_from_memory(path("big.bin"))) {
      GTEST_SKIP() << "this file system keeps files in memory";
    }
    const RecordingSink s = get("big.bin", c.headers);
    EXPECT_TRUE(s.all_in_memory) << "sendfile would have waited for the disk";
    EXPECT_GT(s.file_writes, 1) << "not sent in windows";
    EXPECT_EQ(body_of(s), c.body);
  }
}

// The bytes of a small file are kept only once it has been left alone for
// two seconds; then a request reads nothing, and a rewrite of the same size
// with the old modification time set back still shows at once.
TEST_F(FileBody, SmallSettledFileFromKeptBytes) {
  const std::string first = patterned(1000, 2);
  dir_.write("static/a.css", first);
  dir_.write("static/fresh.css", first);
  struct stat st;
  ASSERT_EQ(::stat(path("a.css").c_str(), &st), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  // The first look-up opens it; the next finds it settled and keeps its
  // bytes; from then on the transport reads nothing.
  EXPECT_EQ(get("a.css").file_writes, 1);
  EXPECT_EQ(body_of(get("a.css")), first);
  RecordingSink kept = get("a.css");
  EXPECT_EQ(kept.file_writes, 0) << "not answered from kept bytes";
  EXPECT_EQ(body_of(kept), first);
  // A range of it comes from there as well.
  RecordingSink part = get("a.css", "Range: bytes=10-19\r\n");
  EXPECT_EQ(part.file_writes, 0);
  EXPECT_EQ(body_of(part), first.substr(10, 10));

  // Same size, same modification time: only the change time differs.
  const std::string second = patterned(1000, 3);
  dir_.write("static/a.css", second);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("a.css").c_str(), times, 0), 0);
  EXPECT_EQ(body_of(get("a.css")), second);
  EXPECT_EQ(body_of(get("a.css")), second);

  // A file changed less than two seconds before its look-ups is read for
  // every answer, however often it is asked for.
  dir_.write("static/fresh.css", second);
  for (int i = 0; i < 3; ++i) {
    const RecordingSink s = get("fresh.css");
    EXPECT_EQ(s.file_writes, 1) << "answered from kept bytes " << i;
    EXPECT_EQ(body_of(s), second);
  }
}

}  // namespace
