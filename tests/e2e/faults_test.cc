// Faults met in service, each bounded in time: running out of descriptors,
// peers that reset, stop reading, trickle or sit idle, files and templates
// changed while they are served, and a short soak. After every test the server
// must still run, and its log must hold no contained fault or sanitizer report.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"
#include "support/server_process.h"
#include "support/site.h"
#include "support/test_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Connection;
using testing_support::get_request;
using testing_support::rss_kib;
using testing_support::ServerProcess;

constexpr std::size_t kMiB = 1024 * 1024;

const char kSmall[] = "a small static file, served while something else goes wrong\n";

// The page that the plain site's base (support/site.h) renders around `content`.
std::string page_around(const std::string& content) {
  return "<html><title>Velmora</title>" + content + "</html>";
}

// An index template whose content block is `text` as it stands.
std::string index_with(const std::string& text) {
  return R"({{define "content"}})" + text + "{{end}}";
}

// Bytes that differ from one offset to the next, so a body sent from a wrong
// offset, or spliced from two versions of a file, cannot match by chance.
std::string patterned(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1u;
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    x = x * 1664525u + 1013904223u;
    std::memcpy(out.data() + i, &x, 4);
  }
  return out;
}

// Equality of large bodies, reported as the first differing offset rather
// than as megabytes of text.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  const std::size_t n = std::min(got.size(), want.size());
  std::size_t i = 0;
  while (i < n && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at offset " << i;
}

// The state letter of /proc/PID/stat: 'R', 'S', 'T' (stopped), 'Z'...
char process_state(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// The open-files limit that leaves exactly one descriptor free in process
// `pid`: the limit bounds descriptor numbers, and holes below it count.
int limit_leaving_one_free(pid_t pid) {
  std::set<int> used;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    used.insert(std::stoi(e.path().filename().string()));
  }
  for (int n = 0, free = 0;; ++n) {
    if (used.count(n) == 0 && free++ == 1) return n;
  }
}

// CPU time (user and system) that process `pid` has used so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces:
  // state is the 3rd field of the line, utime the 14th and stime the 15th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Polls `done` every 5 ms for up to `timeout_ms`.
bool eventually(const std::function<bool()>& done, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 5) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

// "5ms" -> 5, "1s" -> 1000; -1 for anything else.
int pause_millis(const std::string& text) {
  std::smatch m;
  static const std::regex form(R"((\d+)(ms|s))");
  if (!std::regex_match(text, m, form)) return -1;
  return std::stoi(m[1]) * (m[2] == "s" ? 1000 : 1);
}

