#include "pages/pages.h"

#include <functional>

#include "forms/form.h"
#include "http/plain_error.h"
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

}  // namespace

http::Task<void> render_page(http::ResponseWriter& w, const std::vector<std::string>& files,
                             std::string_view name, const templating::Value& data) {
  auto set = templating::load_files(files);
  if (!set) {
    logging::log("template error: " + set.error().text());
    co_await http::write_plain_error(w, 500, "Internal Server Error");
    co_return;
  }
  w.headers().set("Content-Type", "text/html; charset=utf-8");
  auto run = name.empty() ? (*set)->start_root(data, kRenderPiece)
                          : (*set)->start(name, data, kRenderPiece);
  if (!run) {
    co_await fail_render(w, run.error());
    co_return;
  }
  // Each piece is sent (waiting while the peer is slow to read) before the
  // next is produced.
  while (true) {
    const bool done = run->step();
    std::string& piece = run->output();
    if (!piece.empty()) {
      const bool ok = co_await w.write(piece);
      piece.clear();
      if (!ok) co_return;  // the connection failed: nothing more can reach the peer
    }
    if (done) break;
  }
  if (!run->result()) co_await fail_render(w, run->result().error());
}

http::Task<void> handleIndex(http::Request& req, http::ResponseWriter& w) {
  if (req.path != "/") {
    co_await http::write_plain_error(w, 404, http::kNotFoundMessage);
    co_return;
  }
  static const std::vector<std::string> kFiles = {"templates/base.html", "templates/index.html"};
  templating::Record record{{"Title", templating::Value("Velmora")}};
  co_await render_page(w, kFiles, "base", templating::Value(std::move(record)));
}

http::Task<void> handleWaitlist(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    co_await http::write_plain_error(w, 405, "Method Not Allowed");
    co_return;
  }
  std::string email = co_await forms::form_value(req, "email");
  // The log line is the only record of a sign-up, so the sign-up is confirmed
  // only once it is written, and refused with a 500 (the visitor may try
  // again) when it cannot be. It is written before any template file is read.
  const std::string message = make_signup_log_message(email);
  const bool recorded =
      co_await http::await_callback<bool>([&message](std::function<void(bool)> deliver) {
        logging::log_record(message, std::move(deliver));
      });
  if (!recorded) {
    co_await http::write_plain_error(w, 500, "Internal Server Error");
    co_return;
  }
  static const std::vector<std::string> kFiles = {"templates/partials/waitlist_confirmation.html"};
  templating::Record record{{"Email", templating::Value(std::move(email))}};
  co_await render_page(w, kFiles, {}, templating::Value(std::move(record)));
}

}  // namespace pages
