// Decoding of application/x-www-form-urlencoded text, as sent in a form body
// or a URL query: whole, or fed in pieces keeping one field's value. Pure
// string code: no I/O, no allocation beyond the fields it returns.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace forms {

// Form fields in order, duplicates kept.
using FormFields = std::vector<std::pair<std::string, std::string>>;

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

// The first value of the field `name` in URL-encoded text fed in pieces of any
// size (a body as it arrives), by the rules of append_urlencoded: the value
// decode_urlencoded would give first for `name`. Nothing else of the text is
// kept: other pieces are only scanned for the "&" that ends them, and the one
// value held is that of the first piece named `name` (held until the piece
// ends, dropped if the piece turns out malformed).
class UrlencodedFirstValue {
 public:
  explicit UrlencodedFirstValue(std::string_view name,
                                std::size_t max_pieces = kMaxUrlencodedPieces);

  void feed(std::string_view bytes);

  // Ends the text: the value, or nullopt when no piece gives the field or the
  // text splits into more than `max_pieces` pieces. Call it once.
  std::optional<std::string> finish();

 private:
  enum class State {
    kName,   // decoding a piece's name, which matches `name_` so far
    kValue,  // decoding the value of a piece named `name_`
    kSkip,   // in a piece that gives nothing: until its "&"
    kFound,  // the value is known: only "&" are counted
  };

  // Reads from `p` in the current piece; returns where it stopped: at the
  // "&" that ends the piece, or at `end`.
  const char* name_bytes(const char* p, const char* end);
  const char* value_bytes(const char* p, const char* end);
  // Decodes `c` of a name or value; false when it makes the piece malformed
  // (";" or a bad escape). Sets `out` when a byte is complete.
  bool decode(char c, std::optional<char>& out);
  void end_piece();
  void drop_piece();

  std::string name_;
  std::size_t max_pieces_;
  std::size_t pieces_ = 1;
  State state_ = State::kName;
  std::size_t matched_ = 0;  // bytes of name_ matched by the piece's name
  bool piece_empty_ = true;  // no byte of the current piece seen yet
  int escape_ = 0;           // hex digits of a "%" escape still to come
  int escape_high_ = 0;      // the first digit's value
  std::string value_;
};

}  // namespace forms
