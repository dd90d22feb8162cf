// How much memory a request and its answer keep from one request to the
// next. A connection's exchange (request, header lists, writer) is reused,
// and while it waits in its loop's pool it is trimmed: room up to these sizes
// stays for the next request, anything beyond is given back, so that one
// unusual request does not leave the pool holding its peak for good.
#pragma once

#include <cstddef>

namespace http {

// Request::path: the usual path is a few hundred bytes at most.
inline constexpr std::size_t kKeptPathBytes = 1024;
// RequestHeaders: room for this many fields; a head with more gives the
// extra room back as soon as the next head starts.
inline constexpr std::size_t kKeptRequestFields = 64;
// RequestHeaders: bytes of fields added by hand rather than parsed.
inline constexpr std::size_t kKeptAddedFieldBytes = kKeptRequestFields * 32;
// ResponseWriter: its body buffer and its outgoing bytes, each.
inline constexpr std::size_t kKeptWriterBytes = 16384;
// ResponseHeaders keeps the room its owner names (ResponseHeaders::trim_memory).

}  // namespace http