// The pauses of the accept-error lines, in the order they were logged.
std::vector<std::string> accept_pauses(const std::string& log) {
  static const std::regex line(R"(http: Accept error: [^\n]*; retrying in (\S+))");
  std::vector<std::string> out;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

// A client socket whose receive buffer is fixed before connecting, so that a
// server sending to it fills the path quickly once it stops reading. Reads
// are explicit, byte counts exact, and every wait is bounded.
class RawSocket {
 public:
  struct Head {
    int status = 0;
    long long content_length = -1;
    std::string text;
  };

  RawSocket(int port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  void send(const std::string& bytes) {
    for (std::size_t off = 0; off < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // The status and Content-Length of the next answer's head; body bytes read
  // with it stay buffered for take().
  std::optional<Head> read_head(int timeout_ms = 5000) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeout_ms)) return std::nullopt;
    }
    Head h;
    h.text = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    if (h.text.size() > 12) h.status = std::atoi(h.text.c_str() + 9);
    static const std::regex length(R"(\r\n[Cc]ontent-[Ll]ength: *(\d+)\r\n)");
    std::smatch m;
    if (std::regex_search(h.text, m, length)) h.content_length = std::stoll(m[1]);
    return h;
  }

  // Up to `n` bytes, fewer when the peer closes or nothing arrives for `timeout_ms`.
  std::string take(std::size_t n, int timeout_ms = 10000) {
    while (buf_.size() < n && fill(timeout_ms)) {
    }
    const std::size_t k = std::min(n, buf_.size());
    std::string out = buf_.substr(0, k);
    buf_.erase(0, k);
    return out;
  }

  // Whether the peer closed the connection (as opposed to a read timing out).
  bool saw_eof() const { return eof_; }

  // Closes with a reset instead of an orderly shutdown.
  void reset() {
    const linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) eof_ = true;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

class FaultsTest : public testing_support::SiteTest {
 protected:
  void SetUp() override {
    dir_.write("static/small.txt", kSmall);
    SiteTest::SetUp();
  }

  void TearDown() override {
    int status = 0;
    EXPECT_EQ(::waitpid(server_->pid(), &status, WNOHANG), 0) << "the server is gone; log:\n"
                                                              << log_tail();
    const std::string log = server_->log();
    for (const char* bad : {"panic", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                            "runtime error", "server failed"}) {
      EXPECT_EQ(log.find(bad), std::string::npos) << "\"" << bad << "\" in the log:\n"
                                                  << log_tail();
    }
  }

  pid_t pid() const { return server_->pid(); }
  std::string path_of(const std::string& rel) const { return dir_.path() + "/" + rel; }

  std::string log_tail() const {
    const std::string log = server_->log();
    return log.size() > 4000 ? "..." + log.substr(log.size() - 4000) : log;
  }

  // One request for the small file on `conn`: whether it came back whole and right.
  static ::testing::AssertionResult small_file_served(Connection& conn) {
    conn.send(get_request("/static/small.txt"));
    const auto r = conn.read_response();
    if (!r) return ::testing::AssertionFailure() << "no answer for /static/small.txt";
    if (r->status != 200 || r->body != kSmall) return ::testing::AssertionFailure() << r->raw;
    return ::testing::AssertionSuccess();
  }
};

// Descriptors run out while the listener has connections waiting: accepting
// pauses 5 ms, then twice as long after each further failure up to 1 s, the
// connections already accepted are still served, and once descriptors are
// free the waiting connections are accepted without any outside help.
// (Only answers that need no descriptor are asked for while the limit holds.)
TEST_F(FaultsTest, RunningOutOfDescriptorsPausesAcceptingAndRecovers) {
  // The requests made while no descriptor is free have each been served once
  // before: a sanitizer build checks a dynamic type through a pipe the first
  // time it meets it, and with no descriptor for the pipe it reports a bad
  // type where there is none.
  Connection existing(port());
  ASSERT_TRUE(small_file_served(existing));
  existing.send(get_request("/missing") + get_request("/"));
  ASSERT_TRUE(existing.read_response());
  ASSERT_TRUE(existing.read_response());
  // The small file's descriptor, kept for a second or two, would free one
  // when it is let go: the limit is set once it is.
  ASSERT_TRUE(testing_support::wait_until_no_descriptor_below(pid(), dir_.path(), 5000));

  // The connections arrive as one burst: they queue up while the server is
  // stopped, and it meets them all at once when it goes on.
  ASSERT_EQ(::kill(pid(), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return process_state(pid()) == 'T'; }, 2000));
  // The server raises its soft limit only when it starts, so lowering that
  // one now is enough; the hard limit stays, so that it can be restored.
  const int limit = limit_leaving_one_free(pid());
  rlimit original{};
  ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, nullptr, &original), 0) << std::strerror(errno);
  const rlimit lowered{static_cast<rlim_t>(limit), original.rlim_max};
  ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);
  std::vector<std::unique_ptr<Connection>> extra;
  for (int i = 0; i < 8; ++i) extra.push_back(std::make_unique<Connection>(port()));
  ASSERT_EQ(::kill(pid(), SIGCONT), 0);
  ASSERT_TRUE(server_->wait_log("Accept error")) << log_tail();

  // A 404 needs no descriptor, so the connection already open gets one now.
  existing.send(get_request("/missing"));
  const auto during = existing.read_response();
  ASSERT_TRUE(during) << "the open connection was not served while accepting failed";
  EXPECT_EQ(during->status, 404);
  EXPECT_EQ(during->body, "404 page not found\n");

  // Two pauses at the cap show that it is a cap: 1.3 s of pauses before it.
  ASSERT_TRUE(eventually([&] { return count_of(server_->log(), "retrying in 1s") >= 2; }, 5000))
      << log_tail();
  const std::string log = server_->log();
  const std::vector<std::string> climb = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                          "160ms", "320ms", "640ms", "1s",   "1s"};
  const auto pauses = accept_pauses(log);
  ASSERT_GE(pauses.size(), climb.size());
  EXPECT_EQ(
      std::vector<std::string>(pauses.begin(), pauses.begin() + static_cast<long>(climb.size())),
      climb);
  const std::regex first_line(
      "\\d\\d:\\d\\d:\\d\\d http: Accept error: accept tcp (\\[::\\]|0\\.0\\.0\\.0):" +
      std::to_string(port()) + ": accept4: too many open files; retrying in 5ms\n");
  EXPECT_TRUE(std::regex_search(log, first_line)) << log_tail();

  // Closing the extra connections frees their descriptors: the connections
  // still waiting are accepted, and a new one after them, with no outside help.
  const std::size_t capped = accept_pauses(server_->log()).size();
  extra.clear();
  Connection after(port());
  after.send(get_request("/missing"));
  const auto resumed = after.read_response();
  ASSERT_TRUE(resumed) << "accepting did not resume after descriptors were freed";
  EXPECT_EQ(resumed->status, 404);

  // The new connection holds the one free descriptor, so accepting fails
  // again at once; the accepts in between reset the pause, so after the
  // pauses at the cap the next one is 5 ms. Each pause in the whole log is
  // 5 ms (after a success) or twice the one before, at most 1 s.
  const auto next_after_cap = [&]() -> std::string {
    const auto p = accept_pauses(server_->log());
    const auto it = std::find_if(p.begin() + static_cast<long>(capped), p.end(),
                                 [](const std::string& x) { return x != "1s"; });
    return it == p.end() ? "" : *it;
  };
  ASSERT_TRUE(eventually([&] { return !next_after_cap().empty(); }, 5000)) << log_tail();
  EXPECT_EQ(next_after_cap(), "5ms");
  const auto all = accept_pauses(server_->log());
  for (std::size_t i = 1; i < all.size(); ++i) {
    const int prev = pause_millis(all[i - 1]), cur = pause_millis(all[i]);
    EXPECT_TRUE(cur == 5 || cur == std::min(2 * prev, 1000)) << all[i - 1] << " then " << all[i];
  }

  // With the limit back where it was, nothing stays broken: the page, which
  // opens template files, is served on both connections.
  ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &original, nullptr), 0) << std::strerror(errno);
  for (Connection* c : {&existing, &after}) {
    c->send(get_request("/"));
    const auto page = c->read_response();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, page_around("<p>Velmora home</p>"));
  }
}

