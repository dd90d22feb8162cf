#include "router/route_table.h"

#include <cassert>
#include <mutex>
#include <utility>

#include "http/plain_error.h"
#include "router/path.h"
#include "router/reply.h"

namespace router {
namespace {

// Walks the segments of a path that begins with "/", optionally as if one
// more "/" followed it (then a last, empty segment comes at the end).
class SegmentCursor {
 public:
  SegmentCursor(std::string_view after_leading_slash, bool with_slash)
      : rest_(after_leading_slash), extra_(with_slash) {}

  bool done() const { return done_; }
  std::string_view current() const { return rest_.substr(0, rest_.find('/')); }
  // The current segment is the last and is empty: the path ends in "/" here.
  bool at_trailing_slash() const { return rest_.empty() && !extra_; }
  void advance() {
    const std::size_t slash = rest_.find('/');
    if (slash != std::string_view::npos) {
      rest_.remove_prefix(slash + 1);
    } else if (extra_) {
      rest_ = {};
      extra_ = false;
    } else {
      done_ = true;
    }
  }

 private:
  std::string_view rest_;
  bool extra_;
  bool done_ = false;
};

Match to_match(const std::string& pattern, const http::Handler& handler, bool exact) {
  return Match{pattern, &handler, exact};
}

}  // namespace

void RouteTable::handle(std::string pattern, http::Handler handler) {
  assert(!pattern.empty() && pattern.front() == '/');
  std::unique_lock lock(mu_);

  // "/a/b/" is the segments {"a", "b"} plus an open rest; "/a/b" is {"a", "b"}.
  std::string_view rest = std::string_view(pattern).substr(1);
  const bool subtree = pattern.back() == '/';
  if (subtree) rest.remove_suffix(1);

  Node* node = &root_;
  if (!(subtree && pattern.size() == 1)) {
    while (true) {
      const std::size_t slash = rest.find('/');
      const std::string_view seg = rest.substr(0, slash);
      Node* next = nullptr;
      for (const auto& child : node->children) {
        if (child->segment == seg) {
          next = child.get();
          break;
        }
      }
      if (next == nullptr) {
        node->children.push_back(std::make_unique<Node>());
        next = node->children.back().get();
        next->segment = std::string(seg);
      }
      node = next;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }

  Entry*& slot = subtree ? node->subtree : node->exact;
  if (slot != nullptr) {
    slot->handler = std::move(handler);
    return;
  }
  entries_.push_back(Entry{std::move(pattern), std::move(handler)});
  slot = &entries_.back();
}

std::optional<Match> RouteTable::match(std::string_view lookup_path) const {
  std::shared_lock lock(mu_);
  return match_locked(lookup_path, false);
}

std::optional<Match> RouteTable::match_locked(std::string_view path, bool with_slash,
                                              bool* walked_all) const {
  if (walked_all != nullptr) *walked_all = false;
  if (path.empty() || path.front() != '/') return std::nullopt;
  // Without escapes a segment matches a literal exactly when it is the same text.
  const bool escaped = path.find('%') != std::string_view::npos;

  // Follow literal segments as far as they go, remembering the deepest subtree
  // pattern passed on the way: where the literals end without an exact match,
  // that nearest subtree above takes the path.
  std::optional<Match> best;
  const Node* node = &root_;
  SegmentCursor cur(path.substr(1), with_slash);
  while (!cur.done()) {
    // A segment remains, so this node's subtree pattern matches the path.
    if (node->subtree != nullptr) {
      best = to_match(node->subtree->pattern, node->subtree->handler, cur.at_trailing_slash());
    }
    const std::string_view seg = cur.current();
    const Node* next = nullptr;
    for (const auto& child : node->children) {
      if (escaped ? segment_matches(seg, child->segment) : seg == child->segment) {
        next = child.get();
        break;
      }
    }
    if (next == nullptr) return best;
    node = next;
    cur.advance();
  }
  if (walked_all != nullptr) *walked_all = true;
  if (node->exact != nullptr) return to_match(node->exact->pattern, node->exact->handler, true);
  return best;
}

Decision RouteTable::decide(const http::Request& req) const {
  if (req.expectation_failed) return Decision{Decision::Kind::kExpectationFailed, nullptr, {}, {}};
  if (req.target == "*") {
    const auto kind =
        req.method == "OPTIONS" ? Decision::Kind::kServerOptions : Decision::Kind::kBadRequest;
    return Decision{kind, nullptr, {}, {}};
  }

  // The path as sent when it is a well-formed encoded path, else the decoded
  // path escaped anew: every later step works on escapes, never on raw bytes.
  std::string reencoded;
  std::string_view encoded = req.raw_path;
  const bool sent_encoded = http::is_valid_encoded_path(encoded);
  if (!sent_encoded) {
    reencoded = http::escape_path(req.path);
    encoded = reencoded;
  }

  // A CONNECT target is not a resource path, so it is looked up as sent.
  const bool is_connect = req.method == "CONNECT";
  std::string cleaned;
  std::string_view lookup = encoded;
  if (!is_connect && !is_clean_path(encoded)) {
    cleaned = clean_path(encoded);
    lookup = cleaned;
  }

  std::optional<Match> found;
  bool add_slash = false;
  {
    std::shared_lock lock(mu_);
    // The path with a slash added can only be a pattern when the path
    // itself led all the way through the tree; for most requests it does not.
    bool walked_all = false;
    found = match_locked(lookup, false, &walked_all);
    if (walked_all && (!found || !found->exact) && lookup.back() != '/') {
      const std::optional<Match> with_slash = match_locked(lookup, true);
      add_slash = with_slash && with_slash->exact && with_slash->pattern.back() == '/';
    }
  }

  auto redirect = [&req](std::string target) {
    return Decision{Decision::Kind::kRedirect,
                    nullptr,
                    {},
                    http::redirect_location(std::move(target), req.query)};
  };
  if (add_slash) {
    std::string target = clean_path(req.path);
    target.push_back('/');
    return redirect(http::escape_path(target));
  }
  // A path that was cleaned differs from the one sent (is_clean_path says
  // exactly that). The cleaned path keeps its escapes as they stand: escaping
  // it again would turn "%20" into "%2520".
  if (!cleaned.empty()) {
    return redirect(std::string(lookup));
  }
  if (!found) return Decision{Decision::Kind::kNotFound, nullptr, {}, {}};
  // Well-formed escapes each take three bytes of the raw path and one of the
  // decoded: equal lengths mean there were none, and the decoded path is the
  // clean one just looked up.
  http::PathForm form = http::PathForm::kNotEncoded;
  if (sent_encoded) {
    const bool canonical = !is_connect && req.path.size() == req.raw_path.size();
    form = canonical ? http::PathForm::kCanonical : http::PathForm::kEncoded;
  }
  return Decision{Decision::Kind::kHandler, found->handler, found->pattern, {}, form};
}

namespace {

http::Task<void> write_reply(http::ResponseWriter& w, Reply reply) {
  for (const auto& [name, value] : reply.headers) w.headers().set(name, value);
  if (reply.close_after) w.set_close_after();
  w.write_header(reply.status);
  if (!reply.body.empty()) co_await w.write(reply.body);
}

// "OPTIONS *" asks about the server itself: 200 with no body. At most this
// much of a request body is read and dropped; a longer one closes the connection.
constexpr std::uint64_t kServerOptionsBodyLimit = 4096;

http::Task<void> answer_server_options(http::Request& req, http::ResponseWriter& w) {
  const bool ended = co_await req.body->drop(kServerOptionsBodyLimit);
  if (!ended) w.set_close_after();
  w.headers().set("Content-Length", "0");
  w.write_header(200);
}

}  // namespace

// Plain code, not a coroutine: the chosen handler's task is handed back as
// it is, so a routed request costs no coroutine of the table's own.
http::Task<void> RouteTable::dispatch(http::Request& req, http::ResponseWriter& w) const {
  Decision d = decide(req);
  switch (d.kind) {
    case Decision::Kind::kHandler:
      req.path_form = d.path_form;
      return (*d.handler)(req, w);
    case Decision::Kind::kRedirect:
      return write_reply(w, make_redirect(d.location, req.method));
    case Decision::Kind::kBadRequest:
      return write_reply(w, make_asterisk_refusal(req.is_http11_or_later()));
    case Decision::Kind::kExpectationFailed:
      return write_reply(w, Reply{417, {{"Connection", "close"}}, {}, false});
    case Decision::Kind::kServerOptions:
      return answer_server_options(req, w);
    case Decision::Kind::kNotFound:
      break;
  }
  return http::write_plain_error(w, 404, http::kNotFoundMessage);
}

}  // namespace router
