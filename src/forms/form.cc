#include "forms/form.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace forms {
namespace {

// What a URL-encoded body of known length reserves before its bytes arrive.
constexpr std::uint64_t kFirstReserve = 65536;

bool is_body_form_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// The whole body when it fits in `limit` bytes; nullopt when it is longer or
// a read fails. A longer body is read no further than `limit` + 1 bytes.
http::Task<std::optional<std::string>> read_body_up_to(http::BodyReader& body, std::uint64_t limit,
                                                       std::size_t chunk) {
  const auto declared = body.declared_length();
  if (declared && *declared > limit) co_return std::nullopt;

  // The declared length is only a claim: reserved ahead, a peer that declares
  // 10 MiB and sends one byte would cost 10 MiB of address space. At most the
  // first kFirstReserve bytes are reserved; the string grows as bytes arrive.
  std::string out;
  if (declared)
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared, kFirstReserve)));
  // Reads land in a fixed buffer rather than in `out` grown ahead of them: a
  // peer sending one byte at a time must not cost a chunk of zeroing per byte.
  const auto buffer = std::make_unique_for_overwrite<char[]>(chunk);
  // Stop one byte past the limit: that byte is enough to know the body is too long.
  const std::uint64_t cap = limit + 1;
  while (out.size() < cap) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, cap - out.size()));
    auto got = co_await body.read_some(std::span<char>(buffer.get(), want));
    if (!got) co_return std::nullopt;
    if (*got == 0) co_return out;
    out.append(buffer.get(), *got);
  }
  co_return std::nullopt;
}

http::Task<base::Result<FormFields>> read_multipart(http::BodyReader& body,
                                                    std::string_view boundary,
                                                    const FormLimits& limits) {
  MultipartParser parser(boundary, limits.multipart);
  const auto buffer = std::make_unique_for_overwrite<char[]>(limits.read_chunk);
  while (true) {
    auto got = co_await body.read_some(std::span<char>(buffer.get(), limits.read_chunk));
    if (!got) co_return got.error();
    if (*got == 0) break;
    // Past the closing delimiter or a fault nothing more can change the
    // outcome; what is left of the body is the HTTP layer's to discard.
    if (!parser.feed(std::string_view(buffer.get(), *got))) break;
  }
  co_return parser.finish();
}

}  // namespace

http::Task<FormFields> read_form_fields(http::Request& req, FormLimits limits) {
  FormFields fields;
  const std::string_view content_type = req.headers.get("Content-Type").value_or("");
  const std::string media_type = media_type_of(content_type);

  if (req.body != nullptr && is_body_form_method(req.method) &&
      media_type == "application/x-www-form-urlencoded") {
    const auto text =
        co_await read_body_up_to(*req.body, limits.max_urlencoded_body, limits.read_chunk);
    if (text) append_urlencoded(*text, fields, limits.max_urlencoded_pieces);
  }

  append_urlencoded(req.query, fields, limits.max_urlencoded_pieces);

  if (req.body != nullptr && media_type == "multipart/form-data") {
    const auto boundary = parse_multipart_boundary(content_type);
    if (boundary) {
      auto parts = co_await read_multipart(*req.body, *boundary, limits);
      if (parts) {
        fields.insert(fields.end(), std::make_move_iterator(parts->begin()),
                      std::make_move_iterator(parts->end()));
      }
    }
  }
  co_return fields;
}

http::Task<std::string> form_value(http::Request& req, std::string_view name) {
  if (!req.form) req.form = co_await read_form_fields(req);
  for (const auto& [field, value] : *req.form) {
    if (field == name) co_return value;
  }
  co_return std::string{};
}

}  // namespace forms
