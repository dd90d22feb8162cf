#include "pages/pages.h"

#include "logging/log.h"
#include "pages/signup_log.h"
#include "server/form.h"
#include "server/plain_error.h"

namespace pages {

server::Task<void> render_page(server::ResponseWriter& w, const std::vector<std::string>& files,
                               std::string_view name, const templating::Value& data) {
  auto set = templating::load_files(files);
  if (!set) {
    logging::log("template error: " + set.error().text());
    co_await server::write_plain_error(w, 500, "Internal Server Error");
    co_return;
  }
  w.headers().set("Content-Type", "text/html; charset=utf-8");
  std::string out;
  const auto result = name.empty() ? (*set)->execute_root(data, out) : (*set)->execute(name, data, out);
  // What the template wrote before a failure stays written.
  if (!out.empty()) co_await w.write(out);
  if (!result) logging::log("render error: " + result.error().text());
}

server::Task<void> handleIndex(server::Request& req, server::ResponseWriter& w) {
  if (req.path != "/") {
    co_await server::write_plain_error(w, 404, "404 page not found");
    co_return;
  }
  static const std::vector<std::string> kFiles = {"templates/base.html", "templates/index.html"};
  templating::Record record{{"Title", templating::Value("Velmora")}};
  co_await render_page(w, kFiles, "base", templating::Value(std::move(record)));
}

server::Task<void> handleWaitlist(server::Request& req, server::ResponseWriter& w) {
  if (req.method != "POST") {
    co_await server::write_plain_error(w, 405, "Method Not Allowed");
    co_return;
  }
  std::string email = co_await server::form_value(req, "email");
  // The only record of a sign-up; written before any template file is read.
  logging::log(make_signup_log_message(email));
  static const std::vector<std::string> kFiles = {"templates/partials/waitlist_confirmation.html"};
  templating::Record record{{"Email", templating::Value(std::move(email))}};
  co_await render_page(w, kFiles, {}, templating::Value(std::move(record)));
}

}  // namespace pages
