#include "pages/pages.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "forms/form.h"
#include "http/plain_error.h"
#include "http/retention.h"
#include "logging/log.h"
#include "pages/signup_log.h"

namespace pages {

namespace {

// Rendered output is handed to the writer in pieces of about this size, so a
// page costs the connection a bounded buffer however long it is. Above the
// writer's 2048-byte buffer, so a page either fits one piece (and gets a
// Content-Length when short) or starts its chunked answer with the first piece.
constexpr std::size_t kRenderPiece = 16384;
static_assert(kRenderPiece > http::ResponseWriter::kBufferSize);

// A failed execution is never passed off as a page. While nothing has gone out
// the client gets the plain 500; after that the answer is cut off (no last
// chunk, the connection closed) so that no client or cache takes it as whole.
http::Task<void> fail_render(http::ResponseWriter& w, const base::Error& error) {
  logging::log("render error: " + error.text());
  if (w.discard_unsent()) {
    co_await http::write_plain_error(w, 500, "Internal Server Error");
    co_return;
  }
  w.abort();
}

// Pages longer than this are sent as they are produced and not kept.
constexpr std::size_t kMaxKeptPage = http::kKeptPageBytes;

// The set built from `files`, with the HTML Content-Type set; or, after
// logging "template error: " and the error's text and answering the plain
// 500, null.
http::Task<std::shared_ptr<const templating::TemplateSet>> load_set(
    http::ResponseWriter& w, const std::vector<std::string>& files) {
  auto set = templating::load_files(files);
  if (!set) {
    logging::log("template error: " + set.error().text());
    co_await http::write_plain_error(w, 500, "Internal Server Error");
    co_return nullptr;
  }
  w.headers().set("Content-Type", "text/html; charset=utf-8");
  co_return std::move(*set);
}

// Sends the execution of `name` (the root template when empty) of `set` as
// it is produced; a failure is answered by fail_render. When `keep` holds a
// string, the output is also appended to it, up to kMaxKeptPage bytes: a
// longer output empties `keep`. True when the whole page went out.
http::Task<bool> send_execution(http::ResponseWriter& w, const templating::TemplateSet& set,
                                std::string_view name, const templating::Value& data,
                                std::optional<std::string>& keep) {
  auto run =
      name.empty() ? set.start_root(data, kRenderPiece) : set.start(name, data, kRenderPiece);
  if (!run) {
    co_await fail_render(w, run.error());
    co_return false;
  }
  // Each piece is sent (waiting while the peer is slow to read) before the
  // next is produced.
  while (true) {
    const bool done = run->step();
    std::string& piece = run->output();
    if (!piece.empty()) {
      if (keep && keep->size() + piece.size() > kMaxKeptPage) keep.reset();
      if (keep) keep->append(piece);
      const bool ok = co_await w.write(piece);
      piece.clear();
      if (!ok) co_return false;  // the connection failed: nothing more can reach the peer
    }
    if (done) break;
  }
  if (!run->result()) {
    co_await fail_render(w, run->result().error());
    co_return false;
  }
  co_return true;
}

// A confirmation longer than this is not held while its sign-up is recorded:
// it is run to its end to learn whether it succeeds, and run again to be sent.
// The site's confirmation is short, but it shows the address, which may be
// megabytes long (a body may hold 10 MiB).
constexpr std::size_t kMaxHeldConfirmation = 65536;

// Runs the root template of `set` to its end without sending anything: its
// error, or its output when that is at most kMaxHeldConfirmation bytes long
// (nullopt when longer).
base::Result<std::optional<std::string>> render_held(const templating::TemplateSet& set,
                                                     const templating::Value& data) {
  auto run = set.start_root(data, kRenderPiece);
  if (!run) return run.error();
  std::optional<std::string> page(std::in_place);
  while (true) {
    const bool done = run->step();
    std::string& piece = run->output();
    if (page && page->size() + piece.size() > kMaxHeldConfirmation) page.reset();
    if (page && page->empty()) {
      page->swap(piece);  // the usual page, made in one step: no copy
    } else if (page) {
      page->append(piece);
    }
    piece.clear();
    if (done) break;
  }
  if (!run->result()) return run->result().error();
  return page;
}

// The home page as last rendered on this loop thread, and the set it came
// from. The page depends on nothing but the set (its data is constant), so
// while load_files hands back the same set the bytes are sent as they are.
// Both are held by shared pointers: a coroutine sending the bytes may wait on
// the socket while another replaces the entry.
struct KeptPage {
  std::shared_ptr<const templating::TemplateSet> set;
  std::shared_ptr<const std::string> bytes;
};

// This thread's kept page. Looked up by a call each time, never by an address
// a coroutine holds across a suspension.
[[gnu::noinline]] KeptPage& kept_page() {
  thread_local KeptPage kept;
  return kept;
}

}  // namespace

http::Task<void> handleIndex(http::Request& req, http::ResponseWriter& w) {
  if (req.path != "/") {
    co_await http::write_plain_error(w, 404, http::kNotFoundMessage);
    co_return;
  }
  static const std::vector<std::string> kFiles = {"templates/base.html", "templates/index.html"};
  // The files are looked at on every request, kept page or not.
  auto set = co_await load_set(w, kFiles);
  if (!set) co_return;
  if (kept_page().set == set) {
    const std::shared_ptr<const std::string> bytes = kept_page().bytes;
    co_await w.write(*bytes);
    co_return;
  }
  kept_page() = {};
  // Only a page rendered and sent whole is kept: a failed render fails (and
  // logs) again on the next request.
  std::optional<std::string> bytes(std::in_place);
  const templating::Value data(templating::Record{{"Title", templating::Value("Velmora")}});
  const bool whole = co_await send_execution(w, *set, "base", data, bytes);
  if (whole && bytes) {
    kept_page() = {std::move(set), std::make_shared<const std::string>(std::move(*bytes))};
  }
}

http::Task<void> handleWaitlist(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    co_await http::write_plain_error(w, 405, "Method Not Allowed");
    co_return;
  }
  std::string email = co_await forms::form_value(req, "email");
  // The log line is the only record of a sign-up, and a 500 must mean "not
  // recorded" (a visitor who tries again is then signed up once): the
  // confirmation is rendered first, the line written next, and the answer
  // sent only once the line is out; when it cannot be, the answer is the 500.
  static const std::vector<std::string> kFiles = {"templates/partials/waitlist_confirmation.html"};
  const auto set = co_await load_set(w, kFiles);
  if (!set) co_return;
  const std::string message = make_signup_log_message(email);
  const templating::Value data(templating::Record{{"Email", templating::Value(std::move(email))}});
  auto page = render_held(*set, data);
  if (!page) {
    co_await fail_render(w, page.error());
    co_return;
  }
  const bool recorded =
      co_await http::await_callback<bool>([&message](std::function<void(bool)> deliver) {
        logging::log_record(message, std::move(deliver));
      });
  if (!recorded) {
    co_await http::write_plain_error(w, 500, "Internal Server Error");
    co_return;
  }
  if (*page) {
    co_await w.write(**page);
    co_return;
  }
  std::optional<std::string> no_keep;
  co_await send_execution(w, *set, {}, data, no_keep);
}

}  // namespace pages
