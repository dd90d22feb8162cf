// The route table: maps a request path to the one handler that answers it, or
// answers the request itself (417 for an Expect it cannot meet, 200 for
// "OPTIONS *", a 307 to the canonical path, 400 for any other request to the
// target "*", 404 when nothing matches). The handler is chosen by the path alone, never
// by the Host; the method only decides whether the path is cleaned (a CONNECT
// target is looked up as sent) and the shape of a redirect (Content-Type for
// GET and HEAD, a body for GET). Every other method, OPTIONS included, is
// routed like GET. Knows no handler's code and no socket. main registers its
// entries before the listener opens, but nothing enforces that: registering
// takes the lock exclusively and lookups take it shared, so a new pattern may
// be added while requests are dispatched and the next lookup sees it.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/task.h"

namespace router {

// The entry a lookup path resolved to. Both views live as long as the table.
struct Match {
  std::string_view pattern;
  const http::Handler* handler = nullptr;
  // An exact pattern, or a subtree pattern hit at its own path ("/static/"
  // for "/static/"); false for a path below a subtree pattern.
  bool exact = false;
};

// What to do with one request.
struct Decision {
  enum class Kind {
    kHandler,            // call `handler`, registered under `pattern`
    kRedirect,           // 307 to `location` (escaped, query appended)
    kBadRequest,         // the request target "*" with any method but OPTIONS
    kNotFound,           // no entry matches the path
    kExpectationFailed,  // an Expect the server cannot meet: 417, then closed
    kServerOptions,      // "OPTIONS *": 200 with an empty body
  };
  Kind kind = Kind::kNotFound;
  const http::Handler* handler = nullptr;
  std::string_view pattern;
  std::string location;
  // For kHandler: what the table found out about the path, handed to the
  // handler in Request::path_form.
  http::PathForm path_form = http::PathForm::kUnknown;
};

class RouteTable {
 public:
  RouteTable() = default;
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Registers `handler` for `pattern`, under the exclusive lock. A pattern
  // ending in "/" is a subtree pattern (that path and every path below it; "/"
  // matches every path); any other is exact. Segments are literal decoded text,
  // compared case-sensitively. The pattern must begin with "/" (asserted);
  // registering a pattern again replaces its handler in place, which is safe
  // only while no request runs the old one (dispatch calls it outside the
  // lock). Registration order does not affect which entry wins.
  void handle(std::string pattern, http::Handler handler);

  // The most specific entry for an already-cleaned, still-escaped lookup path:
  // an exact pattern with exactly its segments, else the deepest subtree
  // pattern whose segments lead the path. nullopt when none matches (always
  // for a path not starting with "/"). Allocation-free; takes the shared lock.
  std::optional<Match> match(std::string_view lookup_path) const;

  // Decides the answer to `req` from its target, method, paths and query.
  // Pure: no I/O, `req` is not changed. Allocates only when the path must be
  // escaped anew or cleaned, or the answer is a redirect.
  Decision decide(const http::Request& req) const;

  // Carries out decide(): calls the chosen handler with `req` and `w` as they
  // are but for `path_form`, which it fills in, or writes the table's own answer on `w`. The
  // table's lock is released before any handler runs.
  http::Task<void> dispatch(http::Request& req, http::ResponseWriter& w) const;

 private:
  struct Entry {
    std::string pattern;
    http::Handler handler;
  };
  struct Node {
    std::string segment;  // literal text this node consumes; empty at the root
    std::vector<std::unique_ptr<Node>> children;
    Entry* exact = nullptr;    // pattern that ends at this node
    Entry* subtree = nullptr;  // pattern that ends at this node plus "/"
  };

  // `with_slash` looks up `path` + "/" without building that string.
  std::optional<Match> match_locked(std::string_view path, bool with_slash) const;

  mutable std::shared_mutex mu_;
  std::deque<Entry> entries_;  // a deque keeps entry addresses stable
  Node root_;
};

}  // namespace router
