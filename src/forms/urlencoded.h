// Decoding of application/x-www-form-urlencoded text, as sent in a form body
// or a URL query. Pure string code: no I/O, no allocation beyond the fields
// it returns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/request.h"

namespace forms {

// Form fields in order, duplicates kept.
using http::FormFields;

// Texts split into more pieces than this are not decoded at all: a flood of
// tiny fields costs far more to store than the bytes that carry it.
inline constexpr std::size_t kMaxUrlencodedPieces = 10000;

// Appends the fields of `text` to `out`, in their order in the text.
// The text is split at every "&"; a piece that is empty or holds ";" is
// dropped, the rest split at the first "=" into name and value (value empty
// without "="), and both percent-decoded with "+" standing for a space. A piece
// with a malformed escape is dropped alone. Returns false, appending nothing,
// when the text splits into more than `max_pieces` pieces.
bool append_urlencoded(std::string_view text, FormFields& out,
                       std::size_t max_pieces = kMaxUrlencodedPieces);

// The fields of `text` by the rules of append_urlencoded; empty when over the limit.
FormFields decode_urlencoded(std::string_view text, std::size_t max_pieces = kMaxUrlencodedPieces);

}  // namespace forms
