// The status lines this server writes, from one table of reason phrases: the
// lines of the handlers' answers (response_writer.cc), and the texts composed
// from them at compile time: the refusals before routing (http1_parser.cc) and
// the interim answer to "Expect: 100-continue".
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

// The statuses with a reason phrase here.
#define SRV_STATUSES(X)                     \
  X(100, "Continue")                        \
  X(200, "OK")                              \
  X(201, "Created")                         \
  X(204, "No Content")                      \
  X(206, "Partial Content")                 \
  X(301, "Moved Permanently")               \
  X(302, "Found")                           \
  X(303, "See Other")                       \
  X(304, "Not Modified")                    \
  X(307, "Temporary Redirect")              \
  X(308, "Permanent Redirect")              \
  X(400, "Bad Request")                     \
  X(403, "Forbidden")                       \
  X(404, "Not Found")                       \
  X(405, "Method Not Allowed")              \
  X(412, "Precondition Failed")             \
  X(413, "Request Entity Too Large")        \
  X(416, "Requested Range Not Satisfiable") \
  X(417, "Expectation Failed")              \
  X(431, "Request Header Fields Too Large") \
  X(500, "Internal Server Error")           \
  X(501, "Not Implemented")                 \
  X(503, "Service Unavailable")             \
  X(505, "HTTP Version Not Supported")

// "HTTP/1.1 404 Not Found\r\n"; empty for a status without a reason phrase
// here (the writer then writes "HTTP/1.1 N status code N").
constexpr std::string_view status_line(int status) {
  switch (status) {
#define SRV_STATUS_LINE(code, text) \
  case code:                        \
    return "HTTP/1.1 " #code " " text "\r\n";
    SRV_STATUSES(SRV_STATUS_LINE)
#undef SRV_STATUS_LINE
    default:
      return {};
  }
}

#undef SRV_STATUSES

// Bytes composed at compile time, at most N of them (a longer text does not
// compile).
template <std::size_t N>
struct FixedText {
  char bytes[N]{};
  std::size_t size = 0;

  constexpr FixedText& append(std::string_view s) {
    for (char c : s) bytes[size++] = c;
    return *this;
  }
  constexpr std::string_view view() const { return std::string_view(bytes, size); }
};

// The interim answer to a request that expects 100-continue: the status line
// and the empty line.
inline constexpr FixedText<32> kContinueAnswer = [] {
  FixedText<32> t;
  t.append(status_line(100)).append("\r\n");
  return t;
}();

}  // namespace http