// A peer that resets its connection part-way through a large answer, a file
// by sendfile or a page written in chunks, costs only that connection.
TEST_F(FaultsTest, ResetsInTheMiddleOfAnswersHarmOnlyTheirConnection) {
  const std::string file = patterned(5 * kMiB, 1);
  dir_.write("static/big.bin", file);
  const std::string filler(2 * kMiB, 'p');
  dir_.write("templates/index.html", index_with(filler));
  struct Case {
    const char* name;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"static_file", "/static/big.bin", file},
      {"chunked_page", "/", page_around(filler)},
  };
  Connection observer(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 16; ++round) {
      RawSocket peer(port(), 16 * 1024);
      peer.send(get_request(c.target));
      // Every other round resets before reading a byte, the others with the
      // body part-way through.
      if (round % 2 == 1) {
        ASSERT_TRUE(peer.read_head());
        EXPECT_EQ(peer.take(64 * 1024).size(), 64 * 1024u);
      }
      peer.reset();
      ASSERT_TRUE(small_file_served(observer)) << "round " << round;
    }
    Connection whole(port());
    whole.send(get_request(c.target));
    const auto r = whole.read_response(false, 10000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(same_bytes(r->body, c.body));
  }
}

// Clients that stop reading a large file: the server waits on their full
// sockets without holding the rest of the file in memory, serves others
// meanwhile, and finishes each answer exactly once its client reads again.
TEST_F(FaultsTest, ReadersThatStopCostNoCopyOfTheFile) {
  const std::string file = patterned(5 * kMiB, 2);
  dir_.write("static/big.bin", file);
  {
    Connection warm(port());
    warm.send(get_request("/static/big.bin"));
    const auto r = warm.read_response(false, 10000);
    ASSERT_TRUE(r);
    ASSERT_TRUE(same_bytes(r->body, file));
  }
  const long before = rss_kib(pid());

  constexpr int kStalled = 40;
  std::vector<std::unique_ptr<RawSocket>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<RawSocket>(port(), 16 * 1024));
    stalled.back()->send(get_request("/static/big.bin"));
    ASSERT_TRUE(stalled.back()->read_head()) << "stalled reader " << i;
  }
  std::this_thread::sleep_for(300ms);  // let the server fill whatever it can
  Connection observer(port());
  EXPECT_TRUE(small_file_served(observer));
  const long after = rss_kib(pid());
  // Holding the unsent rest of each answer would show as about 200 MiB.
  EXPECT_LT(after - before, 24 * 1024)
      << "KiB of resident set with " << kStalled << " readers stalled";

  for (auto& s : stalled) {
    EXPECT_TRUE(same_bytes(s->take(file.size()), file));
  }
}

