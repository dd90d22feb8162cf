#include "forms/form.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace forms {
namespace {

bool is_body_form_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// The first value of `name` in a URL-encoded body of at most `limit` bytes;
// nullopt when it has none, when it is longer (read no further than `limit` +
// 1 bytes: that byte tells) or when a read fails.
http::Task<std::optional<std::string>> first_urlencoded_value(http::BodyReader& body,
                                                              std::string_view name,
                                                              const FormLimits& limits) {
  const auto declared = body.declared_length();
  if (declared && *declared > limits.max_urlencoded_body) co_return std::nullopt;
  UrlencodedFirstValue decoder(name, limits.max_urlencoded_pieces);
  const auto buffer = std::make_unique_for_overwrite<char[]>(limits.read_chunk);
  const std::uint64_t cap = limits.max_urlencoded_body + 1;
  std::uint64_t read = 0;
  while (read < cap) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(limits.read_chunk, cap - read));
    auto got = co_await body.read_some(std::span<char>(buffer.get(), want));
    if (!got) co_return std::nullopt;
    if (*got == 0) co_return decoder.finish();
    decoder.feed(std::string_view(buffer.get(), *got));
    read += *got;
  }
  co_return std::nullopt;
}

// The first value of `name` in a multipart body; nullopt when it has none,
// or is malformed, over a limit or cut by a read error.
http::Task<std::optional<std::string>> first_multipart_value(http::BodyReader& body,
                                                             std::string_view boundary,
                                                             std::string_view name,
                                                             const FormLimits& limits) {
  MultipartParser parser(boundary, limits.multipart, std::string(name));
  const auto buffer = std::make_unique_for_overwrite<char[]>(limits.read_chunk);
  while (true) {
    auto got = co_await body.read_some(std::span<char>(buffer.get(), limits.read_chunk));
    if (!got) co_return std::nullopt;
    if (*got == 0) break;
    // Past the closing delimiter or a fault nothing more can change the
    // outcome; what is left of the body is the HTTP layer's to discard.
    if (!parser.feed(std::string_view(buffer.get(), *got))) break;
  }
  auto fields = parser.finish();
  if (!fields || fields->empty()) co_return std::nullopt;
  co_return std::move(fields->front().second);
}

}  // namespace

http::Task<std::string> form_value(http::Request& req, std::string_view name, FormLimits limits) {
  const std::string_view content_type = req.headers.get("Content-Type").value_or("");
  const std::string media_type = media_type_of(content_type);
  std::optional<std::string> value;

  if (req.body != nullptr && is_body_form_method(req.method) &&
      media_type == "application/x-www-form-urlencoded") {
    value = co_await first_urlencoded_value(*req.body, name, limits);
  }

  if (!value) {
    UrlencodedFirstValue query(name, limits.max_urlencoded_pieces);
    query.feed(req.query);
    value = query.finish();
  }

  // Read even when the query gave the field, as any body of this type is.
  if (req.body != nullptr && media_type == "multipart/form-data") {
    const auto boundary = parse_multipart_boundary(content_type);
    if (boundary) {
      auto from_body = co_await first_multipart_value(*req.body, *boundary, name, limits);
      if (!value) value = std::move(from_body);
    }
  }
  co_return std::move(value).value_or(std::string{});
}

}  // namespace forms
