// Rendered pages go out as they are produced: a sign-up whose confirmation is
// tens of MB, sent to a client that does not read, must cost the server its
// input and a small buffer, not the size of the page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using testing_support::Connection;
using testing_support::ServerProcess;
using testing_support::TempDir;

// A field of the process's /proc status in bytes ("VmRSS", "VmHWM").
long status_bytes(pid_t pid, const std::string& field) {
  const long kib = testing_support::status_kib(pid, field);
  return kib < 0 ? -1 : kib * 1024;
}

// Waits until the resident size has stayed put for half a second: the server
// is done with what it can do while the client does not read.
long settled_rss(pid_t pid) {
  long last = status_bytes(pid, "VmRSS");
  int still = 0;
  for (int i = 0; i < 300 && still < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = status_bytes(pid, "VmRSS");
    still = (now - last < 64 * 1024 && last - now < 64 * 1024) ? still + 1 : 0;
    last = now;
  }
  return last;
}

std::string multipart_signup(const std::string& email) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\n" + email + "\r\n--XyZ--\r\n";
  return "POST /partials/waitlist HTTP/1.1\r\nHost: x\r\n"
         "Content-Type: multipart/form-data; boundary=XyZ\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Streaming, LargeConfirmationToANonReadingClientHoldsLittleMemory) {
  TempDir dir;
  // The address twice, as the site's confirmation prints it: in an attribute
  // and in text. Every '&' becomes "&amp;", so the page is ten times the input.
  dir.write("templates/partials/waitlist_confirmation.html",
            "<section data-email=\"{{.Email}}\"><p>{{.Email}}</p></section>\n");
  // The server as shipped, without a sanitizer's allocator and shadow memory,
  // so that the resident size shows what the server itself holds.
  ServerProcess server(dir.path(), "", {}, true, testing_support::RunAs::kTestUser,
                       VELMORA_PLAIN_BINARY);

  // Warm up the code paths once so the baseline includes them.
  {
    auto r = testing_support::roundtrip(server.port(), multipart_signup("warm@example.com"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  const long base = settled_rss(server.pid());
  ASSERT_GT(base, 0);

  constexpr std::size_t kEmailBytes = 4 << 20;
  const std::string email(kEmailBytes, '&');
  std::string escaped;
  escaped.reserve(kEmailBytes * 5);
  for (std::size_t i = 0; i < kEmailBytes; ++i) escaped += "&amp;";
  const std::string want =
      "<section data-email=\"" + escaped + "\"><p>" + escaped + "</p></section>\n";

  Connection c(server.port());
  c.send(multipart_signup(email));
  ASSERT_TRUE(server.wait_log("Waitlist signup: &&&", 60000));
  const long held = settled_rss(server.pid());
  const long peak = status_bytes(server.pid(), "VmHWM");
  std::printf("page %zu bytes; server RSS before %ld, held %ld (+%ld), peak %ld (+%ld)\n",
              want.size(), base, held, held - base, peak, peak - base);

  // The page is ten times the input. Built whole, it was held while the client
  // stalled (about 12 times the input over the baseline, 18 at the peak); now
  // only the input stays (the body and the address) beside a small buffer.
  EXPECT_LT(held - base, static_cast<long>(3 * kEmailBytes));
  EXPECT_LT(peak - base, static_cast<long>(6 * kEmailBytes));

  const auto r = c.read_response(false, 60000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body.size(), want.size());
  EXPECT_TRUE(r->body == want) << "the streamed page differs from the page rendered whole";
}

}  // namespace