// Heads sent a byte at a time, on more connections than the server has
// threads: nobody else waits for them, and each still gets its answer, since
// no time limit applies to reading a head.
TEST_F(FaultsTest, HeadsTrickledByteByByteDoNotHoldUpOthers) {
  const std::string head =
      get_request("/static/small.txt", "User-Agent: one byte at a time, slowly\r\n");
  // The server has one thread per CPU; twice as many slow connections leave
  // none of them free, should a thread wait for one.
  const int slow_count = static_cast<int>(std::max(16u, std::thread::hardware_concurrency()) * 2);
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < slow_count; ++i) slow.push_back(std::make_unique<Connection>(port()));

  std::atomic<bool> trickled{false};
  std::atomic<int> early_answers{0};
  std::thread trickler([&] {
    for (std::size_t i = 0; i < head.size(); ++i) {
      for (auto& c : slow) {
        // Nothing may come back before the head is complete.
        pollfd p{c->fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) ++early_answers;
        c->send(head.substr(i, 1));
      }
      std::this_thread::sleep_for(25ms);
    }
    trickled = true;
  });

  int served = 0;
  bool all_right = true;
  while (!trickled && served < 100000) {
    Connection fast(port());
    if (!small_file_served(fast) || !small_file_served(fast)) {
      all_right = false;
      break;
    }
    ++served;
  }
  trickler.join();
  EXPECT_TRUE(all_right) << "a fast connection was not served after " << served;
  EXPECT_GE(served, 20) << "fast connections served while " << slow_count << " heads trickled in";
  EXPECT_EQ(early_answers.load(), 0);
  for (auto& c : slow) {
    const auto r = c->read_response();
    ASSERT_TRUE(r) << "a trickled head got no answer";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kSmall);
  }
}

