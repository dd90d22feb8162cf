// A parsed HTTP/1 request as handlers see it: the request line, the header
// fields in order with duplicates, a reader for the body and the peer address.
// The head parser fills it in place; its views point into the head's bytes,
// which the connection keeps unmoved for the request's life.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/headers.h"
#include "http/task.h"

namespace http {

// Reads the request body, whatever its framing (Content-Length or chunked).
// The first read of a request that sent "Expect: 100-continue" makes the
// connection send the interim "HTTP/1.1 100 Continue" answer.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to out.size() bytes of body into `out`. 0 means the body has ended.
  // An error means the connection failed or the chunked framing was broken;
  // the connection is closed after the response in that case.
  virtual Task<base::Result<std::size_t>> read_some(std::span<char> out) = 0;
  // The length the request declared with Content-Length; nullopt for a chunked body.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // Reads and drops what is left of the body, stopping once more than
  // `limit` bytes were dropped; a client waiting for "100 Continue" is not
  // invited. Returns whether the body has ended.
  virtual Task<bool> drop(std::uint64_t limit) {
    char scratch[512];
    std::uint64_t dropped = 0;
    while (dropped <= limit) {
      const auto r = co_await read_some(scratch);
      if (!r) co_return false;
      if (*r == 0) co_return true;
      dropped += *r;
    }
    co_return false;
  }
};

// What the route table found out about a request's path before it called
// the handler, so that the handler need not look again.
enum class PathForm : std::uint8_t {
  kUnknown,     // no table looked (a handler called on its own): work it out
  kCanonical,   // raw_path is a well-formed encoded path with no escapes and
                // already clean (base::is_clean_path): path == raw_path, ASCII
  kEncoded,     // raw_path is a well-formed encoded path, not known canonical
  kNotEncoded,  // raw_path is not a well-formed encoded path
};

struct Request {
  std::string_view method;    // "GET", as sent (case kept)
  std::string_view target;    // the raw request target: "/a%20b?x=1", "*", "host:443"
  std::string path;           // the percent-decoded path: "/a b"; empty for "*" and authority form
  std::string_view raw_path;  // the path as sent, still escaped: "/a%20b"
  std::string_view query;     // the raw query, without its "?"; empty when none
  std::string_view protocol;  // "HTTP/1.1"
  int version_major = 1;
  int version_minor = 1;
  RequestHeaders headers;
  BodyReader* body = nullptr;               // never null while a handler runs
  bool expectation_failed = false;          // an Expect other than 100-continue: answered 417
  std::string_view peer;                    // "192.0.2.1:54321" or "[2001:db8::1]:54321"
  PathForm path_form = PathForm::kUnknown;  // filled in by the route table

  bool is_http11_or_later() const {
    return version_major > 1 || (version_major == 1 && version_minor >= 1);
  }

  // Whether raw_path is a well-formed encoded path: `path_form` when known,
  // else is_valid_encoded_path(raw_path).
  bool raw_path_is_encoded() const;

  // The head's bytes were moved from `from` to `to`: every view follows them.
  void move_head(const char* from, std::string_view to);
  // Gives back memory held beyond what retention.h keeps, and forgets
  // the request (kept in a pool between requests).
  void trim_memory();
};

// Percent-encodes a decoded path: every byte outside base::is_path_byte_unescaped
// (letters, digits and - . _ ~ $ & + , / : ; = @) becomes "%XX" with
// upper-case hex digits.
std::string escape_path(std::string_view decoded);

// The Location of a redirect to `target` (an encoded path): the target, then
// "?" and the raw query `query` when the query is not empty.
std::string redirect_location(std::string target, std::string_view query);

// True when every byte of `s` may stand in an encoded path: the bytes of
// base::is_encoded_path_byte (letters, digits, - . _ ~ ! $ & ' ( ) * + , ; = : @ [ ] /)
// and well-formed percent-escapes.
bool is_valid_encoded_path(std::string_view s);

}  // namespace http
