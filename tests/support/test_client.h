// A raw HTTP/1 client for end-to-end tests: sends exact bytes, reads exact
// bytes back, and parses responses (Content-Length, chunked, or until close).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct Response {
  std::string status_line;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;                                          // decoded body (chunks joined)
  std::string raw;  // the exact bytes of the whole response
  bool chunked = false;
  // First value of a header (name compared without case), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
  bool has(const std::string& name) const { return header(name).has_value(); }
};

class Connection {
 public:
  // Connects to host:port over TCP ("127.0.0.1" or "::1"). Fails the test on error.
  Connection(int port, const std::string& host = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  // Reads one response. `head_request` means no body follows the headers.
  // nullopt when the connection closed (or timed out) before a full response.
  std::optional<Response> read_response(bool head_request = false, int timeout_ms = 5000);
  // Reads until the peer closes (or timeout); returns every byte read.
  std::string read_all(int timeout_ms = 5000);
  // True when the peer has closed the connection (reads EOF within timeout).
  bool closed_by_peer(int timeout_ms = 2000);
  void shutdown_write();
  int fd() const { return fd_; }

 private:
  bool fill(int timeout_ms);  // reads more into buf_; false on EOF/timeout
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection: sends `raw`, reads one response.
std::optional<Response> roundtrip(int port, const std::string& raw, bool head_request = false);

// "GET <target> HTTP/1.1\r\nHost: x\r\n<extra>\r\n" helper.
std::string get_request(const std::string& target, const std::string& extra_headers = "",
                        const std::string& method = "GET");

}  // namespace testing_support