// A header value with a hundred thousand parameters (about 1 MB) is parsed
// in time that grows with its length: comparing each parameter name with
// every earlier one cost tens of seconds of CPU per request, during which
// every connection on that thread waited.
TEST_F(FaultsTest, SignupWithHugeParameterListsCostsLittleCpu) {
  std::string params;
  for (int i = 0; i < 100000; ++i) params += "; p" + std::to_string(i) + "=v";
  auto signup = [](const std::string& content_type, const std::string& body) {
    return "POST /partials/waitlist HTTP/1.1\r\nHost: x\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"content_type",
       signup("multipart/form-data" + params + "; boundary=b",
              "--b\r\nContent-Disposition: form-data; name=email\r\n\r\nm\r\n--b--\r\n")},
      {"disposition", signup("multipart/form-data; boundary=b",
                             "--b\r\nContent-Disposition: form-data; name=email" + params +
                                 "\r\n\r\nm\r\n--b--\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double before = cpu_seconds(pid());
    Connection conn(port());
    conn.send(c.request);
    const auto r = conn.read_response(false, 30000);
    const double spent = cpu_seconds(pid()) - before;
    ASSERT_TRUE(r) << "no answer within 30 s";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "<p>Thanks m</p>");
    // Parsing and answering take well under a second even under the sanitizers.
    EXPECT_LT(spent, 3.0) << "seconds of server CPU for one sign-up";
  }
}

// Two thousand idle connections, half never used and half after one request:
// none of them holds up the connections served beside them, and every one of
// them still answers afterwards, since no time limit applies to idling.
TEST_F(FaultsTest, IdleConnectionsStayOpenWhileOthersAreServed) {
  constexpr int kEach = 1000;
  // 2,000 sockets held at once, plus the 50 others and what gtest has open.
  ASSERT_TRUE(testing_support::ensure_open_files(2 * kEach + 100));
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 2 * kEach; ++i) {
    idle.push_back(std::make_unique<Connection>(port()));
    if (i % 2 == 1) {
      ASSERT_TRUE(small_file_served(*idle.back())) << "connection " << i;
    }
  }
  for (int i = 0; i < 50; ++i) {
    Connection other(port());
    ASSERT_TRUE(small_file_served(other));
  }

  for (auto& c : idle) c->send(get_request("/static/small.txt"));
  int answered = 0;
  for (auto& c : idle) {
    const auto r = c->read_response();
    if (r && r->status == 200 && r->body == kSmall) ++answered;
  }
  EXPECT_EQ(answered, 2 * kEach);
}

// A static file truncated, grown or replaced while its answer is on the way.
// The answer never carries more than it announced: a short file ends the body
// early and closes the connection; a longer or replaced one still yields the
// announced bytes of the file that was opened, and the connection goes on.
struct ChangeCase {
  const char* name;
  // Changes the file at `path` (holding `original`); returns its content afterwards.
  std::string (*change)(const std::string& path, const std::string& original);
  std::size_t body_bytes;  // of the original, in the answer under way
  bool closes;
};

constexpr std::size_t kChangingSize = 24 * kMiB;
// Far beyond what can be in flight when the change happens (the bytes read,
// the small receive buffer, and the server's send buffer of at most 4 MiB).
constexpr std::size_t kTruncatedSize = 10 * kMiB;

const ChangeCase kChanges[] = {
    {"truncated",
     [](const std::string& path, const std::string& original) {
       EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(kTruncatedSize)), 0);
       return original.substr(0, kTruncatedSize);
     },
     kTruncatedSize, true},
    {"grown",
     [](const std::string& path, const std::string& original) {
       const std::string more = patterned(8 * kMiB, 7);
       std::ofstream(path, std::ios::binary | std::ios::app) << more;
       return original + more;
     },
     kChangingSize, false},
    {"replaced_by_rename",
     [](const std::string& path, const std::string&) {
       const std::string replacement = patterned(3 * kMiB, 9);
       std::ofstream(path + ".new", std::ios::binary) << replacement;
       EXPECT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
       return replacement;
     },
     kChangingSize, false},
};

TEST_F(FaultsTest, FilesChangedWhileSentKeepToTheAnnouncedLength) {
  const std::string original = patterned(kChangingSize, 3);
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    dir_.write("static/big.bin", original);
    RawSocket peer(port(), 64 * 1024);
    peer.send(get_request("/static/big.bin"));
    const auto head = peer.read_head();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200) << head->text;
    ASSERT_EQ(head->content_length, static_cast<long long>(kChangingSize)) << head->text;
    std::string body = peer.take(256 * 1024);  // the server is now part-way through

    const std::string later = c.change(path_of("static/big.bin"), original);
    body += peer.take(kChangingSize - body.size());
    EXPECT_TRUE(same_bytes(body, original.substr(0, c.body_bytes)));
    if (c.closes) {
      EXPECT_TRUE(peer.saw_eof()) << "a short answer must end the connection";
      continue;
    }
    // The answer ended exactly at its announced length: the next request on
    // the same connection is read and answered in step, with the new file.
    peer.send(get_request("/static/big.bin"));
    const auto next = peer.read_head();
    ASSERT_TRUE(next) << "no answer to the next request on the connection";
    EXPECT_EQ(next->content_length, static_cast<long long>(later.size())) << next->text;
    EXPECT_TRUE(same_bytes(peer.take(later.size()), later));
  }
}

// The index template replaced by rename(2) over and over while four
// connections render the page: every answer is the whole old page or the
// whole new one, and a rename never makes the template seem missing.
TEST_F(FaultsTest, TemplateReplacedByRenameRendersOldOrNewNeverAMix) {
  const std::string text_a = "<p>" + std::string(6000, 'a') + "</p>";
  const std::string text_b = "<p>" + std::string(9000, 'b') + "</p>";
  const std::string page_a = page_around(text_a), page_b = page_around(text_b);
  dir_.write("templates/index.html", index_with(text_a));

  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    const std::string staged = path_of("templates/.index.html.new"),
                      live = path_of("templates/index.html");
    for (int i = 0; !stop && i < 1000000; ++i) {
      std::ofstream(staged, std::ios::binary | std::ios::trunc)
          << index_with(i % 2 == 0 ? text_b : text_a);
      std::rename(staged.c_str(), live.c_str());
    }
  });

  constexpr int kReaders = 4, kRequests = 150;
  std::atomic<int> seen_a{0}, seen_b{0}, wrong{0};
  std::mutex first_wrong_mutex;
  std::string first_wrong;
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      Connection conn(port());
      for (int i = 0; i < kRequests; ++i) {
        conn.send(get_request("/"));
        const auto r = conn.read_response();
        if (r && r->status == 200 && r->body == page_a) {
          ++seen_a;
        } else if (r && r->status == 200 && r->body == page_b) {
          ++seen_b;
        } else {
          ++wrong;
          const std::lock_guard<std::mutex> lock(first_wrong_mutex);
          if (first_wrong.empty()) first_wrong = r ? r->raw.substr(0, 300) : "no answer";
          if (!r) return;
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  stop = true;
  renamer.join();
  EXPECT_EQ(wrong.load(), 0) << first_wrong;
  // Both versions were served, so the renames did happen under the requests.
  EXPECT_GT(seen_a.load(), 0);
  EXPECT_GT(seen_b.load(), 0);
  EXPECT_EQ(server_->log().find("template error"), std::string::npos) << log_tail();
}

// Heads of a mebibyte made of the smallest fields there are, held in flight
// on many connections (each answer is out, and its one byte of body never
// comes): the server holds a small multiple of the bytes sent, not one copy
// of every field per layer, and gives it back once the connections close.
TEST_F(FaultsTest, ManyFieldHeadsCostASmallMultipleOfTheirBytes) {
  std::string head = "GET /static/small.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n";
  const std::size_t fields = (kMiB - head.size() - 1) / 3;
  head.reserve(kMiB);
  for (std::size_t i = 0; i < fields; ++i) head += "a:\n";
  head += "\n";
  constexpr int kHeads = 24;
  const auto hold_heads = [&](int port) {
    std::vector<std::unique_ptr<RawSocket>> held;
    for (int i = 0; i < kHeads; ++i) {
      held.push_back(std::make_unique<RawSocket>(port, 65536));
      held.back()->send(head);
    }
    for (auto& h : held) {
      const auto answer = h->read_head();
      EXPECT_TRUE(answer && answer->status == 200) << "a many-field head got no answer";
    }
    return held;
  };
  // The instrumented server of the fixture takes the heads for the faults
  // and races its sanitizer may find on the way (its log is checked at the end).
  hold_heads(port()).clear();

  // The memory is measured on the server as shipped: a sanitizer's allocator,
  // shadow memory and the fake stack frames it keeps for every thread (pages
  // that stay resident once a call has used them) say nothing about it, and
  // only there does the server's own allocator tuning apply.
  ServerProcess plain(dir_.path(), "", {}, true, testing_support::RunAs::kTestUser,
                      VELMORA_PLAIN_BINARY);
  {
    Connection warm(plain.port());
    ASSERT_TRUE(small_file_served(warm));
  }
  const long before = rss_kib(plain.pid());
  auto held = hold_heads(plain.port());
  const long sent_kib = static_cast<long>(kHeads * head.size() / 1024);
  const long in_flight = rss_kib(plain.pid()) - before;
  // The bytes, and 8 bytes for each field of 3: under four times the bytes.
  // One copy of the fields per layer would be twenty times.
  EXPECT_LT(in_flight, 5 * sent_kib) << "KiB held for " << sent_kib << " KiB of heads in flight";

  held.clear();
  long after = 0;
  const bool given_back = eventually(
      [&] {
        after = rss_kib(plain.pid()) - before;
        return after < sent_kib / 2;
      },
      3000);
  EXPECT_TRUE(given_back) << after << " KiB still held after " << kHeads << " heads of "
                          << head.size() << " bytes were done";
  Connection again(plain.port());
  EXPECT_TRUE(small_file_served(again));
}

// The server ends a connection whose peer has sent bytes it will never read:
// an unread body too long to skip, requests after "Connection: close", the
// rest of a broken chunked body. An answer larger than the socket buffers is
// still on its way then, and must arrive whole and end in an orderly close,
// not be cut short by a reset, even when the client reads it only later.
TEST_F(FaultsTest, AnswersArriveWholeWhenRequestBytesAreLeftUnread) {
  const std::string file = patterned(300000, 7);
  dir_.write("static/big.bin", file);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string pipelined;
  for (int i = 0; i < 2000; ++i) pipelined += get_request("/static/small.txt");
  const Case cases[] = {
      {"unread_body",
       get_request("/static/big.bin", "Content-Length: 300000\r\n") + std::string(300000, 'x')},
      {"pipelined_after_close",
       get_request("/static/big.bin", "Connection: close\r\n") + pipelined},
      {"broken_chunked_body", get_request("/static/big.bin", "Transfer-Encoding: chunked\r\n") +
                                  "zz\r\n" + std::string(100000, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket client(port(), 16 * 1024);
    std::thread sender([&] { client.send(c.bytes); });
    // The answer waits in the server's socket while the client is busy elsewhere.
    std::this_thread::sleep_for(300ms);
    const auto head = client.read_head();
    ASSERT_TRUE(head) << "no answer";
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(same_bytes(client.take(file.size(), 3000), file));
    EXPECT_TRUE(client.take(1, 3000).empty());
    EXPECT_TRUE(client.saw_eof()) << "the connection was reset, not closed";
    sender.join();
  }
  Connection after(port());
  EXPECT_TRUE(small_file_served(after));
}

// A short form of the soak (scripts/soak.py): twenty thousand requests over a
// hundred keep-alive connections, mixing the site's page, assets, ranges and
// sign-ups beside a hundred idle connections. The script checks every answer,
// the sign-up lines in the log and the resident set, and fails on any miss.
TEST(Soak, ShortFormAnswersEverythingAndLosesNoSignup) {
  const std::string source = VELMORA_SOURCE_DIR;
  // A small quarantine keeps freed memory held by the sanitizer from reading
  // as growth of the resident set.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=4 python3 '" +
                              source + "/scripts/soak.py' --binary '" +
                              testing_support::server_binary() + "' --site '" + source +
                              "' --requests 20000 --connections 100 --idle 100 --workers 4 " +
                              "--rss-interval 0.5 --max-rss-growth-mib 16 --timeout 120 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("soak: ok"), std::string::npos) << output;
}

}  // namespace
